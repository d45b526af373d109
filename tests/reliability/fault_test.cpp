// SPDX-License-Identifier: MIT
// Faults on the real engines.  PostgreSQL: the server restarted and
// stopped under open handles, a held persistent connection's backend
// killed, statements failing inside transactions, the whole query cycle
// through PgBouncer in session and transaction pooling, and a network
// path that goes silent.  SQLite: a
// database locked by another connection for a second, a file that is no
// database, a read-only file, and a file removed while open.  Each fault
// must fail cleanly with the engine's own error text, or be recovered
// from, and leave the data as it was.
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "engine.h"
#include "pgbouncer.h"
#include "reliability.h"
#include "silent.h"

using namespace rel;
namespace fs = std::filesystem;

namespace {

int g_survived = 0;
int g_scenarios = 0;

class FaultTotal : public ::testing::Environment {
public:
    void TearDown() override {
        if (g_scenarios > 0)
            figure("fault scenarios survived: " + std::to_string(g_survived) + " of " + std::to_string(g_scenarios));
    }
};
[[maybe_unused]] ::testing::Environment *const g_fault_env = ::testing::AddGlobalTestEnvironment(new FaultTotal);

// Counts the scenario of the running test; it survived when the test
// recorded no failure.
void count_scenario() {
    if (::testing::Test::IsSkipped()) return;
    ++g_scenarios;
    if (!::testing::Test::HasFailure()) ++g_survived;
}

class Fault : public ::testing::Test {
protected:
    void TearDown() override { count_scenario(); }
};

std::string logs_joined() {
    std::string all;
    for (const auto &l : dravdb_test::take_log_texts()) all += l + "\n";
    return all;
}

// ---- PostgreSQL server faults ---------------------------------------------

class PgFault : public Fault {
protected:
    void SetUp() override {
        PG_REQUIRE();
        if (!pg().managed())
            GTEST_SKIP() << "these scenarios stop and restart the server, which a server named "
                            "by the environment does not allow";
        target_ = pg_target();
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        pg().start();  // whatever the scenario left, the next one has a server
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        dravdb_test::clear_logs();
        Fault::TearDown();
    }
    static PGconn *native(DRAVDBHandle *db) { return static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db)); }

    Login target_;
};

// What a statement on a connection whose server went away reports.
bool lost_server_text(const std::string &e) {
    return contains(e, "terminating connection due to administrator command") ||
           contains(e, "server closed the connection unexpectedly") || contains(e, "no connection to the server");
}

