#!/usr/bin/env bash
# Quillmere's HTTPS against nginx's on loopback, in the same run.
#
#   bench/app/https.sh [build dir]     (default: build; a build without sanitizers holding
#                                       quillmere)
#
# Everything runs on 127.0.0.1 at free ports and is stopped by PID at the end:
#   - a self-signed certificate made by the openssl tool in the scratch directory (KEY=rsa, the
#     default, for RSA 2048 as the README's command makes; KEY=ec for ECDSA P-256);
#   - nginx with one worker serving TLS with that certificate, answering every request with 200
#     and the 5-byte body "hello";
#   - Quillmere headless with --tls-cert/--tls-key (standard output to /dev/null), echoing the
#     same 5-byte POST body. POST messages are not written to the run log, so no clock is asked.
# Figures, with DURATION (default 3) seconds of wrk per point and ROUNDS (default 5) rounds that
# take turns between the servers (which one goes first alternates), so a passing load on the
# machine hits them alike:
#   1. keep-alive POST at 10 and 100 connections: requests per second;
#   2. a new connection for every POST (wrk with "Connection: close"), at 10 connections: each
#      request is a TLS handshake, so this is handshakes per second.
# For each: nginx's and Quillmere's median, the median of the per-round ratios Quillmere / nginx
# (target >= 0.9 for both), and requests per CPU-second of each server process (user + system
# time from /proc). wrk keeps the TLS session of a connection for its next one, so handshakes are
# resumed ones where the server allows it; the script says whether each server does.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
duration="${DURATION:-3}"
rounds="${ROUNDS:-5}"
key_kind="${KEY:-rsa}"
quillmere_bin="$build/quillmere"
post_lua="$here/../hpsocket/post.lua"

source "$here/../lib.sh"
bench_require wrk nginx openssl curl python3
[ -x "$quillmere_bin" ] ||
  { echo "https.sh: $quillmere_bin is missing; build the default preset first" >&2; exit 1; }
bench_start
ticks_per_second="$(getconf CLK_TCK)"

# --- the certificate -----------------------------------------------------------------------------
case "$key_kind" in
  rsa) newkey=(-newkey rsa:2048) key_name="RSA 2048" ;;
  ec) newkey=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) key_name="ECDSA P-256" ;;
  *) echo "https.sh: KEY must be rsa or ec" >&2; exit 2 ;;
esac
openssl req -x509 "${newkey[@]}" -nodes -days 2 -subj /CN=localhost \
  -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# wait_for_https <url>: until it answers over TLS with the test's certificate (5 s at most).
wait_for_https() {
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$work/cert.pem" "$1" && return 0
    sleep 0.05
  done
  return 1
}

# --- nginx: one worker, TLS with the same certificate --------------------------------------------
nginx_port="$(free_port)"
start_nginx 1000 "  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { return 200 \"hello\"; }
  }"
nginx_url="https://127.0.0.1:$nginx_port/"
wait_for_https "$nginx_url" || { echo "https.sh: nginx did not start" >&2; exit 1; }

# --- Quillmere headless, HTTPS beside HTTP ---------------------------------------------------------
mkdir -p "$work/quillmere"
cp "$quillmere_bin" "$work/quillmere/quillmere"
"$work/quillmere/quillmere" --headless --bind 127.0.0.1 --port 0 --tls-port 0 \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --clock-url http://127.0.0.1:1/ \
  --history "$work/quillmere/history.sqlite3" >/dev/null 2>"$work/quillmere/stderr" &
quillmere_pid=$!
pids+=("$quillmere_pid")
for _ in $(seq 200); do
  grep -q '(https)$' "$work/quillmere/stderr" 2>/dev/null && break
  sleep 0.05
done
tls_port="$(sed -n 's/^quillmere: listening on .*:\([0-9][0-9]*\) (https)$/\1/p' \
  "$work/quillmere/stderr")"
[ -n "$tls_port" ] ||
  { echo "https.sh: Quillmere did not start" >&2; cat "$work/quillmere/stderr" >&2; exit 1; }
quillmere_url="https://127.0.0.1:$tls_port/"

