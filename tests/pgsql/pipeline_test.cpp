// SPDX-License-Identifier: MIT
// What PostgreSQL does of its own with many statements at once and with
// the statement cache: a pipeline whose connection is lost half-way, plans
// that the server throws away under a cached statement, a pool whose
// leases share one connection's cache, and a pooler in transaction mode
// in front, where the cache stays off.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"
#include "pgbouncer.h"

using namespace pgtest;
using dravdb_test::Batch;
using dravdb_test::OwnedPool;
using dravdb_test::PgBouncer;

namespace {

class Pipeline : public PgDbTest {
protected:
    void SetUp() override {
        PgDbTest::SetUp();
        if (HasFatalFailure()) return;
        run_ok(db.get(), "DROP TABLE IF EXISTS pl");
        run_ok(db.get(), "CREATE TABLE pl (id int, v text)");
    }
    void TearDown() override {
        if (db) DRAVDBExecute(db.get(), "DROP TABLE IF EXISTS pl", nullptr);
        PgDbTest::TearDown();
    }
    std::string value(const char *sql) { return scalar(db.get(), sql); }
};

// Terminated from a side connection while its rows are still going out:
// a clean lost connection (08006), nothing committed, and libpq back in
// blocking mode, out of pipeline mode.  The rows are slow, so that the
// end of the run is not yet sent when the backend goes.
TEST_F(Pipeline, ALostConnectionMidPipelineLeavesA08006) {
    constexpr int kRows = 4000;
    std::vector<std::string> ids;
    for (int i = 0; i < kRows; ++i) ids.push_back(std::to_string(i));
    std::vector<const char *> values;
    for (const std::string &id : ids) values.push_back(id.c_str());
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "a batch" : "one statement, many rows");
        Db lost(connect_db());
        ASSERT_TRUE(lost);
        const char *slow = "INSERT INTO pl SELECT $1::int FROM pg_sleep(0.001)";
        Stmt st(DRAVDBPrepare(lost.get(), slow));
        ASSERT_NE(st, nullptr) << lost.error();
        Batch b(DRAVDBBatchBegin(lost.get()));
        for (int i = 0; batch && i < kRows; ++i) ASSERT_EQ(DRAVDBBatchAdd(b.get(), slow, 1, &values[i], nullptr), 0);
        const int pid = PQbackendPID(lost.pg());
        std::thread killer([pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            PgSide side;
            side.kill(pid);
        });
        const auto start = std::chrono::steady_clock::now();
        const long long rc =
            batch ? DRAVDBBatchRun(b.get()) : DRAVDBStatementExecuteMany(st.get(), kRows, values.data(), nullptr);
        killer.join();
        EXPECT_EQ(rc, -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "it ran to its end";
        EXPECT_STREQ(DRAVDBErrorSQLState(lost.get()), "08006") << lost.error();
        EXPECT_EQ(DRAVDBErrorRetryable(lost.get()), 1) << "its COMMIT was never sent";
        EXPECT_EQ(PQpipelineStatus(lost.pg()), PQ_PIPELINE_OFF);
        EXPECT_EQ(PQisnonblocking(lost.pg()), 0);
        EXPECT_EQ(DRAVDBExecute(lost.get(), "SELECT 1", nullptr), -1);
        EXPECT_EQ(value("SELECT count(*) FROM pl"), "0");
    }
}

// The cache against plans the server throws away.  Outside a block the
// call prepares the text again and runs once more; inside one the block
// fails with the server's error and the next run prepares anew.
TEST_F(Pipeline, CachedStatementsTheServerRefusesArePreparedAgain) {
    ASSERT_EQ(DRAVDBSetStatementCache(db.get(), 8), 0);
    run_ok(db.get(), "INSERT INTO pl VALUES (1, 'one')");
    auto columns = [&](const char *sql) {
        Res r;
        if (DRAVDBExecuteParams(db.get(), sql, 0, nullptr, nullptr, r.out()) != 0) return -1;
        return DRAVDBNumFields(r.get());
    };
    const char *all = "SELECT * FROM pl";
    EXPECT_EQ(columns(all), 2);
    run_ok(db.get(), "ALTER TABLE pl ADD COLUMN w int");
    EXPECT_EQ(columns(all), 3) << db.error();  // 0A000 underneath, and prepared again
    EXPECT_EQ(prepared_names(db.get()).size(), 1u);

    run_ok(db.get(), "BEGIN");
    run_ok(db.get(), "ALTER TABLE pl ADD COLUMN x int");
    EXPECT_EQ(columns(all), -1);
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "0A000");
    run_ok(db.get(), "ROLLBACK");
    run_ok(db.get(), "ALTER TABLE pl ADD COLUMN x int");
    EXPECT_EQ(columns(all), 4) << db.error();
    EXPECT_EQ(prepared_names(db.get()).size(), 1u) << "the refused statement was deallocated";

    // A session that lost its statements (26000), also under a stream.
    run_ok(db.get(), "DEALLOCATE ALL");
    EXPECT_EQ(columns(all), 4) << db.error();
    run_ok(db.get(), "DEALLOCATE ALL");
    Res s;
    ASSERT_EQ(DRAVDBExecuteStream(db.get(), all, 0, nullptr, nullptr, s.out()), 0) << db.error();
    int row = 0;
    EXPECT_EQ(DRAVDBFetchRow(s.get(), &row), 0);
    EXPECT_EQ(DRAVDBFetchRow(s.get(), &row), -1);
    EXPECT_EQ(prepared_names(db.get()).size(), 1u);
}

