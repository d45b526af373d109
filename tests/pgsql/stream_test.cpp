// SPDX-License-Identifier: MIT
// Result streams on the real server: rows one at a time with only the
// current one readable, the end and its count, a statement failing
// part-way, a killed backend, an early free inside and outside a
// transaction, every other statement refused while rows are coming, the
// connection closed under a stream, and no allocation per row beyond
// libpq's own.
#include <cstring>

#include "handles.h"

using namespace pgtest;
using dravdb_test::take_log_texts;
namespace alloc = dravdb_test::alloc;

namespace {

// The refusal test compares this text whole with the connection's error, so a change to the
// library's wording has to be made here too.
constexpr char kHeld[] = "a result stream is open on this connection: read it to its end or free it first";

// The helper returns a pointer, and gtest's fatal assertions need a void function, so it can only
// record a failure. That is why tests that go on to read the stream assert that it is not null
// themselves.
class Streams : public PgDbTest {
protected:
    // A stream of sql, failing the test when it cannot be had.
    DRAVDBResult *stream(const std::string &sql, int n = 0, const char *const *values = nullptr,
                         const int *lengths = nullptr) {
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db.get(), sql.c_str(), n, values, lengths, &r), 0) << db.error();
        return r;
    }
};

TEST_F(Streams, RowsComeOneAtATimeAndOnlyTheCurrentOneReads) {
    // The second value has a zero byte inside, so it needs its explicit length of 3. The two plain
    // strings end at their terminator and pass -1.
    const char *const values[] = {"5000", "\x01\x00\x02", "x"};
    const int lengths[] = {-1, 3, -1};
    // The server folds the unquoted alias Label to lower case, so the column is named label. Even
    // values of i give a NULL in b and odd ones the three bytes, so both kinds of field alternate
    // through the stream.
    DRAVDBResult *r = stream("SELECT i, 'row ' || i AS Label, CASE WHEN i % 2 = 0 THEN NULL ELSE $2::bytea END AS b, "
                             "$3::text AS t FROM generate_series(1, $1::int) AS i",
                             3, values, lengths);
    ASSERT_NE(r, nullptr);
    // Columns before the first row.
    EXPECT_EQ(DRAVDBNumFields(r), 4);
    EXPECT_STREQ(DRAVDBFieldName(r, 1), "label");
    EXPECT_EQ(DRAVDBFieldName(r, 4), nullptr);
    EXPECT_EQ(DRAVDBFieldIndex(r, "B"), 2);
    EXPECT_EQ(DRAVDBFieldIndex(r, "none"), -1);
    // The row count is unknown while rows can still come, and -1 says so. It turns into 5000 only
    // once a fetch has reported the end.
    EXPECT_EQ(DRAVDBNumRows(r), -1);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(r, 0, 0), nullptr) << "no row yet";

    // Row numbers start at 0 while i starts at 1. The first pass has row 0, i = 1 and bytes in b;
    // the second has row 1, i = 2 and a NULL.
    int row = -1, n = 0, previous = -1;
    while (DRAVDBFetchRow(r, &row) == 0) {
        ASSERT_EQ(row, n);
        ++n;
        const std::string i = std::to_string(n);
        ASSERT_EQ(DRAVDBFetchField(r, row, "i"), i);
        ASSERT_STREQ(DRAVDBFetchField(r, row, "label"), ("row " + i).c_str());
        if (n % 2 == 0) {
            ASSERT_EQ(DRAVDBFieldIsNull(r, row, 2), 1);
            ASSERT_EQ(DRAVDBFieldLength(r, row, 2), 0);
        } else {
            // The expected string is built with its length, because built from the literal alone
            // it would stop at the zero byte and hold one byte.
            ASSERT_EQ(field(r, row, 2), std::string("\x01\x00\x02", 3));
        }
        ASSERT_EQ(DRAVDBFieldLength(r, row, 3), 1);
        // From the second pass on, the row just left must be out of reach by index and by name.
        // Its null flag and length give -1, which cannot be mistaken for the 0 or 1 of a readable
        // field.
        if (previous >= 0) {
            ASSERT_EQ(DRAVDBFetchFieldByIndex(r, previous, 0), nullptr);
            ASSERT_EQ(DRAVDBFetchField(r, previous, "i"), nullptr);
            ASSERT_EQ(DRAVDBFieldIsNull(r, previous, 0), -1);
            ASSERT_EQ(DRAVDBFieldLength(r, previous, 0), -1);
        }
        // Column 4 is one past the last of the four columns.
        ASSERT_EQ(DRAVDBFieldIsNull(r, row, 4), -1);
        DRAVDBSetRowCursor(r, 0);  // does nothing
        ASSERT_EQ(DRAVDBNumRows(r), -1);
        previous = row;
    }
    EXPECT_EQ(n, 5000);
    EXPECT_EQ(DRAVDBNumRows(r), 5000);
    // The end is lasting: another fetch gives -1 again, not an error.
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -1);
    EXPECT_EQ(DRAVDBAffectedRows(db.get(), r), 5000);
    EXPECT_STREQ(DRAVDBFieldName(r, 0), "i") << "columns after the end";
    EXPECT_EQ(DRAVDBFetchFieldByIndex(r, 4999, 0), nullptr);
    // This query runs before the result is freed, so it is reaching the end, not the free, that
    // releases the connection.
    EXPECT_EQ(scalar(db.get(), "SELECT 'free again'"), "free again") << "the end frees the connection";
    DRAVDBFreeResult(r);
    EXPECT_TRUE(take_log_texts().empty());
}

