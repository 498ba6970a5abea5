#!/usr/bin/env bash
# The Debian package of the build in BUILD_DIR, as a user gets it: made with cpack, its contents
# and Depends checked, unpacked with dpkg-deb -x into a temporary folder (never installed on this
# machine), and the unpacked program run headless on a free loopback port until it answers.
# The desktop entry, the icon, the manual page and the systemd unit are checked with the tools
# that read them.
#   tests/package/package_test.sh BUILD_DIR [CPACK]
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=${2:-cpack}

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmere-package-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Stops at once: later checks need what this one did not get.
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# -- the package ---------------------------------------------------------------------------------
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  die "cpack could not make the package"
fi
version=$("$build/quillmere" --version | sed -n 's/^Quillmere //p')
arch=$(dpkg --print-architecture)
deb="$work/out/quillmere_${version}_${arch}.deb"
[ -f "$deb" ] || die "no $(basename "$deb") in: $(ls "$work/out")"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = quillmere ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version '$(field Version)' is not --version's $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"

expected_files=(
  ./usr/bin/quillmere
  ./usr/share/applications/quillmere.desktop
  ./usr/share/icons/hicolor/scalable/apps/quillmere.svg
  ./usr/share/man/man1/quillmere.1.gz
  ./usr/share/doc/quillmere/examples/quillmere.service
  ./usr/share/doc/quillmere/examples/quillmere.conf
  ./usr/share/doc/quillmere/examples/lan.conf
  ./usr/share/doc/quillmere/examples/token.conf
  ./usr/share/doc/quillmere/examples/lan-rate.conf
)
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$work/files"
printf '%s\n' "${expected_files[@]}" | sort >"$work/expected"
diff -u "$work/expected" "$work/files" >&2 || fail "the package holds other files than expected"

# Every shared library the program needs comes from a package in Depends, with the version
# dpkg-shlibdeps found its symbols need.
dpkg-deb -x "$deb" "$work/root"
program="$work/root/usr/bin/quillmere"
depends=$(field Depends)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "the program needs no shared library?"
for library in $needed; do
  owners=$(dpkg -S "*/$multiarch/$library" 2>/dev/null | cut -d: -f1 | sort -u)
  [ -n "$owners" ] || { fail "no package holds $library"; continue; }
  found=no
  for owner in $owners; do
    while read -r entry; do
      [[ "$entry" == "$owner (>= "*")" ]] && found=yes
    done < <(tr ',|' '\n\n' <<<"$depends")
  done
  [ $found = yes ] || fail "Depends lacks $owners (for $library) with a version: $depends"
done
readelf -d "$program" | grep -Eq 'RPATH|RUNPATH' && fail "the installed program has a library path"
file "$program" | grep -q ', stripped' || fail "the installed program is not stripped"

# -- the unpacked program serves -----------------------------------------------------------------
logs="$work/logs/made by quillmere"
# Nothing listens on port 1, so the local clock stamps the run log and no network is needed.
"$program" --headless --bind 127.0.0.1 --port 0 --clock-url http://127.0.0.1:1/ \
  --log-dir "$logs" >"$work/stdout" 2>"$work/stderr" </dev/null &
pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^quillmere: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/stderr")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || die "the unpacked program did not listen: $(cat "$work/stderr")"
answer=$(curl --silent --show-error --max-time 20 "http://127.0.0.1:$port/%E4%BD%A0%E5%A5%BD")
[ "$answer" = $'\xC4\xE3\xBA\xC3' ] || fail "answer '$answer' is not 你好 in GBK"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ $status -eq 0 ] || fail "exit status $status after SIGTERM: $(cat "$work/stderr")"
[ "$(cat "$work/stdout")" = "你好" ] || fail "standard output: $(cat "$work/stdout")"
log="$logs/运行日志.txt"
[ -f "$log" ] || die "no run log in the --log-dir folder: $(ls -R "$work/logs" 2>&1)"
LC_ALL=C grep -Eq $'^[0-9]+=\xC4\xE3\xBA\xC3\r$' "$log" || fail "run log: $(od -c "$log" | head -3)"

