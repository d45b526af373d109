// SPDX-License-Identifier: MIT
// Bulk loads on the real server: COPY's text format for hostile values
// and bytes, rows across many chunks, all or nothing with the failing row
// named, abort, table and column names quoted by the connection, the
// connection held while the load is open, and a load whose connection
// closed or died.
#include <cstring>

#include "handles.h"

using namespace pgtest;
using dravdb_test::take_log_texts;

namespace {

// Drives bulk loads through begin, row and end or abort, then reads the table back with ordinary
// queries to see what the server really stored. The fixture makes a temporary table for the tests
// to load, and its helpers open a load on it and feed it rows in the order id, t, b. Rows are
// numbered from 1; a successful end returns how many were loaded, a failed one -1 with the reason
// left on the connection. Tests that need another table shape or another session open their loads
// directly.
constexpr char kHeld[] = "a bulk load is open on this connection: end or abort it first";

class Bulk : public PgDbTest {
protected:
    void SetUp() override {
        PgDbTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the setup would go on with no usable connection.
        if (HasFatalFailure()) return;
        run_ok(db.get(), "CREATE TEMP TABLE load (id int PRIMARY KEY, t text, b bytea)");
        // Drops what the setup logged, so that tests expecting an empty log, or exactly one line,
        // count their own lines.
        dravdb_test::clear_logs();
    }
    DRAVDBBulk *begin(const char *table = "load") {
        static const char *const columns[] = {"id", "t", "b"};
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), table, 3, columns);
        // ASSERT_NE cannot be used in a function that returns a value, so a null load is still
        // returned and the callers must stop on it themselves.
        EXPECT_NE(b, nullptr) << db.error();
        return b;
    }
    // One row: id, t as text (null: NULL), b as bytes (null: NULL).
    static int row(DRAVDBBulk *b, int id, const std::string *t, const std::string *bytes) {
        // Lengths go along with the values because the bytes may hold a zero byte, where a C
        // string would end early.
        const Bound v{text(std::to_string(id)), t ? text(*t) : null(), bytes ? blob(*bytes) : null_blob()};
        return DRAVDBBulkRow(b, v.values(), v.lengths());
    }
};

TEST_F(Bulk, HostileValuesRoundTrip) {
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) big += "chunk\t" + std::to_string(i) + "\\\n\r";
    // In COPY's text format an unescaped \N means NULL, \. ends the data and \x41 reads as the
    // letter A; here they must come back as typed. The empty string must stay distinct from NULL.
    const std::vector<std::string> texts = {
        "tab\there", "new\nline",
        "cr\rhere",  "back\\slash",
        "\\N",       "\\.",
        "",          "trailing\\",
        "\\\\N",     "caf\xc3\xa9 \xe2\x82\xac",
        "\\x41",     "a\tb\nc\\d\re",
        big,
    };
    std::string bytes_1_255;
    for (int i = 1; i < 256; ++i) bytes_1_255 += static_cast<char>(i);
    std::string big_bytes;
    // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, any 256 bytes in a
    // row take all 256 values.
    for (int i = 0; i < 100000; ++i) big_bytes += static_cast<char>(i * 7);
    // The one-byte string needs its explicit length: built from the literal alone it would be
    // empty.
    const std::vector<std::string> blobs = {bytes_1_255, all_bytes(), "",    std::string("\0", 1),
                                            big_bytes,   "\\N",       "\t\n"};

    DRAVDBBulk *b = begin();
    ASSERT_NE(b, nullptr);
    int id = 0;
    // Ids run on through the three groups: 13 texts, 7 blobs and one row with both NULL, so the
    // end must return 21. Sorted by id, result row at holds id at + 1, which lets the checks below
    // walk the same lists in the same order.
    for (const std::string &t : texts) ASSERT_EQ(row(b, ++id, &t, nullptr), 0);
    for (const std::string &bytes : blobs) ASSERT_EQ(row(b, ++id, nullptr, &bytes), 0);
    ASSERT_EQ(row(b, ++id, nullptr, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(b), id) << db.error();

    Res r;
    ASSERT_EQ(DRAVDBExecuteParams(db.get(), "SELECT id, t, b FROM load ORDER BY id", 0, nullptr, nullptr, r.out()), 0);
    ASSERT_EQ(DRAVDBNumRows(r.get()), id);
    int at = 0;
    for (const std::string &t : texts) {
        SCOPED_TRACE(at);
        EXPECT_EQ(DRAVDBFieldIsNull(r.get(), at, 1), 0);
        EXPECT_EQ(field(r.get(), at, 1), t);
        EXPECT_EQ(DRAVDBFieldIsNull(r.get(), at, 2), 1);
        ++at;
    }
    for (const std::string &bytes : blobs) {
        SCOPED_TRACE(at);
        EXPECT_EQ(DRAVDBFieldIsNull(r.get(), at, 1), 1);
        EXPECT_EQ(field(r.get(), at, 2), bytes);
        ++at;
    }
    EXPECT_EQ(DRAVDBFieldIsNull(r.get(), at, 1), 1);
    EXPECT_EQ(DRAVDBFieldIsNull(r.get(), at, 2), 1);
    EXPECT_TRUE(take_log_texts().empty());
}

