// SPDX-License-Identifier: MIT
// SQLite bound parameters: how $1 ... $n map onto SQLite's own numbering,
// the forms and texts that are refused before anything runs, how values
// bind (text, BLOB, NULL) and come back with their byte counts, and the
// smaller calls beside them (last insert id, quoted identifiers).
#include <sqlite3.h>

#include <climits>
#include <string>
#include <vector>

#include "params_util.h"
#include "sqlite_util.h"

using namespace sqlite_params;
using sqlite_test::Tracer;

namespace {

// Adds two tables to the common parameter fixture: t takes values of any type for the binding
// tests, u has a UNIQUE column to provoke an engine failure.
class SqliteParams : public ParamsTest {
protected:
    void SetUp() override {
        // The base goes first, since exec needs the connection it sets up.
        ParamsTest::SetUp();
        // v has no declared type, so SQLite converts nothing when storing and typeof(v) later
        // reports the type that was bound.
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
        exec("CREATE TABLE u (v TEXT UNIQUE)");
    }

    // Row 0 of a result, every column, as field() reads it.
    static std::vector<std::optional<std::string>> row0(DRAVDBResult *r) {
        // A NULL becomes nullopt and an empty value "", so a comparison with a Row tells the two
        // apart.
        std::vector<std::optional<std::string>> out;
        for (int k = 0; k < DRAVDBNumFields(r); ++k) out.push_back(field(r, 0, k));
        return out;
    }
};

using Row = std::vector<std::optional<std::string>>;

TEST_F(SqliteParams, PlaceholdersTakeTheValueOfTheirNumberInAnyOrder) {
    struct Case {
        const char *sql;
        int n;
        Row expected;
    };
    // The same three values are handed to every case; the count passed beside them says how many
    // belong to the statement.
    const Bound abc{text("a"), text("b"), text("c")};
    const Case cases[] = {
        {"SELECT $1, $2", 2, {"a", "b"}},
        {"SELECT $2, $1", 2, {"b", "a"}},
        {"SELECT $1, $1, $2, $1", 2, {"a", "a", "b", "a"}},
        // SQLite numbers "$2" 1 when it comes first; it still takes value 2.
        {"SELECT $2", 2, {"b"}},
        {"SELECT $3, $1", 3, {"c", "a"}},
        {"SELECT $3 || $2 || $3", 3, {"cbc"}},
        // Leading zeros are the same number, as the PostgreSQL server reads
        // them, although SQLite gives each spelling an index of its own.
        {"SELECT $01, $1, $002", 2, {"a", "a", "b"}},
        // In a literal, a quoted identifier or a comment, $1 is text.
        {"SELECT '$1', \"$1\" FROM (SELECT 7 AS \"$1\") /* $3 */ -- $9", 0, {"$1", "7"}},
    };
    // Every text goes through all three ways to run it: at once, prepared and streamed. The
    // numbering must come out the same in each.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        DRAVDBResult *r = nullptr;
        ASSERT_EQ(DRAVDBExecuteParams(db_, c.sql, c.n, abc.values(), nullptr, &r), 0) << error();
        EXPECT_EQ(row0(r), c.expected);
        DRAVDBFreeResult(r);

        DRAVDBStatement *st = DRAVDBPrepare(db_, c.sql);
        ASSERT_NE(st, nullptr) << error();
        // The count is the highest number used, not how many placeholders or different numbers
        // there are: "$2" alone needs 2 values, "$1, $1, $2, $1" also 2.
        EXPECT_EQ(DRAVDBStatementParamCount(st), c.n);
        ASSERT_EQ(DRAVDBStatementExecute(st, c.n, abc.values(), nullptr, &r), 0) << error();
        EXPECT_EQ(row0(r), c.expected);
        DRAVDBFreeResult(r);
        DRAVDBStatementFree(st);

        ASSERT_EQ(DRAVDBExecuteStream(db_, c.sql, c.n, abc.values(), nullptr, &r), 0) << error();
        int row = -1;
        // A streamed result has to be moved to its first row before the fields can be read; after
        // that row0 reads it as row 0.
        ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
        EXPECT_EQ(row0(r), c.expected);
        DRAVDBFreeResult(r);
    }
    // Numbers of more than one digit.
    std::vector<Value> ten;
    // The values are v1 to v10, so $10 read as $1 followed by a 0 would give v1 instead of v10.
    for (int k = 1; k <= 10; ++k) ten.push_back(text("v" + std::to_string(k)));
    const Bound v10(ten);
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(run("SELECT $10, $9, $1", v10, &r), 0) << error();
    EXPECT_EQ(row0(r), (Row{"v10", "v9", "v1"}));
    DRAVDBFreeResult(r);
}