TEST_F(Streams, EmptyResultsAndStatementsWithoutRows) {
    DRAVDBResult *r = stream("SELECT 1 AS a, 'x' AS b WHERE false");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DRAVDBNumFields(r), 2);
    EXPECT_STREQ(DRAVDBFieldName(r, 1), "b");
    // Although the whole result has come, the count stays -1 until a fetch reports the end; after
    // that it is 0.
    EXPECT_EQ(DRAVDBNumRows(r), -1);
    // The connection is free already: the whole result has come.
    EXPECT_EQ(scalar(db.get(), "SELECT 'free'"), "free");
    // The 7 is a marker: a fetch that finds no row must leave the caller's variable as it was.
    int row = 7;
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -1);
    EXPECT_EQ(row, 7);
    EXPECT_EQ(DRAVDBNumRows(r), 0);
    DRAVDBFreeResult(r);

    run_ok(db.get(), "CREATE TEMP TABLE s (n int)");
    // A statement that returns no rows still gives a stream. It has no columns, its first fetch is
    // the end, and the affected rows are the three inserted.
    r = stream("INSERT INTO s SELECT generate_series(1, 3)");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DRAVDBNumFields(r), 0);
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -1);
    EXPECT_EQ(DRAVDBAffectedRows(db.get(), r), 3);
    DRAVDBFreeResult(r);
}

TEST_F(Streams, AnEarlyFailureFailsTheCall) {
    // The marker is never dereferenced. Starting from a non-null value shows that the failing call
    // itself sets the result to null.
    DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
    EXPECT_EQ(DRAVDBExecuteStream(db.get(), "SELECT * FROM no_such_table", 0, nullptr, nullptr, &r), -1);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(contains(db.error(), "relation \"no_such_table\" does not exist")) << db.error();
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to run PQexec: ERROR:  relation \"no_such_table\" does not exist");
    EXPECT_EQ(scalar(db.get(), "SELECT 'usable'"), "usable");
}

TEST_F(Streams, AFailurePartWayGivesMinusTwoAndLeavesTheConnectionUsable) {
    // The divisor runs from 4999 at i = 1 down to 1 at i = 4999 and is zero at i = 5000, so
    // exactly 4999 rows arrive before the error.
    DRAVDBResult *r = stream("SELECT 1 / (5000 - i) AS q FROM generate_series(1, 10000) AS i");
    ASSERT_NE(r, nullptr);
    int row = -1, n = 0, rc;
    while ((rc = DRAVDBFetchRow(r, &row)) == 0) ++n;
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(n, 4999);
    EXPECT_TRUE(contains(db.error(), "division by zero")) << db.error();
    // The failure is lasting too: fetching again repeats -2 and never turns into an ordinary end.
    // The count stays -1, since the rows read so far are not the whole result, and the last row
    // delivered, 4998, can no longer be read.
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -2);
    EXPECT_EQ(DRAVDBNumRows(r), -1);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(r, 4998, 0), nullptr);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to run PQexec: ERROR:  data exception (SQLSTATE 22012)");
    EXPECT_EQ(scalar(db.get(), "SELECT 'usable'"), "usable");
    DRAVDBFreeResult(r);
}

