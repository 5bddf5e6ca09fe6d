// The save file as other programs see it: its lines, their order, when it is
// written, how a failed save leaves the previous file, FIFOs, links,
// permission bits, and the dump.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "persist_util.h"

namespace {

// The default record of these tests. Device 0x803 is 2051 and its bucket is (2051 * 8328 + 131074)
// % 10009 = 6331, so records of lower buckets come before it in a save.
const entry REG{0x803, 131074, 0100644, 0, 0, 1, 0};

// The save option comes first and `more` follows unchanged.
std::vector<std::string> with_save(const std::string& path, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--save-file", path};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The expected text is written out by hand, so it pins the format itself: dev in hex, mode in
// octal without a leading zero, the rest in decimal (rdev 0x10302 appears as 66306).
// expected_save() is then held against the same text.
TEST(SaveFile, LineFormatAndWalkOrder) {
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(s)));
  // Inserted out of walk order: buckets 7, 3 (three times, one chain), 6331,
  // 8328, 10008 and 0.
  std::vector<entry> in = {
      {0, 7, 0100600, 1, 2, 1, 0},
      {0, 20021, 0100644, 3, 4, 1, 0},
      REG,
      {0, 3, 040755, 5, 6, 2, 0},
      {2051, 5, 020644, 1000, 100, 1, 2051},  // dev in hex, rdev in decimal
      {0, 10012, 0120777, 4294967294u, 7, 1, 0},
      {1, 0, 060660, 0, 6, 1, 0x10302},
      {0, 10008, 0100000, 0, 0, 0, 0},
      {0xffffffffffffffffull, 8328, 0100644, 9, 9, 4294967294u, 18446744073709551615ull},
  };
  for (const auto& e : in) ASSERT_TRUE(put_entry(&d, e));
  // A signal does not queue behind the messages. Without this round trip the daemon could start
  // the save before it has taken the last records.
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  // The first record lands in bucket 0 because (2^64 - 1) * 8328 wraps to -8328 and inode 8328
  // brings the sum to 0. Inodes 20021, 3 and 10012 of device 0 all leave remainder 3 and stay in
  // insertion order, not inode order. Device 2051 with inode 5 falls in bucket 5379, between 7 and
  // 6331.
  const std::string want =
      "dev=ffffffffffffffff,ino=8328,mode=100644,uid=9,gid=9,nlink=4294967294,rdev=18446744073709551615\n"
      "dev=0,ino=20021,mode=100644,uid=3,gid=4,nlink=1,rdev=0\n"
      "dev=0,ino=3,mode=40755,uid=5,gid=6,nlink=2,rdev=0\n"
      "dev=0,ino=10012,mode=120777,uid=4294967294,gid=7,nlink=1,rdev=0\n"
      "dev=0,ino=7,mode=100600,uid=1,gid=2,nlink=1,rdev=0\n"
      "dev=803,ino=5,mode=20644,uid=1000,gid=100,nlink=1,rdev=2051\n"
      "dev=803,ino=131074,mode=100644,uid=0,gid=0,nlink=1,rdev=0\n"
      "dev=1,ino=0,mode=60660,uid=0,gid=6,nlink=1,rdev=66306\n"
      "dev=0,ino=10008,mode=100000,uid=0,gid=0,nlink=0,rdev=0\n";
  EXPECT_TRUE(wait_file_is(s, want)) << "got:\n" << tarn_file_or(s);
  EXPECT_EQ(expected_save(in), want);  // the helper the other tests lean on
}

TEST(SaveFile, Usr1WhileWaitingSavesAndServiceGoesOn) {
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(s)));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  ASSERT_TRUE(wait_file_is(s, save_line(REG))) << tarn_file_or(s);

  // Served after the save: a change, a stat that shows it, a second save.
  entry changed = REG;
  // Device and inode stay those of REG, so this must alter the existing record; the second save
  // below would show a duplicate as an additional line.
  changed.uid = 42;
  changed.gid = 43;
  ASSERT_TRUE(send_op(&d, OP_CHOWN, changed));
  ipc_msg m = tarn_msg(OP_STAT, REG.dev, REG.ino);
  ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
  EXPECT_EQ(m.st.uid, 42u);
  EXPECT_EQ(m.st.gid, 43u);
  entry other{5, 6, 0100644, 0, 0, 1, 0};
  ASSERT_TRUE(put_entry(&d, other));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  // Bucket order puts `other` first although it was sent last: (5 * 8328 + 6) % 10009 = 1610,
  // against 6331 for the changed record.
  EXPECT_TRUE(wait_file_is(s, expected_save({changed, other}))) << tarn_file_or(s);
  // Without --debug a successful save reports nothing.
  EXPECT_EQ(tarnd_stderr(&d), "");
}

