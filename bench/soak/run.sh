#!/usr/bin/env bash
# Soak: headless Quillmere under a mix of polite and rude clients for a given time, then checks.
#
#   bench/soak/run.sh [build dir] [seconds]    (default: build, SOAK_SECONDS or 600)
#
# Everything runs on 127.0.0.1 at free ports and is stopped by PID at the end:
#   - a clock server (soak.py clock) answering with a fixed Date header on connections it keeps
#     for a few idle seconds, now and then slowly, and once every SOAK_CLOCK_STALL (default 200)
#     seconds holding a request past the program's clock timeout, so that line is stamped by the
#     local clock;
#   - the program, headless, its run log in a scratch folder (--log-dir), started and stopped
#     by soak.py drive, which runs SOAK_CLIENTS (default 16) clients at once: GETs and POSTs on
#     kept-alive and new connections (UTF-8, GBK and emoji, percent-encoded), other methods,
#     pipelined requests (some followed by one after a request that is not kept alive), garbage,
#     header sections just under and over 80 KiB, byte-at-a-time requests, resets mid-body, GETs
#     whose client leaves at once, 8 MiB bodies, upgrades (raw echo; WebSocket, silent), slow
#     readers; and SOAK_IDLE (default 6) idle sockets: stalled requests the program must close
#     after 60 s, kept-alive connections idle up to 100 s that must still serve.
# The first SOAK_WARMUP seconds (default: a quarter, at most 60) are a warm-up; after it and at
# the end the clients stop and the program's resident memory and open descriptors are taken.
# Checks: every answer right; one run-log line for every answered GET and every GET whose client
# left after sending it, none for a request pipelined after a connection's last, none torn or
# foreign; the output's empty and parse-error lines as many as the requests that give them;
# descriptors at the end no more than after the warm-up, RSS at most max(SOAK_RSS_SLACK_KIB
# (default 16384), 10 %) above; no crash; exit status 0 within 2 s of SIGTERM. Exits 1 when a
# check fails. SOAK_SEED seeds the random choices (their timing still varies from run to run).
# The program runs with glibc's mmap threshold fixed at SOAK_MMAP_THRESHOLD (default 131072)
# bytes, so freed large blocks go back to the system and RSS shows what is live; 0 keeps glibc's
# sliding threshold, under which RSS keeps what the 8 MiB bodies once took.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
seconds="${2:-${SOAK_SECONDS:-600}}"
python=/usr/bin/python3  # Debian's, as scripts/setup.sh --bench installs it
program="$build/quillmere"

source "$here/../lib.sh"
bench_require "$python" curl
[ -x "$program" ] || { echo "run.sh: $program is missing; build the default preset first" >&2; exit 1; }
bench_start

seed="${SOAK_SEED:-$(( RANDOM * 32768 + RANDOM ))}"
clock_port="$(free_port)"
"$python" "$here/soak.py" clock --port "$clock_port" --seed "$seed" \
  --stall-every "${SOAK_CLOCK_STALL:-200}" &
pids+=($!)
clock_url="http://127.0.0.1:$clock_port/"
wait_for_url "${clock_url}stats" || { echo "run.sh: the clock server did not start" >&2; exit 1; }

mkdir -p "$work/log"
drive=(--program "$program" --log-dir "$work/log" --clock-url "$clock_url" --seconds "$seconds"
       --seed "$seed" --clients "${SOAK_CLIENTS:-16}" --idle "${SOAK_IDLE:-6}"
       --rss-slack-kib "${SOAK_RSS_SLACK_KIB:-16384}" --mmap-threshold "${SOAK_MMAP_THRESHOLD:-131072}")
[ -z "${SOAK_WARMUP:-}" ] || drive+=(--warmup "$SOAK_WARMUP")
"$python" "$here/soak.py" drive "${drive[@]}"