TEST_F(Streams, AKilledBackendGivesMinusTwoWithLibpqsReason) {
    // The result is far too large to be sent whole before the kill, so the backend is still at
    // work on it.
    DRAVDBResult *r = stream("SELECT generate_series(1, 100000000) AS i");
    ASSERT_NE(r, nullptr);
    int row = -1;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    PgSide side;
    ASSERT_TRUE(side.kill(PQbackendPID(db.pg())));
    int rc = 0;
    // Rows already on their way can still be fetched after the kill, so the failure may come many
    // rows later. The bound ends the loop even if it never comes.
    for (long i = 0; i < 100000000 && rc == 0; ++i) rc = DRAVDBFetchRow(r, &row);
    EXPECT_EQ(rc, -2);
    const std::string why = db.error();
    // Which text appears depends on whether libpq read the server's parting message before it saw
    // the connection close.
    EXPECT_TRUE(contains(why, "terminating connection due to administrator command") ||
                contains(why, "server closed the connection unexpectedly"))
        << why;
    DRAVDBFreeResult(r);
    EXPECT_EQ(DRAVDBExecute(db.get(), "SELECT 1", nullptr), -1) << "the connection is gone, and says so";
}

// Outside a transaction block the rest is cancelled on the server.
TEST_F(Streams, AnEarlyFreeOutsideATransactionCancels) {
    NEEDS_OWN_SERVER();
    const std::size_t mark = log_mark();
    // The pid ties the log line looked for below to this session, so a cancel in another one would
    // not satisfy the test.
    const int pid = PQbackendPID(db.pg());
    DRAVDBResult *r = stream("SELECT generate_series(1, 100000000) AS i");
    ASSERT_NE(r, nullptr);
    int row = -1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    DRAVDBFreeResult(r);
    EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
    EXPECT_EQ(scalar(db.get(), "SELECT 'usable'"), "usable");
    EXPECT_TRUE(
        contains(log_since(mark), "[" + std::to_string(pid) + "] ERROR:  canceling statement due to user request"))
        << log_since(mark);
    // The cancel is an error in the server's log, but the library logs nothing about it, as the
    // caller asked for it by freeing the stream.
    EXPECT_TRUE(take_log_texts().empty());
}

// Inside one the rest is read and dropped: the transaction goes on.
TEST_F(Streams, AnEarlyFreeInsideATransactionKeepsIt) {
    run_ok(db.get(), "CREATE TEMP TABLE kept (n int)");
    ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
    run_ok(db.get(), "INSERT INTO kept VALUES (1)");
    // The rest is read to its end here, so the row count is kept moderate. A cancel would abort
    // the transaction, and the rows inserted before and after the stream would both be missing
    // from the final count of 2.
    DRAVDBResult *r = stream("SELECT i FROM generate_series(1, 200000) AS i");
    ASSERT_NE(r, nullptr);
    int row = -1;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    DRAVDBFreeResult(r);
    EXPECT_EQ(DRAVDBTransActive(db.get()), 1);
    run_ok(db.get(), "INSERT INTO kept VALUES (2)");
    EXPECT_EQ(DRAVDBTransCommit(db.get()), 0) << db.error();
    EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM kept"), "2");
    EXPECT_TRUE(take_log_texts().empty());
}