TEST(SaveFile, EmptyDatabaseTruncatesAnExistingFile) {
  tarn_temp_dir t;
  std::string s = t / "save";
  // The old content is a valid line, and the daemon is started without --load. If an empty table
  // were taken as nothing to save, this line would survive and the wait below would time out.
  ASSERT_TRUE(tarn_write_file(s, "dev=1,ino=1,mode=0,uid=0,gid=0,nlink=0,rdev=0\n"));
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(s, {"--debug"})));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  EXPECT_TRUE(wait_file_is(s, ""));
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: saved database in " + s + "\n"));
}

// Every way the daemon ends writes the save file once the queues are gone.
struct shutdown_case {
  const char* name;
  int sig;  // 0: the request queue is removed by another process
  // The expected exit code, already decoded from the wait status: 0 after a signal, 1 when the
  // queue disappeared.
  int status;
};

class SaveAtShutdown : public ::testing::TestWithParam<shutdown_case> {};

TEST_P(SaveAtShutdown, WritesTheFile) {
  const shutdown_case& c = GetParam();
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(s)));
  // Sent after REG but saved before it: (2051 * 8328 + 9) % 10009 = 5383, below 6331.
  entry dev_node{0x803, 9, 020600, 0, 5, 1, 0x0501};
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(put_entry(&d, dev_node));
  ASSERT_TRUE(sync_daemon(&d));
  if (c.sig) {
    ASSERT_EQ(tarnd_signal(&d, c.sig), 0);
  } else {
    // Removing a System V queue takes effect at once, whoever is waiting on it. The daemon gets no
    // signal here and has to notice the loss by itself.
    ASSERT_EQ(msgctl(d.conn.req_queue, IPC_RMID, nullptr), 0);
  }
  EXPECT_EQ(exit_code(tarnd_wait(&d)), c.status);
  // The daemon has ended by now, so the file is final and one read replaces the polling used for a
  // save in a running daemon.
  EXPECT_EQ(tarn_file_or(s), expected_save({REG, dev_node}));
  EXPECT_EQ(ipc_objects_of(d.key), 0);
  // Standard output holds the announcement, key and daemon pid, and nothing from the shutdown.
  EXPECT_EQ(d.out, std::to_string(d.key) + ":" + std::to_string(d.daemon_pid) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SaveAtShutdown,
                         ::testing::Values(shutdown_case{"sigterm", SIGTERM, 0},
                                           shutdown_case{"sigint", SIGINT, 0},
                                           shutdown_case{"sighup", SIGHUP, 0},
                                           shutdown_case{"queue_removed", 0, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

// Every shutdown saves, also right after a SIGUSR1 save of the same table;
// only the wrapper's option leaves that second save out, and the debug lines
// say which happened.
struct after_usr1_case {
  const char* name;
  bool skip;  // --skip-unchanged-save
};

class ShutdownAfterUsr1 : public ::testing::TestWithParam<after_usr1_case> {};

TEST_P(ShutdownAfterUsr1, SavesAgainUnlessTold) {
  const after_usr1_case& c = GetParam();
  tarn_temp_dir t;
  std::string s = t / "save";
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(s, c.skip ? std::vector<std::string>{"--debug", "--skip-unchanged-save"}
                                               : std::vector<std::string>{"--debug"})));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  ASSERT_TRUE(wait_file_is(s, expected_save({REG})));
  // The save replaces the file by renaming a new one over it: a shutdown
  // save shows as a new inode.
  ASSERT_TRUE(sync_daemon(&d));
  struct stat before;
  ASSERT_EQ(stat(s.c_str(), &before), 0);
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  struct stat after;
  ASSERT_EQ(stat(s.c_str(), &after), 0);
  EXPECT_EQ(tarn_file_or(s), expected_save({REG}));
  const std::string saved = "tarnwick: saved database in " + s + "\n";
  std::string err = tarnd_stderr(&d);
  size_t saves = 0;
  for (size_t at = err.find(saved); at != std::string::npos; at = err.find(saved, at + 1)) ++saves;
  const std::string left = "tarnwick: database unchanged, " + s + " left as it was\n";
  if (c.skip) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "the unchanged save was not left out";
    EXPECT_EQ(saves, 1u) << err;
    EXPECT_NE(err.find(left), std::string::npos) << err;
  } else {
    EXPECT_NE(after.st_ino, before.st_ino) << "the shutdown did not save";
    EXPECT_EQ(saves, 2u) << err;
    EXPECT_EQ(err.find(left), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShutdownAfterUsr1,
                         ::testing::Values(after_usr1_case{"plain", false}, after_usr1_case{"skip_unchanged", true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SaveFile, CleanupRunWithLoadSavesWhatWasLoaded) {
  tarn_temp_dir t;
  std::string s = t / "save";
  int32_t key = free_key();
  // The records are given with bucket 7 before bucket 3 and expected back the other way round,
  // which shows that they went through the table and were not just copied.
  const std::string in =
      "dev=0,ino=7,mode=100600,uid=1,gid=2,nlink=1,rdev=0\n"
      "dev=0,ino=3,mode=40755,uid=5,gid=6,nlink=2,rdev=0\n";
  // This run ends by itself, without a signal. Its standard output must stay empty, unlike that of
  // a serving daemon, which announces its key and pid.
  run_result r = run_tarnd({"--cleanup", std::to_string(key), "--load", "--save-file", s}, &in, {key});
  EXPECT_EQ(exit_code(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tarn_file_or(s),
            "dev=0,ino=3,mode=40755,uid=5,gid=6,nlink=2,rdev=0\n"
            "dev=0,ino=7,mode=100600,uid=1,gid=2,nlink=1,rdev=0\n");
  EXPECT_EQ(ipc_objects_of(key), 0);
}

TEST(SaveFile, WithoutSaveFileNothingIsWritten) {
  tarn_temp_dir t;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The daemon inherits this directory: a relative default would land here.
  ASSERT_EQ(chdir(t.path.c_str()), 0);
  tarnd_proc d;
  bool up = tarnd_up(&d);
  // The working directory belongs to the whole test process. It is restored before `up` is
  // asserted, because a failing ASSERT leaves the function and later tests would then run in the
  // temporary directory.
  EXPECT_EQ(chdir(old_cwd), 0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  ASSERT_TRUE(sync_daemon(&d));
  // The shutdown is the second occasion for a save, after SIGUSR1; neither may create a file.
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{});
  // The daemon's own directory is checked as well, where its captured stderr is the one expected
  // file.
  EXPECT_EQ(dir_names(d.dir), std::vector<std::string>{"stderr"});
  EXPECT_EQ(tarnd_stderr(&d), "");
}

// Paths that cannot be written: the save reports it, leaves the directory as
// it was, and the daemon goes on.
struct failing_path {
  const char* name;
  const char* rel;   // below the test directory; "" is the directory itself
  bool make_file;    // create a regular file "file" in the directory first
  const char* reason;
};

class SaveFails : public ::testing::TestWithParam<failing_path> {};

TEST_P(SaveFails, ReportsAndChangesNothing) {
  const failing_path& c = GetParam();
  tarn_temp_dir t;
  if (c.make_file) {
    ASSERT_TRUE(tarn_write_file(t / "file", "keep\n"));
  }
  // An empty `rel` gives the directory itself as the save path; otherwise it is appended, as in
  // "nodir/save".
  std::string path = *c.rel ? t / c.rel : t.path;
  // Listed before the daemon starts, so that a temporary file left by a failed save shows up as a
  // difference.
  std::vector<std::string> before = dir_names(t.path);
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(path)));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: database save FAILED\n"));
  EXPECT_TRUE(sync_daemon(&d)) << "the daemon no longer serves after a failed save";
  EXPECT_EQ(stop_with(&d, SIGTERM), 1) << "its last save failed";
  // One report comes from SIGUSR1 and one from the shutdown. The comparison is exact, so other
  // output on stderr fails it too.
  EXPECT_EQ(tarnd_stderr(&d), save_failed(path, c.reason) + save_failed(path, c.reason));
  EXPECT_EQ(dir_names(t.path), before);
  if (c.make_file) {
    EXPECT_EQ(tarn_file_or(t / "file"), "keep\n");
  }
  EXPECT_EQ(ipc_objects_of(d.key), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, SaveFails,
                         ::testing::Values(failing_path{"directory", "", false, "Is a directory"},
                                           failing_path{"missing_parent", "nodir/save", false,
                                                        "No such file or directory"},
                                           failing_path{"through_regular_file", "file/save", true,
                                                        "Not a directory"}),
                         [](const auto& i) { return std::string(i.param.name); });

// A file the daemon's user may not write is not replaced either, though its
// directory would let a new file be renamed over it.
TEST(SaveFile, ReadOnlyFileIsReportedAndKept) {
  uid_t uid;
  gid_t gid;
  // The daemon has to run as an ordinary user: root may write a file whatever its permission bits
  // say, and mode 0444 would then stop nothing.
  ASSERT_TRUE(tarn_test_user(&uid, &gid));
  tarn_temp_dir t;
  // With the directory owned by that user, creating and renaming files in it is permitted, so the
  // file's own mode is the one obstacle left.
  ASSERT_EQ(chown(t.path.c_str(), uid, gid), 0);
  std::string path = t / "save";
  ASSERT_TRUE(tarn_write_file(path, "keep\n"));
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  tarnd_opts o;
  o.args = with_save(path);
  // The option goes in front of those from with_save(). This test calls tarnd_start() and
  // tarnd_announce() itself because it has to set the user and group.
  o.args.insert(o.args.begin(), "--foreground");
  o.uid = uid;
  o.gid = gid;
  tarnd_proc d;
  ASSERT_TRUE(tarnd_start(&d, o));
  ASSERT_TRUE(tarnd_announce(&d));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: database save FAILED\n"));
  EXPECT_TRUE(sync_daemon(&d));
  EXPECT_EQ(tarn_file_or(path), "keep\n");
  // Neither the old file nor the listing may change: a leftover temporary file would appear beside
  // "save".
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{"save"});
}

TEST(SaveFile, CharacterDeviceIsWrittenInPlace) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save("/dev/null", {"--debug"})));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: saved database in /dev/null\n"));
  struct stat st;
  // Had the save renamed a finished file over the path, this would now be a regular file.
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "/dev/null was replaced";
  // rfind() with position 0 looks at the start of the name alone: it gives 0 for a name beginning
  // with "null." and npos for the others.
  for (const auto& n : dir_names("/dev")) EXPECT_NE(n.rfind("null.", 0), 0u) << "left behind /dev/" << n;
}

