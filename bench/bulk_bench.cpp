// SPDX-License-Identifier: MIT
// Bulk loads: bulk_rows() rows of four text columns (about one value in ten
// NULL) into load4, which is emptied after each leg outside the timing.
//   bulk/pgsql/<rows>x4
//     bulk        DRAVDBBulkBegin, DRAVDBBulkRow per row, DRAVDBBulkEnd
//     insert_rows one prepared INSERT per row (DRAVDBStatementExecute) in
//                 one transaction, BEGIN to COMMIT, over a tenth of the
//                 rows: report.py multiplies its time by ten
//     psql_copy   psql -c "\copy load4 FROM file" of the same rows (the
//                 file written beforehand); the time of the whole program,
//                 its start and connect included
//     soci        vectors of values bound with use(), a thousand rows
//                 per execution, in a soci::transaction; over a tenth of
//                 the rows, as insert_rows (SOCI's PostgreSQL backend runs
//                 them one round trip each)
//     apr_dbd     APR-util has no bulk call: its prepared INSERT per row
//                 between apr_dbd_transaction_start and _end, over a tenth
//                 of the rows
//     libpqxx     pqxx::stream_to of the rows in a pqxx::work
//   bulk/sqlite/<rows>x4
//     bulk        as above
//     raw_insert  sqlite3_prepare_v2 once, BEGIN, sqlite3_bind_text (or
//                 _null)/step/reset per row, COMMIT
//     soci, apr_dbd  as above, over every row
//     sqlitecpp   the same loop through SQLiteCpp: a SQLite::Statement
//                 bound, executed and reset per row in a
//                 SQLite::Transaction
//     bulk_int, raw_insert_int, raw_insert_int_text
//                 rows of four integers (about one in ten NULL) into
//                 load4i, whose columns are INTEGER: DRAVDBBulk* given
//                 their texts; the raw loop binding them as integers
//                 (sqlite3_bind_int64), and binding their texts
// (the peers that were found; see peers.h).
// The values are made before any timing; every leg reads the same arrays.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "dravdb.h"
#include "peers.h"

namespace dravdb_bench {
namespace {

// The environment is read on every call, while rows() keeps the array of its first call, so the
// setting must not change during a run: bulk_load compares the two counts.
int bulk_rows() { return smoke() ? 1000 : 1000000; }
// An integer division: 1000000 rows give 100000 inserts, and the 1000 of a smoke run give 100.
constexpr int kSlowShare = 10;  // insert_rows loads 1 / kSlowShare of the rows

// The pointers in row lead into arena, so a Rows is good only while arena is neither changed nor
// freed.
struct Rows {
    std::string arena;  // every value, each followed by a NUL
    std::vector<std::array<const char *, 4>> row;
};

// Builds the rows on the first call and hands out the same object afterwards. Both cases call it
// before run_legs so that no leg pays for the building.
const Rows &rows() {
    static const Rows r = [] {
        Rows r;
        // The first pass keeps offsets, not pointers, because an append may move the arena's
        // buffer.
        std::vector<std::array<long, 4>> at(static_cast<std::size_t>(bulk_rows()));
        std::string scratch;
        for (int i = 0; i < bulk_rows(); ++i)
            for (int c = 0; c < 4; ++c) {
                const char *v = cell_value(i, c, scratch);
                // The offset is taken before the append. If the arena is empty and the value is
                // "abc", its offset is 0, its NUL sits at 3 and the next value starts at 4; a NULL
                // is -1 and adds no bytes.
                at[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] =
                    v ? static_cast<long>(r.arena.size()) : -1;
                if (v) r.arena.append(v).push_back('\0');
            }
        r.row.resize(at.size());
        for (std::size_t i = 0; i < at.size(); ++i)
            for (std::size_t c = 0; c < 4; ++c) r.row[i][c] = at[i][c] < 0 ? nullptr : r.arena.data() + at[i][c];
        return r;
    }();
    return r;
}

// Rows of four integers of every size, negative ones too, about one in ten
// NULL (where cell_value is): as texts, and as the numbers.
struct IntRows {
    Rows texts;
    std::vector<std::array<long long, 4>> numbers;
};

const IntRows &int_rows() {
    static const IntRows r = [] {
        IntRows r;
        const std::size_t n = static_cast<std::size_t>(bulk_rows());
        std::vector<std::array<long, 4>> at(n);
        r.numbers.resize(n);
        std::string scratch;
        std::uint64_t x = 88172645463325252ULL;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < 4; ++c) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                const int digits = 1 + static_cast<int>(x % 18);
                long long v = static_cast<long long>((x >> 8) % 1000000000000000000ULL);
                for (int d = digits; d < 18; ++d) v /= 10;
                if (x & 1) v = -v;
                const bool null = !cell_value(static_cast<int>(i), static_cast<int>(c), scratch);
                r.numbers[i][c] = v;
                at[i][c] = null ? -1 : static_cast<long>(r.texts.arena.size());
                if (!null) r.texts.arena.append(std::to_string(v)).push_back('\0');
            }
        r.texts.row.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < 4; ++c)
                r.texts.row[i][c] = at[i][c] < 0 ? nullptr : r.texts.arena.data() + at[i][c];
        return r;
    }();
    return r;
}

