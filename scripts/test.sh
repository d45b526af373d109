#!/usr/bin/env bash
# Installs what is missing, builds dravdb and runs the whole test suite
# (SQLite files and a throwaway PostgreSQL server that the tests start).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_BUILD_TESTS=ON -DDRAVDB_WERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
