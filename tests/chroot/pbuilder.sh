#!/usr/bin/env bash
# pbuilder with its default settings, run by an ordinary user under the
# wrapper, against real root's runs of the same:
#   - pbuilder create: the base tarball equals real root's member by member,
#     its logs line by line apart from times;
#   - pbuilder build of two fixtures (tests/chroot/fixtures): tarn-suid, with
#     Rules-Requires-Root: no and a set-user-ID root file, built as
#     pbuilder's build user; tarn-owned, whose files belong to the daemon
#     user, built as root inside the chroot (the build user left empty).
#     The .debs equal real root's byte for byte, and the builds install
#     nothing into the chroot but pbuilder's own dependency package;
#   - pbuilder login running a few commands inside prints what real root's
#     prints;
# and no log of the user's runs, nor any file of the base, holds a message
# of the environment or of the loader about it. The configuration sets only
# the paths, the mirror (apt's own) and the release. The packages are kept
# in CACHE (under the build tree), so that later runs download nothing but
# the mirror's indices; real root's runs are kept there as well, one per
# mirror snapshot, fixtures and pbuilder version. Without the mirror,
# pbuilder or user namespaces the test is skipped (status 77) with the
# reason; without root and without a kept reference, the user's runs are
# checked against what root's must hold.
#   pbuilder.sh TARNWICK CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarnwick=$(realpath "$1")
cache=$2

skip() {
  echo "pbuilder: SKIPPED: $*"
  exit 77
}
fail() {
  echo "pbuilder: FAIL: $*" >&2
  echo "pbuilder: kept $scratch for inspection" >&2
  trap - EXIT
  exit 1
}
note() { echo "pbuilder: $*"; }

. "$here/../fresh/mirror.sh"
fresh_mirror
pbuilder=$(command -v pbuilder || echo /usr/sbin/pbuilder)
[ -x "$pbuilder" ] || skip "pbuilder is not installed"
command -v debootstrap > /dev/null || [ -x /usr/sbin/debootstrap ] || skip "debootstrap is not installed"
unshare --user true 2> /dev/null || skip "unprivileged user namespaces are refused here"

if [ "$(id -u)" = 0 ]; then
  id tarntest > /dev/null 2>&1 || useradd -M -r -s /usr/sbin/nologin tarntest > /dev/null 2>&1 || id tarntest > /dev/null ||
    skip "cannot create the user tarntest"
  user_uid=$(id -u tarntest)
  user_gid=$(id -g tarntest)
  as_user=(setpriv --reuid="$user_uid" --regid="$user_gid" --clear-groups)
  "${as_user[@]}" unshare --user true 2> /dev/null || skip "unprivileged user namespaces are refused to tarntest"
else
  as_user=()
  user_uid=$(id -u)
  user_gid=$(id -g)
fi
"${as_user[@]}" test -x "$tarnwick" || fail "$tarnwick is not executable by uid $user_uid"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarn-pbuilder.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"

# One tree per side, u for the ordinary user and r for real root, so that
# every path that lands in a log has one length on both.
for side in u r; do
  mkdir -p "$scratch/$side"/{build,result,home,aptcache}
  cat > "$scratch/$side/rc" << EOF
BASETGZ=$scratch/$side/base.tgz
BUILDPLACE=$scratch/$side/build
BUILDRESULT=$scratch/$side/result
APTCACHE=$scratch/$side/aptcache
MIRRORSITE=$mirror
DISTRIBUTION=$suite
EOF
  # pbuilder's documented way to build as root inside the chroot.
  printf 'BUILDUSERID=\nBUILDUSERNAME=\n' > "$scratch/$side/rc-root-build"
done
mkdir -p "$cache/pbuilder/aptcache"
[ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$scratch/u" "$cache/pbuilder/aptcache"

export SOURCE_DATE_EPOCH=1700000000
env_of_run=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC)
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || env_of_run+=("$name=${!name}")
done
# run SIDE COMMAND...: as the ordinary user under the wrapper (u) or as real
# root (r), in that side's tree. No TMPDIR: pbuilder hands its environment
# on into the chroot, where the host's directory is not.
run() {
  local side=$1
  shift
  case $side in
    u) "${as_user[@]}" env -i "${env_of_run[@]}" HOME="$scratch/u/home" "$tarnwick" "$@" ;;
    r) env -i "${env_of_run[@]}" HOME="$scratch/r/home" "$@" ;;
  esac
}