// The rows in COPY's text format, for psql.
const std::string &copy_file() {
    static const std::string path = [] {
        // The folder belongs to the SQLite fixture, so asking for this path builds that database
        // too if it is not there yet; the file goes when the folder does.
        const std::string p = sqlite_dir() + "/load4.tsv";
        std::ofstream f(p, std::ios::binary);
        for (const auto &row : rows().row) {
            for (int c = 0; c < 4; ++c) {
                if (c) f << '\t';
                // cell_value yields only lower-case letters and digits, so no tab, newline or
                // backslash needs escaping and \N cannot be mistaken for a value.
                f << (row[static_cast<std::size_t>(c)] ? row[static_cast<std::size_t>(c)] : "\\N");
            }
            f << '\n';
        }
        if (!f) throw std::runtime_error("cannot write " + p);
        return p;
    }();
    return path;
}

const char *const kColumns[4] = {"c0", "c1", "c2", "c3"};

bool bulk_load(DRAVDBHandle *db, std::string *error, const char *table = "load4", const Rows &load = rows()) {
    DRAVDBBulk *b = DRAVDBBulkBegin(db, table, 4, kColumns);
    if (!b) {
        *error = DRAVDBErrorGet(db);
        return false;
    }
    for (const auto &row : load.row)
        if (DRAVDBBulkRow(b, row.data(), nullptr) != 0) {
            *error = DRAVDBErrorGet(db);
            DRAVDBBulkAbort(b);
            return false;
        }
    const long long n = DRAVDBBulkEnd(b);
    if (n != bulk_rows()) *error = std::string("loaded ") + std::to_string(n) + ": " + DRAVDBErrorGet(db);
    return n == bulk_rows();
}

// A peer's load of rows() as a leg named name, emptied by empty, on a
// connection of its own kept in *keep.
template <typename Peer> bool peer_leg(const char *name, bool pg, std::function<bool(std::string *)> empty,
                                       std::vector<std::shared_ptr<void>> *keep, std::vector<Leg> *legs,
                                       std::string *error, const std::vector<Row4> &load = rows().row) {
    auto peer = std::make_shared<Peer>();
    keep->push_back(peer);
    if (!(pg ? peer->open_pgsql(pg_params(), *error) : peer->open_sqlite(sqlite_dir(), sqlite_file_name(), *error)))
        return false;
    Peer *p = peer.get();
    legs->push_back({name, [p, &load](std::string *e) { return p->load(load, *e); }, {}, std::move(empty)});
    return true;
}

// The first 1 / kSlowShare of rows(), for the loads of one round trip per
// row.
const std::vector<Row4> &slow_rows() {
    static const std::vector<Row4> r(rows().row.begin(), rows().row.begin() + bulk_rows() / kSlowShare);
    return r;
}

struct DbCloser {
    void operator()(DRAVDBHandle *db) const { DRAVDBClose(db); }
};
using Db = std::unique_ptr<DRAVDBHandle, DbCloser>;

