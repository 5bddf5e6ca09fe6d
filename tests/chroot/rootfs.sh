#!/usr/bin/env bash
# Debian root file systems built as an ordinary user under the wrapper, with
# their maintainer scripts run in a chroot, against real root's builds of
# the same:
#   - mmdebstrap --mode=root --variant=apt, with and without
#     --skip=chroot/mount, and without the merged-usr hook: the tarballs
#     equal real root's member by member;
#   - debootstrap --variant=minbase into a directory, its records kept with
#     --db: tar --numeric-owner of the tree lists what real root's lists,
#     times apart;
#   - a chroot into that tree running id, dpkg --configure -a and stat
#     prints what real root's prints;
# each under plain tarnwick and under --syscalls. The packages come from the
# mirror that apt uses here, downloaded once into CACHE (under the build
# tree) and taken from there by every later build. Without the mirror the
# test is skipped (status 77) with the reason; without root the real-root
# builds are skipped and the runs are checked against each other and
# against what root's tree must hold.
#   rootfs.sh TARNWICK CACHE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tarnwick=$(realpath "$1")
cache=$2

skip() {
  echo "rootfs: SKIPPED: $*"
  exit 77
}
fail() {
  echo "rootfs: FAIL: $*" >&2
  echo "rootfs: kept $scratch for inspection" >&2
  trap - EXIT
  exit 1
}
note() { echo "rootfs: $*"; }

. "$here/../fresh/mirror.sh"
fresh_mirror
command -v mmdebstrap > /dev/null || skip "mmdebstrap is not installed"
debootstrap=$(command -v debootstrap || echo /usr/sbin/debootstrap)
[ -x "$debootstrap" ] || skip "debootstrap is not installed"
# The chroots need the run's own user namespace.
unshare --user true 2> /dev/null || skip "unprivileged user namespaces are refused here"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarn-rootfs.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
[ "$(id -u)" != 0 ] || chown 65534 "$scratch"

if [ "$(id -u)" = 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  user_uid=65534
  unshare --user true 2> /dev/null &&
    setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user true 2> /dev/null ||
    skip "unprivileged user namespaces are refused to uid 65534"
else
  as_user=()
  user_uid=$(id -u)
fi
"${as_user[@]}" test -x "$tarnwick" || fail "$tarnwick is not executable by uid $user_uid"
mkdir -p "$cache/mmdebstrap" "$cache/debootstrap" "$scratch/home" "$scratch/user" "$scratch/root"
[ "$(id -u)" != 0 ] || chown -R "$user_uid" "$cache" "$scratch/home" "$scratch/user"
touch "$scratch/keys"
[ "$(id -u)" != 0 ] || chown "$user_uid" "$scratch/keys"

export SOURCE_DATE_EPOCH=1700000000
env_of_run=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/home" LC_ALL=C.UTF-8
  TZ=UTC SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" TMPDIR="$scratch/user")
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!name:-}" ] || env_of_run+=("$name=${!name}")
done
as_ordinary() { "${as_user[@]}" env -i "${env_of_run[@]}" "$@"; }
as_root() { env -i "${env_of_run[@]}" TMPDIR="$scratch/root" "$@"; }

# The same options for every build: the packages come from the cache where
# they are, and whatever was downloaded goes there (real root's into a
# throwaway copy); no package file is left in the tree. Only the package
# files are copied, by a plain cp: the real owner of a file copied with its
# owner would show in real root's tree. The builds named mm-nohook-* go
# without the merged-usr hook, as the README's own command does: the
# release's usrmerge package then converts the tree, and reads the dynamic
# linker's name from `ldd` inside the chroot.
mm_options() {
  local out=$1 name=$2
  opts=(--mode=root --variant=apt)
  case $name in
    mm-nohook-*) ;;
    *) opts+=(--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr) ;;
  esac
  opts+=(--skip=essential/unlink
    "--setup-hook=mkdir -p \"\$1\"/var/cache/apt/archives"
    "--setup-hook=find $cache/mmdebstrap -name '*.deb' -exec cp -t \"\$1\"/var/cache/apt/archives/ {} +"
    "--customize-hook=find \"\$1\"/var/cache/apt/archives -name '*.deb' -exec cp -t $out/ {} +"
    "--customize-hook=rm -f \"\$1\"/var/cache/apt/archives/*.deb")
}

# mm_build WHO NAME OUT [MMDEBSTRAP_OPTION...] [-- WRAPPER...]
mm_build() {
  local who=$1 name=$2 out=$3
  shift 3
  local extra=() prefix=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    extra+=("$1")
    shift
  done
  [ $# -eq 0 ] || { shift; prefix=("$@"); }
  local opts
  mm_options "$out" "$name"
  note "mmdebstrap ${extra[*]} ($name)"
  "$who" "${prefix[@]}" mmdebstrap "${opts[@]}" "${extra[@]}" "$suite" "$scratch/$name.tar" "$mirror" \
    > "$scratch/$name.log" 2>&1 ||
    { tail -30 "$scratch/$name.log" >&2; fail "mmdebstrap ($name) failed"; }
}

mm_compare() {
  python3 "$here/compare_tars.py" "$scratch/$1.tar" "$scratch/$2.tar" > "$scratch/$1-$2.diff" ||
    { cat "$scratch/$1-$2.diff" >&2; fail "the tarballs of $1 and $2 differ"; }
  note "$1 = $2: $(tail -1 "$scratch/$1-$2.diff")"
}

# What root's tree must hold, for an ordinary user's run without the real
# root build beside it.
mm_expect() {
  local listing
  listing=$(tar --numeric-owner -tvf "$scratch/$1.tar")
  grep -q '^-rwsr-xr-x 0/0 .* \./usr/bin/passwd$' <<< "$listing" || fail "$1: /usr/bin/passwd is not 4755 0/0"
  grep -q '^-rw-r----- 0/42 .* \./etc/shadow$' <<< "$listing" || fail "$1: /etc/shadow is not 0640 0/42"
  grep -q '^-rwxr-sr-x 0/42 .* \./usr/bin/chage$' <<< "$listing" || fail "$1: /usr/bin/chage is not 2755 0/42"
}

# debootstrap into a directory, its records in DB, and the tree as tar
# lists it. The trees' names are of one length: debootstrap's log in the
# tree names it.
tree_of() {
  case $1 in
    db-plain) echo "$scratch/t1/rootfs" ;;
    db-syscalls) echo "$scratch/t2/rootfs" ;;
    *) echo "$scratch/t3/rootfs" ;;
  esac
}
db_build() {
  local who=$1 name=$2
  shift 2
  note "debootstrap ($name)"
  mkdir -p "$(dirname "$(tree_of "$name")")"
  [ "$(id -u)" != 0 ] || [ "$who" = as_root ] || chown "$user_uid" "$(dirname "$(tree_of "$name")")"
  "$who" "$@" "$debootstrap" --variant=minbase --cache-dir="$cache/debootstrap" "$suite" \
    "$(tree_of "$name")" "$mirror" > "$scratch/$name.log" 2>&1 ||
    { tail -30 "$scratch/$name.log" >&2; fail "debootstrap ($name) failed"; }
}