TEST_F(Bulk, ManyRowsInChunks) {
    DRAVDBBulk *b = begin();
    ASSERT_NE(b, nullptr);
    const std::string text = "some text with a tab\tand a newline\n";
    // The text is 35 bytes, so 30000 rows carry just over a million bytes before escaping.
    for (int i = 1; i <= 30000; ++i) ASSERT_EQ(row(b, i, &text, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(b), 30000);
    // The server does the comparison, so a row damaged anywhere in the load lowers the count.
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM load WHERE t = E'some text with a tab\\tand a newline\\n'"),
              "30000");
}

// A bad row loads nothing and is named, as the server's context names it;
// the connection is free again.
TEST_F(Bulk, AFailingRowLoadsNothingAndIsNamed) {
    // Row i carries the value i except for the bad one. In pk, row 7 repeats the 3 of row 3; in
    // checked, 100 is the first value that v < 100 refuses. The constraint names are the ones
    // PostgreSQL derives from table and column.
    struct Case {
        const char *table, *column_type;
        int bad_row;
        const char *bad_value;
        const char *reason;
        const char *log;  // pattern
    } cases[] = {
        {"pk", "int PRIMARY KEY", 7, "3", "row 7: duplicate key value violates unique constraint \"pk_pkey\"",
         "Failed to run PQexec: ERROR:  integrity constraint violation \\(SQLSTATE 23505\\)"},
        {"typed", "int", 3, "not-a-number", "row 3: invalid input syntax for type integer: \"not-a-number\"",
         "Failed to run PQexec: ERROR:  data exception \\(SQLSTATE 22P02\\)"},
        {"checked", "int CHECK (v < 100)", 5, "100",
         "row 5: new row for relation \"checked\" violates check constraint \"checked_v_check\"",
         "Failed to run PQexec: ERROR:  integrity constraint violation \\(SQLSTATE 23514\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        run_ok(db.get(), std::string("CREATE TEMP TABLE ") + c.table + " (v " + c.column_type + ")");
        const char *const columns[] = {"v"};
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), c.table, 1, columns);
        ASSERT_NE(b, nullptr) << db.error();
        for (int i = 1; i <= 10; ++i) {
            const std::string v = i == c.bad_row ? c.bad_value : std::to_string(i);
            const char *const values[] = {v.c_str()};
            // The bad row is accepted here like the others; the failure is reported by the end of
            // the load.
            ASSERT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
        }
        EXPECT_EQ(DRAVDBBulkEnd(b), -1);
        EXPECT_EQ(db.error(), c.reason);
        auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(log_matches(lines[0], c.log)) << lines[0];
        // COPY is one statement, so the good rows before the bad one are undone too.
        EXPECT_EQ(scalar(db.get(), std::string("SELECT count(*) FROM ") + c.table), "0");
    }
}

