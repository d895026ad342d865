#!/usr/bin/env bash
# with-postgres.sh CMD [ARGS...]
#
# Starts a throwaway PostgreSQL 15 cluster (temp dir, loopback only, a free
# port, owned by the postgres user), runs CMD with DATABASE_URL and
# KESTRUM_TEST_DATABASE_URL pointing at it, then stops the server and
# removes the directory, whatever CMD did. Exits with CMD's status.
set -euo pipefail

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
if [ ! -x "$PGBIN/initdb" ]; then
  echo "PostgreSQL 15 not found in $PGBIN (run scripts/install-deps.sh)" >&2
  exit 1
fi

dir=$(mktemp -d /tmp/kestrum-pg.XXXXXX)
chmod 755 "$dir"
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}
if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

cleanup() {
  as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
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

set +e
"$@"
status=$?
set -e
exit $status
