#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmarks, then writes the report:
#   bench/results/results.md    tables of times and ratios, targets met or missed
#   bench/results/ratios.svg    the ratios as a chart (when gnuplot is installed)
#   bench/results/*.json        Google Benchmark's raw output
#
#   bash bench/run.sh           the whole run (about a quarter of an hour)
#   bash bench/run.sh --smoke   tiny tables and short runs, to check that every
#                               case still works; the report goes to a temporary
#                               folder (or $BENCH_OUT) and the committed results
#                               stay as they are
#
# Run it on an otherwise idle machine: the PostgreSQL ratios are round trips
# to a local server, and anything else running shows in them.
# BUILD_DIR picks the build folder (default build-bench).  Needs Google
# Benchmark (libbenchmark-dev), python3, and for the PostgreSQL cases the
# PostgreSQL server programs, as the tests do.  The peer libraries are
# measured when their development packages are installed: libdbi-dev with
# libdbd-sqlite3 and libdbd-pgsql, libaprutil1-dev with
# libaprutil1-dbd-sqlite3 and libaprutil1-dbd-pgsql, libsoci-dev with
# libboost-dev, libpqxx-dev and libsqlitecpp-dev.  The command's peak RSS
# is compared with the sqlite3 and psql programs (packages sqlite3,
# postgresql-client); without them those cases report an error and the
# rest runs.  The full run makes tables of 1 000 000 rows in both engines
# (a few hundred MB in the temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = "--smoke" ]; then smoke=1; fi

build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVDB_BUILD_BENCH=ON -DDRAVDB_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target dravdb_bench dravdb_bench_memory

if [ "$smoke" = 1 ]; then
  out=${BENCH_OUT:-$(mktemp -d)}
  export DRAVDB_BENCH_SMOKE=1
  timing=(--benchmark_min_time=0.005 --benchmark_repetitions=1)
else
  out=${BENCH_OUT:-bench/results}
  # Repetitions in random order, so that drift of the machine (or of the
  # PostgreSQL server) spreads over every case alike; the report takes
  # each case's median.
  timing=(--benchmark_min_time=0.15 --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true)
  # The benchmark and the PostgreSQL server each on a CPU of its own.
  export DRAVDB_BENCH_PIN=1
fi
mkdir -p "$out"

"$build/bench/dravdb_bench" "${timing[@]}" --benchmark_out="$out/timings.json" --benchmark_out_format=json
"$build/bench/dravdb_bench_memory" --benchmark_out="$out/memory.json" --benchmark_out_format=json

command="bash bench/run.sh"
[ "$smoke" = 1 ] && command="bash bench/run.sh --smoke"
python3 bench/report.py --timings "$out/timings.json" --memory "$out/memory.json" --out "$out" \
  --command "$command"
if command -v gnuplot >/dev/null; then
  gnuplot -e "datafile='$out/ratios.dat'; varsfile='$out/ratios.vars'; outfile='$out/ratios.svg'" bench/ratios.gp
else
  echo "gnuplot not installed: no chart (apt-get install gnuplot-nox)"
fi
echo "report: $out/results.md"
