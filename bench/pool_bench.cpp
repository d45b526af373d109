// SPDX-License-Identifier: MIT
// Connection pools.
//   pool/<engine>/acquire_release  one thread, a pool of 4 with a resting
//                                  connection: DRAVDBPoolAcquire +
//                                  DRAVDBPoolRelease per iteration
//   pool/pgsql/acquire_release_read_write
//                                  the same on a pool asked for
//                                  target_session_attrs=read-write, whose
//                                  every acquire reads the server's role
//                                  from what the server reported
//   pool/pgsql/acquire_release_read_write_asked
//                                  the same with the idle check at 0: the
//                                  role asked of the server with one round
//                                  trip at every acquire, what every release
//                                  of such a pool used to cost
//   pool/<engine>/floor_acquire_release
//                                  the same on the floor of a pool (a
//                                  mutex, a condition variable and a stack
//                                  of idle raw connections)
//   pool/<engine>/apr_reslist      the same on APR-util's apr_reslist of
//                                  apr_dbd connections, where it was found
//   pool/<engine>/threads16        16 threads, each running queries()
//                                  point SELECTs (DRAVDBExecuteParams, every
//                                  field read), timed side by side:
//     pool    a pool of 4: acquire, SELECT, release for each query
//     mutex   one connection shared, a mutex held around each query
//     one     one thread on that connection, running all the queries
//     own4    for comparison, the ceiling of four connections: 4 threads,
//             each on a connection of its own, running the same number of
//             queries in all (4 times queries() each)
// The SQLite case reads a file in WAL mode, where readers do not wait for
// each other.  These cases may use every CPU the process had (Unpinned),
// and so may the PostgreSQL backends they talk to.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "dravdb.h"
#include "peers.h"

namespace dravdb_bench {
namespace {

// Measures what a connection pool costs and gains, on SQLite and on PostgreSQL. acquire_release
// times a bare acquire and release pair on one thread. threads16 opens all its connections first,
// then hands run_legs three ways of sending the same number of point queries: through the pool,
// through one locked connection, and through one connection per thread. Each leg goes through
// in_threads, which starts the threads, joins them and gathers their sums and errors, so the
// shared g_sum is written by the calling thread alone. Pool and connections must outlive run_legs,
// because the legs hold pointers or references to them.
constexpr int kThreads = 16;
constexpr int kPoolSize = 4;
int queries(bool pg) { return smoke() ? 20 : pg ? 1000 : 2000; }

constexpr const char *kSelect = "SELECT c0, c1, c2, c3 FROM points WHERE id = $1";

/* A pool of the engine's; attrs, when given, are a PostgreSQL pool's
 * target_session_attrs. */
DRAVDBPool *make_pool(bool pg, const char *attrs = nullptr) {
    if (!pg) return DRAVDBPoolCreate(nullptr, nullptr, nullptr, sqlite_wal_path().c_str(), kPoolSize);
    const PgParams &p = pg_params();
    const std::string dbname = attrs ? "dbname=" + p.dbname + " target_session_attrs=" + attrs : p.dbname;
    return DRAVDBPoolCreate(p.host.c_str(), p.user.c_str(), p.password.c_str(), dbname.c_str(), kPoolSize);
}

DRAVDBHandle *connect(bool pg) {
    if (!pg) return DRAVDBConnect(nullptr, nullptr, nullptr, sqlite_wal_path().c_str());
    const PgParams &p = pg_params();
    return DRAVDBConnect(p.host.c_str(), p.user.c_str(), p.password.c_str(), p.dbname.c_str());
}

// Destroys the pool on every way out of a benchmark. It is set up after the null check, so the
// destructor gets a pool that exists.
struct PoolGuard {
    DRAVDBPool *pool;
    ~PoolGuard() { DRAVDBPoolDestroy(pool); }
};

void acquire_release(benchmark::State &state, bool pg, const char *attrs = nullptr, int idle_check_ms = 1000) {
    if (pg && !pg_ready(&state)) return;
    DRAVDBPool *pool = make_pool(pg, attrs);
    if (!check(state, pool != nullptr, "DRAVDBPoolCreate failed")) return;
    PoolGuard guard{pool};
    DRAVDBPoolSetIdleCheck(pool, idle_check_ms);
    DRAVDBHandle *first = DRAVDBPoolAcquire(pool, 10000);
    if (!check(state, first != nullptr, std::string("acquire: ") + DRAVDBConnectErrorGet())) return;
    DRAVDBPoolRelease(pool, first);
    for (auto _ : state) {
        DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 10000);
        if (!db) {
            state.SkipWithError(DRAVDBConnectErrorGet());
            break;
        }
        DRAVDBPoolRelease(pool, db);
    }
}

// The floor of a pool: idle connections on a stack behind a mutex, and a
// condition variable that an acquire waits on while the stack is empty.
class FloorPool {
public:
    explicit FloorPool(std::size_t size) { idle_.reserve(size); }
    void *acquire() {
        std::unique_lock<std::mutex> hold(mutex_);
        available_.wait(hold, [this] { return !idle_.empty(); });
        void *c = idle_.back();
        idle_.pop_back();
        return c;
    }
    void release(void *c) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            idle_.push_back(c);
        }
        available_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<void *> idle_;  // never grows past its reserve, so release allocates nothing
};

