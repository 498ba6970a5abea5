#!/usr/bin/env bash
# testssl.sh against Quillmere's HTTPS and against nginx's with its default TLS settings, the same
# certificate for both, and their findings side by side.
#
#   bench/app/testssl.sh [build dir]     (default: build)
#
# Makes a self-signed RSA 2048 certificate for a year, for 127.0.0.1 (as the README's command
# does), starts
# nginx (one worker, only the certificate and key configured: nginx's own defaults) and headless
# Quillmere with --tls-cert/--tls-key on free loopback ports, runs Debian's testssl on each (every
# check but the slow client simulation, results as CSV), and stops both by PID. Prints for each
# server the number of findings per severity and every finding above OK and INFO, then the
# findings nginx gets and Quillmere does not, and those Quillmere gets and nginx does not. Both
# get the findings of a self-signed certificate (no chain of trust, no revocation information).
# Targets: nothing flagged for Quillmere that is not flagged for nginx, and no LUCKY13 and no
# missing forward secrecy for Quillmere.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
quillmere_bin="$build/quillmere"

source "$here/../lib.sh"
bench_require nginx openssl python3 curl testssl
[ -x "$quillmere_bin" ] ||
  { echo "testssl.sh: $quillmere_bin is missing; build the default preset first" >&2; exit 1; }
bench_start

openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=localhost \
  -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

nginx_port="$(free_port)"
start_nginx 100 "  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    location / { return 200 \"ok\\n\"; }
  }"
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$work/cert.pem" "https://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

mkdir -p "$work/quillmere"
cp "$quillmere_bin" "$work/quillmere/quillmere"
"$work/quillmere/quillmere" --headless --bind 127.0.0.1 --port 0 --tls-port 0 \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" --clock-url http://127.0.0.1:1/ \
  >/dev/null 2>"$work/quillmere/stderr" &
pids+=($!)
tls_port=""
for _ in $(seq 100); do
  tls_port="$(sed -n 's/^quillmere: listening on .*:\([0-9]*\) (https)$/\1/p' \
              "$work/quillmere/stderr")"
  [ -n "$tls_port" ] && break
  sleep 0.05
done
[ -n "$tls_port" ] ||
  { echo "testssl.sh: Quillmere's HTTPS did not start" >&2; cat "$work/quillmere/stderr" >&2; exit 1; }

scan() {  # scan <name> <port>
  testssl --quiet --color 0 --warnings batch --ip one --sneaky --nodns min \
    --csvfile "$work/$1.csv" "127.0.0.1:$2" >"$work/$1.txt" 2>&1 || true
}
echo "testssl $(testssl --version 2>&1 | sed -n 's/.*testssl  *\(3\.[0-9.]*\).*/\1/p' | head -n1)" \
  "with $(openssl version)"
scan nginx "$nginx_port"
scan quillmere "$tls_port"

/usr/bin/python3 - "$work/nginx.csv" "$work/quillmere.csv" <<'PY'
import csv, sys

ORDER = ["CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN", "OK", "INFO"]

def findings(path):
    rows = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            rows[row["id"]] = (row["severity"], row["finding"])
    return rows

servers = {"nginx": findings(sys.argv[1]), "Quillmere": findings(sys.argv[2])}
flagged = {}
for name, rows in servers.items():
    counts = {s: 0 for s in ORDER}
    for severity, _ in rows.values():
        counts[severity] = counts.get(severity, 0) + 1
    print(f"\n{name}: " + ", ".join(f"{s} {counts[s]}" for s in ORDER if counts.get(s)))
    flagged[name] = {i: v for i, v in rows.items() if v[0] not in ("OK", "INFO")}
    for i, (severity, finding) in sorted(flagged[name].items(), key=lambda x: ORDER.index(x[1][0])
                                         if x[1][0] in ORDER else 99):
        print(f"  {severity:<8} {i}: {finding}")

def show(title, ids, rows):
    print(f"\n{title}: {len(ids)}")
    for i in sorted(ids):
        print(f"  {rows[i][0]:<8} {i}: {rows[i][1]}")

show("flagged for nginx, not for Quillmere", set(flagged["nginx"]) - set(flagged["Quillmere"]),
     flagged["nginx"])
show("flagged for Quillmere, not for nginx", set(flagged["Quillmere"]) - set(flagged["nginx"]),
     flagged["Quillmere"])
q = servers["Quillmere"]
for check in ("LUCKY13", "PFS", "FS", "cipher_order", "ALPN", "TLS_session_ticket"):
    if check in q:
        print(f"Quillmere {check}: {q[check][0]}, {q[check][1]}")
PY
