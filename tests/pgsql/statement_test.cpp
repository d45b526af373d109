// SPDX-License-Identifier: MIT
// Statements and results on the real server: the status rule, LIMIT and
// OFFSET texts as the server receives them, transactions, affected rows and
// by-name reads.  What the SQLite backend does alike (the row cursor, the
// column calls, reads outside a result, errors, null arguments) is checked
// for both engines in tests/front/backend_test.cpp.
#include <climits>

#include "pg_test.h"

using namespace pgtest;
using dravdb_test::take_log_texts;
namespace alloc = dravdb_test::alloc;

namespace {

// libpq reports what it thinks of a call outside a result as a notice;
// counting them shows whether libpq was asked at all.
int notices = 0;
void count_notice(void *, const char *) { ++notices; }
void quiet_notice(void *, const char *) {}

// A plain connection of the test role for each test.
class Statements : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        conn.reset(socket_params().connect());
        ASSERT_TRUE(conn) << take_log_texts().size() << " log lines";
        PQsetNoticeProcessor(conn.pg(), quiet_notice, nullptr);
        pid = backend_pid(conn.get());
        dravdb_test::clear_logs();
    }
    Conn conn;
    int pid = 0;
};

// An empty query fails and logs, and leaves the caller's result variable;
// engine errors and null arguments are the uniform backend suite's, for
// both engines (tests/front).
TEST_F(Statements, EmptyQueryFailsAndLeavesTheResultVariable) {
    int sentinel;
    void *res = &sentinel;
    EXPECT_EQ(PGSQLExecute(conn.get(), "", &res), -1);
    EXPECT_EQ(res, &sentinel);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to run PQexec: ");
    // The connection is still good after a failed statement.
    exec_ok(conn.get(), "SELECT 1");
}

// The log line of a failing statement never carries what the statement
// held: libpq's error goes on to quote the statement ("LINE 1: ..."), and
// the first line itself quotes a value for a data exception, the token
// where parsing stopped for a syntax error, and anything for a RAISE.  The
// caller still gets the whole text.
TEST_F(Statements, TheLogNeverQuotesTheStatement) {
    const struct {
        const char *sql;
        const char *log;
    } cases[] = {
        {"ALTER ROLE app WITH PASSWORD 'S3cret' VALID UNTILL 'x'", "ERROR:  syntax error (SQLSTATE 42601)"},
        {"ALTER ROLE app WITH PASSWORD 'S3cret", "ERROR:  syntax error (SQLSTATE 42601)"},
        {"SELECT 'S3cret'::int", "ERROR:  data exception (SQLSTATE 22P02)"},
        {"DO $$BEGIN RAISE EXCEPTION 'card S3cret refused'; END$$", "ERROR:  raised by a function (SQLSTATE P0001)"},
        {"DO $$BEGIN RAISE EXCEPTION 'S3cret' USING ERRCODE = 'unique_violation'; END$$",
         "ERROR:  raised by a function (SQLSTATE 23505)"},
        {"SELECT * FROM no_such_table WHERE pw = 'S3cret'", "ERROR:  relation \"no_such_table\" does not exist"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(PGSQLExecute(conn.get(), c.sql, nullptr), -1);
        auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string("Failed to run PQexec: ") + c.log);
        const std::string full = PGSQLErrorGet(conn.get());
        EXPECT_NE(full.find("S3cret"), std::string::npos) << "the caller still sees where it failed: " << full;
    }
}

// COPY leaves the connection in the copy state with a result that counts
// as success; the test finishes the copy as any caller must.
TEST_F(Statements, CopyStatesAreSuccesses) {
    exec_ok(conn.get(), "CREATE TEMP TABLE copied (n int)");
    {
        Result r;
        ASSERT_EQ(PGSQLExecute(conn.get(), "COPY copied FROM STDIN", r.out()), 0);
        ASSERT_NE(r.get(), nullptr);
        EXPECT_EQ(PQresultStatus(r.pg()), PGRES_COPY_IN);
        ASSERT_EQ(PQputCopyData(conn.pg(), "7\n8\n", 4), 1);
        ASSERT_EQ(PQputCopyEnd(conn.pg(), nullptr), 1);
        while (PGresult *end = PQgetResult(conn.pg())) {
            EXPECT_EQ(PQresultStatus(end), PGRES_COMMAND_OK) << PQresultErrorMessage(end);
            PQclear(end);
        }
    }
    {
        Result r;
        ASSERT_EQ(PGSQLExecute(conn.get(), "COPY (SELECT n FROM copied ORDER BY n) TO STDOUT", r.out()), 0);
        ASSERT_NE(r.get(), nullptr);
        EXPECT_EQ(PQresultStatus(r.pg()), PGRES_COPY_OUT);
        std::string copied;
        char *buf = nullptr;
        int n;
        while ((n = PQgetCopyData(conn.pg(), &buf, 0)) > 0) {
            copied.append(buf, n);
            PQfreemem(buf);
        }
        EXPECT_EQ(n, -1);
        EXPECT_EQ(copied, "7\n8\n");
        while (PGresult *end = PQgetResult(conn.pg())) PQclear(end);
    }
    EXPECT_TRUE(take_log_texts().empty());
    exec_ok(conn.get(), "SELECT 1");
}

