#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster for the tests, from Debian's postgresql-15 binaries.
#   scripts/pg_test_cluster.sh start DIR PORT   make DIR, initialise a cluster in it and start it
#                                               on 127.0.0.1:PORT (trust auth, user "tidewell")
#   scripts/pg_test_cluster.sh createdb DIR NAME  make an empty database NAME on the running cluster
#   scripts/pg_test_cluster.sh stop DIR         stop the cluster and remove DIR
# initdb refuses to run as root: as root the cluster belongs to the system user tidewell-pg
# (made here when missing). DIR's parent folders must be searchable by that user (a folder made
# by mktemp -d under /tmp is). Durability is off: the data is thrown away afterwards.
set -euo pipefail

bin=${TIDEWELL_PG_BIN:-/usr/lib/postgresql/15/bin}
pg_user=tidewell-pg
marker=.tidewell-pg-cluster

usage() { echo "usage: $0 start DIR PORT | createdb DIR NAME | stop DIR" >&2; exit 2; }

# Runs a command as the cluster's owner: tidewell-pg when we are root, else ourselves.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$pg_user" -- "$@"
  else
    "$@"
  fi
}

ensure_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  id -u "$pg_user" >/dev/null 2>&1 && return 0
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$pg_user" 2>/dev/null ||
    id -u "$pg_user" >/dev/null 2>&1  # another run made it at the same time
}

port_of() { sed -n 's/^port = \([0-9]*\)$/\1/p' "$1/data/postgresql.conf" | tail -n 1; }

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || usage
[ -x "$bin/initdb" ] || { echo "$0: $bin/initdb is missing (install postgresql-15: scripts/setup.sh)" >&2; exit 1; }

case "$cmd" in
  start)
    port=${3:-}
    [[ "$port" =~ ^[0-9]+$ ]] || usage
    ensure_user
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ -z "$(ls -A "$dir")" ] || { echo "$0: $dir is not empty" >&2; exit 1; }
    touch "$dir/$marker"
    [ "$(id -u)" -eq 0 ] && chown "$pg_user" "$dir"
    as_owner test -w "$dir" || { echo "$0: $pg_user cannot write $dir (are its parents searchable?)" >&2; exit 1; }
    as_owner "$bin/initdb" -D "$dir/data" -U tidewell --auth=trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
max_connections = 200
fsync = off
synchronous_commit = off
full_page_writes = off
shared_buffers = 64MB
timezone = 'UTC'
log_min_messages = warning
CONF
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    echo "postgresql://tidewell@127.0.0.1:$port/postgres"
    ;;
  createdb)
    name=${3:-}
    [[ "$name" =~ ^[a-z_][a-z0-9_]*$ ]] || usage
    port=$(port_of "$dir")
    "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U tidewell -d postgres \
      -c "create database $name" >/dev/null
    echo "postgresql://tidewell@127.0.0.1:$port/$name"
    ;;
  stop)
    [ -f "$dir/$marker" ] || { echo "$0: $dir holds no test cluster" >&2; exit 1; }
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *) usage ;;
esac