TEST_F(Bulk, AbortLoadsNothing) {
    DRAVDBBulk *b = begin();
    ASSERT_NE(b, nullptr);
    const std::string t = "x";
    for (int i = 1; i <= 100; ++i) ASSERT_EQ(row(b, i, &t, nullptr), 0);
    DRAVDBBulkAbort(b);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM load"), "0");
    EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
    // Inside a transaction the abort fails it, as any failed statement
    // does; the rollback ends it.
    ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
    run_ok(db.get(), "INSERT INTO load VALUES (1000, 'kept?', NULL)");
    b = begin();
    ASSERT_NE(b, nullptr);
    DRAVDBBulkAbort(b);
    // A failed transaction still counts as active until it is rolled back, and that rollback also
    // takes the row inserted above.
    EXPECT_EQ(DRAVDBTransActive(db.get()), 1);
    EXPECT_EQ(DRAVDBTransRollback(db.get()), 0);
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM load"), "0");
}

// The table name splits at its last '.', each part and every column
// quoted by the connection; the server's reason for a table it lacks.
TEST_F(Bulk, NamesAreQuotedIdentifiers) {
    // This schema is not temporary, so one left by an interrupted run has to go first.
    run_ok(db.get(), "DROP SCHEMA IF EXISTS \"sch.ema\" CASCADE");
    run_ok(db.get(), "CREATE SCHEMA \"sch.ema\"");
    run_ok(db.get(), "CREATE TABLE \"sch.ema\".\"Tab\"\"le\" (\"Col A\" text, \"b\"\"q\" int)");
    const char *const columns[] = {"Col A", "b\"q"};
    // Names are passed raw, with no quotes around them or doubled inside. Splitting at the first
    // '.' would look for a schema sch instead of sch.ema.
    DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), "sch.ema.Tab\"le", 2, columns);
    ASSERT_NE(b, nullptr) << db.error();
    const char *const values[] = {"v", "1"};
    ASSERT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(b), 1);
    EXPECT_EQ(scalar(db.get(), "SELECT \"Col A\" || \"b\"\"q\" FROM \"sch.ema\".\"Tab\"\"le\""), "v1");
    run_ok(db.get(), "DROP SCHEMA \"sch.ema\" CASCADE");

    EXPECT_EQ(DRAVDBBulkBegin(db.get(), "no_such_table", 2, columns), nullptr);
    EXPECT_TRUE(contains(db.error(), "relation \"no_such_table\" does not exist")) << db.error();
    take_log_texts();
    const char *const unnamed[] = {"id", nullptr};
    EXPECT_EQ(DRAVDBBulkBegin(db.get(), "load", 2, unnamed), nullptr);
    EXPECT_EQ(db.error(), "a bulk load needs a name for every column");
    EXPECT_EQ(DRAVDBBulkBegin(db.get(), "load", 0, unnamed), nullptr);
    EXPECT_EQ(db.error(), "a bulk load needs a table and at least one column");
    // A refused begin must not leave the connection held.
    EXPECT_EQ(scalar(db.get(), "SELECT 'usable'"), "usable");
}

