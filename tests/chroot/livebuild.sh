#!/usr/bin/env bash
# A small live image made with live-build as an ordinary user under the
# wrapper, against real root's same build, with live-build's own settings
# but for a minimal package list (ping, with its capability) and no kernel:
#   - lb config, lb bootstrap and lb chroot: the chroot tree lists what real
#     root's lists (tar --numeric-owner, times apart);
#   - then the whole lb build: it stops where real root's stops (without a
#     kernel, at the boot loader's step), with the same status and the same
#     stages done, and the image's file system (filesystem.squashfs) lists
#     what real root's lists;
#   - live-build's output of both equals real root's, apart from the lines
#     listed in by-design beside this script, and holds no message of the
#     environment itself;
# under plain tarnwick and under --syscalls. The packages come from the
# mirror that apt uses here, kept in CACHE between runs and handed to
# live-build's own package cache; real root's build is kept there too, per
# mirror snapshot. Without the mirror, live-build, squashfs-tools or user
# namespaces the test is skipped (status 77) with the reason; without root
# the two runs are checked against each other.
#   livebuild.sh TARNWICK CACHE
set -euo pipefail

skip() {
  echo "livebuild: SKIPPED: $*"
  exit 77
}
. "$(dirname "$0")/common.sh"
command -v lb > /dev/null || skip "live-build is not installed"
command -v unsquashfs > /dev/null || skip "squashfs-tools is not installed"
[ -x /usr/sbin/debootstrap ] || skip "debootstrap is not installed"
chroot_setup livebuild "$1" "$2"
pkgs=$cache/livebuild
mkdir -p "$pkgs/bootstrap" "$pkgs/chroot" "$pkgs/binary"
[ "$(id -u)" != 0 ] || chown -R "$user_uid" "$pkgs"

lb_config="lb config --distribution $suite --architectures $(dpkg --print-architecture) \
  --mirror-bootstrap $mirror --mirror-chroot $mirror --mirror-binary $mirror \
  --security false --updates false --apt-recommends false \
  --linux-packages none --firmware-chroot false --firmware-binary false \
  --memtest none --win32-loader false --zsync false --checksums none \
  && echo iputils-ping > config/package-lists/small.list.chroot"

# Real root's build runs with a PID namespace (and /proc) of its own: on this
# machine real root may not look at the host's first process, where root on
# an ordinary host may, and the run's first process is the user's own. In
# the chroot, systemctl (invoke-rc.d's runlevel) tells a chroot by it.
as_root_pid() { as_root unshare --pid --fork --mount-proc "$@"; }

tree_listing() {
  # Times and the tar header's own fields apart, one line per member.
  tar --numeric-owner -tvf - | awk '{ $4 = ""; $5 = ""; print }' | sort
}

# lb_run WHO NAME [WRAPPER...]: the config and the chroot, its listing, then
# the whole build. The directories' names are of one length: files in the
# tree name them.
lb_run() {
  local who=$1 name=$2
  shift 2
  local dir=$scratch/$name wrap=() kind rc=0
  [ $# -eq 0 ] || wrap=("$@" --db "$scratch/$name.db")
  mkdir -p "$dir/cache"
  for kind in bootstrap chroot binary; do
    cp -r "$pkgs/$kind" "$dir/cache/packages.$kind"
  done
  [ "$(id -u)" != 0 ] || [ "$who" = as_root_pid ] || chown -R "$user_uid" "$dir"
  note "lb config, lb bootstrap, lb chroot ($name)"
  "$who" "${wrap[@]}" sh -c "cd $dir && $lb_config && lb bootstrap && lb chroot" > "$scratch/$name.raw" 2>&1 ||
    { tail -30 "$scratch/$name.raw" >&2; fail "lb bootstrap or lb chroot ($name) failed"; }
  "$who" "${wrap[@]}" tar --numeric-owner -C "$dir/chroot" -cf - . | tree_listing > "$scratch/$name.list"
  note "lb build ($name)"
  "$who" "${wrap[@]}" sh -c "cd $dir && lb build" >> "$scratch/$name.raw" 2>&1 || rc=$?
  {
    echo "status $rc"
    ls "$dir/.build"
  } > "$scratch/$name.stages"
  [ -e "$dir/binary/live/filesystem.squashfs" ] ||
    { tail -30 "$scratch/$name.raw" >&2; fail "lb build ($name) made no filesystem.squashfs"; }
  unsquashfs -lln "$dir/binary/live/filesystem.squashfs" |
    sed -E 's/ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} / /' | sort > "$scratch/$name.squashfs"
  sed "s#$dir#LBDIR#g" "$scratch/$name.raw" | log_normal /dev/stdin "$name" > "$scratch/$name.log"
}

# Every run starts from the same package cache, so that their logs download
# the same; a reference is kept for that cache's contents too.
reference=
[ "$(id -u)" != 0 ] || reference=$(reference_dir "$(ls -R "$pkgs")")
bg lb-p lb_run as_ordinary lb-p "$tarnwick"
bg lb-s lb_run as_ordinary lb-s "$tarnwick" --syscalls
if [ "$(id -u)" = 0 ] && [ -z "$reference" -o ! -d "$reference" ]; then
  bg lb-r lb_run as_root_pid lb-r
fi
bg_wait
for kind in bootstrap chroot binary; do
  find "$scratch"/lb-?/cache/packages.$kind -name '*.deb' -exec cp -n -t "$pkgs/$kind/" {} +
done
[ "$(id -u)" != 0 ] || chown -R "$user_uid" "$pkgs"

for name in lb-p lb-s; do
  env_messages "$scratch/$name.log" "$name"
done

# One run against another: the chroot's listing, how far lb build got, the
# image's listing, and the log.
lb_compare() {
  local a=$1 b=$2 ext from
  from=$scratch
  [ -e "$scratch/$a.log" ] || from=$reference
  for ext in list stages squashfs; do
    diff "$from/$a.$ext" "$scratch/$b.$ext" > "$scratch/$a-$b.diff" ||
      { head -50 "$scratch/$a-$b.diff" >&2; fail "live-build: the $ext of $b differs from $a's (< theirs, > ours)"; }
  done
  log_compare "$from/$a.log" "$scratch/$b.log" "live-build ($a, $b)"
  note "$a = $b: chroot of $(wc -l < "$scratch/$b.list") members, image of" \
    "$(wc -l < "$scratch/$b.squashfs"), lb build's $(head -1 "$scratch/$b.stages") after" \
    "$(($(wc -l < "$scratch/$b.stages") - 1)) stages, logs equal"
}

if [ "$(id -u)" != 0 ]; then
  note "not root: real root's build skipped, the two runs checked against each other"
  lb_compare lb-p lb-s
  exit 0
fi
if [ -n "$reference" ] && [ ! -d "$reference" ]; then
  mkdir -p "$reference.new"
  cp "$scratch"/lb-r.{list,stages,squashfs,log} "$reference.new/"
  reference_keep "$reference.new" "$reference"
  note "real root's build kept in $reference"
elif [ -n "$reference" ]; then
  note "real root's build from $reference"
fi
lb_compare lb-r lb-p
lb_compare lb-r lb-s
