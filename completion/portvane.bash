# bash completion for portvane                               -*- shell-script -*-
#
# Completes the command words, the options of list and add, the targets of
# update, and for the commands that address a rule (del, rm, delete, edit,
# enable, disable) the local ports of the rules in the rule store.
#
# The store is read directly: running `portvane list --json` would create the
# configuration directory and a default store when they are missing, and a
# completion must change nothing on the host. Only grep and sed are used, so
# nothing beyond a base system is needed.

# Prints the listen ports of the rule store, one per line, sorted and unique.
_portvane_ports() {
  local etc=${PORTVANE_ETC_DIR:-/etc/realm}
  local store=${PORTVANE_STORE_PATH:-$etc/portvane.json}
  [[ -f $store && -r $store ]] || return 0
  # A key inside a JSON string has its quotes escaped, so only real members
  # match; the reader accepts the key in any letter case, and so does this.
  grep -oiE '"listen_port"[[:space:]]*:[[:space:]]*[0-9]+' -- "$store" 2>/dev/null |
    sed -E 's/.*:[[:space:]]*//' | sort -nu
}

_portvane() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "install add list ls del rm delete edit enable disable status restart update uninstall help" -- "$cur")
    return 0
  fi

  local cmd=${COMP_WORDS[1]}
  case $cmd in
    del | rm | delete | edit | enable | disable)
      ((COMP_CWORD == 2)) || return 0
      mapfile -t COMPREPLY < <(compgen -W "$(_portvane_ports)" -- "$cur")
      ;;
    update)
      ((COMP_CWORD == 2)) || return 0
      mapfile -t COMPREPLY < <(compgen -W "realm self all" -- "$cur")
      ;;
    list | ls | add)
      # Options come before the first positional word ("--" or a word that
      # does not start with "-" ends them), and --listen-host takes the next
      # word as its value. bash splits a word at "=" and ":" (as in
      # --listen-host=::1): a run of those characters, and the word after
      # such a run, continue the word before them.
      local i word
      for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word =~ ^[=:]+$ || ${COMP_WORDS[i - 1]} =~ ^[=:]+$ ]] && continue
        case $word in
          --) return 0 ;;
          -listen-host | --listen-host) [[ $cmd == add ]] && ((i += 1)) ;;
          -?*) ;;
          *) return 0 ;;
        esac
      done
      # The value of --listen-host is the operator's to type.
      [[ $cmd == add && ($prev == -listen-host || $prev == --listen-host) ]] && return 0
      [[ $prev =~ ^[=:]+$ ]] && return 0
      [[ $cur == -* ]] || return 0
      if [[ $cmd == add ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--force --listen-host" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "--json" -- "$cur")
      fi
      ;;
  esac
  return 0
}

complete -F _portvane portvane
