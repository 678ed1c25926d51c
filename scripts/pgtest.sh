#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the server tests and the load test, in a folder of its own, reached
# only through a Unix socket in that folder.
#   scripts/pgtest.sh start DIR   makes and starts the cluster (writes DIR/conninfo for the tests)
#   scripts/pgtest.sh stop DIR    stops it and removes DIR
# Without PostgreSQL installed, "start" says so and succeeds, and the tests skip their PostgreSQL runs.
# As root, the cluster runs as the user "nobody" (PostgreSQL refuses to run as root).
set -euo pipefail
cmd="${1:?start or stop}"
dir="${2:?folder}"
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)"

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
start)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "PostgreSQL is not installed (Debian package postgresql): the PostgreSQL server tests will be skipped"
    rm -rf "$dir"
    exit 0
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$dir"
    chmod 0755 "$dir"
  fi
  as_owner "$bin/initdb" -D "$dir/data" -U vantor --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log"; exit 1; }
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c max_connections=200 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    start >/dev/null || { cat "$dir/server.log"; exit 1; }
  echo "host=$dir user=vantor dbname=postgres" >"$dir/conninfo"
  echo "PostgreSQL test cluster running in $dir"
  ;;
stop)
  if [ -n "$bin" ] && [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
