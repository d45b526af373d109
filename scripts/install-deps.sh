#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing dravdb needs,
# when any of them is missing.  Needs root (or sudo).
set -euo pipefail

# --build: only what building the library and its command needs.
build=(build-essential cmake pkg-config libsqlite3-dev libpq-dev)
# The high-availability tests run Patroni over etcd: Patroni's etcd3 client
# is its own, built on python3-etcd, which Debian's patroni only names as
# one of several alternatives.  Where an init system runs, etcd-server
# starts a system etcd on the default ports; the tests' own etcd uses
# others and leaves it alone.
packages=("${build[@]}" libgtest-dev postgresql postgresql-client binutils
          pgbouncer valgrind clang-14 clang-format-14 libclang-rt-14-dev libbenchmark-dev python3 groff-base ccache
          patroni python3-etcd python3-psycopg2 etcd-server)
[ "${1:-}" = "--build" ] && packages=("${build[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
