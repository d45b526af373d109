// SPDX-License-Identifier: MIT
// The connection pool on both engines: many threads, exactly the rows they
// wrote; connections given back clean (an abandoned transaction rolled
// back, what the lease left on the connection ended), broken, read-only and
// old ones replaced; the validator; acquires after a commit's position;
// timeouts; destroy with leases out; the C++ pool's retried transactions.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "dravdb.hpp"
#include "engine.h"
#include "pgserver.h"

using namespace dravdb_test;

namespace {

class Pool : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        if (sqlite()) exec("PRAGMA journal_mode = WAL");  // readers and one writer at a time
        exec("DROP TABLE IF EXISTS pooled");
        exec("CREATE TABLE pooled (thread integer, n integer)");
        clear_logs();
    }
    void TearDown() override {
        if (db_) DRAVDBExecute(db_, "DROP TABLE IF EXISTS pooled", nullptr);
        EngineTest::TearDown();
    }
    DRAVDBPool *make_pool(int max, const char *dbname = nullptr) const {
        return DRAVDBPoolCreate(login_.h(), login_.u(), login_.p(), dbname ? dbname : login_.dbname.c_str(), max);
    }
    int rows(const std::string &where = "") {
        auto c = column("SELECT count(*) FROM pooled" + where);
        return c.size() == 1 ? std::stoi(c[0]) : -1;
    }
    // The statements the engine keeps for the connection: SQLite's
    // unfinalized ones, the server's prepared ones on PostgreSQL.
    int engine_statements(DRAVDBHandle *db) const {
        if (sqlite()) {
            auto *engine = static_cast<sqlite3 *>(DRAVDBInternalDBHdlGet(db));
            int n = 0;
            for (sqlite3_stmt *st = sqlite3_next_stmt(engine, nullptr); st; st = sqlite3_next_stmt(engine, st)) ++n;
            return n;
        }
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecute(db, "SELECT count(*) FROM pg_prepared_statements", &r) != 0) return -1;
        const int n = std::stoi(DRAVDBFetchFieldByIndex(r, 0, 0));
        DRAVDBFreeResult(r);
        return n;
    }
};

}  // namespace

TEST_P(Pool, ManyThreadsOnFewConnectionsWriteExactlyTheirRows) {
    constexpr int kThreads = 64, kLeases = 100, kInserts = 8;  // 1 000 statements a thread
    DRAVDBPool *pool = make_pool(8);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int l = 0; l < kLeases; ++l) {
                DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 60000);
                if (!db) {
                    ++failures;
                    continue;
                }
                bool ok = DRAVDBTransBegin(db) == 0;
                for (int i = 0; i < kInserts && ok; ++i) {
                    const std::string sql = "INSERT INTO pooled VALUES (" + std::to_string(t) + ", " +
                                            std::to_string(l * kInserts + i) + ")";
                    ok = DRAVDBExecute(db, sql.c_str(), nullptr) == 0;
                }
                ok = ok && DRAVDBTransCommit(db) == 0;
                if (!ok) ++failures;
                DRAVDBPoolRelease(pool, db);
            }
        });
    for (auto &th : threads) th.join();
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(rows(), kThreads * kLeases * kInserts);
    EXPECT_EQ(rows(" WHERE thread = 17"), kLeases * kInserts);
    EXPECT_TRUE(take_logs().empty());
}

// A connection given back goes to the thread that has waited longest, not
// back to the thread that gave it: 16 threads that each hold one of 4
// connections for a few milliseconds and ask again at once all get their
// turns, none waits out its timeout, and no thread gets many times the
// leases of another.  Bounded by the number of leases, not by time.
TEST_P(Pool, ReleasedConnectionsGoToTheLongestWaiter) {
    constexpr int kThreads = 16, kConnections = 4, kLeases = 3200;
    DRAVDBPool *pool = make_pool(kConnections);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> handed{0}, timeouts{0};
    std::vector<int> leases(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (handed < kLeases) {
                DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 10000);
                if (!db) {
                    ++timeouts;
                    continue;
                }
                ++handed;
                ++leases[t];
                DRAVDBExecute(db, "SELECT 1", nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                DRAVDBPoolRelease(pool, db);
            }
        });
    for (auto &th : threads) th.join();
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(timeouts, 0);
    const auto [fewest, most] = std::minmax_element(leases.begin(), leases.end());
    EXPECT_GE(*fewest * 3, *most) << "leases per thread from " << *fewest << " to " << *most;
    EXPECT_TRUE(take_logs().empty());
}

