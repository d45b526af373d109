// SPDX-License-Identifier: MIT
// A three-node Patroni cluster over etcd (patroni.h) as a client with raw
// libpq sees it: one leader with two streaming replicas at the start; a
// read-write connection over the host list reaches the leader before and
// after a switchover; in synchronous mode a commit waits for the
// synchronous standby; a leader whose PostgreSQL or whole node is killed
// is replaced, the new leader has what was replicated (in synchronous
// mode, every acknowledged commit), and the old leader comes back as a
// streaming replica.  How long each step took goes to the log as a
// "figure:" line; the waits are bounded, not timed.
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "patroni.h"
#include "sweep.h"

using dravdb_test::figure;
using dravdb_test::PatroniCluster;
using dravdb_test::pg_error;
using dravdb_test::pg_exec;
using dravdb_test::PgConnPtr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

PatroniCluster &ha() { return PatroniCluster::instance(); }

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void quiet(void *, const char *) {}

PgConnPtr open(const std::string &conninfo) {
    PgConnPtr c(PQconnectdb(conninfo.c_str()));
    if (c) PQsetNoticeProcessor(c.get(), quiet, nullptr);
    return c;
}

// The node whose server a connection reached, by the port the server
// itself reports; -1 when it cannot tell.
int node_of(PGconn *c) {
    std::string port;
    if (!pg_exec(c, "SELECT inet_server_port()", &port).empty()) return -1;
    for (int i = 0; i < PatroniCluster::kNodes; ++i)
        if (ha().port(i) == std::atoi(port.c_str())) return i;
    return -1;
}

// Rows of one test run carry a note of their own, so that a repeated run
// counts only its own.
std::string note(const std::string &what) { return what + " " + dravdb_test::random_hex(4); }

std::string insert(const std::string &note) { return "INSERT INTO ha_rows (note) VALUES ('" + note + "')"; }

std::string count(int node, const std::string &note) {
    return ha().query(node, "SELECT count(*) FROM ha_rows WHERE note = '" + note + "'", true);
}

std::vector<int> all_but(int node) {
    std::vector<int> out;
    for (int i = 0; i < PatroniCluster::kNodes; ++i)
        if (i != node) out.push_back(i);
    return out;
}

// Whether the result of a query sent with PQsendQuery has come, within
// timeout.
bool answered_within(PGconn *c, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!PQconsumeInput(c) || !PQisBusy(c)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{PQsocket(c), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

// A process stopped (SIGSTOP) for one scope.
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid), ok_(pid > 0 && kill(pid, SIGSTOP) == 0) {}
    ~Stopped() {
        if (ok_) kill(pid_, SIGCONT);
    }
    Stopped(const Stopped &) = delete;
    Stopped &operator=(const Stopped &) = delete;
    bool ok() const { return ok_; }

private:
    pid_t pid_;
    bool ok_;
};

// Each test begins with one leader and two streaming replicas in the
// mode it names, and the table of its rows.
class Ha : public ::testing::Test {
protected:
    void SetUp() override {
        HA_REQUIRE();
        ASSERT_TRUE(ha().set_synchronous(synchronous())) << ha().error();
        PgConnPtr c = open(ha().conninfo());
        ASSERT_EQ(pg_exec(c.get(), "CREATE TABLE IF NOT EXISTS ha_rows (id bigserial PRIMARY KEY, note text NOT NULL)"),
                  "");
    }
    virtual bool synchronous() const { return false; }
};

class HaSynchronous : public Ha {
protected:
    bool synchronous() const override { return true; }
};

}  // namespace

TEST_F(Ha, StartsWithOneLeaderAndTwoStreamingReplicas) {
    figure("ha cluster start: " + std::to_string(ha().start_time().count()) + " ms");
    const std::vector<PatroniCluster::Member> members = ha().members();
    ASSERT_EQ(members.size(), 3u) << ha().describe();
    int leaders = 0;
    for (const auto &m : members) leaders += m.role == "leader";
    EXPECT_EQ(leaders, 1) << ha().describe();

    const int l = ha().leader();
    ASSERT_GE(l, 0) << ha().describe();
    EXPECT_EQ(ha().replicas(), all_but(l)) << ha().describe();
    EXPECT_EQ(ha().streaming(), all_but(l));
    for (int i = 0; i < PatroniCluster::kNodes; ++i) {
        SCOPED_TRACE(ha().name(i));
        EXPECT_EQ(ha().query(i, "SELECT pg_is_in_recovery()"), i == l ? "f" : "t");
        EXPECT_EQ(ha().rest_get(i, "/primary"), i == l ? 200 : 503);
        EXPECT_EQ(ha().rest_get(i, "/replica"), i == l ? 503 : 200);
        // The superuser over the socket without a password (query), the
        // test role over TCP with its password, on every node.
        EXPECT_EQ(ha().query(i, "SELECT current_user"), ha().admin_user());
        const std::string tcp = "host=127.0.0.1 port=" + std::to_string(ha().port(i)) + " user=" + ha().user() +
                                " dbname=" + ha().dbname() + " connect_timeout=2";
        PgConnPtr good = open(tcp + " password=" + ha().password());
        EXPECT_EQ(PQstatus(good.get()), CONNECTION_OK) << pg_error(good.get());
        PgConnPtr bad = open(tcp + " password=not-" + ha().password());
        EXPECT_EQ(PQstatus(bad.get()), CONNECTION_BAD);
        EXPECT_NE(pg_error(bad.get()).find("password authentication failed"), std::string::npos) << pg_error(bad.get());
    }
}

