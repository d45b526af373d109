// The pool on PostgreSQL alone: a URI opened with the host, user and
// password arguments; whether connections must take writes, as libpq has
// target_session_attrs in effect; and what a release ends on the server
// (a stream's statement cancelled, statements deallocated, also in a
// failed transaction).
#include <chrono>
#include <future>
#include <string>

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
// PGTARGETSESSIONATTRS) is replaced when its session is found read-only at
// its release; one asked for primary only when its server is in recovery
// (a standby); any other is kept.
TEST_F(PgPool, ConnectionsAskedForWritesAreReplacedWhenReadOnly) {
    const std::string uri = "postgresql:///" + server().dbname() + "?host=" + server().socket_dir() +
                            "&port=" + std::to_string(server().port());
    struct Case {
        const char *name;
        const char *env; /* PGTARGETSESSIONATTRS, or null: unset */
        std::string dbname;
        bool replaced;
    };
    const Case cases[] = {
        {"read-write from the environment", "read-write", conninfo(), true},
        // A primary whose sessions default to read-only is still a primary,
        // as libpq's target_session_attrs=primary has it.
        {"primary in the connection string", nullptr, conninfo() + " target_session_attrs=primary", false},
        {"primary in the URI", nullptr, uri + "&target_session_attrs=primary", false},
        {"read-write in the URI", nullptr, uri + "&target_session_attrs=read-write", true},
        {"nothing asked", nullptr, conninfo(), false},
        {"any in the string over read-write in the environment", "read-write", conninfo() + " target_session_attrs=any",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv attrs("PGTARGETSESSIONATTRS", c.env);
        DRAVDBPool *pool =
            DRAVDBPoolCreate(nullptr, server().user().c_str(), server().password().c_str(), c.dbname.c_str(), 1);
        ASSERT_NE(pool, nullptr);
        DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 5000);
        ASSERT_NE(a, nullptr) << DRAVDBConnectErrorGet();
        const std::string first = pid_of(a);
        run_ok(a, "SET default_transaction_read_only = on");
        DRAVDBPoolRelease(pool, a);
        DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 5000);
        ASSERT_NE(b, nullptr) << DRAVDBConnectErrorGet();
        if (c.replaced) EXPECT_NE(pid_of(b), first);
        else EXPECT_EQ(pid_of(b), first);
        DRAVDBPoolRelease(pool, b);
        DRAVDBPoolDestroy(pool);
    }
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
