// SPDX-License-Identifier: GPL-2.0-or-later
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
constexpr int TW_ENV_SYSCALLS = 4;

// The index in TW_ENV_NAMES of the name that `entry` ("NAME=value") sets,
// or -1.
int tw_env_index(const char* entry);

// Whether the LD_PRELOAD list `list` (entries split by ':' or ' ', as the
// loader splits them) has every entry of `items` among its own.
bool tw_preload_names(const char* list, const char* items);

// The LD_PRELOAD entry a child gets when the program gave `theirs` (its
// "LD_PRELOAD=..." entry, or null) and the environment started with `ours`
// (an entry, not null). `self` is the library as LD_PRELOAD names it (null
// or empty: unknown, and then ours' list stands for it). No entry given:
// `ours`. Given, the program's list stays as it is when it names `self`
// already, and gets `self` after its own entries otherwise (an empty list:
// `self` alone), made in `buf` (`len` bytes); when that does not fit,
// `ours`.
const char* tw_preload_entry(const char* ours, const char* theirs, const char* self, char* buf,
                             size_t len);

// The room tw_env_build needs in `out` for `envp` (null: empty).
size_t tw_env_room(char* const* envp);

// Fills `out` with `envp` without any of the library's variables, then the
// library's entries `ours` ("NAME=value", or null where the variable was not
// set; indexed as TW_ENV_NAMES), LD_PRELOAD as tw_preload_entry makes it
// from the first one `envp` gives (with `buf` null: ours as it is). Ends `out` with a null and returns the
// number of entries.
size_t tw_env_build(char* const* envp, const char* const* ours, const char* self, char** out,
                    char* buf, size_t len);

// The LD_PRELOAD list `list` without the entries of `self` (split as the
// loader splits them), written to `buf` (`len` bytes): what a program keeps
// where the library cannot reach it. False when it does not fit.
bool tw_preload_without(const char* list, const char* self, char* buf, size_t len);

// Whether `envp` asks the loader only to list the program's libraries
// (LD_TRACE_LOADED_OBJECTS set, to any value, as ldd sets it): the program
// is not run.
bool tw_env_lists(char* const* envp);

// Whether `path` names the C library's loader (ld-*.so*, not another C
// library's; null: no).
bool tw_is_loader(const char* path);

// Whether `path` run with `argv` is the loader asked to list a program's
// libraries (`ld.so [OPTIONS] --list PROGRAM`). Only the loader's own name
// counts: `dpkg --list` is a program that runs.
bool tw_loader_lists(const char* path, char* const* argv);
