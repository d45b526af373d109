#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of fuzz/ with clang (coverage feedback,
# AddressSanitizer and UndefinedBehaviorSanitizer; any finding aborts) and
# runs each for a bounded time, as many at once as there are cores.
#
#   scripts/fuzz.sh [seconds per target]     default 60; a longer run is
#                                            the same with more seconds
#
# Fails on any finding: the input that caused it is kept in
# build-fuzz/findings/<target>/ and the end of the target's log is shown.
# The corpus a run grows stays in build-fuzz/corpus/<target>/ for the next
# run; the small seed corpora live in fuzz/corpus/<target>/.
# Needs the Debian packages clang-14 and libclang-rt-14-dev (and the
# library's own build dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in '' | *[!0-9]*) echo "usage: $0 [seconds per target]" >&2; exit 2 ;; esac
build=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ found; install the Debian packages clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=(template_expand sqlite_escape pgsql_escape expend_buf bind_roundtrip)
# Inputs stay small: the properties do not depend on length, and short
# inputs run fast.  The value fields are NUL-free by construction.
declare -A max_len=([template_expand]=2048 [sqlite_escape]=1024 [pgsql_escape]=1024 [expend_buf]=16
                   [bind_roundtrip]=4096)
declare -A dict=([template_expand]=fuzz/tags.dict [sqlite_escape]=fuzz/tags.dict [pgsql_escape]=fuzz/tags.dict)

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local t=$1
  local corpus=$build/corpus/$t findings=$build/findings/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  local args=(-max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -n "${dict[$t]:-}" ]; then args+=(-dict="${dict[$t]}"); fi
  local rc=0
  "$build/fuzz_$t" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/logs/$t.status"
}

jobs=$(nproc)
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}
running=0
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.status"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait
# The SQLite target's handle needs a database file; it goes with the run.
rm -f /dev/shm/dravdb-fuzz-sqlite.db

failed=0
total=0
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  execs=${execs:-0}
  total=$((total + execs))
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo 1)
  if [ "$status" -eq 0 ]; then
    echo "figure: fuzz: $t: $execs executions in ${seconds} s, no finding"
  else
    failed=1
    echo "figure: fuzz: $t: FINDING after $execs executions (exit $status)"
    echo "---- $log (end) ----"
    tail -n 40 "$log"
    echo "---- kept inputs: ----"
    ls -l "$build/findings/$t" || true
  fi
done
echo "figure: fuzz: ${#targets[@]} targets, $total executions in total"
exit "$failed"
