// SPDX-License-Identifier: MIT
// dravdb_bench_memory: the heap a query result takes, dravdb's against raw
// sqlite3_get_table's, on the same table.  This program defines malloc,
// calloc, realloc and free itself; the dynamic linker binds every caller to
// them, SQLite's own allocations and the library's alike, so each block is
// seen.  They count live bytes two ways: as requested, and as the
// allocator hands them out (malloc_usable_size, which includes the
// allocator's rounding up).  A case runs one warm-up cycle, so that the
// connection's page cache is full, then one measured cycle:
//   peak_*      highest live bytes above the start, during execute, read, free
//   retained_*  live bytes above the start while the result is held
//   blocks      live blocks at the peak
// Names: memory/sqlite/<get_table|dravdb>/<rows>x<columns>.
//
// Streams: one pass over stream_memory_shape() warms up (page cache, libpq's
// buffers), then a measured pass, every field read:
//   stream_memory/<engine>/<raw|stream>/<rows>x<columns>
//     raw     sqlite3_step loop; libpq in single-row mode
//     stream  DRAVDBExecuteStream
//   counters peak_* as above, rows walked.
//
// The command: the peak resident set (getrusage of the child) of a whole
// program printing every row of the same table to a pipe this program reads
// and counts:
//   command/<engine>/<dravdb_csv|dravdb_json|sqlite3_csv|psql_csv>/<shape>
//   counters max_rss_kib, seconds, out_bytes.
#include <libpq-fe.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "dravdb.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

// Requested sizes by block, in a table of its own pages (not the heap):
// linear probing, deletion by shifting back, so it never fills with
// tombstones.
constexpr std::size_t kSlots = std::size_t{1} << 24;
struct Slot {
    std::uintptr_t key;
    std::size_t size;    // as requested
    std::size_t usable;  // as handed out
};
Slot *g_slots = nullptr;
bool g_failed = false;  // the table could not be had; counts are off

struct Totals {
    std::int64_t requested = 0, usable = 0, blocks = 0;
};
Totals g_live, g_peak;

std::size_t home(std::uintptr_t key) {
    return static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull) & (kSlots - 1);
}

bool table() {
    if (g_slots) return true;
    if (g_failed) return false;
    void *p = mmap(nullptr, kSlots * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) {
        g_failed = true;
        return false;
    }
    g_slots = static_cast<Slot *>(p);
    return true;
}

void remember(void *p, std::size_t size) {
    if (!p || !table()) return;
    const auto key = reinterpret_cast<std::uintptr_t>(p);
    std::size_t i = home(key);
    while (g_slots[i].key != 0) i = (i + 1) & (kSlots - 1);
    const std::size_t usable = malloc_usable_size(p);
    g_slots[i] = {key, size, usable};
    g_live.requested += static_cast<std::int64_t>(size);
    g_live.usable += static_cast<std::int64_t>(usable);
    g_live.blocks += 1;
    if (g_live.requested > g_peak.requested) g_peak.requested = g_live.requested;
    if (g_live.usable > g_peak.usable) g_peak.usable = g_live.usable;
    if (g_live.blocks > g_peak.blocks) g_peak.blocks = g_live.blocks;
}

// Drops the entry of block `key`.  After a realloc that stayed in place
// the block has two entries, the old one first in its run: that one goes.
void forget_address(std::uintptr_t key) {
    if (!key || !g_slots) return;
    std::size_t i = home(key);
    while (g_slots[i].key != key) {
        if (g_slots[i].key == 0) return;  // made before the table existed
        i = (i + 1) & (kSlots - 1);
    }
    g_live.requested -= static_cast<std::int64_t>(g_slots[i].size);
    g_live.usable -= static_cast<std::int64_t>(g_slots[i].usable);
    g_live.blocks -= 1;
    // Shift later entries of the run back into the hole.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & (kSlots - 1); g_slots[j].key != 0; j = (j + 1) & (kSlots - 1)) {
        const std::size_t h = home(g_slots[j].key);
        const bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
        if (movable) {
            g_slots[hole] = g_slots[j];
            hole = j;
        }
    }
    g_slots[hole] = {0, 0, 0};
}

}  // namespace

