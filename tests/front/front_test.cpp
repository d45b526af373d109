// SPDX-License-Identifier: MIT
// The uniform calls on both engines: one test body for everything the two
// share, instantiated per engine, plus the engine-specific cases.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "engine.h"
#include "dravdb.h"
#include "pgserver.h"
#include "tempdir.h"

using namespace dravdb_test;

namespace {

// Runs one set of test bodies against both engines through the DRAVDB calls, with the engine as
// the test parameter. Before each parameterised test the fixture rebuilds table t with three rows,
// the second with a NULL name, so a test may change or delete rows without affecting the next.
// Expected row counts and ids in the bodies come from those rows. The plain tests after the
// instantiation cover how a database name picks its engine, what the two initialisers write into
// the function table, and how the persistent handle moves between engines. That last test also
// reads the two global connection slots directly, so it has to leave both empty.
class Uniform : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is checked
        // here; otherwise the statements below would run without a working connection.
        if (HasFatalFailure()) return;
        exec("DROP TABLE IF EXISTS t");
        exec("CREATE TABLE t (id INTEGER, name TEXT)");
        exec("INSERT INTO t VALUES (1, 'ann')");
        exec("INSERT INTO t VALUES (2, NULL)");
        exec("INSERT INTO t VALUES (3, 'cy')");
        // Whatever the setup statements logged is dropped, so a test that expects an empty log
        // judges only its own calls.
        clear_logs();
    }

    // The condition is appended as it stands, so it must begin with a blank, as in " WHERE id =
    // 10". A failed statement gives -1, which keeps an error apart from a query that matches 0
    // rows.
    int count_rows(DRAVDBHandle *db, const char *where = "") {
        DRAVDBResult *r = nullptr;
        std::string sql = std::string("SELECT id FROM t") + where;
        if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return -1;
        int n = DRAVDBNumRows(r);
        DRAVDBFreeResult(r);
        return n;
    }
};

TEST_P(Uniform, QueryCycleReadsFieldsByNameWithNullAsEmpty) {
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT id, name FROM t ORDER BY id", &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DRAVDBDatabaseTypeGet(db_), engine().type);
    EXPECT_EQ(DRAVDBNumRows(r), 3);
    const char *expected[][2] = {{"1", "ann"}, {"2", ""}, {"3", "cy"}};
    // The start value is neither a row index nor the -1 of a failed fetch, so the first comparison
    // proves that the fetch wrote the variable.
    int row = -7;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
        EXPECT_EQ(row, i);
        EXPECT_STREQ(DRAVDBFetchField(r, row, "id"), expected[i][0]);
        EXPECT_STREQ(DRAVDBFetchField(r, row, "name"), expected[i][1]);
    }
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -1);
    EXPECT_EQ(row, 2) << "a failed fetch leaves the row index alone";
    // An unknown column reads as a null pointer, while the NULL in row 2 above reads as "". The
    // two must stay distinct for callers.
    EXPECT_EQ(DRAVDBFetchField(r, 0, "nosuch"), nullptr);

    // The cursor names the row that the next fetch returns: set to 0, the fetch gives row 0 and
    // not row 1.
    DRAVDBSetRowCursor(r, 0);
    ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    EXPECT_EQ(row, 0);
    DRAVDBFreeResult(r);
    EXPECT_TRUE(take_logs().empty()) << "a successful cycle logs nothing";
}

TEST_P(Uniform, TwoResultsWalkIndependentlyAndOutliveTheirHandle) {
    DRAVDBHandle *other = connect();
    ASSERT_NE(other, nullptr);
    DRAVDBResult *a = nullptr, *b = nullptr;
    ASSERT_EQ(DRAVDBExecute(other, "SELECT id FROM t ORDER BY id", &a), 0);
    ASSERT_EQ(DRAVDBExecute(other, "SELECT id FROM t ORDER BY id DESC", &b), 0);
    int row;
    // Result a is moved on twice, to index 1, before b is fetched once. If the two shared a
    // cursor, b would not start at 0 with its own first id, 3.
    ASSERT_EQ(DRAVDBFetchRow(a, &row), 0);
    ASSERT_EQ(DRAVDBFetchRow(a, &row), 0);
    ASSERT_EQ(DRAVDBFetchRow(b, &row), 0);
    EXPECT_EQ(row, 0);
    EXPECT_STREQ(DRAVDBFetchField(b, row, "id"), "3");

    // The connection closes while both results are still held. The third fetch on a must go on
    // from index 1 to index 2, and the field text must still be readable, so a result may not
    // depend on its connection.
    DRAVDBClose(other);
    ASSERT_EQ(DRAVDBFetchRow(a, &row), 0);
    EXPECT_EQ(row, 2);
    EXPECT_STREQ(DRAVDBFetchField(a, row, "id"), "3");
    EXPECT_EQ(DRAVDBNumRows(b), 3);
    DRAVDBFreeResult(a);
    DRAVDBFreeResult(b);
}

