// SPDX-License-Identifier: MIT
// Allocation-failure sweep: every public call that allocates runs again
// and again with its 1st, 2nd, 3rd ... allocation failing (its own, the
// engine's, libpq's), until a run needs no failure.  At each failure point
// the call must give its documented failure result, leave the caller's
// variables, the persistent slots and the persistent handle as documented,
// keep the connection usable, and leave no block behind.  Engines cache
// per connection, so leaks are measured around whole open/close pairs, or
// around calls that keep nothing of their own.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "reliability.h"

namespace {

// Prints the sum of every sweep that ran, once all tests are done.
class SweepTotal : public ::testing::Environment {
public:
    void TearDown() override {
        if (dravdb_test::swept_total() > 0)
            rel::figure("alloc sweep: " + std::to_string(dravdb_test::swept_total()) + " failure points in total");
    }
};
[[maybe_unused]] ::testing::Environment *const g_total_env = ::testing::AddGlobalTestEnvironment(new SweepTotal);

}  // namespace

using namespace rel;

namespace {

// A value the library must never write through or dereference: the
// caller's result variable before a call.
DRAVDBResult *const kUntouched = reinterpret_cast<DRAVDBResult *>(0x5a5a);
void *const kUntouchedRaw = reinterpret_cast<void *>(0x5a5a);

// Log lines left by a failed connect: none (the library's own record or
// handle was refused) or the one failure line, password masked.
void expect_connect_failure_log(const char *what, const std::string &password) {
    auto lines = dravdb_test::take_log_texts();
    EXPECT_LE(lines.size(), 1u);
    for (const auto &l : lines) {
        EXPECT_TRUE(contains(l, what)) << l;
        EXPECT_TRUE(password.empty() || !contains(l, password)) << "password logged: " << l;
    }
}

// The three rows every statement sweep reads: (1,'ann'), (2,NULL), (3,'cy').
void expect_rows(DRAVDBResult *r, int first, int count) {
    static const char *const names[] = {"ann", "", "cy"};
    ASSERT_EQ(DRAVDBNumRows(r), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(DRAVDBFetchField(r, i, "a")), std::to_string(first + i));
        EXPECT_STREQ(DRAVDBFetchField(r, i, "b"), names[first - 1 + i]);
    }
}

// ---- Escaping and templates (no connection) --------------------------------

// The allocating escape calls of one engine: a new string, or null, or
// (SQLite, when only the engine's formatter failed) the zeroed buffer.
struct StrAllocCall {
    const char *family;
    std::function<char *(const char *)> call;
    const char *expected;      // of O'Brien
    bool empty_on_engine_oom;  // may return "" when the formatter fails
};

TEST(EscapeSweep, AllocatingEscapes) {
    Db sqlite_db, pg_db;  // handles only for their tables: no connection is used
    dravdb_test::TempDir dir;
    sqlite_db.reset(DRAVDBConnect(nullptr, nullptr, nullptr, dir.new_db().c_str()));
    ASSERT_TRUE(sqlite_db);
    sqlite3_free(sqlite3_mprintf("%q", "warm up"));

    const StrAllocCall calls[] = {
        {"SQLITEEscapeStrAlloc", SQLITEEscapeStrAlloc, "O''Brien", true},
        {"DRAVDBEscapeStrAllocEX2 (SQLite)", [](const char *in) { return DRAVDBEscapeStrAllocEX2(DRAVDB_SQLITE, in); },
         "O''Brien", true},
        {"DRAVDBEscapeStrAllocEX (SQLite)", [&](const char *in) { return DRAVDBEscapeStrAllocEX(sqlite_db.get(), in); },
         "O''Brien", true},
        {"DRAVDBEscapeStrAlloc", DRAVDBEscapeStrAlloc, "O''Brien", false},
        {"DRAVDBEscapeStrAllocEX2 (PostgreSQL)",
         [](const char *in) { return DRAVDBEscapeStrAllocEX2(DRAVDB_PGSQL, in); }, "O''Brien", false},
    };
    for (const auto &c : calls) {
        sweep(c.family, [&](long n) {
            Armed armed(n);
            char *s = c.call("O'Brien");
            const bool hit = armed.hit();
            if (!hit) {
                EXPECT_STREQ(s, c.expected);
            } else if (s) {
                EXPECT_TRUE(c.empty_on_engine_oom) << c.family << " gave " << s;
                EXPECT_STREQ(s, "") << "only an empty string may stand for a failed escape";
            }
            std::free(s);
            return hit;
        });
    }
}

TEST(EscapeSweep, SqliteFormatterFailures) {
    sqlite3_free(sqlite3_mprintf("%q", "warm up"));
    // A failing formatter gives -1 and leaves the output as it was: the
    // canary bytes stay, terminator included.
    sweep("SQLITEEscapeString", [&](long n) {
        char out[32];
        std::memset(out, '#', sizeof out);
        Armed armed(n);
        const int rc = SQLITEEscapeString(out, sizeof out, "it's", 4);
        const bool hit = armed.hit();
        if (rc >= 0) {
            EXPECT_EQ(rc, 5);
            EXPECT_STREQ(out, "it''s");
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
        }
        return hit;
    });
    // The same through the formatter's own failure, which the allocator
    // cannot reach when the engine keeps memory of its own.
    {
        dravdb_test::AllocGuard guard;
        char out[16];
        std::memset(out, '#', sizeof out);
        dravdb_test::mprintf::fail_next(1);
        EXPECT_EQ(SQLITEEscapeString(out, sizeof out, "it's", 4), -1);
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
        dravdb_test::mprintf::fail_next(1);
        EXPECT_EQ(SQLITEEscapeStrAlloc("it's"), nullptr) << "a failure, never an empty value";
    }

    sweep("SQLITEEscapeCondition", [&](long n) {
        const char *in = "name = 'O'Brien' AND x";
        std::string out(2 * std::strlen(in) + 1, '#');
        Armed armed(n);
        const int rc = SQLITEEscapeCondition(in, out.data());
        const bool hit = armed.hit();
        if (rc == 0) {
            EXPECT_STREQ(out.c_str(), "name = 'O''Brien' AND x");
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(rc, -1);
            // The copy of the literal failed: nothing written.  The
            // formatter failed: whatever is there is terminated within the
            // room and is no half-escaped literal.
            if (n == 1) {
                EXPECT_EQ(out, std::string(out.size(), '#'));
            } else {
                EXPECT_NE(out.find('\0'), std::string::npos);
            }
        }
        return hit;
    });
}