TEST_F(SqliteParams, EveryOtherParameterFormIsRefusedAndNothingRuns) {
    struct Case {
        const char *param;
        const char *named;  // as the reason names it
    };
    // $0 and $00 are refused because the numbers start at 1, and $2147483648 because it is one
    // more than the largest int. Forms such as $1::x and $1(y) are single parameter names to
    // SQLite, so their leading $1 doesn't count.
    const Case cases[] = {
        {"?", "?"},
        {"?1", "?1"},
        {"?2", "?2"},
        {":a", ":a"},
        {"@a", "@a"},
        {"$a", "$a"},
        {"$0", "$0"},
        {"$00", "$00"},
        {"$1a", "$1a"},
        {"$1::x", "$1::x"},
        {"$1(y)", "$1(y)"},
        {"$2147483648", "$2147483648"},
        {"$a(x?y)", "$a(x?y)"},
        // ?3 leaves SQLite's indexes 1 and 2 without names: the ?3 is named.
        {"?3", "?3"},
    };
    Tracer trace(native_);
    const Bound one{text("x")};
    for (const auto &c : cases) {
        // Each form stands alone, after a good $1 and before one, so that a valid neighbour can't
        // cover for it on either side.
        for (const std::string &sql : {"INSERT INTO t (v) VALUES (" + std::string(c.param) + ")",
                                       "INSERT INTO t (v) VALUES ($1), (" + std::string(c.param) + ")",
                                       "INSERT INTO t (v) VALUES (" + std::string(c.param) + "), ($1)"}) {
            SCOPED_TRACE(sql);
            const std::string reason = "parameter " + std::string(c.named) + " is not of the form $1 ... $n";
            // Any non-null address will do here, as it is never followed; it shows that a failed
            // call sets the result to null itself.
            DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(&trace);
            // One value is given whatever the text would need. The form is judged before the
            // count, so "?2" is told as a wrong form and not as a wrong number of values.
            EXPECT_EQ(run(sql, one, &r), -1);
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(error(), reason);
            EXPECT_EQ(DRAVDBPrepare(db_, sql.c_str()), nullptr);
            EXPECT_EQ(error(), reason);
            EXPECT_EQ(DRAVDBExecuteStream(db_, sql.c_str(), 1, one.values(), nullptr, &r), -1);
            EXPECT_EQ(error(), reason);
            EXPECT_TRUE(trace.take().empty()) << "a statement ran";
        }
    }
    // A named form is told first; then the first ? as written, also one
    // that SQLite gives the index, and so the name, of an earlier $n.
    struct Mixed {
        const char *sql;
        const char *reason;
    };
    // In the first text :a is named although a plain ? stands before it. In the second ?1 shares
    // index 1 with $1, so SQLite knows that index as $1 and the text itself has to be searched. In
    // the third the question marks in the literal, the quoted names and the comment are passed
    // over, and ?1 is found.
    for (const Mixed &m :
         {Mixed{"INSERT INTO t (v) VALUES ($1), (?), (:a)", "parameter :a is not of the form $1 ... $n"},
          Mixed{"INSERT INTO t (v) VALUES ($1), (?1)", "parameter ?1 is not of the form $1 ... $n"},
          Mixed{"INSERT INTO t (v) SELECT $2 || '?' || \"?\" || [?] FROM (SELECT 1 AS \"?\") UNION ALL SELECT ?1 -- ?9",
                "parameter ?1 is not of the form $1 ... $n"},
          Mixed{"INSERT INTO t (v) VALUES ($1 /* ? */), (?)", "parameter ? is not of the form $1 ... $n"},
          Mixed{"INSERT INTO t (v) VALUES (?5), (?)", "parameter ?5 is not of the form $1 ... $n"}}) {
        SCOPED_TRACE(m.sql);
        EXPECT_EQ(run(m.sql, Bound{text("x"), text("y")}), -1);
        EXPECT_EQ(error(), m.reason);
    }
    EXPECT_TRUE(trace.take().empty());
    // Counted after both groups of texts: not one of their inserts left a row.
    EXPECT_EQ(count("t"), 0);
}

