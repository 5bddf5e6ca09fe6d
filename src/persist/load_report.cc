// SPDX-License-Identifier: GPL-2.0-or-later
// The loads' refusals: a damaged record or a value out of range in the save
// file, and a side file's line that names no entry of the database.
#include <stdio.h>
#include <string.h>

#include "persist/format.h"
#include "persist/load_internal.h"
#include "persist/persist.h"

// The strict load's refusal of a record that did not convert whole: what is
// wrong with it, as last_fault says.
void report_damage(const char* name, unsigned long line, const scan_fault& last_fault) {
  char key[32];
  field_name(SAVE_FIELDS[last_fault.field], key, sizeof key);
  const format_field& f = SAVE_FIELDS[last_fault.field];
  const char* number = f.base == 16 ? "a hexadecimal number" : f.base == 8 ? "an octal number" : "a number";
  char why[160];
  switch (last_fault.kind) {
    case load_fault::literal:
      if (last_fault.field == 0)
        snprintf(why, sizeof why, "the line does not begin with %s", f.literal);
      else
        snprintf(why, sizeof why, "field %s is missing (%s expected)", key, f.literal);
      break;
    case load_fault::line_end:
      snprintf(why, sizeof why, "the line ends before field %s", key);
      break;
    case load_fault::number:
      snprintf(why, sizeof why, "field %s is not %s", key, number);
      break;
    case load_fault::input_end:
      snprintf(why, sizeof why, "the file ends inside the record, %s field %s",
               last_fault.at_literal ? "before" : "in", key);
      break;
    case load_fault::leading_space:
      snprintf(why, sizeof why, "blank space before the first record (the file must begin with %s)",
               SAVE_FIELDS[0].literal);
      break;
    case load_fault::after_record:
      snprintf(why, sizeof why, "text after the last field %s", key);
      break;
    default:
      snprintf(why, sizeof why, "the line does not begin with %s", SAVE_FIELDS[0].literal);
      break;
  }
  fprintf(stderr, "tarnwick: damaged database %s, line %lu: %s\n", name, line, why);
}

// The strict load's refusal of a value: the field, and its range as the
// file writes numbers of that field.
void report_out_of_range(const char* name, unsigned long line, int field) {
  const format_field& f = SAVE_FIELDS[field];
  const char* key = f.literal + (f.literal[0] == ',');
  int key_len = static_cast<int>(strlen(key)) - 1;  // without its '='
  const char* digits = f.base == 16 ? "%llx" : f.base == 8 ? "%llo" : "%llu";
  char max[32];
  snprintf(max, sizeof max, digits, static_cast<unsigned long long>(SAVE_FIELD_MAX[field]));
  fprintf(stderr, "tarnwick: damaged database %s, line %lu: %.*s out of range (0 to %s)\n", name, line, key_len,
          key, max);
}

void report_stray_line(const char* kind, const char* path, unsigned long line, const char* db, uint64_t dev,
                       uint64_t ino) {
  fprintf(stderr,
          "tarnwick: %s file %s, line %lu: dev=%llx,ino=%llu is not in the database %s: the two are not of "
          "one save (was the database cut, replaced, rolled back or removed?). Nothing was run or changed; put "
          "back the database saved with %s, or move %s away to run without it\n",
          kind, path, line, static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino), db, path,
          path);
}
