#!/usr/bin/env bash
# CI: the project as a Debian package.
#   1. the source package (dpkg-source -b) of this tree, in a copy, and
#      lintian on its .dsc, which must report no error and no warning;
#   2. dpkg-buildpackage -us -uc -b of that copy (the suite runs in it), so
#      that the packages do not land beside the checkout;
#   3. lintian on the .deb, no error and no warning either, and its listing;
#   4. tests/fresh/package.sh: the same from `apt-get build-dep ./` on a fresh
#      Debian system, then the installed package there and its autopkgtest
#      (skipped, with the reason, without root or the mirror).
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

# As root lintian only warns that it should not run as root.
as_lintian=()
[ "$(id -u)" != 0 ] || as_lintian=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work")
# No error and no warning; the tags below those (info, pedantic) are shown.
lint() {
  local tags
  tags=$("${as_lintian[@]}" lintian --fail-on error,warning --display-info "$1") || {
    echo "$tags"
    fail "lintian reports errors or warnings on $(basename "$1")"
  }
  echo "${tags:-no tags}"
}

note "dpkg-source -b: the source package"
(cd "$work" && dpkg-source -b tarnwick) > "$work/source.log" 2>&1 || {
  cat "$work/source.log"
  fail "dpkg-source -b failed"
}
dscs=("$work"/tarnwick_*.dsc)
[ -f "${dscs[0]}" ] || fail "dpkg-source made no .dsc"
note "lintian $(basename "${dscs[0]}")"
lint "${dscs[0]}"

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
lint "$deb"

note "dpkg-deb -c $(basename "$deb")"
dpkg-deb -c "$deb"

note "on a fresh system"
start=$SECONDS
mkdir "$work/fresh"
bash "$src/tests/fresh/package.sh" "$work/fresh"
for fresh in "$work"/fresh/*.deb; do
  [ -f "$fresh" ] || continue
  echo "lintian on the fresh system's package:"
  lint "$fresh"
done
echo "fresh system in $((SECONDS - start)) s"
