// SPDX-License-Identifier: GPL-2.0-or-later
// A reference model of the daemon's database and handlers, written from the
// documented rules, so that every reply can be predicted byte for byte and
// the final state compared with what the daemon saved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_msg.h"

struct ref_entry {
  stat_rec st;
  std::vector<std::pair<std::string, std::string>> xattrs;  // newest first
};

// Keyed by (dev, ino); the daemon resets origin to 0 in every request.
using ref_db = std::map<std::pair<uint64_t, uint64_t>, ref_entry>;

// Applies one request (a full record, zero past what was sent) to the model.
// Returns true when the daemon answers it; *reply then holds the expected
// record, mtype 1 included.
bool ref_apply(ref_db* db, const ipc_msg& req, ipc_msg* reply);

// The lines the daemon should save for `db`, in no particular order.
std::vector<std::string> save_lines(const ref_db& db);

// db_hash of the daemon: the save file lists buckets in ascending order.
uint32_t bucket_of(uint64_t dev, uint64_t ino);

// Parses one save-file line (without its line feed) completely; false when
// anything is missing or left over.
bool parse_save_line(const std::string& line, stat_rec* st);

// A readable account of how two records differ, empty when they are equal
// (mtype and the 1088 payload bytes).
std::string record_diff(const ipc_msg& want, const ipc_msg& got);
