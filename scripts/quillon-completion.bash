# Bash completion for the quillon command-line client. Load it with
#   source scripts/quillon-completion.bash
# (or copy it to /etc/bash_completion.d/quillon).

_quillon() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  if [ "$COMP_CWORD" -gt 0 ]; then prev=${COMP_WORDS[COMP_CWORD-1]}; fi
  local global_flags="--endpoint --api-key --json --version --help"
  local commands="capabilities download process job cancel help"

  # The command is the first word after the global flags; --endpoint and
  # --api-key take the next word unless written with "=".
  local i=1 command="" positionals=0 word
  while [ "$i" -lt "$COMP_CWORD" ]; do
    word=${COMP_WORDS[i]}
    if [ -z "$command" ]; then
      case "$word" in
        -endpoint|--endpoint|-api-key|--api-key) i=$((i + 1)) ;;
        -*) ;;
        *) command=$word ;;
      esac
    else
      case "$word" in
        -name|--name|-folder|--folder|-timeout|--timeout|-header|--header|-settings|--settings|-set|--set) i=$((i + 1)) ;;
        -*) ;;
        *) positionals=$((positionals + 1)) ;;
      esac
    fi
    i=$((i + 1))
  done

  COMPREPLY=()
  # Values are the user's own.
  case "$prev" in
    -endpoint|--endpoint|-api-key|--api-key|-name|--name|-folder|--folder|-timeout|--timeout|-header|--header|-settings|--settings|-set|--set)
      return 0 ;;
  esac

  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$global_flags" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    fi
    return 0
  fi

  local flags=""
  case "$command" in
    download) flags="--name --folder --wait --timeout --header --help" ;;
    process) flags="--settings --set --wait --timeout --help" ;;
    job) flags="--watch --timeout --help" ;;
    capabilities|cancel) flags="--help" ;;
    *) return 0 ;;
  esac
  # Flags stop at the first positional argument.
  if [[ $cur == -* ]] && [ "$positionals" -eq 0 ]; then
    mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
  elif [ "$command" = process ] && [ "$positionals" -eq 0 ]; then
    mapfile -t COMPREPLY < <(compgen -W "extract_audio" -- "$cur")
  fi
  return 0
}

complete -F _quillon quillon
