#!/usr/bin/env bash
# Quillmere's resident memory around large messages: how high one message takes it, and whether
# it comes back.
#
#   bench/app/memory.sh [build dir]     (default: build; a build without sanitizers)
#
# Starts headless Quillmere on a free loopback port (standard output to /dev/null, run log in the
# scratch directory) and stops it by PID at the end. After a warm-up of small messages it sends,
# one at a time on a new connection each, POST messages of 16 MiB, 32 MiB and 16 MiB again,
# ASCII (the decoded message is as large as the body: the most copies) and then percent-encoded
# Chinese (3.5 MiB of GBK per 16 MiB of body), reads each answer whole, and samples the process's
# resident memory (/proc/PID/statm) every 2 ms from just before the message until 5 s after its
# answer. For each: the level before, the peak (also in copies of the message above the level
# before), the level 5 s after the answer and the time it took to come back within 8 MiB.
# Targets: back within 8 MiB of the level before within 5 s, for every message up to 32 MiB; a
# 16 MiB ASCII message peaks at no more than the level before + 3 copies + 8 MiB.
# There is no peer to compare with: nginx keeps a large body in a file, not in memory.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
quillmere_bin="$build/quillmere"

source "$here/../lib.sh"
bench_require python3
[ -x "$quillmere_bin" ] ||
  { echo "memory.sh: $quillmere_bin is missing; build the default preset first" >&2; exit 1; }
bench_start

mkdir -p "$work/quillmere"
cp "$quillmere_bin" "$work/quillmere/quillmere"
"$work/quillmere/quillmere" --headless --bind 127.0.0.1 --port 0 --clock-url http://127.0.0.1:1/ \
  >/dev/null 2>"$work/quillmere/stderr" &
pid=$!
pids+=("$pid")
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^quillmere: listening on .*:\([0-9]*\)$/\1/p' "$work/quillmere/stderr")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "memory.sh: Quillmere did not start" >&2; cat "$work/quillmere/stderr" >&2; exit 1; }

/usr/bin/python3 - "$port" "$pid" <<'PY'
import os, socket, sys, threading, time

port, pid = int(sys.argv[1]), int(sys.argv[2])
page = os.sysconf("SC_PAGE_SIZE")
MiB = 1024 * 1024

def rss():
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * page

class Sampler:
    def __init__(self):
        self.peak = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
    def run(self):
        while not self.stop:
            self.peak = max(self.peak, rss())
            time.sleep(0.002)
    def __enter__(self):
        self.thread.start()
        return self
    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()

def post(body):
    s = socket.create_connection(("127.0.0.1", port))
    head = f"POST /msg HTTP/1.1\r\nHost: q\r\nContent-Length: {len(body)}\r\n\r\n".encode()
    s.sendall(head)
    view = memoryview(body)
    for at in range(0, len(body), MiB):
        s.sendall(view[at:at + MiB])
    received = bytearray()
    length = None
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        received += chunk
        end = received.find(b"\r\n\r\n")
        if length is None and end >= 0:
            for line in received[:end].split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            length = (length or 0) + end + 4
        if length is not None and len(received) >= length:
            break
    s.close()
    if length is None or len(received) < length:
        raise SystemExit("memory.sh: the answer was not complete")
    return length

for _ in range(20):
    post(b"warm%20up" * 100)
time.sleep(1)

print(f"Quillmere headless, one POST message at a time; resident memory (MiB)")
print(f"{'message':>28} {'before':>8} {'peak':>8} {'copies':>7} {'after 5s':>9} {'back in':>8}")
ok = True
ascii_peak_16 = []
for kind, unit, unit_decoded in (("ASCII", b"a", 1), ("Chinese, %-encoded", b"%E4%BD%A0", 2 / 9)):
    for size in (16 * MiB, 32 * MiB, 16 * MiB):
        body = (unit * (size // len(unit) + 1))[:size]
        before = rss()
        with Sampler() as sampler:
            post(body)
            answered = time.monotonic()
        back_in = None
        after = rss()
        while time.monotonic() - answered < 5:
            after = rss()
            if back_in is None and after <= before + 8 * MiB:
                back_in = time.monotonic() - answered
            time.sleep(0.01)
        decoded = size * unit_decoded
        copies = (sampler.peak - before) / decoded
        label = f"{size // MiB} MiB {kind}"
        print(f"{label:>28} {before / MiB:8.1f} {sampler.peak / MiB:8.1f} {copies:7.2f} "
              f"{after / MiB:9.1f} {('%.2fs' % back_in) if back_in is not None else 'no':>8}")
        ok = ok and after <= before + 8 * MiB
        if kind == "ASCII" and size == 16 * MiB:
            ascii_peak_16.append(sampler.peak - before)
print()
limit = 3 * 16 * MiB + 8 * MiB
print(f"targets: back within 8 MiB within 5 s ({'met' if ok else 'NOT met'}); "
      f"16 MiB ASCII peak <= before + {limit // MiB} MiB "
      f"({'met' if max(ascii_peak_16) <= limit else 'NOT met'}: "
      f"+{max(ascii_peak_16) / MiB:.1f} MiB at most)")
PY