TEST_P(Pool, AConnectionComesBackCleanAndIsReused) {
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(DRAVDBTransBegin(a), 0);
    ASSERT_EQ(DRAVDBExecute(a, "INSERT INTO pooled VALUES (1, 1)", nullptr), 0);
    DRAVDBPoolRelease(pool, a);  // abandoned: rolled back
    DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 1000);
    EXPECT_EQ(b, a) << "the one connection is reused";
    EXPECT_EQ(DRAVDBTransActive(b), 0);
    EXPECT_EQ(rows(), 0);

    // The only connection is out: a second acquire waits, then gives up.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DRAVDBPoolAcquire(pool, 200), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_STREQ(DRAVDBConnectErrorGet(), "no connection of the pool became free in time");
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "HYT00");
    EXPECT_EQ(DRAVDBConnectErrorRetryable(), 1) << "the next try may find one free";
    // ... unless it comes back in time.
    std::thread giver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DRAVDBPoolRelease(pool, b);
    });
    DRAVDBHandle *c = DRAVDBPoolAcquire(pool, 5000);
    giver.join();
    EXPECT_EQ(c, b);
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "");
    DRAVDBPoolRelease(pool, reinterpret_cast<DRAVDBHandle *>(&c));  // not a lease: ignored
    DRAVDBPoolRelease(pool, c);
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(DRAVDBPoolCreate(nullptr, nullptr, nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(make_pool(0), nullptr);
    EXPECT_EQ(DRAVDBPoolAcquire(nullptr, 10), nullptr);
    DRAVDBPoolRelease(nullptr, nullptr);
    DRAVDBPoolDestroy(nullptr);
}

// A stream left open when its connection goes back is ended: the next
// holder finds a connection that takes statements.
TEST_P(Pool, AStreamLeftOpenIsEndedOnRelease) {
    for (int i = 0; i < 50; ++i) exec("INSERT INTO pooled VALUES (" + std::to_string(i) + ", 0)");
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(a, nullptr);
    DRAVDBResult *stream = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(a, "SELECT thread FROM pooled", 0, nullptr, nullptr, &stream), 0)
        << DRAVDBErrorGet(a);
    int row;
    ASSERT_EQ(DRAVDBFetchRow(stream, &row), 0);
    DRAVDBPoolRelease(pool, a);
    DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_EQ(b, a);
    EXPECT_EQ(DRAVDBExecute(b, "INSERT INTO pooled VALUES (99, 0)", nullptr), 0) << DRAVDBErrorGet(b);
    EXPECT_EQ(DRAVDBFetchRow(stream, &row), -2) << "the stream was ended";
    DRAVDBFreeResult(stream);
    EXPECT_EQ(DRAVDBExecute(b, "SELECT 1", nullptr), 0);
    DRAVDBPoolRelease(pool, b);
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(rows(), 51);
    take_logs();
}

// Statements prepared on a lease end with it: the engine's side goes at
// the release (finalized, or deallocated on the server), so that freeing
// one later touches a connection that is someone else's by then, and a
// connection that lives long collects none.
TEST_P(Pool, ReleaseEndsTheStatementsOfTheLease) {
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(a, nullptr) << DRAVDBConnectErrorGet();
    DRAVDBStatement *kept = DRAVDBPrepare(a, "INSERT INTO pooled VALUES ($1, 0)");
    DRAVDBStatement *executed = DRAVDBPrepare(a, "SELECT count(*) FROM pooled WHERE thread = $1");
    ASSERT_NE(kept, nullptr) << DRAVDBErrorGet(a);
    ASSERT_NE(executed, nullptr) << DRAVDBErrorGet(a);
    const char *const one[] = {"1"};
    ASSERT_EQ(DRAVDBStatementExecute(kept, 1, one, nullptr, nullptr), 0) << DRAVDBErrorGet(a);
    DRAVDBStatementFree(executed);  // freed in time: gone at once
    DRAVDBPoolRelease(pool, a);

    DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_EQ(b, a) << "the same connection, for the next holder";
    EXPECT_EQ(engine_statements(b), 0);
    ASSERT_EQ(DRAVDBTransBegin(b), 0);
    EXPECT_EQ(DRAVDBExecute(b, "INSERT INTO pooled VALUES (2, 0)", nullptr), 0) << DRAVDBErrorGet(b);
    // The old holder's statement runs nowhere, and its free leaves the
    // next holder's transaction alone.
    DRAVDBResult *r = nullptr;
    EXPECT_EQ(DRAVDBStatementExecute(kept, 1, one, nullptr, &r), -1);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(DRAVDBStatementParamCount(kept), 1);
    DRAVDBStatementFree(kept);
    EXPECT_EQ(DRAVDBTransActive(b), 1);
    EXPECT_EQ(DRAVDBTransCommit(b), 0) << DRAVDBErrorGet(b);
    DRAVDBPoolRelease(pool, b);
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(rows(" WHERE thread = 1"), 1);
    EXPECT_EQ(rows(" WHERE thread = 2"), 1);
    EXPECT_TRUE(take_logs().empty());
}

