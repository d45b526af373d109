// The pool on PostgreSQL alone: what a release ends on the server
// (statements deallocated, also in a failed transaction).
#include <string>

#include "handles.h"

using namespace pgtest;

namespace {

class PgPool : public PgTest {
};

// Statements of a lease whose transaction failed are deallocated as well:
// the failed transaction, which takes nothing but its rollback, ends first.
TEST_F(PgPool, ReleaseDeallocatesStatementsAlsoAfterAFailedTransaction) {
    DRAVDBPool *pool = DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(),
                                        server().password().c_str(), server().dbname().c_str(), 1);
    ASSERT_NE(pool, nullptr);
    DRAVDBHandle *h = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
    run_ok(h, "BEGIN");
    Stmt before(DRAVDBPrepare(h, "SELECT $1::int"));
    ASSERT_TRUE(before) << DRAVDBErrorGet(h);
    EXPECT_EQ(prepared_names(h).size(), 1u);
    EXPECT_EQ(DRAVDBExecute(h, "SELECT 1 / 0", nullptr), -1);
    DRAVDBPoolRelease(pool, h);
    DRAVDBHandle *next = DRAVDBPoolAcquire(pool, 5000);
    ASSERT_EQ(next, h);
    EXPECT_EQ(DRAVDBTransActive(next), 0);
    EXPECT_TRUE(prepared_names(next).empty());
    before.reset();  // nothing left to deallocate: nothing sent
    EXPECT_EQ(value_of(next, "SELECT 1"), "1");
    DRAVDBPoolRelease(pool, next);
    DRAVDBPoolDestroy(pool);
    dravdb_test::clear_logs();
}

}  // namespace
