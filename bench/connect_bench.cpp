// SPDX-License-Identifier: MIT
// Connecting: a fresh DRAVDBConnect and DRAVDBClose each time, against the
// persistent connection that DRAVDBPConnect reuses (for PostgreSQL after
// its liveness probe).  Names: connect/<engine>/<fresh|persistent>.
#include <string>

#include "common.h"
#include "dravdb.h"

namespace dravdb_bench {
namespace {

// Measures connection setup by passing the same four strings to the library in each case.
// register_connect_benchmarks only stores closures; when one runs, target() fills a Target for its
// engine, starting the PostgreSQL server on first use, and the timed loop connects from it. When
// target() returns false the error is already set on the state, so the case simply returns.
struct Target {
    std::string host, user, password, dbname;
};

bool target(benchmark::State &state, bool pg, Target &t) {
    if (!pg) {
        // For SQLite the file path travels as dbname and the other three strings stay empty.
        t = {"", "", "", sqlite_path()};
        return true;
    }
    if (!pg_ready(&state)) return false;
    const PgParams &p = pg_params();
    t = {p.host, p.user, p.password, p.dbname};
    return true;
}

void fresh(benchmark::State &state, bool pg) {
    Target t;
    if (!target(state, pg, t)) return;
    for (auto _ : state) {
        DRAVDBHandle *db = DRAVDBConnect(t.host.c_str(), t.user.c_str(), t.password.c_str(), t.dbname.c_str());
        if (!db) {
            state.SkipWithError("DRAVDBConnect failed");
            break;
        }
        DRAVDBClose(db);
    }
}

void persistent(benchmark::State &state, bool pg) {
    Target t;
    if (!target(state, pg, t)) return;
    // Opened before the loop, so the cost of the first connection is not timed.
    DRAVDBHandle *first = DRAVDBPConnect(t.host.c_str(), t.user.c_str(), t.password.c_str(), t.dbname.c_str());
    if (!check(state, first != nullptr, "DRAVDBPConnect failed")) return;
    for (auto _ : state) {
        DRAVDBHandle *db = DRAVDBPConnect(t.host.c_str(), t.user.c_str(), t.password.c_str(), t.dbname.c_str());
        // This also catches a null handle, since first is known to be non-null here.
        if (db != first) {
            state.SkipWithError("the persistent connection was not reused");
            break;
        }
    }
    // Each handle the loop accepted is first itself, so a single close follows, also after a
    // break.
    DRAVDBClose(first);
}

}  // namespace

void register_connect_benchmarks() {
    for (bool pg : {false, true}) {
        const std::string engine = pg ? "pgsql" : "sqlite";
        benchmark::RegisterBenchmark(("connect/" + engine + "/fresh").c_str(),
                                     [pg](benchmark::State &s) { fresh(s, pg); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("connect/" + engine + "/persistent").c_str(),
                                     [pg](benchmark::State &s) { persistent(s, pg); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}

}  // namespace dravdb_bench
