// SPDX-License-Identifier: GPL-2.0-or-later
// The files of one save set and their writers, read by the save, the
// baseline and the start-up's tidying of killed saves alike.
#include "settings/settings.h"
#include "persist/ident_file.h"
#include "persist/persist.h"
#include "persist/xattr_file.h"

size_t save_outputs(const daemon_settings& s, save_output out[MAX_SAVE_OUTPUTS]) {
  // The files of one save, in the order in which they are renamed into
  // place. A new persisted file joins the set with one line here (its path,
  // null when not configured, and its writer); it is then written, synced,
  // renamed, reported on failure and cleaned up after a killed save exactly
  // as the others, and written to a crash file if it is listed in
  // write_crash_files as well.
  size_t n = 0;
  out[n++] = {s.save_file, write_save_lines};
  out[n++] = {s.xattr_file, write_xattr_lines};
  out[n++] = {s.ident_file, write_ident_lines};
  return n;
}
