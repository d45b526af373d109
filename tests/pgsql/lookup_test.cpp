// By-name reads on PostgreSQL must give what its lookup rule gives:
// PQfnumber (unquoted names folded to lower case, "double quotes" kept as
// written, the first match).  Every answer is compared with PQfnumber's on
// the same result, for names asked in column order (the reads' first
// guess), in reverse, shuffled and twice in a row; DRAVDBFieldIndex must
// name the same column.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dravdb.h"
#include "pgsql/records.h"
#include "pgserver.h"

namespace {

// Gives the expected answer: null when PQfnumber finds no column, otherwise the field's text. A
// SQL NULL already comes back from PQgetvalue as "", while a row out of range gives a null
// pointer, which is turned into "" so that null keeps the single meaning "no such column".
const char *by_rule(void *res, int row, const char *name) {
    PGresult *r = static_cast<PGSQLResult *>(res)->result;
    const int column = PQfnumber(r, name);
    if (column < 0) return nullptr;
    const char *v = PQgetvalue(r, row, column);
    return v ? v : "";
}

class PgLookup : public ::testing::Test {
protected:
    void SetUp() override {
        PG_REQUIRE();
        const auto &s = dravdb_test::PgServer::instance();
        conn_ = PGSQLConnect(s.socket_dir().c_str(), s.user().c_str(), s.password().c_str(), s.dbname().c_str());
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override { PGSQLClose(conn_); }
    // Starts null because gtest runs TearDown even when an assertion in SetUp has failed, so
    // PGSQLClose must not be handed an indeterminate pointer.
    void *conn_ = nullptr;
};

}  // namespace

TEST_F(PgLookup, ByNameReadsAnswerAsPQfnumber) {
    struct Names {
        const char *what;
        std::string select;
        std::vector<std::string> asked;
    };
    std::string wide = "SELECT ";
    std::vector<std::string> wide_names;
    for (int k = 0; k < 300; ++k) {
        // Columns 250 to 299 reuse the names col0 to col49, so col7 stands at 7 and again at 257,
        // and the first must win. Each value is its own column number, which shows which one was
        // read.
        wide += (k ? ", " : "") + std::to_string(k) + " AS col" + std::to_string(k % 250);
        // Every third name is asked in upper case and has to be folded: COL9 finds col9. From 250
        // on the names match no column, so misses are mixed with hits.
        wide_names.push_back(k % 3 ? "col" + std::to_string(k) : "COL" + std::to_string(k));
    }
    const std::vector<Names> tables = {
        {"plain names", "SELECT 1 AS id, 'x' AS name, NULL AS note",
         {"id", "name", "note", "ID", "Name", "\"id\"", "\"ID\"", "missing", "", "i", "idx"}},
        {"the first of equal names counts", "SELECT 1 AS a, 2 AS \"A\", 3 AS a, 4 AS \"A\"",
         {"a", "A", "\"A\"", "\"a\"", "b"}},
        {"quoted names", "SELECT 1 AS \"B c\", 2 AS \"x\"\"y\", 3 AS \"Ab\", 4 AS ab",
         {"\"B c\"", "B c", "b c", "x\"y", "\"x\"\"y\"", "Ab", "ab", "\"Ab\"", "AB", "\"ab\""}},
        {"bytes above 0x7f", "SELECT 1 AS \"\xc3\xa9t\xc3\xa9\", 2 AS \"\xc3\x89T\xc3\x89\", 3 AS e",
         {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89", "\"\xc3\x89T\xc3\x89\"", "E", "e"}},
        {"many columns with repeated names", wide, wide_names},
    };
    // The fixed seed gives the generator the same sequence on every run, so a failing order can be
    // repeated.
    std::mt19937 random(11);
    for (const Names &n : tables) {
        SCOPED_TRACE(n.what);
        void *res = nullptr;
        ASSERT_EQ(PGSQLExecute(conn_, n.select.c_str(), &res), 0) << PGSQLErrorGet(conn_);
        std::vector<std::string> asked = n.asked;
        // Both orders are copied here, before the shuffle below rearranges asked in place.
        std::vector<std::vector<std::string>> orders = {asked, {asked.rbegin(), asked.rend()}};
        std::shuffle(asked.begin(), asked.end(), random);
        orders.push_back(asked);
        std::vector<std::string> twice;
        // Built from the shuffled names, so b, a becomes b, b, a, a.
        for (const auto &a : asked) twice.insert(twice.end(), {a, a});
        orders.push_back(twice);
        for (const auto &order : orders)
            for (const auto &name : order) {
                // Both sides are const char *, so this compares addresses, not text: the read must
                // return the pointer into the PGresult itself, and a copy with equal characters
                // would fail.
                EXPECT_EQ(PGSQLFetchField(res, 0, name.c_str()), by_rule(res, 0, name.c_str())) << name;
                EXPECT_EQ(PGSQLFieldIndex(res, name.c_str()),
                          PQfnumber(static_cast<PGSQLResult *>(res)->result, name.c_str()))
                    << name;
            }
        PGSQLFreeResult(res);
    }
}

TEST_F(PgLookup, RowsOutsideTheResultReadAsEmpty) {
    void *res = nullptr;
    ASSERT_EQ(PGSQLExecute(conn_, "SELECT 1 AS a, NULL AS b UNION ALL SELECT 2, 'x'", &res), 0);
    // The result has rows 0 and 1, so 2 is the first row past the end.
    for (int row : {-1, 2, 1000}) {
        EXPECT_STREQ(PGSQLFetchField(res, row, "a"), "") << row;
        EXPECT_STREQ(PGSQLFetchField(res, row, "B"), "") << row;
        // An unknown name gives null even when the row is out of range too.
        EXPECT_EQ(PGSQLFetchField(res, row, "c"), nullptr) << row;
    }
    EXPECT_STREQ(PGSQLFetchField(res, 1, "a"), "2");
    EXPECT_STREQ(PGSQLFetchField(res, 0, "b"), "");
    PGSQLFreeResult(res);
}

TEST_F(PgLookup, ResultsWithoutColumnsHaveNoNames) {
    void *res = nullptr;
    ASSERT_EQ(PGSQLExecute(conn_, "SET application_name = 'lookup'", &res), 0);
    for (const char *name : {"a", "", "\"\""}) EXPECT_EQ(PGSQLFetchField(res, 0, name), nullptr) << name;
    PGSQLFreeResult(res);
}
