#!/usr/bin/env bash
# What live web-view viewers cost the message ports: headless Quillmere with 20 viewers on its
# web view's live stream (19 reading, 1 that never reads) beside the same program whose web view
# has none, both with their history, on loopback:
#
#   bench/app/webview.sh [build dir]     (default: build, a build without sanitizers)
#
# Figures: keep-alive POST echo requests/s of each and their ratio at 10 and 100 connections
# (DURATION, default 3, seconds of wrk per point; the median of ROUNDS, default 3, rounds taking
# turns; target >= 0.9); a burst of 10,000 POSTs (pipelined over 10 connections) and the time
# until each of 20 further reading viewers has the last one (target <= 2 s); resident memory of
# each program at the end (target: with viewers <= without + 32 MiB). Both programs are stopped
# by PID at the end.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
duration="${DURATION:-3}"
rounds="${ROUNDS:-3}"
quillmere_bin="$build/quillmere"
post_lua="$here/../hpsocket/post.lua"
viewers_py="$here/webview_viewers.py"

source "$here/../lib.sh"
bench_require wrk
[ -x "$quillmere_bin" ] || { echo "webview.sh: $quillmere_bin is missing" >&2; exit 1; }
bench_start

# start <name>: headless Quillmere from $work/<name> with its web view; sets pid, port, web_port
# and token.
start() {
  local name=$1
  mkdir -p "$work/$name"
  cp "$quillmere_bin" "$work/$name/quillmere"
  "$work/$name/quillmere" --headless --bind 127.0.0.1 --port 0 --web-port 0 \
    --clock-url http://127.0.0.1:1/ --log-dir "$work/$name" >/dev/null 2>"$work/$name/stderr" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do grep -q 'token=' "$work/$name/stderr" 2>/dev/null && break; sleep 0.05; done
  port="$(sed -n 's/^quillmere: listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/$name/stderr")"
  web_port="$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/#token=.*|\1|p' "$work/$name/stderr")"
  token="$(sed -n 's|.*/#token=\([0-9a-f]*\)$|\1|p' "$work/$name/stderr")"
  [ -n "$port" ] && [ -n "$web_port" ] ||
    { echo "webview.sh: $name did not start" >&2; cat "$work/$name/stderr" >&2; exit 1; }
}
start viewers
v_pid=$pid v_port=$port v_web=$web_port v_token=$token
start plain
p_pid=$pid p_port=$port

/usr/bin/python3 "$viewers_py" hold "$v_web" "$v_token" 20 1 >"$work/hold.out" &
hold_pid=$!
pids+=("$hold_pid")
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$v_web/healthz" | grep -q '"viewers":20,' && break
  sleep 0.05
done
echo "Web view: keep-alive POST echo with 20 live viewers (1 not reading) beside none;" \
  "$(nproc) cores, median of $rounds rounds of ${duration}s per point"
printf '%11s %12s %12s %7s\n' connections "20 viewers" "no viewers" ratio
for c in 10 100; do
  all_v=() all_p=() all_r=()
  for round in $(seq "$rounds"); do
    if (( round % 2 )); then
      v="$(wrk_rps "http://127.0.0.1:$v_port/" "$c" "$duration" -s "$post_lua")"
      p="$(wrk_rps "http://127.0.0.1:$p_port/" "$c" "$duration" -s "$post_lua")"
    else
      p="$(wrk_rps "http://127.0.0.1:$p_port/" "$c" "$duration" -s "$post_lua")"
      v="$(wrk_rps "http://127.0.0.1:$v_port/" "$c" "$duration" -s "$post_lua")"
    fi
    all_v+=("$v") all_p+=("$p") all_r+=("$(ratio "$v" "$p")")
  done
  printf '%11s %12.0f %12.0f %7s\n' "$c" "$(median "${all_v[@]}")" "$(median "${all_p[@]}")" \
    "$(median "${all_r[@]}")"
done
echo "   target: ratio >= 0.9 at 10 and 100 connections"
echo "   viewers left on the stream: $(curl -s "http://127.0.0.1:$v_web/healthz" |
  sed -n 's/.*"viewers":\([0-9]*\).*/\1/p') of 20 (the one not reading is dropped)"

echo "Burst: 10,000 POSTs, then until each of 20 more reading viewers has the last one"
/usr/bin/python3 "$viewers_py" burst "$v_web" "$v_token" 20 "$v_port" 10000 | sed 's/^/   /'
echo "   target: all_viewers_s <= 2"

sleep 1
v_rss="$(rss_kib "$v_pid")" p_rss="$(rss_kib "$p_pid")"
echo "Resident memory: with viewers $(( v_rss / 1024 )) MiB, without $(( p_rss / 1024 )) MiB," \
  "difference $(( (v_rss - p_rss) / 1024 )) MiB (target <= 32)"
kill -TERM "$hold_pid"
wait "$hold_pid" 2>/dev/null || true
echo "   the reading viewers read: $(cat "$work/hold.out")"
