// The environment an exec hands on, as a pure function of the environment it
// was given and the library's own variables, so that it can be tested and
// fuzzed apart from the library.
#pragma once

#include <stddef.h>

// The library's variables, in this order (the identity's three from index
// 5 on).
extern const char* const TW_ENV_NAMES[];
extern const int TW_ENV_COUNT;
constexpr int TW_ENV_LD_PRELOAD = 1;

// The index in TW_ENV_NAMES of the name that `entry` ("NAME=value") sets,
// or -1.
int tw_env_index(const char* entry);

// The room tw_env_build needs in `out` for `envp` (null: empty).
size_t tw_env_room(char* const* envp);

// Fills `out` with `envp` without any of the library's variables, then the
// library's entries `ours` ("NAME=value", or null where the variable was not
// set; indexed as TW_ENV_NAMES). The LD_PRELOAD entry is followed by the
// entries of the given LD_PRELOAD that it lacks, made in `buf` (`len`
// bytes); when they do not fit, ours goes alone. Ends `out` with a null and
// returns the number of entries.
size_t tw_env_build(char* const* envp, const char* const* ours, char** out, char* buf, size_t len);
