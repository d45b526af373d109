// SPDX-License-Identifier: MIT
// A connection lost before a statement's answer came: whether running the
// transaction again is safe depends on whether anything can have
// committed.  Inside a transaction block only its commit can; outside one
// every statement but BEGIN commits by itself, and a text of several
// statements may hold a commit anywhere.  A deadlock, by contrast, always
// may be run again.
#include <functional>
#include <future>
#include <string>

#include "handles.h"

using namespace pgtest;

namespace {

class Lost : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        Db db(connect_db());
        ASSERT_TRUE(db);
        run_ok(db.get(), "DROP TABLE IF EXISTS lost_t");
        run_ok(db.get(), "CREATE TABLE lost_t (n int)");
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        dravdb_test::clear_logs();
        PgTest::TearDown();
    }
};

constexpr const char *kKillsItself = "SELECT pg_terminate_backend(pg_backend_pid())";

TEST_F(Lost, RetryableOnlyWhereNothingCanHaveCommitted) {
    const struct Case {
        bool in_block;      // run inside BEGIN
        bool killed_first;  // the backend is killed from another session before the statement
        const char *sql;
        int retryable;
    } cases[] = {
        {false, false, "INSERT INTO lost_t SELECT pg_terminate_backend(pg_backend_pid())::int", 0},
        {true, false, "INSERT INTO lost_t SELECT pg_terminate_backend(pg_backend_pid())::int", 1},
        {false, false, "INSERT INTO lost_t VALUES (42); COMMIT; SELECT pg_terminate_backend(pg_backend_pid())", 0},
        {true, false, "INSERT INTO lost_t VALUES (43); SELECT pg_terminate_backend(pg_backend_pid())", 0},
        {false, false, kKillsItself, 0},
        {false, true, "BEGIN", 1},
        {false, true, "  /* a note */ start transaction", 1},
        {true, true, "COMMIT", 0},
        {true, true, "-- done\nEND", 0},
        {true, true, "ROLLBACK", 1},
        {true, true, "SELECT 1", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.in_block ? "in a block: " : "") + c.sql);
        Db db(connect_db());
        ASSERT_TRUE(db);
        if (c.in_block) {
            ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
        }
        if (c.killed_first) {
            PgSide side;
            ASSERT_TRUE(side.kill(PQbackendPID(db.pg())));
        }
        EXPECT_EQ(DRAVDBExecute(db.get(), c.sql, nullptr), -1);
        EXPECT_EQ(DRAVDBTransActive(db.get()), -1) << "the connection is not lost";
        EXPECT_EQ(DRAVDBErrorRetryable(db.get()), c.retryable) << DRAVDBErrorSQLState(db.get());
    }
    // What the cases above committed: the one whose commit came before the
    // connection went.
    Db db(connect_db());
    EXPECT_EQ(scalar(db.get(), "SELECT string_agg(n::text, ',') FROM lost_t"), "42");
}

// What follows a lost connection decides anew: a call the library refuses
// itself is not a lost connection; a bulk load whose COPY never started
// loaded nothing.
TEST_F(Lost, TheNextOutcomeDecidesAnew) {
    Db db(connect_db());
    ASSERT_TRUE(db);
    EXPECT_EQ(DRAVDBExecute(db.get(), kKillsItself, nullptr), -1);
    const char *const one[] = {"1"};
    EXPECT_EQ(DRAVDBExecuteParams(db.get(), "SELECT $1", 0, one, nullptr, nullptr), -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "07001");
    EXPECT_EQ(DRAVDBErrorRetryable(db.get()), 0);

    Db other(connect_db());
    ASSERT_TRUE(other);
    {
        PgSide side;
        ASSERT_TRUE(side.kill(PQbackendPID(other.pg())));
    }
    const char *const columns[] = {"n"};
    EXPECT_EQ(DRAVDBBulkBegin(other.get(), "lost_t", 1, columns), nullptr);
    EXPECT_EQ(DRAVDBErrorRetryable(other.get()), 1) << DRAVDBErrorSQLState(other.get()) << " " << other.error();
}

// A stream's statement outside a block commits by itself.
TEST_F(Lost, AStreamOutsideABlockIsInDoubtInsideOneRetryable) {
    for (const bool in_block : {false, true}) {
        SCOPED_TRACE(in_block ? "inside a block" : "outside a block");
        Db db(connect_db());
        ASSERT_TRUE(db);
        if (in_block) {
            ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
        }
        Res r;
        ASSERT_EQ(DRAVDBExecuteStream(db.get(),
                                      "SELECT n, pg_terminate_backend(pg_backend_pid()) FROM "
                                      "generate_series(1, 3) AS n",
                                      0, nullptr, nullptr, r.out()),
                  0)
            << db.error();
        int row = -1, rc;
        while ((rc = DRAVDBFetchRow(r.get(), &row)) == 0) {
        }
        EXPECT_EQ(rc, -2);
        EXPECT_EQ(DRAVDBTransActive(db.get()), -1) << "the connection is not lost";
        // The server says why it ends the session (57P01) as it goes: the
        // reason keeps its text, the code is that of a lost connection.
        EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "08006");
        EXPECT_TRUE(contains(db.error(), "terminating connection")) << db.error();
        EXPECT_EQ(DRAVDBErrorRetryable(db.get()), in_block ? 1 : 0) << DRAVDBErrorSQLState(db.get());
    }
}

