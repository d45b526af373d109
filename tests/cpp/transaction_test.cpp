// SPDX-License-Identifier: MIT
// The C++ layer's transaction modes and pool transactions on both engines:
// TxFlags through Transaction and Database::begin, Pool::transaction's
// value, reference and void results, what it throws and when (an
// exception of fn's at once, the last failure at the deadline, InDoubt
// for a commit that may have been applied), and the deprecated retry
// count.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "capture.h"
#include "dravdb.hpp"
#include "engine.h"

using dravdb_test::EngineTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class CppTransactions : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        exec("DROP TABLE IF EXISTS cpp_tx");
        exec("CREATE TABLE cpp_tx (k integer)");
    }
    void TearDown() override {
        if (db_) DRAVDBExecute(db_, "DROP TABLE IF EXISTS cpp_tx", nullptr);
        EngineTest::TearDown();
        dravdb_test::take_logs();
    }
    dravdb::Pool pool(int max = 2) const {
        return dravdb::Pool(login_.dbname, max, dravdb::Login{login_.h(), login_.u(), login_.p()});
    }
    int count() const { return std::stoi(column("SELECT count(*) FROM cpp_tx")[0]); }
};

}  // namespace

// A read-only transaction refuses writes on both engines (25006) and ends
// with nothing of it left; flags that cannot go together throw HY024
// before anything is sent.
TEST_P(CppTransactions, ModesThroughTransactionAndBegin) {
    dravdb::Database db(login_.dbname, dravdb::Login{login_.h(), login_.u(), login_.p()});
    {
        dravdb::Transaction tx(db, dravdb::TxFlags::read_only | dravdb::TxFlags::serializable);
        try {
            db.execute("INSERT INTO cpp_tx VALUES (1)");
            ADD_FAILURE() << "a read-only transaction wrote";
        } catch (const dravdb::Error &e) {
            EXPECT_EQ(e.sqlstate(), "25006") << e.what();
        }
    }
    db.execute("INSERT INTO cpp_tx VALUES (2)");
    for (dravdb::TxFlags bad : {dravdb::TxFlags::immediate | dravdb::TxFlags::exclusive,
                                dravdb::TxFlags::read_committed | dravdb::TxFlags::repeatable_read}) {
        try {
            db.begin(bad);
            ADD_FAILURE() << "began";
        } catch (const dravdb::Error &e) {
            EXPECT_EQ(e.sqlstate(), "HY024") << e.what();
        }
        EXPECT_EQ(DRAVDBTransActive(db.native_handle()), 0);
    }
    EXPECT_EQ(count(), 1);
}

// Pool::transaction hands back what fn returns (a value, a reference to
// something that outlives it, nothing); an exception of fn's other than a
// retryable Error is thrown at once, the transaction rolled back; with no
// connection free, the deadline ends it with the retryable failure.
TEST_P(CppTransactions, PoolTransactionResultsAndWhatItThrows) {
    dravdb::Pool p = pool(1);
    EXPECT_EQ(p.transaction([](dravdb::Database &db) {
        db.execute("INSERT INTO cpp_tx VALUES (1)");
        dravdb::Result r = db.execute("SELECT count(*) FROM cpp_tx");
        return r[0].get<int>(0);
    }),
              1);
    int target = 0;
    int &got = p.transaction([&](dravdb::Database &) -> int & { return target; }, dravdb::TxFlags::read_only);
    EXPECT_EQ(&got, &target);
    p.transaction([](dravdb::Database &db) { db.execute("INSERT INTO cpp_tx VALUES (2)"); }, 5s);

    int runs = 0;
    EXPECT_THROW(p.transaction([&](dravdb::Database &db) {
        ++runs;
        db.execute("INSERT INTO cpp_tx VALUES (3)");
        throw std::runtime_error("the caller's own");
    }),
                 std::runtime_error);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count(), 2) << "rolled back";

    auto held = p.acquire();
    runs = 0;
    const auto began = Clock::now();
    try {
        p.transaction([&](dravdb::Database &) { ++runs; }, 300ms);
        ADD_FAILURE() << "ran without a connection";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(e.sqlstate(), "HYT00") << e.what();
        EXPECT_TRUE(e.retryable());
    }
    EXPECT_GE(Clock::now() - began, 250ms);
    EXPECT_EQ(runs, 0);
}

// PostgreSQL: a connection lost while the COMMIT was on its way (a
// deferred trigger ends the session at the commit) throws InDoubt, an
// Error that is not retryable, after one run; the caller looks for its
// write to know.
TEST_P(CppTransactions, PostgresCommitInDoubtThrowsInDoubt) {
    if (sqlite()) GTEST_SKIP() << "SQLite has no connection to lose";
    exec("CREATE OR REPLACE FUNCTION cpp_tx_end() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
    exec("CREATE CONSTRAINT TRIGGER cpp_tx_at_commit AFTER INSERT ON cpp_tx DEFERRABLE INITIALLY DEFERRED "
         "FOR EACH ROW EXECUTE FUNCTION cpp_tx_end()");
    dravdb::Pool p = pool();
    int runs = 0;
    try {
        p.transaction([&](dravdb::Database &db) {
            ++runs;
            db.execute("INSERT INTO cpp_tx VALUES (1)");
        });
        ADD_FAILURE() << "committed";
    } catch (const dravdb::InDoubt &e) {
        EXPECT_EQ(e.sqlstate(), "08006") << e.what();
        EXPECT_FALSE(e.retryable());
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count(), 0) << "the server ended the session before the commit record";
    exec("DROP FUNCTION cpp_tx_end() CASCADE");
}

// The deprecated count: at most retries + 1 runs of a transaction that
// fails in a retryable way every time, then that failure: a serialization
// failure in each run on PostgreSQL, a file that another connection holds
// busy at each begin on SQLite (the pool's connections do not wait).
TEST_P(CppTransactions, DeprecatedRetryCountBoundsTheRuns) {
    exec("INSERT INTO cpp_tx VALUES (0)");
    const dravdb::Login login{login_.h(), login_.u(), login_.p()};
    dravdb::Pool p(sqlite() ? "file:" + login_.dbname + "?busy_timeout=0" : login_.dbname, 2, login);
    dravdb::Database other(login_.dbname, login);
    if (sqlite()) other.execute("BEGIN IMMEDIATE");
    int runs = 0;
    try {
        p.transaction(
            [&](dravdb::Database &db) {
                ++runs;
                db.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
                db.execute("SELECT k FROM cpp_tx");
                other.execute("UPDATE cpp_tx SET k = k + 1");
                db.execute("UPDATE cpp_tx SET k = k + 1");
            },
            2);
        ADD_FAILURE() << "committed";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(e.sqlstate(), "40001") << e.what();
        EXPECT_TRUE(e.retryable());
    }
    EXPECT_EQ(runs, sqlite() ? 0 : 3) << "SQLite: every begin found the file busy";
    if (sqlite()) other.execute("ROLLBACK");
}

INSTANTIATE_TEST_SUITE_P(Engines, CppTransactions, testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);
