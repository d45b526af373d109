// SPDX-License-Identifier: MIT
// The pool on PostgreSQL alone: a URI opened with the host, user and
// password arguments; connections replaced when their server or session is
// no longer what libpq's target_session_attrs asked for; connections
// spread round a host list; commit positions; and what a release ends on
// the server (a stream's statement cancelled, statements deallocated, also
// in a failed transaction).
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "handles.h"

using namespace pgtest;

namespace {

class PgPool : public PgTest {
protected:
    // host=... port=... dbname=... of the test server, over its socket.
    static std::string conninfo() {
        return "host=" + server().socket_dir() + " port=" + std::to_string(server().port()) +
               " dbname=" + server().dbname();
    }
    static std::string pid_of(DRAVDBHandle *db) { return scalar(db, "SELECT pg_backend_pid()"); }
};

// The URI names only the database: host, user and password come from the
// arguments (PGPASSWORD unset, so only the argument can log in).  A URI
// with the user in it takes a null user argument.
TEST_F(PgPool, AURIIsOpenedWithTheHostUserAndPasswordArguments) {
    ScopedEnv no_password("PGPASSWORD", nullptr);
    struct Case {
        const char *name;
        const char *host, *user;
        std::string uri;
    };
    const Case cases[] = {
        {"everything but the database from the arguments", server().socket_dir().c_str(), server().user().c_str(),
         "postgresql:///" + server().dbname()},
        {"the user and host in the URI, the password from the argument", nullptr, nullptr,
         "postgres://" + server().user() + "@/" + server().dbname() + "?host=" + server().socket_dir()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DRAVDBPool *pool = DRAVDBPoolCreate(c.host, c.user, server().password().c_str(), c.uri.c_str(), 1);
        ASSERT_NE(pool, nullptr);
        DRAVDBHandle *h = DRAVDBPoolAcquire(pool, 5000);
        ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
        EXPECT_EQ(scalar(h, "SELECT current_user"), server().user());
        DRAVDBPoolRelease(pool, h);
        DRAVDBPoolDestroy(pool);
    }
    EXPECT_TRUE(dravdb_test::take_log_texts().empty());
}

// A connection asked for read-write (in the string, the URI or
// PGTARGETSESSIONATTRS) is replaced at the next acquire once its session
// defaults to read-only, one asked for read-only once it no longer does;
// one asked for primary only when its server is in recovery (a standby);
// any other is kept.  The server reports the setting with its answer, so
// that the acquire finds it out without asking (the idle check is far).
TEST_F(PgPool, ConnectionsAreReplacedWhenTheirSessionIsNoLongerWhatWasAsked) {
    const std::string uri = "postgresql:///" + server().dbname() + "?host=" + server().socket_dir() +
                            "&port=" + std::to_string(server().port());
    const std::string read_only = " options='-c default_transaction_read_only=on'";
    struct Case {
        const char *name;
        const char *env; /* PGTARGETSESSIONATTRS, or null: unset */
        std::string dbname;
        const char *set; /* what the lease sets */
        bool replaced;
    };
    const Case cases[] = {
        {"read-write from the environment", "read-write", conninfo(), "on", true},
        // A primary whose sessions default to read-only is still a primary,
        // as libpq's target_session_attrs=primary has it.
        {"primary in the connection string", nullptr, conninfo() + " target_session_attrs=primary", "on", false},
        {"primary in the URI", nullptr, uri + "&target_session_attrs=primary", "on", false},
        {"read-write in the URI", nullptr, uri + "&target_session_attrs=read-write", "on", true},
        {"read-only, a session that takes writes again", nullptr,
         conninfo() + " target_session_attrs=read-only" + read_only, "off", true},
        {"read-only, still read-only", nullptr, conninfo() + " target_session_attrs=read-only" + read_only, "on",
         false},
        {"nothing asked", nullptr, conninfo(), "on", false},
        {"any in the string over read-write in the environment", "read-write", conninfo() + " target_session_attrs=any",
         "on", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv attrs("PGTARGETSESSIONATTRS", c.env);
        DRAVDBPool *pool =
            DRAVDBPoolCreate(nullptr, server().user().c_str(), server().password().c_str(), c.dbname.c_str(), 1);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(DRAVDBPoolSetIdleCheck(pool, 60000), 0);
        DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 5000);
        ASSERT_NE(a, nullptr) << DRAVDBConnectErrorGet();
        const std::string first = pid_of(a);
        run_ok(a, std::string("SET default_transaction_read_only = ") + c.set);
        DRAVDBPoolRelease(pool, a);
        DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 5000);
        ASSERT_NE(b, nullptr) << DRAVDBConnectErrorGet();
        if (c.replaced) EXPECT_NE(pid_of(b), first);
        else EXPECT_EQ(pid_of(b), first);
        DRAVDBPoolRelease(pool, b);
        DRAVDBPoolDestroy(pool);
    }
}

// Connections asked for read-only or prefer-standby are opened round the
// host list, each connect beginning after the host the last one reached,
// so that they spread over the servers that fit; read-write connects
// begin where the last one found its server.  The list names the one
// server three ways; every session of the read-only case is made
// read-only, so that each host fits it.
TEST_F(PgPool, ConnectionsGoRoundTheHostListWhereSeveralServersFit) {
    const std::string hosts = "host=" + server().socket_dir() + ",127.0.0.1,localhost dbname=" + server().dbname();
    struct Case {
        const char *name;
        std::string dbname;
        std::size_t hosts_reached;
    };
    const Case cases[] = {
        {"read-only", hosts + " target_session_attrs=read-only options='-c default_transaction_read_only=on'", 3},
        {"prefer-standby, no standby there", hosts + " target_session_attrs=prefer-standby", 3},
        {"read-write", hosts + " target_session_attrs=read-write", 1},
        {"read-write, load_balance_hosts=random", hosts + " target_session_attrs=read-write load_balance_hosts=random",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DRAVDBPool *pool =
            DRAVDBPoolCreate(nullptr, server().user().c_str(), server().password().c_str(), c.dbname.c_str(), 6);
        ASSERT_NE(pool, nullptr);
        std::vector<DRAVDBHandle *> held;
        std::set<std::string> reached;
        for (int i = 0; i < 6; ++i) {
            held.push_back(DRAVDBPoolAcquire(pool, 5000));
            ASSERT_NE(held.back(), nullptr) << DRAVDBConnectErrorGet();
            reached.insert(PQhost(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(held.back()))));
        }
        EXPECT_EQ(reached.size(), c.hosts_reached);
        for (DRAVDBHandle *h : held) DRAVDBPoolRelease(pool, h);
        DRAVDBPoolDestroy(pool);
    }
    EXPECT_TRUE(dravdb_test::take_log_texts().empty()) << "a standby trial that found none is no failure to log";
}

// The position of a commit, and an acquire after it: a primary has every
// commit, so a pool that takes one hands a connection out at once; a
// position beyond the server's end is waited for until the timeout.
// Before anything was committed, and for a text that is no position, the
// calls refuse.
TEST_F(PgPool, CommitPositionsAndAcquiresAfterThem) {
    DRAVDBPool *pool = DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(),
                                        server().password().c_str(), server().dbname().c_str(), 2);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
    char position[32] = "";
    EXPECT_EQ(DRAVDBCommitPosition(h, position, sizeof position), -1) << "nothing was committed yet";
    EXPECT_STREQ(DRAVDBErrorSQLState(h), "55000");
    run_ok(h, "BEGIN");
    run_ok(h, "CREATE TEMP TABLE positioned (n int)");
    EXPECT_EQ(DRAVDBCommitPosition(h, position, sizeof position), -1) << "a transaction is no commit";
    run_ok(h, "COMMIT");
    ASSERT_EQ(DRAVDBCommitPosition(h, position, sizeof position), 0) << DRAVDBErrorGet(h);
    EXPECT_EQ(scalar(h, std::string("SELECT pg_current_wal_insert_lsn() >= '") + position + "'::pg_lsn"), "t");
    char small[4];
    EXPECT_EQ(DRAVDBCommitPosition(h, small, sizeof small), -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(h), "HY090");
    // A batch run outside a transaction commits too.
    DRAVDBHandle *other = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(other, nullptr) << DRAVDBConnectErrorGet();
    ASSERT_NE(other, h);
    DRAVDBBatch *batch = DRAVDBBatchBegin(other);
    ASSERT_NE(batch, nullptr) << DRAVDBErrorGet(other);
    ASSERT_EQ(DRAVDBBatchAdd(batch, "SELECT 1", 0, nullptr, nullptr), 0) << DRAVDBErrorGet(other);
    ASSERT_EQ(DRAVDBBatchRun(batch), 0) << DRAVDBErrorGet(other);
    DRAVDBBatchFree(batch);
    char batched[32] = "";
    EXPECT_EQ(DRAVDBCommitPosition(other, batched, sizeof batched), 0) << DRAVDBErrorGet(other);
    DRAVDBPoolRelease(pool, other);
    DRAVDBPoolRelease(pool, h);

