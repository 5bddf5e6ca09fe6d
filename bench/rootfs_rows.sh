#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The root file system rows: mmdebstrap --mode=root --variant=apt of the
# release apt uses here, with the merged-usr hooks, built by an ordinary
# user under tarnwick, against real root's build of the same and, where the
# machine grants the user subordinate ids and has newuidmap, against
# mmdebstrap's own unshare mode. The packages come from a cache filled by a
# first run, so that every timed run downloads only the indices. Prints
# the medians of RUNS runs each (default 3) in the benchmark's table form.
# Run as root; the ordinary user's runs are made as USER.
#   bash bench/rootfs_rows.sh BIN_DIR [RUNS] [USER]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$1" && pwd)
runs=${2:-3}
user=${3:-nobody}
[ "$(id -u)" = 0 ] || { echo "rootfs_rows: run as root (the reference is real root's build)" >&2; exit 2; }
skip() { echo "rootfs_rows: $*" >&2; exit 0; }
. "$here/../tests/fresh/mirror.sh"
fresh_mirror
uid=$(id -u "$user")
work=$(mktemp -d /tmp/tarn-rootfs-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/cache" "$work/out"
chown -R "$uid" "$work"
as_user() { setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups -- "$@"; }
export SOURCE_DATE_EPOCH=1700000000 LC_ALL=C.UTF-8

build() {  # MODE PREFIX... : one build into $work/out, its seconds on stdout
  local mode=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" env TMPDIR="$work/out" mmdebstrap --mode="$mode" --variant=apt --quiet \
    --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr --skip=essential/unlink \
    '--setup-hook=mkdir -p "$1"/var/cache/apt/archives' \
    "--setup-hook=find $work/cache -name '*.deb' -exec cp -t \"\$1\"/var/cache/apt/archives/ {} +" \
    '--customize-hook=rm -f "$1"/var/cache/apt/archives/*.deb' \
    "$suite" "$work/out/rootfs.tar" "$mirror" > "$work/out/log" 2>&1 ||
    { tail -20 "$work/out/log" >&2; echo "rootfs_rows: mmdebstrap --mode=$mode failed" >&2; return 1; }
  t1=$(date +%s.%N)
  rm -f "$work/out/rootfs.tar"
  echo "$t1 - $t0" | bc -l
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The cache, filled once (not timed).
as_user "$bin/tarnwick" mmdebstrap --mode=root --variant=apt --quiet --skip=essential/unlink \
  --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
  "--customize-hook=find \"\$1\"/var/cache/apt/archives -name '*.deb' -exec cp -t $work/cache/ {} +" \
  "$suite" /dev/null "$mirror" \
  > "$work/fill.log" 2>&1 || { tail -20 "$work/fill.log" >&2; skip "the cache could not be filled"; }

root_times=() tw_times=() unshare_times=()
unshare_ok=""
if ! command -v newuidmap > /dev/null; then
  unshare_ok="newuidmap is not installed"
elif ! grep -q "^\($user\|$uid\):" /etc/subuid 2> /dev/null; then
  unshare_ok="$user has no subordinate ids in /etc/subuid"
fi
for i in $(seq "$runs"); do
  root_times+=("$(build root)")
  tw_times+=("$(build root as_user "$bin/tarnwick")")
  [ -n "$unshare_ok" ] || unshare_times+=("$(build unshare as_user)")
done
root=$(printf '%s\n' "${root_times[@]}" | median)
tw=$(printf '%s\n' "${tw_times[@]}" | median)
row() { printf '| %s | %.2f s | %s | %.2f s | %.3f | %s | %s |\n' "$@"; }
echo "| row | value | against | value | ratio | target | |"
echo "|---|---:|---|---:|---:|---:|---|"
ratio=$(echo "$tw / $root" | bc -l)
met=$(echo "$ratio <= 1.15" | bc -l)
row "mmdebstrap --mode=root --variant=apt, ordinary user under tarnwick" "$tw" "real root" "$root" \
  "$ratio" "≤ 1.15" "$([ "$met" = 1 ] && echo met || echo MISSED)"
if [ -n "$unshare_ok" ]; then
  echo "| the same against mmdebstrap --mode=unshare | | | | | | not available here: $unshare_ok |"
else
  un=$(printf '%s\n' "${unshare_times[@]}" | median)
  row "the same, ordinary user under tarnwick" "$tw" "mmdebstrap --mode=unshare" "$un" \
    "$(echo "$tw / $un" | bc -l)" "" "(info)"
fi
echo "($runs runs each, medians; $(nproc) CPUs, load $(cut -d' ' -f1 /proc/loadavg))"
