// SPDX-License-Identifier: MIT
// The query cycle: SELECT * on a table, every field read as text, the
// result freed; through dravdb (by column index and by column name), the
// raw engine calls it is measured against, and the peer libraries that
// were found (by index; libpqxx and SQLiteCpp by name too, as
// <peer>_name).  Names: query/<engine>/<case>/<rows>x<columns>; and
// paired/<engine>/<rows>x<columns>, the baseline and dravdb (with APR-util
// on PostgreSQL) alternating within each iteration.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common.h"
#include "dravdb.h"
#include "peers.h"

namespace dravdb_bench {
namespace {

// Times full reads of a table: run the SELECT, pass every field to touch, free the result. The
// query cases do this for a single contender, on a connection opened before the timed loop.
// paired_cycles instead runs a raw baseline and both dravdb access styles inside the same
// iteration, and paired times each by itself and reports ratios. add registers a case for each
// shape. All cycles fold their reads into g_sum, which report hands to DoNotOptimize so the
// compiler can't drop the reads; it has no lock, because the cases here run on one thread.
std::uint64_t g_sum = 0;

using Cycle = std::function<void(benchmark::State &, Shape)>;

// Called after the loop, when iterations() has its final value. An item is one field: 100 rows of
// 5 columns over 10 iterations make 5000.
void report(benchmark::State &state, Shape s) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.rows) * s.columns);
    benchmark::DoNotOptimize(g_sum);
}

// ---- SQLite ---------------------------------------------------------------

