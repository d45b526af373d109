// SPDX-License-Identifier: MIT
// SQLite prepared statements: reuse without growth, the reset after every
// execution, and what a connection's close does to the statements, streams
// and bulk loads still held on it (the engine's side released first, so
// that the close succeeds and leaves the file free; shells that only free).
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "front/handle.h"
#include "params_util.h"
#include "sqlite/records.h"

using namespace sqlite_params;
namespace alloc = dravdb_test::alloc;

namespace {

// Drives prepared statements, streams and bulk loads through the public calls, then looks
// underneath at the engine's statement, the connection's list of attached objects and the count of
// live blocks. The base fixture opens db_ first; this one then fills t with rows 1 to 100 ('v1' to
// 'v100') and leaves u empty, so that a row count of u shows which writes stayed. Whether a lock
// is left is asked from a second connection to the same file. The base TearDown fails on a logged
// line, so calls that are refused here must also be silent.
class SqlitePrepared : public ParamsTest {
protected:
    void SetUp() override {
        ParamsTest::SetUp();
        exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
        exec("CREATE TABLE u (v TEXT UNIQUE)");
        // x starts at 1 and grows while it is below 100, so the last row is id 100 with 'v100';
        // later tests count on exactly these rows.
        exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
             "INSERT INTO t (id, v) SELECT x, 'v' || x FROM c");
    }
};

// Reads the front handle as the SQLite backend's own record, which holds only for a statement
// prepared on a SQLite connection. Use it while that connection is open, since the close releases
// the engine's side.
sqlite3_stmt *engine_statement(DRAVDBStatement *st) { return reinterpret_cast<dravdb::sqlite::Statement *>(st)->stmt; }

// The engine writes the bound values into the text, and NULL for a parameter without one, so this
// shows what is still bound. The text belongs to the caller and goes back through sqlite3_free,
// which accepts null.
std::string expanded(sqlite3_stmt *st) {
    char *sql = sqlite3_expanded_sql(st);
    std::string out = sql ? sql : "(null)";
    sqlite3_free(sql);
    return out;
}

TEST_F(SqlitePrepared, ThousandsOfExecutionsInATransactionDoNotGrow) {
    // To SQLite, $1 and $2 are names, indexed by first appearance, so $2 has index 1 here. The
    // values are passed as id, then value; reading value back from column 1 shows that they are
    // matched by their number and not by their place in the text.
    DRAVDBStatement *select = DRAVDBPrepare(db_, "SELECT v, $2 FROM t WHERE id = $1");
    DRAVDBStatement *update = DRAVDBPrepare(db_, "UPDATE t SET v = $2 WHERE id = $1");
    ASSERT_NE(select, nullptr) << error();
    ASSERT_NE(update, nullptr) << error();
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    long at_100 = 0;
    for (int i = 1; i <= 5000; ++i) {
        // The ids run 2, 3, ... 100, 1 and start over, so each row is updated 50 times; i = 5000
        // gives id 1, which is why that row must end as "w5000".
        const std::string id = std::to_string(i % 100 + 1), value = "w" + std::to_string(i);
        const char *values[] = {id.c_str(), value.c_str()};
        DRAVDBResult *r = nullptr;
        ASSERT_EQ(DRAVDBStatementExecute(select, 2, values, nullptr, &r), 0) << error();
        ASSERT_EQ(DRAVDBNumRows(r), 1);
        ASSERT_STREQ(DRAVDBFetchFieldByIndex(r, 0, 1), value.c_str());
        DRAVDBFreeResult(r);
        ASSERT_EQ(DRAVDBStatementExecute(update, 2, values, nullptr, nullptr), 0) << error();
        // By round 100 every row has been updated once and both statements have run many times, so
        // one-time allocations are in the baseline. The result is already freed here, as it is at
        // the end of the loop, so the two counts compare like with like.
        if (i == 100) at_100 = alloc::live();
    }
    if (alloc::counts_live()) {
        EXPECT_EQ(alloc::live(), at_100) << "blocks grew over the executions";
    }
    ASSERT_EQ(DRAVDBTransCommit(db_), 0);
    EXPECT_EQ(scalar("SELECT v FROM t WHERE id = 1"), "w5000");
    DRAVDBStatementFree(select);
    DRAVDBStatementFree(update);
}

