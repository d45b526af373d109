// Allocation-failure sweeps of the SQLite side of bound parameters,
// prepared statements, streams, bulk loads and URI connects: every
// allocation of each call (the library's and the engine's) fails in turn.
// At each point the call gives its documented failure, with a reason on
// the connection, leaves nothing behind and leaves the connection (and a
// prepared statement) usable; a write happened wholly or not at all.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "reliability.h"

using namespace rel;

namespace {

DRAVDBResult *const kUntouched = reinterpret_cast<DRAVDBResult *>(0x5a5a);

class SqliteParamsSweep : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.new_db();
        Db db(open());
        ASSERT_TRUE(db);
        for (const char *sql :
             {"CREATE TABLE t (a INTEGER, b)", "INSERT INTO t VALUES (1, 'ann'), (2, x'00ff'), (3, NULL)",
              "CREATE TABLE u (v TEXT UNIQUE)"})
            ASSERT_EQ(DRAVDBExecute(db.get(), sql, nullptr), 0) << DRAVDBErrorGet(db.get());
        // The engine's one-time set-up happens here, not under a sweep.
        sqlite3_free(sqlite3_mprintf("%q", "x"));
        dravdb_test::clear_logs();
    }

    DRAVDBHandle *open() const { return DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str()); }

    // The three rows of t as a result of "SELECT a, b FROM t ORDER BY a"
    // made by one of the calls that keep byte counts.
    static void expect_rows(DRAVDBResult *r) {
        ASSERT_EQ(DRAVDBNumRows(r), 3);
        EXPECT_STREQ(DRAVDBFetchField(r, 0, "b"), "ann");
        EXPECT_EQ(DRAVDBFieldLength(r, 1, 1), 2);
        EXPECT_EQ(std::string(DRAVDBFetchFieldByIndex(r, 1, 1), 2), std::string("\0\xff", 2));
        EXPECT_EQ(DRAVDBFieldIsNull(r, 2, 1), 1);
    }

    // A failure left a reason on the connection; except at failure point 1
    // of the calls that make a result handle, which is the front's own
    // block for it, taken before the backend is called.
    static void expect_reason(DRAVDBHandle *db, long n = 0) {
        if (n != 1) {
            EXPECT_STRNE(DRAVDBErrorGet(db), "not an error");
        }
    }

    dravdb_test::TempDir dir_;
    std::string path_;
};

