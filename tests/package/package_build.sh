#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds a small source package whose binary target needs root (the fixture
# beside this script) as an ordinary user with the built wrapper as the root
# command, by each way a maintainer names one, and checks each .deb against
# what real root builds from the same source:
#   - dpkg-buildpackage -r"$TARNWICK";
#   - debuild --rootcmd="$TARNWICK", when devscripts is installed;
#   - the root steps of debian/rules run by hand, one wrapper run each,
#     with the database kept between them by --db;
#   - a second source package (fixture-steps beside this one) whose rules
#     call $(DEB_GAIN_ROOT_CMD) once per step (Rules-Requires-Root:
#     dpkg/target-subcommand), with dpkg-buildpackage -r"$TARNWICK": the
#     steps keep one build's state without being asked, and the next build
#     starts afresh and removes the state of the one before.
# The real-root reference needs root; an ordinary user gets the checks against
# the expected listing only, and the reason printed.
#   package_build.sh TARNWICK FIXTURE_DIR [SUITE_KEYLOG]
set -euo pipefail
tarnwick=$1
fixture=$2
suite_keylog=${3:-}
steps_fixture=$(dirname "$fixture")/fixture-steps

fail() {
  echo "package_build: FAIL: $*" >&2
  echo "package_build: kept $scratch for inspection" >&2
  trap - EXIT
  exit 1
}
note() { echo "package_build: $*"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarn-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"

# The packages are built by an ordinary user: nobody when the suite runs as
# root, else the user who started it.
if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  build_uid=65534
else
  as_user=()
  build_uid=$(id -u)
fi

# Every build that needs root names this wrapper: without it, the build tools
# would fall back to a default root command of their own, which must not run.
[ -f "$tarnwick" ] || fail "the root command $tarnwick is missing"
tarnwick=$(realpath "$tarnwick")
"${as_user[@]}" test -x "$tarnwick" || fail "the root command $tarnwick is not executable by uid $build_uid"

# One date for every build, so that the packages' times agree.
sde=$(dpkg-parsechangelog -l "$fixture/debian/changelog" -STimestamp)

# Runs a command as the build user, in DIR, with a clean environment.
user_run() {
  local dir=$1
  shift
  local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/home" LC_ALL=C TZ=UTC
    SOURCE_DATE_EPOCH="$sde" FIXTURE_KEYLOG="$scratch/keys" TARNWICK="$tarnwick")
  # A sanitizer build's settings must reach the instrumented programs.
  local name
  for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!name:-}" ] || env+=("$name=${!name}")
  done
  (cd "$dir" && "${as_user[@]}" env -i "${env[@]}" "$@")
}

# A fresh copy of the fixture (or of SOURCE) in DIR/tarn-fixture, owned by
# OWNER.
copy_fixture() {
  local dir=$1 owner=$2 source=${3:-$fixture}
  mkdir -p "$dir"
  cp -r "$source" "$dir/tarn-fixture"
  chown -R "$owner" "$dir"
}
mkdir -p "$scratch/home"
touch "$scratch/keys"
chown "$build_uid" "$scratch/home" "$scratch/keys"

deb=tarn-fixture_1.0_$(dpkg-architecture -qDEB_HOST_ARCH).deb

# What root's build gives, whoever builds it: owners, modes and times in the
# listing, and what the build saw of the tree (the capability among it).
check_expected() {
  local name=$1 file=$2
  local listing seen
  listing=$(TZ=UTC dpkg-deb -c "$file")
  local want
  for want in \
    '^-rwsr-xr-x root/root .* \./usr/bin/tarn-fixture-suid$' \
    '^-rw-r--r-- daemon/adm .* \./usr/share/tarn-fixture/owned$' \
    '^-rwxr-xr-x root/root .* \./usr/sbin/tarn-fixture-cap$' \
    '^drwxrwsr-x root/staff .* \./var/lib/tarn-fixture/$'; do
    grep -Eq "$want" <<< "$listing" || fail "$name: no line matches $want in
$listing"
  done
  local date
  date=$(date -u -d "@$sde" '+%Y-%m-%d %H:%M')
  if grep -v -- " $date " <<< "$listing" | grep -q .; then
    fail "$name: times other than the changelog's $date:
$listing"
  fi
  seen=$(dpkg-deb --fsys-tarfile "$file" | tar -xOf - ./usr/share/tarn-fixture/seen)
  for want in '^-rwsr-xr-x 0:0 root:root ./usr/bin/tarn-fixture-suid$' \
    '^-rw-r--r-- 1:4 daemon:adm ./usr/share/tarn-fixture/owned$' \
    '^drwxrwsr-x 0:50 root:staff ./var/lib/tarn-fixture$' \
    '^usr/sbin/tarn-fixture-cap cap_net_raw=ep$'; do
    grep -Eq "$want" <<< "$seen" || fail "$name: the build saw no line matching $want in
$seen"
  done
}

