// SPDX-License-Identifier: GPL-2.0-or-later
// A record belongs to its inode: files that take the inode numbers of removed
// ones (removed outside the environment, through a descriptor, or by another
// process at the same moment) never show the removed files' owners or modes.
#include <ostream>
#include <sstream>
#include <string>

#include "e2e_support.h"

namespace {

class inode_reuse : public e2e_test {};

struct kind_case {
  const char* name;
  const char* make;  // makes the new $1 (a path); runs in sh
  const char* type;  // its find -type
  bool outside;      // the new files are made outside the environment
};

const kind_case KINDS[] = {
    {"files_inside", ": > \"$1\"", "f", false},
    {"files_outside", ": > \"$1\"", "f", true},
    {"directories_inside", "mkdir \"$1\"", "d", false},
    {"directories_outside", "mkdir \"$1\"", "d", true},
    {"symlinks_inside", "ln -s target \"$1\"", "l", false},
    {"symlinks_outside", "ln -s target \"$1\"", "l", true},
};

class reuse_after_outside_removal : public e2e_test,
                                    public ::testing::WithParamInterface<kind_case> {};

void PrintTo(const kind_case& k, std::ostream* os) { *os << k.name; }

}  // namespace

// The case of a build tree cleaned between two runs with the same database:
// `make clean` outside, then new files, directories or symbolic links in the
// old files' (and directories') inodes. Old and new share their directory, so that the file
// system hands the freed numbers out again at once; where other work on the
// machine took them first, the case is tried again.
TEST_P(reuse_after_outside_removal, new_files_inherit_nothing) {
  const kind_case& k = GetParam();
  const int n = 1500;
  std::string make = std::string("make() { ") + k.make + "; }; ";
  std::string seq = "for i in $(seq " + std::to_string(n) + "); do ";
  std::string check = std::string("find t -name \"n*\" \\( ! -user 0 -o ! -group 0 -o -perm -4000 \\) | wc -l;") +
                      " find t -name \"n*\" -type " + k.type + " | wc -l";
  long reused = 0;
  for (int attempt = 0; attempt < 4 && reused == 0; ++attempt) {
    std::string d = "a" + std::to_string(attempt);
    std::string script =
        make + "mkdir " + d + " && cd " + d + " && mkdir t && \"$TARNWICK\" --db s.db sh -c '" + seq +
        (k.type[0] == 'd' ? "[ $((i % 2)) = 0 ] && mkdir t/o$i || : > t/o$i; done;" : ": > t/o$i; done;") +
        " chown 10:10 t/o*; chmod 4755 t/o*' || exit 1;"
        "ls -i t | awk '{print $1}' | sort > old.inos; rm -rf t/o*;" +
        (k.outside ? seq + "make t/n$i; done; \"$TARNWICK\" --db s.db sh -c '"
                   : "\"$TARNWICK\" --db s.db sh -c '" + make + seq + "make t/n$i; done; ") +
        check + "' || exit 1;"
        "ls -i t | awk '{print $1}' | sort | comm -12 - old.inos | wc -l";
    user_result r = run(script);
    ASSERT_EQ(exit_code(r), 0) << describe(script, r);
    std::string want = "0\n" + std::to_string(n) + "\n";
    ASSERT_EQ(r.out.substr(0, want.size()), want) << describe(script, r);
    reused = atol(r.out.c_str() + want.size());
  }
  // Without reused numbers (tmpfs and btrfs count upwards) the case proves
  // nothing: say so.
  if (reused == 0) GTEST_SKIP() << "the file system handed out none of the old inode numbers";
}

INSTANTIATE_TEST_SUITE_P(e2e, reuse_after_outside_removal, ::testing::ValuesIn(KINDS),
                         [](const auto& i) { return std::string(i.param.name); });

// A file changed through a descriptor after its last name went, and an
// unnamed O_TMPFILE: once closed, their inodes go to new files.
TEST_F(inode_reuse, descriptors_of_removed_and_unnamed_files_leave_nothing_behind) {
  std::string script =
      "\"$TARNWICK\" --db s.db sh -c '"
      " for i in 1 2 3 4 5; do \"$INODE_TOOL\" unlinked-fd gone$i >> gone.inos &&"
      "  \"$INODE_TOOL\" tmpfile . >> gone.inos || exit 1;"
      "  touch n$i m$i; done;"
      " stat -c \"%u %g %a\" n* m* | sort | uniq -c' || exit 1;"
      "\"$TARNWICK\" --db s.db sh -c 'for i in $(seq 50); do touch k$i; done;"
      " stat -c \"%u %g %a\" k* | sort | uniq -c' || exit 1;"
      // How many new files took a number of the removed ones.
      "stat -c %i n* m* k* | sort > new.inos; sort gone.inos | comm -12 - new.inos | wc -l";
  user_result r = run(script);
  ASSERT_EQ(exit_code(r), 0) << describe(script, r);
  const std::string want = "     10 0 0 644\n     50 0 0 644\n";
  ASSERT_EQ(r.out.substr(0, want.size()), want) << describe(script, r);
  // Where numbers only count up (tmpfs, btrfs), the case proves nothing.
  if (atol(r.out.c_str() + want.size()) == 0)
    GTEST_SKIP() << "the file system handed none of the removed files' inode numbers to new files";
}

