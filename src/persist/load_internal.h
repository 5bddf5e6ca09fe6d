// SPDX-License-Identifier: GPL-2.0-or-later
// What the loader of the save file tells its messages (load_report.cc) about
// a record that did not load; callers use persist.h.
#pragma once

// How a record broke off.
enum class load_fault { none, literal, line_end, number, input_end, after_record, no_record, leading_space };

// Why the last record read did not convert whole: the field it broke off at
// and how.
struct scan_fault {
  load_fault kind = load_fault::none;
  int field = 0;
  bool at_literal = false;  // it broke off before the field's number
  bool line_open = false;   // the last whole record's line had no line feed yet
};

// The strict load's refusal of a record that did not convert whole, at
// `line` of the file `name`: what is wrong with it, as `f` says.
void report_damage(const char* name, unsigned long line, const scan_fault& f);

// The strict load's refusal of a value: the field, and its range as the
// file writes numbers of that field.
void report_out_of_range(const char* name, unsigned long line, int field);
