// SPDX-License-Identifier: MIT
// SQLite result streams: the rows one at a time equal to the whole result,
// only the current row readable, failures before and part-way through,
// cancelling early (no lock left), and values that later rows still read.
#include <sqlite3.h>

#include <optional>
#include <string>

#include "params_util.h"

using namespace sqlite_params;
namespace alloc = dravdb_test::alloc;

namespace {

// The expected counts in the tests below follow from this number: an even/odd filter must leave
// half of it, and the sum of ids that start with 1 is right only for 10000.
constexpr int kRows = 10000;

// fail_at(x, n): x, or an error "failed at n" when x = n.
void fail_at(sqlite3_context *ctx, int, sqlite3_value **args) {
    // The comparison is on integers, so fail_at(id, 5000) passes ids 1 to 4999 through unchanged
    // and raises the error on 5000.
    if (sqlite3_value_int(args[0]) == sqlite3_value_int(args[1])) {
        const std::string text = "failed at " + std::to_string(sqlite3_value_int(args[1]));
        // The length -1 makes SQLite read up to the terminating NUL. It copies the text, so the
        // local string may go out of scope on return.
        sqlite3_result_error(ctx, text.c_str(), -1);
        return;
    }
    sqlite3_result_value(ctx, args[0]);
}

class SqliteStream : public ParamsTest {
protected:
    void SetUp() override {
        ParamsTest::SetUp();
        exec("CREATE TABLE big (id INTEGER PRIMARY KEY, t TEXT, b BLOB, r REAL, n)");
        // The recursion yields x from 1 to kRows. A CASE without a match gives NULL, so b is set
        // only for multiples of 3 and n is NULL for multiples of 5: row 15 has b but no n, row 7
        // has n but no b. The values of b begin with a zero byte, which makes the length
        // comparisons matter.
        exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(kRows) +
             ") INSERT INTO big SELECT x, 'row ' || x, CASE WHEN x % 3 = 0 THEN x'00ff00' || CAST(x AS BLOB) END, "
             "x / 7.0, CASE WHEN x % 5 THEN x END FROM c");
        // SQLite registers functions per connection, so this has to go to the handle that the
        // streams run on.
        ASSERT_EQ(sqlite3_create_function(native_, "fail_at", 2, SQLITE_UTF8, nullptr, fail_at, nullptr, nullptr),
                  SQLITE_OK);
    }

    DRAVDBResult *stream(const std::string &sql, const Bound &v = Bound{}) {
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db_, sql.c_str(), v.n(), v.values(), v.lengths(), &r), 0) << error();
        return r;
    }
};

TEST_F(SqliteStream, RowsOneAtATimeEqualTheWholeResult) {
    const std::string sql = "SELECT id, t, b, r, n, id AS ID FROM big WHERE id % $1 <> 1 ORDER BY id DESC";
    const Bound two{text("2")};
    DRAVDBResult *whole = nullptr;
    ASSERT_EQ(run(sql, two, &whole), 0) << error();
    DRAVDBResult *s = stream(sql, two);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(DRAVDBNumFields(s), 6);
    for (int k = 0; k < 6; ++k) EXPECT_STREQ(DRAVDBFieldName(s, k), DRAVDBFieldName(whole, k));
    for (const char *name : {"id", "T", "b", "R", "n", "nope"})
        EXPECT_EQ(DRAVDBFieldIndex(s, name), DRAVDBFieldIndex(whole, name)) << name;
    EXPECT_EQ(DRAVDBFieldIndex(s, "id"), 5) << "the last of equal names";

    int row = -1, rows = 0;
    while (DRAVDBFetchRow(s, &row) == 0) {
        ASSERT_EQ(row, rows) << "rows are numbered from 0";
        ASSERT_EQ(DRAVDBNumRows(s), -1) << "no count before the end";
        for (int k = 0; k < 6; ++k) {
            ASSERT_EQ(field(s, row, k), field(whole, row, k)) << "row " << row << " column " << k;
            ASSERT_EQ(DRAVDBFieldLength(s, row, k), DRAVDBFieldLength(whole, row, k));
        }
        for (const char *name : {"ID", "t", "B", "r", "N"})
            ASSERT_EQ(std::string(DRAVDBFetchField(s, row, name)), std::string(DRAVDBFetchField(whole, row, name)));
        ++rows;
    }
    EXPECT_EQ(rows, DRAVDBNumRows(whole));
    EXPECT_EQ(rows, kRows / 2);
    EXPECT_EQ(DRAVDBNumRows(s), rows);
    EXPECT_EQ(DRAVDBFetchRow(s, &row), -1) << "the end stays the end";
    EXPECT_EQ(DRAVDBNumFields(s), 6) << "the columns outlive the rows";
    DRAVDBFreeResult(s);
    DRAVDBFreeResult(whole);
}