TEST_F(PgFault, RestartedServer) {
    Db plain(target_.connect());
    ASSERT_TRUE(plain);
    DRAVDBHandle *persistent = target_.pconnect();
    ASSERT_NE(persistent, nullptr);
    PGconn *const conn = native(persistent);
    const int old_pid = PQbackendPID(conn);

    ASSERT_TRUE(pg().restart());
    dravdb_test::clear_logs();

    // The plain handle fails with libpq's account of the lost server, and
    // keeps failing cleanly until it is closed.
    EXPECT_LT(DRAVDBExecute(plain.get(), "SELECT 1", nullptr), 0);
    EXPECT_TRUE(lost_server_text(DRAVDBErrorGet(plain.get()))) << DRAVDBErrorGet(plain.get());
    DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
    EXPECT_LT(DRAVDBExecute(plain.get(), "SELECT 1", &r), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(DRAVDBTransBegin(plain.get()), -1);
    plain.reset();

    // The persistent handle is repaired in place by the probe and one reset.
    dravdb_test::clear_logs();
    EXPECT_EQ(target_.pconnect(), persistent);
    EXPECT_EQ(native(persistent), conn) << "the same libpq connection, reset";
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
    EXPECT_NE(PQbackendPID(conn), old_pid);
    EXPECT_EQ(scalar(persistent, "SELECT 40 + 2"), "42");
    const std::string log = logs_joined();
    EXPECT_TRUE(contains(log, "Failed to run PQexec: ")) << log;
    EXPECT_FALSE(contains(log, "Failed to re-connect")) << log;

    Db fresh(target_.connect());
    EXPECT_TRUE(fresh);
    DRAVDBClose(persistent);
}

TEST_F(PgFault, StoppedServer) {
    Db plain(target_.connect());
    ASSERT_TRUE(plain);
    DRAVDBHandle *persistent = target_.pconnect();
    ASSERT_NE(persistent, nullptr);

    ASSERT_TRUE(pg().stop());
    dravdb_test::clear_logs();

    EXPECT_LT(DRAVDBExecute(plain.get(), "SELECT 1", nullptr), 0);
    EXPECT_TRUE(lost_server_text(DRAVDBErrorGet(plain.get()))) << DRAVDBErrorGet(plain.get());
    plain.reset();

    // No server: every persistent connect fails with one line and leaves
    // the slot and the handle empty; each later one tries afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(target_.pconnect(), nullptr);
        EXPECT_EQ(gpPGSQLDBConnect, nullptr);
        EXPECT_EQ(DRAVDBInternalDBHdlGet(persistent), nullptr);
        auto lines = dravdb_test::take_log_texts();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(contains(lines.back(), "Failed to re-connect to " + target_.host + ", user: " + target_.user +
                                               ", db:" + target_.dbname + ". ("))
            << lines.back();
        EXPECT_TRUE(contains(lines.back(), "No such file or directory")) << lines.back();
    }
    EXPECT_EQ(target_.connect(), nullptr);
    const std::string log = logs_joined();
    EXPECT_TRUE(contains(log, "Failed to connect to " + target_.host + ", user: " + target_.user + ", pass:xxx, db:"))
        << log;
    EXPECT_FALSE(contains(log, target_.password)) << "the password reached the log";

    // Back up: both kinds of connect work again at once.
    ASSERT_TRUE(pg().start());
    EXPECT_EQ(target_.pconnect(), persistent);
    EXPECT_EQ(scalar(persistent, "SELECT 'up'"), "up");
    Db again(target_.connect());
    ASSERT_TRUE(again);
    EXPECT_EQ(scalar(again.get(), "SELECT 'up'"), "up");
    DRAVDBClose(persistent);
}

TEST_F(PgFault, TerminatedBackendOfThePersistentConnection) {
    DRAVDBHandle *persistent = target_.pconnect();
    ASSERT_NE(persistent, nullptr);
    PGconn *const conn = native(persistent);
    const int pid = PQbackendPID(conn);
    Db plain(target_.connect());
    ASSERT_TRUE(plain);
    const int plain_pid = PQbackendPID(native(plain.get()));

    // The test role may end its own backends.
    for (int victim : {pid, plain_pid})
        ASSERT_EQ(pg().query("SELECT pg_terminate_backend(" + std::to_string(victim) + ")"), "t");
    for (int i = 0; i < 500 && pg().query("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + std::to_string(pid) +
                                          ", " + std::to_string(plain_pid) + ")") != "0";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dravdb_test::clear_logs();

    EXPECT_EQ(target_.pconnect(), persistent);
    EXPECT_EQ(native(persistent), conn);
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
    EXPECT_NE(PQbackendPID(conn), pid);
    EXPECT_EQ(scalar(persistent, "SELECT 'alive'"), "alive");

    EXPECT_LT(DRAVDBExecute(plain.get(), "SELECT 1", nullptr), 0);
    EXPECT_TRUE(lost_server_text(DRAVDBErrorGet(plain.get()))) << DRAVDBErrorGet(plain.get());
    DRAVDBClose(persistent);
}

// A request that ends inside a failed transaction leaves the persistent
// connection so: the next persistent connect's probe fails, but the status
// is fine, so the connection comes back as it is, and every statement fails
// until its user rolls back.  The probe's failure reaches only the log.
TEST_F(PgFault, PersistentConnectionLeftInAFailedTransaction) {
    DRAVDBHandle *persistent = target_.pconnect();
    ASSERT_NE(persistent, nullptr);
    ASSERT_EQ(DRAVDBTransBegin(persistent), 0);
    EXPECT_LT(DRAVDBExecute(persistent, "SELECT 1/0", nullptr), 0);
    dravdb_test::clear_logs();

    EXPECT_EQ(target_.pconnect(), persistent);
    const std::string log = logs_joined();
    EXPECT_TRUE(contains(log, "Failed to run PQexec: ERROR:  current transaction is aborted")) << log;
    EXPECT_LT(DRAVDBExecute(persistent, "SELECT 1", nullptr), 0);
    EXPECT_TRUE(contains(DRAVDBErrorGet(persistent), "current transaction is aborted")) << DRAVDBErrorGet(persistent);
    EXPECT_EQ(DRAVDBTransRollback(persistent), 0);
    EXPECT_EQ(scalar(persistent, "SELECT 'clean'"), "clean");
    DRAVDBClose(persistent);
}

// ---- Statements failing inside transactions -------------------------------

// One body on both engines; a table of one kept row.
class TransactionFault : public dravdb_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        exec("DROP TABLE IF EXISTS tx");
        exec("CREATE TABLE tx (id INTEGER PRIMARY KEY, v TEXT)");
        exec("INSERT INTO tx VALUES (1, 'kept')");
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        count_scenario();
        EngineTest::TearDown();
    }
    std::string error() const { return DRAVDBErrorGet(db_); }
};

