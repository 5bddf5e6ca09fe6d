#!/usr/bin/env bash
# One version everywhere: CMake's project version, the newest entry of
# debian/changelog, the .TH line of each man page and what the built programs
# print for --version; and each man page carries that changelog entry's date.
# A release changes them together (the message says which disagrees).
#   version_test.sh SOURCE_DIR CMAKE_VERSION TARNWICK TARND
set -uo pipefail
src=$1
cmake_version=$2
tarnwick=$3
tarnd=$4
failed=0
fail() { echo "version: FAIL: $*" >&2; failed=1; }

# The newest entry: "tarnwick (VERSION) DIST; urgency=..." and its trailer line.
changelog=$src/debian/changelog
read -r _ paren _ < "$changelog"
changelog_version=${paren#(}
changelog_version=${changelog_version%)}
trailer=$(grep -m1 '^ -- ' "$changelog")
changelog_date=${trailer##*>  }
release_day=$(date -u -d "$changelog_date" +%Y-%m-%d 2> /dev/null) ||
  { fail "debian/changelog: the date '$changelog_date' of its newest entry is not a date"; release_day=?; }

[ "$changelog_version" = "$cmake_version" ] ||
  fail "debian/changelog says $changelog_version, CMakeLists.txt's project() says $cmake_version"

pages=("$src"/man/*.[1-8])
[ -e "${pages[0]}" ] || fail "no man pages in $src/man"
for page in "${pages[@]}"; do
  name=${page#"$src"/}
  th=$(grep -m1 '^\.TH ' "$page") || { fail "$name has no .TH line"; continue; }
  # .TH TITLE SECTION "DATE" "SOURCE" "MANUAL": the fields as the macro reads them.
  mapfile -t fields < <(printf '%s\n' "${th#.TH }" | xargs -n1 printf '%s\n' 2> /dev/null)
  [ "${fields[3]:-}" = "tarnwick $cmake_version" ] ||
    fail "$name: .TH names '${fields[3]:-}', not 'tarnwick $cmake_version'"
  [ "${fields[2]:-}" = "$release_day" ] ||
    fail "$name: .TH dates it '${fields[2]:-}', not $release_day (the newest debian/changelog entry's date)"
done

for prog in "$tarnwick" "$tarnd"; do
  out=$("$prog" --version 2>&1)
  [ "$out" = "tarnwick version $cmake_version" ] ||
    fail "$(basename "$prog") --version prints '$out', not 'tarnwick version $cmake_version'"
done

[ "$failed" = 0 ] && echo "version: $cmake_version, released $release_day, in CMake, debian/changelog, ${#pages[@]} man pages and both programs"
exit "$failed"
