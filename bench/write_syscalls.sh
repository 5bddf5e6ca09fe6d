#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# System calls per file of the write workloads on a tree of 200 directories
# of 100 files and 200 symbolic links, under tarnwick and bare, from
# strace -f -c. Run as root; the commands run as an unprivileged user.
#   bash bench/write_syscalls.sh BIN_DIR [USER]
# BIN_DIR holds tarnwick and tarnd (e.g. build/bin).
set -euo pipefail
bin="$(cd "$1" && pwd)"
user="${2:-tarntest}"
uid="$(id -u "$user")"; gid="$(id -g "$user")"
work="$(mktemp -d /tmp/tarn_sc.XXXXXX)"
trap 'rm -rf "$work"' EXIT
chown "$uid:$gid" "$work"
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
as_user sh -c "cd '$work' && mkdir t && cd t && for d in \$(seq -w 0 199); do mkdir d\$d; (cd d\$d && touch \$(seq -f f%03g 0 99)); ln -s d\$d/f000 l\$d; done && cd .. && tar -cf t.tar t"
files=20200
# Total system calls of all processes, and of the daemon alone.
count() {  # label, then the command
  local label="$1"; shift
  local log="$work/strace.${label//[^a-z]/_}"
  rm -f "$log".*
  as_user strace -f -ff -o "$log" "$@" >/dev/null 2>&1 || echo "$label: command failed" >&2
  local all=0 daemon=0
  for f in "$log".*; do
    n=$(grep -c '' "$f")
    all=$((all + n))
    if grep -q '^execve(".*/tarnd"' "$f"; then daemon=$((daemon + n)); fi
  done
  printf '%-28s %8.2f per file (client %6.2f, daemon %6.2f)\n' "$label" \
    "$(echo "$all/$files" | bc -l)" "$(echo "($all-$daemon)/$files" | bc -l)" "$(echo "$daemon/$files" | bc -l)"
  # The client side by call, the top ten.
  cat $(for f in "$log".*; do grep -q '^execve(".*/tarnd"' "$f" || echo "$f"; done) |
    sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' | sort | uniq -c | sort -rn | head -8 |
    awk -v n=$files '{printf "    %-18s %6.2f\n", $2, $1/n}'
  rm -f "$log".*
}
cd "$work"
run() {  # label, then the script; wrapped and bare
  local label="$1" script="$2" bare="${3:-$2}"
  as_user sh -c "cd '$work' && rm -rf x && mkdir x"
  [ "$label" = "rm -rf" ] && as_user sh -c "cd '$work' && cp -a t x/t"
  count "$label, tarnwick" "$bin/tarnwick" sh -c "cd '$work' && $script"
  as_user sh -c "cd '$work' && rm -rf x && mkdir x"
  [ "$label" = "rm -rf" ] && as_user sh -c "cd '$work' && cp -a t x/t"
  count "$label, bare" sh -c "cd '$work' && $bare"
}
run "tar -xpf" "tar -xpf t.tar -C x"
run "cp -a" "cp -a t x/t"
run "chown -R" "chown -R 0:0 t" "chown -R $uid:$gid t"
run "rm -rf" "rm -rf x/t"
