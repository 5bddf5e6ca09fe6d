# bash completion for tarnwick: its options, a file name after those that
# take one, then the command, whose own completion takes over where
# bash-completion is loaded (file names otherwise).

_tarnwick() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local file_opts='--save-file --load --db --xattr-file --ident-file'
  local flag_opts='--unknown-is-real --syscalls --no-namespace --debug --help --version'
  COMPREPLY=()

  # bash splits "--db=FILE" at the "=" (COMP_WORDBREAKS): the word before the
  # cursor is then "=", or the cursor is on it.
  if [[ $cur == = && " $file_opts " == *" $prev "* ]]; then
    cur='' prev='='
    local opt=${COMP_WORDS[COMP_CWORD - 1]}
  else
    local opt=${COMP_WORDS[COMP_CWORD - 2]:-}
  fi
  if [[ " $file_opts " == *" $prev "* || ($prev == = && " $file_opts " == *" $opt "*) ]]; then
    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
  fi

  # The options end at "--" or at the first word that is not one: there the
  # command begins, and what follows is its own.
  local i=1 word
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -- ]]; then
      ((i++))
      break
    elif [[ " $file_opts " == *" $word "* ]]; then
      if [[ ${COMP_WORDS[i + 1]:-} == = ]]; then ((i += 3)); else ((i += 2)); fi
    elif [[ $word == -* ]]; then
      ((i++))
    else
      break
    fi
  done

  if ((i < COMP_CWORD)); then
    if declare -F _command_offset > /dev/null; then
      _command_offset "$i"
    else
      compopt -o filenames 2> /dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
  elif [[ $cur == -* && ${COMP_WORDS[i - 1]} != -- ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$file_opts $flag_opts" -- "$cur")
  else
    compopt -o filenames 2> /dev/null
    mapfile -t COMPREPLY < <(compgen -c -- "$cur")
  fi
  return 0
}
complete -F _tarnwick tarnwick