extern "C" {
void *malloc(size_t size) {
    void *p = __libc_malloc(size);
    remember(p, size);
    return p;
}
void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    remember(p, n * size);
    return p;
}
void *realloc(void *old, size_t size) {
    if (!old) return malloc(size);
    void *p = __libc_realloc(old, size);
    // A block that moved existed twice for a moment: counted so, new first.
    // The old block's sizes come from the table, not from freed memory.
    if (p) remember(p, size);
    if (p || size == 0) forget_address(reinterpret_cast<std::uintptr_t>(old));
    return p;
}
void free(void *p) {
    forget_address(reinterpret_cast<std::uintptr_t>(p));
    __libc_free(p);
}
}

namespace dravdb_bench {
namespace {

std::uint64_t g_sum = 0;

struct Mark {
    Totals start;
    void begin() {
        start = g_live;
        g_peak = g_live;
    }
    Totals now() const {
        return {g_live.requested - start.requested, g_live.usable - start.usable, g_live.blocks - start.blocks};
    }
    Totals peak() const {
        return {g_peak.requested - start.requested, g_peak.usable - start.usable, g_peak.blocks - start.blocks};
    }
};

void publish(benchmark::State &state, const Totals &peak, const Totals &held) {
    state.counters["peak_requested"] = static_cast<double>(peak.requested);
    state.counters["peak_usable"] = static_cast<double>(peak.usable);
    state.counters["peak_blocks"] = static_cast<double>(peak.blocks);
    state.counters["retained_requested"] = static_cast<double>(held.requested);
    state.counters["retained_usable"] = static_cast<double>(held.usable);
    state.counters["retained_blocks"] = static_cast<double>(held.blocks);
    if (g_failed) state.SkipWithError("no room for the allocation table");
}

void get_table_memory(benchmark::State &state, Shape s) {
    sqlite3 *db = nullptr;
    if (!check(state, sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open"))
        return;
    const std::string sql = select_all(s);
    Totals peak, held;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            Mark mark;
            mark.begin();
            char **t = nullptr;
            int rows = 0, columns = 0;
            if (sqlite3_get_table(db, sql.c_str(), &t, &rows, &columns, nullptr) != SQLITE_OK) {
                state.SkipWithError(sqlite3_errmsg(db));
                break;
            }
            held = mark.now();
            for (int i = columns; i < (rows + 1) * columns; ++i) touch(t[i], g_sum);
            sqlite3_free_table(t);
            peak = mark.peak();
        }
    }
    sqlite3_close(db);
    publish(state, peak, held);
}

void dravdb_memory(benchmark::State &state, Shape s) {
    DRAVDBHandle *db = DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_path().c_str());
    if (!check(state, db != nullptr, "DRAVDBConnect failed")) return;
    const std::string sql = select_all(s);
    Totals peak, held;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            Mark mark;
            mark.begin();
            DRAVDBResult *res = nullptr;
            if (DRAVDBExecute(db, sql.c_str(), &res) != 0) {
                state.SkipWithError(DRAVDBErrorGet(db));
                break;
            }
            held = mark.now();
            const int columns = DRAVDBNumFields(res);
            int row;
            while (DRAVDBFetchRow(res, &row) == 0)
                for (int c = 0; c < columns; ++c) touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
            DRAVDBFreeResult(res);
            peak = mark.peak();
        }
    }
    DRAVDBClose(db);
    publish(state, peak, held);
}

Shape stream_memory_shape() { return smoke() ? Shape{2000, 16} : Shape{1000000, 16}; }