TEST_F(SqliteParams, ATextHoldsExactlyOneStatement) {
    Tracer trace(native_);
    const Bound one{text("x")};
    // A second statement, whatever it is, refuses the whole text.
    for (const char *sql :
         {"INSERT INTO t (v) VALUES ($1); INSERT INTO t (v) VALUES ('b')",
          "INSERT INTO t (v) VALUES ($1); DROP TABLE t", "INSERT INTO t (v) VALUES ($1);DROP TABLE nope",
          "INSERT INTO t (v) VALUES ($1); garbage", "INSERT INTO t (v) VALUES ($1); 'unterminated",
          "INSERT INTO t (v) VALUES ($1) -- c\n; /* c */ SELECT 1"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(run(sql, one), -1);
        // The reason stays the same when the rest could not be prepared at all, such as garbage,
        // an open literal or a DROP of a missing table. What follows is refused for being there,
        // not for what it says.
        EXPECT_EQ(error(), "the text holds more than one statement");
        EXPECT_EQ(DRAVDBPrepare(db_, sql), nullptr);
        EXPECT_EQ(error(), "the text holds more than one statement");
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db_, sql, 1, one.values(), nullptr, &r), -1);
        EXPECT_EQ(error(), "the text holds more than one statement");
        // The first statement is valid and takes the one value given, yet it must not run either.
        EXPECT_TRUE(trace.take().empty()) << "a statement ran";
    }
    // Blanks, comments and lone semicolons around the one statement are fine.
    for (const char *sql : {"INSERT INTO t (v) VALUES ($1);", "INSERT INTO t (v) VALUES ($1); -- done\n /* c */ ; ;  ",
                            ";; INSERT INTO t (v) VALUES ($1)", "/* c */ ; INSERT INTO t (v) VALUES ($1) /* open"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(run(sql, one), 0) << error();
    }
    // One traced statement for each of the four texts; the lone semicolons and comments around
    // them run nothing.
    EXPECT_EQ(trace.take().size(), 4u);
    // Exactly the four rows just inserted, so none of the refused texts above added one.
    EXPECT_EQ(count("t"), 4);
    // No statement at all is refused; a broken one gives the engine's text.
    for (const char *sql : {"", "   ", ";", " ; ; ", "-- nothing\n", "/* nothing */"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(DRAVDBExecuteParams(db_, sql, 0, nullptr, nullptr, nullptr), -1);
        // This reason is the library's own: to SQLite an empty text is no error, it merely yields
        // no statement.
        EXPECT_EQ(error(), "the text holds no statement");
        EXPECT_EQ(DRAVDBPrepare(db_, sql), nullptr);
        EXPECT_EQ(error(), "the text holds no statement");
    }
    // The engine applies a PRAGMA when it prepares it: a refused text has
    // none of its effect, wherever the PRAGMA stands.
    for (const char *sql : {"PRAGMA foreign_keys = ON; SELECT 1", "SELECT 1; PRAGMA foreign_keys = ON",
                            "SELECT 1;\nPRAGMA foreign_keys = ON -- c"}) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(DRAVDBExecuteParams(db_, sql, 0, nullptr, nullptr, nullptr), -1);
        EXPECT_EQ(error(), "the text holds more than one statement");
        EXPECT_EQ(DRAVDBPrepare(db_, sql), nullptr);
        EXPECT_EQ(scalar("PRAGMA foreign_keys"), "0");
    }
    // A ';' in a literal, a quoted name, a comment or a trigger's body does
    // not end the statement.
    exec("CREATE TABLE w (v)");
    for (const char *sql :
         {"INSERT INTO t (v) VALUES ('a;b' || $1) -- ;x\n", "INSERT INTO t (v) SELECT $1 AS \"x;y\" /* ; SELECT 2 */",
          "CREATE TRIGGER tr AFTER INSERT ON w BEGIN INSERT INTO t (v) VALUES (new.v || ';'); "
          "INSERT INTO t (v) VALUES (new.v); END;"}) {
        SCOPED_TRACE(sql);
        // The trigger has no parameters, so it must be run with no values; handing it the one
        // value would be refused for the count.
        const int rc = std::string(sql).find("TRIGGER") != std::string::npos
                           ? DRAVDBExecuteParams(db_, sql, 0, nullptr, nullptr, nullptr)
                           : run(sql, one);
        EXPECT_EQ(rc, 0) << error();
    }
    // The semicolons inside the body are passed over, but the one after END does end the
    // statement, and the SELECT behind it is a second one.
    EXPECT_EQ(DRAVDBExecuteParams(db_, "CREATE TRIGGER tr2 AFTER INSERT ON w BEGIN SELECT 1; END; SELECT 2", 0, nullptr,
                                  nullptr, nullptr),
              -1);
    EXPECT_EQ(error(), "the text holds more than one statement");
    EXPECT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO", 0, nullptr, nullptr, nullptr), -1);
    // With a single statement that is broken, the engine's message comes through unchanged.
    EXPECT_EQ(error(), "incomplete input");
    EXPECT_EQ(DRAVDBExecuteParams(db_, "SELECT v FROM nope WHERE v = $1", 1, one.values(), nullptr, nullptr), -1);
    EXPECT_EQ(error(), "no such table: nope");
}