void sqlite_get_table(benchmark::State &state, Shape s) {
    sqlite3 *db = nullptr;
    if (!check(state, sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open"))
        return;
    const std::string sql = select_all(s);
    for (auto _ : state) {
        char **table = nullptr;
        int rows = 0, columns = 0;
        if (sqlite3_get_table(db, sql.c_str(), &table, &rows, &columns, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        // The table is one flat array whose first row holds the column names, so reading starts at
        // columns: 10 rows of 4 give end = 44, and indexes 4 to 43 are the 40 fields. With no rows
        // end equals columns and nothing is read.
        const int end = (rows + 1) * columns;
        for (int i = columns; i < end; ++i) touch(table[i], g_sum);
        sqlite3_free_table(table);
    }
    sqlite3_close(db);
    report(state, s);
}

void sqlite_step(benchmark::State &state, Shape s) {
    sqlite3 *db = nullptr;
    if (!check(state, sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open"))
        return;
    const std::string sql = select_all(s);
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        // Prepared anew in each iteration, so the cost of compiling the SQL counts here as it does
        // in sqlite3_get_table.
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        const int columns = sqlite3_column_count(st);
        // The pointer from sqlite3_column_text is valid just until the next step, so each field is
        // touched at once. A NULL field gives touch a null pointer.
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int c = 0; c < columns; ++c) touch(reinterpret_cast<const char *>(sqlite3_column_text(st, c)), g_sum);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    report(state, s);
}

// ---- dravdb, either engine --------------------------------------------------

DRAVDBHandle *dravdb_open(bool pg) {
    if (!pg) return DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_path().c_str());
    const PgParams &p = pg_params();
    return DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str());
}

// kByName is a template parameter, so the choice between name and index is made at compile time
// and adds no branch to the timed inner loop.
template <bool kByName> void dravdb_cycle(benchmark::State &state, Shape s, bool pg) {
    if (pg && !pg_ready(&state)) return;
    DRAVDBHandle *db = dravdb_open(pg);
    if (!check(state, db != nullptr, "DRAVDBConnect failed")) return;
    const std::string sql = select_all(s);
    // The names are built outside the loop; what the by-name case adds is the lookup in
    // DRAVDBFetchField, made for each field of each row.
    const std::vector<std::string> names = column_names(s.columns);
    const std::vector<const char *> name = name_pointers(names);
    for (auto _ : state) {
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecute(db, sql.c_str(), &res) != 0) {
            state.SkipWithError(DRAVDBErrorGet(db));
            break;
        }
        const int columns = DRAVDBNumFields(res);
        int row;
        while (DRAVDBFetchRow(res, &row) == 0)
            for (int c = 0; c < columns; ++c) {
                if constexpr (kByName) touch(DRAVDBFetchField(res, row, name[static_cast<std::size_t>(c)]), g_sum);
                else touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
            }
        DRAVDBFreeResult(res);
    }
    DRAVDBClose(db);
    report(state, s);
}

// ---- libpq ------------------------------------------------------------------

template <bool kByName> void pg_raw(benchmark::State &state, Shape s) {
    if (!pg_ready(&state)) return;
    PGconn *c = PQconnectdb(pg_conninfo().c_str());
    if (!check(state, PQstatus(c) == CONNECTION_OK, PQerrorMessage(c))) {
        // PQconnectdb returns an object even when the connection failed, and that object still has
        // to go to PQfinish; the message is read from it first.
        PQfinish(c);
        return;
    }
    const std::string sql = select_all(s);
    const std::vector<std::string> names = column_names(s.columns);
    const std::vector<const char *> name = name_pointers(names);
    for (auto _ : state) {
        PGresult *r = PQexec(c, sql.c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK) {
            state.SkipWithError(PQerrorMessage(c));
            PQclear(r);
            break;
        }
        const int rows = PQntuples(r), columns = PQnfields(r);
        for (int row = 0; row < rows; ++row)
            for (int k = 0; k < columns; ++k) {
                // PQfnumber runs for each field of each row, not once per column, so this case
                // measures the name search as well as the read.
                if constexpr (kByName)
                    touch(PQgetvalue(r, row, PQfnumber(r, name[static_cast<std::size_t>(k)])), g_sum);
                else touch(PQgetvalue(r, row, k), g_sum);
            }
        PQclear(r);
    }
    PQfinish(c);
    report(state, s);
}

// ---- peers ------------------------------------------------------------------

// kByName: every field read by its column's name (the peers that have a
// call for that).
template <typename Peer, bool kByName = false> void peer_cycle(benchmark::State &state, Shape s, bool pg) {
    if (pg && !pg_ready(&state)) return;
    Peer peer;
    std::string error;
    if (!check(state,
               pg ? peer.open_pgsql(pg_params(), error) : peer.open_sqlite(sqlite_dir(), sqlite_file_name(), error),
               error))
        return;
    const std::string sql = select_all(s);
    const std::vector<std::string> names = column_names(s.columns);
    const std::vector<const char *> name = name_pointers(names);
    for (auto _ : state) {
        bool ok;
        if constexpr (kByName) ok = peer.cycle_by_name(sql, name, g_sum, error);
        else ok = peer.cycle(sql, g_sum, error);
        if (!ok) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    report(state, s);
}

// ---- paired cycles ----------------------------------------------------------

// One cycle of a contender, on a connection it opened beforehand; false
// after an error, with the text in *error.
struct Contender {
    std::string name;
    // Runs with the timer on, so opening connections and other setup belong outside it. It must
    // set *error when it returns false, as paired prints that text after the name.
    std::function<bool(std::string *error)> cycle;
};

// The baseline and the other contenders one after the other in every
// iteration, in an order that rotates, each timed on its own: the ratios
// of the sums (counters <name>_ratio) then see the same machine, where
// separate cases run seconds apart see its drift.
void paired(benchmark::State &state, Shape s, const std::vector<Contender> &contenders) {
    using clock = std::chrono::steady_clock;
    std::vector<double> total(contenders.size(), 0.0);
    // Carried over from one repetition to the next: a repetition of the
    // largest tables is a single iteration, and each must start elsewhere.
    static std::size_t turn = 0;
    std::string error;
    for (auto _ : state) {
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            // With three contenders, turn 0 runs 0, 1, 2, turn 1 runs 1, 2, 0 and turn 2 runs 2,
            // 0, 1, so over three iterations each one takes every place once.
            const std::size_t k = (i + turn) % contenders.size();
            const auto start = clock::now();
            if (!contenders[k].cycle(&error)) {
                state.SkipWithError((contenders[k].name + ": " + error).c_str());
                return;
            }
            total[k] += std::chrono::duration<double>(clock::now() - start).count();
        }
        ++turn;
    }
    // Starts at 1 because contender 0 is the baseline: 3.0 s against its 2.0 s gives 1.5, and more
    // than 1 means slower. If the baseline has no time, the ratio is 0 and not a division by zero.
    for (std::size_t k = 1; k < contenders.size(); ++k)
        state.counters[contenders[k].name + "_ratio"] = total[0] > 0 ? total[k] / total[0] : 0.0;
    report(state, s);
}

// The loop body of dravdb_cycle as a function, so it can serve as a Contender: the connection
// comes from outside and stays open, and errors go to *error instead of the state. name is used
// only when kByName is true.
template <bool kByName>
bool dravdb_one(DRAVDBHandle *db, const std::string &sql, const std::vector<const char *> &name, std::string *error) {
    DRAVDBResult *res = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &res) != 0) {
        *error = DRAVDBErrorGet(db);
        return false;
    }
    const int columns = DRAVDBNumFields(res);
    int row;
    while (DRAVDBFetchRow(res, &row) == 0)
        for (int c = 0; c < columns; ++c) {
            if constexpr (kByName) touch(DRAVDBFetchField(res, row, name[static_cast<std::size_t>(c)]), g_sum);
            else touch(DRAVDBFetchFieldByIndex(res, row, c), g_sum);
        }
    DRAVDBFreeResult(res);
    return true;
}

