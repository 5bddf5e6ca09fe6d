// SPDX-License-Identifier: GPL-2.0-or-later
// The options of a mount as the run's user namespace can make it, as a pure
// function so that it can be tested and fuzzed apart from the library.
#pragma once

#include <stddef.h>

// `data` (comma-separated options) without the owner options (uid=N,
// gid=N) that name an id other than 0, the one id the namespace maps,
// written to `out` (`room` bytes). False, with `out` unspecified, when it
// had none or the rest does not fit.
bool tw_mount_options_without_ids(const char* data, char* out, size_t room);