TEST_P(TransactionFault, FailedStatementThenRollback) {
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO tx VALUES (2, 'in the transaction')");
    EXPECT_LT(DRAVDBExecute(db_, "INSERT INTO tx VALUES (1, 'duplicate')", nullptr), 0);
    if (engine().failed_statement_aborts_transaction) {
        EXPECT_TRUE(contains(error(), "duplicate key value violates unique constraint")) << error();
        // The server aborted the whole transaction.
        EXPECT_LT(DRAVDBExecute(db_, "SELECT 1", nullptr), 0);
        EXPECT_TRUE(contains(error(), "current transaction is aborted")) << error();
    } else {
        EXPECT_EQ(error(), "UNIQUE constraint failed: tx.id");
        // SQLite undoes only the failed statement; the transaction goes on.
        EXPECT_EQ(sqlite3_get_autocommit(static_cast<sqlite3 *>(DRAVDBInternalDBHdlGet(db_))), 0);
        EXPECT_EQ(count_rows(db_, "tx"), 2);
    }
    EXPECT_EQ(DRAVDBTransRollback(db_), 0);
    EXPECT_EQ(count_rows(db_, "tx"), 1);
    EXPECT_EQ(scalar(db_, "SELECT v FROM tx WHERE id = 1"), "kept");

    // The connection works on: a new transaction commits.
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO tx VALUES (3, 'after')");
    EXPECT_EQ(DRAVDBTransCommit(db_), 0);
    EXPECT_EQ(count_rows(db_, "tx"), 2);
}

// The commit of a transaction that a failed statement aborted: PostgreSQL
// answers END with ROLLBACK, so nothing of the transaction is kept and the
// commit fails.  SQLite commits what the failed statement did not touch.
TEST_P(TransactionFault, CommitAfterAFailedStatement) {
    ASSERT_EQ(DRAVDBTransBegin(db_), 0);
    exec("INSERT INTO tx VALUES (2, 'before the failure')");
    EXPECT_LT(DRAVDBExecute(db_, "SELECT no_such_column FROM tx", nullptr), 0);
    // PostgreSQL has aborted the transaction: END rolls it back, and the
    // commit says so.  SQLite keeps the transaction and commits it.
    const bool aborted = engine().failed_statement_aborts_transaction;
    EXPECT_EQ(DRAVDBTransCommit(db_), aborted ? -1 : 0);
    EXPECT_EQ(count_rows(db_, "tx"), aborted ? 1 : 2);
    EXPECT_EQ(count_rows(db_, "tx", "id = 1"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, TransactionFault, ::testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);

// ---- PgBouncer --------------------------------------------------------------

class PgBouncerCycle : public Fault, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        PG_REQUIRE();
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
    }
    void TearDown() override {
        if (gpPGSQLDBConnect) PGSQLClose(gpPGSQLDBConnect);
        dravdb_test::clear_logs();
        Fault::TearDown();
    }
};