// Every read of a field answers alike whichever read of it came first:
// the test for NULL, the text, the length and the number, in four orders
// that turn from row to row, over columns that hold every storage class
// (a TEXT column holding a BLOB and NULL, numbers in a column without a
// type), against the whole result.
TEST_F(SqliteStream, EveryReadOfAFieldAgreesInAnyOrder) {
    exec("CREATE TABLE mixed (t TEXT, i INTEGER, v)");
    exec("INSERT INTO mixed VALUES ('text', 1, 2.5), (NULL, NULL, NULL), (x'00ff', -7, 'x'), ('', 0, x'41'), "
         "('42', 9223372036854775807, 1e300), ('1.5', NULL, 12)");
    const std::string sql = "SELECT t, i, v, t || i FROM mixed ORDER BY rowid";
    DRAVDBResult *whole = nullptr;
    ASSERT_EQ(run(sql, Bound{}, &whole), 0) << error();
    enum Read { kIsNull, kText, kLength, kDouble };
    const Read orders[][4] = {{kIsNull, kText, kLength, kDouble},
                              {kText, kIsNull, kDouble, kLength},
                              {kDouble, kLength, kIsNull, kText},
                              {kLength, kDouble, kText, kIsNull}};
    auto read = [](DRAVDBResult *r, int row, int k, Read what) -> std::optional<std::string> {
        double d = 0;
        switch (what) {
        case kIsNull: return std::to_string(DRAVDBFieldIsNull(r, row, k));
        case kText: return field(r, row, k);
        case kLength: return std::to_string(DRAVDBFieldLength(r, row, k));
        case kDouble:
            return DRAVDBFetchFieldDouble(r, row, k, &d) == 0 ? std::optional<std::string>(std::to_string(d))
                                                              : std::nullopt;
        }
        return std::nullopt;
    };
    for (int turn = 0; turn < 4; ++turn) {
        DRAVDBResult *s = stream(sql);
        ASSERT_NE(s, nullptr);
        int row = -1;
        while (DRAVDBFetchRow(s, &row) == 0)
            for (int k = 0; k < 4; ++k)
                for (Read what : orders[(row + turn + k) % 4])
                    EXPECT_EQ(read(s, row, k, what), read(whole, row, k, what))
                        << "row " << row << " column " << k << " read " << what << " turn " << turn;
        EXPECT_EQ(DRAVDBNumRows(s), 6);
        DRAVDBFreeResult(s);
    }
    DRAVDBFreeResult(whole);
}

