// SPDX-License-Identifier: MIT
// Allocation-failure sweeps of bound values, prepared statements, streams,
// bulk loads, the last inserted id, savepoints, identifier quoting and URI
// connects, one body for both engines: every allocation of each call (the
// library's, the engine's, libpq's) fails in turn.  At each point the call
// gives its documented failure with a reason on the connection, leaves no
// block behind and leaves the connection (and a prepared statement)
// usable; a write happened wholly or not at all, except where the
// PostgreSQL server ran it and only its answer found no memory.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bound.h"
#include "engine.h"
#include "reliability.h"

using namespace rel;
using dravdb_test::blob;
using dravdb_test::Bound;
using dravdb_test::field;
using dravdb_test::null;
using dravdb_test::text;

namespace {

DRAVDBResult *const kUntouched = reinterpret_cast<DRAVDBResult *>(0x5a5a);

// What the sweeps need of each engine where the engines differ.
struct ParamsEngine {
    const char *ids;                // what makes the last inserted id possible: a table or a sequence
    const char *drop_ids;           // and its drop
    const char *seven[2];           // statements after which the connection's last inserted id is 7
    const char *no_id;              // part of the reason when no row has been inserted on the connection
    bool memory_may_end_the_block;  // SQLite may roll a transaction back itself when memory runs out in it
    bool counting_compiles;         // DRAVDBParamCount compiles the text (SQLite) rather than reading it
    const char *load;               // the bulk table, schema-qualified
    const char *uri_option;         // an option of the sweep's URI that no reason may quote
    const char *out_of_memory;      // the engine's own reason when memory ran out (libpq's ends in a newline)
};
const ParamsEngine &params_engine(int type) {
    static const ParamsEngine sqlite = {
        .ids = "CREATE TABLE sweep_ids (id INTEGER PRIMARY KEY)",
        .drop_ids = "DROP TABLE IF EXISTS sweep_ids",
        .seven = {"INSERT OR REPLACE INTO sweep_ids VALUES (7)", nullptr},
        .no_id = "no row has been inserted on this connection",
        .memory_may_end_the_block = true,
        .counting_compiles = true,
        .load = "main.sweep_load",
        .uri_option = "busy_timeout",
        .out_of_memory = "out of memory",
    };
    static const ParamsEngine pgsql = {
        .ids = "CREATE SEQUENCE sweep_seq",
        .drop_ids = "DROP SEQUENCE IF EXISTS sweep_seq",
        .seven = {"SELECT setval('sweep_seq', 6)", "SELECT nextval('sweep_seq')"},
        .no_id = "lastval is not yet defined in this session",
        .memory_may_end_the_block = false,
        .counting_compiles = false,
        .load = "public.sweep_load",
        .uri_option = "connect_timeout",
        .out_of_memory = "out of memory\n",
    };
    return type == DRAVDB_SQLITE ? sqlite : pgsql;
}

// The rows of sweep_p: bytes with a NUL, a row of NULLs, an empty byte
// string.
constexpr char kFirstBytes[] = "\0\xff";

// Every attempt opens a connection of its own: SQLite caches per
// connection, so leaks only show around whole open/close pairs, and the
// reason of a failure stays on the connection until its next call.  On
// PostgreSQL the attempts log in as the trusted superuser over the
// socket, without a password: a connect costs a few hundred allocations,
// not SCRAM's thousands.
class ParamsSweep : public dravdb_test::EngineTest {
protected:
    void SetUp() override {
        if (!sqlite()) {
            PG_REQUIRE();
            if (pg().admin_user().empty()) GTEST_SKIP() << "needs the trusted admin role of a server of its own";
        }
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        if (!sqlite()) {
            PQsetNoticeProcessor(
                static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db_)), [](void *, const char *) {}, nullptr);
        }
        drop();
        const std::string blob_type = engine().blob_type;
        for (const std::string &sql :
             {"CREATE TABLE sweep_p (a INTEGER, b " + blob_type + ", c TEXT)",
              std::string("CREATE TABLE sweep_u (v TEXT UNIQUE)"),
              "CREATE TABLE sweep_load (a INTEGER, b " + blob_type + ", c TEXT)", std::string(rules().ids)})
            exec(sql);
        for (const Bound &row : {Bound{text("1"), blob(std::string(kFirstBytes, 2)), text("ann")},
                                 Bound{text("2"), null(), null()}, Bound{text("3"), blob(""), text("cy")}})
            ASSERT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO sweep_p VALUES ($1, $2, $3)", 3, row.values(),
                                          row.lengths(), nullptr),
                      0)
                << DRAVDBErrorGet(db_);
        if (!sqlite()) {
            login_.user = pg().admin_user();
            login_.password.clear();
            timeout_.emplace("PGCONNECT_TIMEOUT", "10");
        }
        // The engine's one-time set-up happens here, not under a sweep.
        sqlite3_free(sqlite3_mprintf("%q", "x"));
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        if (db_ && !sqlite()) drop();
        timeout_.reset();
        EngineTest::TearDown();
    }
    void drop() const {
        for (const char *sql : {"DROP TABLE IF EXISTS sweep_p", "DROP TABLE IF EXISTS sweep_u",
                                "DROP TABLE IF EXISTS sweep_load", rules().drop_ids})
            DRAVDBExecute(db_, sql, nullptr);
    }
    const ParamsEngine &rules() const { return params_engine(engine().type); }
    std::string family(const std::string &call) const { return call + " (" + engine().name + ")"; }
    // CAST(value AS the engine's binary type).
    std::string as_blob(const std::string &value) const { return "CAST(" + value + " AS " + engine().blob_type + ")"; }
    // A URI of the database: the SQLite file with the library's own
    // busy_timeout, the test server as its superuser with libpq's
    // connect_timeout.
    std::string uri() const {
        if (sqlite()) return "file:" + login_.dbname + "?mode=rw&busy_timeout=10";
        return "postgresql:///" + login_.dbname + "?host=" + dravdb_test::uri_encoded(login_.host) +
               "&port=" + std::to_string(pg().port()) + "&user=" + login_.user + "&connect_timeout=10";
    }

    // The three rows of sweep_p as a result of "SELECT a, b, c FROM sweep_p
    // ORDER BY a" made by one of the calls that keep byte counts.
    static void expect_rows(DRAVDBResult *r) {
        ASSERT_EQ(DRAVDBNumRows(r), 3);
        EXPECT_STREQ(DRAVDBFetchField(r, 0, "c"), "ann");
        EXPECT_EQ(DRAVDBFieldLength(r, 0, 1), 2);
        EXPECT_EQ(field(r, 0, 1), std::string(kFirstBytes, 2));
        EXPECT_EQ(DRAVDBFieldIsNull(r, 1, 1), 1);
        EXPECT_EQ(DRAVDBFieldIsNull(r, 1, 2), 1);
        EXPECT_EQ(field(r, 2, 1), "");
        EXPECT_STREQ(DRAVDBFetchField(r, 2, "c"), "cy");
    }

    // The reason of a call that found no memory: the library's own words,
    // or the engine's.
    bool out_of_memory(const std::string &reason) const {
        return reason == "out of memory" || reason == rules().out_of_memory;
    }

    // A failure left a reason on the connection; except at failure point 1
    // of the calls that make a result handle, which is the front's own
    // block for it, taken before the backend is called.
    static void expect_reason(DRAVDBHandle *db, long n = 0) {
        if (n != 1) {
            EXPECT_STRNE(DRAVDBErrorGet(db), "not an error");
        }
    }

    std::optional<dravdb_test::ScopedEnv> timeout_;  // PGCONNECT_TIMEOUT for PostgreSQL
};