TEST_F(Ha, ReadWriteReachesTheLeaderBeforeAndAfterASwitchover) {
    const int old = ha().leader();
    ASSERT_GE(old, 0) << ha().describe();
    const std::string before = note("before the switchover");
    PgConnPtr session = open(ha().conninfo());
    ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << pg_error(session.get());
    EXPECT_EQ(node_of(session.get()), old);
    ASSERT_EQ(pg_exec(session.get(), insert(before)), "");
    PgConnPtr standby = open(ha().conninfo("target_session_attrs=standby connect_timeout=2"));
    const int reached = node_of(standby.get());
    EXPECT_TRUE(reached >= 0 && reached != old) << "a standby session reached " << reached;

    const auto began = Clock::now();
    const int to = ha().switchover();
    ASSERT_GE(to, 0) << ha().error();
    const long long switched = ms_since(began);
    EXPECT_NE(to, old);

    // The old leader shut down under the session: it writes nowhere.
    const std::string lost = note("after the switchover, old session");
    EXPECT_NE(pg_exec(session.get(), insert(lost)), "");
    // New sessions over the host list and over the URI reach the new
    // leader and write there; the clean switchover kept every row.
    const std::string after = note("after the switchover");
    for (const std::string &target : {ha().conninfo(), ha().uri()}) {
        SCOPED_TRACE(target);
        PgConnPtr c = open(target);
        ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << pg_error(c.get());
        EXPECT_EQ(node_of(c.get()), to);
        EXPECT_EQ(pg_exec(c.get(), insert(after)), "");
    }
    EXPECT_EQ(count(to, before), "1");

    // The old leader comes back as a streaming replica with every row.
    ASSERT_TRUE(ha().wait_streaming(PatroniCluster::kStreamWait)) << ha().describe() << "\n" << ha().log_tails();
    const long long rejoined = ms_since(began);
    EXPECT_EQ(ha().query(old, "SELECT pg_is_in_recovery()"), "t");
    ASSERT_TRUE(ha().wait_replayed(PatroniCluster::kStreamWait));
    EXPECT_EQ(count(old, before), "1");
    EXPECT_EQ(count(old, after), "2");
    EXPECT_EQ(count(to, lost), "0");
    figure("ha switchover: new leader in " + std::to_string(switched) + " ms, old leader streams after " +
           std::to_string(rejoined) + " ms");
}

// A leader that dies is replaced, and comes back as a streaming replica
// with what was replicated.  Its PostgreSQL killed, its Patroni (still
// there) hands the leadership on at once rather than restart it
// (primary_start_timeout 0).  The whole node killed, nobody gives the
// leader key up: it expires after the ttl, and the node, started again,
// rewinds and follows the new leader.  In synchronous mode the new leader
// is the synchronous standby, with every acknowledged commit.
struct LeaderKill {
    const char *name;                   // of the case
    bool (PatroniCluster::*kill)(int);  // kill_postgres or kill_node
    bool synchronous;
};

class HaLeaderKill : public Ha, public ::testing::WithParamInterface<LeaderKill> {
protected:
    bool synchronous() const override { return GetParam().synchronous; }
};

