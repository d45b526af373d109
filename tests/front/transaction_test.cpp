// SPDX-License-Identifier: MIT
// Transactions begun with modes (DRAVDBTransBeginWith) and the pool's
// transactions (DRAVDBPoolTransaction) on both engines: what each mode
// makes of the transaction, the combinations refused before anything is
// sent, SQLite's query_only undone however its transaction ends and its
// write lock taken at the begin; a pool transaction's outcomes, what it
// runs again and what not (a commit in doubt), its deadline, and writers
// that contend for the same rows and all commit.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "engine.h"
#include "pgserver.h"

using namespace dravdb_test;
using Clock = std::chrono::steady_clock;

namespace {

class Transactions : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        if (sqlite()) exec("PRAGMA journal_mode = WAL");
        exec("DROP TABLE IF EXISTS tx_rows");
        exec("CREATE TABLE tx_rows (k integer, note text)");
        clear_logs();
    }
    void TearDown() override {
        if (db_) DRAVDBExecute(db_, "DROP TABLE IF EXISTS tx_rows", nullptr);
        EngineTest::TearDown();
    }
    DRAVDBPool *make_pool(int max) const {
        return DRAVDBPoolCreate(login_.h(), login_.u(), login_.p(), login_.d(), max);
    }
    // A second connection to an SQLite file that does not wait for a busy
    // one.
    DRAVDBHandle *impatient() const { return DRAVDBConnectURI(("file:" + login_.dbname + "?busy_timeout=0").c_str()); }
    std::string one(DRAVDBHandle *db, const std::string &sql) const {
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return "ERROR " + std::string(DRAVDBErrorSQLState(db));
        std::string v = DRAVDBFetchFieldByIndex(r, 0, 0) ? DRAVDBFetchFieldByIndex(r, 0, 0) : "";
        DRAVDBFreeResult(r);
        return v;
    }
    int rows(const std::string &where = "") const {
        return std::stoi(one(db_, "SELECT count(*) FROM tx_rows" + where));
    }
};

// What fn does on each run of a pool transaction, by script.
struct Script {
    std::vector<std::string> statements;  // run in order; the first failure makes fn return -1
    int ask = 0;                          // returned when every statement ran
    int runs = 0;
};

int run_script(DRAVDBHandle *db, void *ctx) {
    auto *s = static_cast<Script *>(ctx);
    ++s->runs;
    for (const std::string &sql : s->statements)
        if (DRAVDBExecute(db, sql.c_str(), nullptr) != 0) return -1;
    return s->ask;
}

}  // namespace

