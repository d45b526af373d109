// SPDX-License-Identifier: MIT
// Bound parameters, prepared statements, result streams, bulk loads and
// connect reasons: one test body for both engines, run against the real
// engines.  What only one engine does is tested in its own suite.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "awkward.h"
#include "bound.h"
#include "capture.h"
#include "engine.h"
#include "owned.h"
#include "pgserver.h"

using namespace dravdb_test;

namespace {

// The fixture gives each case an empty table p (id, v, b), with b in the engine's own binary type,
// and an empty log capture. Cases work on db_ from EngineTest and use the helpers below; those
// that need a second connection call connect() and close it themselves. The public calls follow
// one convention here: 0 is success, -1 a refusal or failure with its reason in DRAVDBErrorGet. A
// fetch from a stream gives -1 at the end of the rows and -2 when it fails.
class Params : public EngineTest {
protected:
    // A fatal failure in the base class only returns from the base's SetUp, so it is asked for
    // here before db_ is used. The logs are cleared last: some cases end by asserting that nothing
    // was logged, and what dropping and creating the table may have logged must not count against
    // them.
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        exec("DROP TABLE IF EXISTS p");
        exec(std::string("CREATE TABLE p (id integer, v text, b ") + engine().blob_type + ")");
        clear_logs();
    }
    // db_ may be null when the base's SetUp failed, hence the test. The drop needs the open
    // connection and so comes before the base's TearDown; its result is not looked at, since the
    // case is already over.
    void TearDown() override {
        if (db_) DRAVDBExecute(db_, "DROP TABLE IF EXISTS p", nullptr);
        EngineTest::TearDown();
    }

    // Runs sql once with the values bound and hands back a result that frees itself. A failure is
    // only an EXPECT, because gtest's ASSERT macros cannot return from a function that yields a
    // value; callers therefore assert the number of rows before they rely on a field.
    Res run(const std::string &sql, const std::vector<Value> &values) {
        Bound b(values);
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteParams(db_, sql.c_str(), b.n(), b.values(), b.lengths(), &r), 0)
            << sql << ": " << DRAVDBErrorGet(db_);
        return Res(r);
    }
    // The condition is appended directly after the table's name, so it has to begin with a space:
    // " WHERE id = 1" gives "SELECT count(*) FROM p WHERE id = 1". Anything but exactly one value
    // gives -1, which equals no count a case expects.
    int count(const char *where = "") {
        auto c = column(std::string("SELECT count(*) FROM p") + where);
        return c.size() == 1 ? std::stoi(c[0]) : -1;
    }
    // DRAVDBParamCount answers for sql as DRAVDBPrepare does: the same n,
    // or -1 with the same reason exactly where Prepare refuses the text;
    // on PostgreSQL without a statement prepared on the server.
    void expect_count_as_prepare(const char *sql) {
        // The caller must hold no prepared statement on db_ when it calls this, or the look at
        // pg_prepared_statements finds that one instead of 0. The order inside matters for the
        // same reason: count first, look at the server next, and prepare only after that.
        SCOPED_TRACE(sql);
        const int n = DRAVDBParamCount(db_, sql);
        // Copied at once, because the query on the server and DRAVDBPrepare both run on db_ and
        // may replace the last error before the two reasons are compared.
        const std::string why = n < 0 ? DRAVDBErrorGet(db_) : "";
        if (!sqlite()) {
            EXPECT_EQ(column("SELECT count(*) FROM pg_prepared_statements"), std::vector<std::string>{"0"})
                << "counting prepares nothing on the server";
        }
        // Stmt frees the statement when the function returns, so calls of this helper in a loop do
        // not leave one behind for the next round to count.
        Stmt st(DRAVDBPrepare(db_, sql));
        if (st) {
            EXPECT_EQ(n, DRAVDBStatementParamCount(st.get()));
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(why, DRAVDBErrorGet(db_));
        }
    }
    // A relation x of the numbers 1..n, in the engine's words.
    std::string series(int n) const {
        // In the SQLite form a row x yields x + 1 only while x < n: for n = 3 the rows are 1, 2
        // and 3, and 3 adds none. The first row is there unconditionally, so n must be at least 1;
        // for 0 SQLite would give one row and generate_series none.
        return sqlite() ? "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                              std::to_string(n) + ") SELECT x FROM c) AS s"
                        : "generate_series(1, " + std::to_string(n) + ") AS s(x)";
    }
};

}  // namespace

// Each awkward value is stored twice in one row, as text in v and as binary in b, and both must
// read back as the same bytes. Rows are written by two paths, prepared and direct, and read back
// only after all the writes.
TEST_P(Params, AwkwardValuesComeBackByteForByte) {
    Stmt insert(DRAVDBPrepare(db_, "INSERT INTO p (id, v, b) VALUES ($1, $2, $3)"));
    ASSERT_NE(insert, nullptr) << DRAVDBErrorGet(db_);
    EXPECT_EQ(DRAVDBStatementParamCount(insert.get()), 3);
    int id = 0;
    // Holds what each id should read back as, in both columns. The value with NULs is left out,
    // since it goes into b alone and is checked by itself at the end.
    std::map<int, std::string> kept;
    for (const AwkwardValue &a : awkward_values()) {
        // Text that is not valid UTF-8 is tried only where the engine keeps it. The skip comes
        // before the id is raised, so the ids stay without gaps and the two ways of inserting go
        // on taking turns.
        if (!a.valid_utf8 && !engine().keeps_invalid_utf8) continue;
        SCOPED_TRACE(a.what);
        ++id;
        const std::string n = std::to_string(id);
        Bound b({text(n), text(a.bytes), blob(a.bytes)});
        // Odd ids through the prepared statement, even ones directly.
        const int rc = id % 2 ? DRAVDBStatementExecute(insert.get(), 3, b.values(), b.lengths(), nullptr)
                              : DRAVDBExecuteParams(db_, "INSERT INTO p (id, v, b) VALUES ($1, $2, $3)", 3, b.values(),
                                                    b.lengths(), nullptr);
        ASSERT_EQ(rc, 0) << DRAVDBErrorGet(db_);
        kept[id] = a.bytes;
    }
    // Binary values keep their NULs.
    const std::string with_nuls("\0a\0\0b\0", 6);
    // The length 6 in the constructor above is needed: the first byte is a NUL, and from the
    // literal alone the string would be empty. Column v is not named in this insert and so reads
    // back as NULL below.
    ++id;
    run("INSERT INTO p (id, b) VALUES ($1, $2)", {text(std::to_string(id)), blob(with_nuls)});
    for (const auto &[i, bytes] : kept) {
        auto r = run("SELECT v, b FROM p WHERE id = $1", {text(std::to_string(i))});
        ASSERT_EQ(DRAVDBNumRows(r.get()), 1) << i;
        EXPECT_EQ(field(r.get(), 0, 0), bytes) << "text of value " << i;
        EXPECT_EQ(field(r.get(), 0, 1), bytes) << "bytes of value " << i;
    }
    auto r = run("SELECT v, b FROM p WHERE id = $1", {text(std::to_string(id))});
    EXPECT_EQ(field(r.get(), 0, 0), std::nullopt);
    EXPECT_EQ(field(r.get(), 0, 1), with_nuls);
    EXPECT_TRUE(take_logs().empty()) << "nothing is logged";
}

