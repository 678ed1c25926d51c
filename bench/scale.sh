#!/usr/bin/env bash
# The scaling figures of vantor-server (bench/scale_load.cpp): starts a throw-away PostgreSQL cluster
# (scripts/pgtest.sh), runs the load client against SQLite and 1, 2 and 4 server processes on PostgreSQL,
# prints the machine and Markdown tables, and removes the cluster again.
#   bench/scale.sh BUILD_DIR [--runs=N] [--relay-only|--http-only|--idle-only|--notify-only]   (by hand; not a test)
#   VANTOR_PG_DURABLE=1 TMPDIR=/var/tmp bench/scale.sh BUILD_DIR --notify-only   NOTIFY on a cluster that syncs to disk
# The load client is built with: cmake --build BUILD_DIR --target bench_scale_load
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:?build folder}" && pwd)"
shift
[ -x "$build/bench_scale_load" ] || { echo "build the target bench_scale_load in $build first" >&2; exit 1; }
pg="$(mktemp -d "${TMPDIR:-/tmp}/vantor-scale.XXXXXX")"
trap 'bash "$root/scripts/pgtest.sh" stop "$pg"' EXIT
bash "$root/scripts/pgtest.sh" start "$pg" >&2
[ -f "$pg/conninfo" ] || { echo "PostgreSQL is needed (Debian package postgresql)" >&2; exit 1; }
pgbin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), \
$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) RAM; $("$pgbin/postgres" --version)"
if [ "${VANTOR_PG_DURABLE:-}" = 1 ]; then
  echo "PostgreSQL cluster: scripts/pgtest.sh with VANTOR_PG_DURABLE=1 (Unix socket, PostgreSQL's defaults: fsync and synchronous_commit on), in ${TMPDIR:-/tmp} ($(df --output=source "${TMPDIR:-/tmp}" | tail -1))"
else
  echo "PostgreSQL cluster: scripts/pgtest.sh (Unix socket, fsync=off, synchronous_commit=off), in ${TMPDIR:-/tmp}"
fi
echo "Load average at the start (other work on the machine shows here): $(cut -d' ' -f1-3 /proc/loadavg)"
VANTOR_BENCH_PG="$(cat "$pg/conninfo")" "$build/bench_scale_load" "$@"