TEST(EscapeSweep, TemplatesOnBothEngines) {
    sqlite3_free(sqlite3_mprintf("%q", "warm up"));
    // Output growth past 4096 bytes, both scratch buffers made and grown,
    // every tag, and the SQLite clause.
    const std::string tmpl = "SELECT '@DRAV:VAR', '@DRAV:LVAR', @DRAV:INT, @DRAV:LLINT, @DRAV:NEVAR, '" +
                             std::string(4100, 'x') + "', '@DRAV:VAR' LIKE '%@DRAV:LVAR%'";
    const std::string long_value(3000, '\'');
    for (const dravdb_test::EngineContext *engine : dravdb_test::all_engines()) {
        const int type = engine->type;
        auto run = [&] {
            return DRAVDBEscapeStringEX3(type, tmpl.c_str(), "O'Brien", "5%_", INT_MIN, LLONG_MIN, "col",
                                         long_value.c_str(), "a_b_c_d_e_f_g");
        };
        char *good = run();
        ASSERT_NE(good, nullptr);
        const std::string expected = good;
        std::free(good);
        sweep(std::string("template expansion (") + engine->name + ")", [&](long n) {
            Armed armed(n);
            char *s = run();
            const bool hit = armed.hit();
            if (hit) {
                EXPECT_EQ(s, nullptr) << "a failed expansion returns nothing";
            } else {
                EXPECT_EQ(s ? std::string(s) : "(null)", expected);
            }
            std::free(s);
            return hit;
        });
    }
}

TEST(EscapeSweep, ExpendBufSize) {
    for (int preserve : {1, 0}) {
        sweep(preserve == 1 ? "ExpendBufSize (preserve)" : "ExpendBufSize (plain)", [&](long n) {
            char *block = static_cast<char *>(std::malloc(100));
            if (!block) return false;
            for (int i = 0; i < 100; ++i) block[i] = static_cast<char>('a' + i % 26);
            char *const old = block;
            Armed armed(n);
            const int rc = ExpendBufSize(&block, 100, 150, preserve);
            const bool hit = armed.hit();
            if (rc > 0) {
                EXPECT_EQ(rc, 300);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(block, old) << "a failed growth keeps the old block in the variable";
                EXPECT_EQ(rc, preserve == 1 && n == 1 ? -1 : 0) << "no room for the copy gives -1, realloc 0";
            }
            for (int i = 0; i < 100; ++i) {
                if (block[i] != static_cast<char>('a' + i % 26)) {
                    ADD_FAILURE() << "content changed at byte " << i;
                    break;
                }
            }
            std::free(block);
            return hit;
        });
    }
}

// ---- The engine's own calls and the uniform ones, on both engines ----------

using dravdb_test::EngineCalls;
using dravdb_test::PgSide;

// The sweeps log in with a password.  The server's default SCRAM secret
// takes 4096 HMAC rounds, each allocating inside OpenSSL, which makes a
// connect some 25 000 allocations; a role whose secret takes one round
// keeps the same client code path at under 1% of the failure points.  The
// secret is made by the server (pgcrypto), so the test needs no SCRAM code.
constexpr const char *kSweepRole = "dravdb_sweep";
constexpr const char *kSweepPassword = "sweep-secret";

std::string one_round_role(PgSide &side) {
    if (pg().admin_user().empty()) return "no admin role on this server";
    std::string err = side.value("CREATE EXTENSION IF NOT EXISTS pgcrypto");
    if (!err.empty()) return err;
    const std::string secret =
        side.value(std::string("WITH s AS (SELECT gen_random_bytes(16) AS salt), "
                               "k AS (SELECT salt, hmac(salt || '\\x00000001'::bytea, convert_to('") +
                   kSweepPassword +
                   "', 'UTF8'), 'sha256') AS sp FROM s) "
                   "SELECT 'SCRAM-SHA-256$1:' || encode(salt, 'base64') || '$' || "
                   "encode(sha256(hmac(convert_to('Client Key', 'UTF8'), sp, 'sha256')), 'base64') || ':' || "
                   "encode(hmac(convert_to('Server Key', 'UTF8'), sp, 'sha256'), 'base64') FROM k");
    if (secret.rfind("SCRAM-SHA-256$1:", 0) != 0) return "no secret: " + secret;
    const bool exists =
        side.value(std::string("SELECT count(*) FROM pg_roles WHERE rolname = '") + kSweepRole + "'") == "1";
    err = side.value(std::string(exists ? "ALTER ROLE " : "CREATE ROLE ") + kSweepRole + " LOGIN PASSWORD '" + secret +
                     "'");
    if (!err.empty()) return err;
    return side.value(std::string("GRANT SELECT, INSERT ON t TO ") + kSweepRole);
}

// Where the sweeps of the engines' own calls expect them to differ.
struct EngineLevel {
    bool probes_on_reuse;           // PConnect of the stored arguments runs "SELECT 1" first (PostgreSQL)
    const char *pconnect_failure;   // how a failed PConnect's line starts, before the host
    const char *pconnect_password;  // what stands for the password in it (PostgreSQL's line has no such field)
};
const EngineLevel &engine_level(int type) {
    static const EngineLevel sqlite = {
        .probes_on_reuse = false, .pconnect_failure = "Failed to connect to ", .pconnect_password = ", pass:xxx"};
    static const EngineLevel pgsql = {
        .probes_on_reuse = true, .pconnect_failure = "Failed to re-connect to ", .pconnect_password = ""};
    return type == DRAVDB_SQLITE ? sqlite : pgsql;
}

