#!/usr/bin/env bash
# Runs both commands of the README's Quick start, exactly as written there, in
# a fresh Debian root file system that has only the compiler, CMake, Ninja,
# GoogleTest and git: the set-up script must bring everything else. The tree
# is a fresh clone of this checkout's HEAD. Needs root (mmdebstrap's root
# mode, a chroot) and the Debian mirror that apt here is configured for;
# where either is missing it says why and exits 0.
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

# Only what a newcomer has: the compiler, CMake, Ninja, GoogleTest and git.
mmdebstrap --mode=root --variant=minbase --quiet \
  --include=g++,make,cmake,ninja-build,googletest,libgtest-dev,git,ca-certificates \
  "$suite" "$work/root" "$mirror" || { echo "quickstart: mmdebstrap failed"; exit 1; }
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
git clone --quiet "$src" "$work/root/src/tarnwick"

# The two commands, as the README has them.
readme="$work/root/src/tarnwick/README.md"
commands=$(awk '/^## Quick start/ {on = 1; next} /^## / {on = 0}
  on && /^```sh/ {code = 1; next} code && /^```/ {code = 0; print "#END"; next} code {print}' "$readme")
test_cmd=$(printf '%s\n' "$commands" | awk 'BEGIN {RS = "#END\n"} NR == 1')
main_cmd=$(printf '%s\n' "$commands" | awk 'BEGIN {RS = "#END\n"} NR == 2')
[ -n "$test_cmd" ] && [ -n "$main_cmd" ] || { echo "quickstart: no two commands in the Quick start"; exit 1; }

echo "quickstart: the test command"
run_inside "$work/root" "$test_cmd" || { echo "quickstart: the README's test command failed in a fresh system"; exit 1; }
echo "quickstart: the main job"
out=$(run_inside "$work/root" "$main_cmd") || { echo "$out"; echo "quickstart: the README's main job failed in a fresh system"; exit 1; }
echo "$out"
# The archive lists root as the owner and the device node.
printf '%s\n' "$out" | grep -q '^crw-r--r-- 0/0' || { echo "quickstart: the main job's archive shows no root-owned device node"; exit 1; }
echo "quickstart: both commands work in a fresh system"