// Every mode on both engines: accepted ones begin a transaction with the
// isolation, read-only and deferrable settings asked for (SQLite: a
// read-only one refuses writes, as PostgreSQL's does, with 25006), and
// the end of it, by commit or rollback, leaves nothing of the mode behind;
// refused ones send nothing.
TEST_P(Transactions, ModesBeginWhatWasAskedAndRefusedOnesSendNothing) {
    struct Case {
        int flags;
        bool accepted;
        const char *isolation;  // PostgreSQL's transaction_isolation
        bool read_only;
        bool deferrable;  // PostgreSQL's
    } cases[] = {
        {0, true, "read committed", false, false},
        {DRAVDB_TX_READ_COMMITTED, true, "read committed", false, false},
        {DRAVDB_TX_REPEATABLE_READ, true, "repeatable read", false, false},
        {DRAVDB_TX_SERIALIZABLE | DRAVDB_TX_READ_ONLY | DRAVDB_TX_DEFERRABLE, true, "serializable", true, true},
        {DRAVDB_TX_IMMEDIATE, true, "read committed", false, false},
        {DRAVDB_TX_EXCLUSIVE | DRAVDB_TX_READ_ONLY, true, "read committed", true, false},
        {DRAVDB_TX_IMMEDIATE | DRAVDB_TX_DEFERRABLE, true, "read committed", false, true},
        {DRAVDB_TX_READ_COMMITTED | DRAVDB_TX_SERIALIZABLE, false, "", false, false},
        {DRAVDB_TX_REPEATABLE_READ | DRAVDB_TX_SERIALIZABLE | DRAVDB_TX_READ_ONLY, false, "", false, false},
        {DRAVDB_TX_IMMEDIATE | DRAVDB_TX_EXCLUSIVE, false, "", false, false},
        {0x40, false, "", false, false},
        {DRAVDB_TX_ATTEMPTS(2), false, "", false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        const bool by_commit = n++ % 2 == 0;
        if (!c.accepted) {
            EXPECT_EQ(DRAVDBTransBeginWith(db_, c.flags), -1);
            EXPECT_STREQ(DRAVDBErrorSQLState(db_), "HY024");
            EXPECT_NE(std::string(DRAVDBErrorGet(db_)), "");
            EXPECT_EQ(DRAVDBTransActive(db_), 0) << "nothing was sent";
            continue;
        }
        ASSERT_EQ(DRAVDBTransBeginWith(db_, c.flags), 0) << DRAVDBErrorGet(db_);
        EXPECT_EQ(DRAVDBTransActive(db_), 1);
        if (sqlite()) {
            EXPECT_EQ(one(db_, "PRAGMA query_only"), c.read_only ? "1" : "0");
        } else {
            EXPECT_EQ(one(db_, "SHOW transaction_isolation"), c.isolation);
            EXPECT_EQ(one(db_, "SHOW transaction_read_only"), c.read_only ? "on" : "off");
            EXPECT_EQ(one(db_, "SHOW transaction_deferrable"), c.deferrable ? "on" : "off");
        }
        const int wrote = DRAVDBExecute(db_, "INSERT INTO tx_rows VALUES (1, 'mode')", nullptr);
        EXPECT_EQ(wrote, c.read_only ? -1 : 0);
        if (c.read_only) {
            EXPECT_STREQ(DRAVDBErrorSQLState(db_), "25006");
        }
        if (by_commit && !(c.read_only && !sqlite())) {
            EXPECT_EQ(DRAVDBTransCommit(db_), 0) << DRAVDBErrorGet(db_);
        } else {
            EXPECT_EQ(DRAVDBTransRollback(db_), 0) << DRAVDBErrorGet(db_);
        }
        EXPECT_EQ(DRAVDBTransActive(db_), 0);
        EXPECT_EQ(one(db_, sqlite() ? "PRAGMA query_only" : "SHOW transaction_read_only"), sqlite() ? "0" : "off");
        EXPECT_EQ(DRAVDBExecute(db_, "DELETE FROM tx_rows", nullptr), 0) << "writes work again";
    }
    EXPECT_EQ(DRAVDBTransBeginWith(nullptr, 0), -1);
    take_logs();
}

// SQLite's read-only transaction turns query_only off at its end whatever
// ends it: a commit that fails and leaves it open keeps it on until the
// rollback, a pool's release rolls back an open one, and a COMMIT of the
// caller's own is undone at the release.  One that the caller had set on
// stays on.
TEST_P(Transactions, SqliteReadOnlyEndsWithItsTransactionHoweverItEnds) {
    if (!sqlite()) GTEST_SKIP() << "query_only is SQLite's";
    exec("INSERT INTO tx_rows VALUES (1, 'a'), (2, 'b')");
    ASSERT_EQ(DRAVDBTransBeginWith(db_, DRAVDB_TX_READ_ONLY), 0);
    DRAVDBResult *stream = nullptr;
    ASSERT_EQ(DRAVDBExecuteStream(db_, "SELECT k FROM tx_rows", 0, nullptr, nullptr, &stream), 0);
    EXPECT_EQ(DRAVDBTransCommit(db_), -1) << "the stream holds the connection";
    DRAVDBFreeResult(stream);
    EXPECT_EQ(DRAVDBTransActive(db_), 1);
    EXPECT_EQ(one(db_, "PRAGMA query_only"), "1");
    EXPECT_EQ(DRAVDBTransRollback(db_), 0);
    EXPECT_EQ(one(db_, "PRAGMA query_only"), "0");

    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    for (const char *ending : {"", "COMMIT"}) {
        SCOPED_TRACE(std::string("ended by \"") + ending + "\"");
        DRAVDBHandle *a = DRAVDBPoolAcquire(pool, 1000);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(DRAVDBTransBeginWith(a, DRAVDB_TX_READ_ONLY), 0);
        if (*ending) {
            ASSERT_EQ(DRAVDBExecute(a, ending, nullptr), 0);
        }
        DRAVDBPoolRelease(pool, a);
        DRAVDBHandle *b = DRAVDBPoolAcquire(pool, 1000);
        ASSERT_EQ(b, a) << "a pool of one hands out the same connection";
        EXPECT_EQ(one(b, "PRAGMA query_only"), "0");
        EXPECT_EQ(DRAVDBExecute(b, "INSERT INTO tx_rows VALUES (3, 'c')", nullptr), 0);
        DRAVDBPoolRelease(pool, b);
    }
    DRAVDBPoolDestroy(pool);

    exec("PRAGMA query_only = 1");
    ASSERT_EQ(DRAVDBTransBeginWith(db_, DRAVDB_TX_READ_ONLY), 0);
    EXPECT_EQ(DRAVDBTransCommit(db_), 0);
    EXPECT_EQ(one(db_, "PRAGMA query_only"), "1") << "the caller's own setting stays";
    exec("PRAGMA query_only = 0");
}

// On SQLite, IMMEDIATE and EXCLUSIVE take the write lock at the begin, and
// so do a pool transaction that may write and a bulk load outside a
// transaction: another writer finds the file busy at once.  A plain
// BEGIN and a read-only pool transaction take none.
TEST_P(Transactions, SqliteWriteLockIsTakenAtTheBegin) {
    if (!sqlite()) GTEST_SKIP() << "the write lock is SQLite's";
    DRAVDBHandle *other = impatient();
    ASSERT_NE(other, nullptr) << DRAVDBConnectErrorGet();
    const auto other_writes = [&] {
        const bool wrote = DRAVDBExecute(other, "INSERT INTO tx_rows VALUES (9, 'other')", nullptr) == 0;
        if (!wrote) {
            EXPECT_STREQ(DRAVDBErrorSQLState(other), "40001");
        }
        return wrote;
    };
    for (int flags : {0, DRAVDB_TX_IMMEDIATE, DRAVDB_TX_EXCLUSIVE}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        ASSERT_EQ(DRAVDBTransBeginWith(db_, flags), 0);
        EXPECT_EQ(other_writes(), flags == 0);
        EXPECT_EQ(DRAVDBTransRollback(db_), 0);
    }

    const char *columns[] = {"k", "note"};
    DRAVDBBulk *load = DRAVDBBulkBegin(db_, "tx_rows", 2, columns);
    ASSERT_NE(load, nullptr) << DRAVDBErrorGet(db_);
    EXPECT_FALSE(other_writes()) << "a load outside a transaction holds the lock from its begin";
    const char *row[] = {"1", "loaded"};
    EXPECT_EQ(DRAVDBBulkRow(load, row, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(load), 1);
    EXPECT_EQ(DRAVDBTransActive(db_), 0) << "the load's own transaction is over";
    EXPECT_TRUE(other_writes());

    DRAVDBPool *pool = make_pool(1);
    ASSERT_NE(pool, nullptr);
    struct Probe {
        DRAVDBHandle *other;
        bool wrote;
    };
    for (int flags : {0, DRAVDB_TX_READ_ONLY}) {
        SCOPED_TRACE("pool flags " + std::to_string(flags));
        Probe p{other, false};
        const int rc = DRAVDBPoolTransaction(
            pool, flags, 5000,
            [](DRAVDBHandle *, void *ctx) {
                auto *q = static_cast<Probe *>(ctx);
                q->wrote = DRAVDBExecute(q->other, "INSERT INTO tx_rows VALUES (9, 'other')", nullptr) == 0;
                return 0;
            },
            &p);
        EXPECT_EQ(rc, 0) << DRAVDBConnectErrorGet();
        EXPECT_EQ(p.wrote, flags == DRAVDB_TX_READ_ONLY);
    }
    DRAVDBPoolDestroy(pool);
    DRAVDBClose(other);
    EXPECT_EQ(rows(" WHERE note = 'other'"), 3);
    take_logs();
}

// A pool transaction's outcomes: committed, rolled back on purpose, and
// failures that no other run mends (a missing table, a unique violation,
// a function that fails without a failed call) run once and give their
// SQLSTATE in the thread's connect slot; arguments and flags it cannot
// take run nothing.
TEST_P(Transactions, PoolTransactionOutcomesAndFailuresThatRunOnce) {
    exec("CREATE UNIQUE INDEX IF NOT EXISTS tx_rows_k ON tx_rows (k)");
    exec("INSERT INTO tx_rows VALUES (1, 'there')");
    DRAVDBPool *pool = make_pool(2);
    ASSERT_NE(pool, nullptr);
    struct Case {
        const char *name;
        Script script;
        int flags;
        int rc;
        const char *sqlstate;
        int runs;
        int kept;  // rows with note 'new' afterwards
    } cases[] = {
        {"commits", {{"INSERT INTO tx_rows VALUES (2, 'new')"}, 0, 0}, 0, 0, "", 1, 1},
        {"rolls back on purpose", {{"INSERT INTO tx_rows VALUES (3, 'new')"}, 1, 0}, 0, 1, "", 1, 1},
        {"missing table",
         {{"INSERT INTO tx_rows VALUES (4, 'new')", "INSERT INTO no_such_table VALUES (1)"}, 0, 0},
         0,
         -1,
         "42P01",
         1,
         1},
        {"unique violation",
         {{"INSERT INTO tx_rows VALUES (5, 'new')", "INSERT INTO tx_rows VALUES (1, 'twice')"}, 0, 0},
         0,
         -1,
         "23505",
         1,
         1},
        {"fails without a failed call", {{"INSERT INTO tx_rows VALUES (6, 'new')"}, -1, 0}, 0, -1, "", 1, 1},
        {"read-only refuses the write",
         {{"INSERT INTO tx_rows VALUES (7, 'new')"}, 0, 0},
         DRAVDB_TX_READ_ONLY,
         -1,
         "25006",
         1,
         1},
        {"flags refused", {{}, 0, 0}, DRAVDB_TX_IMMEDIATE | DRAVDB_TX_EXCLUSIVE, -1, "HY024", 0, 1},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = DRAVDBPoolTransaction(pool, c.flags, 10000, run_script, &c.script);
        EXPECT_EQ(rc, c.rc) << DRAVDBConnectErrorGet();
        EXPECT_STREQ(DRAVDBConnectErrorSQLState(), c.sqlstate);
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), 0);
        EXPECT_EQ(std::string(DRAVDBConnectErrorGet()).empty(), rc >= 0) << DRAVDBConnectErrorGet();
        EXPECT_EQ(c.script.runs, c.runs);
        EXPECT_EQ(rows(" WHERE note = 'new'"), c.kept);
    }
    Script nothing;
    EXPECT_EQ(DRAVDBPoolTransaction(nullptr, 0, 1000, run_script, &nothing), -1);
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "HY009");
    EXPECT_EQ(DRAVDBPoolTransaction(pool, 0, 1000, nullptr, &nothing), -1);
    EXPECT_EQ(DRAVDBPoolTransaction(pool, 0, -1, run_script, &nothing), -1);
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "HY009");
    EXPECT_EQ(nothing.runs, 0);
    DRAVDBPoolDestroy(pool);
    take_logs();
}

