// SPDX-License-Identifier: MIT
// Writes through the library's pool transactions while the Patroni
// cluster fails over, in synchronous mode: a switchover and a SIGKILL of
// the leader's PostgreSQL, with 8 writers (4 through the C++
// Pool::transaction, 4 through DRAVDBPoolTransaction, each with a 30 s
// deadline) that insert one unique key per transaction.  Afterwards the
// new leader is asked for every key: no write is given up, no
// acknowledged write is lost and none is there twice; a write in doubt
// may be there or not and is counted apart.  The figures go to the log as
// "figure:" lines and, when DRAVDB_HA_RESULTS names a file, into a small
// Markdown table there.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dravdb.hpp"
#include "patroni.h"
#include "sweep.h"

using dravdb_test::PatroniCluster;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

PatroniCluster &ha() { return PatroniCluster::instance(); }

constexpr int kWriters = 8;  // the first half through the C++ layer
constexpr int kDeadlineMs = 30000;

// What the writers saw.
struct Tally {
    std::mutex lock;
    std::vector<std::string> acknowledged;  // committed, as the call said
    std::vector<std::string> in_doubt;      // -2, InDoubt
    std::vector<std::string> given_up;      // -1, Error: "key: reason"
    std::atomic<int> done{0};               // outcomes so far

    void add(std::vector<std::string> &to, std::string what) {
        std::lock_guard<std::mutex> g(lock);
        to.push_back(std::move(what));
        ++done;
    }
};

int insert_key(DRAVDBHandle *db, void *ctx) {
    const char *values[] = {static_cast<const std::string *>(ctx)->c_str()};
    return DRAVDBExecuteParams(db, "INSERT INTO ha_writes (k) VALUES ($1)", 1, values, nullptr, nullptr) == 0 ? 0 : -1;
}

