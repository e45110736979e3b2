#!/usr/bin/env bash
# Drives the bash completion the way bash does (COMP_WORDS, COMP_CWORD, then
# the registered function) and compares COMPREPLY with the expected words.
# Usage: completion_test.sh [path/to/portvane.bash]
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
script=${1:-$here/../../completion/portvane.bash}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

unset PORTVANE_ETC_DIR PORTVANE_STORE_PATH
# shellcheck source=../../completion/portvane.bash
source "$script" || {
  echo "FAIL: cannot source $script"
  exit 1
}

passed=0
failed=0

# check LABEL "WANT" LINE: LINE is the command line up to the cursor; a
# trailing space means the cursor stands on a new, empty word. WANT is the
# expected completions, sorted and joined by single spaces.
check() {
  local label=$1 want=$2 line=$3
  local -a words
  read -r -a words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=(x-stale)
  local func
  func=$(complete -p portvane 2>/dev/null | sed -nE 's/.*-F ([^ ]+).*/\1/p')
  if [[ -z $func ]]; then
    echo "FAIL [$label]: no completion registered for portvane"
    failed=$((failed + 1))
    return
  fi
  "$func" portvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [[ $got == "$want" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL [$label]: line '$line'"
    echo "  want: '$want'"
    echo "  got:  '$got'"
    failed=$((failed + 1))
  fi
}

all_words="add del delete disable edit enable help install list ls restart rm status uninstall update"

# --- command words, options and targets (no store needed) ---
export PORTVANE_ETC_DIR=$tmp/none
check "all command words" "$all_words" "portvane "
check "prefix d" "del delete disable" "portvane d"
check "prefix re" "restart" "portvane re"
check "prefix un" "uninstall" "portvane un"
check "unknown prefix" "" "portvane x"
check "list options" "--json" "portvane list -"
check "ls options" "--json" "portvane ls --j"
check "list after option" "--json" "portvane list --json -"
check "list after positional" "" "portvane list extra -"
check "list after --" "" "portvane list -- -"
check "list without dash" "" "portvane list "
check "add options" "--force --listen-host" "portvane add -"
check "add option prefix" "--listen-host" "portvane add --l"
check "add after --force" "--force --listen-host" "portvane add --force -"
check "add host value" "" "portvane add --listen-host "
check "add after host value" "--force --listen-host" "portvane add --listen-host 127.0.0.1 -"
# bash splits --listen-host=::1 into --listen-host, =, :: and 1.
check "add after host=value" "--force --listen-host" "portvane add --listen-host = :: 1 -"
check "add after IPv6 host" "--force --listen-host" "portvane add --listen-host fe80 :: 1 -"
check "add inside host=value" "" "portvane add --listen-host = -"
check "list after json=value" "--json" "portvane list --json = true -"
check "add after local port" "" "portvane add 8080 -"
check "add positional" "" "portvane add "
check "update targets" "all realm self" "portvane update "
check "update prefix" "self" "portvane update s"
check "update second word" "" "portvane update realm "
for cmd in install status restart uninstall help; do
  check "$cmd takes nothing" "" "portvane $cmd "
done

# --- ports from the rule store ---
mkdir -p "$tmp/etc"
cat >"$tmp/etc/portvane.json" <<'JSON'
{
  "version": 1,
  "defaults": {
    "listen_host": "0.0.0.0",
    "tcp": true,
    "udp": true,
    "log_level": "warn"
  },
  "rules": [
    {
      "id": "8080",
      "listen_host": "0.0.0.0",
      "listen_port": 8080,
      "remote_host": "\"listen_port\": 1234",
      "remote_port": 80,
      "tcp": true,
      "udp": true,
      "enabled": true
    },
    {
      "id": "443",
      "listen_host": "::",
      "listen_port": 443,
      "remote_host": "192.0.2.10",
      "remote_port": 8443,
      "tcp": true,
      "udp": true,
      "enabled": false
    },
    {
      "id": "8080b",
      "listen_host": "127.0.0.1",
      "listen_port": 8080,
      "remote_host": "192.0.2.11",
      "remote_port": 81,
      "tcp": true,
      "udp": true,
      "enabled": false
    }
  ]
}
JSON
export PORTVANE_ETC_DIR=$tmp/etc
for cmd in del rm delete edit enable disable; do
  check "$cmd ports" "443 8080" "portvane $cmd "
done
check "port prefix" "8080" "portvane del 8"
check "port after port" "" "portvane del 443 "
check "update is not a port command" "all realm self" "portvane update "

# An empty PORTVANE_STORE_PATH counts as unset; a set one wins over the
# directory; a compact store with a key in another case is read too.
PORTVANE_STORE_PATH='' check "empty store path" "443 8080" "portvane edit "
printf '{"version":1,"rules":[{"Listen_Port":9000,"remote_host":"a"},{"listen_port" : 22}]}' \
  >"$tmp/compact.json"
PORTVANE_STORE_PATH=$tmp/compact.json check "compact store" "22 9000" "portvane enable "
PORTVANE_STORE_PATH=$tmp/compact.json check "compact store prefix" "9000" "portvane enable 9"

# A missing store completes nothing and is not created (unlike `list`).
export PORTVANE_ETC_DIR=$tmp/missing
check "missing store" "" "portvane del "
if [[ -e $tmp/missing ]]; then
  echo "FAIL [missing store]: completion created $tmp/missing"
  failed=$((failed + 1))
else
  passed=$((passed + 1))
fi

# A store that is not JSON gives no ports and no error.
printf 'not json at all\n' >"$tmp/broken.json"
PORTVANE_STORE_PATH=$tmp/broken.json check "broken store" "" "portvane disable "

echo "$passed passed, $failed failed"
((failed == 0))
