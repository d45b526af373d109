// SPDX-License-Identifier: MIT
// The C++ layer's hold of what the server says and of the library's log:
// wait_notification() with owning strings and std::nullopt on timeout, a
// notice handler kept alive by its Database (moved or leased), and the
// process's log handler set for a scope.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <syslog.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture.h"
#include "dravdb.hpp"
#include "engine.h"

using namespace std::chrono_literals;
using dravdb_test::EngineTest;

namespace {

class CppEvents : public EngineTest {
protected:
    dravdb::Login login() const { return {login_.h(), login_.u(), login_.p()}; }
    dravdb::Database open() const { return dravdb::Database(login_.dbname, login()); }
};

TEST_P(CppEvents, WaitNotificationOwnsItsTextsOrSaysWhyNot) {
    dravdb::Database db = open();
    if (sqlite()) {
        EXPECT_EQ(db.socket(), -1);
        try {
            (void)db.wait_notification(0ms);
            ADD_FAILURE() << "SQLite waited for a notification";
        } catch (const dravdb::Error &e) {
            EXPECT_EQ(e.sqlstate(), "0A000") << e.what();
        }
        return;
    }
    EXPECT_EQ(db.socket(), PQsocket(static_cast<PGconn *>(db.native_connection())));
    db.execute_plain("LISTEN \"Cpp Channel\"");
    EXPECT_EQ(db.wait_notification(0ms), std::nullopt);
    dravdb::Database sender = open();
    const std::string payload = "it's a \\ Zoë";
    sender.query("SELECT pg_notify($1, $2)", "Cpp Channel", payload);
    std::optional<dravdb::Notification> n = db.wait_notification(10s);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->channel, "Cpp Channel");
    EXPECT_EQ(n->payload, payload);
    EXPECT_EQ(n->pid, PQbackendPID(static_cast<PGconn *>(sender.native_connection())));
    EXPECT_EQ(db.wait_notification(50ms), std::nullopt);
}

// The callable is the Database's to keep: set from a temporary, still
// called after the Database moved, not after it was cleared; what it
// throws stays in it.
TEST_P(CppEvents, ANoticeHandlerLivesWithItsDatabase) {
    std::vector<std::string> got;
    dravdb::Database db = open();
    {
        const std::string tag = "moved";
        db.set_notice_handler([tag, &got](std::string_view code, std::string_view message) {
            got.push_back(tag + " " + std::string(code) + " " + std::string(message));
        });
    }
    dravdb::Database moved = std::move(db);
    const char *raise = "DO $$BEGIN RAISE NOTICE 'hello'; END$$";
    if (sqlite()) {
        moved.execute_plain("SELECT 1");
        EXPECT_TRUE(got.empty());
        return;
    }
    moved.execute_plain(raise);
    EXPECT_EQ(got, std::vector<std::string>{"moved 00000 hello"});

    moved.set_notice_handler([](std::string_view, std::string_view) { throw std::runtime_error("from a notice"); });
    EXPECT_NO_THROW(moved.execute_plain(raise));
    moved.clear_notice_handler();
    PQsetNoticeProcessor(
        static_cast<PGconn *>(moved.native_connection()), [](void *, const char *) {}, nullptr);
    moved.execute_plain(raise);
    EXPECT_EQ(got.size(), 1u);

    // A lease's handler ends with the lease.
    dravdb::Pool pool(login_.dbname, 1, login());
    {
        dravdb::Pool::Lease lease = pool.acquire();
        lease->set_notice_handler([&got](std::string_view, std::string_view m) { got.emplace_back(m); });
        lease->execute_plain(raise);
    }
    EXPECT_EQ(got.size(), 2u);
    dravdb::Pool::Lease next = pool.acquire();
    PQsetNoticeProcessor(
        static_cast<PGconn *>(next->native_connection()), [](void *, const char *) {}, nullptr);
    next->execute_plain(raise);
    EXPECT_EQ(got.size(), 2u) << "the next lease reached the last one's handler";
}

INSTANTIATE_TEST_SUITE_P(Engines, CppEvents, testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);

void log_bad_parameters() {
    char out[1];
    DRAVDBEscapeBackslashEX2(DRAVDB_SQLITE, out, 0, "x");
}

// The log handler of a scope takes the lines and gives them back to the
// system log when it goes; one that throws loses only its line.
TEST(CppLog, AHandlerForAScope) {
    dravdb_test::take_logs();
    std::vector<std::pair<int, std::string>> got;
    {
        dravdb::LogHandler handler([&got](int priority, std::string_view line) { got.emplace_back(priority, line); });
        log_bad_parameters();
        EXPECT_TRUE(dravdb_test::take_logs().empty());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, LOG_ERR);
    EXPECT_NE(got[0].second.find("sqlite.cpp ("), std::string::npos) << got[0].second;
    log_bad_parameters();
    const std::vector<std::string> logged = dravdb_test::take_log_texts();
    EXPECT_EQ(logged, std::vector<std::string>{got[0].second});

    dravdb::set_log_handler([](int, std::string_view) { throw std::runtime_error("from the log"); });
    EXPECT_NO_THROW(log_bad_parameters());
    dravdb::reset_log_handler();
    EXPECT_TRUE(dravdb_test::take_logs().empty());
}

}  // namespace
