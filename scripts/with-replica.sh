#!/usr/bin/env bash
# with-replica.sh CMD [ARGS...]
#
# Starts a streaming replica of the throwaway PostgreSQL that
# KESTRUM_TEST_DATABASE_URL names (run it under scripts/with-postgres.sh:
# `scripts/with-postgres.sh scripts/with-replica.sh ctest ...`): a base
# backup taken with `pg_basebackup -R` into a temporary directory, started
# on loopback on a free port. Runs CMD with KESTRUM_TEST_REPLICA_URL
# pointing at it and KESTRUM_TEST_REPLICA_PGDATA naming its data directory
# and KESTRUM_TEST_REPLICA_LOG its log (tests stop and start it with
# pg_ctl), then stops it and removes the
# directory, whatever CMD did. Exits with CMD's status.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib/cluster.sh"

: "${KESTRUM_TEST_DATABASE_URL:?run under scripts/with-postgres.sh}"
PGBIN=${KESTRUM_TEST_PGBIN:-/usr/lib/postgresql/15/bin}

dir=$(scratch_dir kestrum-replica)
port=$(free_port)

trap 'stop_cluster "$dir"' EXIT
trap 'exit 130' INT TERM

# The primary's own pg_hba.conf (initdb's default) lets local users
# replicate over loopback.
as_pg "$PGBIN/pg_basebackup" -d "$KESTRUM_TEST_DATABASE_URL" -D "$dir/data" -R -X stream \
  -c fast >"$dir/basebackup.log" 2>&1 || { cat "$dir/basebackup.log" >&2; exit 1; }
# Its settings live in its configuration, so that a test can stop it and
# start it again with a plain `pg_ctl start -D ... -l ...`. max_connections
# may not be below the primary's.
cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
hot_standby = on
max_connections = 200
fsync = off
CONF
as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null \
  || { cat "$dir/server.log" >&2; exit 1; }

export KESTRUM_TEST_REPLICA_URL="postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable"
export KESTRUM_TEST_REPLICA_PGDATA="$dir/data"
export KESTRUM_TEST_REPLICA_LOG="$dir/server.log"
echo "throwaway streaming replica at $KESTRUM_TEST_REPLICA_URL" >&2

run_command "$@"