// One body per call for both engines, on the table t (1, 'ann'), (2, NULL),
// (3, 'cy').  PostgreSQL connects as the one-round role where the server
// has one.  Every test starts with the library's one persistent handle
// made (bound once and closed) and the engine's slot empty, and leaves the
// slot empty.
class UniformSweep : public dravdb_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char *sql : {"DROP TABLE IF EXISTS t", "CREATE TABLE t (a INTEGER, b TEXT)",
                                "INSERT INTO t VALUES (1, 'ann'), (2, NULL), (3, 'cy')"})
            exec(sql);
        if (sqlite()) {
            other_ = {"", "", "", dir_.new_db("other.db")};
        } else {
            PgSide side;
            ASSERT_TRUE(side.ok());
            const std::string err = one_round_role(side);
            if (err.empty()) {
                login_.user = kSweepRole;
                login_.password = kSweepPassword;
                one_round_ = true;
            } else {
                // An external server: its own role, at the full cost.
                std::printf("sweeping as the test role (%s)\n", err.c_str());
            }
            // A libpq connect that loses its way after a failed allocation
            // waits at most this long, and then fails like any other.
            timeout_.emplace("PGCONNECT_TIMEOUT", "10");
            other_ = login_;
        }
        // The engine's one-time set-up happens here, not under a sweep.
        sqlite3_free(sqlite3_mprintf("%q", "x"));
        persistent_ = login_.pconnect();
        ASSERT_NE(persistent_, nullptr) << login_.user << ": " << DRAVDBConnectErrorGet();
        DRAVDBClose(persistent_);
        ASSERT_EQ(calls().slot(), nullptr);
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        if (void *stored = calls().slot()) calls().ops.Close(stored);
        timeout_.reset();
        EngineTest::TearDown();
    }
    std::string family(const std::string &call) const { return call + " (" + engine().name + ")"; }
    // A name of the engine's own calls: "SQLITEConnect", "PGSQLConnect".
    std::string own(const std::string &call) const { return calls().prefix + call; }
    DRAVDBPool *pool(int max = 2) const {
        return DRAVDBPoolCreate(login_.h(), login_.u(), login_.p(), login_.dbname.c_str(), max);
    }
    // The arguments of the engine-level connects.  SQLite reads no host,
    // user or password: it gets ones of its own, so that its failure line
    // shows them named and the password masked.
    Login own_login() const { return sqlite() ? Login{"h", "u", "secret", login_.dbname} : login_; }
    void *own_connect(const Login &l) const { return calls().ops.Connect(l.h(), l.u(), l.p(), l.d()); }
    void *own_pconnect(const Login &l) const { return calls().ops.PConnect(l.h(), l.u(), l.p(), l.d()); }
    // A connection of the engine takes statements.
    bool works(void *conn) const { return calls().ops.Execute(conn, "SELECT a FROM t", nullptr) == 0; }

    bool one_round_ = false;                         // PostgreSQL logs in as the one-round role
    Login other_;                                    // another database (SQLite) or the same one (PostgreSQL)
    DRAVDBHandle *persistent_ = nullptr;             // the library's one persistent handle
    std::optional<dravdb_test::ScopedEnv> timeout_;  // PGCONNECT_TIMEOUT for PostgreSQL
};

// Sweeps of what only one engine does, on the same fixture.
class SqliteSweep : public UniformSweep {};
class PgSweep : public UniformSweep {};

TEST_P(UniformSweep, Connects) {
    const EngineCalls &e = calls();
    const Login raw = own_login();
    const std::string line = "Failed to connect to " + raw.host + ", user: " + raw.user + ", pass:xxx, db:";
    sweep(own("Connect"), [&](long n) {
        Armed armed(n);
        void *c = own_connect(raw);
        const bool hit = armed.hit();
        EXPECT_EQ(e.slot(), nullptr) << "a plain connect never fills the slot";
        if (c) {
            if (!sqlite()) {
                EXPECT_EQ(PQstatus(static_cast<PGconn *>(c)), CONNECTION_OK);
            }
            EXPECT_TRUE(works(c)) << e.ops.ErrorGet(c);
            e.ops.Close(c);
        } else {
            EXPECT_TRUE(hit);
            expect_connect_failure_log(line.c_str(), raw.password);
        }
        return hit;
    });

    sweep(family("DRAVDBConnect"), [&](long n) {
        Armed armed(n);
        DRAVDBHandle *db = connect();
        const bool hit = armed.hit();
        EXPECT_EQ(e.slot(), nullptr);
        if (db) {
            EXPECT_EQ(DRAVDBDatabaseTypeGet(db), engine().type);
            EXPECT_EQ(count_rows(db, "t"), 3);
            DRAVDBClose(db);
        } else {
            EXPECT_TRUE(hit);
        }
        return hit;
    });
}

TEST_P(UniformSweep, PersistentConnects) {
    const EngineCalls &e = calls();
    const EngineLevel &level = engine_level(engine().type);
    const Login raw = own_login();
    const std::string line =
        level.pconnect_failure + raw.host + ", user: " + raw.user + level.pconnect_password + ", db:";
    // Empty slot: a new connection goes into it, or the slot stays empty.
    sweep(own("PConnect (empty slot)"), [&](long n) {
        Armed armed(n);
        void *c = own_pconnect(raw);
        const bool hit = armed.hit();
        EXPECT_EQ(e.slot(), c);
        if (c) {
            EXPECT_TRUE(works(c)) << e.ops.ErrorGet(c);
            e.ops.Close(c);
            EXPECT_EQ(e.slot(), nullptr);
        } else {
            EXPECT_TRUE(hit);
            expect_connect_failure_log(line.c_str(), raw.password);
        }
        return hit;
    });

    // The stored arguments again: the same connection comes back (after
    // the probe where the engine probes), or the slot is emptied.  SQLite
    // reuses it without any allocation.
    const long reuse = sweep(own("PConnect (reuse)"), [&](long n) {
        void *stored = own_pconnect(raw);
        EXPECT_NE(stored, nullptr);
        Armed armed(n);
        void *c = own_pconnect(raw);
        const bool hit = armed.hit();
        EXPECT_EQ(e.slot(), c);
        if (c) {
            EXPECT_EQ(c, stored);
            EXPECT_TRUE(works(c)) << e.ops.ErrorGet(c);
            e.ops.Close(c);
        } else {
            EXPECT_TRUE(hit);
        }
        return hit;
    });
    if (!level.probes_on_reuse) {
        EXPECT_EQ(reuse, 0);
    }

    // The uniform call: the one persistent handle is bound, or failed with
    // no connection in it and the slot empty.
    sweep(family("DRAVDBPConnect"), [&](long n) {
        Armed armed(n);
        DRAVDBHandle *db = login_.pconnect();
        const bool hit = armed.hit();
        EXPECT_EQ(DRAVDBDatabaseTypeGet(persistent_), engine().type);
        if (db) {
            EXPECT_EQ(db, persistent_);
            EXPECT_NE(e.slot(), nullptr);
            EXPECT_EQ(count_rows(db, "t"), 3);
            DRAVDBClose(db);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(e.slot(), nullptr);
            EXPECT_EQ(DRAVDBInternalDBHdlGet(persistent_), nullptr) << "the failed handle holds no connection";
        }
        EXPECT_EQ(e.slot(), nullptr);
        return hit;
    });
}