# The same listing, the same control members, the same fields, the same bytes.
compare_debs() {
  local name=$1 ours=$2 reference=$3
  diff -u <(TZ=UTC dpkg-deb -c "$reference") <(TZ=UTC dpkg-deb -c "$ours") ||
    fail "$name: its listing differs from real root's (- root, + ours)"
  rm -rf "$scratch/ctl-ours" "$scratch/ctl-ref"
  dpkg-deb -e "$ours" "$scratch/ctl-ours"
  dpkg-deb -e "$reference" "$scratch/ctl-ref"
  diff -ru "$scratch/ctl-ref" "$scratch/ctl-ours" || fail "$name: its control members differ from real root's"
  diff -u <(dpkg-deb -f "$reference") <(dpkg-deb -f "$ours") || fail "$name: its fields differ from real root's"
  # With the times fixed, the build is reproducible: the same bytes.
  cmp "$reference" "$ours" || fail "$name: the same listing, control members and fields as real root's, but other bytes"
  note "$name: the same .deb as real root's, byte for byte"
}

# The real files stay the build user's: nothing was really given away.
check_real_owner() {
  local name=$1 dir=$2
  local owner
  owner=$(stat -c %u "$dir/debian/tarn-fixture/usr/share/tarn-fixture/owned")
  [ "$owner" = "$build_uid" ] || fail "$name: the real file belongs to uid $owner, not to the builder $build_uid"
}

# Each root step ran under one of our environments, and the environment is
# gone: no key is left without its wrapper.
check_keys() {
  local name=$1 steps=$2
  local n
  n=$(grep -c . "$scratch/keys" || true)
  [ "$n" = "$steps" ] || fail "$name: $n root steps logged, expected $steps:
$(cat "$scratch/keys")"
  if grep -qvE '^-?[0-9]+$' "$scratch/keys"; then
    fail "$name: a root step ran without the wrapper:
$(cat "$scratch/keys")"
  fi
  if [ -n "$suite_keylog" ]; then
    sort -u "$scratch/keys" | sed "s/\$/ $$/" >> "$suite_keylog"
  fi
  : > "$scratch/keys"
}