tree_listing() {
  # Times and the tar header's own fields apart, one line per member.
  tar --numeric-owner -tvf - | awk '{ $4 = ""; $5 = ""; print }' | sort
}

in_chroot='id -u; dpkg --configure -a; stat -c "%u %g %a %F" /usr/bin/passwd /dev/null /dev/console'

# Every debootstrap below takes its packages from the cache, so that its log
# (/var/log/bootstrap.log, in the tree) reads the same for each.
note "debootstrap --download-only (the cache)"
as_ordinary "$tarnwick" "$debootstrap" --download-only --variant=minbase --cache-dir="$cache/debootstrap" \
  "$suite" "$scratch/db-download" "$mirror" > "$scratch/db-download.log" 2>&1 ||
  { tail -30 "$scratch/db-download.log" >&2; fail "debootstrap --download-only failed"; }

for mode in plain syscalls; do
  flags=()
  [ "$mode" = plain ] || flags=(--syscalls)
  mm_build as_ordinary "mm-$mode" "$cache/mmdebstrap" -- "$tarnwick" "${flags[@]}"
  mm_build as_ordinary "mm-skip-$mode" "$cache/mmdebstrap" --skip=chroot/mount -- "$tarnwick" "${flags[@]}"
  mm_build as_ordinary "mm-nohook-$mode" "$cache/mmdebstrap" -- "$tarnwick" "${flags[@]}"
  db_build as_ordinary "db-$mode" "$tarnwick" "${flags[@]}" --db "$scratch/db-$mode.db"
  as_ordinary "$tarnwick" "${flags[@]}" --db "$scratch/db-$mode.db" \
    tar --numeric-owner -C "$(tree_of "db-$mode")" -cf - . | tree_listing > "$scratch/db-$mode.list"
  as_ordinary "$tarnwick" "${flags[@]}" --db "$scratch/db-$mode.db" \
    chroot "$(tree_of "db-$mode")" sh -c "$in_chroot" > "$scratch/db-$mode.chroot" 2>&1 ||
    { cat "$scratch/db-$mode.chroot" >&2; fail "the chroot into db-$mode failed"; }
done

mm_compare mm-plain mm-syscalls
mm_compare mm-skip-plain mm-skip-syscalls
mm_compare mm-nohook-plain mm-nohook-syscalls
cmp "$scratch/db-plain.list" "$scratch/db-syscalls.list" ||
  fail "debootstrap's trees differ between plain and --syscalls runs"
cmp "$scratch/db-plain.chroot" "$scratch/db-syscalls.chroot" ||
  fail "the chroots print different things in plain and --syscalls runs"

if [ "$(id -u)" != 0 ]; then
  note "not root: real root's builds skipped, the runs checked against each other and root's rules"
  mm_expect mm-plain
  mm_expect mm-skip-plain
  mm_expect mm-nohook-plain
  printf '0\n0 0 4755 regular file\n0 0 666 character special file\n0 0 666 character special file\n' |
    diff - "$scratch/db-plain.chroot" || fail "the chroot printed the above instead"
  exit 0
fi

mkdir -p "$scratch/root-cache"
mm_build as_root mm-root "$scratch/root-cache"
mm_build as_root mm-skip-root "$scratch/root-cache" --skip=chroot/mount
mm_build as_root mm-nohook-root "$scratch/root-cache"
db_build as_root db-root
tar --numeric-owner -C "$(tree_of db-root)" -cf - . | tree_listing > "$scratch/db-root.list"
as_root chroot "$(tree_of db-root)" sh -c "$in_chroot" > "$scratch/db-root.chroot" 2>&1 ||
  { cat "$scratch/db-root.chroot" >&2; fail "real root's chroot failed"; }

mm_compare mm-plain mm-root
mm_compare mm-skip-plain mm-skip-root
mm_compare mm-nohook-plain mm-nohook-root
diff "$scratch/db-root.list" "$scratch/db-plain.list" > "$scratch/db.diff" ||
  { head -50 "$scratch/db.diff" >&2; fail "debootstrap's tree differs from real root's"; }
note "debootstrap's tree lists as real root's: $(wc -l < "$scratch/db-root.list") members"
diff "$scratch/db-root.chroot" "$scratch/db-plain.chroot" ||
  fail "the chroot printed the above where real root's printed the other"
note "the chroot prints what real root's prints"
