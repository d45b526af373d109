// SPDX-License-Identifier: MIT
// Reads that follow the roles on the Patroni cluster (patroni.h), through
// the library's pools in synchronous mode: two readers on a read-only pool
// and two on a prefer-standby pool, every pool over the three nodes with
// load_balance_hosts=random, while the leader is switched over or its
// PostgreSQL is killed.  What must hold: each standby serves at least a
// third of a pool's reads while two standbys stand; once a recheck window
// has passed after the new leader is up, no read lands on a primary; a
// standby pool never writes, also on the node that was promoted under it;
// and a read after DRAVDBPoolAcquireAfter on a standby sees the write
// whose position it was given.  The figures go to the log as "figure:"
// lines and, when DRAVDB_HA_RESULTS names a file, into its section
// "Reads that follow the roles".  The waits are bounded, not timed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "patroni.h"
#include "sweep.h"

using dravdb_test::figure;
using dravdb_test::PatroniCluster;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

PatroniCluster &ha() { return PatroniCluster::instance(); }

// How long after the new leader is up a pool may still read on a primary:
// the role of a connection in use is known with the first answer after
// the promotion and of a resting one after the idle check (1 s); a
// prefer-standby connection on a primary is replaced at the pool's next
// look for a standby (at most every 5 s).  A second more for a loaded
// machine.
constexpr auto kReadOnlyWindow = 2s;
constexpr auto kPreferStandbyWindow = 7s;
// Reader pools renew their connections at about this age, so that they
// spread again over the standbys there are after a fault.
constexpr int kReaderLifetimeMs = 3000;

std::string ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

int node_of_port(int port) {
    for (int i = 0; i < PatroniCluster::kNodes; ++i)
        if (ha().port(i) == port) return i;
    return -1;
}

// A pool over the three nodes, with the test role's login in the string.
DRAVDBPool *pool_for(const std::string &attrs, int max) {
    const std::string dbname = ha().conninfo(attrs + " load_balance_hosts=random connect_timeout=2");
    return DRAVDBPoolCreate(nullptr, "", nullptr, dbname.c_str(), max);
}

struct PoolGone {
    void operator()(DRAVDBPool *p) const { DRAVDBPoolDestroy(p); }
};
using OwnedPool = std::unique_ptr<DRAVDBPool, PoolGone>;

// One read through a pool, as the server answered it.
struct Read {
    Clock::time_point at;  // when it was answered
    int node;              // the node that answered, -1 for a failed read
    bool on_primary;       // the server said it was not in recovery
};

// Threads that read through one pool until stopped, each read asking the
// server where it ran: inet_server_port() and pg_is_in_recovery().
class Readers {
public:
    Readers(const char *name, const std::string &attrs, int threads) : name_(name), pool_(pool_for(attrs, threads)) {
        DRAVDBPoolSetMaxLifetime(pool_.get(), kReaderLifetimeMs);
        // One after the other, so that each connect begins after the host
        // that the one before it reached.
        for (int t = 0; t < threads; ++t) {
            if (t) std::this_thread::sleep_for(300ms);
            threads_.emplace_back([this] { loop(); });
        }
    }
    ~Readers() { stop(); }
    void stop() {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable()) t.join();
    }
    const char *name() const { return name_; }
    std::vector<Read> reads() const {
        std::lock_guard<std::mutex> g(lock_);
        return reads_;
    }

