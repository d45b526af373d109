// The peer libraries' side of the query cycle.  Each peer opens one
// connection (SQLite file or PostgreSQL server) and runs the cycle on it:
// the query, every field of every row read as text with the library's own
// calls, the result released.  A source file per peer, built only when the
// peer's development package was found.
//
// The bound-parameter cases use each peer's own prepared statements (SOCI
// use(), APR-util apr_dbd_prepare with apr_dbd_pquery and apr_dbd_pselect):
// exec runs a statement without values (BEGIN, ROLLBACK); prepare_insert
// prepares INSERT INTO inserts VALUES (id, c0, c1, c2) and insert runs it;
// prepare_point prepares SELECT c0, c1, c2, c3 FROM points WHERE id = ?
// and point runs it, reading every field of the row.  libdbi has no
// prepared statements or bound values in its API, so it defines none of
// these and takes no part there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common.h"

namespace dravdb_bench {

#define DRAVDB_BENCH_PEER(Name)                                                                                        \
    class Name {                                                                                                       \
    public:                                                                                                            \
        Name();                                                                                                        \
        ~Name();                                                                                                       \
        bool open_sqlite(const std::string &dir, const std::string &file, std::string &error);                         \
        bool open_pgsql(const PgParams &params, std::string &error);                                                   \
        bool cycle(const std::string &sql, std::uint64_t &sum, std::string &error);                                    \
        bool exec(const std::string &sql, std::string &error);                                                         \
        bool prepare_insert(std::string &error);                                                                       \
        bool insert(int id, const char *id_text, const char *const *texts, std::string &error);                        \
        bool prepare_point(std::string &error);                                                                        \
        bool point(int id, const char *id_text, std::uint64_t &sum, std::string &error);                               \
                                                                                                                       \
    private:                                                                                                           \
        struct State;                                                                                                  \
        std::unique_ptr<State> state_;                                                                                 \
    };

DRAVDB_BENCH_PEER(LibdbiPeer)
DRAVDB_BENCH_PEER(AprPeer)
DRAVDB_BENCH_PEER(SociPeer)

#undef DRAVDB_BENCH_PEER

}  // namespace dravdb_bench
