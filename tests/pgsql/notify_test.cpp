// SPDX-License-Identifier: MIT
// What the server says to a session beside its statements' results:
// notifications (LISTEN/NOTIFY) from another session, kept in order while
// other statements run, waited for with a timeout or polled, and dropped
// with their LISTENs when a pooled connection goes back; notices (RAISE in
// a DO block, the server's own) reaching the handler with their SQLSTATE,
// and libpq's default back after a NULL handler and after a release.
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "handles.h"

using namespace pgtest;
using dravdb_test::Notification;
using dravdb_test::OwnedPool;

namespace {

using Clock = std::chrono::steady_clock;

// A channel whose name needs quoting: capitals, a blank, non-ASCII.
const std::string kChannel = "Orders Zoë";

void listen(DRAVDBHandle *db, const std::string &channel = kChannel) {
    char *quoted = DRAVDBQuoteIdentifierEX(db, channel.c_str());
    ASSERT_NE(quoted, nullptr);
    const std::string sql = std::string("LISTEN ") + quoted;
    std::free(quoted);
    run_ok(db, sql);
}

// NOTIFY through pg_notify, channel and payload bound as values.
void notify(DRAVDBHandle *db, const std::string &payload, const std::string &channel = kChannel) {
    const char *const values[] = {channel.c_str(), payload.c_str()};
    ASSERT_EQ(DRAVDBExecuteParams(db, "SELECT pg_notify($1, $2)", 2, values, nullptr, nullptr), 0)
        << DRAVDBErrorGet(db);
}

struct Got {
    std::string channel, payload;
    int pid;
    bool operator==(const Got &) const = default;
};
[[maybe_unused]] std::ostream &operator<<(std::ostream &os, const Got &g) {
    return os << "{" << g.channel << ", " << g.payload.substr(0, 40) << ", " << g.pid << "}";
}

// The next count notifications, each waited for up to 10 s (only a lost
// one takes that long).
std::vector<Got> take(DRAVDBHandle *db, std::size_t count) {
    std::vector<Got> got;
    while (got.size() < count) {
        Notification n(DRAVDBNotificationWait(db, 10000));
        if (!n) {
            ADD_FAILURE() << "notification " << got.size() + 1 << " of " << count << " did not come: '"
                          << DRAVDBErrorGet(db) << "'";
            break;
        }
        got.push_back({n.get()->channel, n.get()->payload, n.get()->pid});
    }
    return got;
}

// Nothing more has come: a poll finds none, and says so with no reason.
void expect_none(DRAVDBHandle *db) {
    Notification n(DRAVDBNotificationWait(db, 0));
    EXPECT_FALSE(n) << "unexpected: " << n.get()->payload;
    EXPECT_STREQ(DRAVDBErrorGet(db), "");
    EXPECT_STREQ(DRAVDBErrorSQLState(db), "");
}

class Notifications : public PgDbTest {
protected:
    void SetUp() override {
        PgDbTest::SetUp();
        if (HasFatalFailure()) return;
        sender.reset(connect_db());
        ASSERT_TRUE(sender) << DRAVDBConnectErrorGet();
        sender_pid = PQbackendPID(sender.pg());
    }
    void TearDown() override {
        sender.reset();
        PgDbTest::TearDown();
    }
    std::vector<Got> sent(const std::vector<std::string> &payloads) const {
        std::vector<Got> out;
        for (const std::string &p : payloads) out.push_back({kChannel, p, sender_pid});
        return out;
    }

