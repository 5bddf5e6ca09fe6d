// SPDX-License-Identifier: GPL-2.0-or-later
/* Preloaded into the daemon by the killed-save tests: the daemon stops
   itself before the Nth call of its save that changes or syncs a file
   (TARN_STOP_CALL=N; 0 only counts), so that the test can kill it there. Each
   call counted is logged to TARN_STOP_LOG as its name and the file it names. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long counted;

static void step(const char* name, const char* path) {
  /* Only the set's own files, and every sync (the save's only ones). */
  if (path && !strstr(path, "state.db")) return;
  ++counted;
  const char* log = getenv("TARN_STOP_LOG");
  if (log) {
    FILE* f = fopen(log, "a");
    if (f) {
      fprintf(f, "%ld %s %s\n", counted, name, path ? path : "-");
      fclose(f);
    }
  }
  const char* at = getenv("TARN_STOP_CALL");
  if (at && atol(at) == counted) raise(SIGSTOP);
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, #name))

int rename(const char* from, const char* to) {
  step("rename", to);
  return REAL(rename, int (*)(const char*, const char*))(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
  step("renameat", to);
  return REAL(renameat, int (*)(int, const char*, int, const char*))(fd1, from, fd2, to);
}

int unlink(const char* path) {
  step("unlink", path);
  return REAL(unlink, int (*)(const char*))(path);
}

int unlinkat(int fd, const char* path, int flags) {
  step("unlinkat", path);
  return REAL(unlinkat, int (*)(int, const char*, int))(fd, path, flags);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
  step("linkat", to);
  return REAL(linkat, int (*)(int, const char*, int, const char*, int))(fd1, from, fd2, to, flags);
}

int fsync(int fd) {
  step("fsync", NULL);
  return REAL(fsync, int (*)(int))(fd);
}

int fdatasync(int fd) {
  step("fdatasync", NULL);
  return REAL(fdatasync, int (*)(int))(fd);
}