// One pass over the table; rows walked, or -1 with the reason.
long long pass_raw_sqlite(sqlite3 *db, const std::string &sql, std::string *error) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return -1;
    }
    const int columns = sqlite3_column_count(st);
    long long n = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++n;
        for (int c = 0; c < columns; ++c) touch(reinterpret_cast<const char *>(sqlite3_column_text(st, c)), g_sum);
    }
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? n : -1;
}

long long pass_raw_pgsql(PGconn *c, const std::string &sql, std::string *error) {
    if (!PQsendQuery(c, sql.c_str()) || !PQsetSingleRowMode(c)) {
        *error = PQerrorMessage(c);
        return -1;
    }
    long long n = 0;
    bool ok = true;
    while (PGresult *r = PQgetResult(c)) {
        const ExecStatusType st = PQresultStatus(r);
        if (st == PGRES_SINGLE_TUPLE) {
            ++n;
            for (int k = 0; k < PQnfields(r); ++k) touch(PQgetvalue(r, 0, k), g_sum);
        } else if (st != PGRES_TUPLES_OK) {
            ok = false;
            *error = PQerrorMessage(c);
        }
        PQclear(r);
    }
    return ok ? n : -1;
}

long long pass_stream(DRAVDBHandle *db, const std::string &sql, std::string *error) {
    DRAVDBResult *res = nullptr;
    if (DRAVDBExecuteStream(db, sql.c_str(), 0, nullptr, nullptr, &res) != 0) {
        *error = DRAVDBErrorGet(db);
        return -1;
    }
    const int columns = DRAVDBNumFields(res);
    long long n = 0;
    int row, rc;
    while ((rc = DRAVDBFetchRow(res, &row)) == 0) {
        ++n;
        for (int c = 0; c < columns; ++c) touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
    }
    if (rc != -1) *error = DRAVDBErrorGet(db);
    DRAVDBFreeResult(res);
    return rc == -1 ? n : -1;
}

void stream_memory(benchmark::State &state, bool pg, bool raw) {
    const Shape s = stream_memory_shape();
    std::string error;
    if (!check(state, ensure_table(s, pg, &error), error)) return;
    const std::string sql = select_all(s);
    DRAVDBHandle *db = nullptr;
    sqlite3 *lite = nullptr;
    PGconn *pq = nullptr;
    if (raw && pg) {
        pq = PQconnectdb(pg_conninfo().c_str());
    } else if (raw) {
        sqlite3_open_v2(sqlite_path().c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr);
    } else if (pg) {
        const PgParams &p = pg_params();
        db = DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str());
    } else {
        db = DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_path().c_str());
    }
    auto pass = [&] {
        return raw ? (pg ? pass_raw_pgsql(pq, sql, &error) : pass_raw_sqlite(lite, sql, &error))
                   : pass_stream(db, sql, &error);
    };
    Totals peak, held;
    long long rows = 0;
    if (check(state,
              (raw && pg) ? PQstatus(pq) == CONNECTION_OK
              : raw       ? lite != nullptr
                          : db != nullptr,
              "connect failed"))
        for (auto _ : state) {
            for (int p = 0; p < 2; ++p) {
                Mark mark;
                mark.begin();
                rows = pass();
                if (rows < 0) {
                    state.SkipWithError(error.c_str());
                    break;
                }
                held = mark.now();
                peak = mark.peak();
            }
        }
    if (rows >= 0 && rows != s.rows) state.SkipWithError(("walked " + std::to_string(rows) + " rows").c_str());
    state.counters["rows"] = static_cast<double>(rows);
    publish(state, peak, held);
    if (pq) PQfinish(pq);
    if (lite) sqlite3_close(lite);
    DRAVDBClose(db);
}

#ifndef DRAVDB_BENCH_COMMAND
#define DRAVDB_BENCH_COMMAND "dravdb"
#endif
#ifndef DRAVDB_BENCH_RSS
#define DRAVDB_BENCH_RSS "dravdb_bench_rss"
#endif