// A bulk load left open ends with the lease and loads nothing: its later
// rows do not land in the next holder's transaction.
TEST_P(Pool, ReleaseEndsAnOpenBulkLoad) {
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(a, nullptr) << DRAVDBConnectErrorGet();
    const char *const columns[] = {"thread", "n"};
    DRAVDBBulk *load = DRAVDBBulkBegin(a, "pooled", 2, columns);
    ASSERT_NE(load, nullptr) << DRAVDBErrorGet(a);
    const char *const old_row[] = {"1", "1"};
    ASSERT_EQ(DRAVDBBulkRow(load, old_row, nullptr), 0) << DRAVDBErrorGet(a);
    DRAVDBPoolRelease(pool, a);

    DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_EQ(b, a);
    EXPECT_EQ(DRAVDBTransActive(b), 0);
    ASSERT_EQ(DRAVDBTransBegin(b), 0) << DRAVDBErrorGet(b);
    EXPECT_EQ(DRAVDBExecute(b, "INSERT INTO pooled VALUES (2, 2)", nullptr), 0) << DRAVDBErrorGet(b);
    EXPECT_EQ(DRAVDBBulkRow(load, old_row, nullptr), -1);
    EXPECT_EQ(DRAVDBBulkEnd(load), -1);
    EXPECT_EQ(DRAVDBTransCommit(b), 0) << DRAVDBErrorGet(b);
    DRAVDBPoolRelease(pool, b);
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(rows(" WHERE thread = 2"), 1);
    take_logs();
}