    dravdb_test::Db sender;
    int sender_pid = 0;
};

// From another session, in the order sent, each payload as it was given:
// quotes, backslashes, non-ASCII, none at all, the longest the server takes.
TEST_F(Notifications, ComeFromAnotherSessionInOrderAndExact) {
    listen(db.get());
    const std::vector<std::string> payloads = {
        "it's", R"(back\slash \\ and \n)",        "Zoë 東京 🙂",
        "",     "\"double\" and 'single' quotes", std::string(7999, 'x'),
    };
    for (const std::string &p : payloads) notify(sender.get(), p);
    EXPECT_EQ(take(db.get(), payloads.size()), sent(payloads));
    expect_none(db.get());
}

// Notifications that come while the listener runs its own statements, of
// every kind, are all kept, in order, for its next waits; so is one sent
// while a statement of the listener's is running, and those held back by
// the server until the listener's transaction ended.
TEST_F(Notifications, ThoseThatComeWhileStatementsRunAreKept) {
    listen(db.get());
    run_ok(db.get(), "CREATE TEMP TABLE t (n int)");
    std::vector<std::string> payloads;
    const auto send = [&](const std::string &p) {
        notify(sender.get(), p);
        payloads.push_back(p);
    };
    const char *const one[] = {"1"};

    send("before a plain statement");
    run_ok(db.get(), "SELECT 1");
    send("before bound values");
    EXPECT_EQ(DRAVDBExecuteParams(db.get(), "SELECT $1::int", 1, one, nullptr, nullptr), 0) << db.error();
    send("before a prepared statement");
    Stmt st(DRAVDBPrepare(db.get(), "INSERT INTO t VALUES ($1)"));
    ASSERT_TRUE(st) << db.error();
    EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, one, nullptr, nullptr), 0) << db.error();
    send("before a stream");
    {
        Res r;
        ASSERT_EQ(
            DRAVDBExecuteStream(db.get(), "SELECT g FROM generate_series(1, 1000) AS g", 0, nullptr, nullptr, r.out()),
            0);
        int row = 0, rows = 0;
        while (DRAVDBFetchRow(r.get(), &row) == 0) ++rows;
        EXPECT_EQ(rows, 1000);
    }
    send("before a bulk load");
    const char *const columns[] = {"n"};
    DRAVDBBulk *load = DRAVDBBulkBegin(db.get(), "t", 1, columns);
    ASSERT_NE(load, nullptr) << db.error();
    EXPECT_EQ(DRAVDBBulkRow(load, one, nullptr), 0);
    EXPECT_EQ(DRAVDBBulkEnd(load), 1);
    send("before a failed statement");
    EXPECT_LT(DRAVDBExecute(db.get(), "SELECT * FROM no_such_table", nullptr), 0);
    dravdb_test::take_log_texts();

    // Sent while the listener sleeps in a statement: the server delivers it
    // as that statement's transaction ends.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        notify(sender.get(), "while a statement ran");
    });
    run_ok(db.get(), "SELECT pg_sleep(0.5)");
    late.join();
    payloads.push_back("while a statement ran");

    // Held back while the listener is inside a transaction block.
    ASSERT_EQ(DRAVDBTransBegin(db.get()), 0);
    send("during a transaction");
    run_ok(db.get(), "SELECT 1");
    ASSERT_EQ(DRAVDBTransCommit(db.get()), 0);

    EXPECT_EQ(take(db.get(), payloads.size()), sent(payloads));
    expect_none(db.get());
}

// The listener's own NOTIFY comes back to it too, with its own pid; a
// channel it does not listen to brings nothing.
TEST_F(Notifications, OwnNotifyComesBackOtherChannelsDoNot) {
    listen(db.get());
    notify(db.get(), "own");
    notify(sender.get(), "elsewhere", "another channel");
    notify(sender.get(), "here");
    const std::vector<Got> got = take(db.get(), 2);
    EXPECT_EQ(got, (std::vector<Got>{{kChannel, "own", PQbackendPID(db.pg())}, {kChannel, "here", sender_pid}}));
    expect_none(db.get());
}

// Without memory for its copy, a notification is not lost: the wait says
// why, and the next one hands it out, still ahead of those after it.
TEST_F(Notifications, NoMemoryKeepsTheNotificationForTheNextWait) {
    listen(db.get());
    notify(db.get(), "first");
    notify(db.get(), "second");
    {
        dravdb_test::AllocGuard guard;
        dravdb_test::alloc::fail_nth(1);
        EXPECT_FALSE(Notification(DRAVDBNotificationWait(db.get(), 0)));
        EXPECT_TRUE(dravdb_test::alloc::triggered());
    }
    EXPECT_TRUE(contains(db.error(), "out of memory")) << db.error();
    const int self = PQbackendPID(db.pg());
    EXPECT_EQ(take(db.get(), 2), (std::vector<Got>{{kChannel, "first", self}, {kChannel, "second", self}}));
    expect_none(db.get());
}

// 0 polls and < 0 waits without limit; a timeout gives NULL with no
// reason, not the reason of an earlier failure; the socket wakes poll().
TEST_F(Notifications, TimeoutsPollsAndTheSocket) {
    listen(db.get());
    EXPECT_LT(DRAVDBExecute(db.get(), "SELECT * FROM no_such_table", nullptr), 0);
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "42P01");
    dravdb_test::take_log_texts();
    expect_none(db.get());

    const auto start = Clock::now();
    EXPECT_FALSE(Notification(DRAVDBNotificationWait(db.get(), 200)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_STREQ(DRAVDBErrorGet(db.get()), "");

    // A wait with a limit, and one without, ends when a notification comes.
    for (int timeout : {60000, -1}) {
        SCOPED_TRACE(timeout);
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            notify(sender.get(), "later");
        });
        Notification n(DRAVDBNotificationWait(db.get(), timeout));
        later.join();
        ASSERT_TRUE(n) << db.error();
        EXPECT_STREQ(n.get()->payload, "later");
    }

    const int fd = DRAVDBSocket(db.get());
    EXPECT_EQ(fd, PQsocket(db.pg()));
    ASSERT_GE(fd, 0);
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        notify(sender.get(), "polled");
    });
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    later.join();
    Notification n(DRAVDBNotificationWait(db.get(), 0));
    ASSERT_TRUE(n) << db.error();
    EXPECT_STREQ(n.get()->payload, "polled");
}

