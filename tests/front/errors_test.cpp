// SPDX-License-Identifier: MIT
// One error code for both engines: the SQLSTATE of the last failure (SQLite's
// result codes mapped to PostgreSQL's classes), whether running the
// transaction again may succeed, and cancelling a running statement from
// another thread.  One test body, both engines, real engines.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "capture.h"
#include "engine.h"

using namespace dravdb_test;

namespace {

class Errors : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        if (sqlite()) exec("PRAGMA foreign_keys = ON");
        exec("DROP TABLE IF EXISTS child");
        exec("DROP TABLE IF EXISTS parent");
        exec("CREATE TABLE parent (id integer PRIMARY KEY, n integer NOT NULL CHECK (n >= 0))");
        exec("CREATE TABLE child (id integer REFERENCES parent (id))");
        exec("INSERT INTO parent VALUES (1, 1)");
        clear_logs();
    }
    void TearDown() override {
        if (db_) {
            DRAVDBExecute(db_, "DROP TABLE IF EXISTS child", nullptr);
            DRAVDBExecute(db_, "DROP TABLE IF EXISTS parent", nullptr);
        }
        EngineTest::TearDown();
    }
    std::string state() const { return DRAVDBErrorSQLState(db_); }
};

}  // namespace

TEST_P(Errors, EachKindOfFailureHasItsSQLState) {
    struct Case {
        const char *sql, *sqlstate;
    };
    const Case cases[] = {
        {"INSERT INTO parent VALUES (2, NULL)", "23502"}, {"INSERT INTO child VALUES (9)", "23503"},
        {"INSERT INTO parent VALUES (1, 5)", "23505"},    {"INSERT INTO parent VALUES (3, -1)", "23514"},
        {"SELECT * FROM no_such_table", "42P01"},         {"SELEKT 1", "42601"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_NE(DRAVDBExecute(db_, c.sql, nullptr), 0);
        EXPECT_EQ(state(), c.sqlstate) << DRAVDBErrorGet(db_);
        EXPECT_EQ(DRAVDBErrorRetryable(db_), 0);
        exec("SELECT 1");
        EXPECT_EQ(state(), "") << "a success clears it";
    }
    // Writing where only reading is allowed.
    if (sqlite()) {
        exec("PRAGMA query_only = 1");
    } else {
        exec("SET default_transaction_read_only = on");
    }
    EXPECT_NE(DRAVDBExecute(db_, "INSERT INTO parent VALUES (4, 4)", nullptr), 0);
    EXPECT_EQ(state(), "25006") << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBErrorSQLState(nullptr), std::string());
    EXPECT_EQ(DRAVDBErrorRetryable(nullptr), 0);
    take_logs();
}

// A conflict with another connection is worth another try.
TEST_P(Errors, AConflictWithAnotherConnectionIsRetryable) {
    DRAVDBHandle *other = connect();
    ASSERT_NE(other, nullptr);
    if (sqlite()) {
        // The other connection holds the write lock; this one does not wait.
        exec(other, "BEGIN IMMEDIATE");
        exec(other, "INSERT INTO parent VALUES (5, 5)");
        exec("PRAGMA busy_timeout = 0");
        EXPECT_NE(DRAVDBExecute(db_, "INSERT INTO parent VALUES (6, 6)", nullptr), 0);
        exec(other, "ROLLBACK");
    } else {
        // A repeatable-read transaction whose row another one changed.
        exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
        exec("SELECT n FROM parent WHERE id = 1");
        exec(other, "UPDATE parent SET n = 2 WHERE id = 1");
        EXPECT_NE(DRAVDBExecute(db_, "UPDATE parent SET n = 3 WHERE id = 1", nullptr), 0);
    }
    EXPECT_EQ(state(), "40001") << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBErrorRetryable(db_), 1);
    if (!sqlite()) exec("ROLLBACK");
    DRAVDBClose(other);
    take_logs();
}

// A statement that runs long is stopped from another thread; the
// connection goes on.
TEST_P(Errors, CancelStopsTheRunningStatement) {
    const char *slow = sqlite() ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                  "SELECT count(*) FROM c WHERE x < 0"
                                : "SELECT pg_sleep(30)";
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        // Until the statement has ended: a cancel that came before it began
        // finds nothing to stop.
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done) {
                EXPECT_EQ(DRAVDBCancel(db_), 0);
            }
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const int rc = DRAVDBExecute(db_, slow, nullptr);
    done = true;
    canceller.join();
    EXPECT_NE(rc, 0);
    EXPECT_EQ(state(), "57014") << DRAVDBErrorGet(db_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    exec("SELECT 1");
    EXPECT_EQ(DRAVDBCancel(nullptr), -1);
    take_logs();
}

INSTANTIATE_TEST_SUITE_P(Engines, Errors, testing::ValuesIn(all_engines()), engine_test_name);
