// SPDX-License-Identifier: MIT
// A writer through DRAVDBPool with the pair's multi-host read-write URI
// while the primary stops and the standby is promoted, directly and
// through PgBouncer in transaction pooling (one in front of each node).
// What must hold: the pool writes again soon after the promotion; every
// write whose commit returned 0 is on the new primary; every failed write
// was reported as failed, with a retryable code where running it again is
// safe and never where its commit is in doubt; and once the old primary is
// back as a standby of the new one, no write goes to it.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "failover.h"

using namespace failover;

namespace {

constexpr const char *kTable = "failover_rows";

enum class Step { kBegin, kInsert, kCommit };
const char *step_name(Step s) {
    switch (s) {
    case Step::kBegin: return "BEGIN";
    case Step::kInsert: return "INSERT";
    case Step::kCommit: return "COMMIT";
    }
    return "?";
}

// One transaction that failed, as the library reported it.
struct Failure {
    long id = 0;
    Step step = Step::kBegin;  // the call that returned -1
    std::string sqlstate;      // DRAVDBErrorSQLState
    int retryable = 0;         // DRAVDBErrorRetryable
    bool lost = false;         // the connection was broken afterwards (DRAVDBTransActive -1)
    std::string error;         // DRAVDBErrorGet
    Clock::time_point at;
};

std::ostream &operator<<(std::ostream &os, const Failure &f) {
    return os << "row " << f.id << " at " << step_name(f.step) << ": " << f.sqlstate << " retryable " << f.retryable
              << (f.lost ? " (connection lost) " : " ") << f.error;
}

// Inserts numbered rows, one transaction each, through the pool until
// stopped.  A failed transaction is run again with the same number only
// when the library says that may succeed; otherwise the number is given
// up (its fate is what the checks look at) and the next one follows.
class Writer {
public:
    explicit Writer(DRAVDBPool *pool) : pool_(pool), thread_([this] { loop(); }) {}
    ~Writer() { stop(); }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t acked() const {
        std::lock_guard<std::mutex> g(lock_);
        return acks_.size();
    }
    // When the first commit after t returned 0, if one did.
    std::optional<Clock::time_point> first_ack_after(Clock::time_point t) const {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto &[id, at] : acks_)
            if (at > t) return at;
        return std::nullopt;
    }
    // Read after stop().
    const std::vector<std::pair<long, Clock::time_point>> &acks() const { return acks_; }
    const std::vector<Failure> &failures() const { return failures_; }
    long refused_acquires() const { return refused_; }
    // Read after stop(): the refused acquires not called retryable.
    const std::vector<std::string> &unretryable_refusals() const { return unretryable_refusals_; }
    std::string last_refusal() const {
        std::lock_guard<std::mutex> g(lock_);
        return last_refusal_;
    }

private:
    void loop() {
        long id = 1;
        while (!stop_) {
            DRAVDBHandle *db = DRAVDBPoolAcquire(pool_, 1000);
            if (!db) {
                // No server takes writes right now: no transaction began.
                {
                    std::lock_guard<std::mutex> g(lock_);
                    ++refused_;
                    last_refusal_ = DRAVDBConnectErrorGet();
                    // The failover window: worth another try, always.
                    if (DRAVDBConnectErrorRetryable() != 1)
                        unretryable_refusals_.push_back(std::string(DRAVDBConnectErrorSQLState()) + " " +
                                                        last_refusal_);
                }
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const std::string insert =
                std::string("INSERT INTO ") + kTable + " (id) VALUES (" + std::to_string(id) + ")";
            Step step = Step::kBegin;
            int rc = DRAVDBTransBegin(db);
            if (rc == 0) {
                step = Step::kInsert;
                rc = DRAVDBExecute(db, insert.c_str(), nullptr);
            }
            if (rc == 0) {
                step = Step::kCommit;
                rc = DRAVDBTransCommit(db);
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                if (rc == 0) {
                    acks_.emplace_back(id++, Clock::now());
                } else {
                    Failure f;
                    f.id = id;
                    f.step = step;
                    f.sqlstate = DRAVDBErrorSQLState(db);
                    f.retryable = DRAVDBErrorRetryable(db);
                    f.error = DRAVDBErrorGet(db);
                    f.lost = DRAVDBTransActive(db) == -1;
                    f.at = Clock::now();
                    if (f.retryable != 1) ++id;
                    failures_.push_back(std::move(f));
                }
            }
            DRAVDBPoolRelease(pool_, db);
            std::this_thread::sleep_for(1ms);
        }
    }

    DRAVDBPool *pool_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::pair<long, Clock::time_point>> acks_;
    std::vector<Failure> failures_;
    long refused_ = 0;
    std::string last_refusal_;  // why the last acquire failed
    std::vector<std::string> unretryable_refusals_;
    std::thread thread_;
};

std::set<long> ids_on(int node) {
    std::set<long> ids;
    std::istringstream rows(pair().query(node, std::string("SELECT id FROM ") + kTable + " ORDER BY id", true));
    for (std::string line; std::getline(rows, line);) {
        if (line.rfind("ERROR: ", 0) == 0) ADD_FAILURE() << "cannot read the rows of node " << node << ": " << line;
        else if (!line.empty()) ids.insert(std::stol(line));
    }
    return ids;
}

class PoolFailover : public ::testing::Test {
protected:
    void SetUp() override { PG_PAIR_REQUIRE(); }

