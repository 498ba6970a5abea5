#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ (the `fuzz` preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while, one after another.
#   scripts/fuzz.sh                 every target for 25 s (what CI runs)
#   scripts/fuzz.sh 3600            a campaign: every target for an hour
#   scripts/fuzz.sh 600 url_decode  one target (names as in tests/fuzz/CMakeLists.txt)
# Each target starts from its seed corpus (tests/fuzz/corpus/NAME/) plus what earlier runs on this
# machine added (build-fuzz/corpus/NAME/). Prints the executions of each target. A failing input
# is kept in build-fuzz/findings/NAME/ and makes the script exit 1 once every target has run.
# Inputs are at most FUZZ_MAX_LEN bytes (default 1024: every path of these parsers and helpers is
# reached well below that, and short inputs run many times faster).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-25}"
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }

scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for binary in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$binary" ] && names+=("${binary##*/fuzz_}")
  done
fi

passed=0
failed=0
summary=()
for name in "${names[@]}"; do
  binary="build-fuzz/tests/fuzz/fuzz_$name"
  seeds="tests/fuzz/corpus/$name"
  corpus="build-fuzz/corpus/$name"
  findings="build-fuzz/findings/$name"
  log="build-fuzz/fuzz_$name.log"
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $name for $seconds s"
  status=0
  "$binary" -max_total_time="$seconds" -max_len="${FUZZ_MAX_LEN:-1024}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    summary+=("$(printf '%-16s %12s executions in %s s, corpus %s inputs' "$name" \
      "${executions:-?}" "$seconds" "$(find "$corpus" -type f | wc -l)")")
  else
    failed=$((failed + 1))
    summary+=("$(printf '%-16s FAILED (exit %s) after %s executions; see %s and %s' "$name" \
      "$status" "${executions:-?}" "$log" "$findings/")")
    grep -E 'FUZZ_CHECK|ERROR:|runtime error|SUMMARY' "$log" | head -n 5 >&2 || true
  fi
done

printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
