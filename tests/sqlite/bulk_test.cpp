// SQLite bulk loads: awkward table, schema and column names and hostile
// values land exactly; a failing row (or a commit that fails at the end)
// loads nothing and names its row; aborts, refusals, a second load refused
// while one is open, and outer transactions.
#include <sqlite3.h>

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
        EXPECT_EQ(row(b, Bound(c.bad)), -1);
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

TEST_F(SqliteBulk, InsideATransactionOnlyTheLoadIsUndone) {
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO u (v) VALUES ('before')");
    DRAVDBBulk *b = begin("u", {"v"});
    ASSERT_EQ(row(b, Bound{text("a")}), 0);
    EXPECT_EQ(row(b, Bound{text("before")}), -1);
    EXPECT_EQ(error(), "row 2: UNIQUE constraint failed: u.v");
    EXPECT_EQ(DRAVDBBulkEnd(b), -1);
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
