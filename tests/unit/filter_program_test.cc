// SPDX-License-Identifier: GPL-2.0-or-later
// The filter's program, run by a small classic-BPF interpreter over a table
// of calls: which ones reach the supervisor and which the kernel keeps.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/syscall.h>

#include <algorithm>

#include "client/filter.h"
#include "i386_numbers.h"

namespace {

// Runs the program over one call's record; the return value, and in
// *steps the instructions run.
uint32_t run(const sock_filter* prog, size_t len, const seccomp_data& d, size_t* steps = nullptr) {
  uint32_t a = 0, x = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&d);
  if (steps) *steps = 0;
  for (size_t pc = 0; pc < len; ++pc) {
    const sock_filter& i = prog[pc];
    if (steps) ++*steps;
    switch (i.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        EXPECT_LE(i.k + 4, sizeof d) << "load out of the record at " << pc;
        memcpy(&a, bytes + i.k, 4);
        break;
      case BPF_JMP | BPF_JA:
        pc += i.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == i.k ? i.jt : i.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= i.k ? i.jt : i.jf;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= i.k;
        break;
      case BPF_LDX | BPF_IMM:
        x = i.k;
        break;
      case BPF_MISC | BPF_TXA:
        a = x;
        break;
      case BPF_RET | BPF_K:
        return i.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << i.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "ran off the end of the program";
  return 0;
}

// Only the sixth argument can be set, since that is where the tests put the cookie; the other
// arguments and the instruction pointer stay zero.
seccomp_data call(uint32_t arch, int nr, uint64_t a5) {
  seccomp_data d{};
  d.arch = arch;
  d.nr = nr;
  d.args[5] = a5;
  return d;
}

// The two halves, 0x01234567 and 0x89abcdef, differ from each other. The program can load only 32
// bits at a time and so has to compare each half by itself; the table below tries calls with one
// half right and the other zero.
constexpr uint64_t COOKIE = 0x0123456789abcdefull;

TEST(filter_program, sends_each_covered_call_without_the_cookie_and_keeps_the_rest) {
  sock_filter prog[FILTER_PROGRAM_ROOM];
  size_t len = filter_program(COOKIE, prog, FILTER_PROGRAM_ROOM);
  ASSERT_GT(len, 0u);
  for (size_t k = 0; k < FILTER_NOTIFIED_COUNT; ++k) {
    int nr = FILTER_NOTIFIED[k];
    SCOPED_TRACE(nr);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_X86_64, nr, 0)), SECCOMP_RET_USER_NOTIF);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_X86_64, nr, COOKIE)), SECCOMP_RET_ALLOW);
  }
  struct {
    const char* what;
    seccomp_data d;
    uint32_t want;
  } cases[] = {
      {"an uncovered call", call(AUDIT_ARCH_X86_64, SYS_read, 0), SECCOMP_RET_ALLOW},
      // A 32-bit call by its own number, not the 64-bit one's.
      {"a 32-bit getuid32", call(AUDIT_ARCH_I386, 199, 0), SECCOMP_RET_USER_NOTIF},
      {"a 32-bit read", call(AUDIT_ARCH_I386, 3, 0), SECCOMP_RET_ALLOW},
      {"a 32-bit call with the cookie", call(AUDIT_ARCH_I386, 195, COOKIE), SECCOMP_RET_USER_NOTIF},
      {"an x32 call", call(AUDIT_ARCH_X86_64, 0x40000000 | SYS_getuid, 0), SECCOMP_RET_USER_NOTIF},
      {"an x32 call with the cookie", call(AUDIT_ARCH_X86_64, 0x40000000 | SYS_chown, COOKIE),
       SECCOMP_RET_USER_NOTIF},
      {"x32's own execve", call(AUDIT_ARCH_X86_64, 0x40000000 | 520, 0), SECCOMP_RET_USER_NOTIF},
      {"x32's own execveat", call(AUDIT_ARCH_X86_64, 0x40000000 | 545, 0), SECCOMP_RET_USER_NOTIF},
      {"an uncovered x32 call", call(AUDIT_ARCH_X86_64, 0x40000000 | SYS_read, 0), SECCOMP_RET_ALLOW},
      {"an uncovered x32 call of its own", call(AUDIT_ARCH_X86_64, 0x40000000 | 514, 0),
       SECCOMP_RET_ALLOW},
      {"no call at all", call(AUDIT_ARCH_X86_64, -1, 0), SECCOMP_RET_ALLOW},
      {"an architecture unknown here", call(AUDIT_ARCH_AARCH64, SYS_getuid, 0),
       SECCOMP_RET_ERRNO | ENOSYS},
      {"the cookie's low half only", call(AUDIT_ARCH_X86_64, SYS_stat, COOKIE & 0xffffffffu),
       SECCOMP_RET_USER_NOTIF},
      {"the cookie's high half only", call(AUDIT_ARCH_X86_64, SYS_stat, COOKIE & ~0xffffffffull),
       SECCOMP_RET_USER_NOTIF},
      {"the last covered call", call(AUDIT_ARCH_X86_64, SYS_fchdir, 1), SECCOMP_RET_USER_NOTIF},
  };
  for (const auto& c : cases) EXPECT_EQ(run(prog, len, c.d), c.want) << c.what;
}