// The C++ form of the same: a statement kept past its lease is freed
// while another thread runs statements on the connection it came from.
// Freeing it must not reach that connection (ThreadSanitizer sees a race
// if it does; PostgreSQL's DEALLOCATE would cross the other thread's
// statements).
TEST_P(Pool, CppStatementOutlivingItsLeaseIsFreedWithoutTouchingTheConnection) {
    dravdb::Login login{login_.h(), login_.u(), login_.p()};
    dravdb::Pool pool(login_.dbname, 1, login);
    std::optional<dravdb::Statement> st;
    {
        auto lease = pool.acquire();
        st.emplace(lease->prepare("SELECT count(*) FROM pooled WHERE thread = $1"));
        auto r = st->execute(1);
        EXPECT_EQ(r[0].get<int>(0), 0);
    }
    std::atomic<bool> holding{false}, done{false};
    std::atomic<int> failures{0};
    std::thread other([&] {
        try {
            auto lease = pool.acquire(std::chrono::seconds(10));
            holding = true;
            // Statements of its own, which the connection keeps track of
            // as it did of the old one.
            for (int i = 0; i < 500 && !done; ++i) {
                dravdb::Statement mine = lease->prepare("SELECT count(*) FROM pooled WHERE thread = $1");
                auto r = mine.execute(i);
                if (r[0].get<int>(0) != 0) ++failures;
            }
        } catch (const dravdb::Error &e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        holding = true;
    });
    for (int i = 0; i < 1000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_THROW(st->execute(1), dravdb::Error);
    st.reset();
    done = true;
    other.join();
    EXPECT_EQ(failures, 0);
    auto lease = pool.acquire();
    EXPECT_EQ(engine_statements(lease->native_handle()), 0);
    take_logs();
}

TEST_P(Pool, DestroyWithLeasesOutClosesThemWhenTheyComeBack) {
    DRAVDBPool *pool = make_pool(3);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000), *b = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    DRAVDBPoolRelease(pool, a);  // resting: closed by the destroy
    DRAVDBPoolDestroy(pool);
    // b is still an ordinary, usable handle until it goes back.
    EXPECT_EQ(DRAVDBExecute(b, "INSERT INTO pooled VALUES (2, 2)", nullptr), 0);
    DRAVDBPoolRelease(pool, b);  // the last: the pool goes with it
    EXPECT_EQ(rows(), 1);
}

TEST_P(Pool, BrokenAndReadOnlyConnectionsAreReplaced) {
    if (sqlite()) GTEST_SKIP() << "an SQLite file connection neither breaks nor turns read-only";
    auto &pg = PgServer::instance();
    const std::string conninfo = "host=" + pg.socket_dir() + " port=" + std::to_string(pg.port()) +
                                 " dbname=" + pg.dbname() + " target_session_attrs=read-write";
    DRAVDBPool *pool = DRAVDBPoolCreate(nullptr, pg.user().c_str(), pg.password().c_str(), conninfo.c_str(), 1);
    ASSERT_NE(pool, nullptr);
    auto pid_of = [](DRAVDBHandle *db) {
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecute(db, "SELECT pg_backend_pid()", &r) != 0) return std::string("?");
        std::string pid = DRAVDBFetchFieldByIndex(r, 0, 0);
        DRAVDBFreeResult(r);
        return pid;
    };
    DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(a, nullptr) << DRAVDBConnectErrorGet();
    const std::string first = pid_of(a);
    // The server it reaches now takes no writes: not kept.
    ASSERT_EQ(DRAVDBExecute(a, "SET default_transaction_read_only = on", nullptr), 0);
    DRAVDBPoolRelease(pool, a);
    DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(b, nullptr);
    const std::string second = pid_of(b);
    EXPECT_NE(second, first);
    DRAVDBPoolRelease(pool, b);

    // Killed while it rested: the check before handing it out replaces it.
    ASSERT_EQ(DRAVDBPoolSetIdleCheck(pool, 0), 0);
    EXPECT_EQ(pg.query("SELECT pg_terminate_backend(" + second + ")"), "t");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DRAVDBHandle *c = DRAVDBPoolAcquire(pool, 1000);
    ASSERT_NE(c, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_NE(pid_of(c), second);
    EXPECT_EQ(DRAVDBExecute(c, "INSERT INTO pooled VALUES (3, 3)", nullptr), 0);
    DRAVDBPoolRelease(pool, c);
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(DRAVDBPoolSetIdleCheck(nullptr, 0), -1);
    take_logs();
}

// Whether a lease has the connection of an earlier one: a temporary
// table lives as long as its connection (the release leaves it).
bool marked(DRAVDBHandle *db) { return DRAVDBExecute(db, "SELECT count(*) FROM lease_mark", nullptr) == 0; }
void mark(DRAVDBHandle *db) { ASSERT_EQ(DRAVDBExecute(db, "CREATE TEMP TABLE lease_mark (x int)", nullptr), 0); }

// A connection older than the maximum lifetime goes when it is given back
// or before it is handed out again; a young one stays.
TEST_P(Pool, ConnectionsOlderThanTheMaximumLifetimeAreReplaced) {
    using namespace std::chrono_literals;
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(DRAVDBPoolSetMaxLifetime(pool, 300), 0);
    DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    mark(db);
    DRAVDBPoolRelease(pool, db);
    db = DRAVDBPoolAcquire(pool, 5000);
    EXPECT_TRUE(marked(db)) << "a connection younger than its lifetime was replaced";
    std::this_thread::sleep_for(350ms);
    DRAVDBPoolRelease(pool, db);  // too old: closed
    db = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_FALSE(marked(db)) << "closed at its release";
    mark(db);
    DRAVDBPoolRelease(pool, db);
    std::this_thread::sleep_for(350ms);
    db = DRAVDBPoolAcquire(pool, 5000);  // too old while it rested
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_FALSE(marked(db)) << "handed out after its lifetime";
    mark(db);
    ASSERT_EQ(DRAVDBPoolSetMaxLifetime(pool, 0), 0);  // unlimited
    DRAVDBPoolRelease(pool, db);
    std::this_thread::sleep_for(350ms);
    db = DRAVDBPoolAcquire(pool, 5000);
    EXPECT_TRUE(marked(db));
    DRAVDBPoolRelease(pool, db);
    EXPECT_EQ(DRAVDBPoolSetMaxLifetime(pool, -1), -1);
    EXPECT_EQ(DRAVDBPoolSetMaxLifetime(nullptr, 1000), -1);
    DRAVDBPoolDestroy(pool);
    take_logs();
}

// The validator sees every connection before it is handed out, new or
// resting, in the acquiring thread and without the pool's lock (it may
// use the connection and call the pool).  One that it refuses is closed
// and another one opened; when it refuses them all, the acquire gives up
// at its timeout, with a failure worth another try.  NULL removes it.
TEST_P(Pool, TheValidatorAcceptsOrRefusesEachConnection) {
    struct Seen {
        DRAVDBPool *pool;
        int calls = 0;
        int refusals = 0; /* how many more to refuse */
    };
    auto validator = [](DRAVDBHandle *db, void *ctx) {
        auto *seen = static_cast<Seen *>(ctx);
        ++seen->calls;
        DRAVDBPoolSetIdleCheck(seen->pool, 1000);  // takes the pool's lock
        if (DRAVDBExecute(db, "SELECT 1", nullptr) != 0) return 1;
        return seen->refusals-- > 0 ? 1 : 0;
    };
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    Seen seen{pool};
    ASSERT_EQ(DRAVDBPoolSetValidator(pool, validator, &seen), 0);
    seen.refusals = 2;
    DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_EQ(seen.calls, 3) << "two refused, each closed to make room in a pool of one";
    mark(db);
    DRAVDBPoolRelease(pool, db);
    db = DRAVDBPoolAcquire(pool, 5000);
    EXPECT_EQ(seen.calls, 4) << "a resting connection is seen too";
    EXPECT_TRUE(marked(db));
    DRAVDBPoolRelease(pool, db);

    seen.refusals = 1 << 20;
    EXPECT_EQ(DRAVDBPoolAcquire(pool, 200), nullptr);
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "08001");
    EXPECT_EQ(DRAVDBConnectErrorRetryable(), 1);
    const int calls = seen.calls;
    EXPECT_GT(calls, 5);

    ASSERT_EQ(DRAVDBPoolSetValidator(pool, nullptr, nullptr), 0);
    db = DRAVDBPoolAcquire(pool, 5000);
    EXPECT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_EQ(seen.calls, calls);
    DRAVDBPoolRelease(pool, db);
    EXPECT_EQ(DRAVDBPoolSetValidator(nullptr, validator, &seen), -1);
    DRAVDBPoolDestroy(pool);
}