void pg_case(benchmark::State &state) {
    if (!pg_ready(&state)) return;
    const PgParams &p = pg_params();
    Db bulk(DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str()));
    Db slow(DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str()));
    std::unique_ptr<PGconn, void (*)(PGconn *)> admin(PQconnectdb(pg_conninfo().c_str()), PQfinish);
    if (!check(state, bulk && slow && PQstatus(admin.get()) == CONNECTION_OK, "connect failed")) return;
    DRAVDBStatement *insert = DRAVDBPrepare(slow.get(), "INSERT INTO load4 VALUES ($1, $2, $3, $4)");
    if (!check(state, insert != nullptr, std::string("prepare: ") + DRAVDBErrorGet(slow.get()))) return;
    std::unique_ptr<DRAVDBStatement, void (*)(DRAVDBStatement *)> insert_guard(insert, DRAVDBStatementFree);
    const std::string psql = find_program("psql");
    std::string file;
    try {
        file = copy_file();
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    (void)rows();
    PGconn *a = admin.get();
    auto empty = [a](std::string *error) {
        PGresult *r = PQexec(a, "TRUNCATE load4");
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) *error = PQerrorMessage(a);
        PQclear(r);
        return ok;
    };
    std::vector<Leg> legs;
    DRAVDBHandle *b = bulk.get();
    legs.push_back({"bulk", [b](std::string *error) { return bulk_load(b, error); }, {}, empty});
    DRAVDBHandle *s = slow.get();
    legs.push_back({"insert_rows",
                    [s, insert](std::string *error) {
                        if (DRAVDBTransBegin(s) != 0) {
                            *error = DRAVDBErrorGet(s);
                            return false;
                        }
                        const auto &all = rows().row;
                        const std::size_t n = all.size() / kSlowShare;
                        for (std::size_t i = 0; i < n; ++i)
                            if (DRAVDBStatementExecute(insert, 4, all[i].data(), nullptr, nullptr) != 0) {
                                *error = DRAVDBErrorGet(s);
                                DRAVDBTransRollback(s);
                                return false;
                            }
                        if (DRAVDBTransCommit(s) != 0) {
                            *error = DRAVDBErrorGet(s);
                            return false;
                        }
                        return true;
                    },
                    {},
                    empty});
    if (!psql.empty()) {
        const std::vector<std::string> argv = {psql,
                                               "-X",
                                               "-q",
                                               "-v",
                                               "ON_ERROR_STOP=1",
                                               "-h",
                                               p.host,
                                               "-p",
                                               std::to_string(p.port),
                                               "-U",
                                               p.user,
                                               "-d",
                                               p.dbname,
                                               "-c",
                                               "\\copy load4 FROM '" + file + "'"};
        const std::vector<std::string> env = {"PGPASSWORD=" + p.password};
        legs.push_back({"psql_copy",
                        [argv, env](std::string *error) {
                            ChildRun run = run_child(argv, env);
                            if (!run.ok) *error = run.error;
                            return run.ok;
                        },
                        {},
                        empty});
    }
    std::vector<std::shared_ptr<void>> peers;
    std::string error;
#if DRAVDB_BENCH_HAVE_SOCI
    if (!check(state, peer_leg<SociPeer>("soci", true, empty, &peers, &legs, &error, slow_rows()), error)) return;
#endif
#if DRAVDB_BENCH_HAVE_APR
    if (!check(state, peer_leg<AprPeer>("apr_dbd", true, empty, &peers, &legs, &error, slow_rows()), error)) return;
#endif
#if DRAVDB_BENCH_HAVE_LIBPQXX
    if (!check(state, peer_leg<PqxxPeer>("libpqxx", true, empty, &peers, &legs, &error), error)) return;
#endif
    run_legs(state, legs);
    state.counters["slow_share"] = kSlowShare;
    state.counters["rows"] = bulk_rows();
    state.SetItemsProcessed(state.iterations() * bulk_rows());
}

