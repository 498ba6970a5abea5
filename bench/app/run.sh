#!/usr/bin/env bash
# Quillmere's throughput and memory, headless and with its window, against nginx on loopback.
#
#   bench/app/run.sh [build dir]     (default: build; a build without sanitizers holding
#                                     quillmere, quillmere_window_started and
#                                     hpsocket_idle_clients)
#
# Everything runs on 127.0.0.1 at free ports and is stopped by PID at the end:
#   - nginx with one worker answers every request with 200 and the 5-byte body "hello", and on a
#     second port is the clock server whose Date header stamps Quillmere's run log (204, no
#     body, so wrk can time HEAD requests to it);
#   - Quillmere headless (standard output to /dev/null), and Quillmere with its window on a
#     virtual display (Xvfb), both started from copies in a scratch directory so their run logs
#     land there.
# Figures, with DURATION (default 3) seconds of wrk per point, each the median of ROUNDS (default
# 3) rounds that take turns between the servers, so a passing load on the machine hits them alike:
#   1. keep-alive POST echo (5-byte body) at 10, 100 and 1000 connections: nginx, headless,
#      window, and for scale the engine's own echo server from bench/hpsocket (the same engine,
#      body record and pool hop without Quillmere's decoding and output), with the ratios (medians
#      of the rounds' ratios) and nginx's and headless Quillmere's requests per CPU-second of their
#      own process; targets: headless >= 1.0 x nginx, per CPU-second >= 0.8 x nginx's at 10 and
#      100 connections, window >= 0.8 x headless; then one connection's median latency, target
#      <= 1.3 x nginx's;
#   2. GET (each one a run-log line, so a clock request to nginx under the run log's lock, on
#      the clock's kept connection) against nginx's serial HEAD rate with one keep-alive
#      connection, target >= 0.8, and beside it the serial HEAD rate on new connections;
#   3. resident memory of headless Quillmere holding IDLE (default 10000) idle keep-alive
#      connections (the engine's idle client from bench/hpsocket), beside nginx holding as many;
#   4. the message history's cost: POST echo with it and with --no-history (history.sh).
# Each Quillmere keeps its history in its own scratch folder.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
duration="${DURATION:-3}"
rounds="${ROUNDS:-3}"
idle="${IDLE:-10000}"
quillmere_bin="$build/quillmere"
window_bin="$build/bench/app/quillmere_window_started"
clients_bin="$build/bench/hpsocket/hpsocket_idle_clients"
echo_bin="$build/bench/hpsocket/hpsocket_echo_server"
post_lua="$here/../hpsocket/post.lua"

source "$here/../lib.sh"
bench_require wrk nginx Xvfb curl python3
for bin in "$quillmere_bin" "$window_bin" "$clients_bin" "$echo_bin"; do
  [ -x "$bin" ] || { echo "run.sh: $bin is missing; build the default preset first" >&2; exit 1; }
done
bench_start

# Waits for "quillmere: listening on 127.0.0.1:<port>" in $1 and prints the port.
listening_port() {
  for _ in $(seq 200); do
    grep -q 'listening on' "$1" 2>/dev/null && break
    sleep 0.05
  done
  sed -n 's/^quillmere: listening on .*:\([0-9][0-9]*\)$/\1/p' "$1"
}

# rps <url> <connections> [wrk options...]: requests per second over DURATION seconds.
rps() {
  local url=$1 connections=$2
  shift 2
  wrk_rps "$url" "$connections" "$duration" "$@"
}

# --- nginx: one worker; the POST peer and the clock server -----------------------------------
nginx_port="$(free_port)"
clock_port="$(free_port)"
start_nginx "$(( idle + 500 ))" "  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 \"hello\"; }
  }
  server {
    listen 127.0.0.1:$clock_port;
    location / { return 204; }
  }"
clock_url="http://127.0.0.1:$clock_port/"
wait_for_url "$clock_url"

# --- Quillmere headless ------------------------------------------------------------------------
mkdir -p "$work/headless"
cp "$quillmere_bin" "$work/headless/quillmere"
"$work/headless/quillmere" --headless --bind 127.0.0.1 --port 0 --clock-url "$clock_url" \
  --history "$work/headless/history.sqlite3" >/dev/null 2>"$work/headless/stderr" &