TEST_F(SqliteParams, AWrongNumberOfValuesNamesBothNumbers) {
    struct Case {
        const char *sql;
        int given;
        const char *reason;
    };
    // The reason repeats the number given, even -1, and both nouns follow their number: "1
    // parameter" but "0 parameters", "1 value was" but "-1 values were". "$2" and "$3" alone count
    // as 2 and 3 parameters.
    const Case cases[] = {
        {"INSERT INTO t (v) VALUES ($1)", 0, "the statement has 1 parameter but 0 values were given"},
        {"INSERT INTO t (v) VALUES ($1)", 2, "the statement has 1 parameter but 2 values were given"},
        {"INSERT INTO t (v) VALUES ($1 || $2)", 1, "the statement has 2 parameters but 1 value was given"},
        {"INSERT INTO t (v) VALUES ($2)", 1, "the statement has 2 parameters but 1 value was given"},
        {"INSERT INTO t (v) VALUES (1)", 1, "the statement has 0 parameters but 1 value was given"},
        {"INSERT INTO t (v) VALUES ($3)", -1, "the statement has 3 parameters but -1 values were given"},
    };
    const Bound three{text("a"), text("b"), text("c")};
    Tracer trace(native_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(DRAVDBExecuteParams(db_, c.sql, c.given, three.values(), nullptr, nullptr), -1);
        EXPECT_EQ(error(), c.reason);
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db_, c.sql, c.given, three.values(), nullptr, &r), -1);
        EXPECT_EQ(error(), c.reason);
        // Preparing succeeds in every case, since no values are known yet; the mismatch is told
        // only when the statement is executed.
        DRAVDBStatement *st = DRAVDBPrepare(db_, c.sql);
        ASSERT_NE(st, nullptr) << error();
        EXPECT_EQ(DRAVDBStatementExecute(st, c.given, three.values(), nullptr, nullptr), -1);
        EXPECT_EQ(error(), c.reason);
        DRAVDBStatementFree(st);
    }
    EXPECT_TRUE(trace.take().empty());
    EXPECT_EQ(count("t"), 0);
}