void paired_cycles(benchmark::State &state, Shape s, bool pg) {
    if (pg && !pg_ready(&state)) return;
    const std::string sql = select_all(s);
    const std::vector<std::string> names = column_names(s.columns);
    const std::vector<const char *> name = name_pointers(names);
    DRAVDBHandle *db = dravdb_open(pg);
    if (!check(state, db != nullptr, "DRAVDBConnect failed")) return;
    sqlite3 *lite = nullptr;
    Contender baseline;
    // The raw libpq cycle on a connection; on PostgreSQL it runs on
    // dravdb's own connection (and on the peer's), since two connections'
    // server processes differ in speed by a few percent, the same calls on
    // each: each is compared with the raw cycle on the same one.
    auto libpq_cycle = [&sql](PGconn *pq, std::string *error) {
        PGresult *r = PQexec(pq, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok) *error = PQerrorMessage(pq);
        const int rows = PQntuples(r), columns = PQnfields(r);
        for (int row = 0; row < rows; ++row)
            for (int k = 0; k < columns; ++k) touch(PQgetvalue(r, row, k), g_sum);
        PQclear(r);
        return ok;
    };
    if (pg) {
        auto *pq = static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db));
        baseline = {"libpq_index", [&libpq_cycle, pq](std::string *error) { return libpq_cycle(pq, error); }};
    } else {
        sqlite3_open_v2(sqlite_path().c_str(), &lite, SQLITE_OPEN_READWRITE, nullptr);
        baseline = {"get_table", [&](std::string *error) {
                        char **table = nullptr;
                        int rows = 0, columns = 0;
                        if (sqlite3_get_table(lite, sql.c_str(), &table, &rows, &columns, nullptr) != SQLITE_OK) {
                            *error = sqlite3_errmsg(lite);
                            return false;
                        }
                        for (int i = columns; i < (rows + 1) * columns; ++i) touch(table[i], g_sum);
                        sqlite3_free_table(table);
                        return true;
                    }};
    }
    std::vector<Contender> contenders = {
        baseline,
        {"dravdb_index", [&](std::string *error) { return dravdb_one<false>(db, sql, name, error); }},
        {"dravdb_name", [&](std::string *error) { return dravdb_one<true>(db, sql, name, error); }}};
