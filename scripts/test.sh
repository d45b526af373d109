#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds dravdb and runs the whole test suite
# (SQLite files and a throwaway PostgreSQL server that the tests start), in
# build-test/ (BUILD_DIR), apart from the build/ of the README's Release build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${BUILD_DIR:-build-test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_BUILD_TESTS=ON -DDRAVDB_WERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