    // The whole scenario through uri (the pair's, or a pooler's in front of
    // it); label names it in the figures.  promoted(node) runs once the
    // standby node is the primary, before anything waits for the writer.
    void fail_over(const std::string &uri, const std::string &label,
                   const std::function<void(int)> &promoted = nullptr);
};

void PoolFailover::fail_over(const std::string &uri, const std::string &label,
                             const std::function<void(int)> &on_promoted) {
    auto &pr = pair();
    const int old_primary = pr.primary();
    const int promoted = 1 - old_primary;
    ASSERT_EQ(pr.query(old_primary, std::string("DROP TABLE IF EXISTS ") + kTable, true), "");
    ASSERT_EQ(pr.query(old_primary, std::string("CREATE TABLE ") + kTable + " (id bigint PRIMARY KEY)", true), "");

    // Declared before the writer, so that the pool goes after it.
    OwnedPool pool(DRAVDBPoolCreate(nullptr, nullptr, nullptr, uri.c_str(), 2));
    ASSERT_NE(pool, nullptr);
    Writer writer(pool.get());
    const auto wait_acks = [&](std::size_t n) { return pr.wait_until([&] { return writer.acked() >= n; }, 15s); };
    ASSERT_TRUE(wait_acks(100)) << "the writer does not write: " << writer.last_refusal();

    // A transaction left open across the stop: its commit goes out on a
    // connection the server has closed, so whether it committed is in
    // doubt and it must not be called retryable.  (The server rolled it
    // back.)
    Db pending(DRAVDBConnectURI(uri.c_str()));
    ASSERT_TRUE(pending) << DRAVDBConnectErrorGet();
    ASSERT_EQ(DRAVDBTransBegin(pending.get()), 0);
    ASSERT_EQ(DRAVDBExecute(pending.get(), (std::string("INSERT INTO ") + kTable + " VALUES (-1)").c_str(), nullptr),
              0);

    const auto stop_began = Clock::now();
    ASSERT_TRUE(pr.stop(old_primary, "fast")) << pr.error();
    const auto stopped = Clock::now();
    EXPECT_EQ(DRAVDBTransCommit(pending.get()), -1);
    EXPECT_EQ(DRAVDBTransActive(pending.get()), -1) << "the connection is not seen as lost";
    EXPECT_EQ(DRAVDBErrorRetryable(pending.get()), 0)
        << "a commit in doubt is called retryable: " << DRAVDBErrorSQLState(pending.get()) << " "
        << DRAVDBErrorGet(pending.get());
    const std::string pending_state = DRAVDBErrorSQLState(pending.get());
    pending.reset();
    // Whoever promotes a standby notices the primary's end a little later.
    std::this_thread::sleep_for(200ms);
    const auto promote_began = Clock::now();
    ASSERT_TRUE(pr.promote(promoted)) << pr.error();
    const auto promoted_at = Clock::now();
    if (on_promoted) on_promoted(promoted);

    std::optional<Clock::time_point> recovered;
    pr.wait_until([&] { return (recovered = writer.first_ack_after(stopped)).has_value(); }, 10s);
    ASSERT_TRUE(recovered) << "no write succeeded within 10 s of the promotion";
    EXPECT_LT(ms_between(promote_began, *recovered), 2000) << "the pool took longer than 2 s to write again";
    ASSERT_TRUE(wait_acks(writer.acked() + 100));

    // The old primary comes back as a standby of the new one while the
    // writer goes on.
    ASSERT_TRUE(pr.rejoin(old_primary)) << pr.error();
    const std::size_t at_rejoin = writer.acked();
    EXPECT_TRUE(wait_acks(at_rejoin + 100));
    writer.stop();
    pool.reset();

    // Every acknowledged write is on the new primary.  A write reported as
    // failed is there only when its commit was in doubt (the connection
    // went while the commit was on its way).
    const std::set<long> on_new = ids_on(promoted);
    std::set<long> acked, in_doubt;
    for (const auto &[id, at] : writer.acks()) acked.insert(id);
    for (const Failure &f : writer.failures())
        if (f.step == Step::kCommit && f.lost) in_doubt.insert(f.id);
    long lost = 0, phantom = 0;
    for (long id : acked)
        if (!on_new.count(id)) {
            ++lost;
            ADD_FAILURE() << "row " << id << " was acknowledged but is not on the new primary";
        }
    EXPECT_EQ(on_new.count(-1), 0u) << "the transaction open across the stop was committed";
    for (long id : on_new)
        if (id >= 0 && !acked.count(id) && !in_doubt.count(id)) {
            ++phantom;
            ADD_FAILURE() << "row " << id << " is on the new primary, but its write was reported as failed";
        }

    // What each failure said of itself.  A connection lost before the
    // commit was sent: retryable (nothing of it was committed).  Lost while
    // the commit was on its way: not retryable (it may have committed).
    // On a live connection only serialization failures and deadlocks are.
    long retryable = 0;
    for (const Failure &f : writer.failures()) {
        EXPECT_EQ(f.sqlstate.size(), 5u) << f;
        EXPECT_NE(f.sqlstate, "25006") << "a write reached a read-only server: " << f;
        const bool serialization = f.sqlstate == "40001" || f.sqlstate == "40P01";
        const int expected = f.lost ? (f.step == Step::kCommit ? 0 : 1) : (serialization ? 1 : 0);
        EXPECT_EQ(f.retryable, expected) << f;
        retryable += f.retryable == 1;
    }

    // The old primary is read-only now: a direct write there fails, and it
    // holds exactly what the new primary committed, nothing of its own.
    EXPECT_EQ(pr.query(old_primary, "SELECT pg_is_in_recovery()"), "t");
    {
        Db direct(DRAVDBConnectURI(pr.node_uri(old_primary).c_str()));
        ASSERT_TRUE(direct) << DRAVDBConnectErrorGet();
        EXPECT_EQ(DRAVDBExecute(direct.get(), (std::string("INSERT INTO ") + kTable + " VALUES (0)").c_str(), nullptr),
                  -1);
        EXPECT_STREQ(DRAVDBErrorSQLState(direct.get()), "25006") << DRAVDBErrorGet(direct.get());
    }
    ASSERT_TRUE(pr.wait_caught_up(old_primary, 10s));
    EXPECT_EQ(ids_on(old_primary), on_new);

    std::ostringstream failed;
    failed << writer.failures().size() << " of " << (writer.acks().size() + writer.failures().size())
           << " writes failed (" << retryable << " retryable, " << in_doubt.size() << " in doubt), " << lost
           << " acknowledged lost, " << phantom
           << " failed but present; a commit sent after the stop: " << pending_state << ", not retryable";
    figure("failover " + label + ": " + failed.str());
    figure("failover " + label + ": first write " + std::to_string(ms_between(promote_began, *recovered)) +
           " ms after the promotion was asked for (pg_ctl promote took " +
           std::to_string(ms_between(promote_began, promoted_at)) + " ms), " +
           std::to_string(ms_between(stop_began, *recovered)) + " ms after the stop began; old primary back by " +
           pr.rejoin_method());
    for (const std::string &r : writer.unretryable_refusals())
        ADD_FAILURE() << "an acquire refused while no server took writes was not retryable: " << r;
    for (const Failure &f : writer.failures()) std::printf("  failed: %s\n", ::testing::PrintToString(f).c_str());
    std::printf("  acquires refused while no server took writes: %ld\n", writer.refused_acquires());
}

TEST_F(PoolFailover, Direct) { fail_over(pair().uri(), "direct"); }

// The pair as it is: a node that is not what target_session_attrs asks for
// refuses the connect as one worth another try (08001, retryable), since a
// failover may make it fit; the pair's host list finds the one that fits.
TEST_F(PoolFailover, ANodeOfTheWrongKindIsWorthAnotherTry) {
    auto &pr = pair();
    const int primary = pr.primary(), standby = pr.standby();
    ASSERT_GE(standby, 0);
    struct Case {
        std::string uri;
        bool connects;
    } cases[] = {
        {pr.node_uri(standby, "target_session_attrs=read-write&connect_timeout=2"), false},
        {pr.node_uri(standby, "target_session_attrs=primary&connect_timeout=2"), false},
        {pr.node_uri(primary, "target_session_attrs=standby&connect_timeout=2"), false},
        {pr.node_uri(primary, "target_session_attrs=read-only&connect_timeout=2"), false},
        {pr.uri(), true},
        {pr.uri("target_session_attrs=standby&connect_timeout=2"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        Db db(DRAVDBConnectURI(c.uri.c_str()));
        EXPECT_EQ(static_cast<bool>(db), c.connects) << DRAVDBConnectErrorGet();
        EXPECT_STREQ(DRAVDBConnectErrorSQLState(), c.connects ? "" : "08001");
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), c.connects ? 0 : 1);
    }
    dravdb_test::take_log_texts();
}

// A prefer-standby pool whose connection is on the primary (the standby
// was down when it connected) moves it to the standby once that is back,
// also when the pool is full: its one connection makes way for the trial,
// so that the pool never has more than its maximum open, on either node.
TEST_F(PoolFailover, AFullPreferStandbyPoolMovesToTheStandbyWithinItsMaximum) {
    auto &pr = pair();
    const int primary = pr.primary(), standby = pr.standby();
    ASSERT_GE(standby, 0);
    const std::string app = "trial_" + dravdb_test::random_hex(4);
    const std::string sessions = "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'";
    ASSERT_TRUE(pr.stop(standby, "fast")) << pr.error();
    OwnedPool pool(DRAVDBPoolCreate(
        nullptr, nullptr, nullptr,
        pr.uri("target_session_attrs=prefer-standby&connect_timeout=1&application_name=" + app).c_str(), 1));
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *db = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_EQ(scalar(db, "SELECT pg_is_in_recovery()"), "f");
    DRAVDBPoolRelease(pool.get(), db);
    ASSERT_TRUE(pr.start(standby)) << pr.error();
    // The pool looks for a standby at most every 5 s.
    std::this_thread::sleep_for(5500ms);
    db = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_EQ(scalar(db, "SELECT pg_is_in_recovery()"), "t");
    EXPECT_EQ(pr.query(primary, sessions), "0");
    EXPECT_EQ(pr.query(standby, sessions), "1");
    DRAVDBPoolRelease(pool.get(), db);
    dravdb_test::take_log_texts();
}

// PgBouncer in front of the pair: one pooler whose database entry names
// the primary, pointed at the new primary on promotion (the entry
// rewritten and the configuration reloaded, as a failover manager does).
// A pooler per node under libpq's multi-host URI does not fail over:
// PgBouncer answers every login with the startup parameters of its first
// server connection, so libpq's read-write check reads in_hot_standby as
// it was then.  The promoted node's pooler still says "on" (until
// RECONNECT), and the stopped primary's still says "off", completes logins
// and fails the first query.  PgBouncer's own part is to let go of the
// dead server at once and not keep clients queued for long: a failed
// server login is retried after 0.2 s instead of 15 s (in between new
// clients are refused at once rather than queued), and a client queued for
// a server that does not come gives up after 1 s instead of 120 s.
TEST_F(PoolFailover, ThroughPgBouncerInTransactionPooling) {
    auto &pr = pair();
    PgBouncer::Options fail_fast = bouncer_at(pr.port(pr.primary()));
    fail_fast.server_login_retry = 200ms;
    fail_fast.server_connect_timeout = 1s;
    fail_fast.query_wait_timeout = 1s;
    PgBouncer bouncer(fail_fast);
    ASSERT_EQ(bouncer.error(), "");
    fail_over(pr.uri_at(bouncer.port(), pr.dbname(), "target_session_attrs=read-write&connect_timeout=1"),
              "through PgBouncer", [&](int promoted) {
                  EXPECT_TRUE(bouncer.retarget(pr.socket_dir(), pr.port(promoted))) << bouncer.log();
              });
    if (HasFailure()) {
        const std::string log = bouncer.log();
        std::printf("pgbouncer, the end of its log:\n%s\n",
                    log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
    }
}

}  // namespace
