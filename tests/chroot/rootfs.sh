#!/usr/bin/env bash
# Debian root file systems built as an ordinary user under the wrapper, with
# their maintainer scripts run in a chroot, against real root's builds of
# the same:
#   - mmdebstrap --mode=root, the variants essential, apt, and minbase with
#     ping (its capability), sudo and passwd, each with the merged-usr hook,
#     without it (the release's usrmerge then converts the tree, reading the
#     dynamic linker's name from `ldd` inside the chroot) and with
#     --skip=chroot/mount: the tarballs equal real root's member by member,
#     and mmdebstrap's log equals real root's;
#   - debootstrap --variant=minbase and --variant=buildd into a directory,
#     its records kept with --db: tar --numeric-owner of the tree lists what
#     real root's lists, times apart, and the log equals real root's;
#   - a chroot into the minbase tree running id, dpkg --configure -a and
#     stat prints what real root's prints;
# each under plain tarnwick and under --syscalls. What differs by design is
# listed in by-design beside this script. The packages come from the mirror
# that apt uses here, downloaded once into CACHE (under the build tree) and
# taken from there by every later build; real root's builds are kept there
# too, per mirror snapshot. Without the mirror the test is skipped (status
# 77) with the reason; without root the real-root builds are skipped and the
# runs are checked against each other and against what root's tree must
# hold.
#   rootfs.sh TARNWICK CACHE
set -euo pipefail

skip() {
  echo "rootfs: SKIPPED: $*"
  exit 77
}
. "$(dirname "$0")/common.sh"
command -v mmdebstrap > /dev/null || skip "mmdebstrap is not installed"
debootstrap=$(command -v debootstrap || echo /usr/sbin/debootstrap)
[ -x "$debootstrap" ] || skip "debootstrap is not installed"
chroot_setup rootfs "$1" "$2"
mkdir -p "$cache/mmdebstrap" "$cache/debootstrap"
[ "$(id -u)" != 0 ] || chown -R "$user_uid" "$cache/mmdebstrap" "$cache/debootstrap"

# NAME VARIANT HOOK OPTION...: every mmdebstrap build, made by the ordinary
# user (plain and --syscalls) and by real root.
extras=--include=iputils-ping,sudo,passwd
mm_table=(
  "apt apt hook"
  "apt-skip apt hook --skip=chroot/mount"
  "apt-nohook apt nohook"
  "essential essential hook"
  "essential-skip essential hook --skip=chroot/mount"
  "essential-nohook essential nohook"
  "minbase minbase hook $extras"
  "minbase-skip minbase hook --skip=chroot/mount $extras"
  "minbase-nohook minbase nohook $extras"
)
# NAME VARIANT: every debootstrap build.
db_table=("minbase minbase" "buildd buildd")

