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
# of the environment or of the loader about it; each under plain tarnwick
# and under --syscalls. What differs by design, between any two runs and so
# between these and real root's, is set apart in one place (normalize and
# compare_sides below): the times in the logs, the name of pbuilder's build
# place (its process number, small in the wrapper's process namespace), the
# run's own scratch tree, download speeds, and ldconfig's aux-cache of inode
# numbers and times. The configuration sets only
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

# One tree per side: u for the ordinary user under the wrapper, s for the
# same under --syscalls, r for real root; every path that lands in a log
# has one length on each.
for side in u s r; do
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
[ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$scratch/u" "$scratch/s" "$cache/pbuilder/aptcache"

export SOURCE_DATE_EPOCH=1700000000
env_of_run=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 TZ=UTC)
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || env_of_run+=("$name=${!name}")
done
# run SIDE COMMAND...: as the ordinary user under the wrapper (u), under
# its system-call supervisor (s) or as real root (r), in that side's tree. No TMPDIR: pbuilder hands its environment
# on into the chroot, where the host's directory is not.
run() {
  local side=$1
  shift
  case $side in
    u) "${as_user[@]}" env -i "${env_of_run[@]}" HOME="$scratch/u/home" "$tarnwick" "$@" ;;
    s) "${as_user[@]}" env -i "${env_of_run[@]}" HOME="$scratch/s/home" "$tarnwick" --syscalls "$@" ;;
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

# What login runs inside the chroot: the identity, device nodes (a shell
# whose BASH_ENV is /dev/null, as at's configure runs one, and a terminal
# pair), sysfs, mounts and their undoing, a network namespace, and the
# switch to another user that pbuilder's build makes.
login_script='id
stat -c "%n %u %g %a %F %t:%T" /dev/null /dev/zero /dev/ptmx
echo written > /dev/null; echo "echo: $?"
echo "null holds $(wc -c < /dev/null)"
BASH_ENV=/dev/null bash -c "echo bash-env: ok"
head -c 4 /dev/zero | od -An -tx1 | tr -d " "
script -qec "tty; echo terminal: ok" /dev/null < /dev/null | tr -d "\r"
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