// Another path stored: it is closed first, whatever happens next.
TEST_P(SqliteSweep, PersistentConnectReplacingAnotherPath) {
    const EngineCalls &e = calls();
    sweep(own("PConnect (replacing another path)"), [&](long n) {
        void *first = own_pconnect(other_);
        EXPECT_NE(first, nullptr);
        Armed armed(n);
        void *c = own_pconnect(login_);
        const bool hit = armed.hit();
        EXPECT_EQ(e.slot(), c);
        if (c) {
            EXPECT_TRUE(works(c)) << e.ops.ErrorGet(c);
            e.ops.Close(c);
        } else {
            EXPECT_TRUE(hit);
        }
        return hit;
    });
}

// The stored connection's backend was killed: the probe fails and one
// reset repairs it in place, or the slot is emptied.  When the probe
// itself finds no memory, libpq never learns that the server is gone, the
// status still reads OK and the dead connection is handed out; its first
// statement fails, and the next persistent connect repairs it.
//
// The failing probe logs whatever the armed failure does, and the log
// capture of the tests allocates for the line; when the armed failure
// falls on one of those allocations, the capture throws std::bad_alloc.
// Such a point tests the harness, not the library: the slot is cleared and
// the sweep goes on.
TEST_P(PgSweep, PersistentConnectProbeAndReset) {
    const EngineCalls &e = calls();
    PgSide side;
    ASSERT_TRUE(side.ok());
    long dead_handed_out = 0;
    sweep(own("PConnect (probe and reset)"), [&](long n) {
        void *stored = own_pconnect(login_);
        EXPECT_NE(stored, nullptr);
        EXPECT_TRUE(side.kill(static_cast<PGconn *>(stored)));
        Armed armed(n);
        void *c = nullptr;
        try {
            c = own_pconnect(login_);
        } catch (const std::bad_alloc &) {
            armed.hit();
            if (void *left = e.slot()) e.ops.Close(left);
            return true;
        }
        const bool hit = armed.hit();
        EXPECT_EQ(e.slot(), c);
        if (c) {
            EXPECT_EQ(c, stored) << "the reset keeps the connection object";
            EXPECT_EQ(PQstatus(static_cast<PGconn *>(c)), CONNECTION_OK);
            if (!works(c)) {
                EXPECT_TRUE(hit) << e.ops.ErrorGet(c);
                ++dead_handed_out;
                EXPECT_EQ(own_pconnect(login_), stored) << "the next persistent connect repairs it";
                EXPECT_TRUE(works(c)) << e.ops.ErrorGet(c);
            }
            e.ops.Close(c);
        } else {
            EXPECT_TRUE(hit);
        }
        return hit;
    });
    figure("alloc sweep: dead persistent PostgreSQL connections handed out after a failed probe: " +
           std::to_string(dead_handed_out));
}

// Every attempt opens a connection of its own: SQLite caches per
// connection, so leaks only show around whole open/close pairs.  A bound
// persistent handle (on another SQLite file) must come through every plain
// statement failure untouched.
TEST_P(UniformSweep, Statements) {
    const EngineCalls &e = calls();
    ASSERT_EQ(other_.pconnect(), persistent_);
    void *const slot = e.slot();
    void *const native = DRAVDBInternalDBHdlGet(persistent_);
    ASSERT_NE(slot, nullptr);
    auto persistent_untouched = [&] {
        EXPECT_EQ(e.slot(), slot);
        EXPECT_EQ(DRAVDBInternalDBHdlGet(persistent_), native);
    };

    sweep(own("Execute (" + std::string(engine().name) + " SELECT)"), [&](long n) {
        void *c = own_connect(login_);
        EXPECT_NE(c, nullptr);
        void *res = kUntouchedRaw;
        Armed armed(n);
        const int rc = e.ops.Execute(c, "SELECT a, b FROM t ORDER BY a", &res);
        const bool hit = armed.hit();
        if (rc == 0) {
            EXPECT_EQ(e.ops.NumRows(res), 3);
            EXPECT_STREQ(e.ops.FetchField(res, 2, "b"), "cy");
            e.ops.FreeResult(res);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(res, kUntouchedRaw) << "the result variable is written only on success";
        }
        EXPECT_TRUE(works(c)) << "the connection still works: " << e.ops.ErrorGet(c);
        e.ops.Close(c);
        persistent_untouched();
        return hit;
    });

    const std::string name = engine().name;
    sweep("DRAVDBExecute (" + name + " SELECT)", [&](long n) {
        Db db(connect());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBExecute(db.get(), "SELECT a, b FROM t ORDER BY a", &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            expect_rows(r, 1, 3);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_LT(rc, 0);
            EXPECT_EQ(r, nullptr) << "a failed execute leaves null in the caller's variable";
        }
        EXPECT_EQ(count_rows(db.get(), "t"), 3);
        db.reset();
        persistent_untouched();
        return hit;
    });

    // A write happened once, with success reported, or not at all; the
    // rows are counted over another connection too.  SQLite builds the
    // result table while the statement runs, and nothing can fail once it
    // has committed.  The PostgreSQL server may have run a statement whose
    // answer could not be taken in: a failure there may leave the row
    // written, but the handle's own refusal (failure point 1) runs nothing.
    // A caller may retry every failure.
    long id = 100;
    long ran_but_failed = 0;
    sweep("DRAVDBExecute (" + name + " INSERT)", [&](long n) {
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(++id) + ", 'new')";
        const std::string where = "a = " + std::to_string(id);
        Db db(connect());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBExecute(db.get(), sql.c_str(), &r);
        const bool hit = armed.hit();
        Db other(connect());
        const long long rows = count_rows(other.get(), "t", where);
        if (rc == 0) {
            EXPECT_EQ(rows, 1);
            EXPECT_EQ(DRAVDBAffectedRows(db.get(), r), 1);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(r, nullptr);
            if (engine().failed_write_may_have_run && n != 1) {
                EXPECT_TRUE(rows == 0 || rows == 1) << rows;
            } else {
                EXPECT_EQ(rows, 0) << "a failed INSERT wrote its row";
            }
            if (rows == 1) ++ran_but_failed;
        }
        EXPECT_EQ(count_rows(db.get(), "t", where), rows);
        db.reset();
        persistent_untouched();
        return hit;
    });
    if (engine().failed_write_may_have_run) {
        figure("alloc sweep: " + name +
               " INSERTs reported failed after the server ran them: " + std::to_string(ran_but_failed));
    }

    sweep(own("SelectLimit (" + name + ")"), [&](long n) {
        void *c = own_connect(login_);
        EXPECT_NE(c, nullptr);
        void *res = kUntouchedRaw;
        Armed armed(n);
        const int rc = e.ops.SelectLimit(c, "SELECT a, b FROM t WHERE a < 100 ORDER BY a", 2, 1, &res);
        const bool hit = armed.hit();
        if (rc == 0) {
            EXPECT_EQ(e.ops.NumRows(res), 2);
            EXPECT_STREQ(e.ops.FetchField(res, 0, "a"), "2");
            e.ops.FreeResult(res);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_EQ(res, kUntouchedRaw);
        }
        e.ops.Close(c);
        persistent_untouched();
        return hit;
    });

    sweep(family("DRAVDBSelectLimit"), [&](long n) {
        Db db(connect());
        DRAVDBResult *r = kUntouched;
        Armed armed(n);
        const int rc = DRAVDBSelectLimit(db.get(), "SELECT a, b FROM t WHERE a < 100 ORDER BY a", 2, 1, &r);
        const bool hit = armed.hit();
        if (rc == 0) {
            expect_rows(r, 2, 2);
            DRAVDBFreeResult(r);
        } else {
            EXPECT_TRUE(hit);
            // No result handle: the variable is not touched; the engine
            // failed: it holds null.
            if (n == 1) {
                EXPECT_EQ(r, kUntouched);
            } else {
                EXPECT_EQ(r, nullptr);
            }
        }
        db.reset();
        persistent_untouched();
        return hit;
    });
    DRAVDBClose(persistent_);
}