# The same options for every build: the packages come from the cache where
# they are, and whatever was downloaded goes to a directory of the build's
# own, merged into the cache once all are done; no package file is left in
# the tree. Only the package files are copied, by a plain cp: the real
# owner of a file copied with its owner would show in real root's tree.
# mm_build WHO NAME ROW [-- WRAPPER...]
mm_build() {
  local who=$1 name=$2 row=$3
  shift 3
  local prefix=() variant hook extra out=$scratch/dl-$name
  [ $# -eq 0 ] || { shift; prefix=("$@"); }
  read -r _ variant hook extra <<< "$row"
  mkdir -p "$out"
  [ "$(id -u)" != 0 ] || [ "$who" = as_root ] || chown "$user_uid" "$out"
  # Verbose: the maintainer scripts' output is in the log too.
  local opts=(--mode=root --variant="$variant" --verbose)
  [ "$hook" = nohook ] || opts+=(--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr)
  # shellcheck disable=SC2206
  opts+=(${extra:-} --skip=essential/unlink
    "--setup-hook=mkdir -p \"\$1\"/var/cache/apt/archives"
    "--setup-hook=find $cache/mmdebstrap -name '*.deb' -exec cp -t \"\$1\"/var/cache/apt/archives/ {} +"
    "--customize-hook=find \"\$1\"/var/cache/apt/archives -name '*.deb' -exec cp -t $out/ {} +"
    "--customize-hook=rm -f \"\$1\"/var/cache/apt/archives/*.deb")
  note "mmdebstrap $variant $hook ${extra:-} ($name)"
  "$who" "${prefix[@]}" mmdebstrap "${opts[@]}" "$suite" "$scratch/$name.tar" "$mirror" \
    > "$scratch/$name.raw" 2>&1 ||
    { tail -30 "$scratch/$name.raw" >&2; fail "mmdebstrap ($name) failed"; }
  log_normal "$scratch/$name.raw" "$name" > "$scratch/$name.log"
}

# debootstrap into a directory, its records in DB, and the tree as tar lists
# it. The trees' names are of one length: debootstrap's log in the tree
# names it.
tree_of() {
  local mode=${1##*-}
  echo "$scratch/tree-${1%-*}-${mode:0:1}/rootfs"
}
tree_listing() {
  # Times and the tar header's own fields apart, one line per member.
  tar --numeric-owner -tvf - | awk '{ $4 = ""; $5 = ""; print }' | sort
}
in_chroot='id -u; dpkg --configure -a; stat -c "%u %g %a %F" /usr/bin/passwd /dev/null /dev/console'

# db_build WHO NAME VARIANT [WRAPPER...]: builds, lists, and (minbase) runs
# the chroot; under a wrapper its records are kept in NAME.db for the rest.
db_build() {
  local who=$1 name=$2 variant=$3
  shift 3
  local tree wrap=()
  tree=$(tree_of "$name")
  mkdir -p "$(dirname "$tree")"
  [ $# -eq 0 ] || wrap=("$@" --db "$scratch/$name.db")
  [ "$(id -u)" != 0 ] || [ "$who" = as_root ] || chown "$user_uid" "$(dirname "$tree")"
  note "debootstrap $variant ($name)"
  "$who" "${wrap[@]}" "$debootstrap" --variant="$variant" --cache-dir="$cache/debootstrap" "$suite" \
    "$tree" "$mirror" > "$scratch/$name.raw" 2>&1 ||
    { tail -30 "$scratch/$name.raw" >&2; fail "debootstrap ($name) failed"; }
  sed "s#$tree#TREE#g" "$scratch/$name.raw" | log_normal /dev/stdin "$name" > "$scratch/$name.log"
  "$who" "${wrap[@]}" tar --numeric-owner -C "$tree" -cf - . | tree_listing > "$scratch/$name.list"
  [ "$variant" = minbase ] || return 0
  "$who" "${wrap[@]}" chroot "$tree" sh -c "$in_chroot" > "$scratch/$name.chroot" 2>&1 ||
    { cat "$scratch/$name.chroot" >&2; fail "the chroot into $name failed"; }
}

# What root's tree must hold, for an ordinary user's run without the real
# root build beside it.
mm_expect() {
  local listing
  listing=$(tar --numeric-owner -tvf "$scratch/$1.tar")
  case $1 in mm-essential*) return 0 ;; esac
  grep -q '^-rwsr-xr-x 0/0 .* \./usr/bin/passwd$' <<< "$listing" || fail "$1: /usr/bin/passwd is not 4755 0/0"
  grep -q '^-rw-r----- 0/42 .* \./etc/shadow$' <<< "$listing" || fail "$1: /etc/shadow is not 0640 0/42"
  grep -q '^-rwxr-sr-x 0/42 .* \./usr/bin/chage$' <<< "$listing" || fail "$1: /usr/bin/chage is not 2755 0/42"
  case $1 in mm-minbase*) ;; *) return 0 ;; esac
  grep -q '^-rwsr-xr-x 0/0 .* \./usr/bin/sudo$' <<< "$listing" || fail "$1: /usr/bin/sudo is not 4755 0/0"
  python3 - "$scratch/$1.tar" <<'EOF' || fail "$1: /usr/bin/ping has not cap_net_raw=ep"
import sys, tarfile
m = tarfile.open(sys.argv[1]).getmember("./usr/bin/ping")
cap = m.pax_headers.get("SCHILY.xattr.security.capability", "").encode("latin-1")
# Version 2, effective, and CAP_NET_RAW (13) permitted.
sys.exit(0 if len(cap) == 20 and cap[0] & 1 and int.from_bytes(cap[4:8], "little") == 1 << 13 else 1)
EOF
}

# Every debootstrap below takes its packages from the cache, so that its
# log (in the tree too) reads the same for each; buildd's are minbase's and
# more.
note "debootstrap --download-only (the cache)"
as_ordinary "$tarnwick" "$debootstrap" --download-only --variant=buildd --cache-dir="$cache/debootstrap" \
  "$suite" "$scratch/db-download" "$mirror" > "$scratch/db-download.log" 2>&1 ||
  { tail -30 "$scratch/db-download.log" >&2; fail "debootstrap --download-only failed"; }

