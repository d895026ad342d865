#!/usr/bin/env bash
# with-pgbouncer.sh CMD [ARGS...]
#
# Starts PgBouncer in transaction pool mode (3 server connections per
# database and user) in front of the PostgreSQL that KESTRUM_TEST_DATABASE_URL
# names (run it under scripts/with-postgres.sh:
# `scripts/with-postgres.sh scripts/with-pgbouncer.sh ctest ...`), on
# loopback, on a free port, from a temporary directory. Runs CMD with
# KESTRUM_TEST_PGBOUNCER_URL pointing at it (any database name of the
# server can be used in it), then stops PgBouncer and removes the
# directory, whatever CMD did. Exits with CMD's status.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/cluster.sh"

: "${KESTRUM_TEST_DATABASE_URL:?run under scripts/with-postgres.sh}"
PGBOUNCER=${PGBOUNCER:-/usr/sbin/pgbouncer}
if [ ! -x "$PGBOUNCER" ]; then
  echo "PgBouncer not found at $PGBOUNCER (run scripts/install-deps.sh)" >&2
  exit 1
fi

# The server's host and port, from postgres://user@host:port/db?...
hostport=${KESTRUM_TEST_DATABASE_URL#*://}
hostport=${hostport#*@}
hostport=${hostport%%/*}
pghost=${hostport%:*}
pgport=${hostport##*:}
pguser=${KESTRUM_TEST_DATABASE_URL#*://}
pguser=${pguser%%@*}
pguser=${pguser%%:*}

dir=$(scratch_dir kestrum-pgbouncer)
# PgBouncer refuses to run as root. setpriv runs it in its own process (no
# fork), so that $! below is PgBouncer itself and the stop reaches it.
as_bouncer() {
  if [ "$(id -u)" -eq 0 ]; then
    exec setpriv --reuid=postgres --regid=postgres --init-groups -- "$@"
  else
    exec "$@"
  fi
}

port=$(free_port)

cat >"$dir/pgbouncer.ini" <<INI
[databases]
* = host=$pghost port=$pgport

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/userlist.txt
pool_mode = transaction
default_pool_size = 3
min_pool_size = 0
reserve_pool_size = 0
max_db_connections = 3
max_client_conn = 1000
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
admin_users = $pguser
INI
printf '"%s" ""\n' "$pguser" >"$dir/userlist.txt"
if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$dir"; fi

pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

(as_bouncer "$PGBOUNCER" -q "$dir/pgbouncer.ini") &
pid=$!

# Up when its port accepts connections (bounded wait).
for _ in $(seq 1 100); do
  if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2).close()' "$port" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$dir/pgbouncer.log" >&2 || true
    echo "PgBouncer did not start" >&2
    exit 1
  fi
  sleep 0.1
done

url="postgres://$pguser@127.0.0.1:$port/postgres?sslmode=disable"
export KESTRUM_TEST_PGBOUNCER_URL="$url"
echo "PgBouncer (transaction mode) at $url" >&2

run_command "$@"