// While a stream or a bulk load holds the connection, a wait is refused
// with the holder's reason (its reads would take the statement's answer);
// the notifications wait for the holder to end.
TEST_F(Notifications, RefusedWhileAStreamOrALoadHoldsTheConnection) {
    listen(db.get());
    run_ok(db.get(), "CREATE TEMP TABLE t (n int)");
    notify(sender.get(), "held back");
    {
        Res r;
        ASSERT_EQ(
            DRAVDBExecuteStream(db.get(), "SELECT g FROM generate_series(1, 50000) AS g", 0, nullptr, nullptr, r.out()),
            0);
        int row = 0;
        ASSERT_EQ(DRAVDBFetchRow(r.get(), &row), 0);
        EXPECT_FALSE(Notification(DRAVDBNotificationWait(db.get(), 0)));
        EXPECT_TRUE(contains(db.error(), "stream")) << db.error();
    }
    const char *const columns[] = {"n"};
    DRAVDBBulk *load = DRAVDBBulkBegin(db.get(), "t", 1, columns);
    ASSERT_NE(load, nullptr) << db.error();
    EXPECT_FALSE(Notification(DRAVDBNotificationWait(db.get(), 0)));
    EXPECT_TRUE(contains(db.error(), "bulk load")) << db.error();
    DRAVDBBulkAbort(load);
    EXPECT_EQ(take(db.get(), 1), sent({"held back"}));
}

// A connection that the server drops ends the wait with 08006 and
// libpq's reason; its socket is gone with it.
TEST_F(Notifications, ALostConnectionEndsTheWait) {
    listen(db.get());
    PgSide side;
    ASSERT_TRUE(side.ok());
    ASSERT_TRUE(side.kill(db.pg()));
    EXPECT_FALSE(Notification(DRAVDBNotificationWait(db.get(), 10000)));
    EXPECT_STREQ(DRAVDBErrorSQLState(db.get()), "08006");
    EXPECT_FALSE(db.error().empty());
    EXPECT_EQ(DRAVDBSocket(db.get()), -1);
}

// The persistent connection's reset after a loss starts a new session:
// it listens to nothing, and what the old one had not taken is gone.
TEST_F(Notifications, AResetStartsASessionWithoutThem) {
    DRAVDBHandle *p = pconnect_db();
    ASSERT_NE(p, nullptr) << DRAVDBConnectErrorGet();
    listen(p);
    notify(p, "before the reset");
    PgSide side;
    ASSERT_TRUE(side.kill(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(p))));
    ASSERT_EQ(pconnect_db(), p) << DRAVDBConnectErrorGet();
    dravdb_test::take_log_texts();  // the probe's failure
    expect_none(p);
    EXPECT_EQ(scalar(p, "SELECT count(*) FROM pg_listening_channels()"), "0");
    DRAVDBClose(p);
}

// A pooled connection goes back without what its lease left: the
// notifications not taken, the LISTENs, the notice handler.
TEST_F(Notifications, APoolReleaseDropsThemWithTheListens) {
    OwnedPool pool(DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                                    server().dbname().c_str(), 1));
    ASSERT_TRUE(pool);
    DRAVDBHandle *lease = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(lease, nullptr) << DRAVDBConnectErrorGet();
    const int pid = PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(lease)));
    listen(lease);
    notify(lease, "left behind");
    DRAVDBPoolRelease(pool.get(), lease);

    lease = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(lease, nullptr) << DRAVDBConnectErrorGet();
    ASSERT_EQ(PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(lease))), pid) << "not the same connection";
    EXPECT_EQ(scalar(lease, "SELECT count(*) FROM pg_listening_channels()"), "0");
    notify(sender.get(), "after the release");
    EXPECT_FALSE(Notification(DRAVDBNotificationWait(lease, 300)));
    EXPECT_STREQ(DRAVDBErrorGet(lease), "");

    // A lease that listened and waited, with nothing left to drop, ends
    // its LISTENs too.
    listen(lease, "second");
    EXPECT_FALSE(Notification(DRAVDBNotificationWait(lease, 0)));
    DRAVDBPoolRelease(pool.get(), lease);
    lease = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(lease, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_EQ(scalar(lease, "SELECT count(*) FROM pg_listening_channels()"), "0");
    DRAVDBPoolRelease(pool.get(), lease);
}

