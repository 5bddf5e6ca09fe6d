#!/usr/bin/env bash
# Runs each command of the README's Quick start, exactly as written there, in
# a fresh Debian root file system of its own (minbase: no compiler, no CMake),
# so that the main job is checked with only what `setup.sh build` brings, and
# the test command with what `setup.sh test` brings. The tree is a fresh
# clone of this checkout's HEAD. Needs root (mmdebstrap's root mode, a
# chroot) and the Debian mirror that apt here is configured for; where either
# is missing it says why and exits 0.
#   bash tests/fresh/quickstart.sh
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "quickstart: skipped: $*"; exit 0; }
. "$src/tests/fresh/mirror.sh"

[ "$(id -u)" = 0 ] || skip "needs root for mmdebstrap --mode=root and chroot"
command -v mmdebstrap > /dev/null || skip "mmdebstrap is not installed"
fresh_mirror

work=$(mktemp -d /tmp/tarn-fresh.XXXXXX)
cleanup() { rm -rf --one-file-system "$work"; }
trap cleanup EXIT

# What a fresh Debian machine has; the set-up script must bring the rest.
# One system is made and copied, so that each command gets an untouched one.
mmdebstrap --mode=root --variant=minbase --quiet --include=ca-certificates \
  "$suite" "$work/main" "$mirror" || { echo "quickstart: mmdebstrap failed"; exit 1; }
cp /etc/resolv.conf "$work/main/etc/resolv.conf"
cp -a "$work/main" "$work/test"
for sys in main test; do
  git clone --quiet "$src" "$work/$sys/src/tarnwick"
done

# The two commands, as the README has them.
readme="$work/main/src/tarnwick/README.md"
commands=$(awk '/^## Quick start/ {on = 1; next} /^## / {on = 0}
  on && /^```sh/ {code = 1; next} code && /^```/ {code = 0; print "#END"; next} code {print}' "$readme")
test_cmd=$(printf '%s\n' "$commands" | awk 'BEGIN {RS = "#END\n"} NR == 1')
main_cmd=$(printf '%s\n' "$commands" | awk 'BEGIN {RS = "#END\n"} NR == 2')
[ -n "$test_cmd" ] && [ -n "$main_cmd" ] || { echo "quickstart: no two commands in the Quick start"; exit 1; }

echo "quickstart: the main job, alone in a fresh system"
out=$(run_inside "$work/main" "$main_cmd") || { echo "$out"; echo "quickstart: the README's main job failed in a fresh system"; exit 1; }
echo "$out"
# The archive lists root as the owner, the set-user-ID bit and the device node.
printf '%s\n' "$out" | grep -q '^crw-r--r-- 0/0' || { echo "quickstart: the main job's archive shows no root-owned device node"; exit 1; }
printf '%s\n' "$out" | grep -q '^-rwsr-xr-x 0/0' || { echo "quickstart: the main job's archive shows no root-owned set-user-ID file"; exit 1; }
# It proves the point only where the suite's tools were never installed.
for tool in musl-gcc go busybox; do
  if run_inside "$work/main" "command -v $tool" > /dev/null; then
    echo "quickstart: $tool is installed in the main job's system: the check is void"
    exit 1
  fi
done

echo "quickstart: the test command, alone in a fresh system"
run_inside "$work/test" "$test_cmd" || { echo "quickstart: the README's test command failed in a fresh system"; exit 1; }
echo "quickstart: each command works alone in a fresh system"