# An empty cache is first filled by a create that is not compared: the
# logs of a run that downloads its packages differ from those of one that
# finds them in the cache, whoever runs it.
if ! ls "$cache/pbuilder/aptcache"/*.deb > /dev/null 2>&1; then
  note "filling the package cache (a create that is not compared)"
  run u "$pbuilder" create --configfile "$scratch/u/rc" > "$scratch/u/fill.log" 2>&1 ||
    { tail -40 "$scratch/u/fill.log" >&2; fail "pbuilder create (filling the cache) failed"; }
  cp -r "$scratch/u/aptcache/." "$cache/pbuilder/aptcache/"
  [ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$cache/pbuilder/aptcache"
  rm -rf "$scratch/u/base.tgz" "$scratch/u/fill.log"
  find "$scratch/u/build" "$scratch/u/result" "$scratch/u/aptcache" -mindepth 1 -delete 2> /dev/null || true
fi

# The ordinary user's cache is kept: copied in before, back after (plain
# copies, so that no owner of the user's shows in the base).
for side in u s; do
  cp -r "$cache/pbuilder/aptcache/." "$scratch/$side/aptcache/" 2> /dev/null || true
  [ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$scratch/$side/aptcache"
  pbuilder_all "$side"
  cp -r "$scratch/$side/aptcache/." "$cache/pbuilder/aptcache/"
  [ "$(id -u)" != 0 ] || chown -R "$user_uid:$user_gid" "$cache/pbuilder/aptcache"
done

# dpkg-deb's listing without the times: mode, owner, size, name.
deb_listing() { dpkg-deb -c "$1" | awk '{ print $1, $2, $3, $6 }'; }

# user_checks SIDE: what every run of the ordinary user's must give, whether
# or not real root's are beside it.
user_checks() {
  local d=$scratch/$1 log installed listing
  # Nothing of the environment, ever: not the loader's complaint about the
  # library, not the wrapper's or the library's own words.
  local env_words='ld\.so|LD_PRELOAD|tarnwick|libtarnwick|tarnd|supervisor'
  for log in create build-suid build-owned login; do
    ! grep -E -n "$env_words" "$d/$log.log" || fail "$1: the $log log above holds messages of the environment"
  done
  mkdir -p "$d/base-logs"
  tar -xzf "$d/base.tgz" -C "$d/base-logs" ./var/log
  ! grep -r -E -n "$env_words" "$d/base-logs" || fail "$1: the base's logs above hold messages of the environment"

  # The builds install pbuilder's dependency package and nothing else: no
  # tool that would stand in for root.
  for log in build-suid build-owned; do
    grep -q '^I: Not using root during the build\.$' "$d/$log.log" ||
      fail "$1: $log: pbuilder does not say it builds without a root tool"
    installed=$(sed -n 's/^Setting up \([^ :]*\).*/\1/p' "$d/$log.log" | sort -u | tr '\n' ' ')
    [ "$installed" = "pbuilder-satisfydepends-dummy " ] ||
      fail "$1: $log: the build installed $installed into the chroot, not only pbuilder's dependency package"
  done

  listing=$(deb_listing "$d/result/tarn-suid_1.0_all.deb")
  grep -q '^-rwsr-xr-x root/root [0-9]* ./usr/bin/tarn-suid-tool$' <<< "$listing" ||
    { echo "$listing" >&2; fail "$1: tarn-suid's tool is not 4755 root/root"; }
  listing=$(deb_listing "$(ls "$d"/result/tarn-owned_1.0_*.deb)")
  grep -q '^-rwsr-s--- daemon/daemon [0-9]* ./usr/bin/tarn-owned$' <<< "$listing" &&
    grep -q '^drwxrwx--T daemon/daemon 0 ./var/spool/tarn-owned/$' <<< "$listing" &&
    grep -q '^crw-r--r-- root/root 1,3 ./var/spool/tarn-owned/null$' <<< "$listing" ||
    { echo "$listing" >&2; fail "$1: tarn-owned's files do not belong to daemon as its rules set"; }
  listing=$(tar --numeric-owner -tvzf "$d/base.tgz")
  grep -q '^-rwsr-xr-x 0/0 .* \./usr/bin/passwd$' <<< "$listing" || fail "$1: the base's passwd is not 4755 0/0"
  grep -q '^-rw-r----- 0/42 .* \./etc/shadow$' <<< "$listing" || fail "$1: the base's shadow is not 0640 0/42"
  grep -q '^crw-rw-rw- 0/0 *1,3 .* \./dev/null$' <<< "$listing" || fail "$1: the base's /dev/null is not the device 1,3"
  local line
  while read -r line; do
    grep -q -F -x -- "$line" "$d/login.log" || { cat "$d/login.log" >&2; fail "$1: login printed no line '$line'"; }
  done << 'EOF'
uid=0(root) gid=0(root) groups=0(root)
/dev/null 0 0 666 character special file 1:3
/dev/zero 0 0 666 character special file 1:5
echo: 0
null holds 0
bash-env: ok
00000000
/dev/pts/0
terminal: ok
mount sysfs: 0
mount tmpfs: 0
tmpfs
1777 0 0
umount: 0
uid=65534(nobody) gid=65534(nogroup) groups=65534(nogroup)
0 42 640
0 0 4755
EOF
}
user_checks u
user_checks s