TEST_P(Params, PlaceholdersRepeatStandInAnyOrderAndAreTextInsideLiterals) {
    // Only $1 and $2 are parameters here, so two values are the right number. $3 stands in a
    // string literal, $4 in a quoted name, $5 in a block comment and $6 in a line comment that the
    // newline ends. $2 is used twice and takes the same value both times.
    auto r =
        run("SELECT $2 AS a, $1 AS b, $2 AS c, '$3' AS d, 1 AS \"$4\" /* $5 */ -- $6\n", {text("one"), text("two")});
    ASSERT_EQ(DRAVDBNumRows(r.get()), 1);
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "a"), "two");
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "b"), "one");
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "c"), "two");
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "d"), "$3");
    EXPECT_STREQ(DRAVDBFieldName(r.get(), 4), "$4");
    Stmt st(DRAVDBPrepare(db_, "SELECT $2 AS a, $1 AS b, '$7'"));
    ASSERT_NE(st, nullptr);
    // $7 is inside a literal; were it counted, the highest number and so the answer would be 7 and
    // not 2.
    EXPECT_EQ(DRAVDBStatementParamCount(st.get()), 2);
    // Freed before expect_count_as_prepare is called below, which on PostgreSQL expects to find no
    // prepared statement on the server.
    st.reset();
    EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $2 AS a, $1 AS b, '$7'"), 2);
    // Block comments nest on PostgreSQL only: there this is $1 alone, and
    // SQLite cannot compile it.
    for (const char *sql : {"SELECT $2 AS a, $1 AS b, $2 AS c, '$3' AS d, 1 AS \"$4\" /* $5 */ -- $6\n", "SELECT 1",
                            "SELECT $2::int + $1::int", "SELECT $1;", "; SELECT $1", "SELECT $1; -- $2 after the end",
                            "SELECT $1 /* $2 /* nested */ $3 */"})
        expect_count_as_prepare(sql);
    EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $1 /* $2 /* nested */ $3 */"), sqlite() ? -1 : 1);

    // $01 is $1, as the server reads it; $0 is no parameter on either.
    r = run("SELECT $01 AS a, $002 AS b, $1 AS c", {text("one"), text("two")});
    ASSERT_EQ(DRAVDBNumRows(r.get()), 1);
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "a"), "one");
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "b"), "two");
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "c"), "one");
    // Leading zeros do not make a new parameter: $01 and $1 above took the same value, and the
    // highest number is 2.
    expect_count_as_prepare("SELECT $01 AS a, $002 AS b");
    EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $01 AS a, $002 AS b"), 2);
    const char *one[] = {"x"};
    // Tried with no value and with one, so that $0 is seen to be refused whichever number of
    // values the caller thinks it needs. Only the presence of a reason is checked, not its
    // wording.
    for (int n : {0, 1}) {
        EXPECT_EQ(DRAVDBExecuteParams(db_, "SELECT $0 AS zero", n, one, nullptr, nullptr), -1) << n;
        EXPECT_STRNE(DRAVDBErrorGet(db_), "") << n;
    }
    take_logs();
}

