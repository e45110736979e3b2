#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (build-fuzz), replays the saved
# crash reproducers of fuzz/regressions/<target>/, then fuzzes each target
# for the given number of seconds (default 30) from its committed corpus
# fuzz/corpus/<target>/. The corpus is copied to a temporary directory first,
# so the run never changes the tree. Exits non-zero on any crash; a new
# crash's input is kept in the temporary directory, whose path is printed.
#   bash scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${JOBS:-$(nproc)}

# --- install what is missing -------------------------------------------------
# GCC has no libFuzzer, and older clang cannot compile libstdc++-12's
# <expected>; zlib is for the archive target's own compression.
bash scripts/setup.sh clang-19 libclang-rt-19-dev zlib1g-dev

# --- build -------------------------------------------------------------------
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-19 -DPORTVANE_FUZZ=ON -DPORTVANE_TESTS=OFF \
  -DPORTVANE_WERROR=ON >/dev/null
targets=()
for f in fuzz/*_fuzzer.cpp; do
  targets+=("$(basename "$f" _fuzzer.cpp)")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}"

work=$(mktemp -d "${TMPDIR:-/tmp}/portvane-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  fuzzer=$PWD/$build/fuzz/${t}_fuzzer
  # Every saved reproducer must pass now: a fixed fault stays fixed.
  regressions=(fuzz/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$fuzzer" "${regressions[@]}" >"$work/$t.regressions.log" 2>&1; then
      echo "== $t: a saved reproducer fails again, see $work/$t.regressions.log" >&2
      failed+=("$t")
      continue
    fi
    echo "== $t: ${#regressions[@]} saved reproducers pass" >&2
  fi
  mkdir -p "$work/$t/corpus" "$work/$t/crashes"
  cp -r fuzz/corpus/"$t"/. "$work/$t/corpus/"
  start=$SECONDS
  if (cd "$work/$t" && "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/$t/crashes/" corpus >"$work/$t.log" 2>&1); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    echo "== $t: $((SECONDS - start)) s, ${runs:-?} inputs, no crash" >&2
  else
    echo "== $t: CRASH after $((SECONDS - start)) s; log $work/$t.log, input in $work/$t/crashes/" >&2
    grep -E '^(==[0-9]+==ERROR|.*check failed|SUMMARY)' "$work/$t.log" | head -5 >&2 || true
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (kept in $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzzing: ${#targets[@]} targets, ${seconds} s each, no crash" >&2