TEST_P(Uniform, ExecuteResultVariableRules) {
    // No result pointer: the statement runs, nothing is kept.
    EXPECT_EQ(DRAVDBExecute(db_, "UPDATE t SET name = 'x' WHERE id = 3", nullptr), 0);
    EXPECT_EQ(count_rows(db_, " WHERE name = 'x'"), 1);

    // A failing statement clears the caller's variable.
    DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
    EXPECT_LT(DRAVDBExecute(db_, "SELECT nosuch FROM t", &r), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(std::string(DRAVDBErrorGet(db_)), "");

    // Null handle or text: -1 and the variable untouched.
    r = reinterpret_cast<DRAVDBResult *>(0x1);
    EXPECT_EQ(DRAVDBExecute(nullptr, "SELECT 1", &r), -1);
    EXPECT_EQ(DRAVDBExecute(db_, nullptr, &r), -1);
    EXPECT_EQ(r, reinterpret_cast<DRAVDBResult *>(0x1));
}

TEST_P(Uniform, SelectLimitRules) {
    DRAVDBResult *r = nullptr;
    // One row is wanted after skipping one. Of the ordered ids 1, 2, 3 that leaves id 2.
    ASSERT_EQ(DRAVDBSelectLimit(db_, "SELECT id FROM t ORDER BY id", 1, 1, &r), 0);
    ASSERT_EQ(DRAVDBNumRows(r), 1);
    EXPECT_STREQ(DRAVDBFetchField(r, 0, "id"), "2");
    DRAVDBFreeResult(r);

    ASSERT_EQ(DRAVDBSelectLimit(db_, "SELECT id FROM t ORDER BY id", 0, -1, &r), 0);
    EXPECT_EQ(DRAVDBNumRows(r), 3) << "limit 0 and no offset: every row";
    DRAVDBFreeResult(r);

    r = reinterpret_cast<DRAVDBResult *>(0x1);
    EXPECT_EQ(DRAVDBSelectLimit(nullptr, "SELECT 1", 1, 0, &r), -1);
    EXPECT_EQ(DRAVDBSelectLimit(db_, nullptr, 1, 0, &r), -1);
    EXPECT_EQ(r, reinterpret_cast<DRAVDBResult *>(0x1));
    // Here a null result variable is an error, unlike with DRAVDBExecute, which runs the statement
    // and keeps nothing.
    EXPECT_EQ(DRAVDBSelectLimit(db_, "SELECT id FROM t", 1, 0, nullptr), -1);
    // r still holds the marker from the refused calls above, so finding null afterwards shows that
    // a statement failing in the engine clears it.
    EXPECT_LT(DRAVDBSelectLimit(db_, "SELECT nosuch FROM t", 1, 0, &r), 0);
    EXPECT_EQ(r, nullptr);
}

TEST_P(Uniform, AffectedRowsAfterUpdate) {
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "UPDATE t SET name = 'z' WHERE id >= 2", &r), 0);
    ASSERT_NE(r, nullptr);
    // An UPDATE still hands back a result, which holds no rows. The number of rows changed, 2 for
    // ids 2 and 3, comes only from DRAVDBAffectedRows, and that needs both the connection and the
    // result.
    EXPECT_EQ(DRAVDBNumRows(r), 0);
    EXPECT_EQ(DRAVDBAffectedRows(db_, r), 2);
    EXPECT_EQ(DRAVDBAffectedRows(nullptr, r), 0);
    EXPECT_EQ(DRAVDBAffectedRows(db_, nullptr), 0);
    DRAVDBFreeResult(r);
}

TEST_P(Uniform, TransactionsCommitAndRollBack) {
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO t VALUES (10, 'gone')");
    ASSERT_EQ(DRAVDBTransRollback(db_), 0);
    EXPECT_EQ(count_rows(db_, " WHERE id = 10"), 0);

    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO t VALUES (11, 'kept')");
    ASSERT_EQ(DRAVDBTransCommit(db_), 0);
    // A second connection is needed for the check, since the writing connection would see its own
    // row even without a commit.
    DRAVDBHandle *other = connect();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(count_rows(other, " WHERE id = 11"), 1) << "a committed row is seen by another connection";
    DRAVDBClose(other);

    EXPECT_EQ(DRAVDBTransBegin(nullptr), -1);
    EXPECT_EQ(DRAVDBTransCommit(nullptr), -1);
    EXPECT_EQ(DRAVDBTransRollback(nullptr), -1);
}