// Each text goes through direct execution, prepare and count, which must agree on the reason. The
// table p stays empty all through, which is how the case sees that a refusal came before any row
// was written.
TEST_P(Params, RefusedTextsRunNothingAndSayWhy) {
    struct Case {
        const char *sql;
        int nparams;
        const char *reason;
        bool sqlite_only;
    };
    // The number of parameters is the highest $n and not the number of uses: "$1 || $1" has 1. The
    // last five texts use forms that SQLite itself accepts as parameters, so there the library has
    // to refuse them by name; on PostgreSQL they are no parameters at all and the fixed reason
    // does not apply.
    const Case cases[] = {
        {"INSERT INTO p (id, v) VALUES ($1, $2)", 1, "the statement has 2 parameters but 1 value was given", false},
        {"INSERT INTO p (v) VALUES ($1 || $1)", 2, "the statement has 1 parameter but 2 values were given", false},
        {"INSERT INTO p (id) VALUES (7)", 1, "the statement has 0 parameters but 1 value was given", false},
        {"INSERT INTO p (id) VALUES ($1); INSERT INTO p (id) VALUES ($1)", 1, "the text holds more than one statement",
         false},
        {"INSERT INTO p (id) VALUES (?)", 1, "parameter ? is not of the form $1 ... $n", true},
        {"INSERT INTO p (id) VALUES (?1)", 1, "parameter ?1 is not of the form $1 ... $n", true},
        {"INSERT INTO p (id) VALUES (:a)", 1, "parameter :a is not of the form $1 ... $n", true},
        {"INSERT INTO p (id) VALUES (@a)", 1, "parameter @a is not of the form $1 ... $n", true},
        {"INSERT INTO p (id) VALUES ($a)", 1, "parameter $a is not of the form $1 ... $n", true},
    };
    const char *values[] = {"1", "2"};
    for (const Case &c : cases) {
        if (c.sqlite_only && !sqlite()) continue;
        SCOPED_TRACE(c.sql);
        // Starts as a pointer that is not null, so that finding nullptr afterwards proves the
        // failing call wrote to it. It is only compared, never read through; the later loop sets
        // it up the same way before each call.
        DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(&values);
        EXPECT_EQ(DRAVDBExecuteParams(db_, c.sql, c.nparams, values, nullptr, &r), -1);
        EXPECT_EQ(r, nullptr);
        EXPECT_STREQ(DRAVDBErrorGet(db_), c.reason);
        // DRAVDBPrepare is not told how many values will come, so a text whose only trouble is
        // their number is prepared, and the refusal comes from the execute. A text with two
        // statements, or with a parameter of another form, is refused here already, with the same
        // reason.
        DRAVDBStatement *st = DRAVDBPrepare(db_, c.sql);
        if (st) {
            EXPECT_EQ(DRAVDBStatementExecute(st, c.nparams, values, nullptr, nullptr), -1);
            EXPECT_STREQ(DRAVDBErrorGet(db_), c.reason);
            // Must come before expect_count_as_prepare, which looks for statements left on the
            // server.
            DRAVDBStatementFree(st);
        } else {
            EXPECT_STREQ(DRAVDBErrorGet(db_), c.reason);
        }
        expect_count_as_prepare(c.sql);
        // The insert of the literal 7 is valid SQL by itself, so a row would turn up here if the
        // number of values were checked only after running it.
        EXPECT_EQ(count(), 0) << "nothing ran";
    }
    // A text without a statement is refused by every call that runs one,
    // as a syntax error.
    for (const char *sql : {"", "   ", "-- only a comment", "/* c */ ;", ";", " ; ;\n"}) {
        SCOPED_TRACE(std::string("\"") + sql + "\"");
        DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(&values);
        EXPECT_EQ(DRAVDBExecuteParams(db_, sql, 0, nullptr, nullptr, &r), -1);
        EXPECT_EQ(r, nullptr);
        EXPECT_STREQ(DRAVDBErrorGet(db_), "the text holds no statement");
        EXPECT_STREQ(DRAVDBErrorSQLState(db_), "42601");
        // Set back to a pointer that is not null, because the call before has just cleared it and
        // the check on DRAVDBExecuteStream would otherwise prove nothing.
        r = reinterpret_cast<DRAVDBResult *>(&values);
        EXPECT_EQ(DRAVDBExecuteStream(db_, sql, 0, nullptr, nullptr, &r), -1);
        EXPECT_EQ(r, nullptr);
        EXPECT_STREQ(DRAVDBErrorGet(db_), "the text holds no statement");
        EXPECT_STREQ(DRAVDBErrorSQLState(db_), "42601");
        EXPECT_EQ(DRAVDBPrepare(db_, sql), nullptr);
        EXPECT_STREQ(DRAVDBErrorGet(db_), "the text holds no statement");
        EXPECT_STREQ(DRAVDBErrorSQLState(db_), "42601");
    }

    // SQLite compiles the text to count, and so knows the schema; the
    // server is not asked.
    if (sqlite()) {
        for (const char *sql : {"SELECT $1 FROM nosuch", "SELECT '$1", "", "-- $1"}) expect_count_as_prepare(sql);
        EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $1 FROM nosuch"), -1);
        EXPECT_STREQ(DRAVDBErrorGet(db_), "no such table: nosuch");
    } else {
        // The same text that SQLite refuses for its missing table has a count on PostgreSQL, where
        // the text alone decides.
        EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $1 FROM nosuch"), 1);
    }
    EXPECT_EQ(DRAVDBParamCount(nullptr, "SELECT 1"), -1);
    EXPECT_EQ(DRAVDBParamCount(db_, nullptr), -1);
    EXPECT_EQ(DRAVDBExecuteParams(nullptr, "SELECT 1", 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(DRAVDBExecuteParams(db_, nullptr, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(DRAVDBPrepare(nullptr, "SELECT 1"), nullptr);
    EXPECT_EQ(DRAVDBPrepare(db_, nullptr), nullptr);
    EXPECT_EQ(DRAVDBStatementParamCount(nullptr), -1);
    EXPECT_EQ(DRAVDBStatementExecute(nullptr, 0, nullptr, nullptr, nullptr), -1);
    DRAVDBStatementFree(nullptr);
    EXPECT_TRUE(take_logs().empty()) << "refusals are not logged";

    if (!sqlite()) {
        // Not a word goes to the server: the count is had also inside a
        // failed transaction, where the server answers every statement
        // with an error.
        ASSERT_EQ(DRAVDBTransBegin(db_), 0);
        // The division by zero puts the transaction into PostgreSQL's failed state, which the next
        // two lines tell apart: the count still answers 2, while DRAVDBPrepare needs the server
        // and gets nothing.
        EXPECT_EQ(DRAVDBExecute(db_, "SELECT 1 / 0", nullptr), -1);
        EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $2, $1"), 2);
        EXPECT_EQ(DRAVDBPrepare(db_, "SELECT $2, $1"), nullptr);
        // Ends the failed transaction; until then the server would also refuse the DROP TABLE in
        // TearDown.
        EXPECT_EQ(DRAVDBTransRollback(db_), 0);
        take_logs();
    }
}

// A null pointer means NULL whatever its length says. With a pointer that is not null, length -1
// means text up to its terminating NUL, and 0 or more means that many bytes of binary. An empty
// string is therefore empty text with -1 and empty binary with 0.
TEST_P(Params, NullEmptyTextAndBinaryAreDistinct) {
    const char *insert = "INSERT INTO p (id, v, b) VALUES ($1, $2, $3)";
    const char *first[] = {"1", nullptr, ""};
    const int first_lengths[] = {-1, -1, 0};  // NULL text, empty binary
    ASSERT_EQ(DRAVDBExecuteParams(db_, insert, 3, first, first_lengths, nullptr), 0) << DRAVDBErrorGet(db_);
    const char *second[] = {"2", "", nullptr};
    const int second_lengths[] = {-1, -1, 0};  // empty text, NULL binary (a NULL is NULL whatever its length)
    ASSERT_EQ(DRAVDBExecuteParams(db_, insert, 3, second, second_lengths, nullptr), 0) << DRAVDBErrorGet(db_);
    // The text uses $1, $2 and $4 but not $3. A gap does not lower the count, so three values are
    // one too few and no third row is stored.
    EXPECT_EQ(
        DRAVDBExecuteParams(db_, "INSERT INTO p (id, v, b) VALUES ($1, $2, $4)", 3, first, first_lengths, nullptr), -1)
        << "n is the highest number used: four";
    auto r = run("SELECT v, b FROM p ORDER BY id", {});
    ASSERT_EQ(DRAVDBNumRows(r.get()), 2);
    EXPECT_EQ(field(r.get(), 0, 0), std::nullopt);
    EXPECT_EQ(field(r.get(), 0, 1), std::string()) << "an empty binary value is not NULL";
    EXPECT_EQ(field(r.get(), 1, 0), std::string()) << "an empty text is not NULL";
    EXPECT_EQ(field(r.get(), 1, 1), std::nullopt);
    // The result has rows 0 and 1 and columns 0 and 1, so index 2 lies just past the end, first as
    // the row and then as the column. -1 is the answer for both, as it is for no result at all.
    EXPECT_EQ(DRAVDBFieldLength(r.get(), 2, 0), -1);
    EXPECT_EQ(DRAVDBFieldLength(r.get(), 0, 2), -1);
    EXPECT_EQ(DRAVDBFieldLength(nullptr, 0, 0), -1);
}

TEST_P(Params, PreparedStatementsRunThousandsOfTimes) {
    Stmt insert(DRAVDBPrepare(db_, "INSERT INTO p (id, v) VALUES ($1, $2)"));
    ASSERT_NE(insert, nullptr) << DRAVDBErrorGet(db_);
    // One transaction around all the inserts. Without it SQLite would commit each of the 5000 rows
    // by itself, which is far slower on a database file.
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    for (int i = 0; i < 5000; ++i) {
        // The array of values holds only pointers into these two strings, so they have to live
        // until the execute has returned.
        const std::string id = std::to_string(i), v = "v" + id;
        const char *values[] = {id.c_str(), v.c_str()};
        ASSERT_EQ(DRAVDBStatementExecute(insert.get(), 2, values, nullptr, nullptr), 0) << DRAVDBErrorGet(db_);
    }
    ASSERT_EQ(DRAVDBTransCommit(db_), 0);
    EXPECT_EQ(count(), 5000);
    Stmt select(DRAVDBPrepare(db_, "SELECT v FROM p WHERE id = $1"));
    ASSERT_NE(select, nullptr);
    // Every seventh id from 0 to 4998, which makes 715 runs of the one statement, each with a
    // result of its own that has to be freed.
    for (int i = 0; i < 5000; i += 7) {
        const std::string id = std::to_string(i);
        const char *values[] = {id.c_str()};
        DRAVDBResult *r = nullptr;
        ASSERT_EQ(DRAVDBStatementExecute(select.get(), 1, values, nullptr, &r), 0);
        ASSERT_EQ(DRAVDBNumRows(r), 1);
        EXPECT_EQ(std::string(DRAVDBFetchField(r, 0, "v")), "v" + id);
        DRAVDBFreeResult(r);
    }
    // A result of a statement is an ordinary result: affected rows too.
    const char *values[] = {"1", "changed"};
    DRAVDBResult *r = nullptr;
    // $2 comes first in the text, yet the values are given in the order of their numbers: $1 is
    // "1" and $2 is "changed". The condition becomes id < 1 + 9, which holds for the ids 0 to 9,
    // so ten rows are affected.
    ASSERT_EQ(DRAVDBExecuteParams(db_, "UPDATE p SET v = $2 WHERE id < $1 + 9", 2, values, nullptr, &r), 0);
    EXPECT_EQ(DRAVDBAffectedRows(db_, r), 10);
    DRAVDBFreeResult(r);
    // Freeing a statement leaves the last error for the caller to read.
    exec("DROP TABLE IF EXISTS once");
    exec("CREATE TABLE once (id integer PRIMARY KEY)");
    Stmt once(DRAVDBPrepare(db_, "INSERT INTO once (id) VALUES ($1)"));
    ASSERT_NE(once, nullptr) << DRAVDBErrorGet(db_);
    // The values of the UPDATE are used again, but a count of 1 passes only the "1". The first run
    // stores it, and the second breaks the primary key and so leaves an error to look at.
    EXPECT_EQ(DRAVDBStatementExecute(once.get(), 1, values, nullptr, nullptr), 0);
    EXPECT_EQ(DRAVDBStatementExecute(once.get(), 1, values, nullptr, nullptr), -1);
    // Kept as a copy, because the text behind DRAVDBErrorGet is read again after the statement has
    // been freed and the two are compared.
    const std::string why = DRAVDBErrorGet(db_);
    EXPECT_NE(why, "");
    once.reset();
    EXPECT_EQ(DRAVDBErrorGet(db_), why);
    dravdb_test::clear_logs();
    exec("DROP TABLE once");
}

// Statements and streams are handles that outlive their connection. After the close they no longer
// reach the engine, but what the library had already learned, such as counts and column names, can
// still be read, and the caller still has to free them.
TEST_P(Params, ClosingTheConnectionReleasesItsStatements) {
    DRAVDBHandle *other = connect();
    ASSERT_NE(other, nullptr);
    DRAVDBStatement *a = DRAVDBPrepare(other, "INSERT INTO p (id) VALUES ($1)");
    DRAVDBStatement *b = DRAVDBPrepare(other, "SELECT id FROM p WHERE id > $1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const char *one[] = {"1"};
    // Runs outside a transaction, so the row is committed at once and survives the close. It is
    // one of the two rows counted at the end.
    ASSERT_EQ(DRAVDBStatementExecute(a, 1, one, nullptr, nullptr), 0);
    // A stream part-way keeps its columns past the close; its rows end.
    const std::string rows = "SELECT x AS \"Num\", 'y' AS label FROM " + series(1000);
    DRAVDBResult *stream = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(other, rows.c_str(), 0, nullptr, nullptr, &stream), 0) << DRAVDBErrorGet(other);
    int row = -1;
    // Reads one row of 1000, so that the stream is still open when its connection is closed.
    ASSERT_EQ(DRAVDBFetchRow(stream, &row), 0);
    DRAVDBClose(other);
    EXPECT_EQ(DRAVDBStatementExecute(a, 1, one, nullptr, nullptr), -1);
    EXPECT_EQ(DRAVDBStatementParamCount(b), 1);
    // -2 and not -1: the rows were cut off by the close, and a caller must not take that for the
    // regular end of the result.
    EXPECT_EQ(DRAVDBFetchRow(stream, &row), -2);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(stream, 0, 0), nullptr);
    EXPECT_EQ(DRAVDBNumFields(stream), 2);
    EXPECT_STREQ(DRAVDBFieldName(stream, 0), "Num");
    EXPECT_STREQ(DRAVDBFieldName(stream, 1), "label");
    EXPECT_EQ(DRAVDBFieldIndex(stream, "label"), 1);
    // A stream knows its number of rows only after the last one has been read, which did not
    // happen here.
    EXPECT_EQ(DRAVDBNumRows(stream), -1);
    DRAVDBFreeResult(stream);
    DRAVDBStatementFree(a);
    DRAVDBStatementFree(b);
    // The engine's side is gone: the database is not held busy.
    exec("INSERT INTO p (id) VALUES (2)");
    EXPECT_EQ(count(), 2);
}

TEST_P(Params, LastInsertIdAndQuotedIdentifiers) {
    exec("DROP TABLE IF EXISTS \"odd \"\"name\"");
    exec(sqlite() ? "CREATE TABLE \"odd \"\"name\" (id INTEGER PRIMARY KEY, v text)"
                  : "CREATE TABLE \"odd \"\"name\" (id serial PRIMARY KEY, v text)");
    // A connection of its own, because the last id belongs to the connection that made the insert,
    // and this one has made none yet.
    DRAVDBHandle *fresh = connect();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(DRAVDBLastInsertId(fresh), -1);
    EXPECT_STRNE(DRAVDBErrorGet(fresh), "");
    char *table = DRAVDBQuoteIdentifierEX(fresh, "odd \"name");
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table, "\"odd \"\"name\"");
    const std::string insert = std::string("INSERT INTO ") + table + " (v) VALUES ($1)";
    const char *v[] = {"x"};
    // Asked inside a transaction, before there is an id, it leaves the
    // transaction as good as it was.
    ASSERT_EQ(DRAVDBTransBegin(fresh), 0);
    // On PostgreSQL a statement that fails spoils the open transaction, and the inserts that
    // follow would then be refused. That they succeed shows that asking too early did no such
    // harm.
    EXPECT_EQ(DRAVDBLastInsertId(fresh), -1);
    EXPECT_STRNE(DRAVDBErrorGet(fresh), "");
    ASSERT_EQ(DRAVDBExecuteParams(fresh, insert.c_str(), 1, v, nullptr, nullptr), 0) << DRAVDBErrorGet(fresh);
    ASSERT_EQ(DRAVDBExecuteParams(fresh, insert.c_str(), 1, v, nullptr, nullptr), 0);
    // The table is new and numbers its rows from 1, so the second insert has id 2. The commit
    // afterwards does not make the connection forget it.
    EXPECT_EQ(DRAVDBLastInsertId(fresh), 2);
    ASSERT_EQ(DRAVDBTransCommit(fresh), 0) << DRAVDBErrorGet(fresh);
    EXPECT_EQ(DRAVDBLastInsertId(fresh), 2);
    // The quoted name is allocated for the caller, who gives it back with std::free and not
    // through a call of the library.
    std::free(table);
    DRAVDBClose(fresh);
    exec("DROP TABLE \"odd \"\"name\"");

    struct {
        const char *name, *quoted;
    } const cases[] = {
        {"a", "\"a\""}, {"a\"b", "\"a\"\"b\""}, {"", "\"\""}, {"\"", "\"\"\"\""}, {"x y.z", "\"x y.z\""}};
    // DRAVDBQuoteIdentifierEX2 needs only the engine's type, DRAVDBQuoteIdentifierEX an open
    // handle; both must give the same text. Quotes are put around the name and each quote inside
    // is doubled, so a name that is one quote character becomes four.
    for (const auto &c : cases) {
        char *q = DRAVDBQuoteIdentifierEX2(engine().type, c.name);
        EXPECT_STREQ(q, c.quoted);
        std::free(q);
        q = DRAVDBQuoteIdentifierEX(db_, c.name);
        EXPECT_STREQ(q, c.quoted);
        std::free(q);
    }
    EXPECT_EQ(DRAVDBQuoteIdentifierEX2(engine().type, nullptr), nullptr);
    EXPECT_EQ(DRAVDBQuoteIdentifierEX2(7, "a"), nullptr);
    EXPECT_EQ(DRAVDBQuoteIdentifierEX(nullptr, "a"), nullptr);
    EXPECT_EQ(DRAVDBLastInsertId(nullptr), -1);
}

// Row 1 comes before both savepoints, row 2 after the first and row 3 after the second. Releasing
// the second keeps row 3 as part of the first, and rolling back to the first then undoes rows 2
// and 3 together. The name with a space and quotes works only if the calls quote it.
TEST_P(Params, SavepointsNestInsideATransaction) {
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO p (id) VALUES (1)");
    ASSERT_EQ(DRAVDBSavepoint(db_, "first \"one\""), 0) << DRAVDBErrorGet(db_);
    exec("INSERT INTO p (id) VALUES (2)");
    ASSERT_EQ(DRAVDBSavepoint(db_, "second"), 0);
    exec("INSERT INTO p (id) VALUES (3)");
    ASSERT_EQ(DRAVDBSavepointRelease(db_, "second"), 0);
    ASSERT_EQ(DRAVDBSavepointRollback(db_, "first \"one\""), 0);
    // Rolling back to a savepoint does not remove it, so it is still there to be released.
    ASSERT_EQ(DRAVDBSavepointRelease(db_, "first \"one\""), 0);
    ASSERT_EQ(DRAVDBTransCommit(db_), 0);
    EXPECT_EQ(column("SELECT id FROM p ORDER BY id"), std::vector<std::string>{"1"});
    EXPECT_EQ(DRAVDBSavepoint(nullptr, "x"), -1);
    take_logs();
}

// The savepoint calls refuse, before anything is sent, a missing or empty
// name, a name of the library's own, and any use outside a transaction;
// inside one, a refusal leaves the transaction as good as it was.
TEST_P(Params, SavepointCallsRefuseWhatCannotWork) {
    using Call = int (*)(DRAVDBHandle *, const char *);
    const struct {
        const char *what;
        Call call;
    } calls[] = {{"Savepoint", DRAVDBSavepoint},
                 {"SavepointRelease", DRAVDBSavepointRelease},
                 {"SavepointRollback", DRAVDBSavepointRollback}};
    struct Case {
        const char *name;
        bool in_transaction;
        const char *reason;
        const char *sqlstate;
    };
    // "DRAVDB_SP_x" shows that the reserved prefix is matched without regard to case. The last row
    // breaks two rules at once, with no name and no transaction, and expects the reason about the
    // name, so the name is checked first.
    const Case cases[] = {
        {"", true, "a savepoint needs a name", "42601"},
        {nullptr, true, "a savepoint needs a name", "42601"},
        {"dravdb_sp_1", true, "savepoint names that begin with dravdb_sp_ are the library's own", "42939"},
        {"DRAVDB_SP_x", true, "savepoint names that begin with dravdb_sp_ are the library's own", "42939"},
        {"s", false, "a savepoint can only be used inside a transaction", "25P01"},
        {"", false, "a savepoint needs a name", "42601"},
    };
    for (const Case &c : cases) {
        for (const auto &call : calls) {
            SCOPED_TRACE(std::string(call.what) + "(" + (c.name ? c.name : "NULL") + ")" +
                         (c.in_transaction ? " in a transaction" : ""));
            // Each round has a transaction of its own, with one row before the refused call and
            // one after it. Both are kept only if the refusal neither ended the transaction nor
            // spoiled it.
            if (c.in_transaction) {
                ASSERT_EQ(DRAVDBTransBegin(db_), 0);
                exec("INSERT INTO p (id) VALUES (1)");
            }
            EXPECT_EQ(call.call(db_, c.name), -1);
            EXPECT_STREQ(DRAVDBErrorGet(db_), c.reason);
            EXPECT_STREQ(DRAVDBErrorSQLState(db_), c.sqlstate);
            EXPECT_EQ(DRAVDBTransActive(db_), c.in_transaction ? 1 : 0) << "no transaction was opened";
            if (c.in_transaction) {
                exec("INSERT INTO p (id) VALUES (2)");  // the transaction goes on
                ASSERT_EQ(DRAVDBTransCommit(db_), 0) << DRAVDBErrorGet(db_);
            }
        }
    }
    // Four of the six cases run inside a transaction, each with three calls, and each of those
    // rounds commits two rows: 2 * 3 * 4 = 24.
    EXPECT_EQ(count(), 2 * 3 * 4);
    EXPECT_TRUE(take_logs().empty()) << "nothing was sent";
}

// ---- Streams -----------------------------------------------------------

TEST_P(Params, AStreamGivesTheWholeResultRowForRow) {
    // The rows give v a value, a NULL and an empty text, and the update below puts a NUL in the
    // middle of b, so the stream is compared with the whole result on the fields that are easiest
    // to confuse.
    exec("INSERT INTO p (id, v) VALUES (1, 'a'), (2, NULL), (3, '')");
    const char *bytes = "x\0y";
    const char *values[] = {bytes};
    const int lengths[] = {3};
    ASSERT_EQ(DRAVDBExecuteParams(db_, "UPDATE p SET b = $1 WHERE id = 3", 1, values, lengths, nullptr), 0);
    // Two columns differ in their names only by case, "V" and v. The lookups by name below must
    // answer for the stream as they do for the whole result.
    const char *sql = "SELECT id, v AS \"V\", b, v FROM p WHERE id >= $1 ORDER BY id";
    const char *from[] = {"1"};
    DRAVDBResult *whole = nullptr, *stream = nullptr;
    ASSERT_EQ(DRAVDBExecuteParams(db_, sql, 1, from, nullptr, &whole), 0);
    ASSERT_EQ(DRAVDBExecuteStream(db_, sql, 1, from, nullptr, &stream), 0) << DRAVDBErrorGet(db_);
    ASSERT_EQ(DRAVDBNumFields(stream), 4) << "columns are known before the first row";
    for (int k = 0; k < 4; ++k) EXPECT_STREQ(DRAVDBFieldName(stream, k), DRAVDBFieldName(whole, k));
    EXPECT_EQ(DRAVDBNumRows(stream), -1);
    int row, n = 0;
    // n is the row's place in the whole result, while row is the number that the stream gives for
    // its current row and the one to fetch its fields with.
    while (DRAVDBFetchRow(stream, &row) == 0) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(field(stream, row, k), field(whole, n, k)) << n << "," << k;
        for (const char *name : {"id", "V", "v"})
            EXPECT_STREQ(DRAVDBFetchField(stream, row, name), DRAVDBFetchField(whole, n, name)) << name;
        EXPECT_EQ(DRAVDBFetchFieldByIndex(stream, row + 1, 0), nullptr) << "only the current row";
        // A stream cannot go back. If this call rewound it, the loop would see the first row again
        // and n would pass 3.
        DRAVDBSetRowCursor(stream, 0);
        ++n;
    }
    EXPECT_EQ(n, 3);
    // Before the first fetch this was -1; once the end has been reached the number of rows is
    // known. Fetching again goes on answering that the rows have ended.
    EXPECT_EQ(DRAVDBNumRows(stream), 3);
    EXPECT_EQ(DRAVDBFetchRow(stream, &row), -1);
    DRAVDBFreeResult(stream);
    DRAVDBFreeResult(whole);

    // An empty stream names its columns.
    const char *none[] = {"99"};
    ASSERT_EQ(DRAVDBExecuteStream(db_, sql, 1, none, nullptr, &stream), 0);
    EXPECT_EQ(DRAVDBNumFields(stream), 4);
    EXPECT_STREQ(DRAVDBFieldName(stream, 1), "V");
    EXPECT_EQ(DRAVDBFetchRow(stream, &row), -1);
    EXPECT_EQ(DRAVDBNumRows(stream), 0);
    DRAVDBFreeResult(stream);
    EXPECT_EQ(DRAVDBExecuteStream(db_, nullptr, 0, nullptr, nullptr, &stream), -1);
    EXPECT_EQ(DRAVDBExecuteStream(db_, sql, 1, from, nullptr, nullptr), -1);
}

// A stream holds its connection until it ends or is freed, so each insert after a stream also
// checks that the connection was let go: once after ten rows of many, once after an error.
TEST_P(Params, AStreamFreedEarlyOrFailingPartWayLeavesTheConnectionUsable) {
    DRAVDBResult *stream = nullptr;
    const std::string all = "SELECT x FROM " + series(100000);
    ASSERT_EQ(DRAVDBExecuteStream(db_, all.c_str(), 0, nullptr, nullptr, &stream), 0) << DRAVDBErrorGet(db_);
    int row;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(DRAVDBFetchRow(stream, &row), 0);
    DRAVDBFreeResult(stream);
    exec("INSERT INTO p (id) VALUES (1)");
    EXPECT_EQ(count(), 1);

    // An error at row 5000 of 10000.
    const std::string failing = sqlite()
                                    ? "SELECT CASE WHEN x = 5000 THEN json('not json') ELSE x END FROM " + series(10000)
                                    : "SELECT 1 / (x - 5000) FROM " + series(10000);
    // Opening succeeds, because the expression fails only when x reaches 5000: SQLite is given
    // malformed JSON there and PostgreSQL a division by 5000 - 5000 = 0. The failure therefore
    // comes from a fetch.
    ASSERT_EQ(DRAVDBExecuteStream(db_, failing.c_str(), 0, nullptr, nullptr, &stream), 0) << DRAVDBErrorGet(db_);
    int rc, rows = 0;
    while ((rc = DRAVDBFetchRow(stream, &row)) == 0) ++rows;
    EXPECT_EQ(rc, -2);
    // At most the 4999 rows before the failing one can arrive. The exact number is left open, so
    // an engine may give fewer before it reports the error.
    EXPECT_LT(rows, 5000);
    EXPECT_STRNE(DRAVDBErrorGet(db_), "");
    DRAVDBFreeResult(stream);
    exec("INSERT INTO p (id) VALUES (2)");
    EXPECT_EQ(count(), 2);
    take_logs();
}

// ---- Bulk loads ------------------------------------------------------------

TEST_P(Params, ABulkLoadKeepsEveryValueExactly) {
    const char *columns[] = {"id", "v", "b"};
    DRAVDBBulk *bulk = DRAVDBBulkBegin(db_, "p", 3, columns);
    ASSERT_NE(bulk, nullptr) << DRAVDBErrorGet(db_);
    std::map<int, std::optional<std::string>> texts;
    int id = 0;
    std::vector<std::string> samples;
    for (const AwkwardValue &a : awkward_values())
        if (a.valid_utf8 || engine().keeps_invalid_utf8) samples.push_back(a.bytes);
    // These texts mean something in the text format of PostgreSQL's COPY: \N is NULL, \. ends the
    // data, and tabs and line ends separate fields and rows. They must arrive as plain text, and
    // "\N" above all must not turn into NULL.
    samples.insert(samples.end(), {"\\N", "\\\\N", "a\tb", "\r\n", "\\."});
    std::string all_bytes;
    // One binary value with each byte from 0 to 255 once. It holds a NUL, so its length of 256 is
    // passed along with it below.
    for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
    for (const std::string &s : samples) {
        const std::string n = std::to_string(++id);
        const char *values[] = {n.c_str(), s.c_str(), all_bytes.data()};
        const int lengths[] = {-1, -1, 256};
        ASSERT_EQ(DRAVDBBulkRow(bulk, values, lengths), 0) << DRAVDBErrorGet(db_);
        texts[id] = s;
    }
    const std::string n = std::to_string(++id);
    // Without an array of lengths the values are taken as text, and a null pointer is still NULL.
    // This row checks that real NULLs stay apart from the sample that only spells "\N".
    const char *nulls[] = {n.c_str(), nullptr, nullptr};
    ASSERT_EQ(DRAVDBBulkRow(bulk, nulls, nullptr), 0);
    texts[id] = std::nullopt;
    // Ending the load gives the number of rows loaded. The ids were counted up from 1, one to a
    // row, so the last id is that number.
    EXPECT_EQ(DRAVDBBulkEnd(bulk), id);
    for (const auto &[i, stored] : texts) {
        auto r = run("SELECT v, b FROM p WHERE id = $1", {text(std::to_string(i))});
        ASSERT_EQ(DRAVDBNumRows(r.get()), 1) << i;
        EXPECT_EQ(field(r.get(), 0, 0), stored) << i;
        EXPECT_EQ(field(r.get(), 0, 1), stored ? std::optional<std::string>(all_bytes) : std::nullopt) << i;
    }
}

TEST_P(Params, AFailingRowLoadsNothing) {
    exec("DROP TABLE IF EXISTS q");
    exec("CREATE TABLE q (id integer PRIMARY KEY, v text NOT NULL)");
    const char *columns[] = {"id", "v"};
    DRAVDBBulk *bulk = DRAVDBBulkBegin(db_, "q", 2, columns);
    ASSERT_NE(bulk, nullptr) << DRAVDBErrorGet(db_);
    int failed_at = 0;
    // Row 1500 is given the id 7, which row 7 already has. The loop stops at the first refused
    // row; if none is refused it sends all 2000 and leaves the error to DRAVDBBulkEnd.
    for (int i = 1; i <= 2000 && !failed_at; ++i) {
        const std::string id = std::to_string(i == 1500 ? 7 : i);
        const char *values[] = {id.c_str(), "x"};
        if (DRAVDBBulkRow(bulk, values, nullptr) != 0) failed_at = i;
    }
    // SQLite sees the duplicate within a few dozen rows (rows wait to be
    // inserted many at a time); PostgreSQL's COPY may only say so at the
    // end.
    const long long loaded = DRAVDBBulkEnd(bulk);
    EXPECT_EQ(loaded, -1);
    // The reason names the offending row by its place in the load, also when the engine noticed it
    // only some rows later or at the end.
    EXPECT_NE(std::string(DRAVDBErrorGet(db_)).find("row 1500"), std::string::npos) << DRAVDBErrorGet(db_);
    EXPECT_STREQ(DRAVDBErrorSQLState(db_), "23505");
    EXPECT_EQ(column("SELECT count(*) FROM q"), std::vector<std::string>{"0"});
    // Holds only where a row call reported the failure. It cannot come before row 1500, and the
    // upper bound allows fewer than 100 further rows to be taken before the duplicate is noticed.
    if (failed_at) {
        EXPECT_GE(failed_at, 1500);
        EXPECT_LT(failed_at, 1600);
    }

    // Abort loads nothing; a row after a failure fails.
    bulk = DRAVDBBulkBegin(db_, "q", 2, columns);
    ASSERT_NE(bulk, nullptr);
    const char *row[] = {"1", "a"};
    ASSERT_EQ(DRAVDBBulkRow(bulk, row, nullptr), 0);
    DRAVDBBulkAbort(bulk);
    EXPECT_EQ(column("SELECT count(*) FROM q"), std::vector<std::string>{"0"});
    bulk = DRAVDBBulkBegin(db_, "q", 2, columns);
    ASSERT_NE(bulk, nullptr);
    const char *bad[] = {"1", nullptr};  // NOT NULL
    // The result is kept and not asserted, because an engine may take the bad row now and refuse
    // it at the end. Either way DRAVDBBulkEnd has to be called and gives -1 with the NOT NULL
    // violation.
    const int first = DRAVDBBulkRow(bulk, bad, nullptr);
    if (first != 0) {
        EXPECT_EQ(DRAVDBBulkRow(bulk, row, nullptr), -1) << "the load has ended";
    }
    EXPECT_EQ(DRAVDBBulkEnd(bulk), -1);
    EXPECT_STRNE(DRAVDBErrorGet(db_), "");
    EXPECT_STREQ(DRAVDBErrorSQLState(db_), "23502");
    EXPECT_EQ(column("SELECT count(*) FROM q"), std::vector<std::string>{"0"});
    // A load of no rows loads 0.
    EXPECT_EQ(DRAVDBBulkEnd(DRAVDBBulkBegin(db_, "q", 2, columns)), 0) << DRAVDBErrorGet(db_);
    // A column named twice is refused before anything is loaded.
    const char *twice[] = {"id", "v", "id"};
    EXPECT_EQ(DRAVDBBulkBegin(db_, "q", 3, twice), nullptr);
    EXPECT_NE(std::string(DRAVDBErrorGet(db_)).find("column \"id\" specified more than once"), std::string::npos)
        << DRAVDBErrorGet(db_);
    EXPECT_STREQ(DRAVDBErrorSQLState(db_), "42701");
    // The refused load must not leave a transaction open on the connection.
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    EXPECT_EQ(DRAVDBBulkBegin(db_, nullptr, 2, columns), nullptr);
    EXPECT_EQ(DRAVDBBulkBegin(db_, "q", 0, columns), nullptr);
    EXPECT_EQ(DRAVDBBulkBegin(nullptr, "q", 2, columns), nullptr);
    EXPECT_EQ(DRAVDBBulkEnd(nullptr), -1);
    DRAVDBBulkAbort(nullptr);
    exec("DROP TABLE q");
    take_logs();
}

// Inside the caller's transaction a load is a step of its own: a row that
// fails, a load refused at its start and an abort undo only the load, and
// the transaction goes on to commit what came before and after.
TEST_P(Params, InsideATransactionALoadUndoesOnlyItself) {
    exec("DROP TABLE IF EXISTS q");
    exec("CREATE TABLE q (id integer PRIMARY KEY, v text NOT NULL)");
    const char *columns[] = {"id", "v"};
    const char *nosuch[] = {"id", "nosuch"};
    // Row 1 is written before the load and its key is taken, so "again" breaks the primary key;
    // "fresh" is a good row of the load itself, and null_v breaks NOT NULL.
    const char *first[] = {"1", "before"}, *again[] = {"1", "again"}, *fresh[] = {"2", "load"},
               *null_v[] = {"3", nullptr};
    enum class Ending { kFailingRow, kNullRow, kRefusedBegin, kAbort, kEnd };
    for (const Ending ending :
         {Ending::kFailingRow, Ending::kNullRow, Ending::kRefusedBegin, Ending::kAbort, Ending::kEnd}) {
        // Indexed by the value of the enum, so the names have to stay in the order of the
        // enumerators.
        constexpr const char *kEndings[] = {"a failing row", "a NULL row", "a refused begin", "an abort", "an end"};
        SCOPED_TRACE(kEndings[static_cast<int>(ending)]);
        // Each round commits its rows, and the next one inserts the ids 1 and 4 again, which the
        // primary key would refuse without this.
        exec("DELETE FROM q");
        ASSERT_EQ(DRAVDBTransBegin(db_), 0);
        ASSERT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO q (id, v) VALUES ($1, $2)", 2, first, nullptr, nullptr), 0);
        // The column does not exist, so the load fails before there is a handle, and there is
        // nothing to end or abort.
        if (ending == Ending::kRefusedBegin) {
            EXPECT_EQ(DRAVDBBulkBegin(db_, "q", 2, nosuch), nullptr);
        } else {
            DRAVDBBulk *bulk = DRAVDBBulkBegin(db_, "q", 2, columns);
            ASSERT_NE(bulk, nullptr) << DRAVDBErrorGet(db_);
            // A good row goes first in each load that opens, so that there is something to undo;
            // without it a failed load would look the same whether it was undone or not.
            ASSERT_EQ(DRAVDBBulkRow(bulk, fresh, nullptr), 0);
            switch (ending) {
            case Ending::kFailingRow:
                (void)DRAVDBBulkRow(bulk, again,
                                    nullptr);  // a duplicate key: SQLite says so now, PostgreSQL at the end
                EXPECT_EQ(DRAVDBBulkEnd(bulk), -1);
                EXPECT_STREQ(DRAVDBErrorSQLState(db_), "23505") << DRAVDBErrorGet(db_);
                break;
            case Ending::kNullRow:
                (void)DRAVDBBulkRow(bulk, null_v, nullptr);
                EXPECT_EQ(DRAVDBBulkEnd(bulk), -1);
                EXPECT_STREQ(DRAVDBErrorSQLState(db_), "23502") << DRAVDBErrorGet(db_);
                break;
            case Ending::kAbort: DRAVDBBulkAbort(bulk); break;
            default: EXPECT_EQ(DRAVDBBulkEnd(bulk), 1) << DRAVDBErrorGet(db_); break;
            }
        }
        // The load must neither commit nor roll back the transaction it was started in. That the
        // transaction is still usable, and not merely open, is shown by the insert that follows.
        EXPECT_EQ(DRAVDBTransActive(db_), 1);
        const char *after[] = {"4", "after"};
        EXPECT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO q (id, v) VALUES ($1, $2)", 2, after, nullptr, nullptr), 0)
            << "the transaction goes on: " << DRAVDBErrorGet(db_);
        ASSERT_EQ(DRAVDBTransCommit(db_), 0) << DRAVDBErrorGet(db_);
        // Rows 1 and 4 frame the load and stay in each round. Row 2 belongs to the load and is
        // kept only when the load ended properly.
        const std::vector<std::string> kept =
            ending == Ending::kEnd ? std::vector<std::string>{"1", "2", "4"} : std::vector<std::string>{"1", "4"};
        EXPECT_EQ(column("SELECT id FROM q ORDER BY id"), kept);
    }
    exec("DROP TABLE q");
    take_logs();
}

// ---- What holds a connection ---------------------------------------------------

// While a stream's rows are still coming, or a bulk load is open, every
// call that would run SQL on the connection is refused at once with the
// holder's reason and 55000, and nothing of it runs; the calls that only
// read what the connection keeps, count or quote go on; the holder goes on
// unharmed, and its end frees the connection.
TEST_P(Params, AStreamOrABulkLoadHoldsItsConnection) {
    exec("INSERT INTO p (id) VALUES (1)");
    // Prepared before anything holds the connection, since DRAVDBPrepare is among the calls
    // refused later. The same statement is run during the hold, where it must fail, and after it,
    // where it must work.
    Stmt st(DRAVDBPrepare(db_, "INSERT INTO p (id) VALUES ($1)"));
    ASSERT_NE(st, nullptr) << DRAVDBErrorGet(db_);
    const char *const seven[] = {"7"};
    const char *const columns[] = {"id"};
    const std::string rows = "SELECT x FROM " + series(1000);
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "a stream" : "a bulk load");
        const std::string reason =
            streaming ? "a result stream is open on this connection: read it to its end or free it first"
                      : "a bulk load is open on this connection: end or abort it first";
        DRAVDBResult *stream = nullptr;
        DRAVDBBulk *bulk = nullptr;
        int row = -1;
        if (streaming) {
            ASSERT_EQ(DRAVDBExecuteStream(db_, rows.c_str(), 0, nullptr, nullptr, &stream), 0) << DRAVDBErrorGet(db_);
            // One row of 1000 is taken, so the stream is well short of its end and still holds the
            // connection.
            ASSERT_EQ(DRAVDBFetchRow(stream, &row), 0);
        } else {
            bulk = DRAVDBBulkBegin(db_, "p", 1, columns);
            ASSERT_NE(bulk, nullptr) << DRAVDBErrorGet(db_);
            ASSERT_EQ(DRAVDBBulkRow(bulk, seven, nullptr), 0);
        }
        // Shared by the calls below that give a result. It starts null, and most of them also
        // check that the refusal left it so.
        DRAVDBResult *res = nullptr;
        const struct Refused {
            const char *call;
            std::function<bool()> refused;
        } calls[] = {
            {"Execute", [&] { return DRAVDBExecute(db_, "INSERT INTO p (id) VALUES (9)", nullptr) == -1; }},
            {"Execute with a result", [&] { return DRAVDBExecute(db_, "SELECT 1", &res) == -1 && !res; }},
            {"SelectLimit", [&] { return DRAVDBSelectLimit(db_, "SELECT id FROM p", 1, 0, &res) == -1 && !res; }},
            {"TransBegin", [&] { return DRAVDBTransBegin(db_) == -1; }},
            {"TransCommit", [&] { return DRAVDBTransCommit(db_) == -1; }},
            {"TransRollback", [&] { return DRAVDBTransRollback(db_) == -1; }},
            {"ExecuteParams",
             [&] {
                 return DRAVDBExecuteParams(db_, "INSERT INTO p (id) VALUES ($1)", 1, seven, nullptr, nullptr) == -1;
             }},
            {"ExecuteStream", [&] { return DRAVDBExecuteStream(db_, "SELECT 1", 0, nullptr, nullptr, &res) == -1; }},
            {"Prepare", [&] { return DRAVDBPrepare(db_, "SELECT 1") == nullptr; }},
            {"StatementExecute", [&] { return DRAVDBStatementExecute(st.get(), 1, seven, nullptr, nullptr) == -1; }},
            {"BulkBegin", [&] { return DRAVDBBulkBegin(db_, "p", 1, columns) == nullptr; }},
            {"LastInsertId", [&] { return DRAVDBLastInsertId(db_) == -1; }},
            {"Savepoint", [&] { return DRAVDBSavepoint(db_, "s") == -1; }},
            {"SavepointRelease", [&] { return DRAVDBSavepointRelease(db_, "s") == -1; }},
            {"SavepointRollback", [&] { return DRAVDBSavepointRollback(db_, "s") == -1; }},
        };
        // The table holds functions and not results: each call is made here, one at a time, so
        // that the reason and the state can be read directly after it.
        for (const Refused &c : calls) {
            EXPECT_TRUE(c.refused()) << c.call;
            EXPECT_EQ(DRAVDBErrorGet(db_), reason) << c.call;
            EXPECT_STREQ(DRAVDBErrorSQLState(db_), "55000") << c.call;
        }
        // What reads the connection's state, counts or quotes goes on.
        EXPECT_NE(DRAVDBTransActive(db_), -1);
        EXPECT_EQ(DRAVDBParamCount(db_, "SELECT $2, $1"), 2) << DRAVDBErrorGet(db_);
        char *quoted = DRAVDBQuoteIdentifierEX(db_, "a\"b");
        EXPECT_STREQ(quoted, "\"a\"\"b\"");
        std::free(quoted);
        char escaped[16];
        // The four characters of "it's" become the five of "it''s", which is the length given
        // back.
        EXPECT_EQ(DRAVDBEscapeStringEX(db_, escaped, sizeof escaped, "it's", 4), 5);

        if (streaming) {
            // Counting begins at 1 for the row read before the refused calls; the 999 others bring
            // it to 1000, so none was lost or given twice.
            int n = 1;
            while (DRAVDBFetchRow(stream, &row) == 0) ++n;
            EXPECT_EQ(n, 1000) << "the stream read on unharmed";
            DRAVDBFreeResult(stream);
        } else {
            ASSERT_EQ(DRAVDBBulkRow(bulk, seven, nullptr), 0) << DRAVDBErrorGet(db_);
            // One row was added before the refused calls and one after them. A result of 2 shows
            // that the load kept the first and took in nothing else.
            EXPECT_EQ(DRAVDBBulkEnd(bulk), 2) << "the load went on unharmed: " << DRAVDBErrorGet(db_);
        }
        EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, seven, nullptr, nullptr), 0) << DRAVDBErrorGet(db_);
        // Takes out what this round stored with id 7, by the load and by the statement, so the
        // next round starts again from the single row with id 1.
        exec("DELETE FROM p WHERE id = 7");
    }
    // The refused DRAVDBExecute would have stored id 9, which is not deleted above and would be
    // counted here.
    EXPECT_EQ(count(), 1) << "none of the refused calls ran";
    take_logs();
}