// The record is the last allocation of a successful Execute; without
// memory for it the libpq result goes back and the call fails quietly.
TEST_F(Statements, NoMemoryForTheRecord) {
    const char *sql = "SELECT 42 AS answer";
    long allocations = 0;
    for (int i = 0; i < 3; ++i) {  // until libpq's own buffers have settled
        Result r;
        const long before = alloc::count();
        ASSERT_EQ(PGSQLExecute(conn.get(), sql, r.out()), 0);
        allocations = alloc::count() - before;
    }
    const long live = alloc::live();
    int sentinel;
    void *res = &sentinel;
    {
        dravdb_test::AllocGuard guard;
        alloc::fail_nth(allocations);
        EXPECT_EQ(PGSQLExecute(conn.get(), sql, &res), -1);
        EXPECT_TRUE(alloc::triggered());
    }
    EXPECT_EQ(res, &sentinel);
    if (kLiveBlocksCounted) {
        EXPECT_EQ(alloc::live(), live) << "the libpq result was not released";
    }
    EXPECT_TRUE(take_log_texts().empty());
}

// OFFSET before LIMIT, no LIMIT for a limit of 0 or below, no OFFSET for a
// negative offset: checked in what the server received and in the rows.
TEST_F(Statements, SelectLimitTexts) {
    NEEDS_OWN_SERVER();
    exec_ok(conn.get(), "CREATE TEMP TABLE t AS SELECT generate_series(1, 30) AS id");
    const std::string sql = "SELECT id FROM t ORDER BY id";
    struct Case {
        int limit, offset;
        const char *clauses;
        int rows, first;
    } cases[] = {
        {10, 20, " OFFSET 20 LIMIT 10", 10, 21},
        {10, -1, " LIMIT 10", 10, 1},
        {0, 5, " OFFSET 5", 25, 6},
        {-1, -1, "", 30, 1},
        {0, 0, " OFFSET 0", 30, 1},
        {-7, 3, " OFFSET 3", 27, 4},
        {INT_MIN, INT_MIN, "", 30, 1},
        {INT_MAX, INT_MAX, " OFFSET 2147483647 LIMIT 2147483647", 0, 0},
    };
    for (const Case &c : cases) {
        const std::string expected = sql + c.clauses;
        SCOPED_TRACE(expected);
        const std::size_t mark = log_mark();
        Result r;
        dravdb_test::AllocGuard guard;
        alloc::record(true);
        ASSERT_EQ(PGSQLSelectLimit(conn.get(), sql.c_str(), c.limit, c.offset, r.out()), 0);
        const auto events = alloc::events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].op, 'm');
        EXPECT_EQ(events[0].size, expected.size() + 1) << "the statement text is not allocated exactly";
        EXPECT_EQ(occurrences(log_since(mark), statement_line(pid, expected)), 1) << log_since(mark);
        ASSERT_EQ(PGSQLNumRows(r.get()), c.rows);
        if (c.rows) {
            EXPECT_STREQ(PGSQLFetchField(r.get(), 0, "id"), std::to_string(c.first).c_str());
        }
    }
    EXPECT_TRUE(take_log_texts().empty());
}

TEST_F(Statements, SelectLimitFailures) {
    NEEDS_OWN_SERVER();
    // Without memory for the text nothing reaches the server.
    const std::size_t mark = log_mark();
    int sentinel;
    void *res = &sentinel;
    {
        dravdb_test::AllocGuard guard;
        alloc::fail_nth(1);
        EXPECT_EQ(PGSQLSelectLimit(conn.get(), "SELECT 'never sent'", 1, 1, &res), -1);
    }
    EXPECT_EQ(res, &sentinel);
    EXPECT_EQ(log_since(mark).find("never sent"), std::string::npos);
    EXPECT_TRUE(take_log_texts().empty());

    EXPECT_EQ(PGSQLSelectLimit(conn.get(), "SELECT * FROM no_such_table", 1, 1, &res), -1);
    EXPECT_EQ(res, &sentinel);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Failed to run PQexec: ERROR:  relation \"no_such_table\"", 0), 0u) << lines[0];
}