# An empty cache is filled first by one build of them all's packages, not
# compared (its log tells what it downloaded), so that the builds side by
# side do not each download them.
merge_downloads() {
  local dl
  for dl in "$scratch"/dl-*; do
    find "$dl" -name '*.deb' -exec cp -n -t "$cache/mmdebstrap/" {} +
  done
  [ "$(id -u)" != 0 ] || chown -R "$user_uid" "$cache/mmdebstrap"
}
if ! ls "$cache"/mmdebstrap/*.deb > /dev/null 2>&1; then
  mm_build as_ordinary mm-fill "minbase-nohook minbase nohook $extras" -- "$tarnwick"
  merge_downloads
fi

# Every build starts from the same package cache; real root's are kept for
# that cache's contents too, since their logs tell what they downloaded.
reference=
[ "$(id -u)" != 0 ] || reference=$(reference_dir "$(ls -R "$cache/mmdebstrap" "$cache/debootstrap")")
modes=(plain syscalls)
for mode in "${modes[@]}"; do
  flags=()
  [ "$mode" = plain ] || flags=(--syscalls)
  for row in "${mm_table[@]}"; do
    bg "mm-${row%% *}-$mode" mm_build as_ordinary "mm-${row%% *}-$mode" "$row" -- "$tarnwick" "${flags[@]}"
  done
  for row in "${db_table[@]}"; do
    bg "db-${row%% *}-$mode" db_build as_ordinary "db-${row%% *}-$mode" "${row#* }" "$tarnwick" "${flags[@]}"
  done
done

if [ "$(id -u)" = 0 ] && [ -z "$reference" -o ! -d "$reference" ]; then
  for row in "${mm_table[@]}"; do
    bg "mm-${row%% *}-root" mm_build as_root "mm-${row%% *}-root" "$row"
  done
  for row in "${db_table[@]}"; do
    bg "db-${row%% *}-root" db_build as_root "db-${row%% *}-root" "${row#* }"
  done
fi
bg_wait
merge_downloads

for f in "$scratch"/*-plain.log "$scratch"/*-syscalls.log; do
  env_messages "$f" "$(basename "$f" .log)"
done

# One build against another: the tarballs (or a kept manifest of one) and
# the logs.
mm_compare() {
  local a=$1 b=$2 ta tb
  ta=$scratch/$a.tar tb=$scratch/$b.tar
  [ -e "$ta" ] || ta=$reference/$a.json
  python3 "$here/compare_tars.py" "$ta" "$tb" > "$scratch/$a-$b.diff" ||
    { cat "$scratch/$a-$b.diff" >&2; fail "the tarballs of $a and $b differ"; }
  log_compare "$(log_of "$a")" "$scratch/$b.log" "mmdebstrap ($a, $b)"
  note "$a = $b: $(tail -1 "$scratch/$a-$b.diff"), logs equal"
}
log_of() { if [ -e "$scratch/$1.log" ]; then echo "$scratch/$1.log"; else echo "$reference/$1.log"; fi; }
db_compare() {
  local a=$1 b=$2 ext
  for ext in list chroot; do
    local fa=$scratch/$a.$ext
    [ -e "$fa" ] || fa=$reference/$a.$ext
    [ -e "$fa" ] || continue
    diff "$fa" "$scratch/$b.$ext" > "$scratch/$a-$b.diff" ||
      { head -50 "$scratch/$a-$b.diff" >&2; fail "debootstrap: the $ext of $b differs from $a's"; }
  done
  log_compare "$(log_of "$a")" "$scratch/$b.log" "debootstrap ($a, $b)"
  note "$a = $b: $(wc -l < "$scratch/$b.list") members, logs equal"
}

if [ "$(id -u)" != 0 ]; then
  note "not root: real root's builds skipped, the runs checked against each other and root's rules"
  for row in "${mm_table[@]}"; do
    mm_compare "mm-${row%% *}-plain" "mm-${row%% *}-syscalls"
    mm_expect "mm-${row%% *}-plain"
  done
  for row in "${db_table[@]}"; do
    db_compare "db-${row%% *}-plain" "db-${row%% *}-syscalls"
  done
  printf '0\n0 0 4755 regular file\n0 0 666 character special file\n0 0 666 character special file\n' |
    diff - "$scratch/db-minbase-plain.chroot" || fail "the chroot printed the above instead"
  exit 0
fi

if [ -n "$reference" ] && [ ! -d "$reference" ]; then
  mkdir -p "$reference.new"
  for row in "${mm_table[@]}"; do
    python3 "$here/compare_tars.py" --manifest "$scratch/mm-${row%% *}-root.tar" > "$reference.new/mm-${row%% *}-root.json"
  done
  cp "$scratch"/*-root.log "$scratch"/db-*-root.list "$scratch"/db-*-root.chroot "$reference.new/"
  reference_keep "$reference.new" "$reference"
  note "real root's builds kept in $reference"
elif [ -n "$reference" ]; then
  note "real root's builds from $reference"
fi
for row in "${mm_table[@]}"; do
  for mode in "${modes[@]}"; do
    mm_compare "mm-${row%% *}-root" "mm-${row%% *}-$mode"
  done
done
for row in "${db_table[@]}"; do
  for mode in "${modes[@]}"; do
    db_compare "db-${row%% *}-root" "db-${row%% *}-$mode"
  done
done