reference=
if [ "$(id -u)" = 0 ]; then
  # Real root. dpkg-buildpackage run by uid 0 prefixes no root command at all.
  copy_fixture "$scratch/root" 0:0
  (cd "$scratch/root/tarn-fixture" && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/root" \
    LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH="$sde" dpkg-buildpackage -us -uc -b) > "$scratch/root.log" 2>&1 ||
    fail "real root's build failed:
$(cat "$scratch/root.log")"
  reference=$scratch/root/$deb
  check_expected "real root" "$reference"
else
  note "skipped: the comparison with real root's build (the suite does not run as root)"
fi

# dpkg-buildpackage runs the clean and the binary target under the root
# command, two wrapper runs; the binary target logs twice (its install part).
copy_fixture "$scratch/dpkg" "$build_uid"
user_run "$scratch/dpkg/tarn-fixture" dpkg-buildpackage -us -uc -b -r"$tarnwick" > "$scratch/dpkg.log" 2>&1 ||
  fail "dpkg-buildpackage -r\$TARNWICK failed:
$(cat "$scratch/dpkg.log")"
check_keys "dpkg-buildpackage -r" 3
check_expected "dpkg-buildpackage -r" "$scratch/dpkg/$deb"
check_real_owner "dpkg-buildpackage -r" "$scratch/dpkg/tarn-fixture"
[ -z "$reference" ] || compare_debs "dpkg-buildpackage -r" "$scratch/dpkg/$deb" "$reference"

# debuild, without its configuration files and its lint run.
if command -v debuild > /dev/null; then
  copy_fixture "$scratch/debuild" "$build_uid"
  user_run "$scratch/debuild/tarn-fixture" debuild --no-conf -eSOURCE_DATE_EPOCH -eFIXTURE_KEYLOG \
    --no-lintian --rootcmd="$tarnwick" -us -uc -b > "$scratch/debuild.log" 2>&1 ||
    fail "debuild --rootcmd=\$TARNWICK failed:
$(cat "$scratch/debuild.log")"
  check_keys "debuild --rootcmd" 3
  check_expected "debuild --rootcmd" "$scratch/debuild/$deb"
  [ -z "$reference" ] || compare_debs "debuild --rootcmd" "$scratch/debuild/$deb" "$reference"
else
  note "skipped: debuild --rootcmd (devscripts is not installed)"
fi

# The root steps by hand, each its own wrapper run: what the first recorded
# reaches the second only through the database file.
copy_fixture "$scratch/steps" "$build_uid"
user_run "$scratch/steps/tarn-fixture" sh -c 'debian/rules build &&
  "$TARNWICK" --db ../state.db debian/rules install &&
  "$TARNWICK" --db ../state.db debian/rules binary' > "$scratch/steps.log" 2>&1 ||
  fail "the root steps with --db failed:
$(cat "$scratch/steps.log")"
check_keys "steps with --db" 2
check_expected "steps with --db" "$scratch/steps/$deb"
[ -z "$reference" ] || compare_debs "steps with --db" "$scratch/steps/$deb" "$reference"

# --- a root command run once per step ---------------------------------------

steps_deb=tarn-steps_1.0_$(dpkg-architecture -qDEB_HOST_ARCH).deb
steps_reference=
if [ "$(id -u)" = 0 ]; then
  # Real root: $(DEB_GAIN_ROOT_CMD) is empty, and each step runs as root.
  copy_fixture "$scratch/steps-root" 0:0 "$steps_fixture"
  (cd "$scratch/steps-root/tarn-fixture" && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$scratch/steps-root" LC_ALL=C TZ=UTC SOURCE_DATE_EPOCH="$sde" dpkg-buildpackage -us -uc -b) \
    > "$scratch/steps-root.log" 2>&1 || fail "real root's build of the per-step package failed:
$(cat "$scratch/steps-root.log")"
  steps_reference=$scratch/steps-root/$steps_deb
fi

# What root's per-step build gives: every step's change is in the package.
check_steps_expected() {
  local name=$1 file=$2
  local listing seen want
  listing=$(TZ=UTC dpkg-deb -c "$file")
  for want in \
    '^-rwsr-xr-x root/root .* \./usr/bin/tarn-steps-suid$' \
    '^-rw-r--r-- daemon/adm .* \./usr/share/tarn-steps/owned$' \
    '^-rw-r--r-- root/root .* \./usr/share/tarn-steps/fresh$' \
    '^drwxrwsr-x root/staff .* \./var/lib/tarn-steps/$'; do
    grep -Eq "$want" <<< "$listing" || fail "$name: no line matches $want in
$listing"
  done
  seen=$(dpkg-deb --fsys-tarfile "$file" | tar -xOf - ./usr/share/tarn-steps/seen)
  grep -qx 'usr/sbin/tarn-steps-cap cap_net_raw=ep' <<< "$seen" ||
    fail "$name: the step after setcap saw no capability:
$seen"
}

# The builds' state lives in the build user's own directory, as the locks do.
state_dir() {
  local d
  for d in "/run/user/$build_uid/tarnwick/builds" "/tmp/tarnwick-$build_uid/builds"; do
    if [ -d "$d" ]; then
      echo "$d"
      return
    fi
  done
}
# The builds whose state is there: one name per build.
builds_kept() {
  local d
  d=$(state_dir)
  [ -n "$d" ] || return 0
  find "$d" -maxdepth 1 -name 'build-*.db' -printf '%f\n' | LC_ALL=C sort
}
before=$(builds_kept)

# Ten root steps, each a wrapper run of its own.
steps_build() {
  local dir=$1
  copy_fixture "$dir" "$build_uid" "$steps_fixture"
  user_run "$dir/tarn-fixture" dpkg-buildpackage -us -uc -b -r"$tarnwick" > "$dir.log" 2>&1 ||
    fail "dpkg-buildpackage -r\$TARNWICK of the per-step package failed:
$(cat "$dir.log")"
  [ "$(sort -u "$scratch/keys" | grep -c .)" = 10 ] || fail "the per-step build's steps shared a run:
$(cat "$scratch/keys")"
  check_keys "per-step dpkg-buildpackage -r" 10
  check_steps_expected "per-step dpkg-buildpackage -r" "$dir/$steps_deb"
  [ -z "$steps_reference" ] || compare_debs "per-step dpkg-buildpackage -r" "$dir/$steps_deb" "$steps_reference"
}
steps_build "$scratch/steps-one"
dir=$(state_dir)
[ -n "$dir" ] || fail "the per-step build kept its state nowhere"
[ "$(stat -c '%u %a' "$dir")" = "$build_uid 700" ] ||
  fail "the state directory $dir is not the build user's alone: $(stat -c '%u %a' "$dir")"
first=$(comm -13 <(echo "$before") <(builds_kept))
[ "$(grep -c . <<< "$first")" = 1 ] || fail "the per-step build kept no state of its own, or more than one: $first"

# A second build does not meet the first one's state, and removes it: the
# first build has ended.
steps_build "$scratch/steps-two"
second=$(comm -13 <(echo "$before") <(builds_kept))
[ "$(grep -c . <<< "$second")" = 1 ] && [ "$second" != "$first" ] ||
  fail "the second build's state is not its own alone (first: $first; now: $second)"
note "per-step builds: one state per build, removed once the build has ended"
rm -f "$dir/${second%.db}".*

if [ -n "$reference" ]; then note "every build gives real root's package"; else note "every build gives the expected package"; fi