TEST_F(SqliteStream, OnlyTheCurrentRowCanBeRead) {
    DRAVDBResult *s = stream("SELECT id, n FROM big WHERE id <= 3 ORDER BY id");
    ASSERT_NE(s, nullptr);
    // Before the first row: the columns, but no row.
    EXPECT_EQ(DRAVDBNumFields(s), 2);
    EXPECT_STREQ(DRAVDBFieldName(s, 1), "n");
    EXPECT_EQ(DRAVDBFieldName(s, 2), nullptr);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(s, 0, 0), nullptr);
    EXPECT_EQ(DRAVDBFetchField(s, 0, "id"), nullptr);
    EXPECT_EQ(DRAVDBFieldIsNull(s, 0, 0), -1);
    EXPECT_EQ(DRAVDBFieldLength(s, 0, 0), -1);

    int row = -1;
    ASSERT_EQ(DRAVDBFetchRow(s, &row), 0);
    ASSERT_EQ(DRAVDBFetchRow(s, &row), 0);
    ASSERT_EQ(row, 1);
    EXPECT_STREQ(DRAVDBFetchFieldByIndex(s, 1, 0), "2");
    EXPECT_STREQ(DRAVDBFetchField(s, 1, "ID"), "2");
    // With row 1 current, 0 has already passed, 2 has not been fetched yet and -1 is no row at
    // all.
    for (int other : {0, 2, -1}) {
        EXPECT_EQ(DRAVDBFetchFieldByIndex(s, other, 0), nullptr) << other;
        EXPECT_EQ(DRAVDBFetchField(s, other, "id"), nullptr) << other;
        EXPECT_EQ(DRAVDBFieldIsNull(s, other, 0), -1) << other;
        EXPECT_EQ(DRAVDBFieldLength(s, other, 0), -1) << other;
    }
    EXPECT_EQ(DRAVDBFetchFieldByIndex(s, 1, 2), nullptr);
    EXPECT_EQ(DRAVDBFetchField(s, 1, "nope"), nullptr);
    // The cursor cannot be moved.
    DRAVDBSetRowCursor(s, 0);
    // Had the call above rewound the stream, this fetch would give row 0 instead of 2.
    ASSERT_EQ(DRAVDBFetchRow(s, &row), 0);
    EXPECT_EQ(row, 2);
    EXPECT_STREQ(DRAVDBFetchFieldByIndex(s, 2, 0), "3");
    EXPECT_EQ(DRAVDBFetchRow(s, &row), -1);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(s, 2, 0), nullptr) << "after the end no row is current";
    EXPECT_EQ(DRAVDBNumRows(s), 3);
    DRAVDBFreeResult(s);

    // A NULL of the current row.
    s = stream("SELECT n FROM big WHERE id = 5");
    ASSERT_EQ(DRAVDBFetchRow(s, &row), 0);
    EXPECT_EQ(DRAVDBFieldIsNull(s, 0, 0), 1);
    // A NULL reads as an empty string of length 0, so only DRAVDBFieldIsNull tells the two apart.
    EXPECT_STREQ(DRAVDBFetchFieldByIndex(s, 0, 0), "");
    EXPECT_EQ(DRAVDBFieldLength(s, 0, 0), 0);
    DRAVDBFreeResult(s);

    // An empty result names its columns and ends at once.
    s = stream("SELECT id, t AS Text FROM big WHERE id < 0");
    EXPECT_EQ(DRAVDBNumFields(s), 2);
    EXPECT_STREQ(DRAVDBFieldName(s, 1), "Text");
    EXPECT_EQ(DRAVDBFieldIndex(s, "text"), 1);
    EXPECT_EQ(DRAVDBNumRows(s), -1);
    EXPECT_EQ(DRAVDBFetchRow(s, &row), -1);
    EXPECT_EQ(DRAVDBNumRows(s), 0);
    DRAVDBFreeResult(s);
}

TEST_F(SqliteStream, AFailurePartWayEndsTheStreamAndLeavesTheConnectionUsable) {
    DRAVDBResult *s = stream("SELECT fail_at(id, 5000) FROM big ORDER BY id");
    ASSERT_NE(s, nullptr);
    int row = -1, rows = 0;
    int rc;
    while ((rc = DRAVDBFetchRow(s, &row)) == 0) ++rows;
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(rows, 4999);
    EXPECT_EQ(error(), "failed at 5000");
    EXPECT_EQ(DRAVDBFetchRow(s, &row), -2) << "the failure stays";
    EXPECT_EQ(DRAVDBNumRows(s), -1);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(s, 4998, 0), nullptr);
    EXPECT_TRUE(file_is_free());
    exec("DELETE FROM big WHERE id = 1");
    DRAVDBFreeResult(s);

    // A failure before the first row fails the call itself.
    s = reinterpret_cast<DRAVDBResult *>(&rows);
    EXPECT_EQ(DRAVDBExecuteStream(db_, "SELECT fail_at(id, 2) FROM big ORDER BY id", 0, nullptr, nullptr, &s), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(error(), "failed at 2");
    // So does a write that the engine refuses, which leaves nothing behind.
    EXPECT_EQ(DRAVDBExecuteStream(db_, "INSERT INTO big (id) VALUES ($1) RETURNING id", 1, Bound{text("2")}.values(),
                                  nullptr, &s),
              -1);
    EXPECT_EQ(error(), "UNIQUE constraint failed: big.id");
    EXPECT_EQ(count("big"), kRows - 1);
    EXPECT_TRUE(file_is_free());
}

