#!/usr/bin/env bash
# Benchmarks portvane against its peers, by hand (never part of the tests):
#   bash bench/run.sh            builds a Release binary in build-bench first
#   PORTVANE=/path/to/portvane bash bench/run.sh    uses that binary instead
# Prints one Markdown table:
#  (a) listing 10,000 and 100,000 rules: `list` against jq printing the same
#      columns, `list --json` against `jq '.rules'`; wall time and peak RSS;
#      goals: at most 0.25 of jq's time and 0.5 of its memory, and the
#      100,000-rule run costing no more than ~10x (linear) the 10,000-rule one;
#  (b) `add` and `del` on 10,000 rules (fake systemctl, a free port, the real
#      ss): at most 3x the time of `list` on the same store;
#  (c) start-up: `portvane help` against /bin/true: at most 3x.
# Wall times are medians of RUNS runs (default 7), measured in nanoseconds
# around /usr/bin/time, which reports the peak RSS. Everything happens in a
# temporary directory through PORTVANE_ETC_DIR; the host's /etc is never
# touched.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-7}
startup_runs=${STARTUP_RUNS:-300}

# --- tools ---------------------------------------------------------------------
bash scripts/setup.sh jq time python3

if [ -z "${PORTVANE:-}" ]; then
  build=${BENCH_BUILD_DIR:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTVANE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${JOBS:-2}" --target portvane >/dev/null
  PORTVANE=$PWD/$build/src/portvane
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/portvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fakebin"
printf '#!/bin/sh\nexit 0\n' >"$work/fakebin/systemctl"
chmod 755 "$work/fakebin/systemctl"
export PATH="$work/fakebin:/usr/sbin:/usr/bin:/sbin:/bin"
export LANG=C.UTF-8

# A store of $1 rules in the tool's own layout, in $work/etc-$1/portvane.json.
# Ports only go to 65535, so large stores spread over several listen hosts.
make_store() {
  mkdir -p "$work/etc-$1"
  python3 - "$1" "$work/etc-$1/portvane.json" <<'PY'
import json, sys
n, path = int(sys.argv[1]), sys.argv[2]
rules = []
for i in range(n):
    port = 1024 + i % 60000
    rules.append({
        "id": str(port),
        "listen_host": "0.0.0.0" if i < 60000 else "127.0.0.%d" % (2 + i // 60000),
        "listen_port": port,
        "remote_host": "backend-%d.example.net" % (i % 997) if i % 3 else "192.0.2.%d" % (i % 250 + 1),
        "remote_port": 1 + (i * 7) % 65535,
        "tcp": True,
        "udp": True,
        "enabled": i % 5 != 0,
    })
doc = {"version": 1,
       "defaults": {"listen_host": "0.0.0.0", "tcp": True, "udp": True, "log_level": "warn"},
       "rules": rules}
with open(path, "w") as f:
    f.write(json.dumps(doc, indent=2, ensure_ascii=False) + "\n")
PY
}

# Runs the command $runs times; prints "<median wall µs> <median peak RSS KiB>".
measure() {
  local i start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
      echo "failed: $* ($(cat "$work/stderr"))" >&2
      exit 1
    }
    end=$(date +%s%N)
    echo "$(((end - start) / 1000)) $(cut -d' ' -f2 "$work/time")"
  done | python3 -c '
import statistics, sys
rows = [tuple(map(int, l.split())) for l in sys.stdin]
print(int(statistics.median(r[0] for r in rows)), int(statistics.median(r[1] for r in rows)))'
}

fmt_ms() { python3 -c "print(f'{$1/1000:.2f}')"; }
fmt_mib() { python3 -c "print(f'{$1/1024:.1f}')"; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
verdict() { python3 -c "print('met' if $1 <= $2 else 'MISSED')"; }

jq_table='.rules[] | [.id, "\(.listen_host):\(.listen_port)", "\(.remote_host):\(.remote_port)", "TCP/UDP", (if .enabled then "enabled" else "disabled" end)] | @tsv'

echo "| case | rules | portvane ms | portvane MiB | peer | peer ms | peer MiB | time ratio (goal) | memory ratio (goal) |"
echo "|---|---:|---:|---:|---|---:|---:|---|---|"

declare -A list_us
for n in 10000 100000; do
  make_store "$n"
  store=$work/etc-$n/portvane.json
  export PORTVANE_ETC_DIR=$work/etc-$n
  for kind in table json; do
    if [ "$kind" = table ]; then
      read -r pt pm < <(measure "$PORTVANE" list)
      read -r jt jm < <(measure jq -r "$jq_table" "$store")
      peer="jq @tsv"
      cmd="list"
    else
      read -r pt pm < <(measure "$PORTVANE" list --json)
      read -r jt jm < <(measure jq '.rules' "$store")
      peer="jq '.rules'"
      cmd="list --json"
    fi
    list_us[$kind-$n]=$pt
    tr=$(ratio "$pt" "$jt")
    mr=$(ratio "$pm" "$jm")
    echo "| $cmd | $n | $(fmt_ms "$pt") | $(fmt_mib "$pm") | $peer | $(fmt_ms "$jt") | $(fmt_mib "$jm") |" \
      "$tr (≤ 0.25: $(verdict "$tr" 0.25)) | $mr (≤ 0.5: $(verdict "$mr" 0.5)) |"
  done
done

for kind in table json; do
  g=$(ratio "${list_us[$kind-100000]}" "${list_us[$kind-10000]}")
  label=$([ "$kind" = table ] && echo "list" || echo "list --json")
  echo "| $label growth 10k→100k | | ×$g | | | | | ≤ ×12.5 (linear): $(verdict "$g" 12.5) | |"
done

# --- (b) changes on 10,000 rules ---------------------------------------------
export PORTVANE_ETC_DIR=$work/etc-10000
cp "$work/etc-10000/portvane.json" "$work/store-10000.orig"
free_port=""
for p in 40000 40001 40002 45000 50000 55000 60999; do
  if ! ss -Hlntu "sport = :$p" | grep -q .; then
    free_port=$p
    break
  fi
done
[ -n "$free_port" ] || { echo "no free port found" >&2; exit 1; }
list_us_10k=${list_us[table-10000]}
add_rows=""
del_rows=""
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time" "$PORTVANE" add "$free_port" 192.0.2.99 80 >/dev/null
  end=$(date +%s%N)
  add_rows+="$(((end - start) / 1000)) $(cat "$work/time")"$'\n'
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$work/time" "$PORTVANE" del "$free_port" >/dev/null
  end=$(date +%s%N)
  del_rows+="$(((end - start) / 1000)) $(cat "$work/time")"$'\n'
done
cmp -s "$work/etc-10000/portvane.json" "$work/store-10000.orig" ||
  echo "note: the store after add/del differs in layout from the generated one" >&2
for cmd in add del; do
  rows=$([ "$cmd" = add ] && printf '%s' "$add_rows" || printf '%s' "$del_rows")
  read -r ct cm < <(printf '%s' "$rows" | python3 -c '
import statistics, sys
rows = [tuple(map(int, l.split())) for l in sys.stdin if l.strip()]
print(int(statistics.median(r[0] for r in rows)), int(statistics.median(r[1] for r in rows)))')
  r=$(ratio "$ct" "$list_us_10k")
  echo "| $cmd (fake systemctl, real ss) | 10000 | $(fmt_ms "$ct") | $(fmt_mib "$cm") | portvane list | $(fmt_ms "$list_us_10k") | | $r (≤ 3: $(verdict "$r" 3)) | |"
done

# --- (c) start-up --------------------------------------------------------------
loop_us() {
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < startup_runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / 1000 / startup_runs))
}
help_us=$(loop_us "$PORTVANE" help)
true_us=$(loop_us /bin/true)
r=$(ratio "$help_us" "$true_us")
echo "| help (mean of $startup_runs) | | $(fmt_ms "$help_us") | | /bin/true | $(fmt_ms "$true_us") | | $r (≤ 3: $(verdict "$r" 3)) | |"
