// SPDX-License-Identifier: GPL-2.0-or-later
// The system-call filter of the environment, and the hand-over of its
// listener to the environment's supervisor. One program for every process
// that gets the filter: the wrapper's command under --syscalls, a program
// the library cannot be loaded into, and a process that the library puts
// under it when it leaves the library's reach (a chroot). C library only,
// like the rest of the client.
#pragma once

#include <linux/filter.h>
#include <stddef.h>
#include <stdint.h>

// The calls the supervisor answers or follows, x86_64's numbers (x32's too,
// with its bit), and the same calls by their i386 numbers.
extern const int FILTER_NOTIFIED[];
extern const size_t FILTER_NOTIFIED_COUNT;
extern const int FILTER_NOTIFIED_I386[];
extern const size_t FILTER_NOTIFIED_I386_COUNT;

// Writes the filter's program into `out` (room for `room` instructions):
// every x86_64 call of FILTER_NOTIFIED whose sixth argument is not `cookie`
// goes to the supervisor, and so does every i386 call of
// FILTER_NOTIFIED_I386 and every x32 call of FILTER_NOTIFIED (and x32's own
// execve and execveat), whatever its arguments; everything else is let
// through, but for an architecture the filter does not know, whose calls
// fail with ENOSYS. Returns the number of instructions, 0 when `room` is
// too small.
size_t filter_program(uint64_t cookie, sock_filter* out, size_t room);
constexpr size_t FILTER_PROGRAM_ROOM = 512;

// Installs the filter in this process (all its threads) and returns the
// listener, or -1 with errno. no_new_privs is set first unless
// `privileged_if_able` is true and the process may install it without
// (CAP_SYS_ADMIN in its user namespace).
int filter_install(uint64_t cookie, bool privileged_if_able);

// Passes a descriptor over a connected unix socket, with the byte 'f' (or
// the one given).
// 0, or -1 with errno. recv_fd takes it on the other side: the descriptor
// or -1; recv_byte_fd the byte and the descriptor sent with it (-1 when
// none), false once nothing more comes.
int send_fd(int sock, int fd);
int send_byte_fd(int sock, char byte, int fd);
int recv_fd(int sock);
bool recv_byte_fd(int sock, char* byte, int* fd);

// The client's side of the environment's socket (see the supervisor):
// connects to its name (through /proc/1/root where a mount of the
// caller's own hides it); waits until the supervisor promised to
// serve (before the filter is installed, so that a supervisor that is
// ending leaves the program unfiltered rather than unserved); then hands
// the listener over and waits until the supervisor has taken it. -1 on
// failure.
int handoff_connect(const char* name);
struct sockaddr_un;
// The address of the name, and its length.
unsigned handoff_address(const char* name, sockaddr_un* a);
int handoff_ready(int sock);
int handoff_listener(int sock, int listener);
// The byte with which a listener comes from a program held by a Landlock
// domain that the supervisor did not see made.
constexpr char HANDOFF_IN_DOMAIN = 'l';
// handoff_connect and handoff_ready in one: the connected socket of a
// supervisor that promised to serve, or -1 (`name` null: -1).
int handoff_promised(const char* name);