# -- configuration files -------------------------------------------------------------------------
examples="$work/root/usr/share/doc/quillmere/examples"
# The full example names every option a file may set (all but --config, --help and --version).
for option in $("$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  case $option in --config | --help | --version) continue ;; esac
  grep -qE "^# ${option#--} = " "$examples/quillmere.conf" ||
    fail "the example quillmere.conf does not name ${option#--}"
done
# Each example serves as it is, with the command line over it: the address, the port and the
# token file (which token.conf names under /etc) are the test's own.
echo "example-token" >"$work/token"
for example in quillmere lan token lan-rate; do
  "$program" --headless --config "$examples/$example.conf" --bind 127.0.0.1 --port 0 \
    --clock-url http://127.0.0.1:1/ --log-dir "$work/example-logs" --token-file "$work/token" \
    >/dev/null 2>"$work/$example.err" </dev/null &
  pid=$!
  for _ in $(seq 200); do
    grep -q '^quillmere: listening on ' "$work/$example.err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^quillmere: listening on ' "$work/$example.err" ||
    fail "$example.conf does not serve: $(cat "$work/$example.err")"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  pid=""
done

# -- desktop entry and icon ----------------------------------------------------------------------
entry="$work/root/usr/share/applications/quillmere.desktop"
desktop-file-validate "$entry" >&2 || fail "desktop-file-validate rejects the entry"
grep -qx 'Exec=quillmere' "$entry" || fail "Exec does not start the installed quillmere"
grep -qx 'Icon=quillmere' "$entry" || fail "Icon does not name the installed icon"
grep -qx 'Categories=Network;' "$entry" || fail "the entry is not under Network"
rsvg-convert --width 48 --height 48 --output "$work/icon.png" \
  "$work/root/usr/share/icons/hicolor/scalable/apps/quillmere.svg" || fail "the icon does not draw"

# -- manual page ---------------------------------------------------------------------------------
page="$work/root/usr/share/man/man1/quillmere.1.gz"
LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" ||
  fail "man cannot render the page"
[ ! -s "$work/man.err" ] || fail "man warns: $(cat "$work/man.err")"
# Every option of the usage text has an entry of its own: a line with just it (beside its other
# spelling) and its value's name, as in "       -h, --help" or "       --port N".
for option in $("$program" --help | grep -oE -- '(^|[[:space:],])--?[a-z][a-z-]*' | tr -d ' ,'); do
  grep -qE -- "^ +(-[a-z-]+, )*$option(, -[a-z-]+)*( [A-Z]+)?\$" "$work/man.txt" ||
    fail "the manual page has no entry for $option"
done

# -- systemd unit --------------------------------------------------------------------------------
unit="$work/root/usr/share/doc/quillmere/examples/quillmere.service"
grep -q '^ExecStart=quillmere --headless --log-dir /var/lib/quillmere$' "$unit" ||
  fail "the unit does not serve headless into its state folder"
grep -qx 'Environment=XDG_CONFIG_HOME=/etc' "$unit" ||
  fail "the unit does not read /etc/quillmere/quillmere.conf"
grep -qx 'StateDirectory=quillmere' "$unit" || fail "the unit has no /var/lib/quillmere"
# systemd-analyze looks for the program in the system's path; point it at the unpacked one.
mkdir "$work/unit"
sed "s|^ExecStart=quillmere |ExecStart=$program |" "$unit" >"$work/unit/quillmere.service"
verify=$(systemd-analyze verify --man=no "$work/unit/quillmere.service" 2>&1) ||
  fail "systemd-analyze rejects the unit: $verify"
[ -z "$verify" ] || fail "systemd-analyze warns: $verify"

[ $failures -eq 0 ] || die "$failures check(s) failed"
echo "package: $(basename "$deb") checked"
