// SPDX-License-Identifier: GPL-2.0-or-later
// An in-memory world behind the rules' seam: real files as an unprivileged
// user has them, and the real daemon's handlers in this process
// (memory_daemon.h) answering the requests. Every request is kept, so a
// test can check what went to the daemon.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rules/rules.h"

struct fake_inode {
  struct stat st;
  file_ident id;                              // birth time; absent on some file systems
  std::string link;                           // a symbolic link's target
  std::map<std::string, std::string> xattrs;  // the real file's (user. names)
};

// A daemon entry as a test sets it up and reads it back: the recorded
// status and the privileged attributes, newest first as the daemon lists
// them. The world's table is put into the daemon's before each request and
// read back from it after.
struct fake_entry {
  stat_rec st;
  file_ident id;
  std::vector<std::pair<std::string, std::string>> xattrs;
  uint32_t flags = 0;  // DB_ORPHAN: the file's last name is gone
};

struct fake_request {
  bool one_way;
  ipc_msg m;  // as the rules sent it, before the reply
};

struct fake_world {
  // Real files: names to inode numbers on one device, and descriptors.
  std::map<std::string, uint64_t> names;
  std::map<uint64_t, fake_inode> inodes;
  std::map<int, uint64_t> fds;
  int holds = 0;  // inodes held so far
  dev_t dev = makedev(259, 3);  // beyond 8 bits: the statx key must rebuild it
  uint32_t real_uid = 1000, real_gid = 1000;
  uint64_t next_ino = 100;
  int next_fd = 10;
  int64_t next_birth = 1700000000;

  // The daemon's table, as of its last request.
  std::map<std::pair<uint64_t, uint64_t>, fake_entry> table;  // (dev, ino)
  bool unknown_is_real = false;
  std::vector<fake_request> requests;
  // The read table: answers the queries it can prove, as the client's does
  // once every update is in (the daemon here applies each at once).
  bool table_answers = false;

  // The caller's invented identity.
  uint32_t fs_uid = 0, fs_gid = 0, euid = 0, egid = 0, ruid = 0, rgid = 0;
  std::vector<uint32_t> groups;

  // Faults: a nonzero value is what that real call returns.
  long chown_error = 0;
  long held_status_error = 0;
  long listxattr_error = 0;
  // Runs inside the real unlink, before the name goes: another process.
  std::function<void(fake_world&)> during_unlink;

  ~fake_world();  // empties the daemon's table
};

rules_io fake_io(fake_world* w);

// Makes a real file (type and permission bits in `mode`) owned by the real
// user; with `ident` false the file system gives no birth time.
fake_inode& fake_make(fake_world* w, const std::string& path, mode_t mode, bool ident = true);
fake_inode& fake_symlink(fake_world* w, const std::string& path, const std::string& target);
void fake_hard_link(fake_world* w, const std::string& from, const std::string& to);
// The inode a name has now (not followed), or null.
fake_inode* fake_find(fake_world* w, const std::string& path);
// A daemon entry for the file as it really is, with uid = gid = 0, for a test
// to change; the daemon entry of a file, or null.
fake_entry& fake_record(fake_world* w, const std::string& path);
fake_entry* fake_entry_of(fake_world* w, const std::string& path);
fake_entry* fake_entry_of(fake_world* w, const fake_inode& ino);

// Requests of one operation that went to the daemon.
std::vector<fake_request> fake_requests(const fake_world& w, uint32_t op);

// Whether the daemon holds an entry for (dev, ino) that answers for the
// file: one that is not an orphan of an unlinked file.
bool fake_live_entry(const fake_world& w, uint64_t dev, uint64_t ino);
