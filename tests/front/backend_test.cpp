// SPDX-License-Identifier: MIT
// The backends' own calls on both engines: one body per behaviour that the
// SQLite and the PostgreSQL backend share, run through each engine's
// function table (SQLITEInit, PGSQLInit) and its column calls, on a
// connection of the engine's own.  What only one backend does stays in its
// suite (tests/sqlite, tests/pgsql).
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <strings.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "engine.h"
#include "pgsql/records.h"

using namespace dravdb_test;

namespace {

// libpq reports what it thinks of a call outside a result as a notice;
// counting them shows whether the engine was asked at all.
int g_notices = 0;
void count_notice(void *, const char *) { ++g_notices; }

// The table t (1, 'ann'), (2, NULL), (3, 'cy') and a backend connection.
class Backend : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        c_ = calls();
        exec("DROP TABLE IF EXISTS t");
        exec("CREATE TABLE t (id INTEGER, name TEXT)");
        exec("INSERT INTO t VALUES (1, 'ann'), (2, NULL), (3, 'cy')");
        conn_ = open();
        ASSERT_NE(conn_, nullptr);
        if (!sqlite()) PQsetNoticeProcessor(static_cast<PGconn *>(conn_), count_notice, nullptr);
        g_notices = 0;
        clear_logs();
    }
    void TearDown() override {
        if (conn_) c_.ops.Close(conn_);
        if (void *p = slot()) c_.ops.Close(p);
        clear_logs();
        EngineTest::TearDown();
    }

    void *open() const { return c_.ops.Connect(login_.h(), login_.u(), login_.p(), login_.dbname.c_str()); }
    void *open_persistent() const { return c_.ops.PConnect(login_.h(), login_.u(), login_.p(), login_.dbname.c_str()); }
    // The engine's persistent slot.
    void *slot() const { return c_.slot(); }
    // Runs sql, which must succeed, and returns its result (free it).
    void *query(const std::string &sql) {
        void *res = nullptr;
        EXPECT_EQ(c_.ops.Execute(conn_, sql.c_str(), &res), 0) << sql << ": " << c_.ops.ErrorGet(conn_);
        return res;
    }

    EngineCalls c_{};
    void *conn_ = nullptr;
};

TEST_P(Backend, ExecuteWithoutAResultPointerRunsAndKeepsNothing) {
    // The engine's caches and buffers settle first.
    ASSERT_EQ(c_.ops.Execute(conn_, "INSERT INTO t VALUES (0, 'settle')", nullptr), 0);
    const long live = alloc::live();
    EXPECT_EQ(c_.ops.Execute(conn_, "INSERT INTO t VALUES (4, 'dee')", nullptr), 0);
    if (alloc::counts_live()) {
        EXPECT_EQ(alloc::live(), live) << "the result was not released";
    }
    void *res = query("SELECT count(*) FROM t");
    EXPECT_STREQ(c_.by_index(res, 0, 0), "5");
    c_.ops.FreeResult(res);
    EXPECT_TRUE(take_logs().empty());
}

// A statement the engine refuses: -1, the caller's result variable as it
// was, the engine's text; SQLite logs nothing, PostgreSQL the first line
// of libpq's error.  The connection goes on.
TEST_P(Backend, EngineErrorsLeaveTheResultVariable) {
    struct Case {
        const char *sql;
        const char *sqlite_error;  // the whole text
        const char *pgsql_error;   // the start of the text
        const char *pgsql_log;     // the log line after "Failed to run PQexec: "
    };
    // A syntax error's text quotes the statement, so its log line does not.
    const Case cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error", "ERROR:  syntax error at or near \"SELEC\"",
         "ERROR:  syntax error (SQLSTATE 42601)"},
        {"SELECT * FROM nowhere", "no such table: nowhere", "ERROR:  relation \"nowhere\" does not exist",
         "ERROR:  relation \"nowhere\" does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        int sentinel;
        void *res = &sentinel;
        EXPECT_EQ(c_.ops.Execute(conn_, c.sql, &res), -1);
        EXPECT_EQ(res, &sentinel);
        const std::string error = c_.ops.ErrorGet(conn_);
        const auto lines = take_log_texts();
        if (sqlite()) {
            EXPECT_EQ(error, c.sqlite_error);
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(error.rfind(c.pgsql_error, 0), 0u) << error;
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("Failed to run PQexec: ") + c.pgsql_log);
        }
    }
    EXPECT_EQ(c_.ops.Execute(conn_, "SELECT 1", nullptr), 0);
}

