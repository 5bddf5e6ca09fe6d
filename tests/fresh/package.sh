#!/usr/bin/env bash
# The project as a Debian package on a fresh Debian system: a root file system
# with only build-essential (and man-db and busybox-static for the checks of
# the installed tools, autopkgtest for the package's own test), where
# `apt-get build-dep ./` of this tree must bring everything the build and its
# suite need. Then `dpkg-buildpackage -us -uc -b` (the suite runs in it),
# installed.sh: `apt-get install ./tarnwick_*.deb`, the tools as an ordinary
# user, and a purge that leaves nothing; then the source package's
# autopkgtest (debian/tests) against that .deb, with autopkgtest's null
# runner, which installs it and the tests' dependencies with apt-get. Nothing
# is installed outside the fresh system. Needs root (mmdebstrap's root mode, a
# chroot) and the Debian mirror that apt here is configured for; where either
# is missing it says why and exits 0.
#   bash tests/fresh/package.sh [OUTDIR]    OUTDIR receives the built .deb;
#                                           JOBS: parallel jobs (default: nproc)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-}
skip() { echo "package: skipped: $*"; exit 0; }
. "$src/tests/fresh/mirror.sh"

[ "$(id -u)" = 0 ] || skip "needs root for mmdebstrap --mode=root and chroot"
command -v mmdebstrap > /dev/null || skip "mmdebstrap is not installed"
fresh_mirror

work=$(mktemp -d /tmp/tarn-fresh-package.XXXXXX)
cleanup() { rm -rf --one-file-system "$work"; }
trap cleanup EXIT

mmdebstrap --mode=root --variant=minbase --quiet \
  --include=build-essential,man-db,busybox-static,ca-certificates,autopkgtest \
  "$suite" "$work/root" "$mirror" || { echo "package: mmdebstrap failed"; exit 1; }
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
# This tree as it is, without its build directories; world-readable, as the
# suite's unprivileged users must read the build tree.
mkdir -p "$work/root/src/tarnwick"
chmod 755 "$work/root/src"
tar -C "$src" --exclude=./.git --exclude='./build' --exclude='./build-*' --exclude='./obj-*' -cf - . |
  tar -C "$work/root/src/tarnwick" -xf -

# The source package, from the tree before the build touches it, for the
# autopkgtest.
run_inside "$work/root" "cd .. && dpkg-source -b tarnwick > source.log 2>&1" || {
  cat "$work/root/src/source.log"
  echo "package: dpkg-source -b failed in a fresh system"
  exit 1
}

echo "package: apt-get build-dep ./ and dpkg-buildpackage -us -uc -b in a fresh system"
run_inside "$work/root" "apt-get update -q > /dev/null &&
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends ./ > /dev/null &&
  DEB_BUILD_OPTIONS=parallel=${JOBS:-$(nproc)} dpkg-buildpackage -us -uc -b > ../build.log 2>&1" || {
  tail -150 "$work/root/src/build.log" 2> /dev/null
  echo "package: the package build failed in a fresh system"
  exit 1
}
grep -E 'tests passed|tests failed' "$work/root/src/build.log" || true
debs=("$work"/root/src/tarnwick_*.deb)
[ -f "${debs[0]}" ] || { echo "package: no tarnwick .deb"; exit 1; }
[ -z "$out" ] || cp "${debs[0]}" "$out/"

cp "$src/tests/fresh/installed.sh" "$work/root/src/installed.sh"
run_inside "$work/root" "bash ../installed.sh ../$(basename "${debs[0]}")" ||
  { echo "package: the installed package failed its checks"; exit 1; }
dscs=("$work"/root/src/tarnwick_*.dsc)
echo "package: autopkgtest $(basename "${dscs[0]}") with $(basename "${debs[0]}"), null runner"
run_inside "$work/root" "autopkgtest --output-dir=../autopkgtest-out ../$(basename "${debs[0]}") \
  ../$(basename "${dscs[0]}") -- null > ../autopkgtest.log 2>&1" || {
  tail -80 "$work/root/src/autopkgtest.log"
  echo "package: the autopkgtest failed in a fresh system"
  exit 1
}
# Its summary: one line per test, which must say PASS.
summary=$(sed -n '/@@@@* summary$/,$p' "$work/root/src/autopkgtest.log")
echo "$summary"
printf '%s\n' "$summary" | grep -Eq '^root-owned-output +PASS' || {
  tail -80 "$work/root/src/autopkgtest.log"
  echo "package: the autopkgtest did not report root-owned-output as passed"
  exit 1
}
echo "package: builds from its build-dependencies, installs, works, purges and passes its autopkgtest in a fresh system"
