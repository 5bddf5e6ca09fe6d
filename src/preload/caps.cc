// capget and capset: the rules are the shared ones (rules/caps.cc). The
// state is the process's own and starts afresh at exec, as root's does.
#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "preload/tarnwick.h"

TW_EXPORT int capget(cap_user_header_t hdr, cap_user_data_t data);
TW_EXPORT int capset(cap_user_header_t hdr, const cap_user_data_t data);

TW_DECLARE_REAL(capget);
TW_DECLARE_REAL(capset);

namespace {

rules_caps caps;

bool own_process(pid_t pid) { return pid == 0 || pid == getpid(); }

// Called with the lock held; `real` is what the kernel reported.
void make_caps(const __user_cap_data_struct* real, int words) {
  if (caps.made) return;
  int saved = errno;
  uint64_t bset = 0, inheritable = 0;
  for (int c = 0; c < 64; ++c) {
    int r = prctl(PR_CAPBSET_READ, c, 0, 0, 0);
    if (r < 0) break;  // past the last capability this kernel knows
    if (r == 1) bset |= uint64_t{1} << c;
  }
  for (int i = 0; i < words && i < RULES_CAP_WORDS; ++i)
    inheritable |= static_cast<uint64_t>(real[i].inheritable) << (32 * i);
  rules_caps_make(&caps, bset, inheritable);
  errno = saved;
}

}  // namespace

TW_EXPORT int capget(cap_user_header_t hdr, cap_user_data_t data) {
  int r = REAL(capget)(hdr, data);
  if (r != 0 || !tw_ids_active() || !data || !own_process(hdr->pid)) return r;
  int words = rules_cap_words(hdr->version);
  tw_ids_lock();
  // Only root holds them; after a switch to another user the real ones show.
  if (tw_ids_root_locked()) {
    make_caps(data, words);
    rules_capget(&caps, data, words);
  }
  tw_ids_unlock();
  return 0;
}

TW_EXPORT int capset(cap_user_header_t hdr, const cap_user_data_t data) {
  if (!tw_ids_active() || !hdr || !own_process(hdr->pid)) return REAL(capset)(hdr, data);
  int words = rules_cap_words(hdr->version);
  if (!words || !data) return REAL(capset)(hdr, data);  // the kernel's answer to a bad call
  tw_ids_lock();
  if (!tw_ids_root_locked()) {
    tw_ids_unlock();
    return REAL(capset)(hdr, data);
  }
  __user_cap_data_struct real[RULES_CAP_WORDS] = {};
  make_caps(real, 0);
  rules_capset(&caps, data, words);
  tw_ids_unlock();
  return 0;
}