// Output growth past 4096 bytes, both scratch buffers made and grown, every
// tag, and the SQLite clause; checked through the connection and without.
// Many rows of one statement, a batch and a cached text, each with its
// n-th allocation failing: all of it or none of it stays, -1 says which
// (where the PostgreSQL server may have committed before the answer could
// be taken in, as for a plain INSERT, a failure may leave the rows), and
// the connection works on.
TEST_P(UniformSweep, ManyAtOnce) {
    long id = 1000;
    auto rows_of = [&](DRAVDBHandle *db, long first) {
        return count_rows(db, "t", "a >= " + std::to_string(first) + " AND a < " + std::to_string(first + 3));
    };
    for (const char *kind : {"DRAVDBStatementExecuteMany", "DRAVDBBatchRun", "DRAVDBExecuteParams, cached"}) {
        const std::string what = kind;
        sweep(family(what), [&](long n) {
            Db db(connect());
            const long first = id += 10;
            const std::string ids[] = {std::to_string(first), std::to_string(first + 1), std::to_string(first + 2)};
            const char *values[] = {ids[0].c_str(), "x", ids[1].c_str(), nullptr, ids[2].c_str(), "z"};
            dravdb_test::Stmt st(DRAVDBPrepare(db.get(), "INSERT INTO t VALUES ($1, $2)"));
            dravdb_test::Batch b(DRAVDBBatchBegin(db.get()));
            EXPECT_TRUE(st && b) << DRAVDBErrorGet(db.get());
            for (int r = 0; r < 3 && what == "DRAVDBBatchRun"; ++r)
                EXPECT_EQ(DRAVDBBatchAdd(b.get(), "INSERT INTO t VALUES ($1, $2)", 2, values + 2 * r, nullptr), 0);
            EXPECT_EQ(DRAVDBSetStatementCache(db.get(), what == "DRAVDBExecuteParams, cached" ? 4 : 0), 0);
            Armed armed(n);
            long long rc = 0;
            if (what == "DRAVDBStatementExecuteMany") {
                rc = DRAVDBStatementExecuteMany(st.get(), 3, values, nullptr);
            } else if (what == "DRAVDBBatchRun") {
                rc = DRAVDBBatchRun(b.get());
            } else {
                for (int r = 0; r < 3 && rc == 0; ++r)
                    rc = DRAVDBExecuteParams(db.get(), "INSERT INTO t VALUES ($1, $2)", 2, values + 2 * r, nullptr,
                                             nullptr);
            }
            const bool hit = armed.hit();
            /* libpq drops the end of a pipeline that it has no memory to
             * take in: the library then gives the connection up as lost. */
            const bool lost = rc < 0 && std::string(DRAVDBErrorSQLState(db.get())) == "08006";
            Db other(connect());
            const long long rows = rows_of(other.get(), first);
            if (rc >= 0) {
                EXPECT_EQ(rows, 3);
            } else {
                EXPECT_TRUE(hit);
                if (what == "DRAVDBExecuteParams, cached") {
                    EXPECT_LE(rows, 3) << "each INSERT is a statement of its own";
                } else if (engine().failed_write_may_have_run) {
                    EXPECT_TRUE(rows == 0 || rows == 3) << rows;
                } else {
                    EXPECT_EQ(rows, 0) << "a failed run left rows";
                }
            }
            if (!lost) {
                EXPECT_EQ(DRAVDBTransActive(db.get()), 0);
                EXPECT_EQ(DRAVDBExecute(db.get(), "SELECT a FROM t", nullptr), 0) << "the connection works on";
            }
            return hit;
        });
    }
}