// While rows are coming every other statement on the connection fails at
// once with the reason, and nothing reaches the server; the stream reads
// on unharmed, and its end frees the connection.
TEST_F(Streams, OtherStatementsAreRefusedWhileRowsAreComing) {
    NEEDS_OWN_SERVER();
    run_ok(db.get(), "CREATE TEMP TABLE t (n int)");
    // This has to be prepared before the stream opens, as preparing is itself among the calls
    // refused below.
    Stmt st(DRAVDBPrepare(db.get(), "SELECT $1::int AS held_prepared"));
    ASSERT_TRUE(st);
    DRAVDBResult *r = stream("SELECT i FROM generate_series(1, 50000) AS i");
    ASSERT_NE(r, nullptr);
    int row = -1;
    ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    // The mark is taken after the stream's own statement, so what follows it in the log can only
    // come from later calls.
    const std::size_t mark = log_mark();
    const char *const one[] = {"1"};
    const char *const col[] = {"n"};
    DRAVDBResult *other = reinterpret_cast<DRAVDBResult *>(0x1);
    // The calls run in order while the array is being initialised; the loop after it only reports
    // their outcomes.
    struct Refusal {
        const char *what;
        bool refused;
    } calls[] = {
        {"Execute", DRAVDBExecute(db.get(), "SELECT 'held_execute'", nullptr) == -1},
        {"Execute with result", DRAVDBExecute(db.get(), "SELECT 'held_execute'", &other) == -1 && !other},
        {"SelectLimit", DRAVDBSelectLimit(db.get(), "SELECT 'held_limit'", 1, 0, &other) == -1},
        {"TransBegin", DRAVDBTransBegin(db.get()) == -1},
        {"TransCommit", DRAVDBTransCommit(db.get()) == -1},
        {"TransRollback", DRAVDBTransRollback(db.get()) == -1},
        {"ExecuteParams", DRAVDBExecuteParams(db.get(), "SELECT $1 AS held_params", 1, one, nullptr, nullptr) == -1},
        {"ExecuteStream", DRAVDBExecuteStream(db.get(), "SELECT 'held_stream'", 0, nullptr, nullptr, &other) == -1},
        {"Prepare", DRAVDBPrepare(db.get(), "SELECT 'held_prepare'") == nullptr},
        {"StatementExecute", DRAVDBStatementExecute(st.get(), 1, one, nullptr, nullptr) == -1},
        {"BulkBegin", DRAVDBBulkBegin(db.get(), "t", 1, col) == nullptr},
        {"LastInsertId", DRAVDBLastInsertId(db.get()) == -1},
        {"Savepoint", DRAVDBSavepoint(db.get(), "held_savepoint") == -1},
    };
    for (const Refusal &c : calls) EXPECT_TRUE(c.refused) << c.what;
    EXPECT_EQ(db.error(), kHeld);
    // No transaction block was opened, since the TransBegin above was refused. The 1 comes from
    // the stream's statement still running.
    EXPECT_EQ(DRAVDBTransActive(db.get()), 1) << "a statement is running";
    const std::string log = log_since(mark);
    // The SQL texts and the savepoint name in the calls above contain held_, so one search shows
    // whether any of them reached the server.
    EXPECT_FALSE(contains(log, "held_")) << log;
    EXPECT_TRUE(take_log_texts().empty());

    // One row was fetched before the refusals, so the count starts at 1 and the next row is number
    // 1 with i = 2. A row lost or repeated by a refused call would break the match.
    int n = 1;
    while (DRAVDBFetchRow(r, &row) == 0) {
        ASSERT_EQ(DRAVDBFetchField(r, row, "i"), std::to_string(row + 1));
        ++n;
    }
    EXPECT_EQ(n, 50000);
    // The same statement that was refused now runs, with the stream read to its end but not yet
    // freed.
    EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, one, nullptr, nullptr), 0) << db.error();
    EXPECT_EQ(DRAVDBTransBegin(db.get()), 0);
    EXPECT_EQ(DRAVDBTransRollback(db.get()), 0);
    DRAVDBFreeResult(r);
}

// The persistent connect's probe is refused too: the same connection comes
// back, with the stream still reading.
TEST_F(Streams, ThePersistentProbeLeavesAStreamAlone) {
    DRAVDBHandle *p = pconnect_db();
    ASSERT_NE(p, nullptr);
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(p, "SELECT i FROM generate_series(1, 1000) AS i", 0, nullptr, nullptr, &r), 0);
    int row = -1;
    ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    // The persistent connect can repair a connection behind an unchanged handle, so the underlying
    // connection is compared as well as the handle.
    void *const conn = DRAVDBInternalDBHdlGet(p);
    EXPECT_EQ(pconnect_db(), p);
    EXPECT_EQ(DRAVDBInternalDBHdlGet(p), conn);
    int n = 1;
    while (DRAVDBFetchRow(r, &row) == 0) ++n;
    EXPECT_EQ(n, 1000);
    DRAVDBFreeResult(r);
    EXPECT_TRUE(take_log_texts().empty());
    DRAVDBClose(p);
}

TEST_F(Streams, ClosingTheConnectionEndsTheStream) {
    DRAVDBResult *r = stream("SELECT i, 'x' AS name FROM generate_series(1, 100000) AS i");
    ASSERT_NE(r, nullptr);
    int row = -1;
    ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    // The result outlives its connection and is still the test's to free. Row 0 was readable until
    // now and no longer is, while the column names and their count remain.
    db.reset();
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -2);
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -2);
    EXPECT_EQ(DRAVDBFetchFieldByIndex(r, 0, 0), nullptr);
    EXPECT_EQ(DRAVDBNumFields(r), 2);
    EXPECT_EQ(DRAVDBFieldIndex(r, "name"), 1);
    EXPECT_EQ(DRAVDBNumRows(r), -1);
    DRAVDBFreeResult(r);
}