TEST_P(PgBouncerCycle, WholeQueryCycle) {
    const std::string mode = GetParam();
    dravdb_test::PgBouncer bouncer(dravdb_test::in_front_of_test_server(mode, mode == "transaction" ? 1 : 4));
    ASSERT_EQ(bouncer.error(), "");
    // The library passes no port to libpq, so clients of the pooler reach
    // it through PGPORT, as a deployment behind PgBouncer would set it.
    ScopedEnv port("PGPORT", std::to_string(bouncer.port()));
    const Login via = {"127.0.0.1", pg().user(), pg().password(), pg().dbname()};
    const std::string table = "bounced_" + mode;

    Db a(via.connect());
    ASSERT_TRUE(a) << logs_joined() << bouncer.log();
    ASSERT_EQ(DRAVDBExecute(a.get(), ("DROP TABLE IF EXISTS " + table).c_str(), nullptr), 0);
    ASSERT_EQ(DRAVDBExecute(a.get(), ("CREATE TABLE " + table + " (id INTEGER, name TEXT)").c_str(), nullptr), 0);

    // A committed transaction of templated inserts, a rolled-back one.
    ASSERT_EQ(DRAVDBTransBegin(a.get()), 0);
    const char *const names[] = {"ann", "O'Brien", "50%_off", "back\\slash"};
    for (int i = 0; i < 4; ++i) {
        char *sql = DRAVDBEscapeStringEX3(
            DRAVDB_PGSQL, ("INSERT INTO " + table + " VALUES (@DRAV:INT, '@DRAV:VAR')").c_str(), i + 1, names[i]);
        ASSERT_NE(sql, nullptr);
        EXPECT_EQ(DRAVDBExecute(a.get(), sql, nullptr), 0) << sql << ": " << DRAVDBErrorGet(a.get());
        std::free(sql);
    }
    EXPECT_EQ(DRAVDBTransCommit(a.get()), 0);
    ASSERT_EQ(DRAVDBTransBegin(a.get()), 0);
    EXPECT_EQ(DRAVDBExecute(a.get(), ("DELETE FROM " + table).c_str(), nullptr), 0);
    EXPECT_EQ(DRAVDBTransRollback(a.get()), 0);

    // Reading: rows by cursor and name, LIMIT/OFFSET, affected rows.
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(a.get(), ("SELECT id, name FROM " + table + " ORDER BY id").c_str(), &r), 0);
    int row = -1, n = 0;
    while (DRAVDBFetchRow(r, &row) == 0) {
        EXPECT_STREQ(DRAVDBFetchField(r, row, "name"), names[n]);
        ++n;
    }
    EXPECT_EQ(n, 4);
    DRAVDBFreeResult(r);
    ASSERT_EQ(DRAVDBSelectLimit(a.get(), ("SELECT id FROM " + table + " ORDER BY id").c_str(), 2, 1, &r), 0);
    EXPECT_EQ(DRAVDBNumRows(r), 2);
    EXPECT_STREQ(DRAVDBFetchField(r, 0, "id"), "2");
    DRAVDBFreeResult(r);
    ASSERT_EQ(DRAVDBExecute(a.get(), ("UPDATE " + table + " SET name = 'x' WHERE id > 1").c_str(), &r), 0);
    EXPECT_EQ(DRAVDBAffectedRows(a.get(), r), 3);
    DRAVDBFreeResult(r);

    // An error through the pooler carries the server's text, and the
    // connection goes on.
    EXPECT_LT(DRAVDBExecute(a.get(), "SELECT 1/0", nullptr), 0);
    EXPECT_TRUE(contains(DRAVDBErrorGet(a.get()), "division by zero")) << DRAVDBErrorGet(a.get());
    EXPECT_EQ(scalar(a.get(), "SELECT count(*) FROM " + table), "4");

    // The persistent connection is reused through the pooler: its probe
    // passes and the same handle and connection come back.
    DRAVDBHandle *p = via.pconnect();
    ASSERT_NE(p, nullptr) << logs_joined();
    void *const conn = DRAVDBInternalDBHdlGet(p);
    dravdb_test::clear_logs();
    EXPECT_EQ(via.pconnect(), p);
    EXPECT_EQ(DRAVDBInternalDBHdlGet(p), conn);
    EXPECT_EQ(logs_joined(), "");

    // Pooling is real: in transaction mode with a pool of one, every client
    // statement runs on the one server backend; in session mode each
    // client keeps its own.
    Db b(via.connect());
    ASSERT_TRUE(b);
    const std::string pid_a = scalar(a.get(), "SELECT pg_backend_pid()");
    const std::string pid_b = scalar(b.get(), "SELECT pg_backend_pid()");
    const std::string pid_p = scalar(p, "SELECT pg_backend_pid()");
    if (mode == "transaction") {
        EXPECT_EQ(pid_a, pid_b);
        EXPECT_EQ(pid_a, pid_p);
    } else {
        EXPECT_NE(pid_a, pid_b);
        EXPECT_NE(pid_a, pid_p);
    }
    DRAVDBClose(p);
    EXPECT_EQ(DRAVDBExecute(a.get(), ("DROP TABLE " + table).c_str(), nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Pooling, PgBouncerCycle, ::testing::Values("session", "transaction"),
                         [](const auto &info) { return info.param; });

// ---- A silent network path ----------------------------------------------------

// The path to the server goes silent: packets dropped, nothing closed.
// Without the library's keepalive and timeout defaults a statement in
// flight would wait for as long as Linux retransmits (up to about 15
// minutes), and a connect for its SYN retries (about 2 minutes); with
// them the statement fails within about 10 s as a lost connection
// (08006) and the connect as a server not reached (08001, worth another
// try).  The waits are bounded generously; the figures say how long each
// took.
TEST_F(Fault, ASilentPathFailsAStatementInFlightAndAConnect) {
    PG_REQUIRE();
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    dravdb_test::SilentPath path("127.0.0.1", pg().port());
    ASSERT_TRUE(path.ok()) << path.error();
    const std::string dbname =
        "host=" + path.host() + " port=" + std::to_string(path.port()) + " dbname=" + pg().dbname();
    auto open = [&] {
        return path.client(
            [&] { return DRAVDBConnect(nullptr, pg().user().c_str(), pg().password().c_str(), dbname.c_str()); });
    };
    Db db(open());
    ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
    ASSERT_EQ(scalar(db.get(), "SELECT 1"), "1");

    const std::string tag = "silent path " + dravdb_test::random_hex(4);
    const std::string running =
        "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE '%" + tag + "%'";
    struct Outcome {
        bool failed;
        std::string sqlstate;
        Clock::time_point end;
    };
    auto in_flight = std::async(std::launch::async, [&] {
        const bool failed = DRAVDBExecute(db.get(), ("SELECT pg_sleep(300) /* " + tag + " */").c_str(), nullptr) != 0;
        return Outcome{failed, DRAVDBErrorSQLState(db.get()), Clock::now()};
    });
    const bool reached = dravdb_test::wait_until([&] { return pg().query(running) == "1"; }, 10s);
    const auto silent_at = Clock::now();
    const bool silenced = reached && path.silence();
    auto connect = std::async(std::launch::async, [&] {
        Db late(open());
        return Outcome{!late, DRAVDBConnectErrorSQLState() + std::string(DRAVDBConnectErrorRetryable() ? " 1" : " 0"),
                       Clock::now()};
    });
    const bool done = in_flight.wait_for(60s) == std::future_status::ready;
    if (!done) shutdown(PQsocket(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db.get()))), SHUT_RDWR);
    const Outcome statement = in_flight.get(), late = connect.get();
    pg().query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE "
               "'%" +
               tag + "%'");
    dravdb_test::take_log_texts();
    ASSERT_TRUE(reached) << "the statement never reached the server";
    ASSERT_TRUE(silenced) << path.error();
    ASSERT_TRUE(done) << "the statement still waited a minute after the path went silent";
    EXPECT_TRUE(statement.failed);
    EXPECT_EQ(statement.sqlstate, "08006");
    EXPECT_TRUE(late.failed);
    EXPECT_EQ(late.sqlstate, "08001 1");
    auto ms = [](Clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    figure("silent path: a statement in flight failed after " + ms(statement.end - silent_at) + " ms (" +
           statement.sqlstate + "), a new connect after " + ms(late.end - silent_at) + " ms (" +
           late.sqlstate.substr(0, 5) + ")");
}

