#!/usr/bin/env bash
# The request-boundary battery: requests whose framing two readers may take differently, each
# followed by a marker request, replayed against Quillmere and against nginx, with the places
# where they disagree.
#
#   bench/app/boundary.sh [build dir]     (default: build)
#
# Starts headless Quillmere and nginx (one worker, answering every request with its path) on free
# loopback ports and stops both by PID at the end. Each case goes out on a new connection in one
# write, followed by "GET /marker HTTP/1.1" with "Connection: close"; what comes back within
# 1.5 s is read as a list of answers: their statuses, "M" after the one that answers the marker,
# then "closed" or "open" (the server still waits for bytes the case promised). The cases:
# Content-Length with Transfer-Encoding, repeated and malformed lengths, disguised transfer
# codings, folded lines, bad chunk sizes and chunk data, bare CR and LF, control bytes and NUL,
# long heads, odd versions, Host, and a few valid requests for comparison. A line per case, then
# the cases where the two servers disagree. nginx ignores header lines with a name it takes as
# invalid (its default, ignore_invalid_headers), where Quillmere refuses them: most disagreements
# are of that kind, and neither server then uses the line for framing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
quillmere_bin="$build/quillmere"

source "$here/../lib.sh"
bench_require nginx python3 curl
[ -x "$quillmere_bin" ] ||
  { echo "boundary.sh: $quillmere_bin is missing; build the default preset first" >&2; exit 1; }
bench_start

nginx_port="$(free_port)"
start_nginx 100 "  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 \"\$uri\\n\"; }
  }"
wait_for_url "http://127.0.0.1:$nginx_port/" || { echo "boundary.sh: nginx did not start" >&2; exit 1; }

mkdir -p "$work/quillmere"
cp "$quillmere_bin" "$work/quillmere/quillmere"
"$work/quillmere/quillmere" --headless --bind 127.0.0.1 --port 0 --clock-url http://127.0.0.1:1/ \
  >/dev/null 2>"$work/quillmere/stderr" &
pids+=($!)
quillmere_port=""
for _ in $(seq 100); do
  quillmere_port="$(sed -n 's/^quillmere: listening on .*:\([0-9]*\)$/\1/p' "$work/quillmere/stderr")"
  [ -n "$quillmere_port" ] && break
  sleep 0.05
done
[ -n "$quillmere_port" ] ||
  { echo "boundary.sh: Quillmere did not start" >&2; cat "$work/quillmere/stderr" >&2; exit 1; }

/usr/bin/python3 - "$nginx_port" "$quillmere_port" <<'PY'
import socket, sys, time

nginx_port, quillmere_port = int(sys.argv[1]), int(sys.argv[2])
MARKER = b"GET /marker HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n"

P = b"POST /p HTTP/1.1\r\nHost: h\r\n"
G = b"GET /g HTTP/1.1\r\nHost: h\r\n"
TE = b"Transfer-Encoding: chunked\r\n"
CHUNKED = P + TE + b"\r\n"