TEST_P(Uniform, NullArgumentsGiveFixedValues) {
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT id FROM t", &r), 0);
    // The value must survive both refused fetches below: a fetch that fails does not write the row
    // index.
    int row = 42;
    EXPECT_EQ(DRAVDBNumRows(nullptr), 0);
    EXPECT_EQ(DRAVDBFetchRow(nullptr, &row), -1);
    EXPECT_EQ(DRAVDBFetchRow(r, nullptr), -1);
    EXPECT_EQ(row, 42);
    EXPECT_EQ(DRAVDBFetchField(nullptr, 0, "id"), nullptr);
    EXPECT_EQ(DRAVDBFetchField(r, 0, nullptr), nullptr);
    // Freeing and closing null have no return value to check; the test is that they come back at
    // all.
    DRAVDBFreeResult(nullptr);
    DRAVDBClose(nullptr);
    EXPECT_EQ(DRAVDBNumFields(nullptr), 0);
    EXPECT_EQ(DRAVDBFieldName(nullptr, 0), nullptr);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(nullptr, 0, 0), nullptr);
    EXPECT_EQ(DRAVDBFieldIsNull(nullptr, 0, 0), -1);
    DRAVDBFreeResult(r);
    EXPECT_TRUE(take_logs().empty()) << "the uniform calls log nothing";
}

// A result handle where a connection belongs: every call that takes a
// connection gives its failure value, nothing reaches the engine with the
// result taken for a connection, and DRAVDBErrorGet on the handle says why.
// A plain result and a stream alike; freeing and closing keep to their own
// kind of handle.
TEST_P(Uniform, AResultHandleWhereAConnectionBelongsIsRefused) {
    const char *columns[] = {"id"};
    // The value is a valid one for the @DRAV:INT tag, so the template call has no other ground for
    // refusal than the handle it is given.
    DRAVDBTemplateValue value{};
    value.number = 1;
    struct Case {
        const char *call;
        // Returns true when the call gave its own failure value, which differs by call: -1, a null
        // pointer, 0 affected rows or an empty SQLSTATE. The lambdas capture nothing, so they
        // convert to this plain function pointer and get the column list and template value as
        // arguments.
        bool (*refused)(DRAVDBResult *res, const char *const *columns, const DRAVDBTemplateValue *value);
    } cases[] = {
        {"Execute", [](DRAVDBResult *r, auto, auto) { return DRAVDBExecute(r, "SELECT 1", nullptr) == -1; }},
        {"SelectLimit",
         [](DRAVDBResult *r, auto, auto) {
             DRAVDBResult *out = nullptr;
             // The out variable is checked too: a refused call must not leave a result behind that
             // somebody would have to free.
             return DRAVDBSelectLimit(r, "SELECT 1", 1, 0, &out) == -1 && !out;
         }},
        {"TransBegin", [](DRAVDBResult *r, auto, auto) { return DRAVDBTransBegin(r) == -1; }},
        {"TransCommit", [](DRAVDBResult *r, auto, auto) { return DRAVDBTransCommit(r) == -1; }},
        {"TransRollback", [](DRAVDBResult *r, auto, auto) { return DRAVDBTransRollback(r) == -1; }},
        {"TransActive", [](DRAVDBResult *r, auto, auto) { return DRAVDBTransActive(r) == -1; }},
        {"AffectedRows", [](DRAVDBResult *r, auto, auto) { return DRAVDBAffectedRows(r, r) == 0; }},
        {"ExecuteParams", [](DRAVDBResult *r, auto,
                             auto) { return DRAVDBExecuteParams(r, "SELECT 1", 0, nullptr, nullptr, nullptr) == -1; }},
        {"ExecuteStream",
         [](DRAVDBResult *r, auto, auto) {
             DRAVDBResult *out = nullptr;
             return DRAVDBExecuteStream(r, "SELECT 1", 0, nullptr, nullptr, &out) == -1 && !out;
         }},
        {"Prepare", [](DRAVDBResult *r, auto, auto) { return DRAVDBPrepare(r, "SELECT 1") == nullptr; }},
        {"ParamCount", [](DRAVDBResult *r, auto, auto) { return DRAVDBParamCount(r, "SELECT $1") == -1; }},
        {"LastInsertId", [](DRAVDBResult *r, auto, auto) { return DRAVDBLastInsertId(r) == -1; }},
        {"Savepoint", [](DRAVDBResult *r, auto, auto) { return DRAVDBSavepoint(r, "s") == -1; }},
        {"QuoteIdentifierEX", [](DRAVDBResult *r, auto, auto) { return DRAVDBQuoteIdentifierEX(r, "t") == nullptr; }},
        {"ExpandTemplate",
         [](DRAVDBResult *r, auto, const DRAVDBTemplateValue *v) {
             return DRAVDBExpandTemplate(r, "SELECT @DRAV:INT", 1, v) == nullptr;
         }},
        {"BulkBegin",
         [](DRAVDBResult *r, const char *const *c, auto) { return DRAVDBBulkBegin(r, "t", 1, c) == nullptr; }},
        {"Cancel", [](DRAVDBResult *r, auto, auto) { return DRAVDBCancel(r) == -1; }},
        {"ErrorSQLState", [](DRAVDBResult *r, auto, auto) { return std::string(DRAVDBErrorSQLState(r)).empty(); }},
    };
    for (bool stream : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.call) + (stream ? " given a stream" : " given a result"));
            DRAVDBResult *res = nullptr;
            // Each case gets a fresh handle, so an error text left by one refused call cannot
            // satisfy the check for the next.
            ASSERT_EQ(stream ? DRAVDBExecuteStream(db_, "SELECT id FROM t ORDER BY id", 0, nullptr, nullptr, &res)
                             : DRAVDBExecute(db_, "SELECT id FROM t ORDER BY id", &res),
                      0);
            EXPECT_TRUE(c.refused(res, columns, &value));
            // The reason is read from the result handle that was passed in, not from db_.
            EXPECT_STREQ(DRAVDBErrorGet(res), "a result handle where a connection is expected");
            // The result is whole: closing it as a connection does nothing.
            DRAVDBClose(res);
            // The first fetch must still give id 1, which shows that neither the refused call nor
            // the close moved the cursor or released the rows.
            int row = -1;
            ASSERT_EQ(DRAVDBFetchRow(res, &row), 0);
            EXPECT_STREQ(DRAVDBFetchFieldByIndex(res, row, 0), "1");
            DRAVDBFreeResult(res);
        }
    }
    // A connection freed as a result stays open.
    DRAVDBFreeResult(db_);
    EXPECT_EQ(count_rows(db_), 3);
    EXPECT_TRUE(take_logs().empty()) << "nothing reached an engine";
}

