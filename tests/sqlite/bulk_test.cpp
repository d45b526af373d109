// SPDX-License-Identifier: MIT
// SQLite bulk loads: awkward table, schema and column names and hostile
// values land exactly; a failing row (or a commit that fails at the end)
// loads nothing and names its row; aborts, refusals, a second load refused
// while one is open, and outer transactions.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "params_util.h"

using namespace sqlite_params;

namespace {

class SqliteBulk : public ParamsTest {
protected:
    void SetUp() override {
        ParamsTest::SetUp();
        exec("CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT UNIQUE NOT NULL)");
    }

    DRAVDBBulk *begin(const char *table, std::vector<const char *> columns) {
        DRAVDBBulk *b = DRAVDBBulkBegin(db_, table, static_cast<int>(columns.size()), columns.data());
        EXPECT_NE(b, nullptr) << error();
        return b;
    }
    int row(DRAVDBBulk *b, const Bound &v) { return DRAVDBBulkRow(b, v.values(), v.lengths()); }
};

TEST_F(SqliteBulk, AwkwardNamesAndHostileValuesLandExactly) {
    const std::string other = dir_.new_db("other.db");
    exec("ATTACH '" + other + "' AS \"odd.schema\"");
    exec("CREATE TABLE \"odd.schema\".\"we\"\"ird\" (\"a b\" TEXT, \"c\"\"d\" BLOB, \"$1\" INTEGER)");
    DRAVDBBulk *b = begin("odd.schema.we\"ird", {"a b", "c\"d", "$1"});
    ASSERT_NE(b, nullptr);
    const std::string nul_bytes("\0'\");--\0", 8);
    const std::vector<std::vector<Value>> rows = {
        {text("'); DROP TABLE u; --"), blob(nul_bytes), text("1")},
        {text(""), blob(""), null()},
        {null(), null(), text("-9223372036854775808")},
        {text("tab\there\nnew line \\N"), blob("\xff\xfe"), text("$2")},
        {text("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"), blob(std::string(1, '\0')), text("7")},
    };
    for (const auto &r : rows) ASSERT_EQ(row(b, Bound(r)), 0) << error();
    EXPECT_EQ(DRAVDBBulkEnd(b), 5);

    DRAVDBResult *res = nullptr;
    ASSERT_EQ(
        run("SELECT \"a b\", \"c\"\"d\", \"$1\", typeof(\"c\"\"d\") FROM \"odd.schema\".\"we\"\"ird\" ORDER BY rowid",
            Bound{}, &res),
        0)
        << error();
    ASSERT_EQ(DRAVDBNumRows(res), 5);
    const std::vector<std::vector<std::optional<std::string>>> expected = {
        {"'); DROP TABLE u; --", nul_bytes, "1", "blob"},
        {"", "", std::nullopt, "blob"},
        {std::nullopt, std::nullopt, "-9223372036854775808", "null"},
        {"tab\there\nnew line \\N", std::string("\xff\xfe"), "$2", "blob"},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", std::string(1, '\0'), "7", "blob"},
    };
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(field(res, i, k), expected[i][k]) << "row " << i << " column " << k;
    DRAVDBFreeResult(res);
    EXPECT_EQ(count("u"), 0);

    // A plain name and a main-qualified one name the same table.
    for (const char *table : {"u", "main.u"}) {
        DRAVDBBulk *plain = begin(table, {"v"});
        ASSERT_EQ(row(plain, Bound{text(table)}), 0);
        EXPECT_EQ(DRAVDBBulkEnd(plain), 1);
    }
    EXPECT_EQ(count("u"), 2);
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
}

// Texts that the engine's conversions under a column's affinity treat in
// every way: kept, made an integer or a real, or refused; NULL and BLOBs.
std::vector<Value> awkward_values() {
    const char *const texts[] = {"42",
                                 "-42",
                                 "0",
                                 "-0",
                                 "042",
                                 "00",
                                 " 42",
                                 "42 ",
                                 "+42",
                                 "1e3",
                                 "1.0",
                                 "4.5",
                                 "-0.0",
                                 "9223372036854775807",
                                 "-9223372036854775808",
                                 "9223372036854775808",
                                 "-9223372036854775809",
                                 "99999999999999999999",
                                 "2251799813685249",
                                 "9007199254740993",
                                 "",
                                 "0x10",
                                 "NaN",
                                 "inf",
                                 "abc",
                                 "12abc",
                                 "1_000",
                                 "\xd9\xa3",
                                 "1e400"};
    std::vector<Value> v;
    for (const char *t : texts) v.push_back(text(t));
    v.push_back(null());
    v.push_back(blob("42"));
    v.push_back(blob(""));
    return v;
}

// Values too long to wait with their row, which then goes at once.
std::vector<Value> long_values() { return {text(std::string(20000, '7')), blob(std::string(20000, '\0'))}; }

// What a column holds, exactly: its storage class and its value.
const char *const kExact = "typeof(%1$s) || ':' || CASE typeof(%1$s) WHEN 'real' THEN printf('%%!.20e', %1$s) "
                           "WHEN 'blob' THEN hex(%1$s) ELSE coalesce(%1$s, '') END";

std::string exact(const std::string &column) {
    char out[512];
    std::snprintf(out, sizeof out, kExact, column.c_str());
    return out;
}

// A bulk load stores every value as the same text bound in a plain INSERT
// would, in a table of every column affinity, one without types, a STRICT
// table's ANY column, and through the triggers that see the values: a
// BEFORE trigger on a table (after the affinity), an INSTEAD OF trigger on
// a view (before any); many rows, so that a load sends them in several
// statements.  Where the engine refuses a value (a rowid, a STRICT
// INTEGER), the load refuses it with the same reason.
TEST_F(SqliteBulk, StoresWhatAPlainInsertOfTheTextsStores) {
    const std::vector<Value> values = awkward_values();
    const int copies = 12; /* rows enough for a load to send many in a statement, several times */
    for (const char *side : {"bulk", "plain"}) {
        const std::string s = side;
        exec("CREATE TABLE aff_" + s +
             " (i INTEGER, r REAL, n NUMERIC, t TEXT, b BLOB, x, d DATE, v VARCHAR(3), "
             "f FLOAT, bi BIGINT)");
        exec("CREATE TABLE strict_any_" + s + " (a ANY) STRICT");
        exec("CREATE TABLE seen_" + s + " (what TEXT, kind TEXT, value)");
        exec("CREATE TABLE trig_" + s + " (i INTEGER, n NUMERIC)");
        exec("CREATE TRIGGER trig_" + s + "_before BEFORE INSERT ON trig_" + s + " BEGIN INSERT INTO seen_" + s +
             " VALUES ('before', typeof(NEW.i) || typeof(NEW.n), NEW.i || '|' || NEW.n); END");
        exec("CREATE TABLE under_" + s + " (i INTEGER)");
        exec("CREATE VIEW view_" + s + " AS SELECT i FROM under_" + s);
        exec("CREATE TRIGGER view_" + s + "_instead INSTEAD OF INSERT ON view_" + s + " BEGIN INSERT INTO seen_" + s +
             " VALUES ('instead', typeof(NEW.i), NEW.i); INSERT INTO under_" + s + " VALUES (NEW.i); END");
    }
    struct Load {
        const char *table;
        std::vector<const char *> columns;
    };
    const Load loads[] = {
        {"aff", {"i", "r", "n", "t", "b", "x", "d", "v", "f", "bi"}},
        {"strict_any", {"a"}},
        {"trig", {"i", "n"}},
        {"view", {"i"}},
    };
    for (const Load &l : loads) {
        SCOPED_TRACE(l.table);
        const std::string bulk_table = std::string(l.table) + "_bulk", plain_table = std::string(l.table) + "_plain";
        std::string insert = "INSERT INTO " + plain_table + " (";
        for (std::size_t k = 0; k < l.columns.size(); ++k) insert += std::string(k ? ", " : "") + l.columns[k];
        insert += ") VALUES (";
        for (std::size_t k = 0; k < l.columns.size(); ++k) insert += (k ? ", $" : "$") + std::to_string(k + 1);
        insert += ")";
        std::vector<Value> order;
        for (int copy = 0; copy < copies; ++copy)
            for (std::size_t i = 0; i < values.size(); ++i)
                order.push_back(values[(i * 7 + static_cast<std::size_t>(copy)) % values.size()]);
        // Long values among the last rows, after a stretch that the load
        // sends many rows at a time.
        const std::vector<Value> longs = long_values();
        order.insert(order.end() - 20, longs[0]);
        order.insert(order.end() - 5, longs[1]);
        const int rows = static_cast<int>(order.size());
        DRAVDBBulk *b = begin(bulk_table.c_str(), l.columns);
        ASSERT_NE(b, nullptr);
        for (int r = 0; r < rows; ++r) {
            const Value &v = order[static_cast<std::size_t>(r)];
            const Bound row_values(std::vector<Value>(l.columns.size(), v));
            // Rows of texts alone sometimes come without lengths.
            const bool lengths = v.binary || r % 2 == 0;
            ASSERT_EQ(DRAVDBBulkRow(b, row_values.values(), lengths ? row_values.lengths() : nullptr), 0) << error();
        }
        ASSERT_EQ(DRAVDBBulkEnd(b), rows) << error();
        for (const Value &v : order)
            ASSERT_EQ(run(insert, Bound(std::vector<Value>(l.columns.size(), v))), 0) << error();
        auto dump = [&](const std::string &table, const std::vector<std::string> &columns) {
            std::string sql = "SELECT ";
            for (std::size_t k = 0; k < columns.size(); ++k) sql += (k ? " || ' ' || " : "") + exact(columns[k]);
            sql += " FROM " + table + " ORDER BY rowid";
            std::vector<std::string> out;
            DRAVDBResult *res = nullptr;
            EXPECT_EQ(DRAVDBExecute(db_, sql.c_str(), &res), 0) << error();
            for (int r = 0; r < DRAVDBNumRows(res); ++r) out.push_back(DRAVDBFetchFieldByIndex(res, r, 0));
            DRAVDBFreeResult(res);
            return out;
        };
        const bool view = std::string(l.table) == "view";
        const std::vector<std::string> columns(l.columns.begin(), l.columns.end());
        const std::string stored = view ? "under" : l.table;
        EXPECT_EQ(dump(stored + "_bulk", columns), dump(stored + "_plain", columns));
        EXPECT_EQ(dump("seen_bulk", {"what", "kind", "value"}), dump("seen_plain", {"what", "kind", "value"}));
        EXPECT_EQ(dump(stored + "_bulk", columns).size(), static_cast<std::size_t>(rows));
    }
    EXPECT_EQ(count("seen_bulk"), 2 * (copies * static_cast<long long>(values.size()) + 2));

    // Values that the engine refuses in a column: the same reason, the row
    // named; each value in a load of its own, among rows that load (in the
    // middle of a statement of many), as in plain INSERTs among the same
    // rows.
    exec("CREATE TABLE keyed (id INTEGER PRIMARY KEY, v)");
    exec("CREATE TABLE strict_int (i INTEGER) STRICT");
    const int before = 300; /* rows of other values first, enough for a load to send many in a statement */
    const int after = 40;
    auto other_rows = [](int i) { return Bound{text(std::to_string(-1000 - i))}; };
    for (const char *table : {"keyed", "strict_int"}) {
        SCOPED_TRACE(table);
        const std::string column = std::string(table) == "keyed" ? "id" : "i";
        const std::string insert = "INSERT INTO " + std::string(table) + " (" + column + ") VALUES ($1)";
        const std::string all = "SELECT group_concat(" + exact(column) + ", ' ') FROM " + table;
        std::vector<Value> each = values;
        for (const Value &v : long_values()) each.push_back(v);
        for (const Value &v : each) {
            const Bound one{v};
            ASSERT_EQ(DRAVDBTransBegin(db_), 0);
            for (int i = 0; i < before; ++i) ASSERT_EQ(run(insert, other_rows(i)), 0) << error();
            const int plain = run(insert, one);
            const std::string plain_error = plain == 0 ? "" : error();
            for (int i = before; i < before + after; ++i) ASSERT_EQ(run(insert, other_rows(i)), 0) << error();
            const std::string plain_rows = scalar(all);
            ASSERT_EQ(DRAVDBTransRollback(db_), 0);

            DRAVDBBulk *b = begin(table, {column.c_str()});
            ASSERT_NE(b, nullptr);
            for (int i = 0; i < before + after; ++i) {
                const Bound other = other_rows(i);
                if (i == before) (void)DRAVDBBulkRow(b, one.values(), one.lengths());
                (void)DRAVDBBulkRow(b, other.values(), other.lengths());
            }
            const long long loaded = DRAVDBBulkEnd(b);
            if (plain == 0) {
                EXPECT_EQ(loaded, before + after + 1) << error();
                EXPECT_EQ(scalar(all), plain_rows);
            } else {
                EXPECT_EQ(loaded, -1);
                EXPECT_EQ(error(), "row " + std::to_string(before + 1) + ": " + plain_error);
                EXPECT_EQ(count(table), 0);
            }
            exec(std::string("DELETE FROM ") + table);
        }
    }
}

TEST_F(SqliteBulk, AFailingRowLoadsNothingAndNamesItsRow) {
    struct Case {
        std::vector<Value> bad;
        const char *engine;
    };
    const Case cases[] = {
        {{text("one")}, "UNIQUE constraint failed: u.v"},
        {{null()}, "NOT NULL constraint failed: u.v"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.engine);
        DRAVDBBulk *b = begin("u", {"v"});
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(row(b, Bound{text("one")}), 0);
        ASSERT_EQ(row(b, Bound{text("two")}), 0);
        // Rows wait to be inserted a few dozen at a time: the call of the
        // bad row, or one of the next ones, fails.
        int rows = 3, rc = row(b, Bound(c.bad));
        while (rc == 0 && rows < 100) rc = row(b, Bound{text("more " + std::to_string(++rows))});
        EXPECT_EQ(rc, -1);
        const std::string reason = "row 3: " + std::string(c.engine);
        EXPECT_EQ(error(), reason);
        EXPECT_EQ(DRAVDBTransActive(db_), 0) << "the load's savepoint is gone";
        EXPECT_EQ(count("u"), 0);
        // Every later call fails, with the same reason.
        EXPECT_EQ(row(b, Bound{text("three")}), -1);
        EXPECT_EQ(error(), reason);
        EXPECT_EQ(DRAVDBBulkEnd(b), -1);
        EXPECT_EQ(error(), reason);
        EXPECT_EQ(count("u"), 0);
        EXPECT_TRUE(file_is_free());
    }

    // A value beyond the engine's limit names its row too.
    const int old = sqlite3_limit(native_, SQLITE_LIMIT_LENGTH, 100);
    DRAVDBBulk *b = begin("u", {"v"});
    ASSERT_EQ(row(b, Bound{text("short")}), 0);
    EXPECT_EQ(row(b, Bound{text(std::string(101, 'x'))}), -1);
    EXPECT_EQ(error(), "row 2: string or blob too big");
    DRAVDBBulkAbort(b);
    sqlite3_limit(native_, SQLITE_LIMIT_LENGTH, old);
    EXPECT_EQ(count("u"), 0);
}

// A row that fails among rows sent many at a time is named, whatever the
// constraint's conflict rule: ON CONFLICT FAIL keeps the rows before it
// in the same statement, which must not be taken for the failing one, and
// ON CONFLICT ROLLBACK ends the whole transaction, leaving nothing to find
// the row in afterwards.
TEST_F(SqliteBulk, AFailingRowAmongManyIsNamedWhateverTheConflictRule) {
    for (const char *rule : {"", " ON CONFLICT ABORT", " ON CONFLICT FAIL", " ON CONFLICT ROLLBACK"}) {
        SCOPED_TRACE(rule);
        exec("DROP TABLE IF EXISTS m");
        exec(std::string("CREATE TABLE m (v INTEGER UNIQUE") + rule + ", w TEXT NOT NULL" + rule + ")");
        struct Case {
            int row;   /* the failing row, counted from 1 */
            int value; /* its v: a row's own number, or the v of an earlier row */
            bool null; /* its w is NULL */
            const char *engine;
        };
        const Case cases[] = {
            {310, 305, false, "UNIQUE constraint failed: m.v"},  // an earlier row of its statement
            {600, 10, false, "UNIQUE constraint failed: m.v"},   // a row sent long before
            {333, 333, true, "NOT NULL constraint failed: m.w"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.row);
            DRAVDBBulk *b = begin("m", {"v", "w"});
            ASSERT_NE(b, nullptr);
            int rc = 0;
            for (int r = 1; r <= 700 && rc == 0; ++r) {
                const std::string v = std::to_string(r == c.row ? c.value : r);
                rc = row(b, r == c.row && c.null ? Bound{text(v), null()} : Bound{text(v), text("w")});
            }
            (void)rc;
            EXPECT_EQ(DRAVDBBulkEnd(b), -1);
            EXPECT_EQ(error(), "row " + std::to_string(c.row) + ": " + c.engine);
            EXPECT_EQ(count("m"), 0);
            EXPECT_EQ(DRAVDBTransActive(db_), 0);
        }
    }
}

TEST_F(SqliteBulk, InsideATransactionOnlyTheLoadIsUndone) {
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO u (v) VALUES ('before')");
    DRAVDBBulk *b = begin("u", {"v"});
    ASSERT_EQ(row(b, Bound{text("a")}), 0);
    (void)row(b, Bound{text("before")});
    EXPECT_EQ(DRAVDBBulkEnd(b), -1);
    EXPECT_EQ(error(), "row 2: UNIQUE constraint failed: u.v");
    EXPECT_EQ(DRAVDBTransActive(db_), 1) << "the caller's transaction goes on";
    // A load that succeeds is the caller's to commit or roll back.
    b = begin("u", {"v"});
    ASSERT_EQ(row(b, Bound{text("b")}), 0);
    EXPECT_EQ(DRAVDBBulkEnd(b), 1);
    EXPECT_EQ(count("u"), 2);
    ASSERT_EQ(DRAVDBTransRollback(db_), 0);
    EXPECT_EQ(count("u"), 0);
}

TEST_F(SqliteBulk, AbortEmptyLoadsAndASecondLoadRefused) {
    DRAVDBBulk *b = begin("u", {"v"});
    ASSERT_EQ(row(b, Bound{text("a")}), 0);
    DRAVDBBulkAbort(b);
    EXPECT_EQ(count("u"), 0);
    EXPECT_EQ(DRAVDBTransActive(db_), 0);

    EXPECT_EQ(DRAVDBBulkEnd(begin("u", {"v"})), 0) << "no row is a load of 0 rows";

    // A second load while one is open is refused; the first goes on.
    DRAVDBBulk *outer = begin("u", {"v"});
    ASSERT_EQ(row(outer, Bound{text("outer")}), 0);
    const char *v[] = {"v"};
    EXPECT_EQ(DRAVDBBulkBegin(db_, "u", 1, v), nullptr);
    EXPECT_EQ(error(), "a bulk load is open on this connection: end or abort it first");
    EXPECT_STREQ(DRAVDBErrorSQLState(db_), "55000");
    ASSERT_EQ(row(outer, Bound{text("still outer")}), 0);
    EXPECT_EQ(DRAVDBBulkEnd(outer), 2);
    EXPECT_EQ(scalar("SELECT group_concat(v, '|') FROM u"), "outer|still outer");
    EXPECT_EQ(DRAVDBBulkEnd(nullptr), -1);
    EXPECT_EQ(DRAVDBBulkRow(nullptr, nullptr, nullptr), -1);
    DRAVDBBulkAbort(nullptr);
}

TEST_F(SqliteBulk, ACommitThatFailsAtTheEndLoadsNothing) {
    exec("PRAGMA foreign_keys = ON");
    exec("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    exec("CREATE TABLE c (pid REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
    DRAVDBBulk *b = begin("c", {"pid"});
    ASSERT_EQ(row(b, Bound{text("99")}), 0) << "a deferred key is checked at the commit";
    EXPECT_EQ(DRAVDBBulkEnd(b), -1);
    EXPECT_EQ(error(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    EXPECT_EQ(count("c"), 0);
}

TEST_F(SqliteBulk, BeginRefusesWithTheReasonAndBeginsNothing) {
    struct Case {
        const char *table;
        std::vector<const char *> columns;
        const char *reason;
    };
    const Case cases[] = {
        {"nope", {"v"}, "no such table: nope"},
        {"u", {"v", "x"}, "table u has no column named x"},
        {"nope.u", {"v"}, "no such table: nope.u"},
        {"u", {}, "a bulk load needs a table and at least one column"},
        {"u", {"v", nullptr}, "a bulk load needs a name for every column"},
        // Names are compared as SQLite compares them: ASCII case ignored.
        {"u", {"v", "id", "V"}, "column \"V\" specified more than once"},
        {"u", {"\xc3\xa9", "\xc3\x89"}, "table u has no column named \xc3\xa9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(DRAVDBBulkBegin(db_, c.table, static_cast<int>(c.columns.size()), c.columns.data()), nullptr);
        EXPECT_EQ(error(), c.reason);
        EXPECT_EQ(DRAVDBTransActive(db_), 0);
    }
    const char *v[] = {"v"};
    EXPECT_EQ(DRAVDBBulkBegin(db_, nullptr, 1, v), nullptr);
    EXPECT_EQ(DRAVDBBulkBegin(nullptr, "u", 1, v), nullptr);
}

}  // namespace
