// SPDX-License-Identifier: MIT
// Statements that must not run forever: a statement_timeout given in the
// URI's options, DRAVDBCancel from another thread, and what of both
// survives PgBouncer (which refuses startup options unless told to ignore
// them, so that a timeout must be set on the server).
#include <functional>
#include <future>
#include <utility>

#include "failover.h"

using namespace failover;

namespace {

constexpr const char *kTimeoutOption = "options=-c%20statement_timeout%3D200";

// Runs sql on db in another thread, cancels it from this one once the
// server shows it running, and returns what the statement returned and
// how long it took.  server_db is the database the statement runs in on
// the server, where pg_stat_activity is watched.
std::pair<int, long long> run_and_cancel(DRAVDBHandle *db, const std::string &sql, const std::string &server_db) {
    auto &pr = pair();
    auto running = std::async(std::launch::async, [db, sql] {
        const auto start = Clock::now();
        const int rc = DRAVDBExecute(db, sql.c_str(), nullptr);
        return std::make_pair(rc, ms_between(start, Clock::now()));
    });
    const bool seen = pr.wait_until(
        [&] {
            return pr.query(pr.primary(), "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + server_db +
                                              "' AND query = '" + sql + "' AND state = 'active'") == "1";
        },
        4s);
    EXPECT_TRUE(seen) << "the statement never showed as running";
    EXPECT_EQ(DRAVDBCancel(db), 0);
    return running.get();
}

class Timeouts : public ::testing::Test {
protected:
    void SetUp() override { PG_PAIR_REQUIRE(); }
};

// The timeout given in the URI reaches the server as a startup option, on
// a connection of its own and on one from a pool of the URI.
TEST_F(Timeouts, StatementTimeoutFromTheUri) {
    const std::string uri =
        pair().uri(std::string("target_session_attrs=read-write&connect_timeout=1&") + kTimeoutOption);
    OwnedPool pool(DRAVDBPoolCreate(nullptr, nullptr, nullptr, uri.c_str(), 1));
    ASSERT_NE(pool, nullptr);
    struct Way {
        const char *name;
        std::function<DRAVDBHandle *()> open;
        std::function<void(DRAVDBHandle *)> close;
    };
    const Way ways[] = {
        {"DRAVDBConnectURI", [&] { return DRAVDBConnectURI(uri.c_str()); }, [](DRAVDBHandle *db) { DRAVDBClose(db); }},
        {"DRAVDBPoolAcquire", [&] { return DRAVDBPoolAcquire(pool.get(), 2000); },
         [&](DRAVDBHandle *db) { DRAVDBPoolRelease(pool.get(), db); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        DRAVDBHandle *db = way.open();
        ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
        EXPECT_EQ(scalar(db, "SHOW statement_timeout"), "200ms");
        const auto start = Clock::now();
        EXPECT_EQ(DRAVDBExecute(db, "SELECT pg_sleep(5)", nullptr), -1);
        const long long took = ms_between(start, Clock::now());
        EXPECT_STREQ(DRAVDBErrorSQLState(db), "57014") << DRAVDBErrorGet(db);
        EXPECT_EQ(DRAVDBErrorRetryable(db), 0);
        EXPECT_GE(took, 150);
        EXPECT_LT(took, 2000) << "the timeout did not end the statement";
        // Inside a transaction the timeout aborts it; a rollback ends that.
        ASSERT_EQ(DRAVDBTransBegin(db), 0);
        EXPECT_EQ(DRAVDBExecute(db, "SELECT pg_sleep(5)", nullptr), -1);
        EXPECT_EQ(DRAVDBTransActive(db), 1);
        EXPECT_EQ(DRAVDBTransRollback(db), 0);
        EXPECT_EQ(scalar(db, "SELECT 'usable'"), "usable");
        way.close(db);
    }
}

TEST_F(Timeouts, CancelFromAnotherThread) {
    Db db(DRAVDBConnectURI(pair().uri().c_str()));
    ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
    for (const bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside a transaction");
        if (in_transaction) {
            ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
        }
        const auto [rc, took] = run_and_cancel(db.get(), "SELECT pg_sleep(5)", pair().dbname());
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "57014") << DRAVDBErrorGet(db.get());
        EXPECT_EQ(DRAVDBErrorRetryable(db.get()), 0);
        EXPECT_LT(took, 4000) << "the cancel did not end the statement";
        EXPECT_EQ(DRAVDBTransActive(db.get()), in_transaction ? 1 : 0);
        if (in_transaction) {
            EXPECT_EQ(DRAVDBTransRollback(db.get()), 0);
        }
        EXPECT_EQ(scalar(db.get(), "SELECT 'usable'"), "usable");
    }
    // A cancel while nothing runs is a request all the same, and it must
    // not reach a later statement.
    EXPECT_EQ(DRAVDBCancel(db.get()), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(scalar(db.get(), "SELECT pg_sleep(0.3)::text || 'slept'"), "slept");
    EXPECT_EQ(DRAVDBCancel(nullptr), -1);
}

// PgBouncer accepts only the startup parameters it tracks: a URI with
// options is refused unless ignore_startup_parameters names it, and then
// the option is dropped, not passed on.  A timeout behind PgBouncer is
// therefore the server's (here ALTER DATABASE ... SET statement_timeout).
// A cancel goes through it to the server backend that runs the statement.
TEST_F(Timeouts, PgBouncerNeedsTheTimeoutOnTheServer) {
    auto &pr = pair();
    const int primary = pr.primary();
    const std::string limited = "dravdb_timeout";
    pr.query(primary, "DROP DATABASE IF EXISTS " + limited + " WITH (FORCE)");
    ASSERT_EQ(pr.query(primary, "CREATE DATABASE " + limited + " OWNER " + pr.user()), "");
    ASSERT_EQ(pr.query(primary, "ALTER DATABASE " + limited + " SET statement_timeout = 200"), "");

    {
        PgBouncer strict(bouncer_at(pr.port(primary)));
        ASSERT_EQ(strict.error(), "");
        Db refused(DRAVDBConnectURI(pr.uri_at(strict.port(), pr.dbname(), kTimeoutOption).c_str()));
        EXPECT_FALSE(refused);
        EXPECT_TRUE(contains(DRAVDBConnectErrorGet(), "unsupported startup parameter: options"))
            << DRAVDBConnectErrorGet();
    }

    PgBouncer::Options lenient = bouncer_at(pr.port(primary));
    lenient.databases.push_back(limited);
    lenient.ignore_startup_parameters = "options";
    PgBouncer bouncer(lenient);
    ASSERT_EQ(bouncer.error(), "");
    Db ignored(DRAVDBConnectURI(pr.uri_at(bouncer.port(), pr.dbname(), kTimeoutOption).c_str()));
    ASSERT_TRUE(ignored) << DRAVDBConnectErrorGet() << bouncer.log();
    EXPECT_EQ(scalar(ignored.get(), "SHOW statement_timeout"), "0") << "the option reached the server";

    Db timed(DRAVDBConnectURI(pr.uri_at(bouncer.port(), limited, "").c_str()));
    ASSERT_TRUE(timed) << DRAVDBConnectErrorGet() << bouncer.log();
    EXPECT_EQ(scalar(timed.get(), "SHOW statement_timeout"), "200ms");
    const auto start = Clock::now();
    EXPECT_EQ(DRAVDBExecute(timed.get(), "SELECT pg_sleep(5)", nullptr), -1);
    EXPECT_LT(ms_between(start, Clock::now()), 2000);
    EXPECT_STREQ(DRAVDBErrorSQLState(timed.get()), "57014") << DRAVDBErrorGet(timed.get());
    EXPECT_EQ(scalar(timed.get(), "SELECT 'usable'"), "usable");
    timed.reset();

    const auto [rc, took] = run_and_cancel(ignored.get(), "SELECT pg_sleep(5)", pr.dbname());
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(ignored.get()), "57014") << DRAVDBErrorGet(ignored.get());
    EXPECT_LT(took, 4000) << "the cancel did not pass through PgBouncer";
    EXPECT_EQ(scalar(ignored.get(), "SELECT 'usable'"), "usable");
    ignored.reset();
    pr.query(primary, "DROP DATABASE IF EXISTS " + limited + " WITH (FORCE)");
}

}  // namespace
