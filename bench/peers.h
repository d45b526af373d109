// SPDX-License-Identifier: MIT
// The peer libraries' side of the benchmarks.  Each peer opens one
// connection (SQLite file or PostgreSQL server) and runs the cycle on it:
// the query, every field of every row read as text with the library's own
// calls, the result released.  A source file per peer, built only when the
// peer's development package was found.  libpqxx speaks to PostgreSQL
// alone and SQLiteCpp to SQLite alone: the other engine's open call fails,
// and each is measured only on its own engine.
//
// The bound-parameter cases use each peer's own prepared statements (SOCI
// use(), APR-util apr_dbd_prepare with apr_dbd_pquery and apr_dbd_pselect,
// libpqxx prepare with exec_prepared, SQLiteCpp Statement::bind): exec runs
// a statement without values (BEGIN, ROLLBACK); prepare_insert prepares
// INSERT INTO inserts VALUES (id, c0, c1, c2) and insert runs it;
// prepare_point prepares SELECT c0, c1, c2, c3 FROM points WHERE id = ?
// and point runs it, reading every field of the row.  libdbi has no
// prepared statements or bound values in its API, so it defines none of
// these and takes no part there.
//
// The calls that only some peers have, each defined by those alone:
//   cycle_by_name    the query cycle reading every field by its column name
//                    (names[k] for column k); libpqxx, SQLiteCpp
//   stream           walks table_name(s) from its first row to its last,
//                    every field read, the row count in rows; SOCI (a
//                    rowset), APR-util (apr_dbd_select, sequential),
//                    libpqxx (stream_from), SQLiteCpp (executeStep)
//   load             inserts every row (four values, nullptr for NULL) into
//                    load4 and commits; SOCI (vectors bound with use()),
//                    APR-util (its prepared INSERT per row in a
//                    transaction), libpqxx (stream_to), SQLiteCpp (a
//                    prepared INSERT loop in a transaction)
//   insert_pipeline  inside the transaction that exec("BEGIN") opened, one
//                    INSERT INTO inserts per row (id text, then three texts)
//                    through the library's pipeline; libpqxx
//   open_pool        in place of an open call: a pool of up to size
//                    connections to the engine's database (the WAL file for
//                    SQLite), one of them opened at once; APR-util
//                    (apr_reslist, as httpd's mod_dbd keeps its connections)
//   pool_cycle       one acquire and release of that pool
//   native_connection the engine's own connection handle under the peer's
//                    (a PGconn), so that the raw calls can run on the same
//                    server process; APR-util
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common.h"

namespace dravdb_bench {

using Row4 = std::array<const char *, 4>;

#define DRAVDB_BENCH_PEER(Name)                                                                                        \
    class Name {                                                                                                       \
    public:                                                                                                            \
        Name();                                                                                                        \
        ~Name();                                                                                                       \
        bool open_sqlite(const std::string &dir, const std::string &file, std::string &error);                         \
        bool open_pgsql(const PgParams &params, std::string &error);                                                   \
        bool cycle(const std::string &sql, std::uint64_t &sum, std::string &error);                                    \
        bool cycle_by_name(const std::string &sql, const std::vector<const char *> &names, std::uint64_t &sum,         \
                           std::string &error);                                                                        \
        bool exec(const std::string &sql, std::string &error);                                                         \
        bool prepare_insert(std::string &error);                                                                       \
        bool insert(int id, const char *id_text, const char *const *texts, std::string &error);                        \
        bool prepare_point(std::string &error);                                                                        \
        bool point(int id, const char *id_text, std::uint64_t &sum, std::string &error);                               \
        bool stream(Shape s, long long &rows, std::uint64_t &sum, std::string &error);                                 \
        bool load(const std::vector<Row4> &rows, std::string &error);                                                  \
        bool insert_pipeline(const std::vector<Row4> &rows, std::string &error);                                       \
        bool open_pool(bool pg, int size, std::string &error);                                                         \
        bool pool_cycle(std::string &error);                                                                           \
        void *native_connection();                                                                                     \
                                                                                                                       \
    private:                                                                                                           \
        struct State;                                                                                                  \
        std::unique_ptr<State> state_;                                                                                 \
    };

// Runs body, for the peers whose calls throw: true, or what body returns
// when it returns a bool; an exception becomes false, with what and its
// text in error.
template <typename Body> bool guarded(const char *what, std::string &error, Body &&body) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            return true;
        } else {
            return body();
        }
    } catch (const std::exception &e) {
        error = std::string(what) + e.what();
        return false;
    }
}

DRAVDB_BENCH_PEER(LibdbiPeer)
DRAVDB_BENCH_PEER(AprPeer)
DRAVDB_BENCH_PEER(SociPeer)
DRAVDB_BENCH_PEER(PqxxPeer)
DRAVDB_BENCH_PEER(SqliteCppPeer)

#undef DRAVDB_BENCH_PEER

}  // namespace dravdb_bench
