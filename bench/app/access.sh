#!/usr/bin/env bash
# What the access checks cost: headless Quillmere as it is, beside the same program with --allow
# and --rate (limits no load here reaches) and with --token-file as well, in the same run.
#
#   bench/app/access.sh [build dir]     (default: build; a build without sanitizers holding
#                                        quillmere)
#
# Three headless Quillmere processes on 127.0.0.1 at free ports, standard output to /dev/null
# (POST messages are not written to the run log, so no clock is asked), stopped by PID at the end:
#   plain    no access options;
#   checked  --allow 127.0.0.0/8,::1 --rate 1000000: every connection is matched against the
#            list, every request takes a token from its sender's bucket (one sender here, so
#            every pool thread goes through the same bucket's lock);
#   token    the same and --token-file, every request carrying "Authorization: Bearer ...".
# Figures: keep-alive POST echo (5-byte body) at 10 and 100 connections, DURATION (default 3) s of
# wrk per point, ROUNDS (default 5) rounds in which the three take turns (the order rotates), so
# a passing load on the machine hits them alike; the medians of the requests per second and of
# the rounds' ratios checked / plain (target >= 0.95) and token / plain; then the same ratios of
# requests per CPU-second of each server's own process (user + system time from /proc), which a
# busy machine disturbs less than the throughput. A refusal would mean a limit was reached and
# the figures measure something else: the script then fails.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
duration="${DURATION:-3}"
rounds="${ROUNDS:-5}"
quillmere_bin="$build/quillmere"
post_lua="$here/../hpsocket/post.lua"

source "$here/../lib.sh"
bench_require wrk curl python3
[ -x "$quillmere_bin" ] ||
  { echo "access.sh: $quillmere_bin is missing; build the default preset first" >&2; exit 1; }
bench_start

token="bench-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')"
echo "$token" >"$work/token.txt"
cat >"$work/token.lua" <<LUA
wrk.method = "POST"
wrk.body = "hello"
wrk.headers["Content-Type"] = "text/plain"
wrk.headers["Authorization"] = "Bearer $token"
LUA

# start <name> [options...]: a headless Quillmere of its own folder; sets port_<name>.
start() {
  local name=$1 port
  shift
  mkdir -p "$work/$name"
  cp "$quillmere_bin" "$work/$name/quillmere"
  "$work/$name/quillmere" --headless --config /dev/null --bind 127.0.0.1 --port 0 \
    --clock-url http://127.0.0.1:1/ "$@" >/dev/null 2>"$work/$name/stderr" &
  pids+=($!)
  printf -v "pid_$name" '%s' "$!"
  for _ in $(seq 200); do
    grep -q 'listening on' "$work/$name/stderr" 2>/dev/null && break
    sleep 0.05
  done
  port="$(sed -n 's/^quillmere: listening on .*:\([0-9][0-9]*\)$/\1/p' "$work/$name/stderr")"
  [ -n "$port" ] || { echo "access.sh: $name did not start" >&2; cat "$work/$name/stderr" >&2; exit 1; }
  printf -v "port_$name" '%s' "$port"
}
start plain
start checked --allow 127.0.0.0/8,::1 --rate 1000000
start token --allow 127.0.0.0/8,::1 --rate 1000000 --token-file "$work/token.txt"

echo "Quillmere headless, keep-alive POST echo (5-byte body), on loopback, $(nproc) cores;"
echo "median of $rounds rounds of ${duration}s per point, the three taking turns"
echo "  checked: --allow 127.0.0.0/8,::1 --rate 1000000; token: the same and --token-file"
echo
printf '%11s %9s %9s %9s %14s %12s %14s %12s\n' connections plain checked token checked/plain \
  token/plain "CPU-s ratios:" "token"
names=(plain checked token)
for c in 10 100; do
  declare -A all=()
  all_checked_ratio=() all_token_ratio=() all_checked_cpu=() all_token_cpu=()
  for round in $(seq "$rounds"); do
    declare -A rps=() cpu=()
    for i in 0 1 2; do
      name="${names[$(( (i + round) % 3 ))]}"
      port_var="port_$name"
      pid_var="pid_$name"
      script="$post_lua"
      [ "$name" = token ] && script="$work/token.lua"
      read -r rps[$name] cpu[$name] < <(wrk_rps_cpu "${!pid_var}" "http://127.0.0.1:${!port_var}/" \
                                          "$c" "$duration" -s "$script")
      all[$name]+="${rps[$name]} "
    done
    all_checked_ratio+=("$(ratio "${rps[checked]}" "${rps[plain]}")")
    all_token_ratio+=("$(ratio "${rps[token]}" "${rps[plain]}")")
    all_checked_cpu+=("$(ratio "${cpu[checked]}" "${cpu[plain]}")")
    all_token_cpu+=("$(ratio "${cpu[token]}" "${cpu[plain]}")")
  done
  # shellcheck disable=SC2086
  printf '%11s %9.0f %9.0f %9.0f %14s %12s %14s %12s\n' "$c" "$(median ${all[plain]})" \
    "$(median ${all[checked]})" "$(median ${all[token]})" "$(median "${all_checked_ratio[@]}")" \
    "$(median "${all_token_ratio[@]}")" "$(median "${all_checked_cpu[@]}")" \
    "$(median "${all_token_cpu[@]}")"
  echo "   rounds checked/plain: ${all_checked_ratio[*]}; token/plain: ${all_token_ratio[*]}"
done
echo "   target: checked/plain >= 0.95 at 10 and 100 connections"

for name in checked token; do
  if grep -q 'refused' "$work/$name/stderr"; then
    echo "access.sh: $name refused requests, so its figures are not the checks' cost:" >&2
    cat "$work/$name/stderr" >&2
    exit 1
  fi
done