// --- FIFOs -----------------------------------------------------------------

TEST(SaveFifo, WaitsForAReaderThenWritesIntoIt) {
  tarn_temp_dir t;
  std::string f = t / "fifo";
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(f, {"--debug"})));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  tarn_sleep_ms(1500);  // at least one probe after the first
  EXPECT_EQ(tarnd_stderr(&d).find("saved database"), std::string::npos);
  // Said once, not once per probe.
  const std::string waiting = "tarnd: waiting for a reader of the FIFO " + f + " to save the database\n";
  std::string err = tarnd_stderr(&d);
  ASSERT_NE(err.find(waiting), std::string::npos) << err;
  // The second search starts one character after the first hit, so npos means that the message
  // occurs exactly once.
  EXPECT_EQ(err.find(waiting, err.find(waiting) + 1), std::string::npos) << err;
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // O_NONBLOCK makes the open return at once even if no writer has the FIFO open at that moment; a
  // blocking open would wait for one.
  int rd = open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  // The report has to come before the reading starts. A non-blocking read returns 0 while no
  // writer is connected, and the loop below would take that for the end of the data. The single
  // line fits into the pipe, so the daemon can finish without being read.
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: saved database in " + f + "\n", 5000));
  std::string got;
  char b[4096];
  ssize_t n;
  while ((n = read(rd, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
  close(rd);
  EXPECT_EQ(got, save_line(REG));
  EXPECT_TRUE(sync_daemon(&d));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The FIFO must have been written into, not replaced by a renamed file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{"fifo"});
}

// A reader that goes away in the middle of the lines makes the save fail; the
// broken pipe is the save's own failure, not a request to shut down.
TEST(SaveFifo, ReaderLeavingEarlyFailsTheSaveOnly) {
  tarn_temp_dir t;
  std::string f = t / "fifo";
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(f)));
  // More than a pipe holds, so that the daemon is still writing.
  for (uint64_t ino = 1; ino <= 3000; ++ino) ASSERT_TRUE(send_op(&d, OP_CHOWN, entry{0x803, ino, 0100644, 1, 1, 1, 0}));
  // Each of the 3000 lines has at least 53 bytes, over 159000 in all, while a Linux pipe holds
  // 65536 by default. The daemon cannot finish unless someone keeps reading.
  ASSERT_TRUE(sync_daemon(&d));
  // The reader is there before the signal, so the save finds it at its first try.
  int rd = open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  char b[16];
  ssize_t n = -1;
  // Both 0 (no writer yet) and -1 (a writer, but no data yet) mean try again, for up to 500 * 10
  // ms. A positive count proves that the save is under way.
  for (int i = 0; i < 500 && n <= 0; ++i) {
    n = read(rd, b, sizeof b);
    if (n <= 0) tarn_sleep_ms(10);
  }
  ASSERT_GT(n, 0) << "the save never began";
  // This was the one reader, so the daemon's next write meets a broken pipe. SIGPIPE sent from
  // outside does end the daemon, as the signal tests show, hence the check that it still serves.
  close(rd);
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnwick: database save FAILED\n", 5000));
  EXPECT_TRUE(sync_daemon(&d)) << "the daemon ended with the reader";
  ASSERT_EQ(unlink(f.c_str()), 0);  // the last save then makes a regular file
  // The exit code follows the last save, which succeeds here; the earlier failure does not count.
  // Compare SaveFails, where the last save fails and the code is 1.
  EXPECT_EQ(stop_with(&d, SIGTERM), 0);
}