// A null connection or text is refused before the engine is asked, with
// one line from the backend's file; the result variable stays as it was.
TEST_P(Backend, NullArgumentsAreRefusedWithALogLine) {
    const auto &o = c_.ops;
    void *const conn = conn_;
    struct Case {
        const char *what;
        std::function<int(void **res)> call;
        const char *text;
    };
    const Case cases[] = {
        {"Execute, no connection", [&](void **r) { return o.Execute(nullptr, "SELECT 1", r); }, "Bad parameter."},
        {"Execute, no text", [&](void **r) { return o.Execute(conn, nullptr, r); }, "Bad parameter."},
        {"SelectLimit, no connection", [&](void **r) { return o.SelectLimit(nullptr, "SELECT 1", 1, 0, r); },
         "Bad parameters."},
        {"SelectLimit, no text", [&](void **r) { return o.SelectLimit(conn, nullptr, 1, 0, r); }, "Bad parameters."},
        {"TransBegin", [&](void **) { return o.TransBegin(nullptr); }, "Bad parameter."},
        {"TransCommit", [&](void **) { return o.TransCommit(nullptr); }, "Bad parameter."},
        {"TransRollback", [&](void **) { return o.TransRollback(nullptr); }, "Bad parameter."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sentinel;
        void *res = &sentinel;
        EXPECT_EQ(c.call(&res), -1);
        EXPECT_EQ(res, &sentinel);
        const auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = std::string(engine().log_source) + " (";
        EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(".* \\([0-9]+\\) " + std::string(c.text)))) << lines[0];
    }
    EXPECT_EQ(o.Execute(conn_, "SELECT 1", nullptr), 0) << "the connection was not touched";
}

// SQL NULL and the empty text both read as "", by name and by position;
// only the null test tells them apart.
TEST_P(Backend, NullAndEmptyTextReadAlike) {
    void *res = query("SELECT NULL AS v UNION ALL SELECT ''");
    ASSERT_EQ(c_.ops.NumRows(res), 2);
    EXPECT_STREQ(c_.ops.FetchField(res, 0, "v"), "");
    EXPECT_STREQ(c_.ops.FetchField(res, 1, "v"), "");
    EXPECT_STREQ(c_.by_index(res, 0, 0), "");
    EXPECT_STREQ(c_.by_index(res, 1, 0), "");
    EXPECT_EQ(c_.is_null(res, 0, 0), 1);
    EXPECT_EQ(c_.is_null(res, 1, 0), 0);
    c_.ops.FreeResult(res);
}

TEST_P(Backend, ColumnAccessByPosition) {
    void *res = query("SELECT id, name FROM t ORDER BY id");
    EXPECT_EQ(c_.num_fields(res), 2);
    EXPECT_STREQ(c_.field_name(res, 0), "id");
    EXPECT_STREQ(c_.field_name(res, 1), "name");
    EXPECT_STREQ(c_.by_index(res, 0, 0), "1");
    EXPECT_STREQ(c_.by_index(res, 0, 1), "ann");
    EXPECT_STREQ(c_.by_index(res, 1, 1), "");
    EXPECT_STREQ(c_.by_index(res, 2, 1), "cy");
    EXPECT_EQ(c_.is_null(res, 0, 1), 0);
    EXPECT_EQ(c_.is_null(res, 1, 1), 1);
    EXPECT_EQ(c_.is_null(res, 1, 0), 0);
    // Borrowed from the same text that the read by name sees.
    EXPECT_EQ(c_.by_index(res, 0, 1), c_.ops.FetchField(res, 0, "name"));
    c_.ops.FreeResult(res);

    // A statement without rows has no columns.
    void *command = query("UPDATE t SET name = name WHERE id = 0");
    EXPECT_EQ(c_.num_fields(command), 0);
    EXPECT_EQ(c_.field_name(command, 0), nullptr);
    EXPECT_EQ(c_.is_null(command, 0, 0), -1);
    for (const char *name : {"id", "", "\"\""}) EXPECT_EQ(c_.ops.FetchField(command, 0, name), nullptr) << name;
    c_.ops.FreeResult(command);
    EXPECT_EQ(g_notices, 0);
}