TEST_F(SqliteStream, FreeingBeforeTheEndCancelsTheRest) {
    DRAVDBResult *s = stream("SELECT id FROM big ORDER BY id");
    int row = -1;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(DRAVDBFetchRow(s, &row), 0);
    EXPECT_FALSE(file_is_free()) << "a stream part-way reads the file";
    DRAVDBFreeResult(s);
    EXPECT_TRUE(file_is_free());
    // Leaves ids 1 to 10, the base for the count of 11 at the end.
    exec("DELETE FROM big WHERE id > 10");

    // Inside a transaction the transaction goes on.
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO big (id) VALUES (-1)");
    s = stream("SELECT id FROM big");
    ASSERT_EQ(DRAVDBFetchRow(s, &row), 0);
    DRAVDBFreeResult(s);
    EXPECT_EQ(DRAVDBTransActive(db_), 1);
    ASSERT_EQ(DRAVDBTransCommit(db_), 0);
    // Ten rows were left and the uncommitted insert adds one, so 11 shows that freeing the stream
    // did not roll the insert back.
    EXPECT_EQ(count("big"), 11);
}

TEST_F(SqliteStream, LaterRowsStillReadTheValuesGivenAtTheStart) {
    // The WHERE clause reads $1 for every row, long after the call.
    std::string pattern = "row 1%";
    const char *values[] = {pattern.data()};
    DRAVDBResult *s = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(db_, "SELECT id FROM big WHERE t LIKE $1", 1, values, nullptr, &s), 0);
    // The new text has the same length, so it overwrites the same buffer that values[0] points to.
    // A stream still reading the caller's memory would now compare with "xxxxxx" and match no
    // further rows.
    pattern.assign(pattern.size(), 'x');
    int row = -1, rows = 0;
    while (DRAVDBFetchRow(s, &row) == 0) ++rows;
    EXPECT_EQ(rows, 1 + 10 + 100 + 1000 + 1);  // 1, 1x, 1xx, 1xxx, 10000
    DRAVDBFreeResult(s);
}

TEST_F(SqliteStream, WalkingTheRowsAllocatesNothingPerRow) {
    // The engine's page cache is warmed by a first walk; what the walk
    // then allocates must not grow with the rows (numbers written as text
    // reuse the engine's own buffers).
    for (int pass = 0; pass < 2; ++pass) {
        DRAVDBResult *s = stream("SELECT id, t, b, r, n FROM big");
        int row = -1;
        // Counting starts after the stream is open and stops before it is freed, so only the
        // fetches and reads are measured.
        const long start = alloc::count();
        while (DRAVDBFetchRow(s, &row) == 0) {
            for (int k = 0; k < 5; ++k) (void)DRAVDBFetchFieldByIndex(s, row, k);
            (void)DRAVDBFetchField(s, row, "t");
        }
        const long made = alloc::count() - start;
        DRAVDBFreeResult(s);
        if (pass == 1) {
            // The limit is 100 allocations for 10000 rows: a few fixed ones pass, while a single
            // one per row would exceed it a hundredfold.
            EXPECT_LT(made, kRows / 100) << made << " allocations for " << kRows << " rows";
        }
    }
}

}  // namespace