TEST_P(UniformSweep, TemplatesFromArrays) {
    const std::string tmpl = "SELECT '@DRAV:VAR', '@DRAV:LVAR', @DRAV:INT, @DRAV:LLINT, @DRAV:NEVAR, '" +
                             std::string(4100, 'x') + "', '@DRAV:VAR' LIKE '%@DRAV:LVAR%'";
    const std::string long_value(3000, '\'');
    const DRAVDBTemplateValue values[] = {{"O'Brien", 0},       {"5%_", 0}, {nullptr, INT_MIN},
                                          {nullptr, LLONG_MIN}, {"col", 0}, {long_value.c_str(), 0},
                                          {"a_b_c_d_e_f_g", 0}};
    char *good = DRAVDBExpandTemplate(db_, tmpl.c_str(), 7, values);
    ASSERT_NE(good, nullptr) << DRAVDBErrorGet(db_);
    const std::string expected = good;
    std::free(good);

    // The reason of a failure stays on the connection until its next call:
    // each attempt has a connection of its own.
    sweep(family("DRAVDBExpandTemplate"), [&](long n) {
        Db db(connect());
        EXPECT_TRUE(db);
        if (!db) return false;
        Armed armed(n);
        char *s = DRAVDBExpandTemplate(db.get(), tmpl.c_str(), 7, values);
        const bool hit = armed.hit();
        if (s) {
            EXPECT_TRUE(s == expected) << "another expansion";
        } else {
            EXPECT_TRUE(hit);
            EXPECT_STREQ(DRAVDBErrorGet(db.get()), "out of memory");
        }
        std::free(s);
        EXPECT_EQ(count_rows(db.get(), "t"), 3) << "the connection goes on";
        return hit;
    });

    good = DRAVDBExpandTemplateEX2(engine().type, tmpl.c_str(), 7, values);
    ASSERT_NE(good, nullptr);
    const std::string without = good;
    std::free(good);
    sweep(family("DRAVDBExpandTemplateEX2"), [&](long n) {
        Armed armed(n);
        char *s = DRAVDBExpandTemplateEX2(engine().type, tmpl.c_str(), 7, values);
        const bool hit = armed.hit();
        if (s) {
            EXPECT_TRUE(s == without) << "another expansion";
        } else {
            EXPECT_TRUE(hit);
        }
        std::free(s);
        return hit;
    });
}

// The escaping calls by handle, for the connection and for a result it
// made: at a failure point the engine function's own failure result, and
// nothing half written.
TEST_P(UniformSweep, EscapingByHandle) {
    DRAVDBResult *res = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT a FROM t", &res), 0);
    for (DRAVDBHandle *h : {db_, static_cast<DRAVDBHandle *>(res)}) {
        const std::string of = h == db_ ? "database handle, " : "result handle, ";
        const char *literal = "it's \\ 'x'";
        char want[64];
        const int want_n = DRAVDBEscapeStringEX(h, want, sizeof want, literal, static_cast<int>(std::strlen(literal)));
        ASSERT_GT(want_n, 0);
        sweep(family("DRAVDBEscapeStringEX, " + of.substr(0, of.size() - 2)), [&](long n) {
            char out[64];
            std::memset(out, '#', sizeof out);
            Armed armed(n);
            const int rc = DRAVDBEscapeStringEX(h, out, sizeof out, literal, static_cast<int>(std::strlen(literal)));
            const bool hit = armed.hit();
            if (rc >= 0) {
                EXPECT_EQ(rc, want_n);
                EXPECT_STREQ(out, want);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#')) << "written without memory";
            }
            return hit;
        });

        const char *pattern = "50%_a\\b";
        const int want_like = DRAVDBEscapeBackslashEX(h, want, sizeof want, pattern);
        ASSERT_GT(want_like, 0);
        const std::string like = want;
        sweep(family("DRAVDBEscapeBackslashEX, " + of.substr(0, of.size() - 2)), [&](long n) {
            char out[64];
            std::memset(out, '#', sizeof out);
            Armed armed(n);
            const int rc = DRAVDBEscapeBackslashEX(h, out, sizeof out, pattern);
            const bool hit = armed.hit();
            if (rc > 0) {
                EXPECT_EQ(rc, want_like);
                EXPECT_EQ(std::string(out), like);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#')) << "written without memory";
            }
            return hit;
        });

        const char *condition = "name = 'O'Brien' AND x";
        std::string want_condition(2 * std::strlen(condition) + 1, '\0');
        ASSERT_EQ(EscapeConditionEX(h, condition, want_condition.data()), 0);
        want_condition.resize(std::strlen(want_condition.c_str()));
        sweep(family("EscapeConditionEX, " + of.substr(0, of.size() - 2)), [&](long n) {
            std::string out(2 * std::strlen(condition) + 1, '#');
            Armed armed(n);
            const int rc = EscapeConditionEX(h, condition, out.data());
            const bool hit = armed.hit();
            if (rc == 0) {
                EXPECT_EQ(std::string(out.c_str()), want_condition);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(rc, -1);
                // Nothing written (no copy of the literal), or what is there
                // is terminated within the room and no half-escaped literal.
                if (out != std::string(out.size(), '#')) {
                    EXPECT_NE(out.find('\0'), std::string::npos);
                    EXPECT_EQ(std::string(out.c_str()).find("O'Brien"), std::string::npos);
                }
            }
            return hit;
        });

        char *escaped = DRAVDBEscapeStrAllocEX(h, "O'Brien");
        ASSERT_NE(escaped, nullptr);
        const std::string want_alloc = escaped;
        std::free(escaped);
        sweep(family("DRAVDBEscapeStrAllocEX, " + of.substr(0, of.size() - 2)), [&](long n) {
            Armed armed(n);
            char *s = DRAVDBEscapeStrAllocEX(h, "O'Brien");
            const bool hit = armed.hit();
            if (!hit) {
                EXPECT_TRUE(s && s == want_alloc);
            } else if (s) {
                // SQLite's formatter failed into the zeroed block: only an
                // empty string may stand for the failure.
                EXPECT_TRUE(sqlite()) << s;
                EXPECT_STREQ(s, "");
            }
            std::free(s);
            return hit;
        });
    }
    DRAVDBFreeResult(res);
}

// The by-name index of a result is built on the first lookup; without
// memory for it a lookup answers by the engine's own rule, or -1 where
// that rule itself finds no memory (PQfnumber), and every later lookup is
// right.
TEST_P(UniformSweep, FieldIndex) {
    const char *const names[] = {"id", "NAME", "\"Name\"", "missing", "a"};
    DRAVDBResult *probe = nullptr;
    ASSERT_EQ(DRAVDBExecute(db_, "SELECT 1 AS id, 2 AS name, 3 AS \"Name\", 4 AS a, 5 AS a", &probe), 0);
    std::vector<int> want;
    for (const char *name : names) want.push_back(DRAVDBFieldIndex(probe, name));
    DRAVDBFreeResult(probe);
    sweep(family("DRAVDBFieldIndex"), [&](long n) {
        DRAVDBResult *r = nullptr;
        EXPECT_EQ(DRAVDBExecute(db_, "SELECT 1 AS id, 2 AS name, 3 AS \"Name\", 4 AS a, 5 AS a", &r), 0);
        if (!r) return false;
        std::vector<int> got;
        got.reserve(std::size(names));
        Armed armed(n);
        for (const char *name : names) got.push_back(DRAVDBFieldIndex(r, name));
        const bool hit = armed.hit();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i] != want[i]) {
                EXPECT_TRUE(hit && got[i] == -1) << names[i] << ": " << got[i];
            }
            EXPECT_EQ(DRAVDBFieldIndex(r, names[i]), want[i]) << names[i] << " afterwards";
        }
        DRAVDBFreeResult(r);
        return hit;
    });
}

