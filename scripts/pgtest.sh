#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the server tests and the load test, reached only through a Unix
# socket. The cluster lives in a temporary folder of its own (short enough for a socket path, and open to
# the cluster's user wherever DIR is); DIR receives "conninfo" for the tests and "cluster" for stopping.
#   scripts/pgtest.sh start DIR   makes and starts the cluster
#   scripts/pgtest.sh stop DIR    stops it and removes both folders
# Without PostgreSQL installed, "start" says so and succeeds, and the tests skip their PostgreSQL runs.
# As root, the cluster runs as the user "nobody" (PostgreSQL refuses to run as root).
# It trades durability for speed (fsync, synchronous commits and full-page writes off) unless
# VANTOR_PG_DURABLE=1 asks for PostgreSQL's defaults, as the load figures may.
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

stop_cluster() {
  local c
  c="$(cat "$dir/cluster" 2>/dev/null || true)"
  if [ -n "$c" ] && [ -d "$c" ]; then
    if [ -n "$bin" ] && [ -f "$c/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$c/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$c"
  fi
  rm -rf "$dir"
}

case "$cmd" in
start)
  stop_cluster
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "PostgreSQL is not installed (Debian package postgresql): the PostgreSQL server tests will be skipped"
    exit 0
  fi
  mkdir -p "$dir"
  # Under $TMPDIR when set (a socket path must stay below about 100 characters).
  c="$(mktemp -d "${TMPDIR:-/tmp}/vantor-pg.XXXXXX")"
  echo "$c" >"$dir/cluster"
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$c"
  fi
  chmod 0755 "$c"
  as_owner "$bin/initdb" -D "$c/data" -U vantor --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log"; exit 1; }
  fast="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  [ "${VANTOR_PG_DURABLE:-}" = 1 ] && fast=""
  as_owner "$bin/pg_ctl" -D "$c/data" -l "$c/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$c' -c max_connections=200 $fast" \
    start >/dev/null || { cat "$c/server.log"; exit 1; }
  echo "host=$c user=vantor dbname=postgres" >"$dir/conninfo"
  echo "PostgreSQL test cluster running in $c"
  ;;
stop)
  stop_cluster
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
