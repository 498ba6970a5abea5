#!/usr/bin/env bash
# Installs the Debian packages Quillmere needs. This file is the only place the
# project's packages are named.
#   scripts/setup.sh          what building, running and testing need
#   scripts/setup.sh --bench  the same, plus the benchmark tools
# Quick when everything is already there: apt-get runs only for what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # the translations: Qt's CMake functions for them and lrelease, which builds them in
  qt6-tools-dev qt6-l10n-tools
  # libraries
  qt6-base-dev libasio-dev libhttp-parser-dev libcurl4-openssl-dev
  # the message history: SQLite with FTS5 (its trigram tokenizer since 3.34; Debian 12 has 3.40),
  # and PostgreSQL's client library for --history postgresql://…
  libsqlite3-dev libpq-dev
  # fonts that show Chinese in the window
  fonts-wqy-microhei
  # tests (openssl makes the certificates of the HTTPS tests)
  libgtest-dev libgmock-dev libcpp-httplib-dev curl openssl
  # tests: an independent WebSocket client (for /usr/bin/python3), SHA-1 for its handshake
  python3-websockets libssl-dev
  # tests: the web view in a real browser (headless Chromium driven by selenium)
  chromium chromium-driver python3-selenium
  # tests: a private D-Bus bus for the notifications (Qt's D-Bus module is in qt6-base-dev)
  dbus-daemon
  # tests: a PostgreSQL server (initdb and pg_ctl in a temporary folder; pg_trgm comes with it)
  postgresql
  # the Debian package (scripts/package.sh) and its test: dependencies, the manual page, the
  # desktop entry, the icon and the systemd unit checked with the tools that read them
  dpkg-dev file man-db desktop-file-utils librsvg2-bin systemd
  # fuzz targets (libFuzzer comes with clang's runtime libraries)
  clang libclang-rt-14-dev
)
bench_packages=(
  libbenchmark-dev nginx-light wrk python3
  # TLS checks of the HTTPS server beside nginx's (bench/app/testssl.sh)
  testssl.sh
  # the window under a virtual display, and screenshots of it; a window manager with a tray,
  # a notification daemon and a way to click, to see the tray icon and the notifications
  xvfb xauth x11-apps imagemagick icewm dunst xdotool
  # several programs behind a TCP load balancer, one PostgreSQL history (bench/app/pg_cluster.sh)
  haproxy
)

case "${1:-}" in
  --bench) packages+=("${bench_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The tests and benchmarks start their own nginx, PostgreSQL and HAProxy on loopback; the system
# services that Debian starts when it installs them are not wanted.
if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  for service in nginx:nginx-light postgresql:postgresql haproxy:haproxy; do
    if [[ " ${missing[*]} " == *" ${service#*:} "* ]]; then
      $sudo systemctl disable --now "${service%%:*}" >/dev/null 2>&1 || true
    fi
  done
fi
