#!/usr/bin/env bash
# with-postgres.sh CMD [ARGS...]
#
# Starts a throwaway PostgreSQL 15 cluster (temp dir, loopback only, a free
# port, owned by the postgres user), runs CMD with DATABASE_URL and
# KESTRUM_TEST_DATABASE_URL pointing at it, then stops the server and
# removes the directory, whatever CMD did. Exits with CMD's status.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/cluster.sh"

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
if [ ! -x "$PGBIN/initdb" ]; then
  echo "PostgreSQL 15 not found in $PGBIN (run scripts/install-deps.sh)" >&2
  exit 1
fi

dir=$(scratch_dir kestrum-pg)
port=$(free_port)

trap 'stop_cluster "$dir"' EXIT
trap 'exit 130' INT TERM

as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
  || { cat "$dir/initdb.log" >&2; exit 1; }
as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
  -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
  start >/dev/null || { cat "$dir/server.log" >&2; exit 1; }

url="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
export DATABASE_URL="$url"
export KESTRUM_TEST_DATABASE_URL="$url"
export KESTRUM_TEST_PGDATA="$dir/data"
export KESTRUM_TEST_PGBIN="$PGBIN"
echo "throwaway PostgreSQL at $url" >&2

run_command "$@"