TEST_F(SqliteParamsSweep, ExecuteParams) {
    const char *two[] = {"2"};
    sweep("DRAVDBExecuteParams (SQLite SELECT)", [&](long n) {
        Db db(open());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc =
            DRAVDBExecuteParams(db.get(), "SELECT a, b FROM t WHERE a <> $1 OR a = $1 ORDER BY a", 1, two, nullptr, &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            expect_rows(r);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(r, nullptr);
            expect_reason(db.get(), n);
        }
        EXPECT_EQ(count_rows(db.get(), "t"), 3);
        return hit;
    });

    // Telling that a text holds two statements takes a copy of its head.
    sweep("DRAVDBExecuteParams (SQLite, two statements)", [&](long n) {
        Db db(open());
        Armed armed(n);
        const int rc =
            DRAVDBExecuteParams(db.get(), "INSERT INTO u (v) VALUES ($1); DELETE FROM t", 1, two, nullptr, nullptr);
        const bool hit = armed.hit();
        EXPECT_EQ(rc, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        EXPECT_TRUE(reason == "the text holds more than one statement" || (hit && reason == "out of memory")) << reason;
        EXPECT_EQ(count_rows(db.get(), "t"), 3);
        EXPECT_EQ(count_rows(db.get(), "u"), 0);
        return hit;
    });

    long id = 0;
    sweep("DRAVDBExecuteParams (SQLite INSERT)", [&](long n) {
        const std::string value = "v" + std::to_string(++id);
        const char *values[] = {value.c_str()};
        Db db(open());
        Armed armed(n);
        const int rc = DRAVDBExecuteParams(db.get(), "INSERT INTO u (v) VALUES ($1)", 1, values, nullptr, nullptr);
        const bool hit = armed.hit();
        if (rc != 0) {
            EXPECT_TRUE(hit);
            expect_reason(db.get());
        }
        EXPECT_EQ(count_rows(db.get(), "u", "v = '" + value + "'"), rc == 0 ? 1 : 0) << "written, or not at all";
        return hit;
    });
}

TEST_F(SqliteParamsSweep, PreparedStatements) {
    const char *two[] = {"2"};
    const char *sql = "SELECT a, b FROM t WHERE a <> $1 OR a = $1 ORDER BY a";
    sweep("DRAVDBPrepare (SQLite)", [&](long n) {
        Db db(open());
        Armed armed(n);
        DRAVDBStatement *st = DRAVDBPrepare(db.get(), sql);
        const bool hit = armed.hit();
        if (st) {
            EXPECT_EQ(DRAVDBStatementParamCount(st), 1);
            DRAVDBResult *r = nullptr;
            EXPECT_EQ(DRAVDBStatementExecute(st, 1, two, nullptr, &r), 0) << DRAVDBErrorGet(db.get());
            expect_rows(r);
            DRAVDBFreeResult(r);
            DRAVDBStatementFree(st);
        } else {
            EXPECT_TRUE(hit);
            expect_reason(db.get());
        }
        return hit;
    });

    // Counting compiles the text as a prepare does, and lets it go.
    sweep("DRAVDBParamCount (SQLite)", [&](long n) {
        Db db(open());
        Armed armed(n);
        const int count = DRAVDBParamCount(db.get(), sql);
        const bool hit = armed.hit();
        if (count != 1) {
            EXPECT_TRUE(hit);
            EXPECT_EQ(count, -1);
            EXPECT_STRNE(DRAVDBErrorGet(db.get()), "");
        }
        EXPECT_EQ(DRAVDBParamCount(db.get(), sql), 1) << DRAVDBErrorGet(db.get());
        return hit;
    });

    sweep("DRAVDBStatementExecute (SQLite)", [&](long n) {
        Db db(open());
        DRAVDBStatement *st = DRAVDBPrepare(db.get(), sql);
        EXPECT_NE(st, nullptr);
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBStatementExecute(st, 1, two, nullptr, &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            expect_rows(r);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(r, nullptr);
            expect_reason(db.get(), n);
        }
        // The statement is as good as before.
        r = nullptr;
        EXPECT_EQ(DRAVDBStatementExecute(st, 1, two, nullptr, &r), 0) << DRAVDBErrorGet(db.get());
        expect_rows(r);
        DRAVDBFreeResult(r);
        DRAVDBStatementFree(st);
        return hit;
    });
}

TEST_F(SqliteParamsSweep, Streams) {
    const char *two[] = {"2"};
    // The stream's start, every row, every read and the free are swept as
    // one: whichever allocation fails, the stream fails there (-1 at the
    // start, -2 part-way, or a read that has no text) and leaves nothing.
    sweep("DRAVDBExecuteStream (SQLite)", [&](long n) {
        Db db(open());
        DRAVDBResult *r = kUntouched;
        std::vector<std::string> seen;
        seen.reserve(8);  // nothing of the test allocates under the arm (the texts are short)
        int last = 0;
        Armed armed(n);
        const int rc =
            DRAVDBExecuteStream(db.get(), "SELECT a, b FROM t WHERE a <> $1 OR a = $1 ORDER BY a", 1, two, nullptr, &r);
        if (rc == 0) {
            int row = -1;
            while ((last = DRAVDBFetchRow(r, &row)) == 0) {
                const char *a = DRAVDBFetchField(r, row, "a");
                const char *b = DRAVDBFetchFieldByIndex(r, row, 1);
                const int length = DRAVDBFieldLength(r, row, 1);
                seen.push_back(std::string(a ? a : "(none)") + ":" +
                               (b && length >= 0 ? std::string(b, static_cast<std::size_t>(length)) : "(none)"));
            }
            DRAVDBFreeResult(r);
        }
        const bool hit = armed.hit();
        if (rc != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(r, nullptr);
        }
        if (!hit) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(last, -1);
            EXPECT_EQ(seen, (std::vector<std::string>{"1:ann", std::string("2:\0\xff", 4), "3:"}));
        } else if (rc != 0 || last == -2) {
            expect_reason(db.get(), n);
        }
        EXPECT_EQ(count_rows(db.get(), "t"), 3);
        return hit;
    });
}