TEST_F(Statements, TransactionsCommitWithEndAndRollBack) {
    NEEDS_OWN_SERVER();
    exec_ok(conn.get(), "DROP TABLE IF EXISTS tx");
    exec_ok(conn.get(), "CREATE TABLE tx (n int)");
    const std::size_t mark = log_mark();

    ASSERT_EQ(PGSQLTransBegin(conn.get()), 0);
    exec_ok(conn.get(), "INSERT INTO tx VALUES (1)");
    EXPECT_EQ(server().query("SELECT count(*) FROM tx"), "0");  // not yet visible elsewhere
    ASSERT_EQ(PGSQLTransCommit(conn.get()), 0);
    EXPECT_EQ(server().query("SELECT count(*) FROM tx"), "1");

    ASSERT_EQ(PGSQLTransBegin(conn.get()), 0);
    exec_ok(conn.get(), "INSERT INTO tx VALUES (2)");
    ASSERT_EQ(PGSQLTransRollback(conn.get()), 0);
    EXPECT_EQ(server().query("SELECT count(*) FROM tx"), "1");

    const std::string log = log_since(mark);
    EXPECT_EQ(occurrences(log, statement_line(pid, "BEGIN")), 2);
    EXPECT_EQ(occurrences(log, statement_line(pid, "END")), 1) << log;
    EXPECT_EQ(occurrences(log, statement_line(pid, "ROLLBACK")), 1);
    EXPECT_EQ(log.find("COMMIT"), std::string::npos);
    exec_ok(conn.get(), "DROP TABLE tx");
}

// After a failed statement the server answers END with a rollback; the
// commit reports that it committed nothing, and the connection goes on.
TEST_F(Statements, CommitOfAnAbortedTransactionFails) {
    Conn conn(socket_params().connect());
    ASSERT_TRUE(conn);
    exec_ok(conn.get(), "CREATE TABLE tx_abort (n int)");
    ASSERT_EQ(PGSQLTransBegin(conn.get()), 0);
    exec_ok(conn.get(), "INSERT INTO tx_abort VALUES (1)");
    EXPECT_EQ(PGSQLExecute(conn.get(), "SELECT nosuch FROM tx_abort", nullptr), -1);
    take_log_texts();
    EXPECT_EQ(PGSQLTransCommit(conn.get()), -1);
    EXPECT_TRUE(take_log_texts().empty()) << "the server took END without an error";
    EXPECT_STREQ(PGSQLErrorGet(conn.get()), "the transaction was rolled back because a statement in it failed");
    exec_ok(conn.get(), "SELECT 1");
    EXPECT_STREQ(PGSQLErrorGet(conn.get()), "") << "the next statement clears the reason";
    EXPECT_EQ(server().query("SELECT count(*) FROM tx_abort"), "0");
    exec_ok(conn.get(), "DROP TABLE tx_abort");
}

TEST_F(Statements, AffectedRows) {
    exec_ok(conn.get(), "CREATE TEMP TABLE a AS SELECT generate_series(1, 5) AS n");
    struct Case {
        const char *sql;
        long long rows;
    } cases[] = {
        {"UPDATE a SET n = n + 10 WHERE n <= 3", 3},
        {"BEGIN", 0},
        {"INSERT INTO a VALUES (6), (7)", 2},
        {"DELETE FROM a WHERE n < 0", 0},
        {"SELECT * FROM a", 7},
        {"END", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        Result r;
        ASSERT_EQ(PGSQLExecute(conn.get(), c.sql, r.out()), 0);
        EXPECT_EQ(PGSQLAffectedRows(nullptr, r.get()), c.rows);
    }
}

// By name, an unquoted name folds to lower case and a quoted one is kept,
// without asking libpq anything beyond the lookup.  The reads of NULL and
// of rows and columns outside a result are the uniform backend suite's.
TEST_F(Statements, FieldsByName) {
    PQsetNoticeProcessor(conn.pg(), count_notice, nullptr);
    Result r;
    ASSERT_EQ(PGSQLExecute(conn.get(), "SELECT 1 AS id, 'x' AS \"Mixed\"", r.out()), 0);
    notices = 0;
    EXPECT_STREQ(PGSQLFetchField(r.get(), 0, "id"), "1");
    EXPECT_STREQ(PGSQLFetchField(r.get(), 0, "ID"), "1");  // unquoted names fold to lower case
    EXPECT_STREQ(PGSQLFetchField(r.get(), 0, "\"Mixed\""), "x");
    EXPECT_EQ(PGSQLFetchField(r.get(), 0, "Mixed"), nullptr);
    EXPECT_EQ(notices, 0);
}

}  // namespace