// ---- Notices -------------------------------------------------------------

struct Notice {
    std::string sqlstate, message;
    bool operator==(const Notice &) const = default;
};
[[maybe_unused]] std::ostream &operator<<(std::ostream &os, const Notice &n) {
    return os << "{" << n.sqlstate << ", " << n.message << "}";
}

void keep_notice(void *ctx, const char *sqlstate, const char *message) {
    static_cast<std::vector<Notice> *>(ctx)->push_back({sqlstate, message});
}

// libpq's default receiver hands a notice to the connection's notice
// processor: counting there shows that the default is in place.
void count_processed(void *ctx, const char *) { ++*static_cast<int *>(ctx); }

using Notices = PgDbTest;

// A NOTICE raised in a DO block, and the others a server sends, reach the
// handler with their SQLSTATE and primary message (no severity, no line
// end), in order; NULL puts libpq's default back.
TEST_F(Notices, ReachTheHandlerWithTheirSqlstate) {
    std::vector<Notice> got;
    int processed = 0;
    PQsetNoticeProcessor(db.pg(), count_processed, &processed);
    ASSERT_EQ(DRAVDBSetNoticeHandler(db.get(), keep_notice, &got), 0);
    const struct {
        const char *sql;
        std::vector<Notice> notices;
    } cases[] = {
        {"DO $$BEGIN RAISE NOTICE 'it''s %', 'Zoë'; END$$", {{"00000", "it's Zoë"}}},
        {"DO $$BEGIN RAISE WARNING 'careful'; END$$", {{"01000", "careful"}}},
        {"DO $$BEGIN RAISE NOTICE 'own code' USING ERRCODE = '01P42'; END$$", {{"01P42", "own code"}}},
        {"DO $$BEGIN RAISE NOTICE 'one'; RAISE INFO 'two'; END$$", {{"00000", "one"}, {"00000", "two"}}},
        {"DROP TABLE IF EXISTS no_such_table", {{"00000", "table \"no_such_table\" does not exist, skipping"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        got.clear();
        run_ok(db.get(), c.sql);
        EXPECT_EQ(got, c.notices);
    }
    // A statement that fails after its notice.
    got.clear();
    EXPECT_LT(DRAVDBExecute(db.get(), "DO $$BEGIN RAISE NOTICE 'first'; RAISE EXCEPTION 'then'; END$$", nullptr), 0);
    dravdb_test::take_log_texts();
    EXPECT_EQ(got, (std::vector<Notice>{{"00000", "first"}}));
    EXPECT_EQ(processed, 0);

    ASSERT_EQ(DRAVDBSetNoticeHandler(db.get(), nullptr, nullptr), 0);
    got.clear();
    run_ok(db.get(), "DO $$BEGIN RAISE NOTICE 'to the default'; END$$");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(processed, 1);
}

// A handler replaced by another gets nothing more, and a release gives a
// pooled connection back with libpq's default: no lease inherits another
// lease's handler or its context.
TEST_F(Notices, AReleaseRestoresTheDefault) {
    std::vector<Notice> first, second;
    ASSERT_EQ(DRAVDBSetNoticeHandler(db.get(), keep_notice, &first), 0);
    ASSERT_EQ(DRAVDBSetNoticeHandler(db.get(), keep_notice, &second), 0);
    run_ok(db.get(), "DO $$BEGIN RAISE NOTICE 'to the second'; END$$");
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<Notice>{{"00000", "to the second"}}));

    OwnedPool pool(DRAVDBPoolCreate(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                                    server().dbname().c_str(), 1));
    ASSERT_TRUE(pool);
    std::vector<Notice> leased;
    DRAVDBHandle *lease = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(lease, nullptr) << DRAVDBConnectErrorGet();
    ASSERT_EQ(DRAVDBSetNoticeHandler(lease, keep_notice, &leased), 0);
    run_ok(lease, "DO $$BEGIN RAISE NOTICE 'leased'; END$$");
    DRAVDBPoolRelease(pool.get(), lease);
    EXPECT_EQ(leased, (std::vector<Notice>{{"00000", "leased"}}));

    lease = DRAVDBPoolAcquire(pool.get(), 10000);
    ASSERT_NE(lease, nullptr) << DRAVDBConnectErrorGet();
    int processed = 0;
    PQsetNoticeProcessor(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(lease)), count_processed, &processed);
    run_ok(lease, "DO $$BEGIN RAISE NOTICE 'next lease'; END$$");
    EXPECT_EQ(leased.size(), 1u) << "the next lease reached the last one's handler";
    EXPECT_EQ(processed, 1);
    DRAVDBPoolRelease(pool.get(), lease);
}

}  // namespace