// What may pass is run again, after a pause, until it commits once: a
// busy SQLite file at the begin (the pool's connections do not wait, so
// the pool transaction waits the writer out) and a serialization failure
// on PostgreSQL.  What does not pass gives up with the retryable failure
// in the slot: at the deadline (no connection free in a pool whose only
// one is out), or after DRAVDB_TX_ATTEMPTS runs.
TEST_P(Transactions, PoolTransactionRunsAgainWhatMayPassUntilTheDeadline) {
    exec("INSERT INTO tx_rows VALUES (0, 'counter')");
    const std::string dbname = sqlite() ? "file:" + login_.dbname + "?busy_timeout=0" : login_.dbname;
    DRAVDBPool *pool = DRAVDBPoolCreate(login_.h(), login_.u(), login_.p(), dbname.c_str(), 1);
    ASSERT_NE(pool, nullptr);
    struct Contended {
        DRAVDBHandle *other;
        bool sqlite;
        int meddle;  // the runs in which the other connection changes the row in between (PostgreSQL)
        int runs = 0;
    };
    const auto fn = [](DRAVDBHandle *db, void *ctx) {
        auto *c = static_cast<Contended *>(ctx);
        ++c->runs;
        if (DRAVDBExecute(db, "SELECT k FROM tx_rows WHERE note = 'counter'", nullptr) != 0) return -1;
        if (!c->sqlite && c->runs <= c->meddle &&
            DRAVDBExecute(c->other, "UPDATE tx_rows SET k = k + 10 WHERE note = 'counter'", nullptr) != 0)
            return -1;
        return DRAVDBExecute(db, "UPDATE tx_rows SET k = k + 1 WHERE note = 'counter'", nullptr) == 0 ? 0 : -1;
    };
    const int flags = sqlite() ? 0 : DRAVDB_TX_REPEATABLE_READ;
    DRAVDBHandle *other = connect();
    ASSERT_NE(other, nullptr);
    {
        Contended c{other, sqlite(), 1};
        std::thread writer;
        if (sqlite()) {
            exec(other, "BEGIN IMMEDIATE");
            writer = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                exec(other, "COMMIT");
            });
        }
        EXPECT_EQ(DRAVDBPoolTransaction(pool, flags, 20000, fn, &c), 0) << DRAVDBConnectErrorGet();
        if (writer.joinable()) writer.join();
        EXPECT_EQ(c.runs, sqlite() ? 1 : 2) << "SQLite waits at the begin, before fn";
        EXPECT_EQ(one(db_, "SELECT k FROM tx_rows WHERE note = 'counter'"), sqlite() ? "1" : "11");
    }
    {
        // Busy, or a serialization failure, every time: three runs at most.
        Contended c{other, sqlite(), 1000};
        if (sqlite()) exec(other, "BEGIN IMMEDIATE");
        const auto began = Clock::now();
        EXPECT_EQ(DRAVDBPoolTransaction(pool, flags | DRAVDB_TX_ATTEMPTS(3), 20000, fn, &c), -1);
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(10)) << "three runs, not the deadline";
        EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "40001");
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), 1);
        EXPECT_EQ(c.runs, sqlite() ? 0 : 3);
        if (sqlite()) exec(other, "ROLLBACK");
    }
    {
        // The pool's one connection is out: the deadline ends the wait.
        DRAVDBHandle *held = DRAVDBPoolAcquire(pool, 1000);
        ASSERT_NE(held, nullptr);
        Contended c{other, sqlite(), 0};
        const auto began = Clock::now();
        EXPECT_EQ(DRAVDBPoolTransaction(pool, flags, 300, fn, &c), -1);
        EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(250));
        EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "HYT00");
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), 1);
        EXPECT_EQ(c.runs, 0);
        DRAVDBPoolRelease(pool, held);
    }
    DRAVDBClose(other);
    DRAVDBPoolDestroy(pool);
    take_logs();
}