cat >"$work/post_close.lua" <<'LUA'
-- wrk script: POST with a 5-byte body, each on a new connection.
wrk.method = "POST"
wrk.body = "hello"
wrk.headers["Content-Type"] = "text/plain"
wrk.headers["Connection"] = "close"
LUA

# cpu_ticks <pid>: user + system time of the process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure <url> <pid> <connections> <script>: "requests/s requests-per-CPU-second" of one run.
measure() {
  local url=$1 pid=$2 connections=$3 script=$4 before after out requests seconds
  before="$(cpu_ticks "$pid")"
  out="$(wrk -t2 -c"$connections" -d"${duration}s" -s "$script" "$url")"
  after="$(cpu_ticks "$pid")"
  requests="$(awk '/requests in/ {print $1}' <<<"$out")"
  seconds="$(awk -v t="$(( after - before ))" -v hz="$ticks_per_second" 'BEGIN {print t / hz}')"
  awk -v rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")" -v n="$requests" -v s="$seconds" \
    'BEGIN { printf "%s %.0f\n", rps, (s > 0 ? n / s : 0) }'
}

# resumes <port>: "yes" when the server resumes a TLS session on a new connection, else "no".
# A TLS 1.3 server sends its session ticket after the handshake, so the first client stays a
# moment before it closes: one that closes at once may leave before the ticket comes.
resumes() {
  (sleep 0.5) | openssl s_client -connect "127.0.0.1:$1" -sess_out "$work/session$1" \
    >/dev/null 2>&1 || true
  if openssl s_client -connect "127.0.0.1:$1" -sess_in "$work/session$1" </dev/null 2>/dev/null |
    grep -q '^Reused'; then echo yes; else echo no; fi
}
# protocol <port>: the TLS version and cipher a default client gets.
protocol() {
  openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null |
    awk '/^New, / {print $2, $NF; exit}'
}

echo "HTTPS: Quillmere against nginx (1 worker) on loopback, $(nproc) cores, $key_name" \
  "certificate, $rounds rounds of ${duration}s per point"
echo "  nginx:     $(protocol "$nginx_port"), resumes sessions: $(resumes "$nginx_port")"
echo "  Quillmere: $(protocol "$tls_port"), resumes sessions: $(resumes "$tls_port")"
echo
printf '%-28s %10s %10s %6s %7s %16s %20s\n' "" nginx quillmere ratio target \
  "nginx req/CPU-s" "quillmere req/CPU-s"

# point <label> <connections> <script>
point() {
  local label=$1 connections=$2 script=$3 r theirs ours
  local all_theirs=() all_ours=() ratios=() cpu_theirs=() cpu_ours=()
  for r in $(seq "$rounds"); do
    if (( r % 2 )); then
      theirs=($(measure "$nginx_url" "$nginx_pid" "$connections" "$script"))
      ours=($(measure "$quillmere_url" "$quillmere_pid" "$connections" "$script"))
    else
      ours=($(measure "$quillmere_url" "$quillmere_pid" "$connections" "$script"))
      theirs=($(measure "$nginx_url" "$nginx_pid" "$connections" "$script"))
    fi
    all_theirs+=("${theirs[0]}") cpu_theirs+=("${theirs[1]}")
    all_ours+=("${ours[0]}") cpu_ours+=("${ours[1]}")
    ratios+=("$(awk -v a="${ours[0]}" -v b="${theirs[0]}" 'BEGIN {print (b > 0 ? a / b : 0)}')")
  done
  local ratio
  ratio="$(median "${ratios[@]}")"
  printf '%-28s %10.0f %10.0f %6.2f %7s %16s %20s\n' "$label" "$(median "${all_theirs[@]}")" \
    "$(median "${all_ours[@]}")" "$ratio" \
    "$(awk -v r="$ratio" 'BEGIN {print (r >= 0.9 ? "met" : "MISSED")}')" \
    "$(median "${cpu_theirs[@]}")" "$(median "${cpu_ours[@]}")"
}

point "keep-alive POST, 10 conns" 10 "$post_lua"
point "keep-alive POST, 100 conns" 100 "$post_lua"
point "handshake + POST, 10 conns" 10 "$work/post_close.lua"