// The catalog calls give their whole result or nothing, at every failure
// point: PostgreSQL's type codes are written into libpq's result after
// the statement ran, SQLite's into a table of the builder's.
TEST_P(UniformSweep, TablesAndColumns) {
    auto text_of = [](DRAVDBResult *r) {
        std::string out;
        for (int row = 0; row < DRAVDBNumRows(r); ++row)
            for (int k = 0; k < DRAVDBNumFields(r); ++k)
                out.append(DRAVDBFieldIsNull(r, row, k) ? "NULL" : DRAVDBFetchFieldByIndex(r, row, k)).append("|");
        return out;
    };
    for (const bool columns : {false, true}) {
        auto run = [&](DRAVDBHandle *db, DRAVDBResult **r) {
            return columns ? DRAVDBColumns(db, "T", r) : DRAVDBTables(db, r);
        };
        DRAVDBResult *probe = nullptr;
        ASSERT_EQ(run(db_, &probe), 0) << DRAVDBErrorGet(db_);
        const std::string want = text_of(probe);
        DRAVDBFreeResult(probe);
        ASSERT_NE(want.find(columns ? "|b|" : "|t|"), std::string::npos) << want;
        sweep(family(columns ? "DRAVDBColumns" : "DRAVDBTables"), [&](long n) {
            Db db(connect());
            DRAVDBResult *r = kUntouched;
            Armed armed(n);
            const int rc = run(db.get(), &r);
            const bool hit = armed.hit();
            if (rc == 0) {
                EXPECT_EQ(text_of(r), want);
                DRAVDBFreeResult(r);
            } else {
                EXPECT_TRUE(hit);
                EXPECT_EQ(r, nullptr);
            }
            return hit;
        });
    }
}

// Whether a transaction is open is the engine's state: nothing to allocate.
TEST_P(UniformSweep, TransActive) {
    for (bool open : {false, true}) {
        if (open) {
            ASSERT_EQ(DRAVDBTransBegin(db_), 0);
        }
        EXPECT_EQ(sweep(family(open ? "DRAVDBTransActive, in a transaction" : "DRAVDBTransActive"),
                        [&](long n) {
                            Armed armed(n);
                            const int active = DRAVDBTransActive(db_);
                            const bool hit = armed.hit();
                            EXPECT_EQ(active, open ? 1 : 0);
                            return hit;
                        }),
                  0);
    }
    EXPECT_EQ(DRAVDBTransRollback(db_), 0);
}

// A connect that fails: at every failure point NULL, and a reason for the
// thread that names no password: "out of memory", or the engine's own.
TEST_P(UniformSweep, ConnectErrorAfterFailingConnects) {
    struct Failing {
        std::string what;
        dravdb_test::Login login;
        const char *reason;  // a part of the reason when nothing failed
    };
    std::vector<Failing> failing;
    const std::string secret = "Sweep-secret-3f9";
    if (sqlite()) {
        failing.push_back(
            {"a missing file", {"", "", secret, dir_.file("missing.db")}, "unable to open database file"});
    } else {
        failing.push_back({"no server there",
                           {"/nonexistent-dravdb-socket-dir", login_.user, secret, login_.dbname},
                           "No such file or directory"});
        // A wrong password costs the client one round of the role's secret.
        if (one_round_)
            failing.push_back({"a wrong password",
                               {login_.host, login_.user, secret, login_.dbname},
                               "password authentication failed"});
    }
    for (const Failing &f : failing) {
        for (bool persistent : {false, true}) {
            const Failing *const c = &f;
            sweep(family(std::string(persistent ? "DRAVDBPConnect" : "DRAVDBConnect") + " and DRAVDBConnectErrorGet, " +
                         f.what),
                  [&](long n) {
                      Armed armed(n);
                      DRAVDBHandle *db = persistent ? c->login.pconnect() : c->login.connect();
                      const bool hit = armed.hit();
                      EXPECT_EQ(db, nullptr);
                      const std::string why = DRAVDBConnectErrorGet();
                      EXPECT_FALSE(why.empty());
                      EXPECT_EQ(why.find(secret), std::string::npos) << why;
                      if (!hit) {
                          EXPECT_NE(why.find(c->reason), std::string::npos) << why;
                      }
                      return hit;
                  });
        }
    }
    // The library's own refusals allocate nothing.
    EXPECT_EQ(sweep("DRAVDBConnect and DRAVDBConnectErrorGet, no name",
                    [&](long n) {
                        Armed armed(n);
                        EXPECT_EQ(DRAVDBConnect(nullptr, nullptr, nullptr, nullptr), nullptr);
                        EXPECT_EQ(DRAVDBConnectURI("ftp://x"), nullptr);
                        const bool hit = armed.hit();
                        EXPECT_STREQ(
                            DRAVDBConnectErrorGet(),
                            "not a URI of either engine: it must begin with file:, postgresql:// or postgres://");
                        return hit;
                    }),
              0);
}

