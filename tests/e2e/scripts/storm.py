# SPDX-License-Identifier: GPL-2.0-or-later
# Run under tarnwick with TARNWICK_FAST_PATH=0: CLIENTS processes stat their
# own files (each chowned to 1000 + its number) through the preload library,
# while this process sends SIGKILL, SIGSTOP and SIGCONT at random for SECONDS
# and replaces every killed client at once. Prints
# "answers wrong failed longest_ms kills stops".
import mmap
import os
import random
import signal
import struct
import sys
import time

clients = int(sys.argv[1])
seconds = float(sys.argv[2])
names = ["f%d" % i for i in range(clients)]
for i, n in enumerate(names):
    with open(n, "w"):
        pass
    os.chown(n, 1000 + i, 1000 + i)

# Per client: answers, wrong, failed, longest call in microseconds.
tally = mmap.mmap(-1, 32 * clients)
stop = mmap.mmap(-1, 8)


def client(i):
    random.seed(os.getpid())
    while stop[0] == 0:
        t0 = time.monotonic()
        try:
            st = os.stat(names[i])
        except OSError:
            base = 32 * i + 16
            struct.pack_into("q", tally, base, struct.unpack_from("q", tally, base)[0] + 1)
            continue
        took = int((time.monotonic() - t0) * 1e6)
        base = 32 * i
        a, w, f, longest = struct.unpack_from("qqqq", tally, base)
        a += 1
        if st.st_uid != 1000 + i or st.st_gid != 1000 + i:
            w += 1
        struct.pack_into("qqqq", tally, base, a, w, f, max(longest, took))
    os._exit(0)


def start(i):
    pid = os.fork()
    if pid == 0:
        try:
            client(i)
        finally:
            os._exit(3)
    return pid


kids = [start(i) for i in range(clients)]
rng = random.Random(0x5707)
kills = stops = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    time.sleep(0.0005 + rng.random() * 0.003)
    i = rng.randrange(clients)
    what = rng.randrange(3)
    if what == 0:
        os.kill(kids[i], signal.SIGKILL)
        os.waitpid(kids[i], 0)
        kills += 1
        kids[i] = start(i)
    elif what == 1:
        os.kill(kids[i], signal.SIGSTOP)
        stops += 1
    else:
        os.kill(kids[i], signal.SIGCONT)
for k in kids:
    os.kill(k, signal.SIGCONT)
time.sleep(3)
stop[0] = 1
bad_exit = 0
for k in kids:
    _, status = os.waitpid(k, 0)
    if status != 0:
        bad_exit += 1
answers = wrong = failed = longest = 0
for i in range(clients):
    a, w, f, lg = struct.unpack_from("qqqq", tally, 32 * i)
    answers += a
    wrong += w
    failed += f
    longest = max(longest, lg)
print(answers, wrong, failed + bad_exit, longest // 1000, kills, stops)