cases = [
    # Content-Length with Transfer-Encoding
    ("CL then TE", P + b"Content-Length: 6\r\n" + TE + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE then CL", P + TE + b"Content-Length: 6\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("CL and TE: identity", P + b"Content-Length: 3\r\nTransfer-Encoding: identity\r\n\r\nabc"),
    ("CL 0 and TE", P + b"Content-Length: 0\r\n" + TE + b"\r\n0\r\n\r\n"),
    # repeated and malformed lengths
    ("two equal CL", P + b"Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"),
    ("two different CL", P + b"Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"),
    ("CL list 3, 3", P + b"Content-Length: 3, 3\r\n\r\nabc"),
    ("CL +3", P + b"Content-Length: +3\r\n\r\nabc"),
    ("CL -1", P + b"Content-Length: -1\r\n\r\n"),
    ("CL with blanks around", P + b"Content-Length:  3 \r\n\r\nabc"),
    ("CL 3a", P + b"Content-Length: 3a\r\n\r\nabc"),
    ("CL 0x3", P + b"Content-Length: 0x3\r\n\r\nabc"),
    ("CL 20 digits", P + b"Content-Length: 99999999999999999999\r\n\r\n"),
    ("CL empty", P + b"Content-Length:\r\n\r\n"),
    ("CL leading zeros", P + b"Content-Length: 003\r\n\r\nabc"),
    ("CL blank before colon", P + b"Content-Length : 3\r\n\r\nabc"),
    ("CL folded", P + b"Content-Length:\r\n 3\r\n\r\nabc"),
    # transfer codings in disguise
    ("TE blank before colon", P + b"Transfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE xchunked", P + b"Transfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE chunked, identity", P + b"Transfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE identity, chunked", P + b"Transfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE x, chunked", P + b"Transfer-Encoding: x, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE gzip, chunked", P + b"Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE CHUNKED", P + b"Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE tab before value", P + b"Transfer-Encoding:\tchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE VT before value", P + b"Transfer-Encoding: \x0bchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE twice", P + TE + TE + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE chunked, chunked", P + b"Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE with underscore", P + b"Transfer_Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE quoted", P + b'Transfer-Encoding: "chunked"\r\n\r\n3\r\nabc\r\n0\r\n\r\n'),
    ("TE in HTTP/1.0", b"POST /p HTTP/1.0\r\n" + TE + b"\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("TE gzip", P + b"Transfer-Encoding: gzip\r\n\r\n"),
    # folded lines
    ("TE folded", P + b"Transfer-Encoding:\r\n chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
    ("other header folded", G + b"X-A: a\r\n b\r\n\r\n"),
    ("header folded with a tab", G + b"X-A: a\r\n\tb\r\n\r\n"),
    ("blank before the first header", b"GET /g HTTP/1.1\r\n Host: h\r\n\r\n"),
    ("trailer folded", CHUNKED + b"3\r\nabc\r\n0\r\nT: 1\r\n x\r\n\r\n"),
    # chunk sizes and data
    ("chunk size -3", CHUNKED + b"-3\r\nabc\r\n0\r\n\r\n"),
    ("chunk size 0x3", CHUNKED + b"0x3\r\nabc\r\n0\r\n\r\n"),
    ("chunk size with a blank", CHUNKED + b"3 \r\nabc\r\n0\r\n\r\n"),
    ("chunk extension", CHUNKED + b"3;a=b\r\nabc\r\n0\r\n\r\n"),
    ("bare LF in chunk extension", CHUNKED + b"3;a\nb\r\nabc\r\n0\r\n\r\n"),
    ("chunk size past 64 bits", CHUNKED + b"1ffffffffffffffff\r\nabc\r\n0\r\n\r\n"),
    ("chunk data too long", CHUNKED + b"3\r\nabcde\r\n0\r\n\r\n"),
    ("chunk data too short", CHUNKED + b"5\r\nabc\r\n0\r\n\r\n"),
    ("bare LF after chunk size", CHUNKED + b"3\nabc\r\n0\r\n\r\n"),
    ("bare LF after chunk data", CHUNKED + b"3\r\nabc\n0\r\n\r\n"),
    ("no last chunk", CHUNKED + b"3\r\nabc\r\n"),
    ("chunk size 003", CHUNKED + b"003\r\nabc\r\n0\r\n\r\n"),
    ("chunk size A", CHUNKED + b"A\r\n0123456789\r\n0\r\n\r\n"),
    ("trailers", CHUNKED + b"3\r\nabc\r\n0\r\nT: 1\r\n\r\n"),
    # bare CR and LF
    ("bare LF line ends", b"GET /g HTTP/1.1\nHost: h\n\n"),
    ("bare CR in a value", G + b"X-A: a\rb\r\n\r\n"),
    ("bare CR after the request line", b"GET /g HTTP/1.1\rHost: h\r\n\r\n"),
    ("CR CR LF", G + b"X-A: a\r\r\n\r\n"),
    ("bare CR ending the head", G + b"\rX"),
    # control bytes and NUL
    ("NUL in a value", G + b"X-A: a\x00b\r\n\r\n"),
    ("NUL in a name", G + b"X\x00A: a\r\n\r\n"),
    ("NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("tab in the target", b"GET /a\tb HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("form feed in the target", b"GET /a\x0cb HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("DEL in a value", G + b"X-A: a\x7fb\r\n\r\n"),
    ("0x01 in a value", G + b"X-A: a\x01b\r\n\r\n"),
    ("GBK in a value", G + b"X-A: \xc4\xe3\r\n\r\n"),
    ("space in a name", G + b"X A: 1\r\n\r\n"),
    # long heads
    ("head of 60 KiB", G + b"X-A: " + b"a" * (60 * 1024) + b"\r\n\r\n"),
    ("head of 100 KiB", G + b"X-A: " + b"a" * (100 * 1024) + b"\r\n\r\n"),
    ("target of 100 KiB", b"GET /" + b"a" * (100 * 1024) + b" HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("1000 header lines", G + b"".join(b"X-%d: 1\r\n" % i for i in range(1000)) + b"\r\n"),
    # versions, Host, methods, upgrades
    ("HTTP/2.0", b"GET /g HTTP/2.0\r\nHost: h\r\n\r\n"),
    ("HTTP/1.2", b"GET /g HTTP/1.2\r\nHost: h\r\n\r\n"),
    ("no version", b"GET /g\r\n"),
    ("lower-case version", b"GET /g http/1.1\r\nHost: h\r\n\r\n"),
    ("two Hosts", b"GET /g HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
    ("Host with a blank", b"GET /g HTTP/1.1\r\nHost: a b\r\n\r\n"),
    ("Host with a path", b"GET /g HTTP/1.1\r\nHost: a/b\r\n\r\n"),
    ("no Host in HTTP/1.1", b"GET /g HTTP/1.1\r\n\r\n"),
    ("Host with a port", b"GET /g HTTP/1.1\r\nHost: a:80\r\n\r\n"),
    ("unknown method", b"BREW /g HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("lower-case method", b"get /g HTTP/1.1\r\nHost: h\r\n\r\n"),
    ("h2c offer", G + b"Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                      b"HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"),
    ("plain GET", G + b"\r\n"),
    ("plain POST", P + b"Content-Length: 3\r\n\r\nabc"),
    ("two pipelined", G + b"\r\n" + G + b"\r\n"),
]

def exchange(port, payload):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(0.2)
    try:
        s.sendall(payload + MARKER)
    except OSError:
        pass
    data = b""
    state = "open"
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            state = "closed"
            break
        if not chunk:
            state = "closed"
            break
        data += chunk
    s.close()
    answers = []
    while True:
        end = data.find(b"\r\n\r\n")
        if not data.startswith(b"HTTP/") or end < 0:
            break
        head = data[:end].split(b"\r\n")
        status = head[0].split(b" ")[1].decode() if len(head[0].split(b" ")) > 1 else "?"
        length = 0
        for line in head[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        body = data[end + 4:end + 4 + length]
        data = data[end + 4 + length:]
        answers.append(status + ("M" if b"marker" in body else ""))
    return " ".join(answers + [state])

print(f"{'case':<34} {'nginx':<22} {'Quillmere':<22}")
differ = []
for name, payload in cases:
    theirs = exchange(nginx_port, payload)
    ours = exchange(quillmere_port, payload)
    mark = "" if theirs == ours else "  <- differs"
    print(f"{name:<34} {theirs:<22} {ours:<22}{mark}")
    if theirs != ours:
        differ.append((name, theirs, ours))
print()
print(f"{len(cases)} cases, {len(differ)} where nginx and Quillmere disagree:")
for name, theirs, ours in differ:
    print(f"  {name}: nginx {theirs}, Quillmere {ours}")
PY
