// SPDX-License-Identifier: GPL-2.0-or-later
#include "model.h"

#include <stdio.h>
#include <string.h>

#include <sstream>

#include "save_line.h"

namespace {

constexpr uint32_t TYPE_MASK = 0170000;
constexpr uint32_t TYPE_REG = 0100000;
constexpr uint32_t TYPE_DIR = 0040000;
constexpr int32_t E_EXIST = 17;
constexpr int32_t E_INVAL = 22;
constexpr int32_t E_RANGE = 34;
constexpr int32_t E_NODATA = 61;

ref_entry* find(ref_db* db, const stat_rec& st) {
  auto it = db->find(std::make_pair(uint64_t{st.dev}, uint64_t{st.ino}));
  return it == db->end() ? nullptr : &it->second;
}

// Overwrites the whole record and drops its attributes if the key already exists; ref_apply calls
// it only after find returned null.
ref_entry* insert(ref_db* db, const stat_rec& st) {
  ref_entry& e = (*db)[std::make_pair(uint64_t{st.dev}, uint64_t{st.ino})];
  e.st = st;
  e.xattrs.clear();
  return &e;
}

// Returns -1 when the buffer holds no NUL; callers must test for that before casting to size_t.
long name_len(const ipc_msg& m) {
  const void* nul = memchr(m.xa_buf, 0, XA_BUF_SIZE);
  return nul ? static_cast<const char*>(nul) - m.xa_buf : -1;
}

using xattr_list = std::vector<std::pair<std::string, std::string>>;

xattr_list::iterator find_name(ref_entry* e, const std::string& name) {
  for (auto it = e->xattrs.begin(); it != e->xattrs.end(); ++it)
    if (it->first == name) return it;
  return e->xattrs.end();
}

// Leaves xa_buf alone, so the request's bytes come back in the reply.
void answer_code(ipc_msg* m, int32_t code) {
  m->xa_code = code;
  m->xa_len = 0;
}

}  // namespace

// Returns true if a reply is due; otherwise *reply is not written.
bool ref_apply(ref_db* db, const ipc_msg& req, ipc_msg* reply) {
  ipc_msg m = req;
  m.origin = 0;
  ref_entry* e = find(db, m.st);
  switch (m.op) {
    case OP_CHOWN:
      if (e) {
        if (m.st.uid != ID_UNCHANGED) e->st.uid = m.st.uid;
        if (m.st.gid != ID_UNCHANGED) e->st.gid = m.st.gid;
      } else {
        stat_rec st = m.st;
        // A new entry has no earlier owner to keep, so "unchanged" becomes 0.
        if (st.uid == ID_UNCHANGED) st.uid = 0;
        if (st.gid == ID_UNCHANGED) st.gid = 0;
        insert(db, st);
      }
      return false;
    case OP_CHMOD:
      if (e) {
        uint32_t nw = m.st.mode, old = e->st.mode;
        // A regular-file type in the request does not replace another type: old 0040755 with new
        // 0100700 gives 0040700. New 0020600 over old 0100644 is taken whole.
        if ((nw & TYPE_MASK) != (old & TYPE_MASK) && (nw & TYPE_MASK) != TYPE_REG)
          e->st.mode = nw;
        else
          e->st.mode = (old & TYPE_MASK) | (nw & ~TYPE_MASK);
      } else {
        stat_rec st = m.st;
        st.uid = st.gid = 0;
        insert(db, st);
      }
      return false;
    case OP_MKNOD:
      if (e) {
        // Owner, link count and attributes of a known file stay as they were.
        e->st.rdev = m.st.rdev;
        e->st.mode = m.st.mode;
      } else {
        stat_rec st = m.st;
        st.uid = st.gid = 0;
        insert(db, st);
      }
      return false;
    case OP_UNLINK:
      // The link count comes from the request, not the entry; a regular file with nlink 2 stays.
      if (m.st.nlink == 1 || ((m.st.mode & TYPE_MASK) == TYPE_DIR && m.st.nlink == 2))
        db->erase(std::make_pair(uint64_t{m.st.dev}, uint64_t{m.st.ino}));
      return false;
    case OP_STAT:
      if (e) {
        m.st.uid = e->st.uid;
        m.st.gid = e->st.gid;
        m.st.ino = e->st.ino;
        m.st.dev = e->st.dev;
        m.st.rdev = e->st.rdev;
        m.st.mode = e->st.mode;
      } else {
        // The other fields go back as the request sent them.
        m.st.uid = m.st.gid = 0;
      }
      break;
    case OP_LISTXATTR: {
      m.xa_code = 0;
      size_t used = 0;
      if (e) {
        for (const auto& a : e->xattrs) {
          // Leaves room for the name's NUL: with 1000 of 1024 bytes used, 23 characters fit and 24
          // do not. Names already copied stay in the reply and count in xa_len.
          if (used + a.first.size() > XA_BUF_SIZE - 1) {
            m.xa_code = E_RANGE;
            break;
          }
          memcpy(m.xa_buf + used, a.first.c_str(), a.first.size() + 1);
          used += a.first.size() + 1;
        }
      }
      m.xa_len = static_cast<uint32_t>(used);
      break;
    }
    case OP_GETXATTR: {
      long n = name_len(m);
      if (n < 0) {
        answer_code(&m, E_RANGE);
        break;
      }
      std::string name(m.xa_buf, static_cast<size_t>(n));
      // The default iterator is only a placeholder; the test of e below keeps it from being
      // compared.
      auto it = e ? find_name(e, name) : xattr_list::iterator();
      if (e && it != e->xattrs.end()) {
        m.xa_code = 0;
        m.xa_len = static_cast<uint32_t>(it->second.size());
        // The value overwrites the name from byte 0, without a NUL; bytes past it keep the
        // request's content.
        memcpy(m.xa_buf, it->second.data(), it->second.size());
      } else {
        answer_code(&m, E_NODATA);
      }
      break;
    }
    case OP_SETXATTR: {
      // Read first, because answer_code overwrites xa_code with the result.
      int32_t flags = m.xa_code;
      long n = name_len(m);
      if (n < 0 || m.xa_len > XA_BUF_SIZE) {
        answer_code(&m, E_RANGE);
        break;
      }
      // xa_len covers name, NUL and value. For a 6-byte name, 6 is refused, 7 stores an empty
      // value and 1024 stores 1017 bytes.
      if (m.xa_len < static_cast<uint32_t>(n) + 1) {
        answer_code(&m, E_INVAL);
        break;
      }
      std::string name(m.xa_buf, static_cast<size_t>(n));
      std::string value(m.xa_buf + n + 1, m.xa_len - static_cast<uint32_t>(n) - 1);
      if (!e) {
        stat_rec st = m.st;
        if (st.uid == ID_UNCHANGED) st.uid = 0;
        if (st.gid == ID_UNCHANGED) st.gid = 0;
        // Happens before the flags are checked, so flags 2 on an unknown file answers E_NODATA yet
        // leaves a new entry.
        e = insert(db, st);
      }
      auto it = find_name(e, name);
      int32_t code = 0;
      if (it != e->xattrs.end()) {
        if (flags == 1)
          code = E_EXIST;
        else
          it->second = value;
      } else if (flags == 2) {
        code = E_NODATA;
      } else {
        // New names go to the front, so a list shows the newest first; replacing a value keeps its
        // place.
        e->xattrs.insert(e->xattrs.begin(), {name, value});
      }
      answer_code(&m, code);
      break;
    }
    case OP_REMOVEXATTR: {
      long n = name_len(m);
      if (n < 0) {
        answer_code(&m, E_RANGE);
        break;
      }
      std::string name(m.xa_buf, static_cast<size_t>(n));
      auto it = e ? find_name(e, name) : xattr_list::iterator();
      if (e && it != e->xattrs.end()) {
        e->xattrs.erase(it);
        answer_code(&m, 0);
      } else {
        answer_code(&m, E_NODATA);
      }
      break;
    }
    default:
      return false;
  }
  m.mtype = REPLY_MTYPE;
  *reply = m;
  return true;
}