// DRAVDBPoolAcquireAfter takes a position as DRAVDBCommitPosition writes
// one, "X/Y" in hexadecimal, and refuses any other text on both engines.
// SQLite's connections all see every commit: its position is always
// "0/0", and the acquire after it a plain one.
TEST_P(Pool, AcquiresAfterACommitTakeOnlyPositions) {
    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    for (const char *text : {"", "0", "0/", "/0", "0/0/0", "G/0", "123456789/0", "0/ 1", " 0/1", "0x1/0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(DRAVDBPoolAcquireAfter(pool, text, 100), nullptr);
        EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "22023");
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), 0);
    }
    EXPECT_EQ(DRAVDBPoolAcquireAfter(pool, nullptr, 100), nullptr);
    EXPECT_EQ(DRAVDBPoolAcquireAfter(nullptr, "0/0", 100), nullptr);
    char position[18];
    EXPECT_EQ(DRAVDBCommitPosition(nullptr, position, sizeof position), -1);
    if (sqlite()) {
        DRAVDBHandle *db = DRAVDBPoolAcquire(pool, 5000);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(DRAVDBCommitPosition(db, position, sizeof position), 0);
        EXPECT_STREQ(position, "0/0");
        EXPECT_EQ(DRAVDBCommitPosition(db, position, 3), -1);
        EXPECT_EQ(DRAVDBCommitPosition(db, nullptr, 18), -1);
        DRAVDBPoolRelease(pool, db);
        db = DRAVDBPoolAcquireAfter(pool, "0/0", 100);
        EXPECT_NE(db, nullptr) << DRAVDBConnectErrorGet();
        DRAVDBPoolRelease(pool, db);
    }
    DRAVDBPoolDestroy(pool);
}