// A pool takes a connection back without what holds it: an open stream
// fails from then on, a bulk load loads nothing, and the next lease gets a
// connection that works.
TEST_F(Streams, APoolTakesBackAConnectionWithoutItsStreamOrLoad) {
    DRAVDBPool *pool = DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(),
                                        server().password().c_str(), server().dbname().c_str(), 1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
    // The table is not temporary because a later lease looks into it. Emptying it first keeps rows
    // left by an interrupted run out of the final count.
    run_ok(h, "CREATE TABLE IF NOT EXISTS pooled_load (v text)");
    run_ok(h, "TRUNCATE pooled_load");
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(h, "SELECT generate_series(1, 100000000)", 0, nullptr, nullptr, &r), 0);
    int row = -1;
    ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);
    // The handle goes back to the pool with the stream open. The stream object stays with the
    // test, which may still fetch from it, getting -2, and must free it.
    DRAVDBPoolRelease(pool, h);
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -2);
    DRAVDBFreeResult(r);

    h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(scalar(h, "SELECT 'next lease'"), "next lease");
    const char *const columns[] = {"v"};
    DRAVDBBulk *b = DRAVDBBulkBegin(h, "pooled_load", 1, columns);
    ASSERT_NE(b, nullptr) << DRAVDBErrorGet(h);
    const char *const values[] = {"x"};
    // This row is accepted before the release, so the count of 0 seen by the next lease shows that
    // the unfinished load was dropped, not committed.
    ASSERT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
    DRAVDBPoolRelease(pool, h);
    EXPECT_EQ(DRAVDBBulkRow(b, values, nullptr), -1);
    EXPECT_EQ(DRAVDBBulkEnd(b), -1);

    h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(scalar(h, "SELECT count(*) FROM pooled_load"), "0");
    run_ok(h, "DROP TABLE pooled_load");
    DRAVDBPoolRelease(pool, h);
    DRAVDBPoolDestroy(pool);
}

// Our layer adds nothing per row to what libpq's single-row mode
// allocates: the surplus over a raw libpq loop is the same for 2000 rows
// as for 4000.
TEST_F(Streams, NoAllocationPerRowBeyondLibpqs) {
    const auto sql = [](int rows) {
        return "SELECT i, 'name ' || i AS name, '\\x0001'::bytea AS b FROM generate_series(1, " + std::to_string(rows) +
               ") AS i";
    };
    // The baseline covers the same work as the loop below, including building the SQL text, so
    // those shared costs cancel out in the subtraction.
    const auto raw = [&](int rows) {
        const long before = alloc::count();
        EXPECT_EQ(PQsendQuery(db.pg(), sql(rows).c_str()), 1);
        // libpq accepts this only straight after the send, before any result has been fetched.
        EXPECT_EQ(PQsetSingleRowMode(db.pg()), 1);
        while (PGresult *res = PQgetResult(db.pg())) {
            // Single-row mode closes with a result that holds no rows, so the value is read only
            // from results that carry one. Reading on to the null result leaves the connection
            // ready for the next command.
            if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) (void)PQgetvalue(res, 0, 1);
            PQclear(res);
        }
        return alloc::count() - before;
    };
    const auto ours = [&](int rows) {
        const long before = alloc::count();
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db.get(), sql(rows).c_str(), 0, nullptr, nullptr, &r), 0);
        int row = -1;
        while (DRAVDBFetchRow(r, &row) == 0) (void)DRAVDBFetchField(r, row, "name");
        DRAVDBFreeResult(r);
        return alloc::count() - before;
    };
    raw(100);
    ours(100);  // libpq's buffers settle
    // One extra allocation per row would make the two differences about 2000 and 4000, so equal
    // values mean the surplus is a fixed cost per stream.
    const long small = ours(2000) - raw(2000);
    const long large = ours(4000) - raw(4000);
    EXPECT_EQ(small, large) << "allocations that grow with the rows";
    // Equality alone would accept a fixed cost of any size, so this sets a limit on it.
    EXPECT_LT(small, 40);
}

}  // namespace
