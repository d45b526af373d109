// SPDX-License-Identifier: MIT
// The persistent connection on a primary with a standby: when
// DRAVDBPConnect reuses its connection (while its four arguments are those
// of the call that opened it, in every form a caller may give them), when
// it opens a new one (any argument changed), and that a reused multi-host
// read-write connection, reset after a failover, lands on the new primary
// with a cancel key for its new backend.
#include <libpq-fe.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "failover.h"

using namespace failover;

namespace {

// The four arguments; an empty optional is a null pointer.
struct Args {
    std::optional<std::string> host, user, password, dbname;
    static const char *c(const std::optional<std::string> &s) { return s ? s->c_str() : nullptr; }
    DRAVDBHandle *pconnect() const { return DRAVDBPConnect(c(host), c(user), c(password), c(dbname)); }
};

// Environment a form of arguments relies on: the library passes no port,
// so libpq takes it from PGPORT; a null host reads PGHOST, a null password
// PGPASSWORD.
using Env = std::vector<std::pair<const char *, std::optional<std::string>>>;

class Persistent : public ::testing::Test {
protected:
    void SetUp() override {
        PG_PAIR_REQUIRE();
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        primary_ = pair().primary();
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        dravdb_test::clear_logs();
    }

    // The test role over TCP to the primary, its port through PGPORT.
    Args plain() const { return {pair().tcp_host(), pair().user(), pair().password(), pair().dbname()}; }
    Env base_env() const {
        return {
            {"PGPORT", std::to_string(pair().port(primary_))}, {"PGHOST", std::nullopt}, {"PGPASSWORD", std::nullopt}};
    }
    static long backend_pid(DRAVDBHandle *db) {
        const std::string pid = scalar(db, "SELECT pg_backend_pid()");
        return pid.rfind("ERROR: ", 0) == 0 ? -1 : std::stol(pid);
    }
    bool backend_gone(long pid) {
        return pair().wait_until(
            [&] {
                return pair().query(primary_,
                                    "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0";
            },
            5s);
    }

    int primary_ = -1;
};

struct Scoped {
    explicit Scoped(const Env &env) {
        for (const auto &[name, value] : env) vars.emplace_back(std::make_unique<ScopedEnv>(name, value));
    }
    std::vector<std::unique_ptr<ScopedEnv>> vars;
};

// Every form in which a caller may name the server: twenty calls with the
// same arguments give one backend.
TEST_F(Persistent, SameArgumentsReuseOneBackendInEveryForm) {
    const auto &pr = pair();
    const std::string p = std::to_string(pr.port(primary_));
    const std::string s = std::to_string(pr.port(1 - primary_));
    struct Form {
        const char *name;
        Args args;
        Env env;  // on top of base_env()
    };
    const std::vector<Form> forms = {
        {"plain name", plain(), {}},
        {"connection string in the database name",
         {pr.tcp_host(), pr.user(), pr.password(), "dbname=" + pr.dbname() + " connect_timeout=5"},
         {}},
        {"URI", {std::nullopt, pr.user(), std::nullopt, pr.node_uri(primary_)}, {}},
        {"host list", {"127.0.0.1,127.0.0.1", pr.user(), pr.password(), pr.dbname()}, {{"PGPORT", p + "," + s}}},
        {"null host, socket folder from PGHOST",
         {std::nullopt, pr.user(), pr.password(), pr.dbname()},
         {{"PGHOST", pr.socket_dir()}}},
        {"null password, PGPASSWORD",
         {pr.tcp_host(), pr.user(), std::nullopt, pr.dbname()},
         {{"PGPASSWORD", pr.password()}}},
    };
    const Scoped base(base_env());
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        const Scoped env(form.env);
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        DRAVDBHandle *const first = form.args.pconnect();
        ASSERT_NE(first, nullptr) << DRAVDBConnectErrorGet();
        void *const conn = DRAVDBInternalDBHdlGet(first);
        const long pid = backend_pid(first);
        ASSERT_GT(pid, 0);
        std::set<long> pids;
        int same_connection = 0;
        for (int call = 1; call < 20; ++call) {
            DRAVDBHandle *const again = form.args.pconnect();
            ASSERT_EQ(again, first) << "call " << call << ": " << DRAVDBConnectErrorGet();
            if (DRAVDBInternalDBHdlGet(again) == conn) ++same_connection;
            pids.insert(backend_pid(again));
        }
        EXPECT_EQ(pids, std::set<long>{pid}) << "20 calls with the same arguments opened more than one backend";
        EXPECT_EQ(same_connection, 19);
        EXPECT_TRUE(dravdb_test::take_log_texts().empty()) << "a reused connection logs nothing";
    }
}

// Any argument changed, in value or only in how it is written, gives a
// new connection, and the one it replaces is closed; going back to the
// first arguments is a change again.  A changed password that the server
// refuses gives no connection at all, not the stored one.
TEST_F(Persistent, AnyChangedArgumentOpensANewConnection) {
    auto &pr = pair();
    const std::string other = "dravdb_other";
    // A second role (with the same password, so that only the user name
    // differs) and a second database.
    pr.query(primary_, "DROP DATABASE IF EXISTS " + other);
    pr.query(primary_, "DROP ROLE IF EXISTS " + other);
    ASSERT_EQ(pr.query(primary_, "CREATE ROLE " + other + " LOGIN PASSWORD '" + pr.password() + "'"), "");
    ASSERT_EQ(pr.query(primary_, "CREATE DATABASE " + other + " OWNER " + pr.user()), "");

    const Args base = plain();
    struct Change {
        const char *name;
        std::function<void(Args &)> apply;
        Env env;
        bool refused;  // the server refuses the changed arguments
    };
    const std::vector<Change> changes = {
        {"host: the socket folder", [&](Args &a) { a.host = pr.socket_dir(); }, {}, false},
        {"user", [&](Args &a) { a.user = other; }, {}, false},
        {"password: null, the same one in PGPASSWORD",
         [](Args &a) { a.password.reset(); },
         {{"PGPASSWORD", pr.password()}},
         false},
        {"database", [&](Args &a) { a.dbname = other; }, {}, false},
        {"database: the same one written as a connection string",
         [&](Args &a) { a.dbname = "dbname=" + pr.dbname(); },
         {},
         false},
        {"password: a wrong one", [](Args &a) { a.password = "not-the-password"; }, {}, true},
    };
    const Scoped env(base_env());
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const Scoped more(change.env);
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        DRAVDBHandle *db = base.pconnect();
        ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
        const long before = backend_pid(db);

        Args changed = base;
        change.apply(changed);
        db = changed.pconnect();
        EXPECT_TRUE(backend_gone(before)) << "the replaced connection's backend is still there";
        if (change.refused) {
            EXPECT_EQ(db, nullptr);
            EXPECT_EQ(gpPGSQLDBConnect, nullptr);
            continue;
        }
        ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
        const long after = backend_pid(db);
        EXPECT_GT(after, 0);
        EXPECT_NE(after, before) << "the connection of other arguments was reused";

        db = base.pconnect();
        ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
        EXPECT_NE(backend_pid(db), after) << "going back to the first arguments reused the changed connection";
    }
    if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
    pr.query(primary_, "DROP DATABASE IF EXISTS " + other);
    pr.query(primary_, "DROP ROLE IF EXISTS " + other);
}

