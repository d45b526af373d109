#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the whole test suite in parallel against one PostgreSQL server that
# the tests did not start themselves (the DRAVDB_TEST_PG* mode), twice, so
# that tables left behind by the first run are met by the second.
#
#   scripts/test-external.sh [build folder]     default: build-test, as scripts/test.sh
#
# The server is a cluster made here (initdb and pg_ctl, as the postgres
# user when run as root) with a role that logs in with a password, over
# the Unix socket and over TCP; it is stopped and removed at the end.  The
# build folder must hold a build with DRAVDB_BUILD_TESTS=ON.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-test}
runs=${DRAVDB_EXTERNAL_RUNS:-2}
jobs=${DRAVDB_EXTERNAL_JOBS:-8}
[ -f "$build/CTestTestfile.cmake" ] || { echo "test-external: no test build in $build" >&2; exit 2; }

bindir=
for d in /usr/lib/postgresql/*/bin; do [ -x "$d/initdb" ] && bindir=$d; done
[ -n "$bindir" ] || { echo "test-external: no PostgreSQL server programs (package postgresql)" >&2; exit 1; }

as_server=()
if [ "$(id -u)" -eq 0 ]; then as_server=(runuser -u postgres --); fi

dir=$(mktemp -d /tmp/dravdb-ext-XXXXXX)
chmod 755 "$dir"
[ ${#as_server[@]} -eq 0 ] || chown postgres: "$dir"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

stop() {
  "${as_server[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate -s stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap stop EXIT

"${as_server[@]}" "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C -N >"$dir/initdb.log" 2>&1 ||
  { cat "$dir/initdb.log"; exit 1; }
cat >"$dir/data/pg_hba.conf" <<EOF
local all postgres trust
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
EOF
cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
max_connections = 200
EOF
"${as_server[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s start ||
  { cat "$dir/server.log"; exit 1; }
# The role's SCRAM secret takes a single round instead of the server's
# 4096: the allocation-failure sweep logs in once per failure point, and a
# full-cost login makes it run for many minutes.  The client's code path
# is the same.
secret=$(python3 - "$password" <<'PY'
import base64, hashlib, hmac, os, sys
salt = os.urandom(16)
salted = hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), salt, 1)
client = hmac.new(salted, b"Client Key", "sha256").digest()
server = hmac.new(salted, b"Server Key", "sha256").digest()
b64 = lambda b: base64.b64encode(b).decode()
print(f"SCRAM-SHA-256$1:{b64(salt)}${b64(hashlib.sha256(client).digest())}:{b64(server)}")
PY
)
"${as_server[@]}" psql -q -X -h "$dir" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 <<EOF >/dev/null
CREATE ROLE dravdb_ext LOGIN CREATEDB PASSWORD '$secret';
CREATE DATABASE dravdb_ext OWNER dravdb_ext;
EOF

export DRAVDB_TEST_PGHOST=$dir DRAVDB_TEST_PGPORT=$port DRAVDB_TEST_PGUSER=dravdb_ext
export DRAVDB_TEST_PGPASSWORD=$password DRAVDB_TEST_PGDATABASE=dravdb_ext
for run in $(seq "$runs"); do
  echo "test-external: run $run of $runs against the server on port $port"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
done