TEST_F(SqliteParams, ValuesBindAsTextAsBlobOrAsNull) {
    // The explicit 4 keeps the bytes behind the NUL, which a plain C string would lose.
    const std::string bytes("a\0b\xff", 4);
    // Besides ordinary values this has the three that are easily mixed up, an empty BLOB, an empty
    // text and NULL, and a text that looks like placeholders and must be stored as it is.
    const Bound v{text("it's"), blob(bytes), blob(""), text(""), null(), text("$1 ? :a")};
    for (int k = 0; k < v.n(); ++k) {
        // Values and lengths go in as arrays of one element, so each value becomes a row of its
        // own and the ids follow the order of the list.
        const char *one[] = {v.values()[k]};
        const int length[] = {v.lengths()[k]};
        ASSERT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO t (v) VALUES ($1)", 1, one, length, nullptr), 0) << error();
    }
    // Without lengths every value is text.
    const char *plain[] = {"12"};
    // "12" is stored as text and not as a number: the value is bound as text and the column
    // converts nothing.
    ASSERT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO t (v) VALUES ($1)", 1, plain, nullptr, nullptr), 0);
    // A null values array binds NULL.
    ASSERT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO t (v) VALUES ($1)", 1, nullptr, nullptr, nullptr), 0);

    DRAVDBResult *r = nullptr;
    // length() of a text stops at a NUL and counts characters. Cast to a BLOB it counts bytes, and
    // for a NULL it is NULL.
    ASSERT_EQ(DRAVDBExecuteParams(db_, "SELECT v, typeof(v), length(CAST(v AS BLOB)) FROM t ORDER BY id", 0, nullptr,
                                  nullptr, &r),
              0);
    const std::vector<Row> expected = {
        {"it's", "text", "4"},
        {bytes, "blob", "4"},
        {"", "blob", "0"},
        {"", "text", "0"},
        {std::nullopt, "null", std::nullopt},
        {"$1 ? :a", "text", "7"},
        {"12", "text", "2"},
        {std::nullopt, "null", std::nullopt},
    };
    // Eight rows: six from the list, then the text bound without lengths and the NULL from the
    // missing values array.
    ASSERT_EQ(DRAVDBNumRows(r), static_cast<int>(expected.size()));
    for (int i = 0; i < DRAVDBNumRows(r); ++i) {
        SCOPED_TRACE(i);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(field(r, i, k), expected[i][k]) << "column " << k;
    }
    // NULL: "", length 0, FieldIsNull 1; an empty BLOB is a value.
    EXPECT_STREQ(DRAVDBFetchFieldByIndex(r, 4, 0), "");
    EXPECT_EQ(DRAVDBFieldLength(r, 4, 0), 0);
    EXPECT_EQ(DRAVDBFieldIsNull(r, 4, 0), 1);
    // Row 2 is the empty BLOB: it has no bytes either, but it isn't NULL.
    EXPECT_EQ(DRAVDBFieldIsNull(r, 2, 0), 0);
    DRAVDBFreeResult(r);

    // Every byte value, bound and selected back, and compared by the engine.
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    // $1 is used three times and bound once. The engine compares the two BLOBs itself and checks
    // its hex() against digits built here; byte 171, for instance, is 10 * 16 + 11 and so "AB".
    ASSERT_EQ(run("SELECT $1, $1 = $2, hex($1) = $3", Bound{blob(all), blob(all), text([&] {
                                                                std::string h;
                                                                for (int c = 0; c < 256; ++c)
                                                                    h += "0123456789ABCDEF"[c / 16],
                                                                        h += "0123456789ABCDEF"[c % 16];
                                                                return h;
                                                            }())},
                  &r),
              0)
        << error();
    EXPECT_EQ(row0(r), (Row{all, "1", "1"}));
    DRAVDBFreeResult(r);
}