// In an encoding whose characters may end in a byte that reads as a
// backslash, that byte is part of its character, not escaped.
TEST_F(Bulk, ValuesInAnEncodingThatEmbedsAscii) {
    run_ok(db.get(), "SET client_encoding = 'SJIS'");
    // U+8868 is 0x95 0x5C in Shift JIS; a real backslash follows it.
    const std::string sjis = "\x95\x5c\\\tz";
    DRAVDBBulk *b = begin();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(row(b, 1, &sjis, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(b), 1) << db.error();
    EXPECT_EQ(scalar(db.get(), "SELECT t FROM load"), sjis);
    run_ok(db.get(), "SET client_encoding = 'UTF8'");
    // Reading it again as UTF-8 shows that the server stored the intended character, not merely
    // bytes that survive the trip in SJIS.
    EXPECT_EQ(scalar(db.get(), "SELECT t FROM load"), "\xe8\xa1\xa8\\\tz");
}

TEST_F(Bulk, TheLoadHoldsTheConnection) {
    DRAVDBBulk *b = begin();
    ASSERT_NE(b, nullptr);
    // Calls refused while the load is open must neither disturb it nor write to the log, as the
    // checks at the end confirm.
    EXPECT_EQ(DRAVDBExecute(db.get(), "SELECT 1", nullptr), -1);
    EXPECT_EQ(db.error(), kHeld);
    DRAVDBResult *r = nullptr;
    EXPECT_EQ(DRAVDBExecuteStream(db.get(), "SELECT 1", 0, nullptr, nullptr, &r), -1);
    const char *const columns[] = {"id"};
    EXPECT_EQ(DRAVDBBulkBegin(db.get(), "load", 1, columns), nullptr);
    EXPECT_EQ(db.error(), kHeld);
    EXPECT_EQ(DRAVDBLastInsertId(db.get()), -1);
    EXPECT_EQ(db.error(), kHeld);
    const std::string t = "after";
    ASSERT_EQ(row(b, 1, &t, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(b), 1) << "the load went on unharmed";
    EXPECT_EQ(scalar(db.get(), "SELECT t FROM load"), "after");
    EXPECT_TRUE(take_log_texts().empty());
}

TEST_F(Bulk, ALoadWhoseConnectionClosedFails) {
    DRAVDBBulk *b = begin();
    ASSERT_NE(b, nullptr);
    const std::string t = "x";
    ASSERT_EQ(row(b, 1, &t, nullptr), 0);
    // The connection is closed while b is still open, so the later calls on b have to report
    // failure by themselves.
    db.reset();
    EXPECT_EQ(row(b, 2, &t, nullptr), -1);
    EXPECT_EQ(DRAVDBBulkEnd(b), -1);
}

// The server went away in the middle: nothing is loaded, and the reason is
// libpq's.
TEST_F(Bulk, ALoadWhoseServerWentAwayFails) {
    // An ordinary table, because a temporary one is visible to its own session alone and the count
    // is taken from another session after this one has died. The TRUNCATE clears rows from an
    // earlier run.
    run_ok(db.get(), "CREATE TABLE IF NOT EXISTS bulk_lost (v text)");
    run_ok(db.get(), "TRUNCATE bulk_lost");
    const char *const columns[] = {"v"};
    DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), "bulk_lost", 1, columns);
    ASSERT_NE(b, nullptr);
    const std::string v(1000, 'x');
    const char *const values[] = {v.c_str()};
    // About a million bytes are handed over first, so the server is lost well into the load.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
    PgSide side;
    ASSERT_TRUE(side.kill(PQbackendPID(db.pg())));
    int rc = 0;
    // Rows may still be accepted into buffers after the server process is gone, so this keeps
    // sending until one fails, up to a bound. Whether or not a row failed, the end must return -1.
    for (int i = 0; i < 100000 && rc == 0; ++i) rc = DRAVDBBulkRow(b, values, nullptr);
    EXPECT_EQ(DRAVDBBulkEnd(b), -1);
    // Either the server's parting message or libpq's own notice of the lost connection may be the
    // one reported.
    const std::string why = db.error();
    EXPECT_TRUE(contains(why, "server closed the connection unexpectedly") || contains(why, "terminating connection"))
        << why;
    EXPECT_EQ(side.value("SELECT count(*) FROM bulk_lost"), "0");
    side.value("DROP TABLE bulk_lost");
}

}  // namespace
