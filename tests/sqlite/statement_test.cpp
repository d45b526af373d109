// SPDX-License-Identifier: MIT
// SQLite statements and result tables: execution, the result record, fields
// by name, LIMIT/OFFSET queries, transactions, affected rows, refused
// arguments and allocation failures.  What the PostgreSQL backend does
// alike (the row cursor, the column calls, reads outside a result, errors,
// null arguments) is checked for both engines in tests/front/backend_test.cpp.
#include <climits>
#include <string>
#include <vector>

#include "sqlite/records.h"
#include "sqlite_util.h"
#include "sweep.h"

using namespace sqlite_test;
namespace alloc = dravdb_test::alloc;

namespace {

using ResultLayout = SqliteResult;
using ConnectionLayout = SQLITEConnection;

class SqliteStatement : public SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        exec("CREATE TABLE t(id INTEGER, name TEXT); INSERT INTO t VALUES (1, 'ann'), (2, NULL)");
    }
};

}  // namespace

TEST_F(SqliteStatement, WorkedExampleTable) {
    void *res = query("SELECT id, name FROM t");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(SQLITENumRows(res), 2);
    EXPECT_EQ(SQLITENumFields(res), 2);

    const auto *r = static_cast<const ResultLayout *>(res);
    EXPECT_EQ(r->cursor, 0);
    EXPECT_EQ(r->rows, 2);
    EXPECT_EQ(r->columns, 2);
    const char *expected[] = {"id", "name", "1", "ann", "2", nullptr};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        if (expected[i]) {
            EXPECT_STREQ(r->table[i], expected[i]);
        } else {
            EXPECT_EQ(r->table[i], nullptr);
        }
    }

    struct {
        int row;
        const char *name;
        const char *value;  // nullptr: no such field
    } const fields[] = {
        {0, "NAME", "ann"}, {1, "name", ""}, {0, "age", nullptr}, {0, "Id", "1"}, {1, "ID", "2"},
    };
    for (const auto &f : fields) {
        SCOPED_TRACE(std::to_string(f.row) + " " + f.name);
        if (f.value) {
            EXPECT_STREQ(SQLITEFetchField(res, f.row, f.name), f.value);
        } else {
            EXPECT_EQ(SQLITEFetchField(res, f.row, f.name), nullptr);
        }
    }
    SQLITEFreeResult(res);
}

TEST_F(SqliteStatement, SameNamedColumnsReadTheLastOne) {
    exec("CREATE TABLE u(id INTEGER); INSERT INTO u VALUES (20)");
    void *join = query("SELECT t.id, u.id FROM t JOIN u WHERE t.id = 1");
    EXPECT_STREQ(SQLITEFetchField(join, 0, "id"), "20");
    SQLITEFreeResult(join);
    void *cases = query("SELECT 1 AS Name, 2 AS x, 3 AS NAME");
    EXPECT_STREQ(SQLITEFetchField(cases, 0, "name"), "3");
    SQLITEFreeResult(cases);
}

TEST_F(SqliteStatement, OneTextRunsEveryStatement) {
    void *res = query("INSERT INTO t VALUES (3, 'cy'); UPDATE t SET name = 'bo' WHERE id = 2; "
                      "SELECT name FROM t ORDER BY id");
    EXPECT_EQ(first_column(res), (std::vector<std::string>{"ann", "bo", "cy"}));
    SQLITEFreeResult(res);

    // Also without a result pointer, keeping nothing.
    const long before = alloc::live();
    EXPECT_EQ(SQLITEExecute(conn_, "INSERT INTO t VALUES (4, 'dee'); DELETE FROM t WHERE id = 1", nullptr), 0);
    EXPECT_EQ(alloc::live(), before);
    res = query("SELECT group_concat(id) FROM t");
    EXPECT_STREQ(SQLITEFetchFieldByIndex(res, 0, 0), "2,3,4");
    SQLITEFreeResult(res);
}

