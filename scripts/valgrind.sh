#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the SQLite and template tests under valgrind's memcheck: invalid
# reads and writes, use of uninitialised memory, and leaks (definite,
# indirect and possible) all fail the run.  Uses the build folder of
# scripts/test.sh (build-test; BUILD_DIR picks another),
# building it first when needed.
#
# The tests interpose malloc() to fail chosen allocations; valgrind would
# replace that interposer with its own allocator and so switch the failures
# off, which --soname-synonyms=somalloc=nouserintercepts prevents (the
# interposer then calls glibc's allocator, which valgrind watches).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build-test}
if ! command -v valgrind >/dev/null; then
  echo "valgrind: not installed (Debian package valgrind)" >&2
  exit 1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target test_sqlite test_template test_reliability

memcheck=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
          --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible
          --soname-synonyms=somalloc=nouserintercepts --num-callers=30 --child-silent-after-fork=yes)

# The reliability tests that touch SQLite or no engine at all; the load
# test is left to the sanitizer run, eight writers under valgrind's one
# thread at a time would take minutes.
sqlite_reliability='Engines/SqliteSweep.*:EscapeSweep.*:EngineFreeSweep.*:SqliteFault.*:BadSqliteInput.*:Engines/BadInput.*/SQLite:Engines/TransactionFault.*/SQLite:Engines/UniformSweep.*/SQLite'

# The three runs go side by side, as many at once as there are cores
# (valgrind runs a program on one core); each one's output is kept in a
# log and shown when it fails.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
run() {
  local name=$1 log=$logs/${1%% *}.log; shift
  local start=$SECONDS rc=0
  "${memcheck[@]}" "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "valgrind: $name: clean ($((SECONDS - start)) s)"
  else
    echo "---- valgrind: $name (end of its output) ----"
    tail -n 80 "$log"
    echo "valgrind: $name: FAILED (exit $rc)"
  fi
  return "$rc"
}
jobs=$(nproc)
pids=()
start_run() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$@" &
  pids+=($!)
}
start_run test_sqlite "$build/tests/test_sqlite"
start_run "test_reliability (SQLite)" "$build/tests/test_reliability" --gtest_filter="$sqlite_reliability"
start_run test_template "$build/tests/test_template"
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
