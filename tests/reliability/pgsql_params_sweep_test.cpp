// Allocation-failure sweeps of the PostgreSQL calls with bound values,
// prepared statements, streams, bulk loads, the last inserted id,
// identifier quoting and URI connects: at each failure point the call
// gives its documented failure, leaves no block behind, and the
// connection goes on working.
#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reliability.h"

using namespace rel;

namespace {

// Result pointers start at this non-null value, so a later check for nullptr shows that the
// failing call wrote it. A pointer that started as nullptr would pass even if the call had never
// touched it.
DRAVDBResult *const kUntouched = reinterpret_cast<DRAVDBResult *>(0x5a5a);

// The trusted superuser over the socket, who logs in without a password:
// a connect costs a few hundred allocations, not SCRAM's thousands.
std::string admin_uri() {
    std::string dir;
    // Percent-encodes every byte that is not a letter or digit, since a bare slash would not do
    // inside the URI: '/' is 0x2F, so the high half gives '2', the low half 'F', and "/tmp"
    // becomes "%2Ftmp". The byte is unsigned because a negative value would be undefined for
    // isalnum and would index outside the digits.
    for (unsigned char c : pg().socket_dir()) {
        static const char digits[] = "0123456789ABCDEF";
        if (std::isalnum(c)) {
            dir += static_cast<char>(c);
        } else {
            dir += '%';
            dir += digits[c >> 4];
            dir += digits[c & 15];
        }
    }
    // The authority after "//" stays empty and the directory goes in as the host parameter, which
    // libpq takes for a socket directory when it starts with a slash. The database and user names
    // are inserted unencoded, so they must hold no characters special to a URI.
    return "postgresql:///" + pg().dbname() + "?host=" + dir + "&port=" + std::to_string(pg().port()) +
           "&user=" + pg().admin_user();
}

// Gives each test one open connection, a three-row table to read, an empty table to load and a
// sequence already advanced once. The sweeps share that connection, so works() after each run
// checks that the failure did not spoil it for the next.
class PgParamsSweep : public ::testing::Test {
protected:
    void SetUp() override {
        PG_REQUIRE();
        if (pg().admin_user().empty()) GTEST_SKIP() << "needs the trusted admin role of a server of its own";
        // libpq reads this for connects that set no timeout of their own, so it bounds both the
        // connect below and those of the URI sweep.
        setenv("PGCONNECT_TIMEOUT", "10", 1);
        db_.reset(DRAVDBConnectURI(admin_uri().c_str()));
        ASSERT_TRUE(db_) << DRAVDBConnectErrorGet();
        // The DROP TABLE IF EXISTS statements raise a notice when the table is absent, and libpq
        // would print it to stderr by default.
        PQsetNoticeProcessor(
            static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db_.get())), [](void *, const char *) {}, nullptr);
        // Column b covers three cases: two bytes in row 1, NULL in row 2 and an empty value in row
        // 3. The single nextval makes 1 the id that the DRAVDBLastInsertId sweeps expect; the
        // sequence is temporary and goes with the connection.
        for (const char *sql : {"DROP TABLE IF EXISTS sweep_p", "CREATE TABLE sweep_p (a int, b bytea, c text)",
                                "INSERT INTO sweep_p VALUES (1, '\\x0001', 'ann'), (2, NULL, NULL), (3, '\\x', 'cy')",
                                "DROP TABLE IF EXISTS sweep_load", "CREATE TABLE sweep_load (a int, b bytea, c text)",
                                "CREATE TEMP SEQUENCE sweep_seq", "SELECT nextval('sweep_seq')"})
            ASSERT_EQ(DRAVDBExecute(db_.get(), sql, nullptr), 0) << DRAVDBErrorGet(db_.get());
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp skipped or failed, and then there may be no
        // connection.
        if (db_) {
            DRAVDBExecute(db_.get(), "DROP TABLE IF EXISTS sweep_p", nullptr);
            DRAVDBExecute(db_.get(), "DROP TABLE IF EXISTS sweep_load", nullptr);
        }
        db_.reset();
        unsetenv("PGCONNECT_TIMEOUT");
    }
    // The connection still takes statements.
    bool works() { return scalar(db_.get(), "SELECT count(*) FROM sweep_p") == "3"; }

    Db db_;
};