#if DRAVDB_BENCH_HAVE_APR
    // On PostgreSQL the peer closest to the floor runs beside them too, and
    // the raw cycle on its connection, so that dravdb and it are compared
    // under the same conditions.
    AprPeer apr;
    std::string apr_error;
    if (pg) {
        if (!check(state, apr.open_pgsql(pg_params(), apr_error), apr_error)) return;
        auto *apr_pq = static_cast<PGconn *>(apr.native_connection());
        contenders.push_back({"apr_dbd", [&](std::string *error) { return apr.cycle(sql, g_sum, *error); }});
        contenders.push_back(
            {"libpq_apr", [&libpq_cycle, apr_pq](std::string *error) { return libpq_cycle(apr_pq, error); }});
    }
#endif
    paired(state, s, contenders);
    if (lite) sqlite3_close(lite);
    DRAVDBClose(db);
}

void add(const std::string &name, Cycle cycle) {
    for (Shape s : shapes()) {
        std::string full = name + "/" + std::to_string(s.rows) + "x" + std::to_string(s.columns);
        // cycle and s are captured by value, because the benchmark runs after add has returned.
        // Real time counts the PostgreSQL server's work, which this process's CPU time would miss.
        benchmark::RegisterBenchmark(full.c_str(), [cycle, s](benchmark::State &st) { cycle(st, s); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}

}  // namespace

void register_query_benchmarks() {
    add("paired/sqlite", [](benchmark::State &st, Shape s) { paired_cycles(st, s, false); });
    add("paired/pgsql", [](benchmark::State &st, Shape s) { paired_cycles(st, s, true); });
    add("query/sqlite/get_table", sqlite_get_table);
    add("query/sqlite/step", sqlite_step);
    add("query/sqlite/dravdb_index", [](benchmark::State &st, Shape s) { dravdb_cycle<false>(st, s, false); });
    add("query/sqlite/dravdb_name", [](benchmark::State &st, Shape s) { dravdb_cycle<true>(st, s, false); });
    add("query/pgsql/libpq_index", pg_raw<false>);
    add("query/pgsql/libpq_fnumber", pg_raw<true>);
    add("query/pgsql/dravdb_index", [](benchmark::State &st, Shape s) { dravdb_cycle<false>(st, s, true); });
    add("query/pgsql/dravdb_name", [](benchmark::State &st, Shape s) { dravdb_cycle<true>(st, s, true); });
#if DRAVDB_BENCH_HAVE_LIBDBI
    add("query/sqlite/libdbi", [](benchmark::State &st, Shape s) { peer_cycle<LibdbiPeer>(st, s, false); });
    add("query/pgsql/libdbi", [](benchmark::State &st, Shape s) { peer_cycle<LibdbiPeer>(st, s, true); });
#endif
#if DRAVDB_BENCH_HAVE_APR
    add("query/sqlite/apr_dbd", [](benchmark::State &st, Shape s) { peer_cycle<AprPeer>(st, s, false); });
    add("query/pgsql/apr_dbd", [](benchmark::State &st, Shape s) { peer_cycle<AprPeer>(st, s, true); });
#endif
#if DRAVDB_BENCH_HAVE_SOCI
    add("query/sqlite/soci", [](benchmark::State &st, Shape s) { peer_cycle<SociPeer>(st, s, false); });
    add("query/pgsql/soci", [](benchmark::State &st, Shape s) { peer_cycle<SociPeer>(st, s, true); });
#endif
#if DRAVDB_BENCH_HAVE_LIBPQXX
    add("query/pgsql/libpqxx", [](benchmark::State &st, Shape s) { peer_cycle<PqxxPeer>(st, s, true); });
    add("query/pgsql/libpqxx_name", [](benchmark::State &st, Shape s) { peer_cycle<PqxxPeer, true>(st, s, true); });
#endif
#if DRAVDB_BENCH_HAVE_SQLITECPP
    add("query/sqlite/sqlitecpp", [](benchmark::State &st, Shape s) { peer_cycle<SqliteCppPeer>(st, s, false); });
    add("query/sqlite/sqlitecpp_name",
        [](benchmark::State &st, Shape s) { peer_cycle<SqliteCppPeer, true>(st, s, false); });
#endif
}

}  // namespace dravdb_bench