// ---- Connect reasons and URIs -----------------------------------------------

TEST_P(Params, AFailedConnectSaysWhyWithoutThePassword) {
    DRAVDBHandle *ok = connect();
    ASSERT_NE(ok, nullptr);
    // A connect that succeeds leaves an empty reason, so a text found there later belongs to a
    // later failure.
    EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
    DRAVDBClose(ok);
    struct Case {
        Login login;
        const char *reason;  // a part of the engine's text
    };
    std::vector<Case> cases;
    if (sqlite()) {
        // The file does not exist in the test's directory, and the failure shows that connecting
        // does not create it. The password has no use here, but it is given so that the check for
        // it covers this engine too.
        cases.push_back({{"", "", "S3cret", dir_.file("missing.db")}, "unable to open database file"});
    } else {
        auto &pg = PgServer::instance();
        cases.push_back({{pg.socket_dir(), pg.user(), "S3cret-wrong", pg.dbname()}, "password authentication failed"});
        cases.push_back({{pg.socket_dir(), pg.user(), pg.password(), "no_such_db"}, "does not exist"});
        // The password is passed twice, as an argument and inside the connection string, because
        // the reason must not repeat it from either place. Nothing is expected to listen on port
        // 1, so the server refuses the connection at once.
        cases.push_back(
            {{"", pg.user(), "S3cret", "host=127.0.0.1 port=1 password=S3cret dbname=x"}, "Connection refused"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login.dbname);
        EXPECT_EQ(DRAVDBConnect(c.login.h(), c.login.u(), c.login.p(), c.login.dbname.c_str()), nullptr);
        const std::string why = DRAVDBConnectErrorGet();
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // Looks for the common part of the made-up passwords, so "S3cret-wrong" is found by it as
        // well.
        EXPECT_EQ(why.find("S3cret"), std::string::npos) << why;
        EXPECT_EQ(DRAVDBPConnect(c.login.h(), c.login.u(), c.login.p(), c.login.dbname.c_str()), nullptr);
        EXPECT_NE(std::string(DRAVDBConnectErrorGet()).find(c.reason), std::string::npos);
    }
    EXPECT_EQ(DRAVDBConnect(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_STREQ(DRAVDBConnectErrorGet(), "no database name was given");
    take_logs();
}

// A PostgreSQL connect without a user is refused with what to do instead,
// and a name that the engine choice gives to PostgreSQL although it looks
// like an SQLite file's (a relative app.db, the name of an existing file)
// fails with how to name the file; a connection string is never such a
// name.
TEST(ConnectReasons, SayWhatToDoInstead) {
    PG_REQUIRE();
    auto &pg = PgServer::instance();
    TempDir dir;
    const std::string file = dir.file("plain");
    { std::ofstream(file) << "x"; }
    // The name has no extension that would tell, so only the existing file behind it can give the
    // hint. It is made relative because an absolute path would not be taken for a PostgreSQL
    // database.
    const std::string relative = std::filesystem::relative(file).string();
    const std::string user_hint = "no user name was given: pass the user name (or \"\" for libpq's default";
    struct Case {
        bool persistent;
        const char *user;  // null: none
        std::string dbname;
        std::vector<std::string> parts;  // of the reason, in order
        bool file_hint;
    } cases[] = {
        {false, nullptr, "app", {user_hint, "or connect with DRAVDBConnectURI, which takes libpq's defaults"}, false},
        {true, nullptr, "app", {user_hint}, false},
        {false,
         nullptr,
         "app.db",
         {user_hint, "; app.db looks like an SQLite file: name it by its absolute path, "
                     "or as the URI file:app.db"},
         true},
        {true, nullptr, "data.sqlite", {user_hint, "; data.sqlite looks like an SQLite file"}, true},
        {false, pg.user().c_str(), "app.sqlite3", {"\"app.sqlite3\" does not exist", "; app.sqlite3 looks like"}, true},
        {true, pg.user().c_str(), "app.db", {"\"app.db\" does not exist", "; app.db looks like"}, true},
        {false, pg.user().c_str(), relative, {"does not exist", "; " + relative + " looks like an SQLite file"}, true},
        {false, pg.user().c_str(), "dbname=app.db", {"\"app.db\" does not exist"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbname + (c.persistent ? " (persistent)" : ""));
        auto connect = c.persistent ? DRAVDBPConnect : DRAVDBConnect;
        // A name with "=" is a connection string, and there the host is written into the string
        // itself: "dbname=app.db" gets " host=" and the socket directory appended, and the host
        // argument is null. A plain name goes with the socket directory as its host argument.
        const std::string host = c.dbname.find('=') == std::string::npos ? pg.socket_dir() : "";
        const std::string dbname = host.empty() ? c.dbname + " host=" + pg.socket_dir() : c.dbname;
        EXPECT_EQ(connect(host.empty() ? nullptr : host.c_str(), c.user, pg.password().c_str(), dbname.c_str()),
                  nullptr);
        const std::string why = DRAVDBConnectErrorGet();
        std::size_t at = 0;
        for (const std::string &part : c.parts) {
            // Each search starts where the part before was found, which checks their order as
            // well. Once a part is missing, at is npos and the searches after it fail too, so the
            // first failure reported is the one to look at.
            at = why.find(part, at);
            EXPECT_NE(at, std::string::npos) << part << " in: " << why;
        }
        // Compares in both directions: the hint must be there for names that look like a file's,
        // and must be absent for "app" and for the connection string.
        EXPECT_EQ(why.find("SQLite") != std::string::npos, c.file_hint) << why;
        // A persistent connect must not be pointed to DRAVDBConnectURI, while the first case above
        // expects that advice for an ordinary one.
        if (c.persistent && !c.user) {
            EXPECT_EQ(why.find("DRAVDBConnectURI"), std::string::npos) << why;
        }
        const std::vector<std::string> logs = take_log_texts();
        // One failed connect writes exactly one entry. This has to be fatal, since the check below
        // reads the first entry.
        ASSERT_EQ(logs.size(), 1u);
        if (!c.user) {
            EXPECT_NE(logs[0].find("Bad parameter."), std::string::npos) << logs[0];
        }
    }
}

TEST_P(Params, URIsOpenOrdinaryHandles) {
    std::string uri;
    if (sqlite()) {
        // The path of the test's own database, with an option after the question mark, so the
        // insert through the new handle can be counted through db_.
        uri = "file:" + login_.dbname + "?busy_timeout=250";
    } else {
        auto &pg = PgServer::instance();
        // The part between @ and / is empty because the host is a socket directory, whose slashes
        // would end that part of the URI; it is given in the query as host instead.
        uri = "postgresql://" + pg.user() + ":" + pg.password() + "@/" + pg.dbname() + "?host=" + pg.socket_dir() +
              "&port=" + std::to_string(pg.port()) + "&application_name=dravdb_uri";
    }
    DRAVDBHandle *h = DRAVDBConnectURI(uri.c_str());
    ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_EQ(DRAVDBDatabaseTypeGet(h), engine().type);
    EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
    exec(h, "INSERT INTO p (id) VALUES (5)");
    EXPECT_EQ(count(), 1);
    DRAVDBClose(h);
    // Refused are an empty text, schemes that belong to neither engine, a bare path and a
    // connection string of the key=value kind. The last two are names that DRAVDBConnect is for;
    // here only a URI will do.
    for (const char *refused : {"", "sqlite:/x.db", "http://x", "/plain/path.db", "dbname=x"}) {
        EXPECT_EQ(DRAVDBConnectURI(refused), nullptr) << refused;
        EXPECT_STRNE(DRAVDBConnectErrorGet(), "") << refused;
    }
    EXPECT_EQ(DRAVDBConnectURI(nullptr), nullptr);
    take_logs();
}

// Runs each TEST_P above once for each engine that all_engines() gives. ConnectReasons is a plain
// TEST and is not multiplied by this; it runs once, with PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(Engines, Params, testing::ValuesIn(all_engines()), engine_test_name);
