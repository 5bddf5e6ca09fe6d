// SPDX-License-Identifier: GPL-2.0-or-later
// The device nodes that are live inside the environment: a placeholder
// whose record says it is one of these character devices is opened as the
// host's device of that number. They are the ones a root file system needs
// to run its programs and its package tools, and none of them reaches
// anything that the user could not open anyway (the host's nodes are open
// to every user). Memory, disks and the rest stay empty files.
#include <sys/sysmacros.h>

#include "rules/rules.h"

namespace {

struct live_device {
  unsigned major, minor;
  const char* name;  // the host's node, under its /dev
};

constexpr live_device LIVE[] = {
    {1, 3, "null"},    {1, 5, "zero"}, {1, 7, "full"}, {1, 8, "random"},
    {1, 9, "urandom"}, {5, 0, "tty"},  {5, 2, "ptmx"},
};

}  // namespace

const char* rules_live_device(mode_t mode, dev_t rdev) {
  if (!S_ISCHR(mode)) return nullptr;
  for (const live_device& d : LIVE)
    if (major(rdev) == d.major && minor(rdev) == d.minor) return d.name;
  return nullptr;
}

