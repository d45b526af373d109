// SPDX-License-Identifier: MIT
// Prepared statements on the real server: names unique to the process,
// DEALLOCATE on free, statements that outlive their connection, preparing
// again after the persistent connection's reset (a killed backend, a
// restarted server), and what works through PgBouncer's transaction
// pooling.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>

#include "handles.h"
#include "pgbouncer.h"

using namespace pgtest;
using dravdb_test::PgBouncer;
using dravdb_test::take_log_texts;

namespace {

class Prepared : public PgDbTest {};

std::string run_one(DRAVDBStatement *st, const char *value) {
    const char *const values[] = {value};
    DRAVDBResult *r = nullptr;
    if (DRAVDBStatementExecute(st, 1, values, nullptr, &r) != 0) return "<failed>";
    std::string v = DRAVDBNumRows(r) == 1 ? DRAVDBFetchFieldByIndex(r, 0, 0) : "<rows>";
    DRAVDBFreeResult(r);
    return v;
}

TEST_F(Prepared, RunsManyTimesUnderANameOfItsOwnAndIsDeallocated) {
    Stmt a(DRAVDBPrepare(db.get(), "SELECT $1::int * 2"));
    Stmt b(DRAVDBPrepare(db.get(), "SELECT upper($1)"));
    ASSERT_TRUE(a && b) << db.error();
    const std::vector<std::string> names = prepared_names(db.get());
    ASSERT_EQ(names.size(), 2u);
    const std::regex form("dravdb_" + std::to_string(getpid()) + "_[0-9a-f]{16}_[0-9]+");
    EXPECT_TRUE(std::regex_match(names[0], form)) << names[0];
    EXPECT_TRUE(std::regex_match(names[1], form)) << names[1];
    EXPECT_NE(names[0], names[1]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run_one(a.get(), std::to_string(i).c_str()), std::to_string(2 * i));
        EXPECT_EQ(run_one(b.get(), "abc"), "ABC");
    }
    // Without a result pointer the result is dropped.
    const char *const one[] = {"1"};
    EXPECT_EQ(DRAVDBStatementExecute(a.get(), 1, one, nullptr, nullptr), 0);
    a.reset();
    EXPECT_EQ(prepared_names(db.get()), std::vector<std::string>{names[1]});
    EXPECT_TRUE(take_log_texts().empty());
}

TEST_F(Prepared, APrepareThatFailsGivesTheServersReason) {
    EXPECT_EQ(DRAVDBPrepare(db.get(), "SELECT * FROM no_such_table WHERE x = $1"), nullptr);
    EXPECT_TRUE(contains(db.error(), "relation \"no_such_table\" does not exist")) << db.error();
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Failed to run PQexec: ERROR:  relation \"no_such_table\" does not exist");
    EXPECT_TRUE(prepared_names(db.get()).empty());
}

// Closing the connection releases the server's side; the statement can
// only be freed then.
TEST_F(Prepared, StatementsOutliveTheirConnection) {
    DRAVDBStatement *a = DRAVDBPrepare(db.get(), "SELECT $1::text");
    DRAVDBStatement *b = DRAVDBPrepare(db.get(), "SELECT 2");
    ASSERT_TRUE(a && b);
    db.reset();
    const char *const v[] = {"x"};
    DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
    EXPECT_EQ(DRAVDBStatementExecute(a, 1, v, nullptr, &r), -1);
    EXPECT_EQ(DRAVDBStatementParamCount(a), 1);
    DRAVDBStatementFree(a);
    DRAVDBStatementFree(b);
    EXPECT_TRUE(take_log_texts().empty());
}

// The persistent connection's reset starts a new session: a statement
// prepared before it prepares again, once, on its next execute.
class PreparedPersistent : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        p = pconnect_db();
        ASSERT_NE(p, nullptr);
        st = DRAVDBPrepare(p, "SELECT $1::int + 1");
        ASSERT_NE(st, nullptr) << DRAVDBErrorGet(p);
        ASSERT_EQ(run_one(st, "1"), "2");
    }
    void TearDown() override {
        DRAVDBStatementFree(st);
        PgTest::TearDown();
    }
    // The persistent connect repairs the connection in place.
    void reconnect() {
        const int old_pid = PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(p)));
        ASSERT_EQ(pconnect_db(), p);
        EXPECT_NE(PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(p))), old_pid);
        dravdb_test::clear_logs();
    }
    DRAVDBHandle *p = nullptr;
    DRAVDBStatement *st = nullptr;
};