void command_rss(benchmark::State &state, bool pg, const std::string &tool) {
    const Shape s = stream_memory_shape();
    std::string error;
    if (tool != "true" && !check(state, ensure_table(s, pg, &error), error)) return;
    const std::string sql = select_all(s);
    std::vector<std::string> argv, env;
    const std::string command = DRAVDB_BENCH_COMMAND;
    if (tool == "true") {
        argv = {find_program("true")};
    } else if (tool == "dravdb_csv" || tool == "dravdb_json") {
        argv = {command, tool == "dravdb_csv" ? "--csv" : "--json"};
        if (pg) {
            const PgParams &p = pg_params();
            argv.insert(argv.end(), {"-h", p.host, "-U", p.user, p.dbname});
            env.push_back("DRAVDB_PASSWORD=" + p.password);
        } else {
            argv.push_back(sqlite_path());
        }
        argv.push_back(sql);
    } else if (tool == "sqlite3_csv") {
        argv = {find_program("sqlite3"), "-csv", sqlite_path(), sql};
    } else {
        const PgParams &p = pg_params();
        argv = {find_program("psql"),
                "-X",
                "-q",
                "--csv",
                "-v",
                "ON_ERROR_STOP=1",
                "-v",
                "FETCH_COUNT=1000",
                "-h",
                p.host,
                "-p",
                std::to_string(p.port),
                "-U",
                p.user,
                "-d",
                p.dbname,
                "-c",
                sql};
        env.push_back("PGPASSWORD=" + p.password);
    }
    if (!check(state, !argv[0].empty(), tool + ": program not found")) return;
    ChildRun run;
    for (auto _ : state) run = run_child(argv, env, DRAVDB_BENCH_RSS);
    if (!run.ok) state.SkipWithError(run.error.c_str());
    state.counters["max_rss_kib"] = static_cast<double>(run.max_rss_kib);
    state.counters["seconds"] = run.seconds;
    state.counters["out_bytes"] = static_cast<double>(run.out_bytes);
}

}  // namespace
}  // namespace dravdb_bench

int main(int argc, char **argv) {
    using namespace dravdb_bench;
    const Shape s = memory_shape();
    const std::string shape = std::to_string(s.rows) + "x" + std::to_string(s.columns);
    benchmark::AddCustomContext("sqlite", sqlite3_libversion());
    benchmark::AddCustomContext("smoke", smoke() ? "yes" : "no");
    benchmark::RegisterBenchmark(("memory/sqlite/get_table/" + shape).c_str(), [s](benchmark::State &st) {
        get_table_memory(st, s);
    })->Iterations(1);
    benchmark::RegisterBenchmark(("memory/sqlite/dravdb/" + shape).c_str(), [s](benchmark::State &st) {
        dravdb_memory(st, s);
    })->Iterations(1);
    const Shape big = stream_memory_shape();
    const std::string big_shape = std::to_string(big.rows) + "x" + std::to_string(big.columns);
    for (bool pg : {false, true})
        for (bool raw : {true, false})
            benchmark::RegisterBenchmark(
                (std::string("stream_memory/") + (pg ? "pgsql/" : "sqlite/") + (raw ? "raw/" : "stream/") + big_shape)
                    .c_str(),
                [pg, raw](benchmark::State &st) { stream_memory(st, pg, raw); })
                ->Iterations(1);
    // The floor: the peak that the launcher reports for a program that does
    // nothing.
    benchmark::RegisterBenchmark("command/none/true", [](benchmark::State &st) { command_rss(st, false, "true"); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (bool pg : {false, true})
        for (const char *tool : {"dravdb_csv", "dravdb_json", pg ? "psql_csv" : "sqlite3_csv"})
            benchmark::RegisterBenchmark(
                (std::string("command/") + (pg ? "pgsql/" : "sqlite/") + tool + "/" + big_shape).c_str(),
                [pg, t = std::string(tool)](benchmark::State &st) { command_rss(st, pg, t); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