// A text runs with binary values as bytea, with text values by the
// server's inference: each pattern is a statement of its own.
TEST_F(Pipeline, CachedTextsKeepTheirBinaryValuesPattern) {
    ASSERT_EQ(DRAVDBSetStatementCache(db.get(), 8), 0);
    const std::string bytes("a\0b", 3);
    for (int pass = 0; pass < 2; ++pass) {
        for (bool binary : {false, true}) {
            SCOPED_TRACE(binary ? "binary" : "text");
            Bound b({binary ? blob(bytes) : text("abcd")});
            Res r;
            ASSERT_EQ(DRAVDBExecuteParams(db.get(), "SELECT octet_length($1)", 1, b.values(), b.lengths(), r.out()), 0)
                << db.error();
            EXPECT_EQ(field(r.get(), 0, 0), binary ? "3" : "4");
        }
    }
    EXPECT_EQ(prepared_names(db.get()).size(), 2u);
}

// The release of a lease ends the statements the lease prepared, not the
// cache's: the next lease of the same connection finds them.
TEST_F(Pipeline, PoolLeasesShareTheirConnectionsCache) {
    OwnedPool pool(DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                                    server().dbname().c_str(), 1));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(DRAVDBPoolSetStatementCache(pool.get(), -1), -1);
    ASSERT_EQ(DRAVDBPoolSetStatementCache(pool.get(), 4), 0);
    const char *one[] = {"1"};
    int pid = 0;
    for (int lease = 0; lease < 3; ++lease) {
        SCOPED_TRACE(lease);
        DRAVDBHandle *h = DRAVDBPoolAcquire(pool.get(), 5000);
        ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
        const int now = PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(h)));
        if (lease) {
            EXPECT_EQ(now, pid) << "the pool has one connection";
        }
        pid = now;
        EXPECT_EQ(prepared_names(h).size(), lease ? 1u : 0u);
        Stmt own(DRAVDBPrepare(h, "SELECT 2"));
        EXPECT_EQ(DRAVDBExecuteParams(h, "SELECT $1::int", 1, one, nullptr, nullptr), 0) << DRAVDBErrorGet(h);
        EXPECT_EQ(prepared_names(h).size(), 2u);
        DRAVDBPoolRelease(pool.get(), h);
    }
    // Turned off, the next lease gives them up.
    ASSERT_EQ(DRAVDBPoolSetStatementCache(pool.get(), 0), 0);
    DRAVDBHandle *h = DRAVDBPoolAcquire(pool.get(), 5000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(prepared_names(h).size(), 0u);
    DRAVDBPoolRelease(pool.get(), h);
}

// Through PgBouncer in transaction mode, with fewer server connections
// than clients, the same texts keep working: the cache is off by default,
// and the statements of a batch or of one call for many rows travel in
// one transaction, on one server connection.
TEST(PipelineBehindAPooler, TheDefaultsWorkInTransactionMode) {
    PG_REQUIRE();
    PgBouncer bouncer(dravdb_test::in_front_of_test_server("transaction", 1));
    ASSERT_EQ(bouncer.error(), "");
    const std::string port = std::to_string(bouncer.port());
    auto via = [&] {
        return Db(DRAVDBConnect("127.0.0.1", server().user().c_str(), server().password().c_str(),
                                ("port=" + port + " dbname=" + server().dbname()).c_str()));
    };
    Db a = via(), b = via();
    ASSERT_TRUE(a && b) << DRAVDBConnectErrorGet() << bouncer.log();
    run_ok(a.get(), "DROP TABLE IF EXISTS bounced");
    run_ok(a.get(), "CREATE TABLE bounced (id int)");
    for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(i);
        const char *v[] = {id.c_str()};
        DRAVDBHandle *h = i % 2 ? a.get() : b.get();
        ASSERT_EQ(DRAVDBExecuteParams(h, "INSERT INTO bounced VALUES ($1)", 1, v, nullptr, nullptr), 0)
            << DRAVDBErrorGet(h);
    }
    Batch batch(DRAVDBBatchBegin(b.get()));
    const char *v[] = {"100"};
    ASSERT_EQ(DRAVDBBatchAdd(batch.get(), "INSERT INTO bounced VALUES ($1)", 1, v, nullptr), 0);
    ASSERT_EQ(DRAVDBBatchAdd(batch.get(), "SELECT count(*) FROM bounced", 0, nullptr, nullptr), 0);
    ASSERT_EQ(DRAVDBBatchRun(batch.get()), 0) << b.error();
    EXPECT_EQ(field(DRAVDBBatchResult(batch.get(), 1), 0, 0), "21");
    run_ok(a.get(), "DROP TABLE bounced");
}

}  // namespace