TEST_P(Uniform, ColumnAccessByPosition) {
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT id, name FROM t ORDER BY id", &r), 0);
    EXPECT_EQ(DRAVDBNumFields(r), 2);
    EXPECT_STREQ(DRAVDBFieldName(r, 0), "id");
    EXPECT_STREQ(DRAVDBFieldName(r, 1), "name");
    // Two columns make 0 and 1 the valid positions; both the first one past the end and a negative
    // one give null.
    EXPECT_EQ(DRAVDBFieldName(r, 2), nullptr);
    EXPECT_EQ(DRAVDBFieldName(r, -1), nullptr);
    EXPECT_STREQ(DRAVDBFetchFieldByIndex(r, 0, 1), "ann");
    // The NULL name in row 1 reads as "" by position as well. Only DRAVDBFieldIsNull tells it from
    // an empty string, with 1 for NULL and 0 for a value.
    EXPECT_STREQ(DRAVDBFetchFieldByIndex(r, 1, 1), "");
    EXPECT_EQ(DRAVDBFieldIsNull(r, 1, 1), 1);
    EXPECT_EQ(DRAVDBFieldIsNull(r, 0, 1), 0);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(r, 3, 0), nullptr);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(r, 0, 2), nullptr);
    // Outside the result DRAVDBFieldIsNull gives -1, a third answer that a caller testing it as a
    // plain true or false would take for NULL.
    EXPECT_EQ(DRAVDBFieldIsNull(r, -1, 0), -1);
    EXPECT_EQ(DRAVDBFieldIsNull(r, 0, 2), -1);
    DRAVDBFreeResult(r);
}

TEST_P(Uniform, EscapingThroughHandlesMatchesTheTypeEntryPoints) {
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT id FROM t", &r), 0);
    int type = DRAVDBDatabaseTypeGet(db_);
    const char *in = "50%_o'ff";
    // The engine can be found from a connection or from a result, so both kinds of handle must
    // escape exactly as the entry point that is told the type.
    for (DRAVDBHandle *h : {db_, static_cast<DRAVDBHandle *>(r)}) {
        char a[64], b[64];
        EXPECT_EQ(DRAVDBEscapeBackslashEX(h, a, sizeof a, in), DRAVDBEscapeBackslashEX2(type, b, sizeof b, in));
        EXPECT_STREQ(a, b);
        // The 8 is the length of the input without its terminator. The quote comes out doubled,
        // while % and _ stay as they are, since this call escapes for a literal and not for a LIKE
        // pattern.
        EXPECT_EQ(DRAVDBEscapeStringEX(h, a, sizeof a, in, 8), DRAVDBEscapeStringEX2(type, b, sizeof b, in, 8));
        EXPECT_STREQ(a, b);
        EXPECT_STREQ(a, "50%_o''ff");
        // This call takes no buffer size, so the caller must provide enough room. Only the quote
        // inside the literal is doubled; the two that delimit it stay single, which turns 'a'b'
        // into 'a''b'.
        EXPECT_EQ(EscapeConditionEX(h, "n = 'a'b'", a), EscapeConditionEX2(type, "n = 'a'b'", b));
        EXPECT_STREQ(a, b);
        EXPECT_STREQ(a, "n = 'a''b'");
        char *x = DRAVDBEscapeStrAllocEX(h, in), *y = DRAVDBEscapeStrAllocEX2(type, in);
        ASSERT_NE(x, nullptr);
        ASSERT_NE(y, nullptr);
        EXPECT_STREQ(x, y);
        // The allocated text belongs to the caller and is released with the C library's free, not
        // with delete.
        free(x);
        free(y);
    }
    DRAVDBFreeResult(r);
}