TEST(SaveFifo, RemovedWhileWaitingGivesARegularFile) {
  tarn_temp_dir t;
  std::string f = t / "fifo";
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(f)));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  // Gives the daemon time to find the FIFO without a reader, so that the removal hits a save
  // already waiting.
  tarn_sleep_ms(1200);
  ASSERT_EQ(unlink(f.c_str()), 0);
  // The FIFO is gone before the polling starts, so what appears under this name was made by the
  // daemon. No second signal is sent: the waiting save itself has to go on.
  EXPECT_TRUE(wait_file_is(f, save_line(REG), 5000)) << tarn_file_or(f);
  struct stat st;
  // lstat() looks at the name itself, so a symbolic link would not pass as a regular file.
  ASSERT_EQ(lstat(f.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_TRUE(sync_daemon(&d));
}

// A shutdown that comes while a save waits for its reader waits too; it then
// saves once more. Both saves arrive whole and one after the other.
TEST(SaveFifo, ShutdownWaitsForTheRunningSave) {
  tarn_temp_dir t;
  std::string f = t / "fifo";
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(f)));
  // Bucket 3, so this record precedes REG in each of the two saves.
  entry b{0, 3, 0100644, 1, 1, 1, 0};
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(put_entry(&d, b));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  // Lets the SIGUSR1 save begin before SIGTERM arrives; the order of the two is the point of the
  // test.
  tarn_sleep_ms(300);
  ASSERT_EQ(tarnd_signal(&d, SIGTERM), 0);
  tarn_sleep_ms(1500);
  // With a timeout of 0 this asks whether the daemon has ended; -1 means that it is still running.
  EXPECT_EQ(tarnd_wait(&d, 0), -1) << "the shutdown did not wait for the save";
  EXPECT_TRUE(tarnd_stderr_has(&d, "tarnd: waiting for a reader of the FIFO " + f + " to save the database\n"));
  // The daemon's IPC objects are all still in place, so the shutdown has not yet begun to clear
  // up.
  EXPECT_EQ(ipc_objects_of(d.key), IPC_ALL);

  // This one descriptor stays open until the daemon has ended and so serves both saves. Their few
  // short lines fit into the pipe unread, which is why the wait may come before the reading.
  int rd = open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  EXPECT_EQ(exit_code(tarnd_wait(&d)), 0);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(rd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(rd);
  std::string one = expected_save({REG, b});
  // Two whole copies in a row: a save cut short or mixed with the other would break the equality.
  EXPECT_EQ(got, one + one);
  EXPECT_EQ(ipc_objects_of(d.key), 0);
}