// A result of one row and the same row followed by others are laid out
// apart (one block, or the builder taking the first row over): every
// field reads the same either way, and so after a schema change that
// renames the statement's columns.
TEST_F(SqlitePrepared, TheFirstRowReadsTheSameAloneAndAmongOthers) {
    // Five literals and the two columns of t make seven fields. The blob holds zero bytes, and the
    // empty blob stands beside a NULL, so a read that stops at a zero byte or mixes up empty and
    // NULL is caught.
    DRAVDBStatement *st = DRAVDBPrepare(
        db_,
        "SELECT x'00410042' AS b, x'' AS e, 1.25 AS f, NULL AS n, 'it''s' AS t, t.* FROM t WHERE id <= $1 ORDER BY id");
    ASSERT_NE(st, nullptr);
    // The same text is the bound limit and the expected row count, since the ids start at 1
    // without gaps. With "0" the row loop is skipped and only the column calls are checked.
    auto check = [&](const char *rows, const char *last_name) {
        SCOPED_TRACE(rows);
        const char *values[] = {rows};
        DRAVDBResult *r = nullptr;
        ASSERT_EQ(DRAVDBStatementExecute(st, 1, values, nullptr, &r), 0) << error();
        ASSERT_EQ(DRAVDBNumRows(r), std::stoi(rows));
        ASSERT_EQ(DRAVDBNumFields(r), 7);
        for (int row = 0; row < DRAVDBNumRows(r); ++row) {
            std::vector<std::optional<std::string>> got;
            for (int k = 0; k < 7; ++k) got.push_back(field(r, row, k));
            // The length 4 is needed: built from the bare literal, the string would end at its
            // first zero byte and be empty.
            EXPECT_EQ(got, (std::vector<std::optional<std::string>>{std::string("\0A\0B", 4), "", "1.25", std::nullopt,
                                                                    "it's", std::to_string(row + 1),
                                                                    "v" + std::to_string(row + 1)}));
            EXPECT_EQ(DRAVDBFieldLength(r, row, 0), 4);
            EXPECT_EQ(DRAVDBFieldIsNull(r, row, 1), 0);
            EXPECT_EQ(DRAVDBFieldIsNull(r, row, 3), 1);
            double f = 0;
            EXPECT_EQ(DRAVDBFetchFieldDouble(r, row, 2, &f), 0);
            EXPECT_EQ(f, 1.25);
        }
        // Columns without a declared type take their first value's.
        const bool some = DRAVDBNumRows(r) > 0;
        EXPECT_EQ(DRAVDBFieldType(r, 0), some ? DRAVDB_VALUE_BLOB : DRAVDB_VALUE_NULL);
        EXPECT_EQ(DRAVDBFieldType(r, 2), some ? DRAVDB_VALUE_REAL : DRAVDB_VALUE_NULL);
        EXPECT_EQ(DRAVDBFieldType(r, 3), DRAVDB_VALUE_NULL);
        EXPECT_STREQ(DRAVDBFieldName(r, 6), last_name);
        EXPECT_EQ(DRAVDBFieldIndex(r, last_name), 6);
        DRAVDBFreeResult(r);
    };
    for (const char *rows : {"1", "3", "0"}) check(rows, "v");
    // The statement is not prepared again by the test: the same handle has to report "w" for t.*,
    // so column names remembered from the earlier executions would fail here.
    exec("ALTER TABLE t RENAME COLUMN v TO w");
    for (const char *rows : {"1", "3"}) check(rows, "w");
    DRAVDBStatementFree(st);

    // A row wider than the one block goes through the builder alone.
    std::string wide = "SELECT id";
    // id plus c1 to c69 makes 70 columns, the last at index 69. In the last row of two, id is 2,
    // so c69 reads 71.
    for (int k = 1; k < 70; ++k) wide += ", id + " + std::to_string(k) + " AS c" + std::to_string(k);
    wide += " FROM t WHERE id <= $1 ORDER BY id";
    for (const char *rows : {"1", "2"}) {
        const char *values[] = {rows};
        DRAVDBResult *r = nullptr;
        ASSERT_EQ(DRAVDBExecuteParams(db_, wide.c_str(), 1, values, nullptr, &r), 0) << error();
        ASSERT_EQ(DRAVDBNumRows(r), std::stoi(rows));
        ASSERT_EQ(DRAVDBNumFields(r), 70);
        EXPECT_STREQ(DRAVDBFieldName(r, 69), "c69");
        EXPECT_STREQ(DRAVDBFetchFieldByIndex(r, DRAVDBNumRows(r) - 1, 69),
                     std::to_string(69 + std::stoi(rows)).c_str());
        DRAVDBFreeResult(r);
    }
}