// The array entry checks its values against the template, escapes for the
// connection and keeps the library's blank before a negative number.
TEST_P(Uniform, ExpandTemplateChecksValuesAndKeepsTheReason) {
    struct Case {
        const char *tmpl;
        std::vector<DRAVDBTemplateValue> values;
        const char *expanded;  // nullptr: refused with `reason`
        const char *reason;
    };
    // Values match tags by position, text first and number second. In the first case a plain -5
    // after "10-" would give "10--5", and "--" starts an SQL comment, so a blank goes in between.
    // A null text becomes an empty string inside the quotes. The value 5000000000 passes for
    // @DRAV:LLINT, while 2147483648, one more than the largest 32-bit int, is refused for
    // @DRAV:INT.
    const Case cases[] = {
        {"DELETE FROM t WHERE id = 10-@DRAV:INT AND name = '@DRAV:VAR'",
         {{nullptr, -5}, {"O'Brien", 0}},
         "DELETE FROM t WHERE id = 10- -5 AND name = 'O''Brien'",
         nullptr},
        {"SELECT @DRAV:LLINT, '@DRAV:VAR', @DRAV:NEVAR",
         {{nullptr, 5000000000LL}, {nullptr, 0}, {"id", 0}},
         "SELECT 5000000000, '', id",
         nullptr},
        {"no tags", {}, "no tags", nullptr},
        {"a = '@DRAV:VAR' AND b = @DRAV:INT", {{"x", 0}}, nullptr, "the template has 2 tags but 1 value was given"},
        {"a = @DRAV:INT", {{nullptr, 1}, {nullptr, 2}}, nullptr, "the template has 1 tag but 2 values were given"},
        {"a = @DRAV:INT", {{nullptr, 2147483648LL}}, nullptr, "template value 1 for @DRAV:INT does not fit an int"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tmpl);
        const int n = static_cast<int>(c.values.size());
        char *out = DRAVDBExpandTemplate(db_, c.tmpl, n, c.values.data());
        // The form without a connection must agree on both the expansion and the refusal; for a
        // refusal only its null is checked, as the reason is read from the connection.
        char *free_form = DRAVDBExpandTemplateEX2(DRAVDBDatabaseTypeGet(db_), c.tmpl, n, c.values.data());
        if (c.expanded) {
            ASSERT_NE(out, nullptr) << DRAVDBErrorGet(db_);
            EXPECT_STREQ(out, c.expanded);
            EXPECT_STREQ(free_form, c.expanded);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(free_form, nullptr);
            EXPECT_STREQ(DRAVDBErrorGet(db_), c.reason);
        }
        // Reached after either outcome: free does nothing with the null of a refused template.
        std::free(out);
        std::free(free_form);
    }
    // The reason lasts until the next call on the connection.
    exec("SELECT 1");
    EXPECT_EQ(std::string(DRAVDBErrorGet(db_)).find("template"), std::string::npos);
    EXPECT_EQ(DRAVDBExpandTemplate(nullptr, "x", 0, nullptr), nullptr);
    EXPECT_EQ(DRAVDBExpandTemplateEX2(7, "x", 0, nullptr), nullptr);
    EXPECT_TRUE(take_logs().empty());
}

