// SPDX-License-Identifier: GPL-2.0-or-later
// The rule for the files of a user's save set (the database, its attribute
// and identity files, their waiting copies), which the wrapper checks before
// the command runs and the daemon again on the descriptor it reads: a
// regular file of the user's own that nobody else may write. In a directory
// that others may write, anything else may be a neighbour's plant, and what
// it holds would become the user's own records.
#pragma once

#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

enum owned_problem {
  OWNED_OK,
  OWNED_NOT_REGULAR,
  OWNED_FOREIGN,         // another user's
  OWNED_OPEN_TO_OTHERS,  // ours, but group or others may write it
  OWNED_MORE_NAMES,      // ours, but another name leads to it (waiting copies only)
};

// What is wrong with the file `st` for the user `me`; `single_name` asks for
// a link count of one, which every waiting copy a save leaves has.
inline owned_problem owned_file_problem(const struct stat& st, uid_t me, bool single_name) {
  if (!S_ISREG(st.st_mode)) return OWNED_NOT_REGULAR;
  if (st.st_uid != me) return OWNED_FOREIGN;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return OWNED_OPEN_TO_OTHERS;
  if (single_name && st.st_nlink != 1) return OWNED_MORE_NAMES;
  return OWNED_OK;
}

// "NAME (uid N)", or "uid N" where the number has no name.
inline void owned_user_name(uid_t uid, char* out, size_t size) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    snprintf(out, size, "%s (uid %u)", found->pw_name, static_cast<unsigned>(uid));
  else
    snprintf(out, size, "uid %u", static_cast<unsigned>(uid));
}

// The refusal of `path` (what it is to the run: "the database", "the
// attribute file", ...): which file, whose, and what to do about it.
inline void owned_file_message(char* out, size_t size, const char* what, const char* path,
                               const struct stat& st, owned_problem p) {
  char owner[300];
  owned_user_name(st.st_uid, owner, sizeof owner);
  switch (p) {
    case OWNED_OK:
      snprintf(out, size, "%s %s is in order", what, path);
      break;
    case OWNED_NOT_REGULAR:
      snprintf(out, size,
               "refusing %s %s: it is not a regular file (owner %s); remove it, or name another file",
               what, path, owner);
      break;
    case OWNED_FOREIGN:
      snprintf(out, size,
               "refusing %s %s: it belongs to %s, not to you, so what it holds is not yours to load; "
               "have its owner or root remove it, or keep the database in a directory that only you "
               "can write",
               what, path, owner);
      break;
    case OWNED_OPEN_TO_OTHERS:
      snprintf(out, size,
               "refusing %s %s: its owner %s is you, but its mode %04o lets others write it; if what it "
               "holds is yours, make it writable by you alone (chmod go-w %s)",
               what, path, owner, static_cast<unsigned>(st.st_mode & 07777), path);
      break;
    case OWNED_MORE_NAMES:
      snprintf(out, size,
               "refusing %s %s: it is yours (%s), but it has %lu names, and no save leaves a waiting "
               "copy with more than one; remove it if you made it",
               what, path, owner, static_cast<unsigned long>(st.st_nlink));
      break;
  }
}

// The same for a symbolic link on the way that the kernel with
// fs.protected_symlinks would not follow: another user's link in a sticky
// directory that others may write.
inline void owned_link_message(char* out, size_t size, const char* what, const char* named,
                               const char* link, const struct stat& st) {
  char owner[300];
  owned_user_name(st.st_uid, owner, sizeof owner);
  snprintf(out, size,
           "refusing %s %s: %s is a symbolic link owned by %s in a sticky directory that others "
           "may write, and is not followed; name your file by a path of your own, or have the "
           "link's owner or root remove it",
           what, named, link, owner);
}