TEST_F(SqlitePrepared, EveryExecutionEndsResetWithItsBindingsCleared) {
    DRAVDBStatement *insert = DRAVDBPrepare(db_, "INSERT INTO u (v) VALUES ($1)");
    DRAVDBStatement *select = DRAVDBPrepare(db_, "SELECT id FROM t WHERE id > $1");
    ASSERT_NE(insert, nullptr);
    ASSERT_NE(select, nullptr);
    const char *taken[] = {"taken"};
    const char *zero[] = {"0"};
    // Without keep the execution gets no result pointer, so the rows of the select are dropped.
    // The order of the runs matters: the second insert fails only because the first put "taken"
    // into the UNIQUE column.
    struct Run {
        DRAVDBStatement *st;
        const char *const *values;
        int rc;
        bool keep;
    };
    // A success, a failure (the second insert), and a select of many rows
    // kept or dropped: each leaves the statement idle and unbound.
    for (const Run &run : {Run{insert, taken, 0, false}, Run{insert, taken, -1, false}, Run{select, zero, 0, true},
                           Run{select, zero, 0, false}}) {
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBStatementExecute(run.st, 1, run.values, nullptr, run.keep ? &r : nullptr), run.rc);
        if (r) {
            EXPECT_EQ(DRAVDBNumRows(r), 100);
            DRAVDBFreeResult(r);
        }
        sqlite3_stmt *engine = engine_statement(run.st);
        // Busy means stepped but neither run to its end nor reset; such a statement could keep its
        // lock on the file.
        EXPECT_EQ(sqlite3_stmt_busy(engine), 0);
        // A reset alone keeps the bindings in SQLite, so NULL in the text shows that they were
        // cleared as well.
        EXPECT_EQ(expanded(engine),
                  run.st == insert ? "INSERT INTO u (v) VALUES (NULL)" : "SELECT id FROM t WHERE id > NULL");
        EXPECT_TRUE(file_is_free()) << "a lock is left";
    }
    // This is the engine's text for success: the last run was a select that worked, so the earlier
    // insert's failure no longer shows.
    EXPECT_EQ(error(), "not an error");
    // The failure's reason is the engine's.
    EXPECT_EQ(DRAVDBStatementExecute(insert, 1, taken, nullptr, nullptr), -1);
    // The message has to survive the clean-up that ends the failed execution.
    EXPECT_EQ(error(), "UNIQUE constraint failed: u.v");
    DRAVDBStatementFree(insert);
    DRAVDBStatementFree(select);
    EXPECT_EQ(DRAVDBStatementParamCount(nullptr), -1);
    EXPECT_EQ(DRAVDBStatementExecute(nullptr, 0, nullptr, nullptr, nullptr), -1);
    DRAVDBStatementFree(nullptr);
}