// Rows and columns outside the result give nothing (a by-name read of a
// row outside: "" on PostgreSQL), and the engine is not asked.
TEST_P(Backend, ReadsOutsideTheResultGiveNothing) {
    void *res = query("SELECT id, name FROM t ORDER BY id");
    for (int row : {-1, 3, 1000, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(row);
        if (engine().row_outside_reads_empty) {
            EXPECT_STREQ(c_.ops.FetchField(res, row, "id"), "");
        } else {
            EXPECT_EQ(c_.ops.FetchField(res, row, "id"), nullptr);
        }
        EXPECT_EQ(c_.ops.FetchField(res, row, "nope"), nullptr);
        EXPECT_EQ(c_.by_index(res, row, 0), nullptr);
        EXPECT_EQ(c_.is_null(res, row, 0), -1);
    }
    for (int column : {-1, 2, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(c_.field_name(res, column), nullptr);
        EXPECT_EQ(c_.by_index(res, 0, column), nullptr);
        EXPECT_EQ(c_.is_null(res, 0, column), -1);
    }
    EXPECT_EQ(c_.by_index(res, INT_MAX, INT_MAX), nullptr);
    EXPECT_EQ(c_.is_null(res, INT_MAX, INT_MAX), -1);
    EXPECT_EQ(c_.ops.FetchField(res, 0, "nope"), nullptr);
    EXPECT_EQ(c_.ops.FetchField(res, 0, nullptr), nullptr);
    EXPECT_EQ(c_.ops.FetchField(nullptr, 0, "id"), nullptr);
    EXPECT_EQ(c_.num_fields(nullptr), 0);
    EXPECT_EQ(c_.field_name(nullptr, 0), nullptr);
    EXPECT_EQ(c_.by_index(nullptr, 0, 0), nullptr);
    EXPECT_EQ(c_.is_null(nullptr, 0, 0), -1);
    c_.ops.FreeResult(res);
    EXPECT_EQ(g_notices, 0);
}

TEST_P(Backend, EmptyResultHasNoRows) {
    void *res = query("SELECT id, name FROM t WHERE id > 100");
    ASSERT_NE(res, nullptr);
    int row = 7;
    EXPECT_EQ(c_.ops.NumRows(res), 0);
    EXPECT_EQ(c_.ops.FetchRow(res, &row), -1);
    EXPECT_EQ(row, 7);
    // PostgreSQL describes the columns of an empty result; SQLite does not.
    const bool named = engine().empty_result_names_columns;
    EXPECT_EQ(c_.num_fields(res), named ? 2 : 0);
    if (named) {
        EXPECT_STREQ(c_.field_name(res, 0), "id");
    } else {
        EXPECT_EQ(c_.field_name(res, 0), nullptr);
    }
    if (named && engine().row_outside_reads_empty) {
        EXPECT_STREQ(c_.ops.FetchField(res, 0, "id"), "");
    } else {
        EXPECT_EQ(c_.ops.FetchField(res, 0, "id"), nullptr);
    }
    c_.ops.FreeResult(res);
}

TEST_P(Backend, RowCursorWalksRewindsAndStops) {
    void *res = query("SELECT id FROM t ORDER BY id");
    auto fetch_all = [&] {
        std::vector<int> rows;
        int row = -100;
        while (c_.ops.FetchRow(res, &row) == 0) rows.push_back(row);
        return rows;
    };
    EXPECT_EQ(fetch_all(), (std::vector<int>{0, 1, 2}));
    int row = 42;
    EXPECT_EQ(c_.ops.FetchRow(res, &row), -1);
    EXPECT_EQ(c_.ops.FetchRow(res, &row), -1) << "the cursor stays at the end";
    EXPECT_EQ(row, 42);

    c_.ops.SetRowCursor(res, 0);
    EXPECT_EQ(fetch_all(), (std::vector<int>{0, 1, 2}));
    c_.ops.SetRowCursor(res, 1);
    EXPECT_EQ(fetch_all(), (std::vector<int>{1, 2}));
    for (int outside : {-1, INT_MIN, 3, INT_MAX}) {
        SCOPED_TRACE(outside);
        c_.ops.SetRowCursor(res, outside);
        row = -5;
        EXPECT_EQ(c_.ops.FetchRow(res, &row), -1);
        EXPECT_EQ(c_.ops.FetchRow(res, &row), -1);
        EXPECT_EQ(row, -5);
    }
    c_.ops.SetRowCursor(res, 2);
    ASSERT_EQ(c_.ops.FetchRow(res, &row), 0);
    EXPECT_EQ(row, 2);

    EXPECT_EQ(c_.ops.FetchRow(nullptr, &row), -1);
    EXPECT_EQ(c_.ops.FetchRow(res, nullptr), -1);
    EXPECT_EQ(c_.ops.NumRows(nullptr), 0);
    c_.ops.FreeResult(nullptr);
    c_.ops.FreeResult(res);
}

TEST_P(Backend, ResultOutlivesLaterStatementsAndItsConnection) {
    void *res = query("SELECT name FROM t WHERE id = 1");
    ASSERT_EQ(c_.ops.Execute(conn_, "DELETE FROM t", nullptr), 0);
    c_.ops.Close(conn_);
    conn_ = nullptr;
    EXPECT_STREQ(c_.ops.FetchField(res, 0, "name"), "ann");
    c_.ops.FreeResult(res);
}

// Closing a plain connection leaves the persistent one in its slot, as
// does closing nothing; closing the persistent one empties the slot, and
// the next persistent connect opens a new connection (a temporary table
// lives and dies with its connection).
TEST_P(Backend, ClosingAPlainConnectionKeepsThePersistentOne) {
    void *persistent = open_persistent();
    ASSERT_NE(persistent, nullptr);
    EXPECT_EQ(slot(), persistent);
    ASSERT_EQ(c_.ops.Execute(persistent, "CREATE TEMP TABLE marker (x INTEGER)", nullptr), 0);
    void *plain = open();
    ASSERT_NE(plain, nullptr);
    const long before = alloc::live();
    c_.ops.Close(plain);
    if (alloc::counts_live()) {
        EXPECT_LT(alloc::live(), before);
    }
    EXPECT_EQ(slot(), persistent);
    c_.ops.Close(nullptr);
    EXPECT_EQ(slot(), persistent);
    EXPECT_EQ(c_.ops.Execute(persistent, "SELECT x FROM marker", nullptr), 0) << "the same connection";

    c_.ops.Close(persistent);
    EXPECT_EQ(slot(), nullptr);
    void *next = open_persistent();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(slot(), next);
    EXPECT_NE(c_.ops.Execute(next, "SELECT x FROM marker", nullptr), 0) << "a new connection";
    c_.ops.Close(next);
    EXPECT_EQ(slot(), nullptr);
}

// ---- By-name reads ------------------------------------------------------------

// The column that each engine's lookup rule finds, asked of the result by
// other means: SQLite compares every name ignoring case and takes the last
// match; PostgreSQL follows PQfnumber (unquoted names folded to lower
// case, "double quotes" kept as written, the first match).
int by_rule(const EngineCalls &c, bool sqlite, void *res, const char *name) {
    if (!sqlite) return PQfnumber(static_cast<PGSQLResult *>(res)->result, name);
    int found = -1;
    for (int k = 0; k < c.num_fields(res); ++k)
        if (strcasecmp(c.field_name(res, k), name) == 0) found = k;
    return found;
}

// Every answer of a by-name read is the entry that the engine's rule finds
// (the same entry, not only the same text), and DRAVDBFieldIndex's column
// is that column; for names asked in column order (the reads' first
// guess), in reverse, shuffled and twice in a row.
TEST_P(Backend, ByNameReadsAnswerAsTheEnginesRuleInAnyOrder) {
    struct Names {
        const char *what;
        std::string select;
        std::vector<std::string> asked;
        bool sqlite_only;  // PostgreSQL has no empty names
    };
    std::string wide = "SELECT ";
    std::vector<std::string> wide_names;
    for (int k = 0; k < 300; ++k) {
        wide += (k ? ", " : "") + std::to_string(k) + " AS col" + std::to_string(k % 250);
        wide_names.push_back(k % 3 ? "col" + std::to_string(k) : "COL" + std::to_string(k));
    }
    const std::vector<Names> tables = {
        {"plain names",
         "SELECT id, name, 'x' AS note FROM t",
         {"id", "name", "note", "ID", "Name", "\"id\"", "\"ID\"", "missing", "", "i", "idx"},
         false},
        {"equal names", "SELECT 1 AS a, 2 AS \"A\", 3 AS a, 4 AS \"A\"", {"a", "A", "\"A\"", "\"a\"", "b"}, false},
        {"one name in several letter cases",
         "SELECT 1 AS id, 2 AS ID, 3 AS name, 4 AS Id, 5 AS NAME",
         {"id", "iD", "name", "Name", "nam", "id ", "x"},
         false},
        {"quoted names",
         "SELECT 1 AS \"B c\", 2 AS \"x\"\"y\", 3 AS \"Ab\", 4 AS ab",
         {"\"B c\"", "B c", "b c", "x\"y", "\"x\"\"y\"", "Ab", "ab", "\"Ab\"", "AB", "\"ab\""},
         false},
        {"bytes above 0x7f",
         "SELECT 1 AS \"\xc3\xa9t\xc3\xa9\", 2 AS \"\xc3\x89T\xc3\x89\", 3 AS e",
         {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "\xc3\xa9T\xc3\xa9", "\"\xc3\x89T\xc3\x89\"", "E", "e", "\xc3\xa9"},
         false},
        {"empty and odd names",
         "SELECT 1 AS \"\", 2 AS \" \", 3 AS \"a\"\"b\", 4 AS \"\"",
         {"", " ", "a\"b", "A\"B", "a"},
         true},
        {"many columns with repeated names", wide, wide_names, false},
    };
    std::mt19937 random(11);
    for (const Names &n : tables) {
        if (n.sqlite_only && !sqlite()) continue;
        SCOPED_TRACE(n.what);
        void *res = query(n.select);
        ASSERT_NE(res, nullptr);
        std::vector<std::string> asked = n.asked;
        std::vector<std::vector<std::string>> orders = {asked, {asked.rbegin(), asked.rend()}};
        std::shuffle(asked.begin(), asked.end(), random);
        orders.push_back(asked);
        std::vector<std::string> twice;
        for (const auto &a : asked) twice.insert(twice.end(), {a, a});
        orders.push_back(twice);
        for (const auto &order : orders)
            for (const auto &name : order) {
                const int column = by_rule(c_, sqlite(), res, name.c_str());
                const char *want = column < 0 ? nullptr : c_.by_index(res, 0, column);
                EXPECT_EQ(c_.ops.FetchField(res, 0, name.c_str()), want) << name;
                const int index = c_.field_index(res, name.c_str());
                EXPECT_EQ(index, column) << name;
            }
        c_.ops.FreeResult(res);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Backend, testing::ValuesIn(all_engines()), engine_test_name);

}  // namespace
