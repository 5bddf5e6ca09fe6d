// SPDX-License-Identifier: GPL-2.0-or-later
/* Runs a command where user namespaces are refused, as some container
 * runtimes refuse them: unshare(CLONE_NEWUSER) fails with EPERM.
 *   no_userns COMMAND [ARG...] */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: no_userns COMMAND [ARG...]\n");
    return 2;
  }
  /* Jump offsets count instructions to skip, so adding or removing one means recounting: a call
     other than unshare skips 3 and lands on the last ALLOW. JSET tests a single bit, so
     CLONE_NEWUSER | CLONE_NEWNS is refused too, while CLONE_NEWNS alone passes. */
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {sizeof code / sizeof *code, code};
  /* no_new_privs has to be set first, or the kernel refuses a filter from a process without
     CAP_SYS_ADMIN. The filter survives exec and is inherited by children. */
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
    perror("no_userns: seccomp");
    return 1;
  }
  /* Returns only on failure, hence 127, as a shell reports a missing command. */
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