// The same acquire + release on a FloorPool holding one raw connection.
void floor_acquire_release(benchmark::State &state, bool pg) {
    if (pg && !pg_ready(&state)) return;
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> lite(nullptr, sqlite3_close);
    std::unique_ptr<PGconn, void (*)(PGconn *)> pq(nullptr, PQfinish);
    void *conn = nullptr;
    if (pg) {
        pq.reset(PQconnectdb(pg_conninfo().c_str()));
        if (!check(state, PQstatus(pq.get()) == CONNECTION_OK, PQerrorMessage(pq.get()))) return;
        conn = pq.get();
    } else {
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open_v2(sqlite_wal_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        lite.reset(db);
        if (!check(state, rc == SQLITE_OK, "sqlite3_open_v2 failed")) return;
        conn = db;
    }
    FloorPool pool(kPoolSize);
    pool.release(conn);
    for (auto _ : state) {
        void *c = pool.acquire();
        benchmark::DoNotOptimize(c);
        pool.release(c);
    }
}

#if DRAVDB_BENCH_HAVE_APR
void apr_acquire_release(benchmark::State &state, bool pg) {
    if (pg && !pg_ready(&state)) return;
    AprPeer peer;
    std::string error;
    if (!check(state, peer.open_pool(pg, kPoolSize, error), error)) return;
    for (auto _ : state)
        if (!peer.pool_cycle(error)) {
            state.SkipWithError(error.c_str());
            break;
        }
}
#endif

std::uint64_t g_sum = 0;

// One point SELECT of key on db; false with the reason.
bool point(DRAVDBHandle *db, int key, std::uint64_t &sum, std::string *error) {
    const std::string id = std::to_string(key);
    // The key travels as text; id owns the characters v points to and must live through the call.
    const char *v[1] = {id.c_str()};
    DRAVDBResult *res = nullptr;
    if (DRAVDBExecuteParams(db, kSelect, 1, v, nullptr, &res) != 0) {
        *error = DRAVDBErrorGet(db);
        return false;
    }
    int row;
    while (DRAVDBFetchRow(res, &row) == 0)
        for (int c = 0; c < 4; ++c) touch(DRAVDBFetchFieldByIndex(res, row, c), sum);
    DRAVDBFreeResult(res);
    return true;
}

// Runs body(thread index) on `count` threads; the first error wins.
template <typename Body> bool in_threads(Body body, std::string *error, int count = kThreads) {
    // Each thread writes to its own slot, and both vectors get their full size before the first
    // thread starts, so no slot moves and no lock is needed.
    std::vector<std::string> errors(static_cast<std::size_t>(count));
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(count), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t)
        threads.emplace_back(
            [&, t] { body(t, sums[static_cast<std::size_t>(t)], &errors[static_cast<std::size_t>(t)]); });
    for (std::thread &th : threads) th.join();
    for (std::uint64_t s : sums) g_sum += s;
    // Goes by thread index, not by time: if threads 5 and 2 both failed, the text of thread 2 is
    // returned.
    for (const std::string &e : errors)
        if (!e.empty()) {
            *error = e;
            return false;
        }
    return true;
}

// Process number of the server backend behind db, or 0 if the query fails. PostgreSQL only, as
// SQLite has no such function.
int backend_pid(DRAVDBHandle *db) {
    DRAVDBResult *res = nullptr;
    if (DRAVDBExecute(db, "SELECT pg_backend_pid()", &res) != 0) return 0;
    const int pid = std::atoi(DRAVDBFetchFieldByIndex(res, 0, 0));
    DRAVDBFreeResult(res);
    return pid;
}