// ---- SQLite file faults -------------------------------------------------------

class SqliteFault : public Fault {
protected:
    void SetUp() override {
        path_ = dir_.new_db();
        Db db(DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str()));
        ASSERT_TRUE(db);
        for (const char *sql : {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (1, 'one')",
                                "INSERT INTO t VALUES (2, 'two')"})
            ASSERT_EQ(DRAVDBExecute(db.get(), sql, nullptr), 0) << DRAVDBErrorGet(db.get());
        dravdb_test::clear_logs();
    }
    DRAVDBHandle *connect() const { return DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str()); }

    dravdb_test::TempDir dir_;
    std::string path_;
};

// Another connection holds the database exclusively for a second: the
// statement waits in the busy timeout and then succeeds.
TEST_F(SqliteFault, LockedDatabaseIsWaitedFor) {
    Db holder(connect());
    Db waiter(connect());
    ASSERT_TRUE(holder && waiter);
    ASSERT_EQ(DRAVDBExecute(holder.get(), "BEGIN EXCLUSIVE", nullptr), 0);
    ASSERT_EQ(DRAVDBExecute(holder.get(), "INSERT INTO t VALUES (3, 'held')", nullptr), 0);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(DRAVDBExecute(holder.get(), "COMMIT", nullptr), 0);
    });
    const auto start = std::chrono::steady_clock::now();
    const int rc = DRAVDBExecute(waiter.get(), "INSERT INTO t VALUES (4, 'waited')", nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    EXPECT_EQ(rc, 0) << DRAVDBErrorGet(waiter.get());
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "the statement did not wait for the lock";
    EXPECT_EQ(count_rows(waiter.get(), "t"), 4);
}