// By-name reads and DRAVDBFieldIndex answer alike, by the engine's rule.
TEST_P(Uniform, FieldIndexIsTheColumnThatByNameReadsFind) {
    DRAVDBResult *r = nullptr;
    // The column names are chosen to collide: "a" appears twice, and "Name" differs from "name"
    // only by case.
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT 1 AS a, 2 AS a, 3 AS \"Name\", 4 AS name", &r), 0);
    const struct {
        const char *name;
        // SQLite's side ignores case and takes the last match, so "A" gives 1 and "Name" gives 3,
        // and quotes count as part of the name, hence -1. PostgreSQL's side folds an unquoted name
        // to lower case and takes the first match, so "A" gives 0 and "Name" gives 3, while the
        // quoted form keeps its case and finds column 2.
        int sqlite, pgsql;
    } cases[] = {{"a", 1, 0}, {"A", 1, 0}, {"name", 3, 3}, {"Name", 3, 3}, {"\"Name\"", -1, 2}, {"missing", -1, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int want = sqlite() ? c.sqlite : c.pgsql;
        EXPECT_EQ(DRAVDBFieldIndex(r, c.name), want);
        const char *by_name = DRAVDBFetchField(r, 0, c.name);
        if (want < 0) {
            EXPECT_EQ(by_name, nullptr);
        } else {
            EXPECT_STREQ(by_name, DRAVDBFetchFieldByIndex(r, 0, want));
        }
    }
    EXPECT_EQ(DRAVDBFieldIndex(r, nullptr), -1);
    EXPECT_EQ(DRAVDBFieldIndex(nullptr, "a"), -1);
    DRAVDBFreeResult(r);
}

TEST_P(Uniform, TransActiveTellsWhetherATransactionIsOpen) {
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    EXPECT_EQ(DRAVDBTransActive(db_), 1);
    ASSERT_EQ(DRAVDBTransCommit(db_), 0);
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    // The statement has to fail inside the open transaction, because the next check is about the
    // state that such a failure leaves behind.
    EXPECT_NE(DRAVDBExecute(db_, "SELECT nosuch FROM t", nullptr), 0);
    // PostgreSQL's transaction is aborted, still open until its rollback;
    // SQLite's goes on.
    EXPECT_EQ(DRAVDBTransActive(db_), 1);
    ASSERT_EQ(DRAVDBTransRollback(db_), 0);
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    EXPECT_EQ(DRAVDBTransActive(nullptr), -1);
    // Lines from the failed statement are dropped so that they do not show up in a later test's
    // log.
    take_logs();
}

TEST_P(Uniform, HandleAllocationFailureCallsNoEngine) {
    AllocGuard guard;
    long before = alloc::live();
    // The very next allocation fails, which is the one connect() needs for its handle.
    alloc::fail_nth(1);
    EXPECT_EQ(connect(), nullptr);
    // Confirms that the null came from the forced failure and not from some other connect error,
    // which would make the test pass for the wrong reason.
    EXPECT_TRUE(alloc::triggered());
    alloc::disarm();
    EXPECT_EQ(alloc::live(), before);
    EXPECT_TRUE(take_logs().empty()) << "no engine function was called";

    // Execute without memory for the result handle: the statement is not run.
    DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
    alloc::fail_nth(1);
    // DELETE is used because running it would leave a trace: the count of 3 at the end shows that
    // neither this statement nor the one given to DRAVDBSelectLimit reached the table.
    EXPECT_EQ(DRAVDBExecute(db_, "DELETE FROM t", &r), -1);
    alloc::disarm();
    EXPECT_EQ(r, nullptr);
    // SelectLimit leaves the variable untouched on this path.
    r = reinterpret_cast<DRAVDBResult *>(0x1);
    alloc::fail_nth(1);
    EXPECT_EQ(DRAVDBSelectLimit(db_, "DELETE FROM t", 0, -1, &r), -1);
    alloc::disarm();
    EXPECT_EQ(r, reinterpret_cast<DRAVDBResult *>(0x1));
    EXPECT_EQ(count_rows(db_), 3);
}

// Without this the bodies above are never run; it creates each of them once per engine and takes
// the test name's suffix from engine_test_name.
INSTANTIATE_TEST_SUITE_P(Engines, Uniform, testing::ValuesIn(all_engines()), engine_test_name);

// ---- Engine choice and initialisers ---------------------------------------

