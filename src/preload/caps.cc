// SPDX-License-Identifier: GPL-2.0-or-later
// capget and capset: the rules are the shared ones (rules/caps.cc). The
// state is the process's own and starts afresh at exec, as root's does, and
// changes with the process's user ids, as the kernel changes it.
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

// The kernel's own sets, for their inheritable part.
void real_caps(__user_cap_data_struct* real) {
  int saved = errno;
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  if (REAL(capget)(&h, real) != 0) real[0] = real[1] = __user_cap_data_struct{};
  errno = saved;
}

// What this process really holds: the bounding set by prctl, which needs no
// /proc (a chroot may have none), and the inheritable set by capget.
void read_own_caps(void*, uint64_t* bounding, uint64_t* inheritable) {
  int saved = errno;
  *bounding = 0;
  for (int c = 0; c < 64; ++c) {
    int r = prctl(PR_CAPBSET_READ, c, 0, 0, 0);
    if (r < 0) break;  // past the last capability this kernel knows
    if (r == 1) *bounding |= uint64_t{1} << c;
  }
  __user_cap_data_struct real[RULES_CAP_WORDS] = {};
  real_caps(real);
  *inheritable = 0;
  for (int i = 0; i < RULES_CAP_WORDS; ++i)
    *inheritable |= static_cast<uint64_t>(real[i].inheritable) << (32 * i);
  errno = saved;
}

constexpr rules_caps_source OWN_CAPS = {.ctx = nullptr, .read = read_own_caps};

}  // namespace

bool tw_capable_locked(int cap) { return rules_capable(&caps, tw_ids_uids_locked(), cap); }

void tw_caps_uids_changed_locked(const rules_id_set& old, const rules_id_set& now) {
  // The flag itself is the kernel's: prctl(PR_SET_KEEPCAPS) needs no
  // privilege, and exec clears it there as it clears it for root.
  int saved = errno;
  bool keep = prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) == 1;
  errno = saved;
  rules_caps_ids_changed(&caps, OWN_CAPS, old, now, keep);
}

TW_EXPORT int capget(cap_user_header_t hdr, cap_user_data_t data) {
  int r = REAL(capget)(hdr, data);
  if (r != 0 || !tw_ids_active() || !data || !own_process(hdr->pid)) return r;
  int words = rules_cap_words(hdr->version);
  tw_ids_lock();
  rules_caps_ensure(&caps, OWN_CAPS, tw_ids_uids_locked());
  rules_capget(&caps, data, words);
  tw_ids_unlock();
  return 0;
}

TW_EXPORT int capset(cap_user_header_t hdr, const cap_user_data_t data) {
  if (!tw_ids_active() || !hdr || !own_process(hdr->pid)) return REAL(capset)(hdr, data);
  int words = rules_cap_words(hdr->version);
  if (!words || !data) return REAL(capset)(hdr, data);  // the kernel's answer to a bad call
  tw_ids_lock();
  rules_caps_ensure(&caps, OWN_CAPS, tw_ids_uids_locked());
  rules_capset(&caps, data, words);
  tw_ids_unlock();
  return 0;
}