// Syntax errors and missing tables are the uniform backend suite's, for
// both engines (tests/front); a constraint and a file that is no database
// here.
TEST_F(SqliteStatement, EngineErrorsGiveMinusOneNoLogAndTheEngineText) {
    exec("CREATE TABLE k(v UNIQUE); INSERT INTO k VALUES (1)");
    void *untouched = &untouched;
    void *res = untouched;
    EXPECT_EQ(SQLITEExecute(conn_, "INSERT INTO k VALUES (1)", &res), -1);
    EXPECT_EQ(res, untouched);
    EXPECT_STREQ(SQLITEErrorGet(conn_), "UNIQUE constraint failed: k.v");
    expect_no_log();

    // A file that is not a database opens (lazily) and fails on first use.
    const std::string junk = dir_.file("junk.db");
    {
        FILE *f = std::fopen(junk.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not an SQLite database, only some text that is long enough to look at", f);
        std::fclose(f);
    }
    void *bad = SQLITEConnect(nullptr, nullptr, nullptr, junk.c_str());
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(SQLITEExecute(bad, "SELECT * FROM sqlite_master", nullptr), -1);
    EXPECT_STREQ(SQLITEErrorGet(bad), "file is not a database");
    SQLITEClose(bad);
    expect_no_log();
}

// A record without an engine connection is refused like a null one, from
// another line.  The other null arguments are the uniform backend suite's.
TEST_F(SqliteStatement, RefusedArgumentsAreLogged) {
    ConnectionLayout empty{};  // a record without an engine connection
    void *res = nullptr;
    struct {
        const char *what;
        int (*call)(void *conn, void **res);
        void *conn;
        const char *text;
    } const cases[] = {
        {"Execute null connection", [](void *, void **r) { return SQLITEExecute(nullptr, "SELECT 1", r); }, nullptr,
         "Bad parameter."},
        {"Execute null text", [](void *c, void **r) { return SQLITEExecute(c, nullptr, r); }, conn_, "Bad parameter."},
        {"Execute no database", [](void *c, void **r) { return SQLITEExecute(c, "SELECT 1", r); }, &empty,
         "Bad parameter."},
        {"TransBegin no database", [](void *c, void **) { return SQLITETransBegin(c); }, &empty, "Bad parameter."},
    };
    std::vector<int> lines;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(c.conn, &res), -1);
        EXPECT_EQ(res, nullptr);
        lines.push_back(expect_one_log(c.text));
    }
    // The two refusals of Execute are told apart by their source lines.
    EXPECT_NE(lines[0], lines[2]);
    EXPECT_EQ(lines[0], lines[1]);
}

// The record's cursor counts the rows handed out and stays put after a
// failed fetch; the walk itself is the uniform backend suite's.
TEST_F(SqliteStatement, RowCursorIsTheRecordsField) {
    exec("INSERT INTO t VALUES (3, 'cy')");
    void *res = query("SELECT id FROM t ORDER BY id");
    int row;
    while (SQLITEFetchRow(res, &row) == 0) {
    }
    EXPECT_EQ(static_cast<const ResultLayout *>(res)->cursor, 3);
    EXPECT_EQ(SQLITEFetchRow(res, &row), -1);
    EXPECT_EQ(static_cast<const ResultLayout *>(res)->cursor, 3);
    SQLITESetRowCursor(res, 1);
    EXPECT_EQ(static_cast<const ResultLayout *>(res)->cursor, 1);
    SQLITEFreeResult(res);
}

// A column keeps the letter case of its name as written; by name the case
// is ignored.
TEST_F(SqliteStatement, ColumnNamesKeepTheirCase) {
    void *res = query("SELECT id, name AS Label FROM t ORDER BY id");
    EXPECT_STREQ(SQLITEFieldName(res, 1), "Label");
    EXPECT_STREQ(SQLITEFetchField(res, 0, "label"), "ann");
    EXPECT_EQ(SQLITEFetchFieldByIndex(res, 0, 1), SQLITEFetchField(res, 0, "LABEL"));
    SQLITEFreeResult(res);
}

TEST_F(SqliteStatement, SelectLimitAppendsLimitThenOffset) {
    exec("DELETE FROM t; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
         "INSERT INTO t SELECT i, 'x' FROM n");
    struct {
        int limit, offset;
        const char *statement;
        int rows, first;
    } const cases[] = {
        {10, 20, "SELECT id FROM t LIMIT 10 OFFSET 20", 10, 21},
        {10, -1, "SELECT id FROM t LIMIT 10", 10, 1},
        {0, 5, "SELECT id FROM t LIMIT -1 OFFSET 5", 25, 6},
        {-1, -1, "SELECT id FROM t", 30, 1},
        {0, 0, "SELECT id FROM t LIMIT -1 OFFSET 0", 30, 1},
        {5, 0, "SELECT id FROM t LIMIT 5 OFFSET 0", 5, 1},
        {-7, 28, "SELECT id FROM t LIMIT -1 OFFSET 28", 2, 29},
        {INT_MAX, INT_MAX, "SELECT id FROM t LIMIT 2147483647 OFFSET 2147483647", 0, 0},
        {1, INT_MIN, "SELECT id FROM t LIMIT 1", 1, 1},
    };
    Tracer trace(SQLITEInternalHandleGet(conn_));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.statement);
        void *res = nullptr;
        ASSERT_EQ(SQLITESelectLimit(conn_, "SELECT id FROM t", c.limit, c.offset, &res), 0) << SQLITEErrorGet(conn_);
        EXPECT_EQ(trace.take(), std::vector<std::string>{c.statement});
        EXPECT_EQ(SQLITENumRows(res), c.rows);
        if (c.rows > 0) {
            EXPECT_STREQ(SQLITEFetchField(res, 0, "id"), std::to_string(c.first).c_str());
        }
        SQLITEFreeResult(res);
    }

    // The joined text is allocated at exactly its size.
    alloc::record(true);
    void *res = nullptr;
    ASSERT_EQ(SQLITESelectLimit(conn_, "SELECT id FROM t", 10, 20, &res), 0);
    auto events = alloc::events();
    alloc::record(false);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].op, 'm');
    EXPECT_EQ(events[0].size, sizeof "SELECT id FROM t LIMIT 10 OFFSET 20");
    SQLITEFreeResult(res);

    // Without a result pointer the rows are dropped, as for Execute.
    EXPECT_EQ(SQLITESelectLimit(conn_, "SELECT id FROM t", 1, 0, nullptr), 0);
    EXPECT_EQ(SQLITESelectLimit(conn_, "SELECT id FROM nowhere", 1, 0, &res), -1);
    expect_no_log();
}