std::vector<std::string> save_lines(const ref_db& db) {
  std::vector<std::string> v;
  for (const auto& kv : db) {
    std::string line = save_line(kv.second.st);
    line.pop_back();  // the lines as read back, without their line feeds
    v.push_back(line);
  }
  return v;
}

uint32_t bucket_of(uint64_t dev, uint64_t ino) {
  // The sum wraps at 64 bits before the modulo; dev 2, ino 0 gives 16656 % 10009 = 6647.
  return static_cast<uint32_t>((dev * 8328u + ino) % 10009u);
}

// *st may already be overwritten when this returns false.
bool parse_save_line(const std::string& line, stat_rec* st) {
  unsigned long long v[SAVE_FIELD_COUNT];
  int used;
  if (!scan_save_line(line.c_str(), v, &used)) return false;
  unsigned long long dev = v[0], ino = v[1], mode = v[2], uid = v[3], gid = v[4], nlink = v[5], rdev = v[6];
  if (used != static_cast<int>(line.size())) return false;
  st->dev = dev;
  st->ino = ino;
  // A value too big for 32 bits is cut here and then fails the comparison below, since it prints
  // differently.
  st->mode = static_cast<uint32_t>(mode);
  st->uid = static_cast<uint32_t>(uid);
  st->gid = static_cast<uint32_t>(gid);
  st->nlink = static_cast<uint32_t>(nlink);
  st->rdev = rdev;
  // The daemon writes the shortest form: reject anything else.
  return save_line(*st) == line + "\n";
}

std::string record_diff(const ipc_msg& want, const ipc_msg& got) {
  std::ostringstream o;
  auto field = [&](const char* name, unsigned long long w, unsigned long long g) {
    if (w != g) o << name << " want " << w << " got " << g << "; ";
  };
  field("mtype", static_cast<unsigned long long>(want.mtype), static_cast<unsigned long long>(got.mtype));
  field("op", want.op, got.op);
  field("opaque0", want.opaque[0], got.opaque[0]);
  field("opaque1", want.opaque[1], got.opaque[1]);
  field("uid", want.st.uid, got.st.uid);
  field("gid", want.st.gid, got.st.gid);
  field("ino", want.st.ino, got.st.ino);
  field("dev", want.st.dev, got.st.dev);
  field("rdev", want.st.rdev, got.st.rdev);
  field("mode", want.st.mode, got.st.mode);
  field("nlink", want.st.nlink, got.st.nlink);
  field("xa_len", want.xa_len, got.xa_len);
  // Going through uint32_t avoids sign extension: -1 prints as 4294967295.
  field("xa_code", static_cast<unsigned long long>(static_cast<uint32_t>(want.xa_code)),
        static_cast<unsigned long long>(static_cast<uint32_t>(got.xa_code)));
  field("origin", want.origin, got.origin);
  // Compares the whole buffer, even past xa_len, and reports only the first difference.
  for (size_t i = 0; i < XA_BUF_SIZE; ++i)
    if (want.xa_buf[i] != got.xa_buf[i]) {
      o << "xa_buf differs from byte " << i << "; ";
      break;
    }
  return o.str();
}