TEST_F(SqlitePrepared, CloseWithEverythingStillHeldReleasesTheEngineFirst) {
    // The engine's one-time set-up is not counted.
    DRAVDBClose(DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str()));
    const char *one[] = {"1"};
    const char *column[] = {"v"};
    // One holder at a time: a stream part-way (which holds a read of the
    // file), or a bulk load (which holds a write transaction).
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "a stream part-way" : "a bulk load");
        const long before = alloc::live();
        DRAVDBHandle *db = DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str());
        ASSERT_NE(db, nullptr);

        DRAVDBStatement *used = DRAVDBPrepare(db, "SELECT v FROM t WHERE id = $1");
        DRAVDBStatement *unused = DRAVDBPrepare(db, "INSERT INTO u (v) VALUES ($1)");
        ASSERT_NE(used, nullptr);
        ASSERT_NE(unused, nullptr);
        ASSERT_EQ(DRAVDBStatementExecute(used, 1, one, nullptr, nullptr), 0);
        // A stream at its end holds nothing.
        DRAVDBResult *midway = nullptr, *finished = nullptr, *kept = nullptr;
        int row = -1;
        ASSERT_EQ(DRAVDBExecuteStream(db, "SELECT 1", 0, nullptr, nullptr, &finished), 0);
        ASSERT_EQ(DRAVDBFetchRow(finished, &row), 0);
        ASSERT_EQ(DRAVDBFetchRow(finished, &row), -1);
        // An ordinary result needs no connection at all.
        ASSERT_EQ(DRAVDBExecuteParams(db, "SELECT v FROM t WHERE id = $1", 1, one, nullptr, &kept), 0);
        DRAVDBBulk *bulk = nullptr;
        if (streaming) {
            ASSERT_EQ(DRAVDBExecuteStream(db, "SELECT id, v FROM t ORDER BY id", 0, nullptr, nullptr, &midway), 0);
            ASSERT_EQ(DRAVDBFetchRow(midway, &row), 0);
        } else {
            bulk = DRAVDBBulkBegin(db, "u", 1, column);
            ASSERT_NE(bulk, nullptr) << DRAVDBErrorGet(db);
            ASSERT_EQ(DRAVDBBulkRow(bulk, one, nullptr), 0);
        }
        // Proves that the holder really blocks the file; otherwise the same check after the close
        // would show nothing.
        EXPECT_FALSE(file_is_free());

        // The engine cannot finish closing a connection with unfinalized statements: sqlite3_close
        // returns SQLITE_BUSY, and sqlite3_close_v2 puts the close off.
        DRAVDBClose(db);
        EXPECT_TRUE(file_is_free()) << "the close left the file open or locked";
        // Counted through db_, which is still open. The one row given to the bulk load was never
        // committed, so it must be gone.
        EXPECT_EQ(count("u"), 0) << "the bulk load's rows stayed";

        for (DRAVDBStatement *st : {used, unused}) {
            // The shell still belongs to the caller; its null conn marks it as detached, and
            // executing it is refused.
            EXPECT_EQ(st->conn, nullptr);
            EXPECT_EQ(DRAVDBStatementExecute(st, 1, one, nullptr, nullptr), -1);
        }
        if (streaming) {
            // -2 sets a stream cut short apart from one at its end, which gives -1, so a reading
            // loop can tell a partial read from a full one.
            EXPECT_EQ(DRAVDBFetchRow(midway, &row), -2);
            EXPECT_EQ(DRAVDBNumFields(midway), 2) << "the columns outlive the connection";
            EXPECT_STREQ(DRAVDBFieldName(midway, 1), "v");
            EXPECT_EQ(DRAVDBFetchFieldByIndex(midway, 0, 0), nullptr);
            EXPECT_EQ(DRAVDBNumRows(midway), -1);
        } else {
            EXPECT_EQ(DRAVDBBulkRow(bulk, one, nullptr), -1);
            // The last call on this handle: it has to free the shell even though it fails, or the
            // block count below would not come back.
            EXPECT_EQ(DRAVDBBulkEnd(bulk), -1);
        }
        EXPECT_EQ(DRAVDBFetchRow(finished, &row), -1) << "a stream at its end stays there";
        EXPECT_EQ(DRAVDBNumRows(finished), 1);
        EXPECT_STREQ(DRAVDBFetchFieldByIndex(kept, 0, 0), "v1");

        DRAVDBStatementFree(used);
        DRAVDBStatementFree(unused);
        // midway is still null in the bulk load's round, so freeing a null result has to be
        // harmless.
        DRAVDBFreeResult(midway);
        DRAVDBFreeResult(finished);
        DRAVDBFreeResult(kept);
        if (alloc::counts_live()) {
            EXPECT_EQ(alloc::live(), before) << "blocks left behind";
        }
    }
}