void sqlite_case(benchmark::State &state) {
    Db bulk(DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_path().c_str()));
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(sqlite_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> raw_guard(raw, sqlite3_close);
    if (!check(state, bulk && raw, "open failed")) return;
    sqlite3_busy_timeout(raw, 300000);
    // The raw loop's INSERT into a table, and the leg's teardown that
    // empties it.
    using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>;
    auto prepare_into = [raw](const std::string &table) {
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(raw, ("INSERT INTO " + table + " VALUES (?1, ?2, ?3, ?4)").c_str(), -1, &insert, nullptr);
        return Stmt(insert, sqlite3_finalize);
    };
    auto emptier = [raw](const std::string &table) {
        return [raw, sql = "DELETE FROM " + table](std::string *error) {
            if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
            *error = sqlite3_errmsg(raw);
            return false;
        };
    };
    const Stmt st_guard = prepare_into("load4"), sti_guard = prepare_into("load4i");
    sqlite3_stmt *st = st_guard.get(), *sti = sti_guard.get();
    if (!check(state, st && sti, sqlite3_errmsg(raw))) return;
    (void)rows();
    (void)int_rows();
    const auto empty = emptier("load4"), empty_int = emptier("load4i");
    std::vector<Leg> legs;
    DRAVDBHandle *b = bulk.get();
    legs.push_back({"bulk", [b](std::string *error) { return bulk_load(b, error); }, {}, empty});
    // The raw loop: BEGIN, bind (as text, or as integers) / step / reset
    // per row, COMMIT.
    auto raw_loop = [raw](sqlite3_stmt *insert, const Rows &load, bool integers, std::string *error) {
        auto fail = [&] {
            *error = sqlite3_errmsg(raw);
            sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        };
        if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
        for (std::size_t i = 0; i < load.row.size(); ++i) {
            for (std::size_t c = 0; c < 4; ++c) {
                const char *v = load.row[i][c];
                const int k = static_cast<int>(c) + 1;
                if (!v) sqlite3_bind_null(insert, k);
                else if (integers) sqlite3_bind_int64(insert, k, int_rows().numbers[i][c]);
                else sqlite3_bind_text(insert, k, v, -1, SQLITE_STATIC);
            }
            const int rc = sqlite3_step(insert);
            sqlite3_reset(insert);
            if (rc != SQLITE_DONE) return fail();
        }
        if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
        return true;
    };
    legs.push_back(
        {"raw_insert", [raw_loop, st](std::string *error) { return raw_loop(st, rows(), false, error); }, {}, empty});
    legs.push_back({"bulk_int",
                    [b](std::string *error) { return bulk_load(b, error, "load4i", int_rows().texts); },
                    {},
                    empty_int});
    legs.push_back({"raw_insert_int",
                    [raw_loop, sti](std::string *error) { return raw_loop(sti, int_rows().texts, true, error); },
                    {},
                    empty_int});
    legs.push_back({"raw_insert_int_text",
                    [raw_loop, sti](std::string *error) { return raw_loop(sti, int_rows().texts, false, error); },
                    {},
                    empty_int});
    std::vector<std::shared_ptr<void>> peers;
    std::string error;
#if DRAVDB_BENCH_HAVE_SOCI
    if (!check(state, peer_leg<SociPeer>("soci", false, empty, &peers, &legs, &error), error)) return;
#endif
#if DRAVDB_BENCH_HAVE_APR
    if (!check(state, peer_leg<AprPeer>("apr_dbd", false, empty, &peers, &legs, &error), error)) return;
#endif
#if DRAVDB_BENCH_HAVE_SQLITECPP
    if (!check(state, peer_leg<SqliteCppPeer>("sqlitecpp", false, empty, &peers, &legs, &error), error)) return;
#endif
    run_legs(state, legs);
    state.counters["rows"] = bulk_rows();
    state.SetItemsProcessed(state.iterations() * bulk_rows());
}

}  // namespace

// The iteration count is fixed at one, so the repetitions give the samples, and run_legs starts
// each with another leg. Real time is used because the work of the server and of psql is not in
// this process's CPU time.
void register_bulk_benchmarks() {
    const std::string shape = std::to_string(bulk_rows()) + "x4";
    benchmark::RegisterBenchmark(("bulk/sqlite/" + shape).c_str(), sqlite_case)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(smoke() ? 1 : 5);
    benchmark::RegisterBenchmark(("bulk/pgsql/" + shape).c_str(), pg_case)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(smoke() ? 1 : 3);
}

}  // namespace dravdb_bench
