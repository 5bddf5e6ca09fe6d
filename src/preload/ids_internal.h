// SPDX-License-Identifier: GPL-2.0-or-later
// The invented identity's state and its lock, for the two files of the
// identity: ids.cc keeps the state, ids_calls.cc has the C library's calls.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "preload/tarnwick.h"

namespace tw_ids {

constexpr uint32_t NONE = static_cast<uint32_t>(-1);
constexpr int MAX_GROUPS = RULES_MAX_GROUPS;

// The transitions themselves are the shared rules' (src/rules).
using id_set = rules_id_set;

struct identity {
  id_set uids, gids;
  gid_t groups[MAX_GROUPS];
  int ngroups;
  int changed;  // the identity has changed in this process
};

enum which { USER, GROUP };

// Loads the ids from the environment once.
void load();
// Takes the identity's lock, with every signal blocked; unlock restores the mask.
void lock();
void unlock();
// The identity this process sees.
identity& cur();
// The identity a change of this process goes to; called with the lock held.
identity& writable();
// Called with the lock held, after a change: the environment and the fs ids follow.
void publish(identity& I);

// A process with CAP_SETUID (CAP_SETGID for the group calls) may take any
// id; others only one of the ids they already hold. Called with the lock held.
inline bool privileged(which w) { return tw_capable_locked(w == USER ? CAP_SETUID : CAP_SETGID); }

}  // namespace tw_ids
