#include "preload/env_merge.h"
#include "ipc/environment.h"

#include <string.h>

const char* const TW_ENV_NAMES[] = {
    ENV_KEY,  "LD_PRELOAD", ENV_TIMEOUT_MS, ENV_UNKNOWN_IS_REAL, ENV_SYSCALLS,
    ENV_UIDS, ENV_GIDS,     ENV_GROUPS,
#ifdef TARN_SANITIZER_PRELOAD
    // An instrumented library runs with the options the wrapper gave it.
    "ASAN_OPTIONS",
#endif
};
const int TW_ENV_COUNT = sizeof TW_ENV_NAMES / sizeof *TW_ENV_NAMES;

namespace {

constexpr size_t PRELOAD_PREFIX = sizeof "LD_PRELOAD=" - 1;

// Whether the list (entries split by ':' or ' ', as the loader splits them)
// has the `len` bytes at `item` as an entry.
bool has_entry(const char* list, const char* item, size_t len) {
  for (const char* p = list; *p;) {
    size_t n = strcspn(p, ": ");
    if (n == len && strncmp(p, item, len) == 0) return true;
    p += n;
    if (*p) ++p;
  }
  return false;
}

const char* merged_preload(const char* ours, const char* theirs, char* buf, size_t len) {
  if (!theirs || strcmp(ours, theirs) == 0) return ours;
  size_t n = strlen(ours);
  if (n + 1 > len) return ours;
  memcpy(buf, ours, n + 1);
  for (const char* p = theirs + PRELOAD_PREFIX; *p;) {
    size_t k = strcspn(p, ": ");
    if (k && !has_entry(buf + PRELOAD_PREFIX, p, k)) {
      if (n + 1 + k + 1 > len) return ours;
      buf[n++] = ':';
      memcpy(buf + n, p, k);
      n += k;
      buf[n] = '\0';
    }
    p += k;
    if (*p) ++p;
  }
  return buf;
}

}  // namespace

int tw_env_index(const char* entry) {
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    size_t n = strlen(TW_ENV_NAMES[i]);
    if (strncmp(entry, TW_ENV_NAMES[i], n) == 0 && entry[n] == '=') return i;
  }
  return -1;
}

size_t tw_env_room(char* const* envp) {
  size_t n = 0;
  while (envp && envp[n]) ++n;
  return n + static_cast<size_t>(TW_ENV_COUNT) + 1;
}

size_t tw_env_build(char* const* envp, const char* const* ours, char** out, char* buf, size_t len) {
  const char* theirs_preload = nullptr;
  size_t n = 0;
  for (size_t i = 0; envp && envp[i]; ++i) {
    int k = tw_env_index(envp[i]);
    if (k == TW_ENV_LD_PRELOAD && !theirs_preload) theirs_preload = envp[i];
    if (k < 0) out[n++] = envp[i];
  }
  for (int i = 0; i < TW_ENV_COUNT; ++i) {
    if (!ours[i]) continue;
    out[n++] = const_cast<char*>(
        i == TW_ENV_LD_PRELOAD ? merged_preload(ours[i], theirs_preload, buf, len) : ours[i]);
  }
  out[n] = nullptr;
  return n;
}