void threads16(benchmark::State &state, bool pg) {
    if (pg && !pg_ready(&state)) return;
    Unpinned unpinned;
    DRAVDBPool *pool = make_pool(pg);
    if (!check(state, pool != nullptr, "DRAVDBPoolCreate failed")) return;
    PoolGuard guard{pool};
    std::unique_ptr<DRAVDBHandle, void (*)(DRAVDBHandle *)> shared(connect(pg), DRAVDBClose);
    if (!check(state, shared != nullptr, std::string("connect: ") + DRAVDBConnectErrorGet())) return;
    // Every pool connection open before the timing.
    std::vector<DRAVDBHandle *> held;
    for (int i = 0; i < kPoolSize; ++i) {
        DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 10000);
        if (!check(state, db != nullptr, std::string("acquire: ") + DRAVDBConnectErrorGet())) return;
        held.push_back(db);
    }
    if (pg) {
        for (DRAVDBHandle *db : held) unpinned.unpin(backend_pid(db));
        unpinned.unpin(backend_pid(shared.get()));
    }
    for (DRAVDBHandle *db : held) DRAVDBPoolRelease(pool, db);
    std::vector<std::unique_ptr<DRAVDBHandle, void (*)(DRAVDBHandle *)>> own;
    for (int i = 0; i < kPoolSize; ++i) {
        own.emplace_back(connect(pg), DRAVDBClose);
        if (!check(state, own.back() != nullptr, std::string("connect: ") + DRAVDBConnectErrorGet())) return;
        if (pg) unpinned.unpin(backend_pid(own.back().get()));
    }

    const int n = queries(pg);
    const int keys = point_rows();
    std::mutex lock;
    DRAVDBHandle *one = shared.get();
    std::vector<Leg> legs;
    legs.push_back({"pool", [pool, n, keys](std::string *error) {
                        return in_threads(
                            [&](int t, std::uint64_t &sum, std::string *err) {
                                for (int q = 0; q < n; ++q) {
                                    DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 60000);
                                    if (!db) {
                                        *err = DRAVDBConnectErrorGet();
                                        return;
                                    }
                                    const bool ok = point(db, (t * 7919 + q * 104729) % keys, sum, err);
                                    DRAVDBPoolRelease(pool, db);
                                    if (!ok) return;
                                }
                            },
                            error);
                    }});
    legs.push_back({"mutex", [one, &lock, n, keys](std::string *error) {
                        return in_threads(
                            [&](int t, std::uint64_t &sum, std::string *err) {
                                for (int q = 0; q < n; ++q) {
                                    std::lock_guard<std::mutex> g(lock);
                                    if (!point(one, (t * 7919 + q * 104729) % keys, sum, err)) return;
                                }
                            },
                            error);
                    }});
    legs.push_back({"one", [one, n, keys](std::string *error) {
                        return in_threads(
                            [&](int, std::uint64_t &sum, std::string *err) {
                                for (int q = 0; q < n * kThreads; ++q)
                                    if (!point(one, (q % kThreads * 7919 + q / kThreads * 104729) % keys, sum, err))
                                        return;
                            },
                            error, 1);
                    }});
    legs.push_back({"own4", [&own, n, keys](std::string *error) {
                        const int each = n * kThreads / kPoolSize;
                        return in_threads(
                            [&](int t, std::uint64_t &sum, std::string *err) {
                                DRAVDBHandle *db = own[static_cast<std::size_t>(t)].get();
                                for (int q = 0; q < each; ++q)
                                    if (!point(db, (t * 7919 + q * 104729) % keys, sum, err)) return;
                            },
                            error, kPoolSize);
                    }});
    run_legs(state, legs);
    state.counters["queries"] = kThreads * n;
    state.SetItemsProcessed(state.iterations() * kThreads * n);
    benchmark::DoNotOptimize(g_sum);
}

}  // namespace

void register_pool_benchmarks() {
    for (bool pg : {false, true}) {
        const std::string engine = pg ? "pgsql" : "sqlite";
        benchmark::RegisterBenchmark(("pool/" + engine + "/acquire_release").c_str(),
                                     [pg](benchmark::State &s) { acquire_release(s, pg); })
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime();
        if (pg) {
            benchmark::RegisterBenchmark("pool/pgsql/acquire_release_read_write",
                                         [](benchmark::State &s) { acquire_release(s, true, "read-write"); })
                ->Unit(benchmark::kNanosecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark("pool/pgsql/acquire_release_read_write_asked",
                                         [](benchmark::State &s) { acquire_release(s, true, "read-write", 0); })
                ->Unit(benchmark::kNanosecond)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("pool/" + engine + "/floor_acquire_release").c_str(),
                                     [pg](benchmark::State &s) { floor_acquire_release(s, pg); })
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime();
#if DRAVDB_BENCH_HAVE_APR
        benchmark::RegisterBenchmark(("pool/" + engine + "/apr_reslist").c_str(),
                                     [pg](benchmark::State &s) { apr_acquire_release(s, pg); })
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime();
#endif
        benchmark::RegisterBenchmark(("pool/" + engine + "/threads16").c_str(),
                                     [pg](benchmark::State &s) { threads16(s, pg); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(smoke() ? 1 : 7);
    }
}

}  // namespace dravdb_bench
