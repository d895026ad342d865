# Sourced by scripts/with-postgres.sh, with-replica.sh and with-pgbouncer.sh:
# what each of them needs to start a throwaway server on loopback and to
# run the command it wraps.

# as_pg CMD [ARGS...]: runs CMD as the postgres user when we are root (the
# server refuses to run as root), as ourselves otherwise.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# free_port: a TCP port of 127.0.0.1 that was free when asked.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# scratch_dir NAME: a new directory /tmp/NAME.XXXXXX that all may read,
# owned by the postgres user when we are root.
scratch_dir() {
  local d
  d=$(mktemp -d "/tmp/$1.XXXXXX") || return 1
  chmod 755 "$d"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$d"; fi
  echo "$d"
}

# stop_cluster DIR: stops at once the server whose data directory is
# DIR/data (if it runs) with $PGBIN/pg_ctl, then removes DIR.
stop_cluster() {
  as_pg "$PGBIN/pg_ctl" -D "$1/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$1"
}

# run_command CMD [ARGS...]: runs CMD and exits with its status (the EXIT
# trap then cleans up).
run_command() {
  set +e
  "$@"
  local status=$?
  set -e
  exit $status
}
