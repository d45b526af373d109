// SPDX-License-Identifier: MIT
// Notifications, the socket and notice handlers as each engine answers
// them through the uniform calls: a NULL or closed handle, SQLite's
// refusal (it has no notifications, and no notices to hand on), and
// PostgreSQL's answers when nothing has come.  What PostgreSQL delivers is
// tests/pgsql/notify_test.cpp's.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "capture.h"
#include "dravdb.h"
#include "engine.h"
#include "owned.h"

using dravdb_test::EngineTest;
using dravdb_test::Notification;

namespace {

void count_notice(void *ctx, const char *, const char *) { ++*static_cast<int *>(ctx); }

class NotifyCalls : public EngineTest {};

TEST_P(NotifyCalls, AnswerAsTheEngineCan) {
    int notices = 0;
    EXPECT_EQ(DRAVDBSetNoticeHandler(db_, count_notice, &notices), 0);
    if (sqlite()) {
        EXPECT_EQ(DRAVDBSocket(db_), -1);
        for (int timeout : {0, 100, -1}) {
            SCOPED_TRACE(timeout);
            EXPECT_FALSE(Notification(DRAVDBNotificationWait(db_, timeout)));
            EXPECT_NE(std::string(DRAVDBErrorGet(db_)).find("no notifications"), std::string::npos)
                << DRAVDBErrorGet(db_);
            EXPECT_STREQ(DRAVDBErrorSQLState(db_), "0A000");
        }
        // Taken, never called: not by a statement, nor by a failed one.
        exec("CREATE TABLE t (n INTEGER)");
        EXPECT_LT(DRAVDBExecute(db_, "SELECT * FROM no_such_table", nullptr), 0);
    } else {
        EXPECT_EQ(DRAVDBSocket(db_), PQsocket(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db_))));
        EXPECT_FALSE(Notification(DRAVDBNotificationWait(db_, 0)));
        EXPECT_STREQ(DRAVDBErrorGet(db_), "");
        exec("DO $$BEGIN RAISE NOTICE 'counted'; END$$");
        EXPECT_EQ(notices, 1);
        notices = 0;
    }
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(DRAVDBSetNoticeHandler(db_, nullptr, nullptr), 0);
    EXPECT_TRUE(dravdb_test::take_logs().empty()) << "a refusal of the library's own logs nothing";
}

// A NULL handle, and the persistent handle once closed, answer with the
// fixed values and call no engine.
TEST_P(NotifyCalls, NullAndClosedHandles) {
    DRAVDBNotificationFree(nullptr);
    EXPECT_EQ(DRAVDBNotificationWait(nullptr, 0), nullptr);
    EXPECT_EQ(DRAVDBSocket(nullptr), -1);
    EXPECT_EQ(DRAVDBSetNoticeHandler(nullptr, count_notice, nullptr), -1);
    DRAVDBHandle *p = login_.pconnect();
    ASSERT_NE(p, nullptr) << DRAVDBConnectErrorGet();
    DRAVDBClose(p);
    EXPECT_EQ(DRAVDBNotificationWait(p, 0), nullptr);
    EXPECT_EQ(DRAVDBSocket(p), -1);
    EXPECT_EQ(DRAVDBSetNoticeHandler(p, count_notice, nullptr), -1);
    EXPECT_TRUE(dravdb_test::take_logs().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, NotifyCalls, testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);

}  // namespace
