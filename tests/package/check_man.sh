#!/usr/bin/env bash
# Renders the manual page the way an operator reads it (man -l, UTF-8, 80
# columns) and checks that troff had no complaint, that no line runs past the
# terminal, and that the page covers every command, file and variable.
# Exits 77 (skipped) when man or groff is not installed.
# Usage: check_man.sh [path/to/portvane.8]
# shellcheck disable=SC2015 # "check && pass || fail": pass always succeeds
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
page=${1:-$here/../../man/portvane.8}
command -v man >/dev/null && command -v groff >/dev/null || {
  echo "man or groff missing (man-db, groff-base): skipped"
  exit 77
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" >"$tmp/out" 2>"$tmp/err"
status=$?
[[ $status == 0 ]] && pass || fail "man -l exited with $status"
[[ ! -s $tmp/err ]] && pass || fail "troff complained: $(cat "$tmp/err")"
plain=$(sed 's/.\x08//g' "$tmp/out")

# Display width (GNU wc -L counts Chinese characters as two columns).
widest=$(printf '%s\n' "$plain" | LC_ALL=C.UTF-8 wc -L)
if ((widest <= 80)); then
  pass
else
  fail "a line is $widest columns wide:"
  while IFS= read -r line; do
    (($(printf '%s' "$line" | LC_ALL=C.UTF-8 wc -L) > 80)) && echo "  $line"
  done <<<"$plain"
fi

expect() {
  local what=$1
  shift
  local word
  for word in "$@"; do
    if grep -qF -- "$word" <<<"$plain"; then pass; else fail "$what '$word' missing"; fi
  done
}
expect heading PORTVANE\(8\) 名称 概要 描述 命令 菜单 文件 环境变量 退出状态 示例
for cmd in install add list ls del rm delete edit enable disable status restart update uninstall help; do
  grep -qE "(^|[ {|])$cmd([ |}]|$)" <<<"$plain" && pass || fail "command $cmd missing"
done
expect option --force --listen-host --json "update [realm|self|all]"
expect "menu item" "1    查看转发规则" "10   卸载" "0    退出"
expect file /etc/realm/portvane.json /etc/realm/config.toml /etc/systemd/system/realm.service \
  /usr/local/bin/realm /usr/local/bin/portvane "<规则库>.lock"
expect variable PORTVANE_ETC_DIR PORTVANE_STORE_PATH PORTVANE_RENDER_PATH PORTVANE_BIN_DIR \
  PORTVANE_REALM_BIN PORTVANE_PORTVANE_BIN PORTVANE_SERVICE_PATH PORTVANE_REALM_RELEASE_BASE \
  TMPDIR HTTPS_PROXY https_proxy NO_PROXY SSL_CERT_FILE SSL_CERT_DIR

finish