// A file that holds text: the open succeeds (the engine reads lazily), every
// statement that reads the file fails with the engine's text, and the file
// is left exactly as it was.
TEST_F(SqliteFault, FileThatIsNoDatabase) {
    const std::string text_file = dir_.file("notes.txt");
    std::string content;
    for (int i = 0; i < 64; ++i) content += "this line is text, not an SQLite database.\n";
    std::ofstream(text_file) << content;

    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "persistent" : "plain");
        DRAVDBHandle *db = persistent ? DRAVDBPConnect(nullptr, nullptr, nullptr, text_file.c_str())
                                      : DRAVDBConnect(nullptr, nullptr, nullptr, text_file.c_str());
        ASSERT_NE(db, nullptr);
        for (const char *sql : {"SELECT * FROM t", "CREATE TABLE x (a)", "INSERT INTO t VALUES (9, 'x')"}) {
            DRAVDBResult *r = reinterpret_cast<DRAVDBResult *>(0x1);
            EXPECT_LT(DRAVDBExecute(db, sql, &r), 0) << sql;
            EXPECT_EQ(r, nullptr);
            EXPECT_STREQ(DRAVDBErrorGet(db), "file is not a database") << sql;
        }
        EXPECT_EQ(DRAVDBTransBegin(db), 0) << "BEGIN reads nothing";
        EXPECT_EQ(DRAVDBExecute(db, "SELECT * FROM sqlite_master", nullptr), -1);
        EXPECT_EQ(DRAVDBTransRollback(db), 0);
        DRAVDBClose(db);
    }
    std::ifstream in(text_file);
    std::stringstream after;
    after << in.rdbuf();
    EXPECT_EQ(after.str(), content) << "the file was changed";
    EXPECT_EQ(dravdb_test::take_log_texts().size(), 0u) << "statement failures are not logged";
}

