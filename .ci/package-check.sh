#!/usr/bin/env bash
# CI: the project as a Debian package.
#   1. dpkg-buildpackage -us -uc -b of this tree here (the suite runs in it),
#      in a copy, so that the packages do not land beside the checkout;
#   2. lintian on it, which must report no errors, and its listing;
#   3. tests/fresh/package.sh: the same from `apt-get build-dep ./` on a fresh
#      Debian system, then the installed package there (skipped, with the
#      reason, without root or the mirror).
#   bash .ci/package-check.sh     JOBS: the build's parallel jobs (default: nproc)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
note() { printf '\n==== package: %s\n' "$*"; }
fail() { echo "package-check: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/tarnwick-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The suite drops to unprivileged users, who must read the build tree.
chmod 755 "$work"
mkdir "$work/tarnwick"
tar -C "$src" --exclude=./.git --exclude='./build' --exclude='./build-*' --exclude='./obj-*' -cf - . |
  tar -C "$work/tarnwick" -xf -

note "dpkg-buildpackage -us -uc -b (with the suite)"
start=$SECONDS
(cd "$work/tarnwick" && DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)}" dpkg-buildpackage -us -uc -b) > "$work/build.log" 2>&1 || {
  tail -150 "$work/build.log"
  fail "the package build failed"
}
grep -E 'tests passed|tests failed' "$work/build.log" || true
echo "built in $((SECONDS - start)) s"
debs=("$work"/tarnwick_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || fail "the build made no tarnwick .deb"

note "lintian $(basename "$deb")"
# As root lintian only warns that it should not run as root.
as_lintian=()
[ "$(id -u)" != 0 ] || as_lintian=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work")
tags=$("${as_lintian[@]}" lintian --fail-on error "$deb") || { echo "$tags"; fail "lintian reports errors"; }
echo "${tags:-no tags}"

note "dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb"

note "on a fresh system"
start=$SECONDS
mkdir "$work/fresh"
bash "$src/tests/fresh/package.sh" "$work/fresh"
for fresh in "$work"/fresh/*.deb; do
  [ -f "$fresh" ] || continue
  tags=$("${as_lintian[@]}" lintian --fail-on error "$fresh") || { echo "$tags"; fail "lintian reports errors on the fresh system's package"; }
  echo "lintian on the fresh system's package: ${tags:-no tags}"
done
echo "fresh system in $((SECONDS - start)) s"
