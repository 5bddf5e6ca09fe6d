// SPDX-License-Identifier: GPL-2.0-or-later
// What kind of program a file is: one that the preload library joins, or
// one that it cannot be loaded into (a statically linked ELF, a 32-bit or
// x32 one, one with a loader other than the C library's, a Go program,
// which makes its own system calls), which runs under the system-call
// filter instead. A
// set-user-ID or set-group-ID program keeps its real privileges: the filter
// needs no_new_privs, which would take them.
#include "client/program.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The C library's own loader, whose programs the library joins.
constexpr const char OUR_LOADER[] = "ld-linux-x86-64.so.2";

// Only a regular file is opened: opening a device can do something.
int open_file(const char* path) {
  struct stat st;
  if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

// The file's first bytes, read once: the headers, the loader's name and the
// notes of a program mostly lie there.
struct file_head {
  int fd;
  unsigned char bytes[4096];
  size_t len;
};

// `len` bytes at `off`, from the first read when they lie in it.
ssize_t read_at(const file_head& h, void* to, size_t len, uint64_t off) {
  if (off <= h.len && len <= h.len - off) {
    memcpy(to, h.bytes + off, len);
    return static_cast<ssize_t>(len);
  }
  return pread(h.fd, to, len, static_cast<off_t>(off));
}

// Whether a note segment holds the Go build id, which every Go program has.
bool has_go_note(const file_head& h, const Elf64_Phdr& ph) {
  unsigned char buf[4096];
  size_t len = ph.p_filesz < sizeof buf ? ph.p_filesz : sizeof buf;
  ssize_t got = read_at(h, buf, len, ph.p_offset);
  if (got <= 0) return false;
  size_t at = 0, end = static_cast<size_t>(got);
  while (at + sizeof(Elf64_Nhdr) <= end) {
    Elf64_Nhdr nh;
    memcpy(&nh, buf + at, sizeof nh);
    at += sizeof nh;
    size_t name = (nh.n_namesz + 3u) & ~3u, desc = (nh.n_descsz + 3u) & ~3u;
    if (name > end - at) break;
    if (nh.n_type == 4 && nh.n_namesz == 3 && memcmp(buf + at, "Go", 3) == 0) return true;
    at += name;
    if (desc > end - at) break;
    at += desc;
  }
  return false;
}

bool wants_filter_at(const char* path, int depth);

// A script's interpreter, as the kernel finds it on its first line.
bool script_wants_filter(const unsigned char* head, size_t len, int depth) {
  char line[256];
  size_t n = len < sizeof line - 1 ? len : sizeof line - 1;
  memcpy(line, head + 2, n > 2 ? n - 2 : 0);
  line[n > 2 ? n - 2 : 0] = '\0';
  char* p = line + strspn(line, " \t");
  p[strcspn(p, " \t\n")] = '\0';
  return *p && depth < 2 && wants_filter_at(p, depth + 1);
}

bool wants_filter_at(const char* path, int depth) {
  int fd = open_file(path);
  if (fd < 0) return false;
  bool want = false;
  file_head h;
  h.fd = fd;
  struct stat st;
  ssize_t got = pread(fd, h.bytes, sizeof h.bytes, 0);
  h.len = got > 0 ? static_cast<size_t>(got) : 0;
  const unsigned char* head = h.bytes;
  // The kernel's own answers: the invented ones are for the program.
  if (syscall(SYS_fstat, fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID)) ||
      got < 4) {
    close(fd);
    return false;
  }
  if (head[0] == '#' && head[1] == '!') {
    close(fd);
    return script_wants_filter(head, h.len, depth);
  }
  Elf64_Ehdr eh;
  // A 32-bit (i386) or x32 program: the library, a 64-bit one, never joins
  // it, and the filter covers its calls. Other machines' programs run
  // through an emulator of this machine's own, if at all.
  if (static_cast<size_t>(got) >= sizeof(Elf32_Ehdr) && memcmp(head, ELFMAG, SELFMAG) == 0 &&
      head[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr e32;
    memcpy(&e32, head, sizeof e32);
    want = (e32.e_machine == EM_386 || e32.e_machine == EM_X86_64) &&
           (e32.e_type == ET_EXEC || e32.e_type == ET_DYN);
  }
  if (static_cast<size_t>(got) >= sizeof eh && memcmp(head, ELFMAG, SELFMAG) == 0 &&
      head[EI_CLASS] == ELFCLASS64) {
    memcpy(&eh, head, sizeof eh);
    if (eh.e_machine == EM_X86_64 && (eh.e_type == ET_EXEC || eh.e_type == ET_DYN) &&
        eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum > 0 && eh.e_phnum <= 128) {
      Elf64_Phdr ph[128];
      size_t len = eh.e_phnum * sizeof(Elf64_Phdr);
      if (read_at(h, ph, len, eh.e_phoff) == static_cast<ssize_t>(len)) {
        bool interp = false, foreign = false, go = false;
        for (int i = 0; i < eh.e_phnum; ++i) {
          if (ph[i].p_type == PT_INTERP) {
            interp = true;
            char loader[256] = {};
            size_t n = ph[i].p_filesz < sizeof loader - 1 ? ph[i].p_filesz : sizeof loader - 1;
            if (read_at(h, loader, n, ph[i].p_offset) > 0) {
              const char* base = strrchr(loader, '/');
              foreign = strcmp(base ? base + 1 : loader, OUR_LOADER) != 0;
            }
          } else if (ph[i].p_type == PT_NOTE && !go) {
            go = has_go_note(h, ph[i]);
          }
        }
        want = !interp || foreign || go;
      }
    }
  }
  close(fd);
  return want;
}

}  // namespace

bool program_search(const char* file, char* out, size_t size) {
  if (strchr(file, '/')) {
    size_t n = strlen(file);
    if (n >= size) return false;
    memcpy(out, file, n + 1);
    return true;
  }
  const char* path = getenv("PATH");
  if (!path) path = "/bin:/usr/bin";
  size_t flen = strlen(file);
  while (*path) {
    size_t dlen = strcspn(path, ":");
    // An empty entry is the working directory.
    const char* dir = dlen ? path : ".";
    size_t used = dlen ? dlen : 1;
    if (used + 1 + flen < size) {
      memcpy(out, dir, used);
      out[used] = '/';
      memcpy(out + used + 1, file, flen + 1);
      struct stat st;
      if (syscall(SYS_faccessat, AT_FDCWD, out, X_OK) == 0 &&
          syscall(SYS_newfstatat, AT_FDCWD, out, &st, 0) == 0 &&
          S_ISREG(st.st_mode))
        return true;
    }
    path += dlen;
    if (*path == ':') ++path;
  }
  return false;
}


bool program_needs_filter(const char* path) { return wants_filter_at(path, 0); }