// Every call that finds its connection gone says so with one code, 08006,
// whatever the server said as it went (57P01 for a terminated backend).
TEST_F(Lost, EveryCallThatFindsItsConnectionGoneReports08006) {
    struct Case {
        const char *what;
        std::function<void(DRAVDBHandle *)> before;  // run before the backend is killed
        std::function<bool(DRAVDBHandle *)> fails;   // the call that finds the connection gone
    };
    const char *const one[] = {"1"};
    const char *const columns[] = {"n"};
    DRAVDBStatement *st = nullptr;
    DRAVDBResult *stream = nullptr;
    DRAVDBBulk *bulk = nullptr;
    auto read_to_failure = [&](DRAVDBHandle *) {
        int row = -1, rc = 0;
        while ((rc = DRAVDBFetchRow(stream, &row)) == 0) {
        }
        DRAVDBFreeResult(stream);
        return rc == -2;
    };
    auto open_stream = [&](DRAVDBHandle *db) {
        ASSERT_EQ(DRAVDBExecuteStream(db, "SELECT generate_series(1, 100000000)", 0, nullptr, nullptr, &stream), 0);
        int row = -1;
        ASSERT_EQ(DRAVDBFetchRow(stream, &row), 0);
    };
    auto load_rows = [&](DRAVDBHandle *) {
        const std::string v(1000, 'x');
        const char *const values[] = {v.c_str()};
        int rc = 0;
        for (int i = 0; i < 100000 && rc == 0; ++i) rc = DRAVDBBulkRow(bulk, values, nullptr);
        return DRAVDBBulkEnd(bulk) == -1;
    };
    const Case cases[] = {
        {"Execute", nullptr, [](DRAVDBHandle *db) { return DRAVDBExecute(db, "SELECT 1", nullptr) == -1; }},
        {"ExecuteParams", nullptr,
         [&](DRAVDBHandle *db) { return DRAVDBExecuteParams(db, "SELECT $1", 1, one, nullptr, nullptr) == -1; }},
        {"Prepare", nullptr, [](DRAVDBHandle *db) { return DRAVDBPrepare(db, "SELECT $1") == nullptr; }},
        {"StatementExecute", [&](DRAVDBHandle *db) { st = DRAVDBPrepare(db, "SELECT $1"); },
         [&](DRAVDBHandle *) {
             const bool failed = DRAVDBStatementExecute(st, 1, one, nullptr, nullptr) == -1;
             DRAVDBStatementFree(st);
             return failed;
         }},
        {"TransCommit", [](DRAVDBHandle *db) { ASSERT_EQ(DRAVDBTransBegin(db), 0); },
         [](DRAVDBHandle *db) { return DRAVDBTransCommit(db) == -1; }},
        {"ExecuteStream", nullptr,
         [&](DRAVDBHandle *db) { return DRAVDBExecuteStream(db, "SELECT 1", 0, nullptr, nullptr, &stream) == -1; }},
        {"a stream part-way", open_stream, read_to_failure},
        {"BulkBegin", nullptr, [&](DRAVDBHandle *db) { return DRAVDBBulkBegin(db, "lost_t", 1, columns) == nullptr; }},
        {"a bulk load part-way",
         [&](DRAVDBHandle *db) { ASSERT_NE(bulk = DRAVDBBulkBegin(db, "lost_t", 1, columns), nullptr); }, load_rows},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Db db(connect_db());
        ASSERT_TRUE(db);
        if (c.before) c.before(db.get());
        {
            PgSide side;
            ASSERT_TRUE(side.kill(PQbackendPID(db.pg())));
        }
        EXPECT_TRUE(c.fails(db.get()));
        EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "08006") << db.error();
    }
}

// Two transactions that wait for each other: the server ends one with
// 40P01 (after deadlock_timeout, a second by default), and running it again
// may succeed.
TEST_F(Lost, ADeadlockIsRetryable) {
    Db a(connect_db()), b(connect_db());
    ASSERT_TRUE(a && b);
    run_ok(a.get(), "INSERT INTO lost_t VALUES (1), (2)");
    ASSERT_EQ(DRAVDBTransBegin(a.get()), 0);
    ASSERT_EQ(DRAVDBTransBegin(b.get()), 0);
    run_ok(a.get(), "UPDATE lost_t SET n = n WHERE n = 1");
    run_ok(b.get(), "UPDATE lost_t SET n = n WHERE n = 2");
    auto first = std::async(std::launch::async,
                            [&] { return DRAVDBExecute(a.get(), "UPDATE lost_t SET n = n WHERE n = 2", nullptr); });
    const int second = DRAVDBExecute(b.get(), "UPDATE lost_t SET n = n WHERE n = 1", nullptr);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const int rc_a = first.get();
    ASSERT_NE(rc_a == -1, second == -1) << "exactly one of the two is ended";
    DRAVDBHandle *ended = rc_a == -1 ? a.get() : b.get();
    EXPECT_STREQ(DRAVDBErrorSQLState(ended), "40P01") << DRAVDBErrorGet(ended);
    EXPECT_EQ(DRAVDBErrorRetryable(ended), 1);
    EXPECT_EQ(DRAVDBTransRollback(a.get()), 0);
    EXPECT_EQ(DRAVDBTransRollback(b.get()), 0);
}

}  // namespace
