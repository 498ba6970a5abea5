#!/usr/bin/env bash
# The history writer's sustained rate into a local PostgreSQL (started here, durable commits as
# the server's defaults have them) beside an SQLite file, in the same run, through the real store:
#
#   bench/history/pg_writer.sh [build dir] [COUNT]     (default: build, 200000 messages)
#
# Prints each store's line from history_writer_bench (messages/s, mean batch, CPU) and the ratio
# PostgreSQL / SQLite; target: at least 20,000 messages/s into PostgreSQL.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
count="${2:-200000}"
tool="$build/bench/history/history_writer_bench"
source "$here/../lib.sh"
source "$here/pg_lib.sh"
bench_require python3
[ -x "$tool" ] || { echo "pg_writer.sh: $tool is missing" >&2; exit 1; }
bench_start
start_postgres

rate() { sed -n 's/.*: \([0-9]*\) messages\/s.*/\1/p'; }
echo "SQLite file:"
sqlite_line="$("$tool" "$work/history.sqlite3" "$count")"
echo "  $sqlite_line"
echo "PostgreSQL ($pg_uri):"
pg_line="$("$tool" "$pg_uri" "$count")"
echo "  $pg_line"
python3 -c "import sys; print('PostgreSQL / SQLite: %.2f' % (int(sys.argv[1]) / int(sys.argv[2])))" \
  "$(echo "$pg_line" | rate)" "$(echo "$sqlite_line" | rate)"
