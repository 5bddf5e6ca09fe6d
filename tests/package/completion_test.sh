#!/usr/bin/env bash
# The bash completion that the package installs: it offers exactly the
# options that `tarnwick --help` lists, a file name after an option that takes
# one (also as --opt=FILE, which bash splits at the "="), the command after
# the options, and none of tarnwick's options among the command's arguments.
# With "delegated", bash-completion is loaded first, and the command's own
# completion must answer for the command's arguments (skipped, status 77,
# where bash-completion is not installed).
#   completion_test.sh COMPLETION TARNWICK [delegated]
set -uo pipefail
completion=$1
tarnwick=$2
mode=${3:-plain}
failed=0
fail() { echo "completion: FAIL: $*" >&2; failed=1; }

if [ "$mode" = delegated ]; then
  bash_completion=/usr/share/bash-completion/bash_completion
  [ -f "$bash_completion" ] || { echo "completion: skipped: bash-completion is not installed"; exit 77; }
  # Its functions read unset variables.
  set +u
  # shellcheck source=/dev/null
  . "$bash_completion"
fi
# shellcheck source=/dev/null
. "$completion" || { echo "completion: FAIL: $completion does not load" >&2; exit 1; }
declare -F _tarnwick > /dev/null || { echo "completion: FAIL: no _tarnwick function" >&2; exit 1; }
complete -p tarnwick > /dev/null 2>&1 || fail "the function is not bound to tarnwick"

# What the completion offers for a command line, split into words as bash
# splits it; the last word is the one being completed.
offer() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  # Outside a real completion, compopt complains; the offers are the same.
  _tarnwick tarnwick "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2> /dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# The options: those of --help, no more, no fewer.
help_opts=$("$tarnwick" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p' | sort)
[ -n "$help_opts" ] || fail "tarnwick --help lists no options"
offered=$(offer tarnwick --)
if [ "$offered" != "$help_opts" ]; then
  fail "the completion's options differ from tarnwick --help's:"
  diff <(echo "$help_opts") <(echo "$offered") >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch state.db state.db.xattr other

if [ "$mode" = delegated ]; then
  cases=(
    "~--create|tarnwick --db state.db tar --cr"
    "~--from|tarnwick -- chown --fr"
    "~--reference=|tarnwick --syscalls chmod --ref"
    "--syscalls|tarnwick --sy"
  )
else
# Each case: the expected offer (words joined by spaces, sorted; "-" for
# none), then the command line. A word starting with "~" is a pattern that
# must be among the offers instead.
cases=(
  "--save-file --syscalls|tarnwick --s"
  "--db --debug|tarnwick --unknown-is-real --d"
  "state.db state.db.xattr|tarnwick --db st"
  "state.db state.db.xattr|tarnwick --load st"
  "state.db state.db.xattr|tarnwick --db = st"
  "other state.db state.db.xattr|tarnwick --xattr-file ="
  "--syscalls|tarnwick --db state.db --sy"
  "--syscalls|tarnwick --db = state.db --sy"
  "~tar|tarnwick --syscalls ta"
  "~tar|tarnwick -- ta"
  "-|tarnwick -- --sy"
  "-|tarnwick sh --sy"
  "-|tarnwick --db state.db sh -c --sy"
  "state.db state.db.xattr|tarnwick tar -cf st"
)
fi
for c in "${cases[@]}"; do
  want=${c%%|*}
  read -ra line <<< "${c#*|}"
  # A trailing "=" or an empty word to complete is a word of its own.
  [[ ${c#*|} == *" " ]] && line+=("")
  got=$(offer "${line[@]}" | paste -sd ' ')
  case $want in
    "~"*)
      printf '%s\n' $got | grep -qx -- "${want#\~}" || fail "'${c#*|}': '${want#\~}' is not offered (got: ${got:0:80})"
      ;;
    -)
      [ -z "$got" ] || fail "'${c#*|}': offered '$got', not nothing"
      ;;
    *)
      [ "$got" = "$want" ] || fail "'${c#*|}': offered '$got', not '$want'"
      ;;
  esac
done

[ "$failed" = 0 ] && echo "completion ($mode): ${#cases[@]} command lines and the option list agree with tarnwick --help"
exit "$failed"
