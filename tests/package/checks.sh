# Counting helpers shared by the package checks (sourced, not run):
# `check && pass || fail "why"` per assertion, `finish` to print the tally and
# exit with 0 only when nothing failed.
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
finish() {
  echo "$passed passed, $failed failed"
  ((failed == 0))
  exit
}