TEST_F(SqliteParamsSweep, BulkLoads) {
    const char *columns[] = {"v"};
    // Begin, three rows and the end, swept as one: all three rows loaded
    // with End's count, or none and -1.
    sweep("DRAVDBBulkBegin/Row/End (SQLite)", [&](long n) {
        Db db(open());
        long long loaded = -2;
        Armed armed(n);
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), "u", 1, columns);
        if (b) {
            for (const char *v : {"a", "b", "c"}) {
                const char *values[] = {v};
                DRAVDBBulkRow(b, values, nullptr);
            }
            loaded = DRAVDBBulkEnd(b);
        }
        const bool hit = armed.hit();
        if (loaded != 3) {
            EXPECT_TRUE(hit);
            EXPECT_TRUE(loaded == -1 || loaded == -2) << loaded;
            expect_reason(db.get());
        }
        EXPECT_EQ(count_rows(db.get(), "u"), loaded == 3 ? 3 : 0) << "all rows or none";
        EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
        EXPECT_EQ(DRAVDBExecute(db.get(), "DELETE FROM u", nullptr), 0);
        return hit;
    });

    // A row that fails: its reason and the undo, under every failure.
    sweep("DRAVDBBulkRow (SQLite, a failing row)", [&](long n) {
        Db db(open());
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), "u", 1, columns);
        EXPECT_NE(b, nullptr);
        const char *values[] = {"same"};
        EXPECT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
        Armed armed(n);
        const int rc = DRAVDBBulkRow(b, values, nullptr);
        const bool hit = armed.hit();
        EXPECT_EQ(rc, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        // Without memory the engine may say less ("constraint failed").
        EXPECT_TRUE(reason == "row 2: UNIQUE constraint failed: u.v" ||
                    (hit && (reason.rfind("row 2: ", 0) == 0 || reason == "out of memory")))
            << reason;
        EXPECT_EQ(DRAVDBBulkEnd(b), -1);
        EXPECT_EQ(count_rows(db.get(), "u"), 0);
        EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
        return hit;
    });

    sweep("DRAVDBBulkAbort (SQLite)", [&](long n) {
        Db db(open());
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), "u", 1, columns);
        EXPECT_NE(b, nullptr);
        const char *values[] = {"a"};
        EXPECT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
        Armed armed(n);
        DRAVDBBulkAbort(b);
        const bool hit = armed.hit();
        EXPECT_EQ(count_rows(db.get(), "u"), 0);
        EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
        return hit;
    });
}