// What only SQLite does, on the same fixture.
class SqliteParamsSweep : public ParamsSweep {};

constexpr const char *kSelect = "SELECT a, b, c FROM sweep_p WHERE a <> $1 OR a = $1 ORDER BY a";

TEST_P(ParamsSweep, BoundParameters) {
    const std::string bytes("\x00\x01\x02", 3);
    const Bound values{text("2"), blob(bytes)};
    const std::string select = "SELECT a, b, c, " + as_blob("$2") +
                               " AS v FROM sweep_p WHERE a <> $1 OR a = $1 "
                               "ORDER BY a";
    sweep(family("DRAVDBExecuteParams, SELECT"), [&](long n) {
        Db db(connect());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBExecuteParams(db.get(), select.c_str(), 2, values.values(), values.lengths(), &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            expect_rows(r);
            EXPECT_EQ(field(r, 1, 3), bytes);
            EXPECT_EQ(DRAVDBFieldLength(r, 2, 3), 3);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(r, nullptr);
            expect_reason(db.get(), n);
        }
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    // More values than the arrays kept in place hold.
    std::vector<dravdb_test::Value> twenty;
    std::string sum = "SELECT 0";
    for (int i = 1; i <= 19; ++i) {
        twenty.push_back(text(std::to_string(i)));
        sum += " + CAST($" + std::to_string(i) + " AS INTEGER)";
    }
    twenty.push_back(blob("20"));
    sum += " + length(" + as_blob("$20") + ")";
    const Bound many(std::move(twenty));
    sweep(family("DRAVDBExecuteParams, 20 values"), [&](long n) {
        Db db(connect());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBExecuteParams(db.get(), sum.c_str(), many.n(), many.values(), many.lengths(), &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            EXPECT_STREQ(DRAVDBFetchFieldByIndex(r, 0, 0), "192");
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(r, nullptr);
            expect_reason(db.get(), n);
        }
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    // Telling that a text holds two statements takes a copy of its head.
    const Bound two{text("2")};
    sweep(family("DRAVDBExecuteParams, two statements"), [&](long n) {
        Db db(connect());
        Armed armed(n);
        const int rc = DRAVDBExecuteParams(db.get(), "INSERT INTO sweep_u (v) VALUES ($1); DELETE FROM sweep_p", 1,
                                           two.values(), two.lengths(), nullptr);
        const bool hit = armed.hit();
        EXPECT_EQ(rc, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        EXPECT_TRUE(reason == "the text holds more than one statement" || (hit && reason == "out of memory")) << reason;
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3);
        EXPECT_EQ(count_rows(db.get(), "sweep_u"), 0);
        return hit;
    });

    // Written once with success reported, or not at all; on PostgreSQL the
    // server may have run it when only its answer found no memory.
    long id = 0;
    sweep(family("DRAVDBExecuteParams, INSERT"), [&](long n) {
        const std::string value = "v" + std::to_string(++id);
        const Bound v{text(value)};
        Db db(connect());
        Armed armed(n);
        const int rc =
            DRAVDBExecuteParams(db.get(), "INSERT INTO sweep_u (v) VALUES ($1)", 1, v.values(), v.lengths(), nullptr);
        const bool hit = armed.hit();
        if (rc != 0) {
            EXPECT_TRUE(hit);
            expect_reason(db.get());
        }
        const long long rows = count_rows(db.get(), "sweep_u", "v = '" + value + "'");
        if (rc == 0) {
            EXPECT_EQ(rows, 1);
        } else {
            if (engine().failed_write_may_have_run) {
                EXPECT_TRUE(rows == 0 || rows == 1) << rows;
            } else {
                EXPECT_EQ(rows, 0) << "written, or not at all";
            }
        }
        return hit;
    });
}

TEST_P(ParamsSweep, PreparedStatements) {
    const Bound two{text("2")};
    sweep(family("DRAVDBPrepare"), [&](long n) {
        Db db(connect());
        Armed armed(n);
        DRAVDBStatement *st = DRAVDBPrepare(db.get(), kSelect);
        const bool hit = armed.hit();
        if (st) {
            EXPECT_EQ(DRAVDBStatementParamCount(st), 1);
            DRAVDBResult *r = nullptr;
            EXPECT_EQ(DRAVDBStatementExecute(st, 1, two.values(), two.lengths(), &r), 0) << DRAVDBErrorGet(db.get());
            expect_rows(r);
            DRAVDBFreeResult(r);
            DRAVDBStatementFree(st);
        } else {
            EXPECT_TRUE(hit);
            expect_reason(db.get());
        }
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    // A free whose DEALLOCATE finds no memory leaves the server's side to
    // the end of the session.
    sweep(family("DRAVDBStatementFree"), [&](long n) {
        Db db(connect());
        DRAVDBStatement *st = DRAVDBPrepare(db.get(), kSelect);
        EXPECT_NE(st, nullptr) << DRAVDBErrorGet(db.get());
        Armed armed(n);
        DRAVDBStatementFree(st);
        const bool hit = armed.hit();
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    // Counting reads the text as a prepare does (SQLite compiles it and
    // lets it go), and prepares nothing on the server.
    sweep(family("DRAVDBParamCount"), [&](long n) {
        Db db(connect());
        Armed armed(n);
        const int one = DRAVDBParamCount(db.get(), kSelect);
        const bool one_has_reason = *DRAVDBErrorGet(db.get()) != '\0';
        const int two_statements = DRAVDBParamCount(db.get(), "SELECT $1; SELECT $2");
        const bool hit = armed.hit();
        if (!rules().counting_compiles) {
            EXPECT_EQ(one, 1);
        } else if (one != 1) {
            EXPECT_TRUE(hit);
            EXPECT_EQ(one, -1);
            EXPECT_TRUE(one_has_reason);
        }
        EXPECT_EQ(two_statements, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        EXPECT_TRUE(reason == "the text holds more than one statement" || (hit && reason == "out of memory")) << reason;
        EXPECT_EQ(DRAVDBParamCount(db.get(), kSelect), 1) << DRAVDBErrorGet(db.get());
        if (!sqlite()) {
            EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM pg_prepared_statements"), "0");
        }
        return hit;
    });

    sweep(family("DRAVDBStatementExecute"), [&](long n) {
        Db db(connect());
        DRAVDBStatement *st = DRAVDBPrepare(db.get(), kSelect);
        EXPECT_NE(st, nullptr) << DRAVDBErrorGet(db.get());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBStatementExecute(st, 1, two.values(), two.lengths(), &r);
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
        EXPECT_EQ(DRAVDBStatementExecute(st, 1, two.values(), two.lengths(), &r), 0) << DRAVDBErrorGet(db.get());
        expect_rows(r);
        DRAVDBFreeResult(r);
        DRAVDBStatementFree(st);
        return hit;
    });
}

TEST_P(ParamsSweep, Streams) {
    const Bound two{text("2")};
    // The stream's start, every row, every read and the free are swept as
    // one: whichever allocation fails, the stream fails there (-1 at the
    // start, -2 part-way, or a read that has no text) and leaves nothing.
    sweep(family("DRAVDBExecuteStream and DRAVDBFetchRow"), [&](long n) {
        Db db(connect());
        DRAVDBResult *r = kUntouched;
        std::vector<std::string> seen;
        seen.reserve(8);  // nothing of the test allocates under the arm (the texts are short)
        int last = 0, rows_at_end = -2, first_length = -2;
        Armed armed(n);
        const int rc = DRAVDBExecuteStream(db.get(), kSelect, 1, two.values(), two.lengths(), &r);
        if (rc == 0) {
            int row = -1;
            while ((last = DRAVDBFetchRow(r, &row)) == 0) {
                const char *a = DRAVDBFetchField(r, row, "a");
                const char *b = DRAVDBFetchFieldByIndex(r, row, 1);
                const int length = DRAVDBFieldLength(r, row, 1);
                if (row == 0) first_length = length;
                const char *c = DRAVDBFetchFieldByIndex(r, row, 2);
                seen.push_back(std::string(a ? a : "?") + ":" +
                               (b && length >= 0 ? std::string(b, static_cast<std::size_t>(length)) : "?") + ":" +
                               (c ? c : "?"));
            }
            rows_at_end = DRAVDBNumRows(r);
            DRAVDBFreeResult(r);
        }
        const bool hit = armed.hit();
        if (rc != 0) {
            EXPECT_TRUE(hit);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(r, nullptr);
        }
        if (!hit) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(last, -1);
            EXPECT_EQ(rows_at_end, 3);
            EXPECT_EQ(seen, (std::vector<std::string>{"1:" + std::string(kFirstBytes, 2) + ":ann", "2::", "3::cy"}));
        } else if (rc == 0) {
            EXPECT_TRUE(last == -1 || last == -2) << last;
        }
        // A stream that came to its end gave every row.
        if (rc == 0 && last == -1) {
            EXPECT_EQ(seen.size(), 3u);
            EXPECT_EQ(rows_at_end, 3);
            EXPECT_EQ(first_length, 2);
        }
        if (hit && (rc != 0 || last == -2)) expect_reason(db.get(), n);
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    // Freed after its first row: the rest is cancelled and drained.
    sweep(family("DRAVDBFreeResult of an open stream"), [&](long n) {
        Db db(connect());
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecuteStream(db.get(), "SELECT a FROM sweep_p", 0, nullptr, nullptr, &r), 0);
        int row = -1;
        EXPECT_EQ(DRAVDBFetchRow(r, &row), 0);
        Armed armed(n);
        DRAVDBFreeResult(r);
        const bool hit = armed.hit();
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });
}

TEST_P(ParamsSweep, BulkLoads) {
    const char *const columns[] = {"a", "b", "c"};
    const std::string bytes("\x00\x7f\xff", 3);
    const Bound rows[] = {{text("1"), blob(bytes), text("t\tx")},
                          {text("2"), blob(bytes), null()},
                          {text("3"), blob(bytes), text("t\tx")}};
    const Bound check{blob(bytes), text("t\tx")};
    // Begin, three rows and the end, swept as one: all three rows loaded
    // with End's count, or -1 (also from the End after a failed row) and
    // none (on PostgreSQL the server may have taken the load whose answer
    // found no memory).
    long ran_but_failed = 0;
    sweep(family("DRAVDBBulkBegin, DRAVDBBulkRow and DRAVDBBulkEnd"), [&](long n) {
        Db db(connect());
        long long loaded = -2;
        Armed armed(n);
        if (DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), rules().load, 3, columns)) {
            bool rows_ok = true;
            for (const Bound &row : rows) rows_ok = rows_ok && DRAVDBBulkRow(b, row.values(), row.lengths()) == 0;
            loaded = DRAVDBBulkEnd(b);
            if (!rows_ok) {
                EXPECT_EQ(loaded, -1);
            }
        }
        const bool hit = armed.hit();
        if (loaded != 3) {
            EXPECT_TRUE(hit);
            EXPECT_TRUE(loaded == -1 || loaded == -2) << loaded;
            expect_reason(db.get());
        }
        const long long count = count_rows(db.get(), "sweep_load");
        if (loaded == 3) {
            EXPECT_EQ(count, 3);
            DRAVDBResult *r = nullptr;
            EXPECT_EQ(DRAVDBExecuteParams(db.get(),
                                          "SELECT count(*) FROM sweep_load WHERE b = $1 AND (c IS NULL OR c = $2)", 2,
                                          check.values(), check.lengths(), &r),
                      0)
                << DRAVDBErrorGet(db.get());
            EXPECT_STREQ(r ? DRAVDBFetchFieldByIndex(r, 0, 0) : "", "3");
            DRAVDBFreeResult(r);
        } else {
            if (engine().failed_write_may_have_run) {
                EXPECT_TRUE(count == 0 || count == 3) << count;
            } else {
                EXPECT_EQ(count, 0) << "all rows or none";
            }
            if (count == 3) ++ran_but_failed;
        }
        EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
        EXPECT_EQ(DRAVDBExecute(db.get(), "DELETE FROM sweep_load", nullptr), 0) << DRAVDBErrorGet(db.get());
        return hit;
    });
    if (engine().failed_write_may_have_run) {
        figure(std::string("alloc sweep: ") + engine().name +
               " bulk loads reported failed after the server took them: " + std::to_string(ran_but_failed));
    }

    sweep(family("DRAVDBBulkAbort"), [&](long n) {
        Db db(connect());
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), rules().load, 3, columns);
        EXPECT_NE(b, nullptr) << DRAVDBErrorGet(db.get());
        EXPECT_EQ(DRAVDBBulkRow(b, rows[0].values(), rows[0].lengths()), 0) << DRAVDBErrorGet(db.get());
        Armed armed(n);
        DRAVDBBulkAbort(b);
        const bool hit = armed.hit();
        EXPECT_EQ(count_rows(db.get(), "sweep_load"), 0);
        EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
        return hit;
    });
}

TEST_P(ParamsSweep, IdsSavepointsAndIdentifiers) {
    sweep(family("DRAVDBLastInsertId, none inserted"), [&](long n) {
        Db db(connect());
        Armed armed(n);
        const long long id = DRAVDBLastInsertId(db.get());
        const bool hit = armed.hit();
        EXPECT_EQ(id, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        EXPECT_TRUE(contains(reason, rules().no_id) || (hit && out_of_memory(reason))) << reason;
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    // Outside and inside a transaction (where PostgreSQL runs it under a
    // savepoint): whatever fails, the transaction stays good.
    for (bool in_block : {false, true}) {
        sweep(family(in_block ? "DRAVDBLastInsertId, inside a transaction" : "DRAVDBLastInsertId"), [&](long n) {
            Db db(connect());
            for (const char *sql : rules().seven) {
                if (sql) {
                    EXPECT_EQ(DRAVDBExecute(db.get(), sql, nullptr), 0) << sql << ": " << DRAVDBErrorGet(db.get());
                }
            }
            if (in_block) {
                EXPECT_EQ(DRAVDBTransBegin(db.get()), 0);
            }
            Armed armed(n);
            const long long id = DRAVDBLastInsertId(db.get());
            const bool hit = armed.hit();
            if (id != 7) {
                EXPECT_TRUE(hit) << id;
                EXPECT_EQ(id, -1);
            }
            if (in_block) {
                EXPECT_EQ(DRAVDBExecute(db.get(), "SELECT 1", nullptr), 0) << DRAVDBErrorGet(db.get());
                EXPECT_EQ(DRAVDBTransRollback(db.get()), 0);
            }
            EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
            return hit;
        });
    }

    sweep(family("DRAVDBSavepoint, DRAVDBSavepointRollback and DRAVDBSavepointRelease"), [&](long n) {
        Db db(connect());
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
        if (!rules().memory_may_end_the_block) {
            EXPECT_EQ(DRAVDBTransActive(db.get()), 1);
        }
        if (!hit || DRAVDBTransActive(db.get()) == 1) {
            EXPECT_EQ(DRAVDBTransRollback(db.get()), 0) << DRAVDBErrorGet(db.get());
        }
        EXPECT_EQ(count_rows(db.get(), "sweep_p"), 3) << DRAVDBErrorGet(db.get());
        return hit;
    });

    sweep(family("DRAVDBQuoteIdentifierEX"), [&](long n) {
        Db db(connect());
        Armed armed(n);
        char *q = DRAVDBQuoteIdentifierEX(db.get(), "we\"ird");
        const bool hit = armed.hit();
        if (q) {
            EXPECT_STREQ(q, "\"we\"\"ird\"");
        } else {
            EXPECT_TRUE(hit);
            EXPECT_TRUE(out_of_memory(DRAVDBErrorGet(db.get()))) << DRAVDBErrorGet(db.get());
        }
        std::free(q);
        return hit;
    });

    sweep(family("DRAVDBQuoteIdentifierEX2"), [&](long n) {
        Armed armed(n);
        char *q = DRAVDBQuoteIdentifierEX2(engine().type, "we\"ird");
        const bool hit = armed.hit();
        if (q) {
            EXPECT_STREQ(q, "\"we\"\"ird\"");
        } else {
            EXPECT_TRUE(hit);
        }
        std::free(q);
        return hit;
    });
}

TEST_P(ParamsSweep, UriConnects) {
    const std::string uri = this->uri();
    sweep(family("DRAVDBConnectURI"), [&](long n) {
        Armed armed(n);
        DRAVDBHandle *h = DRAVDBConnectURI(uri.c_str());
        const bool hit = armed.hit();
        if (h) {
            EXPECT_EQ(DRAVDBDatabaseTypeGet(h), engine().type);
            EXPECT_EQ(count_rows(h, "sweep_p"), 3);
            EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
            DRAVDBClose(h);
        } else {
            EXPECT_TRUE(hit);
            const std::string why = DRAVDBConnectErrorGet();
            EXPECT_NE(why, "");
            EXPECT_FALSE(contains(why, rules().uri_option)) << why;
            for (const auto &line : dravdb_test::take_log_texts())
                EXPECT_TRUE(contains(line, "Failed to connect to ")) << line;
        }
        return hit;
    });
}

// A row that fails: its reason and the undo, under every failure.  (A
// PostgreSQL load learns of a failing row only at its end, an SQLite load
// when the row is inserted, which may wait for the rows after it.)
TEST_P(SqliteParamsSweep, BulkRowThatFails) {
    const char *columns[] = {"v"};
    sweep(family("DRAVDBBulkRow, a failing row"), [&](long n) {
        Db db(connect());
        DRAVDBBulk *b = DRAVDBBulkBegin(db.get(), "sweep_u", 1, columns);
        EXPECT_NE(b, nullptr);
        const char *values[] = {"same"};
        EXPECT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
        Armed armed(n);
        // The row may wait for the rows after it: then the end tells its
        // failure.
        const int rc = DRAVDBBulkRow(b, values, nullptr);
        const long long loaded = rc == 0 ? DRAVDBBulkEnd(b) : -1;
        const bool hit = armed.hit();
        EXPECT_EQ(loaded, -1);
        const std::string reason = DRAVDBErrorGet(db.get());
        // Without memory the engine may say less ("constraint failed").
        EXPECT_TRUE(reason == "row 2: UNIQUE constraint failed: sweep_u.v" ||
                    (hit && (reason.rfind("row 2: ", 0) == 0 || reason == "out of memory")))
            << reason;
        if (rc != 0) {
            EXPECT_EQ(DRAVDBBulkEnd(b), -1);
        }
        EXPECT_EQ(count_rows(db.get(), "sweep_u"), 0);
        EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
        return hit;
    });
}

// The close finalizes what is held on the connection first; whatever
// fails inside it, the file is left free and the shells only free.  (A
// connection is held by a stream or by a bulk load, not both.)
TEST_P(SqliteParamsSweep, CloseWithAStatementAndAStreamOrABulkLoadHeld) {
    for (const bool streaming : {true, false}) {
        sweep(family(streaming ? "DRAVDBClose, with a statement and a stream held"
                               : "DRAVDBClose, with a statement and a bulk load held"),
              [&](long n) {
                  DRAVDBHandle *db = connect();
                  DRAVDBStatement *st = DRAVDBPrepare(db, "SELECT $1");
                  DRAVDBResult *s = nullptr;
                  DRAVDBBulk *b = nullptr;
                  const char *values[] = {"held"};
                  if (streaming) {
                      EXPECT_EQ(DRAVDBExecuteStream(db, "SELECT a FROM sweep_p", 0, nullptr, nullptr, &s), 0);
                  } else {
                      const char *columns[] = {"v"};
                      b = DRAVDBBulkBegin(db, "sweep_u", 1, columns);
                      EXPECT_EQ(DRAVDBBulkRow(b, values, nullptr), 0);
                  }
                  Armed armed(n);
                  DRAVDBClose(db);
                  const bool hit = armed.hit();
                  int row = -1;
                  EXPECT_EQ(DRAVDBStatementExecute(st, 1, values, nullptr, nullptr), -1);
                  if (streaming) {
                      EXPECT_EQ(DRAVDBFetchRow(s, &row), -2);
                  } else {
                      EXPECT_EQ(DRAVDBBulkEnd(b), -1);
                  }
                  DRAVDBStatementFree(st);
                  DRAVDBFreeResult(s);
                  Db check(connect());
                  EXPECT_EQ(count_rows(check.get(), "sweep_u"), 0);
                  EXPECT_EQ(DRAVDBExecute(check.get(), "BEGIN EXCLUSIVE; COMMIT", nullptr), 0)
                      << "the file is left locked";
                  return hit;
              });
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ParamsSweep, ::testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);
INSTANTIATE_TEST_SUITE_P(Engines, SqliteParamsSweep, ::testing::Values(&dravdb_test::kSqliteEngine),
                         dravdb_test::engine_test_name);

}  // namespace