# The fixtures' source packages, made once by the user, read by both sides.
mkdir -p "$scratch/src"
cp -r "$here/fixtures/tarn-suid" "$here/fixtures/tarn-owned" "$scratch/src/"
[ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$scratch/src"
for pkg in tarn-suid tarn-owned; do
  (cd "$scratch/src" && "${as_user[@]}" env -i "${env_of_run[@]}" SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
    dpkg-source -b "$pkg" > "$scratch/src/$pkg.log" 2>&1) ||
    { cat "$scratch/src/$pkg.log" >&2; fail "dpkg-source -b $pkg failed"; }
done

# What login runs inside the chroot: the identity, a device node, sysfs,
# mounts and their undoing, a network namespace, and the switch to another
# user that pbuilder's build makes.
login_script='id
stat -c "%n %u %g %a %F %t:%T" /dev/null /dev/zero /dev/ptmx
echo written > /dev/null; echo "echo: $?"
wc -c < /dev/null
head -c 4 /dev/zero | od -An -tx1
ls /sys
mount -t sysfs -o nosuid,nodev,noexec sysfs /mnt; echo "mount sysfs: $?"
ls /mnt | head -3
umount /mnt; echo "umount: $?"
mount -t tmpfs -o mode=1777 tmpfs /mnt; echo "mount tmpfs: $?"
findmnt -n -o FSTYPE /mnt
stat -c "%a %u %g" /mnt
umount /mnt; echo "umount: $?"
ls /mnt | wc -l
unshare -n id -u
start-stop-daemon --start --pidfile /dev/null --chuid nobody --startas /usr/bin/id
stat -c "%u %g %a" /etc/shadow /usr/bin/passwd'

# pbuilder_all SIDE: create, the two builds and login, each with its log.
pbuilder_all() {
  local side=$1 d=$scratch/$1
  note "pbuilder create ($side)"
  run "$side" "$pbuilder" create --configfile "$d/rc" > "$d/create.log" 2>&1 ||
    { tail -40 "$d/create.log" >&2; fail "pbuilder create ($side) failed"; }
  note "pbuilder build tarn-suid, as the build user ($side)"
  run "$side" "$pbuilder" build --configfile "$d/rc" "$scratch/src/tarn-suid_1.0.dsc" > "$d/build-suid.log" 2>&1 ||
    { tail -40 "$d/build-suid.log" >&2; fail "pbuilder build tarn-suid ($side) failed"; }
  note "pbuilder build tarn-owned, as root inside ($side)"
  run "$side" "$pbuilder" build --configfile "$d/rc" --configfile "$d/rc-root-build" \
    "$scratch/src/tarn-owned_1.0.dsc" > "$d/build-owned.log" 2>&1 ||
    { tail -40 "$d/build-owned.log" >&2; fail "pbuilder build tarn-owned ($side) failed"; }
  note "pbuilder login ($side)"
  run "$side" "$pbuilder" login --configfile "$d/rc" <<< "$login_script" > "$d/login.log" 2>&1 ||
    { tail -40 "$d/login.log" >&2; fail "pbuilder login ($side) failed"; }
}

# The ordinary user's cache is kept: copied in before, back after (plain
# copies, so that no owner of the user's shows in the base).
cp -r "$cache/pbuilder/aptcache/." "$scratch/u/aptcache/" 2> /dev/null || true
[ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$scratch/u/aptcache"
pbuilder_all u
cp -r "$scratch/u/aptcache/." "$cache/pbuilder/aptcache/"
[ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$cache/pbuilder/aptcache"

# Nothing of the environment, ever: not the loader's complaint about the
# library, not the wrapper's or the library's own words.
env_words='ld\.so|LD_PRELOAD|tarnwick|libtarnwick|tarnd|supervisor'
for log in create build-suid build-owned login; do
  ! grep -E -n "$env_words" "$scratch/u/$log.log" ||
    fail "the $log log above holds messages of the environment"
done
mkdir -p "$scratch/u/base-logs"
tar -xzf "$scratch/u/base.tgz" -C "$scratch/u/base-logs" ./var/log
! grep -r -E -n "$env_words" "$scratch/u/base-logs" || fail "the base's logs above hold messages of the environment"

# The builds install pbuilder's dependency package and nothing else: no
# tool that would stand in for root.
for log in build-suid build-owned; do
  grep -q '^I: Not using root during the build\.$' "$scratch/u/$log.log" ||
    fail "$log: pbuilder does not say it builds without a root tool"
  installed=$(sed -n 's/^Setting up \([^ :]*\).*/\1/p' "$scratch/u/$log.log" | sort -u | tr '\n' ' ')
  [ "$installed" = "pbuilder-satisfydepends-dummy " ] ||
    fail "$log: the build installed $installed into the chroot, not only pbuilder's dependency package"
done

# dpkg-deb's listing without the times: mode, owner, size, name.
deb_listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, $3, $6 }'; }

# What root's runs must give, whether or not real root's are beside them.
suid_deb=$scratch/u/result/tarn-suid_1.0_all.deb
owned_deb=$(ls "$scratch"/u/result/tarn-owned_1.0_*.deb)
deb_listing "$suid_deb" | grep -q '^-rwsr-xr-x root/root [0-9]* ./usr/bin/tarn-suid-tool$' ||
  { deb_listing "$suid_deb" >&2; fail "tarn-suid's tool is not 4755 root/root"; }
listing=$(deb_listing "$owned_deb")
grep -q '^-rwsr-s--- daemon/daemon [0-9]* ./usr/bin/tarn-owned$' <<< "$listing" &&
  grep -q '^drwxrwx--T daemon/daemon 0 ./var/spool/tarn-owned/$' <<< "$listing" &&
  grep -q '^crw-r--r-- root/root 1,3 ./var/spool/tarn-owned/null$' <<< "$listing" ||
  { echo "$listing" >&2; fail "tarn-owned's files do not belong to daemon as its rules set"; }
base_listing=$(tar --numeric-owner -tvzf "$scratch/u/base.tgz")
grep -q '^-rwsr-xr-x 0/0 .* \./usr/bin/passwd$' <<< "$base_listing" || fail "the base's passwd is not 4755 0/0"
grep -q '^-rw-r----- 0/42 .* \./etc/shadow$' <<< "$base_listing" || fail "the base's shadow is not 0640 0/42"
grep -q '^crw-rw-rw- 0/0 *1,3 .* \./dev/null$' <<< "$base_listing" || fail "the base's /dev/null is not the device 1,3"

# Real root's runs, or the ones kept for this snapshot of the mirror.
snapshot=$(python3 -c '
import sys, urllib.request
with urllib.request.urlopen(sys.argv[1] + "/dists/" + sys.argv[2] + "/InRelease", timeout=30) as f:
    for line in f.read().decode("utf-8", "replace").splitlines():
        if line.startswith("Date:"):
            print(line)
            break' "$mirror" "$suite" 2> /dev/null || true)
ref_key=$( (echo "$snapshot"; echo "$mirror $suite"; dpkg-query -W -f='${Version}\n' pbuilder debootstrap
  cat "$0"; find "$here/fixtures" -type f | sort | xargs cat) | sha256sum | cut -c1-16)
ref=$cache/pbuilder/reference-$ref_key
if [ -n "$snapshot" ] && [ -f "$ref/done" ]; then
  note "real root's runs kept for this mirror snapshot ($snapshot)"
  rm -rf "$scratch/r"
  cp -r "$ref" "$scratch/r"
elif [ "$(id -u)" = 0 ]; then
  cp -r "$cache/pbuilder/aptcache/." "$scratch/r/aptcache/"
  pbuilder_all r
  if [ -n "$snapshot" ]; then
    rm -rf "$cache/pbuilder"/reference-*
    mkdir -p "$ref"
    cp -r "$scratch/r/result" "$scratch/r/base.tgz" "$scratch/r"/*.log "$ref/"
    touch "$ref/done"
  fi
else
  note "not root and no kept reference: real root's runs skipped, the user's checked against root's rules"
  grep -q '^uid=0(root) gid=0(root) groups=0(root)$' "$scratch/u/login.log" || fail "login: id is not root's"
  exit 0
fi

# Lines that differ by design between any two runs of pbuilder: times, the
# build place's name (the process number), the side's own tree, download
# speeds.
normalize() {
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]{2}:[0-9]{2}:[0-9]{2}/TIME/g' \
    -e 's/^(I: Current time:).*/\1 TIME/' -e 's/^(I: pbuilder-time-stamp:).*/\1 TIME/' \
    -e 's,/build/[0-9]+,/build/PID,g' -e "s,${TMPDIR:-/tmp}/tarn-pbuilder\.[A-Za-z0-9]{6}/[ur]/,SIDE/,g" \
    -e 's/^(Fetched [0-9.]+ [kMG]?B in).*/\1 TIME/' \
    -e 's/^(dpkg-buildpackage: info: |I: ).*(elapsed|Build took|[0-9]+ seconds).*/\1 TIME/' "$1"
}

python3 "$here/compare_tars.py" --no-times --no-contents "$scratch/u/base.tgz" "$scratch/r/base.tgz" \
  > "$scratch/base.diff" || true
# Sizes may differ only for the logs, whose lines hold the build place's
# process number; their contents are compared below.
if grep -v -E '^var/log/[^:]*: size [0-9]+ / [0-9]+$|^[0-9]+ and [0-9]+ members' "$scratch/base.diff"; then
  fail "the base tarball differs from real root's as above"
fi
note "the base tarball lists as real root's: $(tail -1 "$scratch/base.diff")"
mkdir -p "$scratch/r/base-logs"
tar -xzf "$scratch/r/base.tgz" -C "$scratch/r/base-logs" ./var/log
python3 "$here/compare_tars.py" --no-times "$scratch/u/base.tgz" "$scratch/r/base.tgz" > "$scratch/base-contents.diff" || true
# Contents differ by design only for the logs (their times) and ldconfig's
# cache of the libraries' inode numbers and times.
while read -r name; do
  case $name in
    var/log/*)
      diff <(normalize "$scratch/u/base-logs/$name") <(normalize "$scratch/r/base-logs/$name") ||
        fail "the base's $name differs from real root's, times apart" ;;
    var/cache/ldconfig/aux-cache) ;;
    *) cat "$scratch/base-contents.diff" >&2; fail "the base's $name differs from real root's" ;;
  esac
done < <(sed -n 's/^\([^:]*\): content .*/\1/p' "$scratch/base-contents.diff")
note "the base's files hold what real root's hold, its logs apart from times"

for log in create build-suid build-owned login; do
  diff <(normalize "$scratch/u/$log.log") <(normalize "$scratch/r/$log.log") > "$scratch/$log.diff" ||
    { cat "$scratch/$log.diff" >&2; fail "pbuilder's $log log differs from real root's as above"; }
done
note "pbuilder's logs read as real root's, times apart; login printed what real root's printed"

for deb in "$scratch"/u/result/*.deb; do
  other=$scratch/r/result/$(basename "$deb")
  [ -f "$other" ] || fail "real root's build has no $(basename "$deb")"
  if ! cmp -s "$deb" "$other"; then
    diff <(deb_listing "$deb") <(deb_listing "$other") >&2 || true
    diff <(dpkg-deb -f "$deb") <(dpkg-deb -f "$other") >&2 || true
    fail "$(basename "$deb") differs from real root's"
  fi
done
[ "$(ls "$scratch"/u/result/*.deb | wc -l)" = "$(ls "$scratch"/r/result/*.deb | wc -l)" ] ||
  fail "the builds made other .debs than real root's"
note "the .debs equal real root's byte for byte"
