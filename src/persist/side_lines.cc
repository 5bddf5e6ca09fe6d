// SPDX-License-Identifier: GPL-2.0-or-later
#include "persist/side_lines.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

void side_lines_begin(side_lines* s, FILE* in) {
  *s = side_lines{};
  s->in = in;
  struct stat st;
  // A file that tells no size (as some of /proc) is read as a stream.
  if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fileno(in), 0);
  if (map == MAP_FAILED) return;
  s->map = static_cast<const char*>(map);
  s->size = size;
}

ssize_t side_lines_next(side_lines* s, char** line) {
  if (!s->map) {
    ssize_t len = getline(&s->line, &s->cap, s->in);
    if (len > 0 && s->line[len - 1] == '\n') s->line[--len] = 0;
    *line = s->line;
    return len;
  }
  if (s->at >= s->size) return -1;
  const char* from = s->map + s->at;
  size_t left = s->size - s->at;
  const char* end = static_cast<const char*>(memchr(from, '\n', left));
  size_t len = end ? static_cast<size_t>(end - from) : left;
  s->at += len + (end ? 1 : 0);
  if (len + 1 > s->cap) {
    size_t cap = s->cap ? s->cap : 256;
    while (cap < len + 1) cap *= 2;
    char* grown = static_cast<char*>(realloc(s->line, cap));
    if (!grown) {
      fputs("tarnd: out of memory while loading a side file\n", stderr);
      exit(1);
    }
    s->line = grown;
    s->cap = cap;
  }
  memcpy(s->line, from, len);
  s->line[len] = 0;
  *line = s->line;
  return static_cast<ssize_t>(len);
}

void side_lines_end(side_lines* s) {
  if (s->map) munmap(const_cast<char*>(s->map), s->size);
  free(s->line);
  *s = side_lines{};
}
