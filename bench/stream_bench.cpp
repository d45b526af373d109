// SPDX-License-Identifier: MIT
// Result streams: walking a whole table one row at a time, every field
// read as text, against the engine's own row-at-a-time loop.
//   stream/<engine>/<rows>x<columns>
// (SQLite at two shapes, many narrow rows and fewer wide ones.)
// Legs, each on a connection of its own, timed side by side (run_legs):
//   raw         SQLite: sqlite3_prepare_v2, sqlite3_step, sqlite3_column_text;
//               PostgreSQL: PQsendQuery + PQsetSingleRowMode, PQgetResult
//               per row
//   stream      DRAVDBExecuteStream, DRAVDBFetchRow, DRAVDBFetchFieldByIndex
//   raw_null, stream_null
//               SQLite: the same walks, every field also tested for NULL
//               before it is read: sqlite3_column_type, DRAVDBFieldIsNull
//   whole       for comparison, the whole result at once: DRAVDBExecute
//               (SQLite), PQexec (PostgreSQL)
//   soci        a soci::rowset<soci::row> over the query
//   apr_dbd     apr_dbd_select in sequential mode, apr_dbd_get_row
//   libpqxx     PostgreSQL: pqxx::stream_from the table, a tuple per row
//   sqlitecpp   SQLite: SQLite::Statement::executeStep, getColumn(k)
// (the peers that were found; see peers.h).  libdbi reads every result
// whole, so it has no leg here.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "dravdb.h"
#include "peers.h"

namespace dravdb_bench {
namespace {

// Every walk passes its fields to touch together with this sum, and stream_case hands the sum to
// DoNotOptimize, so the compiler cannot drop the field reads as unused.
std::uint64_t g_sum = 0;

Shape stream_shape() { return smoke() ? Shape{50, 16} : Shape{100000, 16}; }
// The SQLite walks also run over many narrow rows, where the cost per row
// weighs more than the cost per field.
Shape narrow_shape() { return smoke() ? Shape{200, 4} : Shape{1000000, 4}; }

// A field tested for NULL and read: NULL adds 1 to the checksum, a value
// its first byte.
inline void touch_tested(bool null, const char *text, std::uint64_t &sum) {
    if (null) ++sum;
    else touch(text, sum);
}

struct DbCloser {
    void operator()(DRAVDBHandle *db) const { DRAVDBClose(db); }
};
using Db = std::unique_ptr<DRAVDBHandle, DbCloser>;

// For SQLite the file path goes in the database argument and the other three stay null. The result
// may hold null, which the caller has to check.
Db open_dravdb(bool pg) {
    if (!pg) return Db(DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_path().c_str()));
    const PgParams &p = pg_params();
    return Db(DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str()));
}

// Walks a stream to its end; the row count in *rows.  kTested: every
// field tested with DRAVDBFieldIsNull before it is read.
template <bool kTested>
bool walk_stream(DRAVDBHandle *db, const std::string &sql, long long *rows, std::string *error) {
    DRAVDBResult *res = nullptr;
    if (DRAVDBExecuteStream(db, sql.c_str(), 0, nullptr, nullptr, &res) != 0) {
        *error = DRAVDBErrorGet(db);
        return false;
    }
    const int columns = DRAVDBNumFields(res);
    int row, rc;
    long long n = 0;
    while ((rc = DRAVDBFetchRow(res, &row)) == 0) {
        ++n;
        for (int c = 0; c < columns; ++c) {
            if constexpr (kTested) {
                const bool null = DRAVDBFieldIsNull(res, row, c) == 1;
                touch_tested(null, DRAVDBFetchFieldByIndex(res, row, c), g_sum);
            } else {
                touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
            }
        }
    }
    if (rc != -1) *error = DRAVDBErrorGet(db);
    DRAVDBFreeResult(res);
    *rows = n;
    return rc == -1;
}

// Same walk as walk_stream, but DRAVDBExecute has the whole result before the first fetch. A loop
// that stops early shows up in the caller's row count.
bool walk_whole(DRAVDBHandle *db, const std::string &sql, long long *rows, std::string *error) {
    DRAVDBResult *res = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &res) != 0) {
        *error = DRAVDBErrorGet(db);
        return false;
    }
    const int columns = DRAVDBNumFields(res);
    int row;
    long long n = 0;
    while (DRAVDBFetchRow(res, &row) == 0) {
        ++n;
        for (int c = 0; c < columns; ++c) touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
    }
    DRAVDBFreeResult(res);
    *rows = n;
    return true;
}