TEST(EngineChoice, FirstByteDecides) {
    TempDir dir;
    std::string path = dir.new_db();
    DRAVDBHandle *db = DRAVDBConnect(nullptr, nullptr, nullptr, path.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(DRAVDBDatabaseTypeGet(db), DRAVDB_SQLITE);
    EXPECT_NE(DRAVDBInternalDBHdlGet(db), nullptr);
    DRAVDBClose(db);
    clear_logs();

    // Names without a leading '/' go to PostgreSQL, whatever they name: with
    // no user the PostgreSQL backend refuses them, and says so from its file.
    for (const char *name : {"", " /tmp/x.db", "relative.db", path.c_str() + 1}) {
        EXPECT_EQ(DRAVDBConnect(nullptr, nullptr, nullptr, name), nullptr) << name;
        // The log is emptied on each pass, so the count of one line holds for each name
        // separately.
        auto logs = take_log_texts();
        ASSERT_EQ(logs.size(), 1u) << name;
        // Searching backwards from position 0 can only match at the start, so this tests the
        // prefix.
        EXPECT_EQ(logs[0].rfind("pgsql.cpp (", 0), 0u) << logs[0];
    }
    EXPECT_EQ(DRAVDBConnect(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(take_logs().empty()) << "a null name calls no engine";
}

// The exported rule is the one the connect calls follow: a URI by its
// scheme, any other name by its first byte.
TEST(EngineChoice, EngineOfNameIsTheConnectCallsRule) {
    // The scheme match is case-sensitive: "file:x.db" goes to SQLite, but "FILE:x" is an ordinary
    // name whose first byte is not a slash and so goes to PostgreSQL. A leading blank before
    // "/tmp/x.db" has the same effect.
    const struct {
        const char *name;
        int engine;
    } cases[] = {
        {"/tmp/x.db", DRAVDB_SQLITE},
        {"file:x.db?mode=ro", DRAVDB_SQLITE},
        {"file:/tmp/x.db", DRAVDB_SQLITE},
        {"postgresql://h/db", DRAVDB_PGSQL},
        {"postgres://h/db", DRAVDB_PGSQL},
        {"app", DRAVDB_PGSQL},
        {"", DRAVDB_PGSQL},
        {"relative.db", DRAVDB_PGSQL},
        {" /tmp/x.db", DRAVDB_PGSQL},
        {"host=h dbname=d", DRAVDB_PGSQL},
        {"FILE:x", DRAVDB_PGSQL},
    };
    for (const auto &c : cases) EXPECT_EQ(DRAVDBEngineOfName(c.name), c.engine) << c.name;
    EXPECT_EQ(DRAVDBEngineOfName(nullptr), -1);
}

TEST(EngineChoice, MissingSqliteFileFailsWithoutAHandle) {
    TempDir dir;
    long before = alloc::live();
    EXPECT_EQ(DRAVDBConnect(nullptr, nullptr, nullptr, dir.file("missing.db").c_str()), nullptr);
    EXPECT_EQ(take_logs().size(), 1u);
    EXPECT_EQ(alloc::live(), before);
    // SQLite can create a file that does not exist when it opens it; a mistyped path must fail
    // here and leave nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

TEST(Initialisers, FillEveryEntryButTheThreeEmptyOnes) {
    DRAVDBBackendOps ops;
    PGSQLInit(&ops);
    // One entry is checked by its field name, since the comparisons below go by position only.
    // SQLITEInit then fills the same record and must replace what PGSQLInit wrote.
    EXPECT_EQ(reinterpret_cast<void *>(ops.Execute), reinterpret_cast<void *>(PGSQLExecute));
    SQLITEInit(&ops);
    using F = void (*)(void);
    // The order is that of the fields in DRAVDBBackendOps, with entries 17 to 19 null. The common
    // type F lets functions of different signatures share one array; these pointers are compared
    // and must not be called through F.
    const F sqlite[] = {F(SQLITEConnect),
                        F(SQLITEPConnect),
                        F(SQLITEClose),
                        F(SQLITETransBegin),
                        F(SQLITETransCommit),
                        F(SQLITETransRollback),
                        F(SQLITEExecute),
                        F(SQLITESelectLimit),
                        F(SQLITEAffectedRows),
                        F(SQLITEFreeResult),
                        F(SQLITENumRows),
                        F(SQLITEFetchRow),
                        F(SQLITEFetchField),
                        F(SQLITEEscapeBackslash),
                        F(SQLITEEscapeString),
                        F(SQLITEEscapeCondition),
                        nullptr,
                        nullptr,
                        nullptr,
                        F(SQLITEErrorGet),
                        F(SQLITESetRowCursor),
                        F(SQLITEEscapeStrAlloc),
                        F(SQLITEInternalHandleGet)};
    // Three entries, the LIKE escape, the condition escape and the allocating escape, are
    // functions without the PGSQL prefix, where SQLite has its own.
    const F pgsql[] = {F(PGSQLConnect),
                       F(PGSQLPConnect),
                       F(PGSQLClose),
                       F(PGSQLTransBegin),
                       F(PGSQLTransCommit),
                       F(PGSQLTransRollback),
                       F(PGSQLExecute),
                       F(PGSQLSelectLimit),
                       F(PGSQLAffectedRows),
                       F(PGSQLFreeResult),
                       F(PGSQLNumRows),
                       F(PGSQLFetchRow),
                       F(PGSQLFetchField),
                       F(DRAVDBEscapeBackslash),
                       F(PGSQLEscapeString),
                       F(EscapeCondition),
                       nullptr,
                       nullptr,
                       nullptr,
                       F(PGSQLErrorGet),
                       F(PGSQLSetRowCursor),
                       F(DRAVDBEscapeStrAlloc),
                       F(PGSQLInternalHandleGet)};
    // Ties the record to exactly 23 pointers. A field added to it stops the build until both lists
    // and the array below are extended, and the copies into entries cannot run past its end.
    static_assert(sizeof(DRAVDBBackendOps) == sizeof sqlite);
    F entries[23];
    std::memcpy(entries, &ops, sizeof ops);
    for (int i = 0; i < 23; i++) EXPECT_EQ(entries[i], sqlite[i]) << "SQLite entry " << i + 1;
    PGSQLInit(&ops);
    std::memcpy(entries, &ops, sizeof ops);
    for (int i = 0; i < 23; i++) EXPECT_EQ(entries[i], pgsql[i]) << "PostgreSQL entry " << i + 1;

    // A null record must be accepted without a write through it.
    SQLITEInit(nullptr);
    PGSQLInit(nullptr);
}

// ---- The persistent handle -------------------------------------------------

TEST(Persistent, StatesAndEngineSwitching) {
    PG_REQUIRE();
    auto &pg = PgServer::instance();
    TempDir dir;
    std::string path = dir.new_db();

    DRAVDBHandle *p1 = DRAVDBPConnect(nullptr, nullptr, nullptr, path.c_str());
    ASSERT_NE(p1, nullptr);
    DRAVDBHandle *p2 = DRAVDBPConnect(nullptr, nullptr, nullptr, path.c_str());
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(DRAVDBDatabaseTypeGet(p1), DRAVDB_SQLITE);
    void *native = DRAVDBInternalDBHdlGet(p1);
    // The front handle p1 and the slot gpSQLITEDBConnect are separate objects; the native SQLite
    // pointer is reached through either and remembered to recognise the same connection later.
    EXPECT_EQ(native, SQLITEInternalHandleGet(gpSQLITEDBConnect));
    DRAVDBResult *kept = nullptr;
    ASSERT_EQ(DRAVDBExecute(p1, "SELECT 7 AS n", &kept), 0);

    // The same record becomes a PostgreSQL handle; SQLite's slot keeps its connection.
    DRAVDBHandle *p3 =
        DRAVDBPConnect(pg.socket_dir().c_str(), pg.user().c_str(), pg.password().c_str(), pg.dbname().c_str());
    ASSERT_EQ(p3, p1);
    EXPECT_EQ(DRAVDBDatabaseTypeGet(p1), DRAVDB_PGSQL);
    // For PostgreSQL the slot itself is the native connection, so it is compared directly, without
    // an accessor as for SQLite.
    EXPECT_EQ(DRAVDBInternalDBHdlGet(p1), static_cast<void *>(gpPGSQLDBConnect));
    EXPECT_EQ(PQstatus(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(p1))), CONNECTION_OK);
    ASSERT_NE(gpSQLITEDBConnect, nullptr);
    EXPECT_EQ(SQLITEInternalHandleGet(gpSQLITEDBConnect), native);
    EXPECT_STREQ(DRAVDBFetchField(kept, 0, "n"), "7") << "a result outlives the rewrite of its handle";
    DRAVDBFreeResult(kept);

    // Back to SQLite: the stored connection is taken up again.
    ASSERT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, path.c_str()), p1);
    // The same native pointer as at the start shows that the connection was taken up again and not
    // opened a second time.
    EXPECT_EQ(DRAVDBInternalDBHdlGet(p1), native);

    // Failed: null, and the handle holds no connection.
    clear_logs();
    EXPECT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, dir.file("missing.db").c_str()), nullptr);
    EXPECT_EQ(gpSQLITEDBConnect, nullptr) << "the stored connection was replaced, the new open failed";
    EXPECT_EQ(take_logs().size(), 1u);

    // Closed: the slot empties; a second close does nothing; the next
    // connect opens anew at the same address.
    ASSERT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, path.c_str()), p1);
    DRAVDBClose(p1);
    EXPECT_EQ(gpSQLITEDBConnect, nullptr);
    DRAVDBClose(p1);
    EXPECT_EQ(DRAVDBExecute(p1, "SELECT 1", nullptr), -1) << "calls on a closed persistent handle fail";
    clear_logs();
    ASSERT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, path.c_str()), p1);
    EXPECT_NE(gpSQLITEDBConnect, nullptr);
    DRAVDBClose(p1);

    // The PostgreSQL connection stayed in its own slot all along.
    ASSERT_NE(gpPGSQLDBConnect, nullptr);
    // p1 last stood for SQLite, so closing it left this connection open. It has to be closed
    // through its own engine's call, which also sets the slot to null.
    PGSQLClose(gpPGSQLDBConnect);
    EXPECT_EQ(gpPGSQLDBConnect, nullptr);
}

}  // namespace