// The C++ pool retries a whole transaction when the failure is retryable,
// and never otherwise.  On SQLite its transaction holds the write lock
// from its begin (BEGIN IMMEDIATE), so no other connection writes in
// between and the busy snapshot of a deferred begin cannot happen.
TEST_P(Pool, CppTransactionsRetryOnlyWhatIsRetryable) {
    dravdb::Login login{login_.h(), login_.u(), login_.p()};
    dravdb::Pool pool(login_.dbname, 2, login);
    exec("INSERT INTO pooled VALUES (0, 0)");
    int attempts = 0;
    const int got = pool.transaction([&](dravdb::Database &db) {
        ++attempts;
        if (!sqlite()) db.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        auto r = db.execute("SELECT n FROM pooled WHERE thread = 0");
        const int n = r[0].get<int>(0);
        if (attempts == 1) {
            // Another connection changes the row in between: the update
            // below fails with a serialization failure (PostgreSQL),
            // worth another try.  On SQLite the other connection, which
            // does not wait, is the one that finds the file busy.
            DRAVDBHandle *other =
                sqlite() ? DRAVDBConnectURI(("file:" + login_.dbname + "?busy_timeout=0").c_str()) : connect();
            EXPECT_EQ(DRAVDBExecute(other, "UPDATE pooled SET n = 10 WHERE thread = 0", nullptr), sqlite() ? -1 : 0);
            if (sqlite()) {
                EXPECT_STREQ(DRAVDBErrorSQLState(other), "40001");
            }
            DRAVDBClose(other);
        }
        db.execute("UPDATE pooled SET n = n + 1 WHERE thread = 0");
        return n;
    });
    EXPECT_EQ(attempts, sqlite() ? 1 : 2);
    EXPECT_EQ(got, sqlite() ? 0 : 10) << "the second run read the other connection's value";

    attempts = 0;
    EXPECT_THROW(pool.transaction([&](dravdb::Database &db) {
        ++attempts;
        db.execute("INSERT INTO no_such_table VALUES (1)");
    }),
                 dravdb::Error);
    EXPECT_EQ(attempts, 1) << "a missing table is no reason to try again";
    {
        auto lease = pool.acquire();
        auto count = lease->execute("SELECT count(*) FROM pooled");
        EXPECT_EQ(count[0].get<int>(0), 1);
    }
    take_logs();
}

// The same in the C++ pool's idiom: durations for the settings, a callable
// validator (false or an exception refuses a connection), and a commit's
// position as a value that an acquire takes.
TEST_P(Pool, CppPoolsTakeDurationsAValidatorAndPositions) {
    using namespace std::chrono_literals;
    dravdb::Pool pool(login_.dbname, 1, dravdb::Login{login_.h(), login_.u(), login_.p()});
    pool.set_idle_check(0ms);
    pool.set_max_lifetime(1h);
    int seen = 0;
    pool.set_validator([&](dravdb::Database &db) {
        db.execute_plain("SELECT 1");
        if (++seen == 1) throw std::runtime_error("the first is refused");
        return seen != 2;
    });
    std::optional<dravdb::CommitPosition> at;
    {
        auto lease = pool.acquire();
        EXPECT_EQ(seen, 3);
        lease->execute_plain("INSERT INTO pooled VALUES (5, 5)");
        at = lease->commit_position();
    }
    if (sqlite()) {
        EXPECT_EQ(*at, dravdb::CommitPosition("0/0"));
    }
    {
        auto lease = pool.acquire_after(*at, 5s);
        const dravdb::Result count = lease->execute_plain("SELECT count(*) FROM pooled");
        EXPECT_EQ(count[0].get<int>(0), 1);
    }
    pool.clear_validator();
    try {
        pool.acquire_after(dravdb::CommitPosition("nowhere"), 100ms);
        ADD_FAILURE() << "a text that is no position";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(e.sqlstate(), "22023") << e.what();
        EXPECT_FALSE(e.retryable());
    }
    EXPECT_THROW(dravdb::CommitPosition(std::string(18, '0')), dravdb::Error);
    EXPECT_EQ(seen, 4) << "no call after clear_validator()";
}

INSTANTIATE_TEST_SUITE_P(Engines, Pool, testing::ValuesIn(all_engines()), engine_test_name);