// Writers that contend for the same rows all commit: 8 threads × 250
// transfers between 8 accounts through one pool, on one SQLite file in
// WAL mode (busy files waited out) and on PostgreSQL (row locks waited
// for; the accounts are updated in the order of their ids, as an
// application would to stay clear of deadlocks, which the server finds
// only after its deadlock_timeout).  Every transfer is recorded once and
// the balances keep their sum.
TEST_P(Transactions, ContendingWritersCommitEveryTransfer) {
    constexpr int kThreads = 8, kTransfers = 250, kAccounts = 8;
    exec("DROP TABLE IF EXISTS tx_accounts");
    exec("CREATE TABLE tx_accounts (id integer PRIMARY KEY, balance integer NOT NULL)");
    for (int a = 0; a < kAccounts; ++a) exec("INSERT INTO tx_accounts VALUES (" + std::to_string(a) + ", 1000)");
    DRAVDBPool *pool = make_pool(kThreads);
    ASSERT_NE(pool, nullptr);
    struct Transfer {
        int from, to, thread, n;
    };
    std::atomic<int> given_up{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTransfers; ++i) {
                Transfer tr{(t + i) % kAccounts, (t + 3 * i + 1) % kAccounts, t, i};
                if (tr.to == tr.from) tr.to = (tr.to + 1) % kAccounts;
                const int rc = DRAVDBPoolTransaction(
                    pool, 0, 30000,
                    [](DRAVDBHandle *db, void *ctx) {
                        const auto *x = static_cast<const Transfer *>(ctx);
                        const std::string from = std::to_string(x->from), to = std::to_string(x->to);
                        const std::string note = std::to_string(x->thread) + "/" + std::to_string(x->n);
                        const std::string debit = "UPDATE tx_accounts SET balance = balance - 1 WHERE id = " + from;
                        const std::string credit = "UPDATE tx_accounts SET balance = balance + 1 WHERE id = " + to;
                        const std::string sql[] = {
                            x->from < x->to ? debit : credit,
                            x->from < x->to ? credit : debit,
                            "INSERT INTO tx_rows VALUES (" + std::to_string(x->thread) + ", '" + note + "')",
                        };
                        for (const std::string &s : sql)
                            if (DRAVDBExecute(db, s.c_str(), nullptr) != 0) return -1;
                        return 0;
                    },
                    &tr);
                if (rc != 0) ++given_up;
            }
        });
    for (auto &th : threads) th.join();
    DRAVDBPoolDestroy(pool);
    EXPECT_EQ(given_up, 0);
    EXPECT_EQ(rows(), kThreads * kTransfers);
    EXPECT_EQ(rows(" WHERE k = 5"), kTransfers);
    EXPECT_EQ(one(db_, "SELECT sum(balance) FROM tx_accounts"), std::to_string(kAccounts * 1000));
    exec("DROP TABLE tx_accounts");
    take_logs();
}

