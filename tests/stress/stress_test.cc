// SPDX-License-Identifier: GPL-2.0-or-later
// Many clients at once through the real daemon, each checking every answer
// against its own model of its own files; then the save file against all the
// models together. The second run does the same under a rain of save and dump
// signals.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "model.h"
#include "tarn_test.h"
#include "worker.h"

namespace {

constexpr int CLIENTS = 14;

uint32_t requests_per_client() {
  const char* e = getenv("TARN_STRESS_REQUESTS");
  long v = e ? strtol(e, nullptr, 10) : 0;
  return v > 0 ? static_cast<uint32_t>(v) : 20000;
}

// Every line whole and in the daemon's own format, buckets ascending.
void expect_save_file_sound(const std::string& text, std::vector<std::string>* lines_out) {
  bool terminated;
  std::vector<std::string> lines = split_lines(text, &terminated);
  EXPECT_TRUE(terminated) << "last line of the save file is cut";
  uint32_t last_bucket = 0;
  for (const auto& l : lines) {
    stat_rec st;
    if (!parse_save_line(l, &st)) {
      ADD_FAILURE() << "malformed save line \"" << l << "\"";
      continue;
    }
    uint32_t b = bucket_of(st.dev, st.ino);
    EXPECT_GE(b, last_bucket) << "save file out of bucket order at \"" << l << "\"";
    last_bucket = b;
  }
  if (lines_out) *lines_out = lines;
}

void run_stress(bool with_signals, bool read_table = false) {
  tarn_temp_dir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string save = dir / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, {"--save-file", save}));

  uint32_t n_req = requests_per_client();
  worker_result* res = shared_results(CLIENTS);
  ASSERT_NE(res, nullptr);
  int64_t t0 = tarn_now_ms();
  std::vector<pid_t> pids;
  for (int i = 0; i < CLIENTS; ++i) {
    worker_cfg cfg;
    cfg.key = d.key;
    cfg.index = i;
    // Large device numbers, so that the hash wraps; one device per client.
    cfg.dev = 0xfedc000000000000ull + static_cast<uint64_t>(i) * 0x10001ull;
    if (read_table) cfg.dev = 0xfe000000u + static_cast<uint64_t>(i) * 0x10001ull;
    cfg.read_table = read_table;
    cfg.files = 24;
    cfg.requests = n_req;
    cfg.seed = 0x5eed0000u + static_cast<uint64_t>(i) + (with_signals ? 1000 : 0);
    cfg.expect_path = dir / ("expect." + std::to_string(i));
    pid_t p = fork_worker(cfg, &res[i]);
    ASSERT_GT(p, 0);
    pids.push_back(p);
  }

  uint64_t signals_sent = 0, saves_checked = 0;
  if (with_signals) {
    // Alternate save and dump every few milliseconds until the clients are
    // done; now and then read the save file, which must always be whole.
    std::vector<pid_t> left = pids;
    int64_t deadline = tarn_now_ms() + 240000;
    while (!left.empty() && tarn_now_ms() < deadline) {
      tarnd_signal(&d, (signals_sent & 1) ? SIGUSR2 : SIGUSR1);
      ++signals_sent;
      tarn_sleep_ms(5);
      if (signals_sent % 40 == 0) {
        std::string text = tarn_file_or(save, "");
        if (!text.empty()) {
          expect_save_file_sound(text, nullptr);
          ++saves_checked;
        }
        // The dumps pile up in the captured standard error; keep it small.
        if (truncate(d.err_path.c_str(), 0) < 0) {
        }
      }
      for (size_t i = 0; i < left.size();) {
        int st;
        if (waitpid(left[i], &st, WNOHANG) == left[i])
          left.erase(left.begin() + static_cast<long>(i));
        else
          ++i;
      }
    }
    EXPECT_TRUE(left.empty()) << left.size() << " clients still running";
    wait_workers(left, 1000);
  } else {
    EXPECT_TRUE(wait_workers(pids, 240000)) << "clients did not finish";
  }
  int64_t t1 = tarn_now_ms();

  run_totals t = sum_results(res, CLIENTS);
  free_shared_results(res, CLIENTS);
  printf("stress%s%s: %d clients, %llu requests served, %llu answered from the table, "
         "%llu replies checked, %llu mismatches, "
         "%llu stray replies, %llu errors, %llu signals sent, %llu save files checked, %lld ms\n",
         with_signals ? " (signals)" : "", read_table ? " (read table)" : "", CLIENTS,
         static_cast<unsigned long long>(t.served), static_cast<unsigned long long>(t.from_table),
         static_cast<unsigned long long>(t.answered), static_cast<unsigned long long>(t.mismatches),
         static_cast<unsigned long long>(t.foreign), static_cast<unsigned long long>(t.errors),
         static_cast<unsigned long long>(signals_sent), static_cast<unsigned long long>(saves_checked),
         static_cast<long long>(t1 - t0));
  EXPECT_EQ(t.mismatches, 0u) << t.report;
  EXPECT_EQ(t.foreign, 0u) << "replies reached a client that did not ask for them";
  EXPECT_EQ(t.errors, 0u);
  EXPECT_EQ(t.finished, CLIENTS);
  // Most queries of a run with the table must have been answered there, or
  // the run proves nothing about it.
  if (read_table) {
    EXPECT_GT(t.from_table, t.answered / 4);
  }
  EXPECT_GE(t.served, static_cast<uint64_t>(CLIENTS) * n_req);

  // Shut down and compare the save file with all the models together.
  ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
  int st = tarnd_wait(&d, 60000);
  ASSERT_NE(st, -1) << "daemon did not end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "wait status " << st;
  EXPECT_EQ(ipc_objects_of(d.key), 0);

  std::vector<std::string> got;
  expect_save_file_sound(tarn_file_or(save, ""), &got);
  std::vector<std::string> want;
  for (int i = 0; i < CLIENTS; ++i) {
    bool term;
    for (auto& l : split_lines(tarn_file_or(dir / ("expect." + std::to_string(i)), ""), &term)) want.push_back(l);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got.size(), want.size());
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, first: " << missing[0];
  EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected lines, first: " << extra[0];
}

TEST(Stress, FourteenClientsAgreeWithTheirModels) { run_stress(false); }

TEST(Stress, FourteenClientsUnderSaveAndDumpSignals) { run_stress(true); }

TEST(Stress, FourteenClientsWithTheReadTable) { run_stress(false, true); }

}  // namespace