TEST_F(SqliteParams, ResultsCountBytesAndNameTheirColumnsWithoutRows) {
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecuteParams(db_,
                                  "SELECT x'00410042' AS b, 'text' AS t, 12 AS i, 1.5 AS f, NULL AS n, x'' AS e, "
                                  "CAST(x'610062' AS TEXT) AS tn",
                                  0, nullptr, nullptr, &r),
              0);
    // The lengths 4 and 3 are given because these values hold NULs. The empty BLOB comes back as
    // "", the NULL as nullopt.
    EXPECT_EQ(row0(r), (Row{std::string("\0A\0B", 4), "text", "12", "1.5", std::nullopt, "", std::string("a\0b", 3)}));
    EXPECT_EQ(DRAVDBFieldLength(r, 0, 0), 4);
    EXPECT_EQ(DRAVDBFieldLength(r, 0, 6), 3);
    // Column 7 is one past the last and row 1 one past the only row. Both give -1, so a place that
    // doesn't exist differs from a NULL, whose length is 0.
    EXPECT_EQ(DRAVDBFieldLength(r, 0, 7), -1);
    EXPECT_EQ(DRAVDBFieldLength(r, 1, 0), -1);
    // The bytes are 0, 'A', 0, 'B', so index 3 can be reached only when the value isn't cut at a
    // NUL. The column is named b: letter case doesn't matter in the lookup.
    EXPECT_EQ(DRAVDBFetchField(r, 0, "B")[3], 'B') << "by name reads the same bytes";
    EXPECT_EQ(DRAVDBFieldIndex(r, "TN"), 6);
    DRAVDBFreeResult(r);

    // No rows: the columns are still there, by position and by name.
    ASSERT_EQ(DRAVDBExecuteParams(db_, "SELECT v AS Value, id AS value FROM t WHERE id = $1", 1, nullptr, nullptr, &r),
              0);
    // The null values array binds $1 as NULL, and id = NULL is true for no row.
    EXPECT_EQ(DRAVDBNumRows(r), 0);
    EXPECT_EQ(DRAVDBNumFields(r), 2);
    EXPECT_STREQ(DRAVDBFieldName(r, 0), "Value");
    EXPECT_STREQ(DRAVDBFieldName(r, 1), "value");
    EXPECT_EQ(DRAVDBFieldIndex(r, "VALUE"), 1) << "the last of equal names";
    EXPECT_EQ(DRAVDBFetchField(r, 0, "value"), nullptr);
    int row = 0;
    // With no row to move to, the fetch reports the end at once.
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -1);
    DRAVDBFreeResult(r);

    // A statement without columns.
    ASSERT_EQ(run("INSERT INTO t (v) VALUES ($1)", Bound{text("a")}, &r), 0);
    EXPECT_EQ(DRAVDBNumFields(r), 0);
    EXPECT_EQ(DRAVDBNumRows(r), 0);
    EXPECT_EQ(DRAVDBAffectedRows(db_, r), 1);
    DRAVDBFreeResult(r);

    // DRAVDBExecute's results are as they always were: text up to its NUL,
    // and no columns without rows.
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT x'410042' AS b", &r), 0);
    // The value is 41 00 42, and only the byte before the NUL counts here. The same kind of value
    // came back whole from DRAVDBExecuteParams above.
    EXPECT_EQ(DRAVDBFieldLength(r, 0, 0), 1);
    DRAVDBFreeResult(r);
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT v FROM t WHERE 0", &r), 0);
    EXPECT_EQ(DRAVDBNumFields(r), 0);
    DRAVDBFreeResult(r);
}