// A pool made, leased from, given back to and destroyed at every failure
// point of each call: the documented NULL, a pool that still leases clean
// connections afterwards, and nothing left of it after the destroy.
TEST_P(UniformSweep, Pool) {
    sweep(family("DRAVDBPoolCreate"), [&](long n) {
        Armed armed(n);
        DRAVDBPool *p = pool();
        const bool hit = armed.hit();
        if (p) {
            DRAVDBPoolDestroy(p);
        } else {
            EXPECT_TRUE(hit);
        }
        return hit;
    });

    // A lease that opens a connection, or fails with the thread's reason;
    // either way the pool's room is free again.
    sweep(family("DRAVDBPoolAcquire, opening"), [&](long n) {
        DRAVDBPool *p = pool(1);
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        Armed armed(n);
        DRAVDBHandle *h = DRAVDBPoolAcquire(p, 1000);
        const bool hit = armed.hit();
        if (h) {
            EXPECT_EQ(count_rows(h, "t"), 3);
            DRAVDBPoolRelease(p, h);
        } else {
            EXPECT_TRUE(hit);
            EXPECT_STRNE(DRAVDBConnectErrorGet(), "");
            h = DRAVDBPoolAcquire(p, 1000);
            EXPECT_NE(h, nullptr) << "the failed lease kept its room: " << DRAVDBConnectErrorGet();
            DRAVDBPoolRelease(p, h);
        }
        DRAVDBPoolDestroy(p);
        return hit;
    });

    // A resting connection checked before it is handed out: kept, or
    // replaced when the check fails.
    sweep(family("DRAVDBPoolAcquire, checking a resting connection"), [&](long n) {
        DRAVDBPool *p = pool(1);
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        EXPECT_EQ(DRAVDBPoolSetIdleCheck(p, 0), 0);
        DRAVDBPoolRelease(p, DRAVDBPoolAcquire(p, 1000));
        Armed armed(n);
        DRAVDBHandle *h = DRAVDBPoolAcquire(p, 1000);
        const bool hit = armed.hit();
        if (h) {
            EXPECT_EQ(count_rows(h, "t"), 3);
        } else {
            EXPECT_TRUE(hit);
            h = DRAVDBPoolAcquire(p, 1000);
            EXPECT_NE(h, nullptr) << DRAVDBConnectErrorGet();
        }
        DRAVDBPoolRelease(p, h);
        DRAVDBPoolDestroy(p);
        return hit;
    });

    // A connection given back inside a transaction: rolled back and kept,
    // or closed; the next lease is clean either way.
    sweep(family("DRAVDBPoolRelease, inside a transaction"), [&](long n) {
        DRAVDBPool *p = pool(1);
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        DRAVDBHandle *h = DRAVDBPoolAcquire(p, 1000);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(DRAVDBTransBegin(h), 0);
        EXPECT_EQ(DRAVDBExecute(h, "INSERT INTO t VALUES (9, 'gone')", nullptr), 0);
        Armed armed(n);
        DRAVDBPoolRelease(p, h);
        const bool hit = armed.hit();
        DRAVDBHandle *next = DRAVDBPoolAcquire(p, 1000);
        EXPECT_NE(next, nullptr) << DRAVDBConnectErrorGet();
        if (next) {
            EXPECT_EQ(DRAVDBTransActive(next), 0);
            EXPECT_EQ(count_rows(next, "t"), 3) << "the transaction's row was kept";
        }
        DRAVDBPoolRelease(p, next);
        DRAVDBPoolDestroy(p);
        return hit;
    });

    sweep(family("DRAVDBPoolDestroy"), [&](long n) {
        DRAVDBPool *p = pool(2);
        EXPECT_NE(p, nullptr);
        if (!p) return false;
        DRAVDBHandle *a = DRAVDBPoolAcquire(p, 1000), *b = DRAVDBPoolAcquire(p, 1000);
        EXPECT_TRUE(a && b);
        DRAVDBPoolRelease(p, a);
        // One connection resting, one still out: the pool goes with the
        // release of the last.
        Armed armed(n);
        DRAVDBPoolDestroy(p);
        const bool hit = armed.hit();
        EXPECT_EQ(DRAVDBPoolAcquire(p, 0), nullptr);
        DRAVDBPoolRelease(p, b);
        return hit;
    });
}

INSTANTIATE_TEST_SUITE_P(Engines, UniformSweep, ::testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);
INSTANTIATE_TEST_SUITE_P(Engines, SqliteSweep, ::testing::Values(&dravdb_test::kSqliteEngine),
                         dravdb_test::engine_test_name);
INSTANTIATE_TEST_SUITE_P(Engines, PgSweep, ::testing::Values(&dravdb_test::kPgsqlEngine),
                         dravdb_test::engine_test_name);

// ---- Calls of no engine -------------------------------------------------------

TEST(EngineFreeSweep, TemplateTagsAllocatesNothing) {
    const char *tmpl = "SELECT '@DRAV:VAR', '@DRAV:LVAR', @DRAV:INT, @DRAV:LLINT, @DRAV:NEVAR, @@DRAV:VA @DRAV:VAR";
    const int want[] = {0, 1, 2, 3, 4, 0};
    const long before = alloc::count();
    int tags[8];
    EXPECT_EQ(DRAVDBTemplateTags(tmpl, tags, 8), 6);
    EXPECT_EQ(alloc::count(), before);
    EXPECT_EQ(sweep("DRAVDBTemplateTags",
                    [&](long n) {
                        int found[8] = {};
                        Armed armed(n);
                        const int count = DRAVDBTemplateTags(tmpl, found, 8);
                        const bool hit = armed.hit();
                        EXPECT_EQ(count, 6);
                        EXPECT_TRUE(std::equal(std::begin(want), std::end(want), found));
                        return hit;
                    }),
              0);
}

// Each kind of name: NULL at a failure point, else the shown text and the
// kind of secret in it.
TEST(EngineFreeSweep, RedactConnInfo) {
    const struct {
        const char *what, *name;
    } names[] = {
        {"a connection string", "host=/tmp dbname=app password=Sweep-1 sslmode=disable"},
        {"a URI", "postgresql://u:Sweep-2@127.0.0.1:1/db?sslmode=disable"},
        {"a URI with load_balance_hosts", "postgresql://u:Sweep-4@127.0.0.1:1/db?load_balance_hosts=random"},
        {"a string libpq cannot parse", "password=Sweep-3 dbname"},
        {"a plain name", "inventory"},
        {"a path", "/var/lib/app.db"},
    };
    for (const auto &kind : names) {
        const char *const name = kind.name;
        int want_secret = 7;
        char *shown = DRAVDBRedactConnInfo(name, &want_secret);
        ASSERT_NE(shown, nullptr);
        const std::string want = shown;
        std::free(shown);
        EXPECT_EQ(want.find("Sweep-"), std::string::npos);
        sweep(std::string("DRAVDBRedactConnInfo, ") + kind.what, [&](long n) {
            int secret = 7;
            Armed armed(n);
            char *s = DRAVDBRedactConnInfo(name, &secret);
            const bool hit = armed.hit();
            if (s) {
                EXPECT_EQ(std::string(s), want);
                EXPECT_EQ(secret, want_secret);
            } else {
                EXPECT_TRUE(hit);
            }
            std::free(s);
            return hit;
        });
    }
}

}  // namespace