# Lines that differ by design between any two runs of pbuilder: times, the
# build place's name (the process number), the side's own tree, download
# speeds.
normalize() {
  sed -E -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]{2}:[0-9]{2}:[0-9]{2}/TIME/g' \
    -e 's/^(I: Current time:).*/\1 TIME/' -e 's/^(I: pbuilder-time-stamp:).*/\1 TIME/' \
    -e 's,/build/[0-9]+,/build/PID,g' -e 's,[^][ "]*/tarn-pbuilder\.[A-Za-z0-9]{6}/([usr]/)?,SCRATCH/,g' \
    -e 's/^(Fetched [0-9.]+ [kMG]?B in).*/\1 TIME/' -e 's/^((Local|Universal) [Tt]ime is now:).*/\1 TIME/' \
    -e 's/^(dpkg-buildpackage: info: |I: ).*(elapsed|Build took|[0-9]+ seconds).*/\1 TIME/' "$1"
}

# compare_sides A B WHAT: A's runs against B's (WHAT names B's): the base
# member by member, its files' contents and logs, pbuilder's own logs, the
# login's output and the .debs.
compare_sides() {
  local a=$1 b=$2 what=$3 name log deb other
  python3 "$here/compare_tars.py" --no-times --no-contents "$scratch/$a/base.tgz" "$scratch/$b/base.tgz" \
    > "$scratch/base-$a$b.diff" || true
  # Sizes may differ only for the logs, whose lines hold the build place's
  # process number; their contents are compared below.
  if grep -v -E '^var/log/[^:]*: size [0-9]+ / [0-9]+$|^[0-9]+ and [0-9]+ members' "$scratch/base-$a$b.diff"; then
    fail "the base tarball differs from $what as above"
  fi
  note "the base tarball lists as $what: $(tail -1 "$scratch/base-$a$b.diff")"
  [ -d "$scratch/$b/base-logs" ] || { mkdir -p "$scratch/$b/base-logs" && tar -xzf "$scratch/$b/base.tgz" -C "$scratch/$b/base-logs" ./var/log; }
  python3 "$here/compare_tars.py" --no-times "$scratch/$a/base.tgz" "$scratch/$b/base.tgz" > "$scratch/base-contents-$a$b.diff" || true
  # Contents differ by design only for the logs (their times) and ldconfig's
  # cache of the libraries' inode numbers and times.
  while read -r name; do
    case $name in
      var/log/*)
        diff <(normalize "$scratch/$a/base-logs/$name") <(normalize "$scratch/$b/base-logs/$name") ||
          fail "the base's $name differs from $what, times apart" ;;
      var/cache/ldconfig/aux-cache) ;;
      *) cat "$scratch/base-contents-$a$b.diff" >&2; fail "the base's $name differs from $what" ;;
    esac
  done < <(sed -n 's/^\([^:]*\): content .*/\1/p' "$scratch/base-contents-$a$b.diff")
  note "the base's files hold what $what hold, its logs apart from times"

  for log in create build-suid build-owned login; do
    diff <(normalize "$scratch/$a/$log.log") <(normalize "$scratch/$b/$log.log") > "$scratch/$log-$a$b.diff" ||
      { cat "$scratch/$log-$a$b.diff" >&2; fail "pbuilder's $log log differs from $what as above"; }
  done
  note "pbuilder's logs read as $what, times apart; login printed what $what printed"

  for deb in "$scratch/$a"/result/*.deb; do
    other=$scratch/$b/result/$(basename "$deb")
    [ -f "$other" ] || fail "$what build has no $(basename "$deb")"
    if ! cmp -s "$deb" "$other"; then
      diff <(deb_listing "$deb") <(deb_listing "$other") >&2 || true
      diff <(dpkg-deb -f "$deb") <(dpkg-deb -f "$other") >&2 || true
      fail "$(basename "$deb") differs from $what"
    fi
  done
  [ "$(ls "$scratch/$a"/result/*.deb | wc -l)" = "$(ls "$scratch/$b"/result/*.deb | wc -l)" ] ||
    fail "the builds made other .debs than $what"
  note "the .debs equal $what byte for byte"
}

compare_sides s u "the plain run's"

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
  exit 0
fi

compare_sides u r "real root's"
compare_sides s r "real root's"