// A file the process may only read.  As root, file modes stop no write, so
// the check runs in a child that gives up root; the engine then falls back
// to a read-only open, reads work and writes fail with its text.
TEST_F(SqliteFault, ReadOnlyFile) {
    const std::optional<dravdb_test::Identity> who = dravdb_test::unprivileged("nobody");
    ASSERT_TRUE(who) << "running as root, but there is no 'nobody' user to give up root for";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string out;
        if (!who->become()) {
            out = "cannot drop privileges";
        } else {
            DRAVDBHandle *db = DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str());
            if (!db) {
                out = "no connection";
            } else {
                out = "rows=" + std::to_string(count_rows(db, "t"));
                out += "\ninsert=" + std::to_string(DRAVDBExecute(db, "INSERT INTO t VALUES (3, 'three')", nullptr));
                out += "\nerror=" + std::string(DRAVDBErrorGet(db));
                out += "\nbegin=" + std::to_string(DRAVDBTransBegin(db));
                out += "\nupdate=" + std::to_string(DRAVDBExecute(db, "UPDATE t SET v = 'x'", nullptr));
                out += "\nrollback=" + std::to_string(DRAVDBTransRollback(db));
                out += "\nrows=" + std::to_string(count_rows(db, "t"));
                DRAVDBClose(db);
            }
        }
        [[maybe_unused]] ssize_t written = write(fds[1], out.data(), out.size());
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(k));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Its exit code is the child's own business (a memory checker sets it
    // for blocks the child never frees); a signal is a crash.
    EXPECT_FALSE(WIFSIGNALED(status)) << "the child crashed";
    EXPECT_EQ(got,
              "rows=2\ninsert=-1\nerror=attempt to write a readonly database\nbegin=0\nupdate=-1\nrollback=0\nrows=2");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    Db db(connect());
    EXPECT_EQ(scalar(db.get(), "SELECT group_concat(v) FROM t"), "one,two") << "the data is as it was";
}

// The file is removed while a connection has it open.  The engine reads on
// from the open file but refuses to write to a file that no longer has its
// name; the path then opens nothing, and nothing is created there.
TEST_F(SqliteFault, FileRemovedWhileOpen) {
    Db db(connect());
    ASSERT_TRUE(db);
    ASSERT_EQ(count_rows(db.get(), "t"), 2);
    ASSERT_EQ(unlink(path_.c_str()), 0);

    EXPECT_EQ(count_rows(db.get(), "t"), 2);
    EXPECT_EQ(DRAVDBExecute(db.get(), "INSERT INTO t VALUES (3, 'lost?')", nullptr), -1);
    EXPECT_STREQ(DRAVDBErrorGet(db.get()), "attempt to write a readonly database");
    EXPECT_EQ(sqlite3_extended_errcode(static_cast<sqlite3 *>(DRAVDBInternalDBHdlGet(db.get()))),
              SQLITE_READONLY_DBMOVED);
    db.reset();

    dravdb_test::clear_logs();
    EXPECT_EQ(connect(), nullptr);
    auto lines = dravdb_test::take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "db:" + path_ + ". (unable to open database file)")) << lines[0];
    EXPECT_FALSE(fs::exists(path_)) << "the connect created a file";
}

}  // namespace
