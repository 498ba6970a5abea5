#!/usr/bin/env bash
# Slow request heads from many connections: whether they hold the server's places for ever, and
# whether a new client still gets in meanwhile. Quillmere beside nginx, one after the other.
#
#   bench/app/trickle.sh [build dir] [connections] [seconds]
#                        (defaults: build, 10200, 90; BEFORE=<other build dir> also runs that
#                        build's Quillmere, to compare a change)
#
# For each server (started on a free loopback port, stopped by PID at the end): opens the given
# number of connections, each sending "GET / HTTP/1.1" and then one more header byte every 10 s
# (spread evenly over the 10 s), for the given time. Every 10 s it prints how many of them the
# server still holds open, and a new client sends a whole GET on a new connection and says
# whether it was answered within 2 s. Quillmere admits 10,000 connections; nginx gets 10,200
# worker connections and its default 60 s header timeout. The figures of interest: when the
# trickling connections are all closed, and whether newcomers are answered while the table is
# full of them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
connections="${2:-10200}"
seconds="${3:-90}"

source "$here/../lib.sh"
bench_require nginx python3 curl
bench_start

# The client: prints the timeline of one server.
cat >"$work/trickle.py" <<'PY'
import selectors, socket, sys, time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
INTERVAL = 10.0
selector = selectors.DefaultSelector()
socks = []
start = time.monotonic()
for i in range(count):
    s = socket.socket()
    s.setblocking(True)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET / HTTP/1.1\r\nX")
    except OSError:
        s.close()
        continue
    s.setblocking(False)
    socks.append(s)
    selector.register(s, selectors.EVENT_READ, len(socks) - 1)
opened = len(socks)
alive = [True] * opened
left = opened
print(f"  {opened} connections opened in {time.monotonic() - start:.1f} s")

def probe():
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as c:
            c.settimeout(2)
            c.sendall(b"GET /newcomer HTTP/1.1\r\nHost: q\r\nConnection: close\r\n\r\n")
            data = c.recv(4096)
            return "answered " + data.split(b"\r\n")[0].decode(errors="replace") if data else "closed"
    except OSError as e:
        return "no answer (" + type(e).__name__ + ")"

all_closed_at = None
next_report = 0.0
sent = 0  # header bytes sent so far, one per connection per interval, spread evenly
while True:
    now = time.monotonic() - start
    if now >= seconds:
        break
    while sent < int(now / INTERVAL * opened):
        i = sent % opened
        sent += 1
        if alive[i]:
            try:
                socks[i].send(b"X")
            except OSError:
                pass
    for key, _ in selector.select(timeout=0.05):
        i = key.data
        try:
            data = socks[i].recv(4096)
        except BlockingIOError:
            continue
        except OSError:
            data = b""
        if not data:
            selector.unregister(socks[i])
            socks[i].close()
            alive[i] = False
            left -= 1
    if left == 0 and all_closed_at is None:
        all_closed_at = now
    if now >= next_report:
        print(f"  t={now:5.1f} s  still open {left:6d}   newcomer: {probe()}", flush=True)
        next_report += 10
    if all_closed_at is not None and now > all_closed_at + 10:
        break
print(f"  all closed after {all_closed_at:.1f} s" if all_closed_at is not None
      else f"  {left} still open after {seconds} s")
PY

run_quillmere() {  # run_quillmere <directory name> <binary> <label>
  local dir="$work/$1" port=""
  mkdir -p "$dir"
  cp "$2" "$dir/quillmere"
  "$dir/quillmere" --headless --bind 127.0.0.1 --port 0 --clock-url http://127.0.0.1:1/ \
    >/dev/null 2>"$dir/stderr" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    port="$(sed -n 's/^quillmere: listening on .*:\([0-9]*\)$/\1/p' "$dir/stderr")"
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "trickle.sh: Quillmere did not start" >&2; cat "$dir/stderr" >&2; exit 1; }
  echo "$3 (10,000 places):"
  /usr/bin/python3 "$work/trickle.py" "$port" "$connections" "$seconds"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

echo "$connections connections sending one header byte every 10 s, for up to $seconds s"
nginx_port="$(free_port)"
start_nginx "$(( connections + 100 ))" "  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / { return 200 \"ok\\n\"; }
  }"
wait_for_url "http://127.0.0.1:$nginx_port/" || { echo "trickle.sh: nginx did not start" >&2; exit 1; }
echo "nginx (client_header_timeout 60 s):"
/usr/bin/python3 "$work/trickle.py" "$nginx_port" "$connections" "$seconds"
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true

if [ -n "${BEFORE:-}" ]; then
  run_quillmere before "$(cd "$BEFORE" && pwd)/quillmere" "Quillmere before ($BEFORE)"
fi
run_quillmere after "$build/quillmere" "Quillmere"