headless_pid=$!
pids+=("$headless_pid")
headless_port="$(listening_port "$work/headless/stderr")"
[ -n "$headless_port" ] || { echo "run.sh: headless Quillmere did not start" >&2; cat "$work/headless/stderr" >&2; exit 1; }

# --- Quillmere with its window on a virtual display ------------------------------------------
exec 4>"$work/display"
Xvfb -displayfd 4 -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
exec 4>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"
mkdir -p "$work/window"
cp "$window_bin" "$work/window/quillmere"
DISPLAY="$display" "$work/window/quillmere" --bind 127.0.0.1 --port 0 --clock-url "$clock_url" \
  --history "$work/window/history.sqlite3" >/dev/null 2>"$work/window/stderr" &
pids+=($!)
window_port="$(listening_port "$work/window/stderr")"
[ -n "$window_port" ] || { echo "run.sh: Quillmere's window did not start" >&2; cat "$work/window/stderr" >&2; exit 1; }

# --- the engine's echo server ------------------------------------------------------------------
"$echo_bin" 0 >"$work/echo.out" &
pids+=($!)
for _ in $(seq 100); do grep -q READY "$work/echo.out" 2>/dev/null && break; sleep 0.05; done
echo_port="$(awk '/READY/ {print $2}' "$work/echo.out")"

echo "Quillmere against nginx (1 worker) on loopback, $(nproc) cores," \
  "median of $rounds rounds of ${duration}s per point"
echo
echo "1. keep-alive POST echo, 5-byte body (requests/s; ratios are medians of the rounds' ratios;"
echo "   req/CPU-s is requests per second of the server's own CPU time, all its threads)"
printf '%11s %9s %9s %9s %9s %7s %7s %7s %12s %12s %7s\n' connections nginx headless window \
  "echo" "hl/ngx" "win/hl" "hl/echo" "nginx/CPU-s" "hl/CPU-s" "ratio"
for c in 10 100 1000; do
  all_theirs=() all_ours=() all_window=() all_echo=() all_ratio=() all_wratio=() all_eratio=()
  all_theirs_cpu=() all_ours_cpu=() all_cpu_ratio=()
  for _ in $(seq "$rounds"); do
    read -r theirs theirs_cpu < <(wrk_rps_cpu "$nginx_pid" "http://127.0.0.1:$nginx_port/" "$c" \
                                   "$duration" -s "$post_lua")
    read -r ours ours_cpu < <(wrk_rps_cpu "$headless_pid" "http://127.0.0.1:$headless_port/" "$c" \
                               "$duration" -s "$post_lua")
    window="$(rps "http://127.0.0.1:$window_port/" "$c" -s "$post_lua")"
    echo_rps="$(rps "http://127.0.0.1:$echo_port/" "$c" -s "$post_lua")"
    all_theirs+=("$theirs") all_ours+=("$ours") all_window+=("$window") all_echo+=("$echo_rps")
    all_theirs_cpu+=("$theirs_cpu") all_ours_cpu+=("$ours_cpu")
    all_ratio+=("$(ratio "$ours" "$theirs")") all_wratio+=("$(ratio "$window" "$ours")")
    all_eratio+=("$(ratio "$ours" "$echo_rps")") all_cpu_ratio+=("$(ratio "$ours_cpu" "$theirs_cpu")")
  done
  printf '%11s %9.0f %9.0f %9.0f %9.0f %7s %7s %7s %12.0f %12.0f %7s\n' "$c" \
    "$(median "${all_theirs[@]}")" "$(median "${all_ours[@]}")" "$(median "${all_window[@]}")" \
    "$(median "${all_echo[@]}")" "$(median "${all_ratio[@]}")" "$(median "${all_wratio[@]}")" \
    "$(median "${all_eratio[@]}")" "$(median "${all_theirs_cpu[@]}")" \
    "$(median "${all_ours_cpu[@]}")" "$(median "${all_cpu_ratio[@]}")"