TEST_F(SqliteParams, HugeValuesRoundTripAndTheEngineLimitIsItsOwnReason) {
    std::string big(16 << 20, '\0');
    // The bytes repeat every 251 places, which doesn't divide any power of two, so a block lost or
    // copied to the wrong place changes the value. Zeros occur throughout.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    std::string long_text(16 << 20, 'q');
    // The last byte differs from the rest, so a value cut short or filled up with 'q' would not
    // compare equal.
    long_text.back() = 'z';
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(run("INSERT INTO t (v) VALUES ($1), ($2)", Bound{blob(big), text(long_text)}), 0) << error();
    ASSERT_EQ(run("SELECT v FROM t ORDER BY id", Bound{}, &r), 0) << error();
    ASSERT_EQ(DRAVDBNumRows(r), 2);
    EXPECT_EQ(DRAVDBFieldLength(r, 0, 0), static_cast<int>(big.size()));
    // Compared inside EXPECT_TRUE so that a failure doesn't print 16 MiB of bytes.
    EXPECT_TRUE(field(r, 0, 0) == big);
    EXPECT_TRUE(field(r, 1, 0) == long_text);
    DRAVDBFreeResult(r);

    // sqlite3_limit returns the limit it replaces, which is put back below. The values are 1001
    // bytes, one more than this allows.
    const int old = sqlite3_limit(native_, SQLITE_LIMIT_LENGTH, 1000);
    for (const Value &v : {blob(std::string(1001, 'b')), text(std::string(1001, 't'))}) {
        EXPECT_EQ(run("INSERT INTO u (v) VALUES ($1)", Bound{v}), -1);
        EXPECT_EQ(error(), "string or blob too big");
    }
    // The limit belongs to the connection, so it is restored before that connection is used again.
    sqlite3_limit(native_, SQLITE_LIMIT_LENGTH, old);
    EXPECT_EQ(count("u"), 0);
}

TEST_F(SqliteParams, EngineFailuresKeepTheEngineTextUntilTheNextCall) {
    ASSERT_EQ(run("INSERT INTO u (v) VALUES ($1)", Bound{text("taken")}), 0);
    EXPECT_EQ(run("INSERT INTO u (v) VALUES ($1)", Bound{text("taken")}), -1);
    EXPECT_EQ(error(), "UNIQUE constraint failed: u.v");
    EXPECT_EQ(error(), "UNIQUE constraint failed: u.v") << "reading it changes nothing";
    EXPECT_EQ(run("INSERT INTO u (v) VALUES ($1)", Bound{text("free")}), 0);
    // This is SQLite's text for success: a call that works replaces the reason of the one before.
    EXPECT_EQ(error(), "not an error");
    // The rows are "taken" and "free"; the duplicate left nothing.
    EXPECT_EQ(count("u"), 2);
}

TEST_F(SqliteParams, LastInsertIdAndQuotedIdentifiers) {
    // The fixture has only created tables so far, so there is no id to report.
    EXPECT_EQ(DRAVDBLastInsertId(db_), -1);
    EXPECT_EQ(error(), "no row has been inserted on this connection");
    ASSERT_EQ(run("INSERT INTO t (id, v) VALUES (41, $1)", Bound{text("a")}), 0);
    ASSERT_EQ(run("INSERT INTO t (v) VALUES ($1)", Bound{text("b")}), 0);
    // The first insert sets id 41 itself. The second leaves it out, and SQLite gives an INTEGER
    // PRIMARY KEY one more than the largest in use, 42.
    EXPECT_EQ(DRAVDBLastInsertId(db_), 42);
    EXPECT_EQ(DRAVDBLastInsertId(nullptr), -1);

    for (const char *name : {"plain", "we\"ird", "", "a.b", "\"\"", "sp ace"}) {
        SCOPED_TRACE(name);
        // One call learns the engine from the connection, the other is told it by DRAVDB_SQLITE;
        // both must quote alike.
        char *q = DRAVDBQuoteIdentifierEX(db_, name);
        char *q2 = DRAVDBQuoteIdentifierEX2(DRAVDB_SQLITE, name);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(q, q2);
        // The quoted name reads back as the name.
        if (*name) {
            exec(std::string("CREATE TABLE ") + q + " (x)");
            // The newest table has the highest rowid in sqlite_master, so this reads back the name
            // just created, with its quotes and dots intact.
            EXPECT_EQ(scalar("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid DESC LIMIT 1"), name);
        }
        // Each quoted name is a block the caller owns and gives back with free.
        std::free(q);
        std::free(q2);
    }
    EXPECT_EQ(DRAVDBQuoteIdentifierEX(db_, nullptr), nullptr);
}

}  // namespace
