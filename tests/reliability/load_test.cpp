// SPDX-License-Identifier: MIT
// Concurrency and load: eight threads, each with a handle of its own,
// insert 10 000 rows each into one table of either engine, in transactions
// of 500 rows.  On SQLite the writers meet on the file's lock and the busy
// timeout serialises them.  Every row must arrive
// exactly once, no call may fail, and the handles must give back every
// block they took.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "reliability.h"

using namespace rel;

namespace {

constexpr int kThreads = 8;
constexpr int kRowsPerThread = 10000;
constexpr int kRowsPerTransaction = 500;

// What the threads did wrong, with the first message of each kind.
struct Trouble {
    std::atomic<long> failed_calls{0};
    std::string first;
    std::mutex lock;
    void note(DRAVDBHandle *db, const std::string &what) {
        if (failed_calls++ == 0) {
            std::lock_guard<std::mutex> g(lock);
            first = what + ": " + (db ? DRAVDBErrorGet(db) : "no handle");
        }
    }
};

// One writer: its own connection, its rows in transactions, each row
// built from a template so that escaping runs under load as well.
void write_rows(const dravdb_test::Login &login, const std::string &table, int thread, Trouble &trouble) {
    Db db(DRAVDBConnect(login.h(), login.u(), login.p(), login.dbname.c_str()));
    if (!db) {
        trouble.note(nullptr, "connect");
        return;
    }
    const std::string tmpl =
        "INSERT INTO " + table + " (thread, seq, payload) VALUES (@DRAV:INT, @DRAV:INT, '@DRAV:VAR')";
    const int type = DRAVDBDatabaseTypeGet(db.get());
    for (int first = 0; first < kRowsPerThread; first += kRowsPerTransaction) {
        if (DRAVDBTransBegin(db.get()) != 0) trouble.note(db.get(), "begin");
        for (int seq = first; seq < first + kRowsPerTransaction; ++seq) {
            std::string payload = "t";
            payload += std::to_string(thread) + "'s row " + std::to_string(seq);
            char *sql = DRAVDBEscapeStringEX3(type, tmpl.c_str(), thread, seq, payload.c_str());
            if (!sql || DRAVDBExecute(db.get(), sql, nullptr) != 0) trouble.note(db.get(), "insert");
            std::free(sql);
        }
        if (DRAVDBTransCommit(db.get()) != 0) trouble.note(db.get(), "commit");
    }
}

// The writers and the check of what arrived, on the engine context's
// database (an SQLite file, the test server's database).
using Load = dravdb_test::EngineTest;

TEST_P(Load, EightWritersIntoOneTable) {
    const std::string table = "load_rows";
    const char *const engine_name = engine().name;
    const dravdb_test::Login &login = login_;
    exec("DROP TABLE IF EXISTS " + table);
    exec("CREATE TABLE " + table + " (thread INTEGER, seq INTEGER, payload TEXT)");
    // The C library keeps the stacks of finished threads, with blocks of
    // their thread-local state, for the next threads: one round of
    // connect-and-close threads fills that cache before anything is
    // counted.
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            Db db(connect());
            scalar(db.get(), "SELECT 1");
        });
    for (auto &t : threads) t.join();
    threads.clear();

    dravdb_test::clear_logs();
    const long live = alloc::live();
    Trouble trouble;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(write_rows, std::cref(login), std::cref(table), t, std::ref(trouble));
    for (auto &t : threads) t.join();
    threads.clear();
    EXPECT_EQ(trouble.failed_calls.load(), 0) << trouble.first;
    EXPECT_TRUE(dravdb_test::take_log_texts().empty());
    if (alloc::counts_live()) {
        EXPECT_EQ(alloc::live(), live) << "the writers' handles left blocks behind";
    }

    Db db(connect());
    ASSERT_TRUE(db);
    const long long expected = static_cast<long long>(kThreads) * kRowsPerThread;
    const long long rows = count_rows(db.get(), table);
    // Every (thread, seq) pair once, each payload as written.
    const long long distinct =
        std::stoll(scalar(db.get(), "SELECT count(*) FROM (SELECT DISTINCT thread, seq FROM " + table + ") AS d"));
    const std::string bad_payloads =
        scalar(db.get(), "SELECT count(*) FROM " + table +
                             " WHERE payload <> 't' || CAST(thread AS TEXT) || '''s row ' || CAST(seq AS TEXT)");
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(distinct, expected);
    EXPECT_EQ(bad_payloads, "0");
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(count_rows(db.get(), table, "thread = " + std::to_string(t)), kRowsPerThread) << "thread " << t;
    figure(std::string("load: ") + engine_name + ": " + std::to_string(rows) + " rows from " +
           std::to_string(kThreads) + " threads, " + std::to_string(expected - distinct) + " lost, " +
           std::to_string(trouble.failed_calls.load()) + " failed calls");
    exec(db.get(), "DROP TABLE " + table);
}

// No prefix: the runs that pick the load tests by name ask for Load.*.
INSTANTIATE_TEST_SUITE_P(, Load, ::testing::ValuesIn(dravdb_test::all_engines()), dravdb_test::engine_test_name);

}  // namespace