// --- Permission bits and links ----------------------------------------------

struct mode_case {
  const char* name;
  bool exists;
  mode_t old_mode;  // of the existing file
  mode_t umask_v;
  // For an existing file this is its old mode, whatever the umask: 0604 stays 0604 under 077,
  // where applying the mask would give 0600. A new file gets 0666 without the umask bits, so 022
  // gives 0644 and 077 gives 0600.
  mode_t want;
  // The daemon runs as the unprivileged test user, who owns the file. Root
  // keeps set-id bits through any write; others lose them at the write, so
  // the mode must be set after the last one.
  bool unprivileged = false;
};

class SaveMode : public ::testing::TestWithParam<mode_case> {};

TEST_P(SaveMode, KeptOrFromUmask) {
  const mode_case& c = GetParam();
  tarn_temp_dir t;
  std::string s = t / "save";
  // By default the daemon keeps the test's own user and group, and the chown of the file below
  // changes nothing.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (c.unprivileged) {
    ASSERT_TRUE(tarn_test_user(&uid, &gid));
    ASSERT_EQ(chown(t.path.c_str(), uid, gid), 0);
  }
  if (c.exists) {
    ASSERT_TRUE(tarn_write_file(s, "old contents\n", c.old_mode));
    ASSERT_EQ(chown(s.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(s.c_str(), c.old_mode), 0);  // after the chown, which clears set-id bits
  }
  // The daemon inherits the umask at its start, so it is set just around that. It applies to the
  // whole test process and is restored before `up` is asserted, since a failing ASSERT would leave
  // it changed for later tests.
  mode_t old_mask = umask(c.umask_v);
  tarnd_proc d;
  tarnd_opts o;
  o.args = with_save(s);
  o.args.insert(o.args.begin(), "--foreground");
  o.uid = uid;
  o.gid = gid;
  bool up = tarnd_start(&d, o) && tarnd_announce(&d);
  umask(old_mask);
  ASSERT_TRUE(up);
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  ASSERT_TRUE(wait_file_is(s, save_line(REG))) << tarn_file_or(s);
  struct stat st;
  ASSERT_EQ(lstat(s.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type and keeps the set-id and sticky bits along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, c.want);
  EXPECT_EQ(dir_names(t.path), std::vector<std::string>{"save"});
}

INSTANTIATE_TEST_SUITE_P(Bits, SaveMode,
                         ::testing::Values(mode_case{"existing_0640", true, 0640, 022, 0640},
                                           mode_case{"existing_0604_umask_077", true, 0604, 077, 0604},
                                           mode_case{"existing_4755", true, 04755, 022, 04755},
                                           mode_case{"existing_6755_daemon_unprivileged", true, 06755,
                                                     022, 06755, true},
                                           mode_case{"existing_4700_daemon_unprivileged", true, 04700,
                                                     077, 04700, true},
                                           mode_case{"new_umask_022", false, 0, 022, 0644},
                                           mode_case{"new_umask_077", false, 0, 077, 0600},
                                           mode_case{"new_umask_0_writable_by_the_owner_alone", false, 0, 0, 0644}),
                         [](const auto& i) { return std::string(i.param.name); });

struct link_case {
  const char* name;
  const char* link_text;  // the link "save" in the test directory points here ("@" = the directory)
  const char* second;     // a second link "hop" -> this, or null
  bool target_exists;
};

class SaveLink : public ::testing::TestWithParam<link_case> {};

TEST_P(SaveLink, TargetReplacedLinkStays) {
  const link_case& c = GetParam();
  tarn_temp_dir t;
  // The target lies in another directory than the link, so the listings at the end can tell where
  // a file was replaced or left behind.
  ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
  std::string target = t / "sub/target";
  if (c.target_exists) {
    ASSERT_TRUE(tarn_write_file(target, "old\n", 0620));
  }
  // Replaces a leading "@" by the test directory, whose path is not known when the cases are set
  // up: "@/sub/target" becomes an absolute path. Other texts stay relative, and the system
  // resolves them from the directory of the link.
  auto text = [&](const char* s) {
    std::string v = s;
    if (v[0] == '@') v = t.path + v.substr(1);
    return v;
  };
  std::string link_text = text(c.link_text);
  ASSERT_EQ(symlink(link_text.c_str(), (t / "save").c_str()), 0);
  if (c.second) {
    // In the chain case "save" points to "hop" and "hop" to "sub/target"; the save has to follow
    // both.
    ASSERT_EQ(symlink(text(c.second).c_str(), (t / "hop").c_str()), 0);
  }

  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d, with_save(t / "save")));
  ASSERT_TRUE(put_entry(&d, REG));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR1), 0);
  // Polled under the target's own name, so a file put in place of the link would not satisfy it.
  EXPECT_TRUE(wait_file_is(target, save_line(REG))) << tarn_file_or(target);

  struct stat st;
  ASSERT_EQ(lstat((t / "save").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  char buf[4096];
  ssize_t n = readlink((t / "save").c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  // readlink() adds no terminating zero, so its return value sets the length. The text must be as
  // created: a link made anew with a resolved path would differ.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), link_text);
  if (c.second) {
    ASSERT_EQ(lstat((t / "hop").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  if (c.target_exists) {
    // 0620 tells a kept mode from a fresh one, which under umask 022 would be 0644.
    EXPECT_EQ(st.st_mode & 07777, 0620u);
  }
  EXPECT_EQ(dir_names(t / "sub"), std::vector<std::string>{"target"});
  std::vector<std::string> top = {"save", "sub"};
  if (c.second) top = {"hop", "save", "sub"};
  EXPECT_EQ(dir_names(t.path), top);
}

INSTANTIATE_TEST_SUITE_P(Links, SaveLink,
                         ::testing::Values(link_case{"absolute", "@/sub/target", nullptr, true},
                                           link_case{"relative", "sub/target", nullptr, true},
                                           link_case{"chain", "hop", "sub/target", true},
                                           link_case{"dangling", "sub/target", nullptr, false}),
                         [](const auto& i) { return std::string(i.param.name); });

// --- Round trip and dump ----------------------------------------------------

TEST(SaveFile, SaveLoadSaveIsByteForByte) {
  tarn_temp_dir t;
  std::string s1 = t / "one", s2 = t / "two";
  std::vector<entry> in;
  for (uint64_t i = 0; i < 60; ++i)
    in.push_back({i % 3 + 0x800, i * 3337 + 1, static_cast<uint32_t>(i % 2 ? 0100644 : 020600),
                  static_cast<uint32_t>(i * 7), static_cast<uint32_t>(i * 11), 1, i * 257});
  {
    // The inner block ends the life of the first daemon's handle before the second daemon is set
    // up.
    tarnd_proc a;
    ASSERT_TRUE(tarnd_up(&a, with_save(s1)));
    for (const auto& e : in) ASSERT_TRUE(put_entry(&a, e));
    ASSERT_TRUE(sync_daemon(&a));
    // No SIGUSR1 is needed here: the shutdown writes the file.
    ASSERT_EQ(stop_with(&a, SIGTERM), 0);
  }
  std::string first = tarn_file_or(s1);
  // Asserted, not just expected, because this text becomes the input of the second daemon.
  ASSERT_EQ(first, expected_save(in));

  tarnd_proc b;
  tarnd_opts o;
  o.args = {"--foreground", "--load", "--save-file", s2};
  o.feed_stdin = true;
  o.stdin_data = first;
  ASSERT_TRUE(tarnd_start(&b, o));
  ASSERT_TRUE(tarnd_announce(&b));
  // Shows that the lines became records that can be looked up. Entry 5 has device 0x802, inode 5 *
  // 3337 + 1 = 16686, uid 35, gid 55 and rdev 1285.
  ipc_msg m = tarn_msg(OP_STAT, in[5].dev, in[5].ino);
  ASSERT_EQ(client_call(&b.conn, &m, TARN_CALL_MS), 0);
  EXPECT_EQ(m.st.uid, in[5].uid);
  EXPECT_EQ(m.st.gid, in[5].gid);
  EXPECT_EQ(m.st.mode, in[5].mode);
  EXPECT_EQ(m.st.rdev, in[5].rdev);
  ASSERT_EQ(tarnd_signal(&b, SIGUSR1), 0);
  // The file lists each bucket in insertion order, so loading it from top to bottom rebuilds the
  // same order and the next save must match byte for byte. The save at shutdown is held to the
  // same text.
  EXPECT_TRUE(wait_file_is(s2, first)) << tarn_file_or(s2);
  EXPECT_EQ(stop_with(&b, SIGTERM), 0);
  EXPECT_EQ(tarn_file_or(s2), first);
}

std::string trace_line(const entry& e) { return tarn_trace_line(stat_of(e)); }

// SIGUSR2 writes the table to stderr. The count line appears even when there is nothing to list.
TEST(Dump, EmptyTableGivesOnlyTheCount) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR2), 0);
  EXPECT_TRUE(tarnd_stderr_has(&d, " TARND keeps data of 0 inodes:\n"));
  ASSERT_TRUE(sync_daemon(&d));  // the stat of an unknown file adds nothing
  EXPECT_EQ(tarnd_stderr(&d), " TARND keeps data of 0 inodes:\n");
}

TEST(Dump, FullTableInWalkOrderThenServes) {
  tarnd_proc d;
  ASSERT_TRUE(tarnd_up(&d));
  std::vector<entry> in = {
      {0, 7, 0100600, 1, 2, 1, 0},
      {0, 20021, 0100644, 3, 4, 1, 0},
      {0x803, 131074, 0100644, 0, 0, 1, 0},
      {0, 3, 040755, 5, 6, 2, 0},
      {2051, 5, 020644, 1000, 100, 1, 2051},
  };
  for (const auto& e : in) ASSERT_TRUE(put_entry(&d, e));
  ASSERT_TRUE(sync_daemon(&d));
  ASSERT_EQ(tarnd_signal(&d, SIGUSR2), 0);
  std::string want = " TARND keeps data of 5 inodes:\n";
  // The indices follow the buckets: entries 1 and 3 share bucket 3 in insertion order, then come 0
  // (bucket 7), 4 (5379) and 2 (6331).
  for (int i : {1, 3, 0, 4, 2}) want += trace_line(in[static_cast<size_t>(i)]);
  EXPECT_TRUE(tarnd_stderr_has(&d, want)) << tarnd_stderr(&d);
  // Checks the helper's text against a literal, so an error shared by trace_line() and the daemon
  // cannot pass. The device is in hex, the mode in octal with a leading zero, rdev in decimal.
  EXPECT_EQ(want,
            " TARND keeps data of 5 inodes:\n"
            "dev:ino=(0:20021), mode=0100644, own=(3,4), nlink=1, rdev=0\n"
            "dev:ino=(0:3), mode=040755, own=(5,6), nlink=2, rdev=0\n"
            "dev:ino=(0:7), mode=0100600, own=(1,2), nlink=1, rdev=0\n"
            "dev:ino=(803:5), mode=020644, own=(1000,100), nlink=1, rdev=2051\n"
            "dev:ino=(803:131074), mode=0100644, own=(0,0), nlink=1, rdev=0\n");
  ipc_msg m = tarn_msg(OP_STAT, 0, 3);
  ASSERT_EQ(client_call(&d.conn, &m, TARN_CALL_MS), 0);
  EXPECT_EQ(m.st.mode, 040755u);
  // Answering the stat must not have added to stderr.
  EXPECT_EQ(tarnd_stderr(&d), want);
}

}  // namespace