TEST_F(SqlitePrepared, ThingsFreedBeforeTheCloseLeaveTheListAndAnAbortedLoadLoadsNothing) {
    const char *one[] = {"1"};
    const char *column[] = {"v"};
    DRAVDBStatement *a = DRAVDBPrepare(db_, "SELECT $1");
    DRAVDBStatement *b = DRAVDBPrepare(db_, "SELECT $1");
    DRAVDBResult *s = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(db_, "SELECT id FROM t", 0, nullptr, nullptr, &s), 0);
    int row = -1;
    while (DRAVDBFetchRow(s, &row) == 0) {
    }  // read to its end, it no longer holds the connection
    DRAVDBBulk *bulk = DRAVDBBulkBegin(db_, "u", 1, column);
    ASSERT_NE(bulk, nullptr);
    ASSERT_EQ(DRAVDBBulkRow(bulk, one, nullptr), 0);
    // Freed in an order unlike the one they were made in.
    DRAVDBStatementFree(a);
    DRAVDBBulkAbort(bulk);
    DRAVDBFreeResult(s);
    EXPECT_EQ(count("u"), 0);
    // The load opened a transaction of its own, and the abort must end it as well as drop the row.
    EXPECT_EQ(DRAVDBTransActive(db_), 0);
    EXPECT_TRUE(file_is_free());
    auto *rec = static_cast<SQLITEConnection *>(db_->conn);
    ASSERT_NE(rec->attached.first, nullptr);
    // The link sits inside the statement's record, so its address identifies b. As the head with
    // nothing after it, b is the only entry left: a, the stream and the load have all been
    // unlinked, and no entry points into freed memory.
    EXPECT_EQ(rec->attached.first, &reinterpret_cast<dravdb::sqlite::Statement *>(b)->link);
    EXPECT_EQ(rec->attached.first->next, nullptr);
    DRAVDBStatementFree(b);
    EXPECT_EQ(rec->attached.first, nullptr);
}

TEST_F(SqlitePrepared, ReplacingThePersistentConnectionReleasesItsStatements) {
    const std::string other = dir_.new_db("other.db");
    DRAVDBHandle *p = DRAVDBPConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(p, nullptr);
    DRAVDBStatement *st = DRAVDBPrepare(p, "SELECT v FROM t WHERE id = $1");
    ASSERT_NE(st, nullptr);
    // The same path reuses the connection, and the statement with it.
    ASSERT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, path_.c_str()), p);
    const char *one[] = {"1"};
    EXPECT_EQ(DRAVDBStatementExecute(st, 1, one, nullptr, nullptr), 0);
    // A different path replaces the connection inside the same handle, so p stays valid and is
    // closed just once, while st loses its connection as it would in a close.
    ASSERT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, other.c_str()), p);
    EXPECT_EQ(st->conn, nullptr);
    EXPECT_EQ(DRAVDBStatementExecute(st, 1, one, nullptr, nullptr), -1);
    // db_ is open on this file too but idle, so only a lock left by the replaced connection could
    // make this fail.
    EXPECT_TRUE(file_is_free());
    DRAVDBStatementFree(st);
    DRAVDBClose(p);
}

}  // namespace