// Every 32-bit call of the list reaches the supervisor, with or without
// the cookie, and so does every x32 one; each i386 number is the kernel's.
TEST(filter_program, sends_every_32_bit_and_x32_call_of_the_lists) {
  sock_filter prog[FILTER_PROGRAM_ROOM];
  size_t len = filter_program(COOKIE, prog, FILTER_PROGRAM_ROOM);
  ASSERT_GT(len, 0u);
  for (size_t k = 0; k < FILTER_NOTIFIED_I386_COUNT; ++k) {
    int nr = FILTER_NOTIFIED_I386[k];
    SCOPED_TRACE(nr);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_I386, nr, 0)), SECCOMP_RET_USER_NOTIF);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_I386, nr, COOKIE)), SECCOMP_RET_USER_NOTIF);
  }
  for (size_t k = 0; k < FILTER_NOTIFIED_COUNT; ++k) {
    int nr = FILTER_NOTIFIED[k];
    SCOPED_TRACE(nr);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_X86_64, 0x40000000 | nr, COOKIE)),
              SECCOMP_RET_USER_NOTIF);
  }
  // The header's numbers against the kernel's own i386 table.
  // Each number of the header is in the list.
  for (size_t i = 0; i < I386_KERNEL_NUMBERS_COUNT; ++i) {
    const i386_number& k = I386_KERNEL_NUMBERS[i];
    EXPECT_EQ(k.ours, k.kernels) << k.name;
    bool listed = false;
    for (size_t j = 0; j < FILTER_NOTIFIED_I386_COUNT; ++j) listed |= FILTER_NOTIFIED_I386[j] == k.ours;
    EXPECT_TRUE(listed) << k.name;
  }
}

bool listed(const int* nrs, size_t count, uint32_t nr) {
  for (size_t k = 0; k < count; ++k)
    if (static_cast<uint32_t>(nrs[k]) == nr) return true;
  return false;
}

// Every number of every architecture, covered or not, gets the list's
// answer; and no call walks far: the kernel runs the program for each call
// number of the machine's two architectures when the filter is installed
// (to learn which it may let through unrun), so a long walk makes every
// installation, and so every start of a program under the filter, slower.
TEST(filter_program, answers_every_number_by_the_lists_after_a_short_walk) {
  sock_filter prog[FILTER_PROGRAM_ROOM];
  size_t len = filter_program(COOKIE, prog, FILTER_PROGRAM_ROOM);
  ASSERT_GT(len, 0u);
  size_t longest = 0;
  for (uint32_t nr = 0; nr < 1100; ++nr) {
    SCOPED_TRACE(nr);
    size_t steps = 0;
    bool in64 = listed(FILTER_NOTIFIED, FILTER_NOTIFIED_COUNT, nr);
    bool in32 = listed(FILTER_NOTIFIED_I386, FILTER_NOTIFIED_I386_COUNT, nr);
    bool inx32 = in64 || nr == 520 || nr == 545;
    uint32_t notify = SECCOMP_RET_USER_NOTIF, allow = SECCOMP_RET_ALLOW;
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_X86_64, static_cast<int>(nr), 0), &steps), in64 ? notify : allow);
    if (!in64) longest = std::max(longest, steps);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_X86_64, static_cast<int>(nr), COOKIE)), allow);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_I386, static_cast<int>(nr), COOKIE), &steps), in32 ? notify : allow);
    if (!in32) longest = std::max(longest, steps);
    EXPECT_EQ(run(prog, len, call(AUDIT_ARCH_X86_64, static_cast<int>(0x40000000u | nr), COOKIE)),
              inx32 ? notify : allow);
  }
  // A search: about log2 of the list and a leaf, where one test per number
  // walked more than 70.
  EXPECT_LE(longest, 20u);
}

TEST(filter_program, refuses_a_room_too_small) {
  // Eight instructions are not enough for the whole list of calls; 0 is the answer a caller has to
  // check for before it uses prog.
  sock_filter prog[8];
  EXPECT_EQ(filter_program(COOKIE, prog, 8), 0u);
}

}  // namespace
