// The peer libraries' side of the query cycle.  Each peer opens one
// connection (SQLite file or PostgreSQL server) and runs the cycle on it:
// the query, every field of every row read as text with the library's own
// calls, the result released.  A source file per peer, built only when the
// peer's development package was found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common.h"

namespace dravdb_bench {

#define DRAVDB_BENCH_PEER(Name)                                                        \
    class Name {                                                                       \
    public:                                                                            \
        Name();                                                                        \
        ~Name();                                                                       \
        bool open_sqlite(const std::string &dir, const std::string &file, std::string &error); \
        bool open_pgsql(const PgParams &params, std::string &error);                   \
        bool cycle(const std::string &sql, std::uint64_t &sum, std::string &error);    \
                                                                                       \
    private:                                                                           \
        struct State;                                                                  \
        std::unique_ptr<State> state_;                                                 \
    };

DRAVDB_BENCH_PEER(LibdbiPeer)
DRAVDB_BENCH_PEER(AprPeer)
DRAVDB_BENCH_PEER(SociPeer)

#undef DRAVDB_BENCH_PEER

}  // namespace dravdb_bench