// The engine's own loop; kTested: every field tested with
// sqlite3_column_type before it is read.
template <bool kTested> bool walk_step(sqlite3 *db, const std::string &sql, long long *rows, std::string *error) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    const int columns = sqlite3_column_count(st);
    int rc;
    long long n = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ++n;
        for (int c = 0; c < columns; ++c) {
            if constexpr (kTested) {
                const bool null = sqlite3_column_type(st, c) == SQLITE_NULL;
                touch_tested(null, reinterpret_cast<const char *>(sqlite3_column_text(st, c)), g_sum);
            } else {
                touch(reinterpret_cast<const char *>(sqlite3_column_text(st, c)), g_sum);
            }
        }
    }
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    *rows = n;
    return rc == SQLITE_DONE;
}

bool walk_single_row(PGconn *c, const std::string &sql, long long *rows, std::string *error) {
    // Single-row mode can only be chosen right after the query is sent, before the first
    // PQgetResult.
    if (!PQsendQuery(c, sql.c_str()) || !PQsetSingleRowMode(c)) {
        *error = PQerrorMessage(c);
        return false;
    }
    long long n = 0;
    bool ok = true;
    // PQgetResult must be called until it returns null, or the connection stays busy. That is why
    // an error below only clears ok and the loop carries on.
    while (PGresult *r = PQgetResult(c)) {
        switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE: {
            ++n;
            const int columns = PQnfields(r);
            for (int k = 0; k < columns; ++k) touch(PQgetvalue(r, 0, k), g_sum);
            break;
        }
        // After the last row libpq sends one more result with no rows to mark success: 50 rows
        // arrive as 50 single tuples and then this one.
        case PGRES_TUPLES_OK: break;
        default: ok = false; *error = PQerrorMessage(c);
        }
        PQclear(r);
    }
    *rows = n;
    return ok;
}

bool walk_exec(PGconn *c, const std::string &sql, long long *rows, std::string *error) {
    PGresult *r = PQexec(c, sql.c_str());
    // No early return is needed on failure: libpq reports a null or failed result as an error
    // status with 0 rows, so the loop is skipped and PQclear still runs.
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) *error = PQerrorMessage(c);
    const int n = PQntuples(r), columns = PQnfields(r);
    for (int row = 0; row < n; ++row)
        for (int k = 0; k < columns; ++k) touch(PQgetvalue(r, row, k), g_sum);
    PQclear(r);
    *rows = n;
    return ok;
}

// A peer's walk of s as a leg named name, on a connection of its own kept
// in *keep.
template <typename Peer>
void peer_leg(const char *name, bool pg, Shape s, std::vector<std::shared_ptr<void>> *keep, std::vector<Leg> *legs) {
    auto peer = std::make_shared<Peer>();
    keep->push_back(peer);
    std::string error;
    if (!(pg ? peer->open_pgsql(pg_params(), error) : peer->open_sqlite(sqlite_dir(), sqlite_file_name(), error)))
        throw std::runtime_error(error);
    Peer *p = peer.get();
    legs->push_back({name, [p, s](std::string *error) {
                         long long n = 0;
                         if (!p->stream(s, n, g_sum, *error)) return false;
                         if (n != s.rows) *error = "walked " + std::to_string(n) + " rows";
                         return n == s.rows;
                     }});
}

