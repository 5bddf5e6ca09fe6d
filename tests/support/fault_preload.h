// SPDX-License-Identifier: GPL-2.0-or-later
// The request that makes a daemon with the fault library preloaded fault:
// a chown to uid FAULT_UID_BASE + 1 (SIGSEGV), + 2 (SIGBUS) or + 3 (abort).
#pragma once

#include <cstdint>

constexpr uint32_t FAULT_UID_BASE = 0xfa170000u;
