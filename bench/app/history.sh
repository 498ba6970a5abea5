#!/usr/bin/env bash
# What keeping the message history costs the program: keep-alive POST echo of headless
# Quillmere with its history (an SQLite file in the scratch folder) beside the same program with
# --no-history, on loopback. run.sh runs it as its part 4; it also runs alone:
#
#   bench/app/history.sh [build dir]     (default: build, a build without sanitizers)
#
# Both servers start from copies in a scratch folder and are stopped by PID at the end. Figures,
# with DURATION (default 3) seconds of wrk per point, each the median of ROUNDS (default 3)
# rounds that take turns between the two (the order swapped every round, so a passing load on
# the machine hits them alike), at 10 and 100 connections: requests/s of each, their ratio
# (target >= 0.9), and the CPU time each spends per request, all its threads, whose difference is
# what a message costs the history (its record, the queue and the writer). Last, the messages
# the history kept against the requests answered, and any "not kept" line it wrote.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
duration="${DURATION:-3}"
rounds="${ROUNDS:-3}"
quillmere_bin="$build/quillmere"
post_lua="$here/../hpsocket/post.lua"

source "$here/../lib.sh"
bench_require wrk python3
[ -x "$quillmere_bin" ] || { echo "history.sh: $quillmere_bin is missing" >&2; exit 1; }
bench_start

# start <name> [options...]: starts headless Quillmere from $work/<name>; sets pid and port.
start() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  cp "$quillmere_bin" "$work/$name/quillmere"
  "$work/$name/quillmere" --headless --bind 127.0.0.1 --port 0 --clock-url http://127.0.0.1:1/ \
    "$@" >/dev/null 2>"$work/$name/stderr" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do grep -q 'listening on' "$work/$name/stderr" 2>/dev/null && break; sleep 0.05; done
  port="$(sed -n 's/^quillmere: listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/$name/stderr")"
  [ -n "$port" ] || { echo "history.sh: $name did not start" >&2; cat "$work/$name/stderr" >&2; exit 1; }
}
start on --history "$work/on/history.sqlite3"
on_pid=$pid on_port=$port
start off --no-history
off_pid=$pid off_port=$port

# us_per_request <requests per CPU-second>
us_per_request() { awk -v r="$1" 'BEGIN { printf "%.1f\n", (r > 0 ? 1e6 / r : 0) }'; }

echo "History on and off: keep-alive POST echo, 5-byte body, $(nproc) cores, median of $rounds" \
  "rounds of ${duration}s per point"
printf '%11s %10s %10s %7s %12s %12s %12s\n' connections "history" "--no-hist" "ratio" \
  "us/req on" "us/req off" "us/message"
answered=0
for c in 10 100; do
  all_on=() all_off=() all_ratio=() all_on_us=() all_off_us=() all_cost=()
  for round in $(seq "$rounds"); do
    if (( round % 2 )); then
      read -r on on_cpu < <(wrk_rps_cpu "$on_pid" "http://127.0.0.1:$on_port/" "$c" "$duration" -s "$post_lua")
      read -r off off_cpu < <(wrk_rps_cpu "$off_pid" "http://127.0.0.1:$off_port/" "$c" "$duration" -s "$post_lua")
    else
      read -r off off_cpu < <(wrk_rps_cpu "$off_pid" "http://127.0.0.1:$off_port/" "$c" "$duration" -s "$post_lua")
      read -r on on_cpu < <(wrk_rps_cpu "$on_pid" "http://127.0.0.1:$on_port/" "$c" "$duration" -s "$post_lua")
    fi
    answered="$(awk -v a="$answered" -v r="$on" -v d="$duration" 'BEGIN { printf "%.0f", a + r * d }')"
    on_us="$(us_per_request "$on_cpu")" off_us="$(us_per_request "$off_cpu")"
    all_on+=("$on") all_off+=("$off") all_ratio+=("$(ratio "$on" "$off")")
    all_on_us+=("$on_us") all_off_us+=("$off_us")
    all_cost+=("$(awk -v a="$on_us" -v b="$off_us" 'BEGIN { printf "%.1f\n", a - b }')")
  done
  printf '%11s %10.0f %10.0f %7s %12s %12s %12s\n' "$c" "$(median "${all_on[@]}")" \
    "$(median "${all_off[@]}")" "$(median "${all_ratio[@]}")" "$(median "${all_on_us[@]}")" \
    "$(median "${all_off_us[@]}")" "$(median "${all_cost[@]}")"
done
echo "   target: ratio >= 0.9 at 10 and 100 connections"
kill -TERM "$on_pid"
wait "$on_pid" 2>/dev/null || true
kept="$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM messages").fetchone()[0])' \
  "$work/on/history.sqlite3")"
size="$(stat -c %s "$work/on/history.sqlite3")"
echo "   kept $kept messages of about $answered answered (wrk's count), file $(( size >> 20 )) MiB;" \
  "told: $(grep -c 'not kept' "$work/on/stderr" || true) 'not kept' lines"
grep 'not kept' "$work/on/stderr" | tail -n 3 || true