void stream_case(benchmark::State &state, bool pg, Shape s) {
    if (pg && !pg_ready(&state)) return;
    std::string made;
    if (!check(state, ensure_table(s, pg, &made), made)) return;
    const std::string sql = select_all(s);
    const long long want = s.rows;
    Db stream = open_dravdb(pg), whole = pg ? Db() : open_dravdb(pg), tested = pg ? Db() : open_dravdb(pg);
    if (!check(state, stream && (pg || (whole && tested)), "DRAVDBConnect failed")) return;
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> lite_tested(nullptr, sqlite3_close);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> lite(nullptr, sqlite3_close);
    std::unique_ptr<PGconn, void (*)(PGconn *)> pq1(nullptr, PQfinish), pq2(nullptr, PQfinish);
    auto counted = [want](bool ok, long long rows, std::string *error) {
        if (ok && rows != want) *error = "walked " + std::to_string(rows) + " rows";
        return ok && rows == want;
    };
    std::vector<Leg> legs;
    if (pg) {
        pq1.reset(PQconnectdb(pg_conninfo().c_str()));
        pq2.reset(PQconnectdb(pg_conninfo().c_str()));
        if (!check(state, PQstatus(pq1.get()) == CONNECTION_OK && PQstatus(pq2.get()) == CONNECTION_OK,
                   PQerrorMessage(pq1.get())))
            return;
        PGconn *a = pq1.get(), *b = pq2.get();
        legs.push_back({"raw", [a, &sql, counted](std::string *error) {
                            long long n = 0;
                            const bool ok = walk_single_row(a, sql, &n, error);
                            return counted(ok, n, error);
                        }});
        legs.push_back({"whole", [b, &sql, counted](std::string *error) {
                            long long n = 0;
                            const bool ok = walk_exec(b, sql, &n, error);
                            return counted(ok, n, error);
                        }});
    } else {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        lite.reset(db);
        legs.push_back({"raw", [db, &sql, counted](std::string *error) {
                            long long n = 0;
                            const bool ok = walk_step<false>(db, sql, &n, error);
                            return counted(ok, n, error);
                        }});
        sqlite3 *db2 = nullptr;
        sqlite3_open_v2(sqlite_path().c_str(), &db2, SQLITE_OPEN_READWRITE, nullptr);
        lite_tested.reset(db2);
        legs.push_back({"raw_null", [db2, &sql, counted](std::string *error) {
                            long long n = 0;
                            const bool ok = walk_step<true>(db2, sql, &n, error);
                            return counted(ok, n, error);
                        }});
        DRAVDBHandle *t = tested.get();
        legs.push_back({"stream_null", [t, &sql, counted](std::string *error) {
                            long long n = 0;
                            const bool ok = walk_stream<true>(t, sql, &n, error);
                            return counted(ok, n, error);
                        }});
        DRAVDBHandle *w = whole.get();
        legs.push_back({"whole", [w, &sql, counted](std::string *error) {
                            long long n = 0;
                            const bool ok = walk_whole(w, sql, &n, error);
                            return counted(ok, n, error);
                        }});
    }
    DRAVDBHandle *d = stream.get();
    legs.push_back({"stream", [d, &sql, counted](std::string *error) {
                        long long n = 0;
                        const bool ok = walk_stream<false>(d, sql, &n, error);
                        return counted(ok, n, error);
                    }});
    std::vector<std::shared_ptr<void>> peers;
    try {
#if DRAVDB_BENCH_HAVE_SOCI
        peer_leg<SociPeer>("soci", pg, s, &peers, &legs);
#endif
#if DRAVDB_BENCH_HAVE_APR
        peer_leg<AprPeer>("apr_dbd", pg, s, &peers, &legs);
#endif
#if DRAVDB_BENCH_HAVE_LIBPQXX
        if (pg) peer_leg<PqxxPeer>("libpqxx", pg, s, &peers, &legs);
#endif
#if DRAVDB_BENCH_HAVE_SQLITECPP
        if (!pg) peer_leg<SqliteCppPeer>("sqlitecpp", pg, s, &peers, &legs);
#endif
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    run_legs(state, legs);
    state.counters["rows"] = s.rows;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.rows) * s.columns);
    benchmark::DoNotOptimize(g_sum);
}

}  // namespace

void register_stream_benchmarks() {
    struct Case {
        bool pg;
        Shape s;
    };
    for (const Case c : {Case{false, narrow_shape()}, Case{false, stream_shape()}, Case{true, stream_shape()}}) {
        const std::string name = std::string("stream/") + (c.pg ? "pgsql/" : "sqlite/") + std::to_string(c.s.rows) +
                                 "x" + std::to_string(c.s.columns);
        benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State &st) { stream_case(st, c.pg, c.s); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(smoke() ? 1 : 11);
    }
}

}  // namespace dravdb_bench
