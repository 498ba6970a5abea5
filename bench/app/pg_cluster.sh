#!/usr/bin/env bash
# Several receivers, one history: two headless Quillmere programs behind a loopback HAProxy (TCP,
# round robin), both keeping their history in one local PostgreSQL; everything started here and
# stopped by PID at the end.
#
#   bench/app/pg_cluster.sh [build dir]      (default: build; DURATION seconds of wrk, default 5)
#
# Prints: keep-alive POST throughput (wrk, 10 and 100 connections) through HAProxy to the two
# programs, beside one program alone with an SQLite history in the same run; the messages the
# database kept against the requests answered; and the delay from a POST to one program to the
# commit listener of another program on the database (history_follow_delay: p50, p99).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
duration="${DURATION:-5}"
quillmere_bin="$build/quillmere"
follow="$build/bench/history/history_follow_delay"
post_lua="$here/../hpsocket/post.lua"
source "$here/../lib.sh"
source "$here/../history/pg_lib.sh"
bench_require wrk haproxy python3
for tool in "$quillmere_bin" "$follow"; do
  [ -x "$tool" ] || { echo "pg_cluster.sh: $tool is missing" >&2; exit 1; }
done
bench_start
start_postgres

# start <name> [options...]: headless Quillmere from $work/<name>; sets pid and port.
start() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  "$quillmere_bin" --headless --bind 127.0.0.1 --port 0 --clock-url http://127.0.0.1:1/ \
    --log-dir "$work/$name" "$@" >/dev/null 2>"$work/$name/stderr" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do grep -q 'listening on' "$work/$name/stderr" 2>/dev/null && break; sleep 0.05; done
  port="$(sed -n 's/^quillmere: listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/$name/stderr")"
  [ -n "$port" ] || { echo "pg_cluster.sh: $name did not start" >&2; cat "$work/$name/stderr" >&2; exit 1; }
}
start a --history "$pg_uri"
a_port=$port
start b --history "$pg_uri"
b_port=$port
start alone
alone_pid=$pid alone_port=$port

lb_port="$(free_port)"
cat >"$work/haproxy.cfg" <<CONF
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 1s
  timeout client 60s
  timeout server 60s
frontend quillmere
  bind 127.0.0.1:$lb_port
  default_backend receivers
backend receivers
  balance roundrobin
  server a 127.0.0.1:$a_port check inter 1s
  server b 127.0.0.1:$b_port check inter 1s
CONF
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
pids+=("$!")
wait_for_url "http://127.0.0.1:$lb_port/ready"

count_rows() {
  pg_run "$pg_bin/psql -qtA -h $work/pg -p $pg_port -U postgres -c 'SELECT count(*) FROM quillmere_messages' bench"
}
echo "Two programs behind HAProxy into one PostgreSQL; keep-alive POST, 5-byte body, $(nproc) cores, ${duration}s per point"
printf '%11s %14s %14s %7s\n' connections "2 via HAProxy" "1, SQLite" ratio
before="$(count_rows)"
answered=0
for c in 10 100; do
  read -r lb < <(wrk_rps "http://127.0.0.1:$lb_port/" "$c" "$duration" -s "$post_lua")
  answered="$(awk -v a="$answered" -v r="$lb" -v d="$duration" 'BEGIN { printf "%.0f", a + r * d }')"
  read -r alone < <(wrk_rps "http://127.0.0.1:$alone_port/" "$c" "$duration" -s "$post_lua")
  printf '%11s %14.0f %14.0f %7s\n' "$c" "$lb" "$alone" "$(ratio "$lb" "$alone")"
done
sleep 1
echo "kept in PostgreSQL: $(( $(count_rows) - before )) of about $answered answered"
grep -h "not kept" "$work"/a/stderr "$work"/b/stderr || true
"$follow" "$pg_uri" 127.0.0.1 "$a_port" "${COUNT:-300}"
