// The filter's program, run by a small classic-BPF interpreter over a table
// of calls: which ones reach the supervisor and which the kernel keeps.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/syscall.h>

#include "client/filter.h"
#include "i386_numbers.h"

namespace {

// Runs the program over one call's record; the return value.
uint32_t run(const sock_filter* prog, size_t len, const seccomp_data& d) {
  uint32_t a = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&d);
  for (size_t pc = 0; pc < len; ++pc) {
    const sock_filter& i = prog[pc];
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

seccomp_data call(uint32_t arch, int nr, uint64_t a5) {
  seccomp_data d{};
  d.arch = arch;
  d.nr = nr;
  d.args[5] = a5;
  return d;
}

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

TEST(filter_program, refuses_a_room_too_small) {
  sock_filter prog[8];
  EXPECT_EQ(filter_program(COOKIE, prog, 8), 0u);
}

}  // namespace