TEST_F(PreparedPersistent, PreparedAgainAfterTheBackendWasKilled) {
    PgSide side;
    ASSERT_TRUE(side.kill(PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(p)))));
    reconnect();
    EXPECT_TRUE(prepared_names(p).empty()) << "a new session";
    EXPECT_EQ(run_one(st, "41"), "42");
    EXPECT_EQ(prepared_names(p).size(), 1u);
    EXPECT_EQ(run_one(st, "1"), "2");
    EXPECT_EQ(prepared_names(p).size(), 1u) << "prepared once";
    EXPECT_TRUE(take_log_texts().empty());
}

TEST_F(PreparedPersistent, PreparedAgainAfterTheServerRestarted) {
    NEEDS_OWN_SERVER();
    ASSERT_TRUE(server().restart());
    reconnect();
    EXPECT_EQ(run_one(st, "9"), "10");
    EXPECT_TRUE(take_log_texts().empty());
}

// ---- Through PgBouncer -------------------------------------------------------

// PgBouncer in transaction pooling with one server connection: every
// client's statements run on that one backend, each outside a transaction
// block in a transaction of its own.  A client that loses its statement
// there (another client deallocated it, the pooler opened a new server
// connection) gets it prepared again, outside a transaction block.
class Bounced : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        bouncer = std::make_unique<PgBouncer>(dravdb_test::in_front_of_test_server("transaction", 1));
        ASSERT_EQ(bouncer->error(), "");
        port = std::make_unique<ScopedEnv>("PGPORT", std::to_string(bouncer->port()).c_str());
        a.reset(via());
        b.reset(via());
        ASSERT_TRUE(a && b) << bouncer->log();
    }
    void TearDown() override {
        a.reset();
        b.reset();
        port.reset();
        bouncer.reset();
        PgTest::TearDown();
    }
    static DRAVDBHandle *via() {
        return DRAVDBConnect("127.0.0.1", server().user().c_str(), server().password().c_str(),
                             server().dbname().c_str());
    }
    std::unique_ptr<PgBouncer> bouncer;
    std::unique_ptr<ScopedEnv> port;
    Db a, b;
};