TEST_P(HaLeaderKill, ANewLeaderTakesOverAndTheOldOneRejoins) {
    const LeaderKill &k = GetParam();
    const bool whole_node = k.kill == &PatroniCluster::kill_node;
    const int old = ha().leader();
    ASSERT_GE(old, 0) << ha().describe();
    const int sync = ha().sync_standby();
    ASSERT_TRUE(!k.synchronous || sync >= 0) << ha().describe();
    PgConnPtr session = open(ha().conninfo());
    ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << pg_error(session.get());
    EXPECT_EQ(node_of(session.get()), old);
    const std::string before = note("before the kill");
    constexpr int kRows = 20;
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(pg_exec(session.get(), insert(before)), "");
    // In asynchronous mode only what the replicas have is sure to survive.
    ASSERT_TRUE(k.synchronous || ha().wait_replayed(PatroniCluster::kStreamWait));

    const auto began = Clock::now();
    ASSERT_TRUE((ha().*k.kill)(old));
    const int to = ha().wait_for_leader(PatroniCluster::kLeaderWait, old);
    ASSERT_GE(to, 0) << "no new leader within " << PatroniCluster::kLeaderWait.count() << " s: " << ha().describe()
                     << "\n"
                     << ha().log_tails();
    const long long failed_over = ms_since(began);
    EXPECT_TRUE(!k.synchronous || to == sync) << "the synchronous standby was " << sync << ": " << ha().describe();

    // The session went with its server; a new one over the host list
    // reaches the new leader, which has every row.
    EXPECT_NE(pg_exec(session.get(), "SELECT 1"), "");
    PgConnPtr again = open(ha().conninfo());
    ASSERT_EQ(PQstatus(again.get()), CONNECTION_OK) << pg_error(again.get());
    EXPECT_EQ(node_of(again.get()), to);
    EXPECT_EQ(count(to, before), std::to_string(kRows));
    const std::string after = note("after the kill");
    EXPECT_EQ(pg_exec(again.get(), insert(after)), "");

    auto rejoin_began = began;
    if (whole_node) {
        // The third node follows the new leader while the old one is down.
        EXPECT_TRUE(ha().wait_streaming(PatroniCluster::kStreamWait)) << ha().describe();
        EXPECT_EQ(ha().streaming().size(), 1u) << ha().describe();
        rejoin_began = Clock::now();
        ASSERT_TRUE(ha().start_patroni(old)) << ha().error();
    }
    ASSERT_TRUE(ha().wait_streaming(PatroniCluster::kStreamWait)) << ha().describe() << "\n" << ha().log_tails();
    const long long rejoined = ms_since(rejoin_began);
    EXPECT_EQ(ha().query(old, "SELECT pg_is_in_recovery()"), "t");
    ASSERT_TRUE(ha().wait_replayed(PatroniCluster::kStreamWait));
    EXPECT_EQ(count(old, after), "1");
    figure(std::string("ha leader ") + (whole_node ? "node" : "postgres") + " SIGKILL" +
           (k.synchronous ? ", synchronous mode" : "") + ": new leader in " + std::to_string(failed_over) + " ms; " +
           (whole_node ? "restarted, " : "") + "the old leader streams after " + std::to_string(rejoined) + " ms");
}

INSTANTIATE_TEST_SUITE_P(Kills, HaLeaderKill,
                         ::testing::Values(LeaderKill{"PostgresInSynchronousMode", &PatroniCluster::kill_postgres,
                                                      true},
                                           LeaderKill{"Postgres", &PatroniCluster::kill_postgres, false},
                                           LeaderKill{"Node", &PatroniCluster::kill_node, false}),
                         [](const ::testing::TestParamInfo<LeaderKill> &info) { return std::string(info.param.name); });

// While the synchronous standby's WAL receiver is stopped a commit on the
// leader does not return; once it runs again the commit does.
TEST_F(HaSynchronous, ACommitWaitsForTheSyncStandby) {
    const int l = ha().leader();
    const int s = ha().sync_standby();
    ASSERT_GE(l, 0) << ha().describe();
    ASSERT_GE(s, 0) << ha().describe();
    EXPECT_EQ(ha().query(l, "SHOW synchronous_standby_names"), ha().name(s));
    PgConnPtr session = open(ha().conninfo());
    ASSERT_EQ(PQstatus(session.get()), CONNECTION_OK) << pg_error(session.get());
    ASSERT_EQ(node_of(session.get()), l);

    const std::string receiver = ha().query(s, "SELECT pid FROM pg_stat_wal_receiver");
    const std::string waited = note("waits for the standby");
    {
        Stopped stopped(std::atoi(receiver.c_str()));
        ASSERT_TRUE(stopped.ok()) << "cannot stop the WAL receiver: " << receiver;
        ASSERT_EQ(PQsendQuery(session.get(), insert(waited).c_str()), 1) << pg_error(session.get());
        EXPECT_FALSE(answered_within(session.get(), 1s)) << "the commit returned before the standby had it";
    }
    ASSERT_TRUE(answered_within(session.get(), 10s)) << "the commit did not return once the standby ran again";
    for (PGresult *r; (r = PQgetResult(session.get())) != nullptr; PQclear(r))
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << pg_error(session.get());
    EXPECT_TRUE(dravdb_test::wait_until([&] { return count(s, waited) == "1"; }, 10s))
        << "the standby never shows the row";
}