// Removers and creators at once: every created file ends with the owner its
// creator gave it, although it may have taken the inode of a file whose
// removal was still being told to the daemon.
TEST_F(inode_reuse, concurrent_removers_and_creators_storm) {
  std::string script = "\"$TARNWICK\" \"$INODE_TOOL\" storm . 16 3000";
  user_result r = run(script);
  ASSERT_EQ(exit_code(r), 0) << describe(script, r);
  // For the record of the run: pairs, files per pair, wrong owners, reused
  // numbers.
  printf("storm: %s", r.out.c_str());
  ASSERT_EQ(r.out.substr(0, 10), "16 3000 0 ") << describe(script, r);
  // Where numbers only count up (tmpfs, btrfs), the case proves nothing.
  if (atol(r.out.c_str() + 10) == 0)
    GTEST_SKIP() << "the file system handed none of the removed files' inode numbers to new files";
}

// Two links of one file removed at the same moment: each removal may see two
// links beforehand, but the record goes with the inode. A rename over a file
// drops the replaced file's record too.
TEST_F(inode_reuse, no_record_outlives_its_inode) {
  std::string script =
      "\"$TARNWICK\" --db s.db \"$INODE_TOOL\" two-links . 3000 || exit 1; wc -l < s.db;"
      "\"$TARNWICK\" --db s.db sh -c 'touch a b c; chown 3:3 a b; ln b b2; mv a b; mv c b2;"
      " stat -c %u b b2' || exit 1; wc -l < s.db";
  user_result r = run(script);
  EXPECT_EQ(exit_code(r), 0) << describe(script, r);
  EXPECT_EQ(r.out, "0\n3\n0\n1\n") << describe(script, r);
}

// A database saved before identities existed: no identity file beside it.
// It is served as before, and its entries learn their identities.
TEST_F(inode_reuse, an_older_save_file_loads_and_is_served_as_before) {
  std::string script =
      "touch f g && stat -c 'dev=%Dx,ino=%i,mode=100644,uid=5,gid=6,nlink=1,rdev=0' f g |"
      " sed 's/dev=0*\\([0-9a-f]*\\)x/dev=\\1/' > s.db &&"
      "\"$TARNWICK\" --db s.db stat -c %u:%g f g && wc -l < s.db.ident &&"
      "\"$TARNWICK\" --db s.db stat -c %u:%g f g && cat s.db | cut -d, -f4,5";
  user_result r = run(script);
  EXPECT_EQ(exit_code(r), 0) << describe(script, r);
  EXPECT_EQ(r.out, "5:6\n5:6\n2\n5:6\n5:6\nuid=5,gid=6\nuid=5,gid=6\n") << describe(script, r);
}

// A listing's file types come from records of the listed inodes only: a
// device node made inside, removed outside while the environment runs, whose
// number a regular file made outside took, lists as the regular file it now
// is.
TEST_F(inode_reuse, listings_take_no_type_from_a_removed_files_record) {
  std::string script =
      "mkdir d && mkfifo go && {"
      " \"$TARNWICK\" sh -c 'mknod d/node c 1 3 && stat -c %i d/node > made && cat go > /dev/null;"
      " find d -type c | wc -l; find d -type f | wc -l; ls d | wc -l' & };"
      "while [ ! -s made ]; do sleep 0.01; done; old=$(cat made); rm d/node;"
      // Outside: new files until one takes the node's number.
      "i=0; while [ $i -lt 200 ]; do : > d/f$i; [ $(stat -c %i d/f$i) = $old ] && break;"
      " i=$((i+1)); done; [ $i -lt 200 ] && echo reused || echo none;"
      "echo > go; wait";
  user_result r = run(script);
  ASSERT_EQ(exit_code(r), 0) << describe(script, r);
  if (r.out.rfind("none\n", 0) == 0)
    GTEST_SKIP() << "the file system handed the removed node's inode number to no new file";
  std::istringstream in(r.out.substr(7));
  int chars = -1, files = -1, all = -2;
  in >> chars >> files >> all;
  EXPECT_EQ(chars, 0) << describe(script, r);
  EXPECT_EQ(files, all) << describe(script, r);
}

// An unlinked file still open keeps its record for its descriptor, but the
// record is not saved: the next run starts without it.
TEST_F(inode_reuse, an_unlinked_open_files_record_is_not_saved) {
  std::string script =
      "\"$TARNWICK\" --db s.db python3 -c 'import os; fd = os.open(\"f\", os.O_RDONLY | os.O_CREAT);"
      " os.fchown(fd, 9, 9); os.unlink(\"f\"); print(os.fstat(fd).st_uid)' || exit 1; wc -l < s.db";
  user_result r = run(script);
  EXPECT_EQ(exit_code(r), 0) << describe(script, r);
  EXPECT_EQ(r.out, "9\n0\n") << describe(script, r);
}