TEST_F(PgParamsSweep, BoundParameters) {
    // The explicit length is needed because the first byte is NUL, and a plain C string would end
    // there with nothing in it.
    const std::string bytes("\x00\x01\x02", 3);
    const char *const values[] = {"1", bytes.data()};
    // A length of -1 goes with a NUL-terminated text value; a length of 0 or more gives the bytes
    // exactly, which lets the second value carry its NUL.
    const int lengths[] = {-1, 3};
    sweep("DRAVDBExecuteParams (PostgreSQL)", [&](long n) {
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBExecuteParams(
            db_.get(), "SELECT a, b, c, $2::bytea AS v FROM sweep_p WHERE a >= $1 ORDER BY a", 2, values, lengths, &r);
        // Taken straight after the call, before the checks below do allocations of their own.
        const bool hit = armed.hit();
        // Success is accepted even when an allocation failed, provided the result is complete and
        // right. The reverse is not: a failing call without a hit would be a failure nobody
        // injected.
        if (rc == 0) {
            EXPECT_EQ(DRAVDBNumRows(r), 3);
            EXPECT_EQ(DRAVDBFieldLength(r, 0, 1), 2);
            // Row 1 has NULL in b and c, yet its fourth column still holds the bound bytes,
            // because $2 is selected for each row.
            EXPECT_EQ(std::string(DRAVDBFetchFieldByIndex(r, 1, 3), 3), bytes);
            EXPECT_EQ(DRAVDBFieldLength(r, 2, 3), 3);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_TRUE(works()) << DRAVDBErrorGet(db_.get());
        return hit;
    });

    // More values than the arrays kept in place hold.
    std::vector<std::string> numbers;
    std::vector<const char *> many;
    std::vector<int> many_lengths;
    std::string sql = "SELECT 0";
    for (int i = 1; i <= 20; ++i) numbers.push_back(std::to_string(i));
    for (int i = 1; i <= 20; ++i) {
        // All the strings are in place before the first pointer is taken: growing the vector later
        // could move them and leave these pointers dangling.
        many.push_back(numbers[i - 1].c_str());
        // The last value is sent as the two bytes "20", not as a number, so length() adds 2. The
        // others add 1 + 2 + ... + 19 = 190, which makes the 192 checked below.
        many_lengths.push_back(i == 20 ? 2 : -1);
        sql += i == 20 ? " + length($20::bytea)" : " + $" + std::to_string(i) + "::int";
    }
    sweep("DRAVDBExecuteParams (PostgreSQL, 20 values)", [&](long n) {
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBExecuteParams(db_.get(), sql.c_str(), 20, many.data(), many_lengths.data(), &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            EXPECT_STREQ(DRAVDBFetchFieldByIndex(r, 0, 0), "192");
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_TRUE(works());
        return hit;
    });
}

TEST_F(PgParamsSweep, PreparedStatements) {
    sweep("DRAVDBPrepare and DRAVDBStatementFree (PostgreSQL)", [&](long n) {
        Armed armed(n);
        DRAVDBStatement *st = DRAVDBPrepare(db_.get(), "SELECT c FROM sweep_p WHERE a = $1");
        // Runs under the same armed failure, so the sweep covers freeing as well as preparing, and
        // it also gets the null pointer of a failed prepare.
        DRAVDBStatementFree(st);
        const bool hit = armed.hit();
        if (!st) {
            EXPECT_TRUE(hit);
        }
        EXPECT_TRUE(works());
        // A DEALLOCATE that found no memory leaves the server's side.
        DRAVDBExecute(db_.get(), "DEALLOCATE ALL", nullptr);
        return hit;
    });

    // Counting reads the text only: its one allocation is the reason of a
    // refusal.
    sweep("DRAVDBParamCount (PostgreSQL)", [&](long n) {
        Armed armed(n);
        const int one = DRAVDBParamCount(db_.get(), "SELECT c FROM sweep_p WHERE a = $1");
        const int two = DRAVDBParamCount(db_.get(), "SELECT $1; SELECT $2");
        const bool hit = armed.hit();
        EXPECT_EQ(one, 1);
        EXPECT_EQ(two, -1);
        const std::string reason = DRAVDBErrorGet(db_.get());
        EXPECT_TRUE(reason == "the text holds more than one statement" || (hit && reason == "out of memory")) << reason;
        // Counting must create nothing on the server. This relies on the DEALLOCATE ALL of the
        // sweep above having cleared what its runs left behind.
        EXPECT_EQ(scalar(db_.get(), "SELECT count(*) FROM pg_prepared_statements"), "0");
        EXPECT_TRUE(works());
        return hit;
    });

    // Prepared only after those two sweeps: DEALLOCATE ALL would drop it on the server, and its
    // entry would break the count of 0. One statement then serves all runs, so it must stay
    // executable after a failed execution.
    DRAVDBStatement *st = DRAVDBPrepare(db_.get(), "SELECT a, b, c FROM sweep_p WHERE a <= $1 ORDER BY a");
    ASSERT_NE(st, nullptr);
    const char *const values[] = {"3"};
    sweep("DRAVDBStatementExecute (PostgreSQL)", [&](long n) {
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBStatementExecute(st, 1, values, nullptr, &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            EXPECT_EQ(DRAVDBNumRows(r), 3);
            EXPECT_EQ(DRAVDBFieldLength(r, 0, 1), 2);
            EXPECT_STREQ(DRAVDBFetchField(r, 2, "c"), "cy");
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_TRUE(works());
        return hit;
    });
    DRAVDBStatementFree(st);
}

TEST_F(PgParamsSweep, Streams) {
    const char *const values[] = {"1"};
    sweep("DRAVDBExecuteStream and DRAVDBFetchRow (PostgreSQL)", [&](long n) {
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        int rc = DRAVDBExecuteStream(db_.get(), "SELECT a, b, c FROM sweep_p WHERE a >= $1 ORDER BY a", 1, values,
                                     nullptr, &r);
        int rows = 0, row = -1, fetched = 0;
        if (rc == 0) {
            while ((fetched = DRAVDBFetchRow(r, &row)) == 0) {
                // Row 0 counts only if its b has the expected two bytes; later rows count by
                // arriving. A total of 3 thus confirms the first value as well as the number of
                // rows.
                if (row == 0 && DRAVDBFieldLength(r, row, 1) == 2) ++rows;
                if (row > 0) ++rows;
            }
        }
        // Read after the loop, because fetching allocates too and a failure there belongs to this
        // run.
        const bool hit = armed.hit();
        if (rc == 0) {
            // A fetch returns -1 at the end of the rows and -2 when the stream breaks off, so rows
            // cut short by lack of memory cannot pass for a complete result.
            if (fetched == -1) {
                EXPECT_EQ(rows, 3);
                EXPECT_EQ(DRAVDBNumRows(r), 3);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(fetched, -2);
            }
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_TRUE(works()) << DRAVDBErrorGet(db_.get());
        return hit;
    });

    // Freed after its first row: the rest is cancelled and drained.
    sweep("DRAVDBFreeResult of an open stream (PostgreSQL)", [&](long n) {
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db_.get(), "SELECT a FROM sweep_p", 0, nullptr, nullptr, &r), 0);
        int row = -1;
        EXPECT_EQ(DRAVDBFetchRow(r, &row), 0);
        // Armed only once the stream is open and one row is out, so the failure can fall only in
        // the free. That call returns nothing, and works() is the evidence that the connection is
        // usable again.
        Armed armed(n);
        DRAVDBFreeResult(r);
        const bool hit = armed.hit();
        EXPECT_TRUE(works()) << DRAVDBErrorGet(db_.get());
        return hit;
    });
}

TEST_F(PgParamsSweep, BulkLoads) {
    const char *const columns[] = {"a", "b", "c"};
    const std::string bytes("\x00\x7f\xff", 3);
    long ran_but_failed = 0;
    sweep("DRAVDBBulkBegin, DRAVDBBulkRow and DRAVDBBulkEnd (PostgreSQL)", [&](long n) {
        Armed armed(n);
        // Stays -1 when the begin or a row fails, so every failure ends in the same check below.
        long long loaded = -1;
        if (DRAVDBBulk *b = DRAVDBBulkBegin(db_.get(), "public.sweep_load", 3, columns)) {
            bool rows_ok = true;
            for (int i = 1; i <= 3 && rows_ok; ++i) {
                const char *const values[] = {i == 1   ? "1"
                                              : i == 2 ? "2"
                                                       : "3",
                                              bytes.data(), i == 2 ? nullptr : "t\tx"};
                const int lengths[] = {-1, 3, -1};
                rows_ok = DRAVDBBulkRow(b, values, lengths) == 0;
            }
            // Exactly one of the two finishes a load that began; a failed DRAVDBBulkEnd is not
            // followed by an abort.
            if (rows_ok) loaded = DRAVDBBulkEnd(b);
            else DRAVDBBulkAbort(b);
        }
        const bool hit = armed.hit();
        const std::string count = scalar(db_.get(), "SELECT count(*) FROM sweep_load");
        if (loaded == 3) {
            EXPECT_EQ(count, "3");
            // IS DISTINCT FROM counts the NULL in row 2 as different from 'x'. With <> that row
            // would drop out and the count would be 2.
            EXPECT_EQ(
                scalar(db_.get(), "SELECT count(*) FROM sweep_load WHERE b = '\\x007fff' AND c IS DISTINCT FROM 'x'"),
                "3");
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(loaded, -1);
            // The server may have taken the load whose answer found no memory.
            EXPECT_TRUE(count == "0" || count == "3") << count;
            if (count == "3") ++ran_but_failed;
        }
        EXPECT_TRUE(works()) << DRAVDBErrorGet(db_.get());
        // Empties the table for the next run, which would otherwise find 6 rows after a second
        // successful load.
        EXPECT_EQ(DRAVDBExecute(db_.get(), "TRUNCATE sweep_load", nullptr), 0);
        return hit;
    });
    figure("alloc sweep: PostgreSQL bulk loads reported failed after the server took them: " +
           std::to_string(ran_but_failed));
}

TEST_F(PgParamsSweep, IdsIdentifiersAndUris) {
    sweep("DRAVDBLastInsertId (PostgreSQL)", [&](long n) {
        Armed armed(n);
        const long long id = DRAVDBLastInsertId(db_.get());
        const bool hit = armed.hit();
        if (id != 1) {
            EXPECT_TRUE(hit);
            EXPECT_EQ(id, -1);
        }
        EXPECT_TRUE(works());
        return hit;
    });

    // Inside a transaction it runs under a savepoint: whatever fails, the
    // transaction stays good.
    sweep("DRAVDBLastInsertId (PostgreSQL, inside a transaction)", [&](long n) {
        EXPECT_EQ(DRAVDBTransBegin(db_.get()), 0);
        bool hit;
        {
            // The inner scope ends the armed failure before the statements that check and close
            // the transaction; hit is declared outside to outlive it.
            Armed armed(n);
            const long long id = DRAVDBLastInsertId(db_.get());
            hit = armed.hit();
            if (id != 1) {
                EXPECT_TRUE(hit);
                EXPECT_EQ(id, -1);
            }
        }
        // An aborted transaction would refuse this SELECT, while the rollback after it would
        // succeed either way and show nothing.
        EXPECT_EQ(DRAVDBExecute(db_.get(), "SELECT 1", nullptr), 0) << DRAVDBErrorGet(db_.get());
        EXPECT_EQ(DRAVDBTransRollback(db_.get()), 0);
        EXPECT_TRUE(works());
        return hit;
    });

    sweep("DRAVDBSavepoint, DRAVDBSavepointRollback and DRAVDBSavepointRelease (PostgreSQL)", [&](long n) {
        EXPECT_EQ(DRAVDBTransBegin(db_.get()), 0);
        bool hit;
        {
            Armed armed(n);
            // The space and the quotes make the name valid only when quoted, as "s ""p""".
            const int made = DRAVDBSavepoint(db_.get(), "s \"p\"");
            const int back = made == 0 ? DRAVDBSavepointRollback(db_.get(), "s \"p\"") : -1;
            // Rolling back to a savepoint keeps it, so it can still be released afterwards.
            const int released = made == 0 ? DRAVDBSavepointRelease(db_.get(), "s \"p\"") : -1;
            hit = armed.hit();
            // With a hit, any of the three calls may have failed, so no single outcome is
            // required; the rollback below ends the transaction and whatever savepoint is left.
            if (!hit) {
                EXPECT_EQ(made, 0);
                EXPECT_EQ(back, 0);
                EXPECT_EQ(released, 0);
            }
        }
        EXPECT_EQ(DRAVDBTransRollback(db_.get()), 0);
        EXPECT_TRUE(works());
        return hit;
    });

    sweep("DRAVDBQuoteIdentifierEX2 (PostgreSQL)", [&](long n) {
        Armed armed(n);
        char *q = DRAVDBQuoteIdentifierEX2(DRAVDB_PGSQL, "a\"b");
        const bool hit = armed.hit();
        if (q) {
            EXPECT_STREQ(q, "\"a\"\"b\"");
        } else {
            EXPECT_TRUE(hit);
        }
        // The caller owns the quoted name; freeing the null of a failed call does nothing.
        std::free(q);
        return hit;
    });

    sweep("DRAVDBQuoteIdentifierEX (PostgreSQL)", [&](long n) {
        Armed armed(n);
        char *q = DRAVDBQuoteIdentifierEX(db_.get(), "a\"b");
        const bool hit = armed.hit();
        if (q) {
            EXPECT_STREQ(q, "\"a\"\"b\"");
        } else {
            EXPECT_TRUE(hit);
        }
        std::free(q);
        return hit;
    });

    // Built before the sweep so that its string allocations are not among those made to fail.
    const std::string uri = admin_uri();
    sweep("DRAVDBConnectURI (PostgreSQL)", [&](long n) {
        Armed armed(n);
        DRAVDBHandle *db = DRAVDBConnectURI(uri.c_str());
        const bool hit = armed.hit();
        if (db) {
            EXPECT_EQ(scalar(db, "SELECT 40 + 2"), "42");
            DRAVDBClose(db);
        } else {
            EXPECT_TRUE(hit);
            // A failed connect gives no handle to ask, so the reason must be available here even
            // when memory ran out.
            EXPECT_STRNE(DRAVDBConnectErrorGet(), "");
            // Log lines are checked only if there are any; a run without one passes.
            for (const auto &line : dravdb_test::take_log_texts())
                EXPECT_TRUE(contains(line, "Failed to connect to ")) << line;
        }
        return hit;
    });
}

}  // namespace
