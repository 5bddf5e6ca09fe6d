# Sourced by the chroot tests: what they share.
#   chroot_setup NAME TARNWICK CACHE
#                  checks the mirror and user namespaces (or skips), makes
#                  $scratch, and sets as_ordinary / as_root: the ordinary
#                  user (uid 65534 when run as root, else the caller) and
#                  real root, each with the same clean environment;
#   bg NAME CMD... / bg_wait
#                  runs builds side by side, at most $par at once, and fails
#                  naming those that failed;
#   reference_dir [MORE]
#                  where real root's outputs of this script are kept for the
#                  mirror's current snapshot and MORE (empty: not kept);
#   log_normal F NAME
#                  a build's log with what changes from run to run made
#                  constant: times, rates, temporary names, the build's
#                  name, descriptor numbers (they follow what the test
#                  inherited), a squashfs image's compressed sizes (they
#                  follow its files' times);
#   log_compare A B WHAT
#                  two normalised logs equal, apart from the lines listed
#                  in by-design;
#   env_messages F fails on any message of the environment itself in F.
# Needs skip (exit 77) and the caller's name in $test_name.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
by_design=$here/by-design

note() { echo "$test_name: $*"; }
fail() {
  echo "$test_name: FAIL: $*" >&2
  echo "$test_name: kept $scratch for inspection" >&2
  trap - EXIT
  kill $(jobs -p) 2> /dev/null || true
  exit 1
}

chroot_setup() {
  test_name=$1
  tarnwick=$(realpath "$2")
  mkdir -p "$3"
  cache=$(realpath "$3")
  . "$here/../fresh/mirror.sh"
  fresh_mirror
  # The chroots need the run's own user namespace.
  unshare --user true 2> /dev/null || skip "unprivileged user namespaces are refused here"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarn-$test_name.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  chmod 755 "$scratch"
  if [ "$(id -u)" = 0 ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    user_uid=65534
    "${as_user[@]}" unshare --user true 2> /dev/null ||
      skip "unprivileged user namespaces are refused to uid 65534"
  else
    as_user=()
    user_uid=$(id -u)
  fi
  "${as_user[@]}" test -x "$tarnwick" || fail "$tarnwick is not executable by uid $user_uid"
  mkdir -p "$cache" "$scratch/home" "$scratch/user" "$scratch/root"
  [ "$(id -u)" != 0 ] || chown "$user_uid" "$scratch" "$cache" "$scratch/home" "$scratch/user"
  export SOURCE_DATE_EPOCH=1700000000
  env_of_run=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/home" LC_ALL=C.UTF-8
    TZ=UTC SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" TMPDIR="$scratch/user")
  local name
  for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
    [ -z "${!name:-}" ] || env_of_run+=("$name=${!name}")
  done
  par=$(nproc)
  [ "$par" -le 4 ] || par=4
}
as_ordinary() { "${as_user[@]}" env -i "${env_of_run[@]}" "$@"; }
as_root() { env -i "${env_of_run[@]}" TMPDIR="$scratch/root" "$@"; }

bg_names=()
bg() {
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do wait -n || true; done
  # A job's status goes to a file: wait -n may have reaped it already.
  (
    r=1
    if "$@"; then r=0; fi
    echo $r > "$scratch/$name.rc"
  ) &
  bg_names+=("$name")
}
bg_wait() {
  wait
  local name failed=()
  for name in "${bg_names[@]}"; do
    [ "$(cat "$scratch/$name.rc" 2> /dev/null)" = 0 ] || failed+=("$name")
  done
  bg_names=()
  [ ${#failed[@]} -eq 0 ] || fail "failed: ${failed[*]}"
}

# Real root's builds are kept per mirror snapshot (the release file's
# digest), per tool versions and per this test's own files, per the scratch
# name's length (logs in the trees name it), and per what the caller adds
# (the package cache that the builds start from: their logs tell what they
# downloaded); a new snapshot builds them anew. Without the release file nothing is kept.
reference_dir() {
  local release key
  release=$(python3 - "$mirror/dists/$suite/InRelease" <<'EOF' 2> /dev/null
import hashlib, sys, urllib.request
print(hashlib.sha256(urllib.request.urlopen(sys.argv[1], timeout=30).read()).hexdigest())
EOF
  ) || return 0
  key=$( {
    echo "$release ${#scratch} $(uname -m)"
    echo "${1:-}"
    dpkg-query -W mmdebstrap debootstrap live-build apt dpkg 2> /dev/null
    cat "$here/common.sh" "$here/$test_name.sh"
  } | sha256sum | cut -c1-16)
  echo "$cache/reference/$test_name-$key"
}
# reference_keep DIR: the new reference replaces every older one of this test.
reference_keep() {
  local tmp=$1 final=$2 old
  for old in "$cache/reference/$test_name"-*; do
    [ "$old" = "$final" ] || [ "$old" = "$tmp" ] || rm -rf "$old"
  done
  mv "$tmp" "$final"
}

log_normal() {
  local name=$2
  tr -d '\r' < "$1" | sed -E \
    -e "s#$cache#CACHE#g" \
    -e "s#$scratch#SCRATCH#g" \
    -e "s#SCRATCH/(user|root)/#SCRATCH/TMP/#g" \
    -e "s#$name#NAME#g" \
    -e 's#^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\] ##' \
    -e 's#(mmdebstrap|tmp)\.[A-Za-z0-9_]{6,}#\1.X#g' \
    -e 's#success in [0-9.]+ seconds#success in N seconds#' \
    -e 's#--status-fd [0-9]+#--status-fd N#' \
    -e 's#[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [A-Z]+ [0-9]{4}#DATE#g' \
    -e 's#^(Fetched [0-9.,]+ [kMG]?B) in .*#\1#' \
    -e 's#^(.* table size|Filesystem size) [0-9.]+ (K?bytes) \([0-9.]+ [KM]bytes\)#\1 N \2#' \
    -e 's#^(\s+)[0-9.]+% of uncompressed#\1N% of uncompressed#' \
    -e 's#(\(Reading database \.\.\. )+#(Reading database ... #g' \
    -e 's#\(Reading database \.\.\. [0-9]+%##g'
}

# by-design holds the lines that differ by design, one extended regular
# expression a line after a tag: "log RE" lines are dropped from both logs,
# "unordered RE" lines are compared as a set, not by place.
by_design_res() { sed -n "s/^$1 //p" "$by_design"; }
log_compare() {
  local a=$1 b=$2 what=$3 drop unordered
  drop=$(by_design_res log | paste -sd'|')
  unordered=$(by_design_res unordered | paste -sd'|')
  for f in "$a" "$b"; do
    {
      grep -Ev "${drop:-^\$^}|${unordered:-^\$^}" "$f" || true
      echo "-- lines whose place is not fixed:"
      grep -E "${unordered:-^\$^}" "$f" | sort || true
    } > "$f.cmp"
  done
  diff "$a.cmp" "$b.cmp" > "$scratch/log.diff" ||
    { head -40 "$scratch/log.diff" >&2; fail "$what: the logs differ (above: < real root's, > ours)"; }
}

env_messages() {
  ! grep -E -i 'LD_PRELOAD|ld\.so|tarnwick|libtarnwick|utab|supervisor' "$1" > "$scratch/env.msg" ||
    { cat "$scratch/env.msg" >&2; fail "$2: the environment's own messages in the log"; }
}
