# A PostgreSQL server for the benchmarks (source it after bench/lib.sh's bench_start): Debian's
# binaries, initdb in $work/pg, listening on a Unix socket there and on a free loopback port, as
# `nobody` when run as root. Sets pg_uri (the database "bench") and pg_pid; on exit it is stopped
# by that PID (a fast shutdown) before bench_cleanup runs.

pg_bin=""
for candidate in /usr/lib/postgresql/*/bin; do [ -x "$candidate/initdb" ] && pg_bin="$candidate"; done
[ -n "$pg_bin" ] || { echo "$(basename "$0"): PostgreSQL is not installed (scripts/setup.sh)" >&2; exit 1; }

# pg_run <command line>: as the server's user.
pg_run() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- sh -c "$1"
  else
    sh -c "$1"
  fi
}

start_postgres() {
  local folder="$work/pg"
  mkdir -p "$folder"
  [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$folder" && chmod 755 "$work"
  pg_run "$pg_bin/initdb -N -A trust -U postgres -E UTF8 --locale=C.UTF-8 -D $folder/data >$folder/initdb.log 2>&1"
  pg_port="$(free_port)"
  cat >>"$folder/data/postgresql.auto.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = '$folder'
max_connections = 100
CONF
  pg_run "$pg_bin/pg_ctl -w -D $folder/data -l $folder/log start >/dev/null"
  pg_pid="$(head -1 "$folder/data/postmaster.pid")"
  trap 'stop_postgres; bench_cleanup' EXIT
  pg_run "$pg_bin/psql -q -h $folder -p $pg_port -U postgres -c 'CREATE DATABASE bench' postgres"
  pg_uri="postgresql://postgres@127.0.0.1:$pg_port/bench"
}

stop_postgres() {
  [ -n "${pg_pid:-}" ] || return 0
  kill -INT "$pg_pid" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  pg_pid=""
}