// One writer: a unique key per transaction until stop.
void write(int id, const std::string &run, const std::atomic<bool> &stop, Tally &tally, dravdb::Pool &cpp,
           DRAVDBPool *c) {
    for (int seq = 0; !stop; ++seq) {
        const std::string key = run + "-" + std::to_string(id) + "-" + std::to_string(seq);
        if (id < kWriters / 2) {
            try {
                cpp.transaction([&](dravdb::Database &db) { db.query("INSERT INTO ha_writes (k) VALUES ($1)", key); },
                                std::chrono::milliseconds(kDeadlineMs));
                tally.add(tally.acknowledged, key);
            } catch (const dravdb::InDoubt &) {
                tally.add(tally.in_doubt, key);
            } catch (const dravdb::Error &e) {
                tally.add(tally.given_up, key + ": " + e.what());
            }
        } else {
            std::string k = key;
            switch (DRAVDBPoolTransaction(c, 0, kDeadlineMs, insert_key, &k)) {
            case 0: tally.add(tally.acknowledged, key); break;
            case -2: tally.add(tally.in_doubt, key); break;
            default: tally.add(tally.given_up, key + ": " + DRAVDBConnectErrorGet()); break;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
}

// The rows of the results file, one per scenario run so far.
std::vector<std::string> &result_rows() {
    static std::vector<std::string> rows;
    return rows;
}

// Writes this file's section of the results file (DRAVDB_HA_RESULTS).
void write_results() {
    std::string section =
        "## Writes through a failover\n\n"
        "A three-node Patroni cluster over etcd on loopback, synchronous mode, started by the `ha` tests.\n"
        "8 writers (4 through the C++ `Pool::transaction`, 4 through `DRAVDBPoolTransaction`, pools of 4\n"
        "connections each, a 30 s deadline) insert one unique key per transaction while the cluster\n"
        "fails over; the new leader is then asked for every key.  An in-doubt write may be there or not.\n\n"
        "| scenario | new leader after | writes acknowledged | given up | acknowledged lost | duplicates | in "
        "doubt (there / not there) |\n"
        "|---|---|---|---|---|---|---|\n";
    for (const std::string &row : result_rows()) section += row + "\n";
    dravdb_test::write_ha_results_section(section);
}

class HaWrites : public ::testing::Test {
protected:
    void SetUp() override {
        HA_REQUIRE();
        ASSERT_TRUE(ha().set_synchronous(true)) << ha().error();
        dravdb_test::PgConnPtr c(PQconnectdb(ha().conninfo().c_str()));
        ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << dravdb_test::pg_error(c.get());
        ASSERT_EQ(dravdb_test::pg_exec(c.get(), "CREATE TABLE IF NOT EXISTS ha_writes (k text NOT NULL)"), "");
    }

    // Runs the writers, makes the fault once they have written for a
    // while, lets them write on the new leader, and counts.  fault
    // returns the new leader, or -1.
    void run_through(const std::string &scenario, const std::function<int(int old)> &fault) {
        const int old = ha().leader();
        ASSERT_GE(old, 0) << ha().describe();
        const std::string run = dravdb_test::random_hex(6);
        const std::string conninfo = ha().conninfo();
        dravdb::Pool cpp(conninfo, kWriters / 2, dravdb::Login{nullptr, "", nullptr});
        DRAVDBPool *c = DRAVDBPoolCreate(nullptr, "", nullptr, conninfo.c_str(), kWriters / 2);
        ASSERT_NE(c, nullptr);
        Tally tally;
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back(write, w, std::cref(run), std::cref(stop), std::ref(tally), std::ref(cpp), c);

        const bool warmed = dravdb_test::wait_until([&] { return tally.done >= 200; }, 20s);
        const auto began = Clock::now();
        const int to = warmed ? fault(old) : -1;
        const long long failed_over =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        // Writes go on until a good number of them came after the new
        // leader took over.
        const int at_fault = tally.done;
        const bool wrote_after = to >= 0 && dravdb_test::wait_until([&] { return tally.done >= at_fault + 400; }, 40s);
        stop = true;
        for (auto &t : writers) t.join();
        DRAVDBPoolDestroy(c);
        ASSERT_TRUE(warmed) << "the writers did not get going: " << ha().describe();
        ASSERT_GE(to, 0) << ha().error() << "\n" << ha().describe() << "\n" << ha().log_tails();
        EXPECT_TRUE(wrote_after) << "the writers did not write on the new leader";

        // Every key the new leader has, and how often.
        const std::string listed = ha().query(to, "SELECT k FROM ha_writes WHERE k LIKE '" + run + "-%'", true);
        ASSERT_EQ(listed.rfind("ERROR", 0), std::string::npos) << listed;
        std::map<std::string, int> there;
        std::istringstream lines(listed);
        for (std::string k; std::getline(lines, k);)
            if (!k.empty()) ++there[k];
        int lost = 0, duplicates = 0, doubt_there = 0;
        for (const std::string &k : tally.acknowledged) lost += there.count(k) == 0;
        for (const auto &[k, n] : there) duplicates += n > 1;
        for (const std::string &k : tally.in_doubt) doubt_there += there.count(k) == 1;
        const int doubt_missing = static_cast<int>(tally.in_doubt.size()) - doubt_there;
        const int given_up = static_cast<int>(tally.given_up.size());
        EXPECT_EQ(given_up, 0) << (given_up ? tally.given_up.front() : "");
        EXPECT_EQ(lost, 0) << "acknowledged writes missing on the new leader";
        EXPECT_EQ(duplicates, 0);

        const std::string acked = std::to_string(tally.acknowledged.size());
        dravdb_test::figure("ha writes, " + scenario + ", synchronous mode: new leader in " +
                            std::to_string(failed_over) + " ms; " + acked + " acknowledged, " +
                            std::to_string(given_up) + " given up, " + std::to_string(lost) + " lost, " +
                            std::to_string(duplicates) + " duplicates, " + std::to_string(tally.in_doubt.size()) +
                            " in doubt (" + std::to_string(doubt_there) + " there)");
        result_rows().push_back("| " + scenario + " | " + std::to_string(failed_over) + " ms | " + acked + " | " +
                                std::to_string(given_up) + " | " + std::to_string(lost) + " | " +
                                std::to_string(duplicates) + " | " + std::to_string(tally.in_doubt.size()) + " (" +
                                std::to_string(doubt_there) + " / " + std::to_string(doubt_missing) + ") |");
        write_results();
        // The old leader follows again before the next test.
        EXPECT_TRUE(ha().wait_streaming(PatroniCluster::kStreamWait)) << ha().describe();
    }
};

}  // namespace

TEST_F(HaWrites, ASwitchoverLosesNoWrite) {
    run_through("switchover", [](int) { return ha().switchover(); });
}

TEST_F(HaWrites, ALeaderKillLosesNoAcknowledgedWrite) {
    run_through("leader PostgreSQL SIGKILL", [](int old) {
        if (!ha().kill_postgres(old)) return -1;
        return ha().wait_for_leader(PatroniCluster::kLeaderWait, old);
    });
}
