// SPDX-License-Identifier: GPL-2.0-or-later
// The attribute file: its load, and the writer of its lines.
#include "persist/xattr_file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "db/db.h"
#include "db/xattr.h"
#include "ipc/ipc_msg.h"
#include "persist/format.h"
#include "persist/persist.h"
#include "persist/side_lines.h"
#include "settings/trace.h"

namespace {

void put_hex_bytes(FILE* out, const char* bytes, size_t len) {
  char two[2];
  for (size_t i = 0; i < len; ++i) {
    put_hex(two, bytes + i, 1);
    putc_unlocked(two[0], out);
    putc_unlocked(two[1], out);
  }
}

// Lines stand newest first, so each one goes behind those already read. The
// lines of one file follow each other: the load remembers where the list it
// last added to ends.
struct list_end {
  db_entry* entry = nullptr;
  xattr_node* last = nullptr;
};

void append_attribute(list_end* end, db_entry* e, const char* name, const char* value,
                      uint32_t value_len) {
  if (xattr_node* n = xattr_find(e, name)) {
    if (!xattr_replace(n, value, value_len)) report_out_of_memory();
    return;
  }
  xattr_node** tail = e == end->entry && end->last ? &end->last->next : &e->xattrs;
  while (*tail) tail = &(*tail)->next;
  xattr_node* n = xattr_add(tail, name, value, value_len);
  if (!n) {
    report_out_of_memory();
    return;
  }
  end->entry = e;
  end->last = n;
}

}  // namespace

bool write_xattr_lines(const db& t, save_walk_summary& walk, FILE* out) {
  if (walk.valid && !walk.with_xattrs) return !ferror(out);
  for (db_entry* e = db_next(t, nullptr); e; e = db_next(t, e)) {
    if (!db_saved(e)) continue;
    for (xattr_node* n = e->xattrs; n; n = n->next) {
      char head[SAVE_LINE_MAX];
      fwrite_unlocked(head, 1, static_cast<size_t>(put_xattr_head(head, e->st.dev, e->st.ino) - head), out);
      put_hex_bytes(out, n->name, strlen(n->name));
      fputs(XATTR_VALUE_KEY, out);
      put_hex_bytes(out, n->value, n->value_len);
      putc_unlocked('\n', out);
    }
  }
  return !ferror(out);
}

bool load_xattr_file(db& t, persist_state& ps, const char* named, const char* strict_db, bool db_whole) {
  // The wrapper's load speaks to the user of the user's own file.
  const char* who = strict_db ? "tarnwick" : "tarnd";
  // The pending copy of a save killed after its save file's rename, if the
  // loaded save file is that one; messages keep the name as given.
  char pending[PATH_MAX + 32];
  const char* from = side_file_to_load(ps, named, pending, sizeof pending);
  const char* path = named;
  FILE* in = open_side_file(from, "the attribute file");
  // A pending copy is read instead of the file, which the next save replaces.
  bool clean = from == named;
  if (!in) {
    if (errno == ENOENT) {
      note_loaded_file(ps, named, -1, clean);
      return true;
    }
    fprintf(stderr, "%s: cannot read attribute file %s: %s\n", who, path, strerror(errno));
    if (strict_db) return false;
    exit(1);
  }
  bool ok = true;
  side_lines lines;
  side_lines_begin(&lines, in);
  char* line;
  ssize_t len;
  unsigned long number = 0;
  list_end end;
  // The decoded name and value, each in a buffer that grows with the
  // longest line, not one allocation per line.
  char* name = nullptr;
  char* value = nullptr;
  size_t room = 0;
  while ((len = side_lines_next(&lines, &line)) >= 0) {
    ++number;
    const char* p = line;
    uint64_t dev, ino;
    // Decoded bytes take half the room of their digits.
    size_t need = static_cast<size_t>(len) / 2 + 2;
    if (need > room) {
      room = need > 2 * room ? need : 2 * room;
      char* n = static_cast<char*>(realloc(name, room));
      if (n) name = n;
      char* v = n ? static_cast<char*>(realloc(value, room)) : nullptr;
      if (v) value = v;
      if (!n || !v) {
        fputs("tarnd: out of memory while loading the attribute file\n", stderr);
        exit(1);
      }
    }
    long name_len = -1, value_len = -1;
    line_fault why;
    auto wrong = [&](const char* text) {
      snprintf(why.text, sizeof why.text, "%s", text);
      return false;
    };
    bool parsed = read_field(&p, XATTR_FIELDS[0], &dev, &why) && read_field(&p, XATTR_FIELDS[1], &ino, &why) &&
                  (expect_text(&p, XATTR_NAME_KEY) || wrong("field name is missing (,name= expected)")) &&
                  ((name_len = parse_hex_bytes(&p, ',', name)) >= 0 ||
                   wrong("field name is not pairs of hexadecimal digits")) &&
                  (expect_text(&p, XATTR_VALUE_KEY) || wrong("field value is missing (,value= expected)")) &&
                  ((value_len = parse_hex_bytes(&p, 0, value)) >= 0 ||
                   wrong("field value is not pairs of hexadecimal digits")) &&
                  (*p == 0 || wrong("text after field value")) &&
                  (memchr(name, 0, static_cast<size_t>(name_len)) == nullptr || wrong("the name holds a NUL byte"));
    bool ok_line = parsed;
    // The strict load takes only what the kernel lets a file hold.
    if (ok_line && strict_db && static_cast<size_t>(name_len) > XATTR_NAME_LIMIT) {
      snprintf(why.text, sizeof why.text, "a name of %ld bytes (at most %zu)", name_len, XATTR_NAME_LIMIT);
      ok_line = false;
    } else if (ok_line && strict_db && static_cast<size_t>(value_len) > XATTR_VALUE_LIMIT) {
      snprintf(why.text, sizeof why.text, "a value of %ld bytes (at most %zu)", value_len, XATTR_VALUE_LIMIT);
      ok_line = false;
    } else if (ok_line && static_cast<size_t>(name_len + 1 + value_len) > XA_BUF_SIZE) {
      // What no request could have stored does not come in this way.
      snprintf(why.text, sizeof why.text, "a name and value of %ld bytes together (at most %zu)",
               name_len + 1 + value_len, static_cast<size_t>(XA_BUF_SIZE));
      ok_line = false;
    }
    if (!ok_line) {
      if (!strict_db) {
        fprintf(stderr, "tarnd: damaged attribute file %s, line %lu\n", path, number);
        exit(1);
      }
      fprintf(stderr, "tarnwick: damaged attribute file %s, line %lu: %s\n", path, number, why.text);
      ok = false;
      break;
    }
    if (!db_whole) continue;
    name[name_len] = 0;
    if (db_entry* e = db_find(t, dev, ino, 0)) {
      append_attribute(&end, e, name, value, static_cast<uint32_t>(value_len));
    } else if (strict_db) {
      report_stray_line("attribute", path, number, strict_db, dev, ino);
      ok = false;
      break;
    } else {
      clean = false;  // the next save drops the line
      fprintf(stderr, "tarnd: attribute file %s, line %lu: no entry for dev=%llx,ino=%llu, skipped\n",
              path, number, static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
    }
  }
  free(name);
  free(value);
  side_lines_end(&lines);
  if (ok) note_loaded_file(ps, named, fileno(in), clean);
  fclose(in);
  return ok;
}