TEST_F(SqliteStatement, TransactionsSendBeginEndRollback) {
    void *other = SQLITEConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(other, nullptr);
    auto count_from_other = [&] {
        void *res = nullptr;
        EXPECT_EQ(SQLITEExecute(other, "SELECT count(*) FROM t", &res), 0);
        std::string n = res ? SQLITEFetchFieldByIndex(res, 0, 0) : "";
        SQLITEFreeResult(res);
        return n;
    };
    {
        Tracer trace(SQLITEInternalHandleGet(conn_));
        EXPECT_EQ(SQLITETransBegin(conn_), 0);
        exec("INSERT INTO t VALUES (3, 'cy')");
        EXPECT_EQ(SQLITETransCommit(conn_), 0);
        EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN", "INSERT INTO t VALUES (3, 'cy')", "END"}));
    }
    EXPECT_EQ(count_from_other(), "3");
    {
        Tracer trace(SQLITEInternalHandleGet(conn_));
        EXPECT_EQ(SQLITETransBegin(conn_), 0);
        exec("DELETE FROM t");
        EXPECT_EQ(SQLITETransRollback(conn_), 0);
        EXPECT_EQ(trace.take(), (std::vector<std::string>{"BEGIN", "DELETE FROM t", "ROLLBACK"}));
    }
    EXPECT_EQ(count_from_other(), "3");

    // The engine refuses these outside or inside a transaction; not logged.
    EXPECT_EQ(SQLITETransCommit(conn_), -1);
    EXPECT_STREQ(SQLITEErrorGet(conn_), "cannot commit - no transaction is active");
    EXPECT_EQ(SQLITETransRollback(conn_), -1);
    EXPECT_EQ(SQLITETransBegin(conn_), 0);
    EXPECT_EQ(SQLITETransBegin(conn_), -1);
    EXPECT_EQ(SQLITETransRollback(conn_), 0);
    expect_no_log();
    SQLITEClose(other);
}

TEST_F(SqliteStatement, AffectedRowsCountTheLastChangeOnTheConnection) {
    exec("INSERT INTO t VALUES (3, 'cy')");
    void *unrelated = query("SELECT * FROM t");
    exec("UPDATE t SET name = 'z'");
    EXPECT_EQ(SQLITEAffectedRows(conn_, nullptr), 3);
    EXPECT_EQ(SQLITEAffectedRows(conn_, unrelated), 3);
    exec("SELECT * FROM t WHERE id = 1");
    EXPECT_EQ(SQLITEAffectedRows(conn_, nullptr), 3);
    exec("DELETE FROM t WHERE id = 1");
    EXPECT_EQ(SQLITEAffectedRows(conn_, unrelated), 1);
    SQLITEFreeResult(unrelated);
}

TEST_F(SqliteStatement, AllocationFailuresLeaveNothingBehind) {
    // Each attempt opens its own connection, so that what the engine caches
    // per connection is released with it and the count can come back.
    auto sweep = [&](const char *family, auto run) {
        dravdb_test::sweep(family, [&](long n) {
            void *c = SQLITEConnect(nullptr, nullptr, nullptr, path_.c_str());
            EXPECT_NE(c, nullptr);
            if (!c) return false;
            void *untouched = &untouched;
            void *res = untouched;
            dravdb_test::Armed armed(n);
            const int rc = run(c, &res);
            const bool hit = armed.hit();
            if (rc == 0) {
                EXPECT_EQ(SQLITENumRows(res), 2);
                SQLITEFreeResult(res);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(res, untouched);
            }
            if (n == 1) {
                EXPECT_EQ(rc, -1);
            }
            SQLITEClose(c);
            return hit;
        });
    };
    sweep("SQLITEExecute (statement suite)",
          [](void *c, void **res) { return SQLITEExecute(c, "SELECT id, name FROM t", res); });
    sweep("SQLITESelectLimit (statement suite)",
          [](void *c, void **res) { return SQLITESelectLimit(c, "SELECT id, name FROM t", 5, 0, res); });

    // Without memory for the joined text nothing runs.
    Tracer trace(SQLITEInternalHandleGet(conn_));
    dravdb_test::AllocGuard guard;
    alloc::fail_nth(1);
    void *res = nullptr;
    EXPECT_EQ(SQLITESelectLimit(conn_, "SELECT id FROM t", 1, 1, &res), -1);
    EXPECT_TRUE(alloc::triggered());
    EXPECT_TRUE(trace.take().empty());
    expect_no_log();
}
