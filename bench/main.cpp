// SPDX-License-Identifier: MIT
// dravdb_bench: every timed case (query cycle, connect, escaping, bound
// parameters, streams, bulk loads, pools) in one
// program, so that each ratio comes from cases of the same run.  Run it
// through bench/run.sh, which also turns the JSON output into the report;
// DRAVDB_BENCH_SMOKE=1 gives tiny tables for a quick check that it works.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <string>

#include "common.h"
#include "dravdb.h"

namespace dravdb_bench {
void register_query_benchmarks();
void register_connect_benchmarks();
void register_escape_benchmarks();
void register_params_benchmarks();
void register_stream_benchmarks();
void register_bulk_benchmarks();
void register_pool_benchmarks();
}  // namespace dravdb_bench

int main(int argc, char **argv) {
    using namespace dravdb_bench;
    benchmark::AddCustomContext("dravdb", DRAVDBVersionGet());
    benchmark::AddCustomContext("sqlite", sqlite3_libversion());
    benchmark::AddCustomContext("libpq", std::to_string(PQlibVersion()));
    benchmark::AddCustomContext("peers", peers_found());
    benchmark::AddCustomContext("smoke", smoke() ? "yes" : "no");
    benchmark::AddCustomContext("pinned", pinned_cpus());
    register_query_benchmarks();
    register_connect_benchmarks();
    register_escape_benchmarks();
    register_params_benchmarks();
    register_stream_benchmarks();
    register_bulk_benchmarks();
    register_pool_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
