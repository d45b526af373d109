#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds dravdb and the whole test suite with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own, and runs every test,
# SQLite and PostgreSQL alike.  Any finding aborts the test executable
# (-fno-sanitize-recover), and LeakSanitizer checks every executable at
# exit.
#
#   scripts/sanitize.sh            ASan + UBSan, the whole suite
#   scripts/sanitize.sh --thread   ThreadSanitizer, the concurrency tests
#
# GCC's -Wmaybe-uninitialized misfires on libstdc++'s <regex> once the
# sanitizers instrument it, so that one warning is not an error here.
#
# Both builds are optimised at -O1 with line tables only (-g1): the level
# the sanitizers' own documentation advises, and reports still name file,
# line and function; the instrumented compile then takes about half the
# time that -O2 -g does, which counts on a small machine.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=address
case ${1:-} in
  '') ;;
  --thread) mode=thread ;;
  *) echo "usage: $0 [--thread]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
levels=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
if [ "$mode" = address ]; then
  build=${BUILD_DIR:-build-asan}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_SANITIZE=ON -DDRAVDB_BUILD_TESTS=ON \
        -DDRAVDB_BUILD_BENCH=OFF -DDRAVDB_WERROR=ON -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized "${levels[@]}"
  cmake --build "$build" -j "$(nproc)"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
else
  # The concurrency tests only: eight writers on each engine, the pool
  # under 64 threads, and log handlers changed while threads log.  The tests'
  # allocator hooks must hand every block to the sanitizer's allocator, or
  # it takes reused memory for a race; DRAVDB_TEST_ASAN makes them do so
  # (the thread sanitizer's allocator has the same entry points).
  build=${BUILD_DIR:-build-tsan}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_BUILD_TESTS=ON -DDRAVDB_WERROR=ON \
        -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-maybe-uninitialized -DDRAVDB_TEST_ASAN" \
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread "${levels[@]}"
  cmake --build "$build" -j "$(nproc)" --target test_reliability test_front
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  "$build/tests/test_reliability" --gtest_filter='Load.*'
  "$build/tests/test_front" --gtest_filter='*Pool.*:*LogHandler*'
fi