// A notice processor that marks one libpq connection object: PQreset keeps
// it, a new connection has libpq's default.
void marker(void *, const char *) {}

// The persistent connection opened with the pair's read-write URI is
// reused after the primary stopped and the standby was promoted: the probe
// finds it broken, PQreset tries the URI's hosts again and lands on the new
// primary, and the connection (the same libpq object) writes there.  Its
// cancel key is the new backend's.
TEST_F(Persistent, ResetAfterFailoverLandsOnTheNewPrimary) {
    auto &pr = pair();
    const int old_primary = primary_;
    const int promoted = 1 - primary_;
    const Args args{std::nullopt, pr.user(), std::nullopt, pr.uri()};
    ASSERT_EQ(pr.query(old_primary, "DROP TABLE IF EXISTS persistent_rows", true), "");
    ASSERT_EQ(pr.query(old_primary, "CREATE TABLE persistent_rows (id integer PRIMARY KEY)", true), "");

    DRAVDBHandle *db = args.pconnect();
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    auto *const conn = static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db));
    PQsetNoticeProcessor(conn, marker, nullptr);
    EXPECT_EQ(scalar(db, "SELECT inet_server_port()"), std::to_string(pr.port(old_primary)));
    ASSERT_EQ(DRAVDBExecute(db, "INSERT INTO persistent_rows VALUES (1)", nullptr), 0) << DRAVDBErrorGet(db);
    const long old_pid = backend_pid(db);
    ASSERT_TRUE(pr.wait_caught_up(promoted, 10s));

    ASSERT_TRUE(pr.stop(old_primary, "fast")) << pr.error();
    ASSERT_TRUE(pr.promote(promoted)) << pr.error();
    dravdb_test::clear_logs();

    DRAVDBHandle *const again = args.pconnect();
    ASSERT_EQ(again, db) << DRAVDBConnectErrorGet();
    EXPECT_EQ(DRAVDBInternalDBHdlGet(again), conn);
    EXPECT_EQ(PQsetNoticeProcessor(conn, nullptr, nullptr), &marker)
        << "a new connection was opened in place of resetting the stored one";
    const auto logs = dravdb_test::take_log_texts();
    ASSERT_FALSE(logs.empty()) << "the probe of the broken connection is not logged";
    EXPECT_TRUE(contains(logs.front(), "Failed to run PQexec: ")) << logs.front();

    EXPECT_EQ(scalar(db, "SELECT inet_server_port()"), std::to_string(pr.port(promoted)));
    EXPECT_EQ(scalar(db, "SELECT pg_is_in_recovery()"), "f");
    EXPECT_NE(backend_pid(db), old_pid);
    EXPECT_EQ(DRAVDBExecute(db, "INSERT INTO persistent_rows VALUES (2)", nullptr), 0) << DRAVDBErrorGet(db);
    EXPECT_EQ(scalar(db, "SELECT string_agg(id::text, ',' ORDER BY id) FROM persistent_rows"), "1,2");

    // The cancel reaches the new backend on the new primary.
    auto sleeping = std::async(std::launch::async, [db] {
        const auto start = Clock::now();
        const int rc = DRAVDBExecute(db, "SELECT pg_sleep(5)", nullptr);
        return std::make_pair(rc, ms_between(start, Clock::now()));
    });
    const bool seen = pr.wait_until(
        [&] {
            return pr.query(promoted, "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5)' "
                                      "AND state = 'active'") == "1";
        },
        4s);
    EXPECT_TRUE(seen);
    EXPECT_EQ(DRAVDBCancel(db), 0);
    const auto [rc, took] = sleeping.get();
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(db), "57014");
    EXPECT_LT(took, 4000) << "the cancel did not end the statement";
    EXPECT_EQ(scalar(db, "SELECT 'usable'"), "usable");
    PGSQLClose(gpPGSQLDBConnect);

    // The old primary comes back as a standby of the new one.
    EXPECT_TRUE(pr.rejoin(old_primary)) << pr.error();
}

}  // namespace