// PostgreSQL: a connection lost inside the transaction, before its COMMIT
// was sent, is run again on a fresh connection; one lost while the COMMIT
// was on its way (the server ends the session in a deferred trigger that
// runs at the commit) is not: -2, in doubt, with 08006 in the slot.
TEST_P(Transactions, PostgresLostConnectionsRunAgainUnlessTheCommitWasSent) {
    if (sqlite()) GTEST_SKIP() << "SQLite has no connection to lose";
    exec("DROP TABLE IF EXISTS tx_doubt");
    exec("CREATE TABLE tx_doubt (k integer)");
    exec("CREATE OR REPLACE FUNCTION tx_doubt_end() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NULL; END $$");
    exec("CREATE CONSTRAINT TRIGGER tx_doubt_at_commit AFTER INSERT ON tx_doubt DEFERRABLE INITIALLY DEFERRED "
         "FOR EACH ROW EXECUTE FUNCTION tx_doubt_end()");
    DRAVDBPool *pool = make_pool(2);
    ASSERT_NE(pool, nullptr);
    Script lost_before{{"INSERT INTO tx_rows VALUES (1, 'lost before')"}, 0, 0};
    const int rc = DRAVDBPoolTransaction(
        pool, 0, 20000,
        [](DRAVDBHandle *db, void *ctx) {
            auto *s = static_cast<Script *>(ctx);
            if (run_script(db, ctx) != 0) return -1;
            if (s->runs == 1 && DRAVDBExecute(db, "SELECT pg_terminate_backend(pg_backend_pid())", nullptr) != 0)
                return -1;
            return 0;
        },
        &lost_before);
    EXPECT_EQ(rc, 0) << DRAVDBConnectErrorGet();
    EXPECT_EQ(lost_before.runs, 2);
    EXPECT_EQ(rows(" WHERE note = 'lost before'"), 1);

    Script during{{"INSERT INTO tx_doubt VALUES (1)"}, 0, 0};
    EXPECT_EQ(DRAVDBPoolTransaction(pool, 0, 20000, run_script, &during), -2);
    EXPECT_EQ(during.runs, 1) << "a commit in doubt is never run again";
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "08006");
    EXPECT_EQ(DRAVDBConnectErrorRetryable(), 0);
    EXPECT_NE(std::string(DRAVDBConnectErrorGet()), "");
    DRAVDBPoolDestroy(pool);
    exec("DROP TABLE tx_doubt");
    exec("DROP FUNCTION tx_doubt_end()");
    take_logs();
}

INSTANTIATE_TEST_SUITE_P(Engines, Transactions, testing::ValuesIn(all_engines()), engine_test_name);
