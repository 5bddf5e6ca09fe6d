// SPDX-License-Identifier: GPL-2.0-or-later
#include "worker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

// Children inherit the mapping over fork, so their counts reach the parent. Zero is the state the
// others start from: note_mismatch takes a slot whose first byte is 0 as free. Null when the
// mapping fails.
worker_result* shared_results(int n) {
  void* p = mmap(nullptr, sizeof(worker_result) * static_cast<size_t>(n), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  memset(p, 0, sizeof(worker_result) * static_cast<size_t>(n));
  return static_cast<worker_result*>(p);
}

// The length is worked out again from n, so n must be the count given to shared_results.
void free_shared_results(worker_result* r, int n) {
  if (r) munmap(r, sizeof(worker_result) * static_cast<size_t>(n));
}

namespace {

// Returns 0 or an errno value. The time left is computed anew after an interrupted wait, so
// signals cannot stretch the limit. SEM_UNDO makes the kernel give the semaphore back if this
// process dies holding it.
int sem_take(int sem_id, int timeout_ms) {
  sembuf op{0, -1, SEM_UNDO};
  int64_t deadline = tarn_now_ms() + timeout_ms;
  for (;;) {
    int64_t left = deadline - tarn_now_ms();
    if (left <= 0) return ETIMEDOUT;
    timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    if (semtimedop(sem_id, &op, 1, &ts) == 0) return 0;
    if (errno == EAGAIN) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// SEM_UNDO here cancels the adjustment that sem_take left; without it the kernel would raise the
// semaphore a second time when the process exits.
void sem_give(int sem_id) {
  sembuf up{0, 1, SEM_UNDO};
  while (semop(sem_id, &up, 1) < 0 && errno == EINTR) {
  }
}

// Keeps the text of the first three mismatches, cut to fit the slot; later ones are only counted.
void note_mismatch(worker_result* r, const std::string& what) {
  for (auto& slot : r->first)
    if (!slot[0]) {
      snprintf(slot, sizeof slot, "%s", what.c_str());
      break;
    }
  ++r->mismatches;
}

// `want` must already carry the opaque words of `sent`, as they are compared too. Table answers
// come through here as well, so `answered` includes them.
void check_reply(worker_result* r, const ipc_msg& sent, const ipc_msg& want, const ipc_msg& got) {
  ++r->answered;
  std::string d = record_diff(want, got);
  if (!d.empty()) {
    char head[160];
    snprintf(head, sizeof head, "op %u dev %llx ino %llu flags/code %d: ", sent.op,
             static_cast<unsigned long long>(sent.st.dev), static_cast<unsigned long long>(sent.st.ino),
             sent.xa_code);
    note_mismatch(r, head + d);
  }
}

// The file type bits of a mode: none, regular, directory, character and block device, fifo,
// symbolic link, socket.
constexpr uint32_t TYPES[] = {0, 0100000, 0040000, 0020000, 0060000, 0010000, 0120000, 0140000};

}  // namespace

int counted_call(const client_conn* c, ipc_msg* m, ipc_msg* sent, int timeout_ms, worker_result* r) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  int err = sem_take(c->sem_id, timeout_ms);
  if (err) return err;
  err = client_send(c, m, timeout_ms);
  if (!err) {
    *sent = *m;
    ipc_msg reply;
    for (;;) {
      int64_t left = deadline - tarn_now_ms();
      // Type 1, as every reply to a request that names no asker: a typed reply
      // is another thread's round trip (the library's own, after an update
      // that had to go on the queue) and is not ours to take.
      long n = client_recv_of_type(c, &reply, REPLY_MTYPE, left > 0 ? static_cast<int>(left) : 0);
      if (n < 0) {
        err = n == -ENOMSG ? ETIMEDOUT : static_cast<int>(-n);
        break;
      }
      if (reply.opaque[0] != sent->opaque[0] || reply.opaque[1] != sent->opaque[1]) {
        // Not ours: a client that died before reading its reply, or a reply
        // to a request that should have had none.
        ++r->foreign;
        if (r->n_foreign_pids < 8) r->foreign_pids[r->n_foreign_pids++] = static_cast<int32_t>(reply.opaque[0]);
        continue;
      }
      if (n != static_cast<long>(IPC_REPLY_PAYLOAD)) {
        char b[80];
        snprintf(b, sizeof b, "reply of %ld bytes, want %zu", n, IPC_REPLY_PAYLOAD);
        note_mismatch(r, b);
      }
      *m = reply;
      break;
    }
  }
  sem_give(c->sem_id);
  return err;
}

request_gen::request_gen(uint64_t seed, uint64_t dev_, uint32_t files_) : rng(seed), dev(dev_), files(files_) {
  // A small pool, so that names repeat: the empty name, short ones, bytes
  // outside ASCII, and long ones that push a list past its 1024 bytes.
  names = {"", "user.a", "user.b", "security.c", "trusted.dd", "user.\xff\x01\x80"};
  for (int i = 0; i < 4; ++i) {
    std::string s = "user.long" + std::to_string(i) + ".";
    // 180 to 439 characters, each from 1 to 255: a zero byte would end the name early.
    size_t len = 180 + pick(260);
    while (s.size() < len) s.push_back(static_cast<char>(1 + pick(255)));
    names.push_back(s);
  }
}

void request_gen::fill_st(ipc_msg* m, uint32_t ino) {
  static const uint32_t ids[] = {0, 1000, 0xffffffffu, 0xfffffffeu, 65534};
  m->st.uid = pick(4) ? ids[pick(5)] : static_cast<uint32_t>(rng());
  m->st.gid = pick(4) ? ids[pick(5)] : static_cast<uint32_t>(rng());
  m->st.ino = ino;
  m->st.dev = dev;
  m->st.rdev = pick(2) ? rng() : pick(70000);
  // Keeps the low 32 bits, so 0x100000005 becomes 5.
  if (small_rdev) m->st.rdev &= 0xffffffffu;
  m->st.mode = TYPES[pick(8)] | static_cast<uint32_t>(pick(010000));
  if (!pick(20)) m->st.mode = static_cast<uint32_t>(rng());
  m->st.nlink = static_cast<uint32_t>(pick(4));
}

ipc_msg request_gen::next() {
  ipc_msg m;
  // Garbage everywhere, so that bytes the daemon must leave alone are seen.
  for (size_t i = 0; i < sizeof m; ++i) reinterpret_cast<unsigned char*>(&m)[i] = static_cast<unsigned char>(rng());
  m.mtype = 1 + static_cast<long>(rng() >> 2);
  if (pick(3)) m.origin = 0;
  fill_st(&m, 1 + static_cast<uint32_t>(pick(files)));
  // The weights add up to 102. A draw of 25 loses 10 for chown and 10 for chmod, and the 5 left is
  // below mknod's 6, so mknod is chosen.
  static const struct {
    uint32_t op;
    int weight;
  } mix[] = {{OP_CHOWN, 10}, {OP_CHMOD, 10}, {OP_MKNOD, 6},         {OP_STAT, 20}, {OP_UNLINK, 4},
             {OP_LISTXATTR, 12}, {OP_GETXATTR, 12}, {OP_SETXATTR, 18}, {OP_REMOVEXATTR, 6}, {5, 1},
             {6, 1}, {11, 1}, {0xffffffffu, 1}};
  int total = 0;
  for (const auto& x : mix) total += x.weight;
  int w = static_cast<int>(pick(static_cast<uint64_t>(total)));
  uint32_t op = 0;
  for (const auto& x : mix) {
    if (w < x.weight) {
      op = x.op;
      break;
    }
    w -= x.weight;
  }
  // Half of these become a random code from 11 to 0xfffffffa; the sum cannot wrap round to a real
  // one.
  if (op == 11 && pick(2)) op = 11 + static_cast<uint32_t>(rng() % 0xfffffff0u);
  m.op = op;
  if (op == OP_GETXATTR || op == OP_REMOVEXATTR || op == OP_SETXATTR) {
    const std::string& name = names[pick(names.size())];
    memcpy(m.xa_buf, name.c_str(), name.size() + 1);
    if (op == OP_SETXATTR) {
      static const int32_t flags[] = {0, 0, 0, 1, 2, 3, -1};
      m.xa_code = pick(20) ? flags[pick(7)] : static_cast<int32_t>(rng());
      size_t room = XA_BUF_SIZE - name.size() - 1;
      // Seven in eight values have at most 120 bytes; the others come within 3 bytes of filling
      // the buffer. With 1024 bytes and "user.a", room is 1017 and xa_len ends up between 1021 and
      // 1024.
      size_t vlen = pick(8) ? pick(std::min<size_t>(room, 120) + 1) : room - pick(std::min<size_t>(room, 3) + 1);
      m.xa_len = static_cast<uint32_t>(name.size() + 1 + vlen);
      // The garbage after the NUL is the value.
      switch (pick(60)) {
        case 0:  // no NUL anywhere
          for (auto& ch : m.xa_buf) ch = static_cast<char>(1 + pick(255));
          break;
        case 1:
          m.xa_len = XA_BUF_SIZE + 1 + static_cast<uint32_t>(pick(2) ? pick(100) : rng() % 0x7fffffffu);
          break;
        // The length stops at or before the end of the name, so it never covers the NUL.
        case 2:
          m.xa_len = static_cast<uint32_t>(pick(name.size() + 1));
          break;
      }
    } else if (!pick(80)) {
      for (auto& ch : m.xa_buf) ch = static_cast<char>(1 + pick(255));
    }
  }
  return m;
}

// The child must leave by _exit: returning would unwind the test's own frames, whose destructors
// stop the daemon and remove its files.
pid_t fork_worker(const worker_cfg& cfg, worker_result* out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: no gtest from here on, only figures in shared memory.
  client_conn c{0, -1, -1, -1};
  if (client_open(&c, cfg.key) != 0) {
    ++out->errors;
    _exit(1);
  }
  // The model starts empty, so the daemon must hold nothing for cfg.dev yet and no other worker
  // may use that device.
  ref_db db;
  request_gen gen(cfg.seed, cfg.dev, cfg.files);
  gen.small_rdev = cfg.read_table;
  bool failed = false;
  // A query answered from the read table, checked as a reply would be.
  auto from_table = [&](ipc_msg* q, const ipc_msg& want) {
    if (!cfg.read_table) return false;
    ipc_msg sent = *q;
    if (!client_read_table(&c, q)) return false;
    ++out->from_table;
    check_reply(out, sent, want, *q);
    return true;
  };
  for (uint32_t i = 0; i < cfg.requests && !failed; ++i) {
    ipc_msg m = gen.next();
    ipc_msg want;
    // The model sees the record the daemon receives: the client stamps it
    // first.
    client_stamp(&m);
    ipc_msg probe = m;
    // The model moves on before the request is sent. After a failed send or call the two may
    // disagree, which is why an error ends the loop.
    bool answers = ref_apply(&db, probe, &want);
    if (answers && from_table(&m, want)) {
      ++out->served;
    } else if (answers) {
      ipc_msg sent;
      int e = counted_call(&c, &m, &sent, cfg.timeout_ms, out);
      if (e) {
        ++out->errors;
        failed = true;
        break;
      }
      want.opaque[0] = sent.opaque[0];
      want.opaque[1] = sent.opaque[1];
      check_reply(out, sent, want, m);
      ++out->served;
    } else {
      int e = client_send(&c, &m, cfg.timeout_ms);
      if (e) {
        ++out->errors;
        failed = true;
        break;
      }
      ++out->served;
    }
  }
  if (failed && cfg.stop_on_error) {
    out->finished = 0;
    _exit(0);
  }
  // Asks for the stat, the name list and every name of the pool, absent ones included: 12 queries
  // per inode with 10 names. They are checked but not added to `served`.
  if (!failed && cfg.final_check) {
    // Every file of ours, as the daemon sees it now.
    for (uint32_t ino = 1; ino <= cfg.files && !failed; ++ino) {
      std::vector<ipc_msg> qs;
      ipc_msg s = gen.next();
      s.op = OP_STAT;
      qs.push_back(s);
      ipc_msg l = gen.next();
      l.op = OP_LISTXATTR;
      qs.push_back(l);
      for (const auto& name : gen.names) {
        ipc_msg g = gen.next();
        g.op = OP_GETXATTR;
        memcpy(g.xa_buf, name.c_str(), name.size() + 1);
        qs.push_back(g);
      }
      for (auto& q : qs) {
        q.st.dev = cfg.dev;
        q.st.ino = ino;
        ipc_msg want, sent;
        client_stamp(&q);
        ref_apply(&db, q, &want);
        if (from_table(&q, want)) continue;
        int e = counted_call(&c, &q, &sent, cfg.timeout_ms, out);
        if (e) {
          ++out->errors;
          failed = true;
          break;
        }
        want.opaque[0] = sent.opaque[0];
        want.opaque[1] = sent.opaque[1];
        check_reply(out, sent, want, q);
      }
    }
  }
  if (!cfg.expect_path.empty()) {
    std::string text;
    for (const auto& line : save_lines(db)) text += line + "\n";
    int fd = open(cfg.expect_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ++out->errors;
      close(fd);
    }
  }
  out->finished = failed ? 0 : 1;
  _exit(0);
}

// One deadline covers all the pids together. Exit statuses are not looked at; a failed worker
// shows in its `finished` figure.
bool wait_workers(const std::vector<pid_t>& pids, int timeout_ms) {
  int64_t deadline = tarn_now_ms() + timeout_ms;
  bool ok = true;
  for (pid_t p : pids) {
    for (;;) {
      int st;
      pid_t r = waitpid(p, &st, WNOHANG);
      if (r == p || (r < 0 && errno != EINTR)) break;
      if (tarn_now_ms() > deadline) {
        ok = false;
        kill(p, SIGKILL);
        waitpid(p, &st, 0);
        break;
      }
      tarn_sleep_ms(5);
    }
  }
  return ok;
}

run_totals sum_results(const worker_result* r, int n) {
  run_totals t;
  for (int i = 0; i < n; ++i) {
    t.served += r[i].served;
    t.from_table += r[i].from_table;
    t.answered += r[i].answered;
    t.mismatches += r[i].mismatches;
    t.foreign += r[i].foreign;
    t.errors += r[i].errors;
    t.finished += r[i].finished;
    for (const auto& s : r[i].first)
      if (s[0]) t.report += "worker " + std::to_string(i) + ": " + s + "\n";
  }
  return t;
}

// "a\nb" gives "a" and "b" with the flag false; "a\n" gives "a" alone with it true; empty text
// gives no lines and true.
std::vector<std::string> split_lines(const std::string& text, bool* all_terminated) {
  std::vector<std::string> v;
  size_t pos = 0;
  *all_terminated = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      *all_terminated = false;
      v.push_back(text.substr(pos));
      break;
    }
    v.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return v;
}
