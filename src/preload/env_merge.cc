// SPDX-License-Identifier: GPL-2.0-or-later
// The environment a program execs with: our library kept in LD_PRELOAD and
// the run's variables put back where a program dropped them.
#include "preload/env_merge.h"
#include "ipc/environment.h"

#include <string.h>

// Positions matter: TW_ENV_LD_PRELOAD, TW_ENV_SYSCALLS and FIRST_ID_NAME index this table, and
// env.cc has room for MAX_NAMES entries.
const char* const TW_ENV_NAMES[] = {
    ENV_KEY,  "LD_PRELOAD", ENV_TIMEOUT_MS, ENV_UNKNOWN_IS_REAL, ENV_SYSCALLS,
    ENV_UIDS, ENV_GIDS,     ENV_GROUPS,          ENV_SUPERVISOR,      ENV_WRAPPER,
#ifdef TARN_SANITIZER_PRELOAD
    // An instrumented library runs with the options the wrapper gave it.
    "ASAN_OPTIONS",
#endif
};
const int TW_ENV_COUNT = sizeof TW_ENV_NAMES / sizeof *TW_ENV_NAMES;

namespace {

constexpr size_t PRELOAD_PREFIX = sizeof "LD_PRELOAD=" - 1;
constexpr const char* SEPARATORS = ": ";

// Whether the list has the `len` bytes at `item` as an entry.
bool has_entry(const char* list, const char* item, size_t len) {
  for (const char* p = list; *p;) {
    size_t n = strcspn(p, SEPARATORS);
    // Lengths must agree first, or "/a.so" would match the start of "/a.so.1".
    if (n == len && strncmp(p, item, len) == 0) return true;
    p += n;
    if (*p) ++p;
  }
  return false;
}

bool no_entries(const char* list) { return list[strspn(list, SEPARATORS)] == '\0'; }

}  // namespace

bool tw_preload_names(const char* list, const char* items) {
  for (const char* p = items; *p;) {
    size_t k = strcspn(p, SEPARATORS);
    // A leading or doubled separator gives k == 0 and is skipped, so a list without entries counts
    // as fully named.
    if (k && !has_entry(list, p, k)) return false;
    p += k;
    if (*p) ++p;
  }
  return true;
}

// A program that preloads a library of its own expects it ahead of what
// else is there, so ours goes last; one that emptied the list meant no
// library, which inside the environment is ours alone.
const char* tw_preload_entry(const char* ours, const char* theirs, const char* self, char* buf,
                             size_t len) {
  if (!theirs) return ours;
  if (!self || !*self) self = ours + PRELOAD_PREFIX;
  const char* list = theirs + PRELOAD_PREFIX;
  bool empty = no_entries(list);
  if (!empty && tw_preload_names(list, self)) return theirs;
  size_t head = empty ? PRELOAD_PREFIX : strlen(theirs);
  size_t tail = strlen(self);
  // For "LD_PRELOAD=/a.so" (16) and "/t.so" (5): 16 + 1 for the colon + 5 + 1 for the null = 23.
  size_t need = head + (empty ? 0 : 1) + tail + 1;
  if (need > len) return ours;
  memcpy(buf, theirs, head);
  if (!empty) buf[head++] = ':';
  memcpy(buf + head, self, tail + 1);
  return buf;
}

bool tw_preload_without(const char* list, const char* self, char* buf, size_t len) {
  size_t n = 0;
  for (const char* p = list; *p;) {
    size_t k = strcspn(p, SEPARATORS);
    if (k && !has_entry(self, p, k)) {
      // On failure buf may hold a partial list with no terminating null.
      if (n + (n ? 1 : 0) + k + 1 > len) return false;
      if (n) buf[n++] = ':';
      memcpy(buf + n, p, k);
      n += k;
    }
    p += k;
    if (*p) ++p;
  }
  if (n + 1 > len) return false;
  buf[n] = '\0';
  return true;
}

int tw_env_index(const char* entry) {
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    size_t n = strlen(TW_ENV_NAMES[i]);
    // The '=' check keeps "LD_PRELOADX=1" from matching.
    if (strncmp(entry, TW_ENV_NAMES[i], n) == 0 && entry[n] == '=') return i;
  }
  return -1;
}

size_t tw_env_room(char* const* envp) {
  size_t n = 0;
  while (envp && envp[n]) ++n;
  // Worst case: nothing in envp is replaced, every variable is added, plus the closing null.
  return n + static_cast<size_t>(TW_ENV_COUNT) + 1;
}

size_t tw_env_build(char* const* envp, const char* const* ours, const char* self, char** out,
                    char* buf, size_t len) {
  const char* theirs_preload = nullptr;
  size_t n = 0;
  for (size_t i = 0; envp && envp[i]; ++i) {
    int k = tw_env_index(envp[i]);
    if (k == TW_ENV_LD_PRELOAD && !theirs_preload) theirs_preload = envp[i];
    if (k < 0) out[n++] = envp[i];
  }
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    // A variable unset here is also gone from out, even if envp gave one, LD_PRELOAD included.
    if (!ours[i]) continue;
    out[n++] = const_cast<char*>(
        i == TW_ENV_LD_PRELOAD && buf ? tw_preload_entry(ours[i], theirs_preload, self, buf, len) : ours[i]);
  }
  out[n] = nullptr;
  return n;
}

bool tw_env_lists(char* const* envp) {
  constexpr size_t n = sizeof "LD_TRACE_LOADED_OBJECTS=" - 1;
  for (size_t i = 0; envp && envp[i]; ++i)
    if (strncmp(envp[i], "LD_TRACE_LOADED_OBJECTS=", n) == 0) return true;
  return false;
}

bool tw_is_loader(const char* path) {
  if (!path) return false;
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  // Another C library's loader may not know the listing variable, and run
  // the program.
  return strncmp(base, "ld-", 3) == 0 && strncmp(base, "ld-musl", 7) != 0 && strstr(base, ".so");
}

bool tw_loader_lists(const char* path, char* const* argv) {
  if (!tw_is_loader(path) || !argv || !argv[0]) return false;
  // The loader's options come before the program; these take a value.
  static const char* const with_value[] = {"--library-path", "--inhibit-rpath", "--audit",
                                           "--preload", "--argv0", "--glibc-hwcaps-prepend",
                                           "--glibc-hwcaps-mask"};
  for (size_t i = 1; argv[i] && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--list") == 0) return true;
    if (strcmp(argv[i], "--") == 0) break;
    for (const char* o : with_value)
      if (strcmp(argv[i], o) == 0 && argv[i + 1]) {
        ++i;
        break;
      }
  }
  return false;
}
