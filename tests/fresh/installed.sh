#!/usr/bin/env bash
# Installs a built tarnwick .deb with apt-get, runs the installed tools as an
# ordinary user (nobody) and purges the package again, which must leave none
# of its files. It installs into the system it runs in, so it is meant for a
# disposable one: tests/fresh/package.sh runs it in a fresh Debian system.
#   bash installed.sh DEB
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "installed: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root: it installs and purges a package"

work=$(mktemp -d /tmp/tarn-installed.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

echo "installed: apt-get install ./$(basename "$deb")"
(cd "$(dirname "$deb")" && DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "./$(basename "$deb")") > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install failed"; }
dpkg-query -L tarnwick > "$work/files"

# The user's own directory, and the tools from PATH: the wrapper finds its
# daemon and library where the package put them.
mkdir "$work/user"
chown 65534:65534 "$work/user"
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/user" LC_ALL=C sh -c "cd '$work/user' && $1"
}
as_user 'touch f'
out=$(as_user "tarnwick sh -c 'chown 0:0 f; stat -c %u f'") || fail "tarnwick failed"
[ "$out" = 0 ] || fail "tarnwick sh -c 'chown 0:0 f; stat -c %u f' printed '$out', not 0"
out=$(as_user "tarnwick --syscalls sh -c 'chown 12:34 f && stat -c %u:%g f'") || fail "tarnwick --syscalls failed"
[ "$out" = 12:34 ] || fail "tarnwick --syscalls: stat printed '$out', not 12:34"
if command -v busybox > /dev/null; then
  # A static program, which only the supervisor reaches.
  out=$(as_user "tarnwick --syscalls sh -c 'chown 56:78 f && busybox stat -c %u:%g f'") ||
    fail "tarnwick --syscalls with busybox failed"
  [ "$out" = 56:78 ] || fail "tarnwick --syscalls: busybox stat printed '$out', not 56:78"
fi
out=$(as_user 'stat -c %u f')
[ "$out" = 65534 ] || fail "the real file now belongs to uid $out"
echo "installed: tarnwick and tarnwick --syscalls give root's answers; the real file is still the user's"

for page in tarnwick tarnd; do
  path=$(as_user "man -w $page") || fail "man -w $page finds no page"
  as_user "MANPAGER=cat MANWIDTH=80 man $page" 2> /dev/null | grep -q "$page" || fail "man $page shows nothing"
  echo "installed: man $page: $path"
done

# The completion, where bash-completion looks for it on demand.
completion=/usr/share/bash-completion/completions/tarnwick
grep -qx "$completion" "$work/files" || fail "the package has no $completion"
as_user "bash -c '. $completion && complete -p tarnwick'" > /dev/null || fail "$completion does not set up tarnwick's completion"
echo "installed: the bash completion: $completion"

echo "installed: apt-get remove --purge tarnwick"
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -q tarnwick > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove --purge failed"; }
left=0
while read -r path; do
  [ "$path" != /. ] || continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  # Directories that other packages share stay.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" > /dev/null 2>&1; then
    continue
  fi
  echo "left behind: $path"
  left=1
done < "$work/files"
[ "$left" = 0 ] || fail "the purge left files of the package"
echo "installed: every file of the package is gone"