private:
    void loop() {
        while (!stop_) {
            Read r{Clock::now(), -1, false};
            if (DRAVDBHandle *db = DRAVDBPoolAcquire(pool_.get(), 2000)) {
                DRAVDBResult *res = nullptr;
                if (DRAVDBExecute(db, "SELECT inet_server_port(), pg_is_in_recovery()", &res) == 0) {
                    r.node = node_of_port(std::atoi(DRAVDBFetchFieldByIndex(res, 0, 0)));
                    r.on_primary = std::string(DRAVDBFetchFieldByIndex(res, 0, 1)) == "f";
                    DRAVDBFreeResult(res);
                }
                DRAVDBPoolRelease(pool_.get(), db);
            }
            r.at = Clock::now();
            {
                std::lock_guard<std::mutex> g(lock_);
                reads_.push_back(r);
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    const char *name_;
    OwnedPool pool_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Read> reads_;
    std::vector<std::thread> threads_;
};

// A thread that tries to write through a standby pool until stopped: every
// try must fail, before and after a standby under it is promoted.
class StandbyWriter {
public:
    explicit StandbyWriter(std::string note)
        : note_(std::move(note)), pool_(pool_for("target_session_attrs=standby", 1)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~StandbyWriter() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int tries() const { return tries_; }
    int written() const { return written_; }

private:
    void loop() {
        const std::string insert = "INSERT INTO ha_rows (note) VALUES ('" + note_ + "')";
        while (!stop_) {
            if (DRAVDBHandle *db = DRAVDBPoolAcquire(pool_.get(), 2000)) {
                ++tries_;
                if (DRAVDBExecute(db, insert.c_str(), nullptr) == 0) ++written_;
                DRAVDBPoolRelease(pool_.get(), db);
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    std::string note_;
    OwnedPool pool_;
    std::atomic<bool> stop_{false};
    std::atomic<int> tries_{0}, written_{0};
    std::thread thread_;
};

// Reads per node of those answered in [from, to).
std::map<int, int> per_node(const std::vector<Read> &reads, Clock::time_point from, Clock::time_point to) {
    std::map<int, int> n;
    for (const Read &r : reads)
        if (r.at >= from && r.at < to && r.node >= 0) ++n[r.node];
    return n;
}

std::string describe(const std::map<int, int> &n) {
    std::string out;
    for (const auto &[node, count] : n)
        out += (out.empty() ? "" : ", ") + ha().name(node) + " " + std::to_string(count);
    return out.empty() ? "none" : out;
}

// The figures of this file's scenarios, in the order they ran, for the
// results file.
std::vector<std::string> &results() {
    static std::vector<std::string> lines;
    return lines;
}

// Writes this file's section of the results file (DRAVDB_HA_RESULTS).
void write_results() {
    if (results().empty()) return;
    std::string section =
        "## Reads that follow the roles\n\n"
        "Two readers on a read-only pool and two on a prefer-standby pool (two connections each, "
        "`load_balance_hosts=random`, a maximum lifetime of 3 s), a standby pool that tries to "
        "write, synchronous mode; `tests/ha/routing_test.cpp`.\n\n| scenario | figures |\n|---|---|\n";
    for (const std::string &line : results()) section += line + "\n";
    dravdb_test::write_ha_results_section(section);
}

class Environment : public ::testing::Environment {
public:
    void TearDown() override { write_results(); }
};
[[maybe_unused]] ::testing::Environment *const g_results = ::testing::AddGlobalTestEnvironment(new Environment);

class HaRouting : public ::testing::Test {
protected:
    void SetUp() override {
        HA_REQUIRE();
        ASSERT_TRUE(ha().set_synchronous(true)) << ha().error();
        ASSERT_EQ(ha().query(ha().leader(),
                             "CREATE TABLE IF NOT EXISTS ha_rows (id bigserial PRIMARY KEY, note text NOT NULL)", true),
                  "");
    }
};

// A fault under the readers: they read for a while, fault() makes a new
// leader and returns it (-1 on failure), they read on until every node
// streams again, and a little longer.
struct Fault {
    const char *name;
    int (*fault)(int leader);
};

class HaRoutingFault : public HaRouting, public ::testing::WithParamInterface<Fault> {};

TEST_P(HaRoutingFault, ReadsFollowTheRolesAndAStandbyPoolNeverWrites) {
    const Fault &f = GetParam();
    const int old = ha().leader();
    ASSERT_GE(old, 0) << ha().describe();
    const std::string note = "standby pool " + dravdb_test::random_hex(4);
    Readers read_only("read-only", "target_session_attrs=read-only", 2);
    Readers prefer("prefer-standby", "target_session_attrs=prefer-standby", 2);
    StandbyWriter writer(note);

    const auto began = Clock::now();
    std::this_thread::sleep_for(4s);
    const auto fault_at = Clock::now();
    const int to = f.fault(old);
    const auto leader_up = Clock::now();
    if (to < 0) {
        read_only.stop();
        prefer.stop();
        writer.stop();
        FAIL() << f.name << ": no new leader: " << ha().error() << "\n" << ha().describe() << "\n" << ha().log_tails();
    }
    const bool streaming = ha().wait_streaming(PatroniCluster::kStreamWait);
    const auto rejoined = Clock::now();
    std::this_thread::sleep_for(std::max<Clock::duration>(6s, leader_up + kPreferStandbyWindow - rejoined));
    const auto ended = Clock::now();
    read_only.stop();
    prefer.stop();
    writer.stop();
    dravdb_test::take_log_texts();
    ASSERT_TRUE(streaming) << ha().describe() << "\n" << ha().log_tails();

    std::string figures = std::string(f.name) + ": new leader " + ms(leader_up - fault_at) + " ms after the fault";
    for (const Readers *r : {&read_only, &prefer}) {
        SCOPED_TRACE(r->name());
        const std::vector<Read> reads = r->reads();
        // Before the fault: two standbys, each with at least a third.
        const std::map<int, int> before = per_node(reads, began + 1s, fault_at);
        int total = 0;
        for (const auto &[node, n] : before) total += n;
        EXPECT_EQ(before.count(old), 0u) << describe(before);
        for (int node = 0; node < PatroniCluster::kNodes; ++node) {
            if (node == old) continue;
            EXPECT_GE(before.count(node) ? before.at(node) * 3 : 0, total) << describe(before);
        }
        // After the window no read on a primary, and a failed read is
        // counted apart.
        const auto window = r == &read_only ? kReadOnlyWindow : kPreferStandbyWindow;
        int on_primary = 0, late_on_primary = 0, failed = 0;
        Clock::time_point last_on_primary = fault_at;
        for (const Read &x : reads) {
            if (x.at < fault_at) continue;
            failed += x.node < 0;
            if (!x.on_primary || x.node < 0) continue;
            ++on_primary;
            last_on_primary = std::max(last_on_primary, x.at);
            late_on_primary += x.at >= leader_up + window;
        }
        EXPECT_EQ(late_on_primary, 0) << "reads on a primary more than " << ms(window) << " ms after the new leader";
        // At the end every standby serves reads again: each connection
        // was renewed since the old leader came back.
        const std::map<int, int> after = per_node(reads, ended - 4s, ended);
        for (int node = 0; node < PatroniCluster::kNodes; ++node) {
            if (node == to) continue;
            EXPECT_GT(after.count(node), 0u) << "the standby " << ha().name(node) << ": " << describe(after);
        }
        const std::string last = on_primary == 0               ? ""
                                 : last_on_primary < leader_up ? " (all before the new leader was up)"
                                                               : " (the last " + ms(last_on_primary - leader_up) +
                                                                     " ms after the new leader was up)";
        figures += "; " + std::string(r->name()) + ": before the fault " + describe(before) +
                   ", on a primary after it " + std::to_string(on_primary) + last + ", " +
                   std::to_string(late_on_primary) + " later than " + ms(window) + " ms, " + std::to_string(failed) +
                   " failed, at the end " + describe(after);
    }
    EXPECT_GT(writer.tries(), 0);
    EXPECT_EQ(writer.written(), 0) << "a standby pool wrote";
    EXPECT_EQ(ha().query(to, "SELECT count(*) FROM ha_rows WHERE note = '" + note + "'", true), "0");
    figures += "; the standby pool tried " + std::to_string(writer.tries()) + " writes, " +
               std::to_string(writer.written()) + " written; old leader streams " + ms(rejoined - fault_at) +
               " ms after the fault";
    figure("ha routing, " + figures);
    results().push_back("| " + std::string(f.name) + " | " + figures.substr(figures.find(':') + 2) + " |");
}

INSTANTIATE_TEST_SUITE_P(Faults, HaRoutingFault,
                         ::testing::Values(Fault{"switchover", [](int) { return ha().switchover(); }},
                                           Fault{"leader PostgreSQL SIGKILL",
                                                 [](int leader) {
                                                     if (!ha().kill_postgres(leader)) return -1;
                                                     return ha().wait_for_leader(PatroniCluster::kLeaderWait, leader);
                                                 }}),
                         [](const ::testing::TestParamInfo<Fault> &info) {
                             return std::string(info.param.name[0] == 's' ? "Switchover" : "LeaderKill");
                         });

// A write on the primary, then a read on a standby: a plain acquire may
// find a standby that has not replayed the commit yet (synchronous mode
// waits for its flush, not its replay, and these commits do not wait at
// all: synchronous_commit off leaves the commit's record in the primary's
// buffers for a moment); DRAVDBPoolAcquireAfter with the commit's position
// finds one that has, every time.  A standby has no position of its own.
TEST_F(HaRouting, AReadAfterACommitsPositionSeesTheWrite) {
    OwnedPool writes(pool_for("target_session_attrs=read-write", 1));
    OwnedPool reads(pool_for("target_session_attrs=standby", 2));
    constexpr int kWrites = 30;
    int missed_plain = 0, missed_after = 0;
    Clock::duration waited{};
    const std::string note = "read your writes " + dravdb_test::random_hex(4);
    for (int i = 0; i < kWrites; ++i) {
        const std::string mine = note + " " + std::to_string(i);
        char position[32] = "";
        {
            DRAVDBHandle *db = DRAVDBPoolAcquire(writes.get(), 5000);
            ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
            const std::string write =
                "BEGIN; SET LOCAL synchronous_commit = off; INSERT INTO ha_rows (note) VALUES ('" + mine + "'); COMMIT";
            ASSERT_EQ(DRAVDBExecute(db, write.c_str(), nullptr), 0) << DRAVDBErrorGet(db);
            ASSERT_EQ(DRAVDBCommitPosition(db, position, sizeof position), 0) << DRAVDBErrorGet(db);
            DRAVDBPoolRelease(writes.get(), db);
        }
        const std::string seen = "SELECT count(*) FROM ha_rows WHERE note = '" + mine + "'";
        auto count_on = [&](DRAVDBHandle *db) {
            DRAVDBResult *r = nullptr;
            if (DRAVDBExecute(db, seen.c_str(), &r) != 0) return std::string("ERROR ") + DRAVDBErrorGet(db);
            std::string n = DRAVDBFetchFieldByIndex(r, 0, 0);
            DRAVDBFreeResult(r);
            return n;
        };
        DRAVDBHandle *plain = DRAVDBPoolAcquire(reads.get(), 5000);
        ASSERT_NE(plain, nullptr) << DRAVDBConnectErrorGet();
        missed_plain += count_on(plain) != "1";
        if (i == 0) {
            char none[32];
            EXPECT_EQ(DRAVDBCommitPosition(plain, none, sizeof none), -1) << "a standby's own position";
            EXPECT_STREQ(DRAVDBErrorSQLState(plain), "55000");
        }
        DRAVDBPoolRelease(reads.get(), plain);
        const auto asked = Clock::now();
        DRAVDBHandle *after = DRAVDBPoolAcquireAfter(reads.get(), position, 5000);
        waited += Clock::now() - asked;
        ASSERT_NE(after, nullptr) << DRAVDBConnectErrorGet();
        const std::string n = count_on(after);
        missed_after += n != "1";
        EXPECT_EQ(n, "1") << "after " << position;
        DRAVDBPoolRelease(reads.get(), after);
    }
    const std::string figures = "a plain standby read right after the commit missed it " +
                                std::to_string(missed_plain) + " of " + std::to_string(kWrites) +
                                " times, a read after DRAVDBPoolAcquireAfter " + std::to_string(missed_after) +
                                " times (" + ms(waited / kWrites) + " ms waited on average)";
    figure("ha read your writes: " + figures);
    results().push_back("| read your writes | " + figures + " |");
    dravdb_test::take_log_texts();
}

}  // namespace