TEST_F(SqliteParamsSweep, SmallCallsAndTheClose) {
    sweep("DRAVDBLastInsertId (SQLite, none)", [&](long n) {
        Db db(open());
        Armed armed(n);
        const long long id = DRAVDBLastInsertId(db.get());
        const bool hit = armed.hit();
        EXPECT_EQ(id, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        EXPECT_TRUE(reason == "no row has been inserted on this connection" || (hit && reason == "out of memory"))
            << reason;
        return hit;
    });

    sweep("DRAVDBQuoteIdentifierEX (SQLite)", [&](long n) {
        Db db(open());
        Armed armed(n);
        char *q = DRAVDBQuoteIdentifierEX(db.get(), "we\"ird");
        const bool hit = armed.hit();
        if (q) {
            EXPECT_STREQ(q, "\"we\"\"ird\"");
            std::free(q);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_STREQ(DRAVDBErrorGet(db.get()), "out of memory");
        }
        return hit;
    });

    sweep("DRAVDBQuoteIdentifierEX2 (SQLite)", [&](long n) {
        Armed armed(n);
        char *q = DRAVDBQuoteIdentifierEX2(DRAVDB_SQLITE, "we\"ird");
        const bool hit = armed.hit();
        if (q) {
            EXPECT_STREQ(q, "\"we\"\"ird\"");
            std::free(q);
        } else {
            EXPECT_TRUE(hit);
        }
        return hit;
    });

    sweep("DRAVDBSavepoint, DRAVDBSavepointRollback and DRAVDBSavepointRelease (SQLite)", [&](long n) {
        Db db(open());
        EXPECT_EQ(DRAVDBTransBegin(db.get()), 0);
        bool hit;
        {
            Armed armed(n);
            const int made = DRAVDBSavepoint(db.get(), "s \"p\"");
            const int back = made == 0 ? DRAVDBSavepointRollback(db.get(), "s \"p\"") : -1;
            const int released = made == 0 ? DRAVDBSavepointRelease(db.get(), "s \"p\"") : -1;
            hit = armed.hit();
            if (!hit) {
                EXPECT_EQ(made, 0);
                EXPECT_EQ(back, 0);
                EXPECT_EQ(released, 0);
            }
        }
        // SQLite may roll the whole transaction back itself when it runs
        // out of memory inside it.
        if (!hit || DRAVDBTransActive(db.get()) == 1) {
            EXPECT_EQ(DRAVDBTransRollback(db.get()), 0) << DRAVDBErrorGet(db.get());
        }
        return hit;
    });

    // The close finalizes what is held on the connection first; whatever
    // fails inside it, the file is left free and the shells only free.
    sweep("DRAVDBClose (SQLite, with a statement, a stream and a bulk load held)", [&](long n) {
        DRAVDBHandle *db = open();
        DRAVDBStatement *st = DRAVDBPrepare(db, "SELECT $1");
        DRAVDBResult *s = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db, "SELECT a FROM t", 0, nullptr, nullptr, &s), 0);
        const char *columns[] = {"v"};
        DRAVDBBulk *b = DRAVDBBulkBegin(db, "u", 1, columns);
        const char *values[] = {"held"};
        EXPECT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
        Armed armed(n);
        DRAVDBClose(db);
        const bool hit = armed.hit();
        int row = -1;
        EXPECT_EQ(DRAVDBStatementExecute(st, 1, values, nullptr, nullptr), -1);
        EXPECT_EQ(DRAVDBFetchRow(s, &row), -2);
        EXPECT_EQ(DRAVDBBulkEnd(b), -1);
        DRAVDBStatementFree(st);
        DRAVDBFreeResult(s);
        Db check(open());
        EXPECT_EQ(count_rows(check.get(), "u"), 0);
        EXPECT_EQ(DRAVDBExecute(check.get(), "BEGIN EXCLUSIVE; COMMIT", nullptr), 0) << "the file is left locked";
        return hit;
    });
}

TEST_F(SqliteParamsSweep, UriConnects) {
    const std::string uri = "file:" + path_ + "?mode=rw&busy_timeout=10";
    sweep("DRAVDBConnectURI (SQLite)", [&](long n) {
        Armed armed(n);
        DRAVDBHandle *h = DRAVDBConnectURI(uri.c_str());
        const bool hit = armed.hit();
        if (h) {
            EXPECT_EQ(count_rows(h, "t"), 3);
            EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
            DRAVDBClose(h);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_STRNE(DRAVDBConnectErrorGet(), "");
            EXPECT_EQ(std::string(DRAVDBConnectErrorGet()).find("busy_timeout"), std::string::npos);
        }
        return hit;
    });
}

}  // namespace