done
echo "   targets: hl/ngx >= 1.0; CPU-s ratio >= 0.8 at 10 and 100; win/hl >= 0.8"
all_p50_theirs=() all_p50_ours=() all_p50_ratio=()
for _ in $(seq "$rounds"); do
  p_theirs="$(wrk_p50_ms "http://127.0.0.1:$nginx_port/" "$duration" -s "$post_lua")"
  p_ours="$(wrk_p50_ms "http://127.0.0.1:$headless_port/" "$duration" -s "$post_lua")"
  all_p50_theirs+=("$p_theirs") all_p50_ours+=("$p_ours")
  all_p50_ratio+=("$(ratio "$p_ours" "$p_theirs")")
done
printf '   one connection, median latency: nginx %s ms, headless %s ms, ratio %s (target <= 1.3)\n' \
  "$(median "${all_p50_theirs[@]}")" "$(median "${all_p50_ours[@]}")" \
  "$(median "${all_p50_ratio[@]}")"

echo
echo "2. GET, each a run-log line stamped by a HEAD request to nginx (requests/s)"
cat >"$work/head.lua" <<'LUA'
wrk.method = "HEAD"
LUA
cat >"$work/head_close.lua" <<'LUA'
wrk.method = "HEAD"
wrk.headers["Connection"] = "close"
LUA
all_kept=() all_new=() all_get=() all_kept_ratio=() all_new_ratio=()
for _ in $(seq "$rounds"); do
  kept="$(rps "$clock_url" 1 -s "$work/head.lua")"
  get="$(rps "http://127.0.0.1:$headless_port/msg" 10)"
  new="$(rps "$clock_url" 1 -s "$work/head_close.lua")"
  all_kept+=("$kept") all_get+=("$get") all_new+=("$new")
  all_kept_ratio+=("$(ratio "$get" "$kept")") all_new_ratio+=("$(ratio "$get" "$new")")
done
lines="$(wc -l <"$work/headless/"*.txt)"
echo "  rounds: keep-alive HEAD ${all_kept[*]}; GET ${all_get[*]}; new-connection HEAD ${all_new[*]}"
printf '%36s %12s\n' "nginx serial HEAD, keep-alive" "$(median "${all_kept[@]}")"
printf '%36s %12s\n' "nginx serial HEAD, new connections" "$(median "${all_new[@]}")"
printf '%36s %12s   (%s run-log lines written)\n' "headless GET, 10 connections" \
  "$(median "${all_get[@]}")" "$lines"
printf '%36s %12s   (median of rounds; target >= 0.8)\n' "GET / keep-alive HEAD" \
  "$(median "${all_kept_ratio[@]}")"
printf '%36s %12s   (median of rounds)\n' "GET / new-connection HEAD" \
  "$(median "${all_new_ratio[@]}")"

echo
echo "3. resident memory with $idle idle keep-alive connections"
# A fresh headless Quillmere, so the figures hold no trace of the load above.
mkdir -p "$work/idle"
cp "$quillmere_bin" "$work/idle/quillmere"
"$work/idle/quillmere" --headless --bind 127.0.0.1 --port 0 --clock-url "$clock_url" \
  --history "$work/idle/history.sqlite3" >/dev/null 2>"$work/idle/stderr" &
idle_pid=$!
pids+=("$idle_pid")
idle_port="$(listening_port "$work/idle/stderr")"
idle_clients() {  # idle_clients <port> <pid>: opens the connections, reports RSS, closes them
  local before after opened clients_pid
  before="$(rss_kib "$2")"
  mkfifo "$work/hold$1"
  "$clients_bin" "$1" "$idle" <"$work/hold$1" >"$work/clients$1" 2>/dev/null &
  clients_pid=$!
  exec 5>"$work/hold$1"  # keeps the clients' standard input open, so they stay
  for _ in $(seq 1200); do grep -q OPEN "$work/clients$1" 2>/dev/null && break; sleep 0.05; done
  opened="$(awk '/OPEN/ {print $2}' "$work/clients$1")"
  after="$(rss_kib "$2")"
  exec 5>&-
  wait "$clients_pid" 2>/dev/null || true
  printf '%12s %10s KiB -> %8s KiB   %6s bytes per connection (%s open)\n' "$3" "$before" "$after" \
    "$(( (after - before) * 1024 / (opened > 0 ? opened : 1) ))" "$opened"
}
idle_clients "$idle_port" "$idle_pid" headless
idle_clients "$nginx_port" "$nginx_pid" nginx

echo
echo "4. the message history"
"$here/history.sh" "$build" | sed 's/^/   /'