TEST_F(Bounced, BoundParametersWork) {
    const std::string bytes = all_bytes();
    const char *const values[] = {"it's", bytes.data()};
    const int lengths[] = {-1, static_cast<int>(bytes.size())};
    Res r;
    ASSERT_EQ(DRAVDBExecuteParams(a.get(), "SELECT $1::text AS t, $2::bytea AS b", 2, values, lengths, r.out()), 0)
        << a.error();
    EXPECT_STREQ(DRAVDBFetchField(r.get(), 0, "t"), "it's");
    EXPECT_EQ(field(r.get(), 0, 1), bytes);
    const char *const bad[] = {"x"};
    EXPECT_EQ(DRAVDBExecuteParams(b.get(), "SELECT $1::int", 1, bad, nullptr, nullptr), -1);
    EXPECT_TRUE(contains(b.error(), "invalid input syntax for type integer")) << b.error();
    EXPECT_EQ(DRAVDBExecuteParams(b.get(), "SELECT 1", 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(Bounced, AStatementLostOutsideATransactionIsPreparedAgain) {
    Stmt st(DRAVDBPrepare(a.get(), "SELECT $1::int * 3"));
    ASSERT_TRUE(st) << a.error();
    ASSERT_EQ(run_one(st.get(), "2"), "6");
    // The other client runs on the same server connection.
    run_ok(b.get(), "DEALLOCATE ALL");
    EXPECT_EQ(run_one(st.get(), "3"), "9") << a.error();
    EXPECT_EQ(run_one(st.get(), "4"), "12");
    dravdb_test::clear_logs();

    // A server connection the pooler opened anew.
    PgSide side;
    ASSERT_TRUE(side.kill(std::stoi(scalar(a.get(), "SELECT pg_backend_pid()"))));
    std::string v;
    // The pooler may hand out the dead connection once before it notices.
    for (int i = 0; i < 3 && (v = run_one(st.get(), "5")) != "15"; ++i) {
    }
    EXPECT_EQ(v, "15") << a.error();
}

TEST_F(Bounced, AStatementLostInsideATransactionFailsWithTheServersReason) {
    Stmt st(DRAVDBPrepare(a.get(), "SELECT $1::int * 3"));
    ASSERT_TRUE(st) << a.error();
    run_ok(b.get(), "DEALLOCATE ALL");
    ASSERT_EQ(DRAVDBTransBegin(a.get()), 0);
    EXPECT_EQ(run_one(st.get(), "2"), "<failed>");
    EXPECT_TRUE(contains(a.error(), "does not exist")) << a.error();
    EXPECT_EQ(DRAVDBTransActive(a.get()), 1) << "the failed transaction is the caller's to end";
    EXPECT_EQ(DRAVDBTransRollback(a.get()), 0);
    EXPECT_EQ(run_one(st.get(), "2"), "6") << "outside the block it is prepared again";
}

// Freed inside a transaction block on a session that does not have it,
// the statement's DEALLOCATE fails; the caller's transaction goes on.
TEST_F(Bounced, FreeingAStatementTheSessionLacksLeavesTheTransactionGood) {
    Stmt st(DRAVDBPrepare(a.get(), "SELECT $1::int * 3"));
    ASSERT_TRUE(st) << a.error();
    run_ok(b.get(), "DEALLOCATE ALL");
    ASSERT_EQ(DRAVDBTransBegin(a.get()), 0);
    st.reset();
    EXPECT_EQ(DRAVDBTransActive(a.get()), 1);
    EXPECT_EQ(scalar(a.get(), "SELECT 'still good'"), "still good");
    EXPECT_EQ(DRAVDBTransCommit(a.get()), 0) << a.error();
}

// Runs fn as pid 1 of a new pid namespace, as the first process of every
// container is, and gives what it returned; nullopt when no such process
// can be made here (it takes root).  Waits at most 30 s.
std::optional<std::string> as_pid_one(const std::function<std::string()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(fds[0]);
        setpgid(0, 0);
        std::string out = "<no namespace>";
        if (unshare(CLONE_NEWPID) == 0) {
            if (const pid_t inner = fork(); inner == 0) {
                out = getpid() == 1 ? fn() : "<not pid 1>";
                [[maybe_unused]] ssize_t n = write(fds[1], out.data(), out.size());
                _exit(0);
            } else if (inner > 0) {
                waitpid(inner, nullptr, 0);
                _exit(0);
            }
        }
        [[maybe_unused]] ssize_t n = write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    char buf[512];
    bool timed_out = false;
    for (;;) {
        if (poll(&p, 1, 30000) <= 0) {
            timed_out = true;
            break;
        }
        const ssize_t k = read(fds[0], buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<std::size_t>(k));
    }
    close(fds[0]);
    if (timed_out) kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (got == "<no namespace>") return std::nullopt;
    return timed_out ? "<timed out>" : got;
}

// Behind the pooler, server sessions outlive their clients: a statement an
// earlier process left there (its connection closed, or its DEALLOCATE
// reached another session) must not be found by a later process that got
// the same pid, as each container's first process does.
TEST_F(Bounced, AnEarlierProcessWithTheSamePidLeavesNothingToRun) {
    const auto first = as_pid_one([] {
        DRAVDBHandle *db = via();
        if (!db) return std::string("<no connection>");
        DRAVDBStatement *st = DRAVDBPrepare(db, "SELECT 'first program' || $1");
        std::string out = st ? "prepared" : DRAVDBErrorGet(db);
        DRAVDBClose(db);
        DRAVDBStatementFree(st);
        return out;
    });
    if (!first) GTEST_SKIP() << "no new pid namespace here: it takes root";
    ASSERT_EQ(*first, "prepared");
    const auto second = as_pid_one([] {
        DRAVDBHandle *db = via();
        if (!db) return std::string("<no connection>");
        DRAVDBStatement *st = DRAVDBPrepare(db, "SELECT 'second program' || $1");
        std::string out = st ? run_one(st, ": b") : "<prepare failed: " + std::string(DRAVDBErrorGet(db)) + ">";
        DRAVDBStatementFree(st);
        DRAVDBClose(db);
        return out;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "second program: b");
}

}  // namespace