    DRAVDBHandle *after = DRAVDBPoolAcquireAfter(pool, position, 5000);
    ASSERT_NE(after, nullptr) << DRAVDBConnectErrorGet();
    DRAVDBPoolRelease(pool, after);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(DRAVDBPoolAcquireAfter(pool, "FFFFFFFF/FFFFFFFF", 200), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "HYT00");
    EXPECT_EQ(DRAVDBConnectErrorRetryable(), 1);
    DRAVDBPoolDestroy(pool);
    dravdb_test::take_log_texts();
}

// A stream inside a transaction is cancelled at the release, not read to
// its end: the transaction is rolled back right after anyway.  The
// statement's last row waits for a lock that the test holds, so reading
// to the end would wait as long as the test holds it.
TEST_F(PgPool, ReleaseCancelsAStreamInsideATransaction) {
    PgSide side;
    ASSERT_TRUE(side.ok());
    ASSERT_EQ(side.value("SELECT pg_advisory_lock(4242)"), "");
    DRAVDBPool *pool = DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(),
                                        server().password().c_str(), server().dbname().c_str(), 1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
    const std::string pid = pid_of(h);
    run_ok(h, "BEGIN");
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(h,
                                  "SELECT i FROM generate_series(1, 100000) AS i "
                                  "UNION ALL SELECT count(*) FROM (SELECT pg_advisory_lock(4242)) AS w",
                                  0, nullptr, nullptr, &r),
              0)
        << DRAVDBErrorGet(h);
    int row = -1;
    ASSERT_EQ(DRAVDBFetchRow(r, &row), 0);

    auto released = std::async(std::launch::async, [&] { DRAVDBPoolRelease(pool, h); });
    if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the release read the stream to its end (it waits for the test's lock)";
        side.value("SELECT pg_advisory_unlock(4242)");
    }
    released.get();
    EXPECT_EQ(DRAVDBFetchRow(r, &row), -2);
    DRAVDBFreeResult(r);
    // The session is idle, outside a transaction, waiting for no lock.
    EXPECT_EQ(side.value("SELECT state FROM pg_stat_activity WHERE pid = " + pid), "idle");
    EXPECT_EQ(side.value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = " + pid), "0");

    DRAVDBHandle *next = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_EQ(next, h);
    EXPECT_EQ(pid_of(next), pid);
    EXPECT_EQ(DRAVDBTransActive(next), 0);
    DRAVDBPoolRelease(pool, next);
    DRAVDBPoolDestroy(pool);
    side.value("SELECT pg_advisory_unlock(4242)");
    dravdb_test::clear_logs();
}

// Statements of a lease whose transaction failed are deallocated as well:
// the failed transaction, which takes nothing but its rollback, ends first.
TEST_F(PgPool, ReleaseDeallocatesStatementsAlsoAfterAFailedTransaction) {
    DRAVDBPool *pool = DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(),
                                        server().password().c_str(), server().dbname().c_str(), 1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
    run_ok(h, "BEGIN");
    Stmt before(DRAVDBPrepare(h, "SELECT $1::int"));
    ASSERT_TRUE(before) << DRAVDBErrorGet(h);
    EXPECT_EQ(prepared_names(h).size(), 1u);
    EXPECT_EQ(DRAVDBExecute(h, "SELECT 1 / 0", nullptr), -1);
    DRAVDBPoolRelease(pool, h);
    DRAVDBHandle *next = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_EQ(next, h);
    EXPECT_EQ(DRAVDBTransActive(next), 0);
    EXPECT_TRUE(prepared_names(next).empty());
    before.reset();  // nothing left to deallocate: nothing sent
    EXPECT_EQ(scalar(next, "SELECT 1"), "1");
    DRAVDBPoolRelease(pool, next);
    DRAVDBPoolDestroy(pool);
    dravdb_test::clear_logs();
}

}  // namespace
