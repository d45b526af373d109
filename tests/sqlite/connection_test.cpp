// SPDX-License-Identifier: MIT
// SQLite connections: plain and persistent opens, the reuse test on the
// stored path, the engine's error text and native handle, and the failure
// paths with their log lines.  Closing is checked for both engines in
// tests/front/backend_test.cpp.
#include <filesystem>
#include <string>

#include "sqlite_util.h"
#include "sweep.h"

using namespace sqlite_test;
namespace alloc = dravdb_test::alloc;

namespace {

using ConnectFn = void *(*)(const char *, const char *, const char *, const char *);

// One entry for each way to open, so the tests below can run the same body over both. The name
// only labels traces; fn is also compared with SQLITEPConnect where the slot needs a check of its
// own.
struct ConnectCall {
    const char *name;
    ConnectFn fn;
};
const ConnectCall kConnectCalls[] = {{"SQLITEConnect", SQLITEConnect}, {"SQLITEPConnect", SQLITEPConnect}};

// Closes what a connect call returned: the persistent record is closed via
// the slot, so that a plain close can't hide a slot that was never filled.
void close_returned(const ConnectCall &call, void *rec) {
    if (call.fn == SQLITEPConnect) {
        EXPECT_EQ(rec, gpSQLITEDBConnect);
    }
    SQLITEClose(rec);
}

// A temporary table lives and dies with its engine connection, so it tells
// a reused connection from a reopened one.
void mark(void *rec) { ASSERT_EQ(SQLITEExecute(rec, "CREATE TEMP TABLE marker(x)", nullptr), 0); }
// Without the table the query cannot be prepared and the call fails, which reads as false. The
// table stays empty, so success means only that it exists.
bool marked(void *rec) { return SQLITEExecute(rec, "SELECT x FROM temp.marker", nullptr) == 0; }

}  // namespace

using SqliteConnection = SqliteTest;

TEST_F(SqliteConnection, NullPathIsRefusedWithoutAnyWork) {
    // A persistent record is opened first, so that the refused calls have something they could
    // wrongly close or replace.
    void *stored = SQLITEPConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(stored, nullptr);
    for (const auto &call : kConnectCalls) {
        SCOPED_TRACE(call.name);
        // Host, user and password are all given, so the null path is the one thing left to refuse.
        EXPECT_EQ(call.fn("host", "user", "pw", nullptr), nullptr);
        expect_one_log("Bad parameter.");
        // The call is made a second time just to count its allocations. Those of the log line are
        // left out, since the refusal does log.
        EXPECT_EQ(allocations_besides_logging([&] { call.fn("host", "user", "pw", nullptr); }), 0);
        // A refused null path leaves the slot as it was, unlike a failed open of a real path,
        // which empties it.
        EXPECT_EQ(gpSQLITEDBConnect, stored);
    }
    EXPECT_EQ(SQLITEExecute(stored, "SELECT 1", nullptr), 0) << "the stored record is still open";
}

TEST_F(SqliteConnection, OpensExistingFileReadWriteWithBusyTimeout) {
    for (const auto &call : kConnectCalls) {
        SCOPED_TRACE(call.name);
        void *rec = call.fn(nullptr, nullptr, nullptr, path_.c_str());
        ASSERT_NE(rec, nullptr);
        auto *db = static_cast<sqlite3 *>(SQLITEInternalHandleGet(rec));
        ASSERT_NE(db, nullptr);
        // sqlite3_db_readonly gives 0 for read-write, 1 for read-only and -1 for an unknown
        // database name, so 0 settles both questions.
        EXPECT_EQ(sqlite3_db_readonly(db, "main"), 0);
        void *res = nullptr;
        ASSERT_EQ(SQLITEExecute(rec, "PRAGMA busy_timeout", &res), 0);
        EXPECT_STREQ(SQLITEFetchFieldByIndex(res, 0, 0), "300000");
        SQLITEFreeResult(res);
        // Both rounds open the same file, so the second finds the table of the first; IF NOT
        // EXISTS lets it go on to its own insert.
        EXPECT_EQ(SQLITEExecute(rec, "CREATE TABLE IF NOT EXISTS w(x); INSERT INTO w VALUES (1)", nullptr), 0);
        close_returned(call, rec);
    }
    expect_no_log();
}

// The first three fields go into the call, the last two are how the log line should print them.
// The password has no shown form because the line prints a fixed mask for it.
struct OpenFailureCase {
    const char *host, *user, *password;
    const char *host_shown, *user_shown;
};

TEST_F(SqliteConnection, MissingFileIsNotCreatedAndTheFailureIsLogged) {
    // A null host or user is printed as "(null)", an empty one as nothing, so the third case logs
    // "Failed to connect to , user: , pass:xxx" and so on.
    const OpenFailureCase cases[] = {
        {"db.example", "ann", "s3cret", "db.example", "ann"},
        {nullptr, nullptr, nullptr, "(null)", "(null)"},
        {"", "", "s3cret", "", ""},
    };
    const std::string missing = dir_.file("missing.db");
    for (const auto &call : kConnectCalls) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(call.name) + " host " + c.host_shown);
            dravdb_test::clear_logs();
            // Counted after the old log lines are cleared, so that releasing them can't hide a
            // block the failed open leaves behind.
            long before = alloc::live();
            EXPECT_EQ(call.fn(c.host, c.user, c.password, missing.c_str()), nullptr);
            // Holds in the plain rounds too, as nothing in this test ever opens a persistent
            // connection with success.
            EXPECT_EQ(gpSQLITEDBConnect, nullptr);
            EXPECT_FALSE(std::filesystem::exists(missing));
            {
                // The taken lines live only in this inner block. They are gone before the live
                // blocks are compared below and can't add to that count.
                auto lines = dravdb_test::take_logs();
                ASSERT_EQ(lines.size(), 1u);
                expect_line(lines[0], std::string("Failed to connect to ") + c.host_shown + ", user: " + c.user_shown +
                                          ", pass:xxx, db:" + missing + ". (unable to open database file)");
                EXPECT_EQ(lines[0].text.find("s3cret"), std::string::npos);
            }
            EXPECT_EQ(alloc::live(), before) << "record and engine connection released";
        }
    }
}

TEST_F(SqliteConnection, PersistentRecordIsReusedForTheSamePathAlone) {
    void *first = SQLITEPConnect("h", "u", "p", path_.c_str());
    ASSERT_NE(first, nullptr);
    mark(first);
    // The same login, a different one and none at all: all three must give the first record,
    // because only the path decides.
    struct {
        const char *host, *user, *password;
    } const others[] = {{"h", "u", "p"}, {"other", "someone", "else"}, {nullptr, nullptr, nullptr}};
    for (const auto &o : others) {
        // The number of allocations is compared, not the live blocks, so that even a block taken
        // and given back within the call would show.
        long allocs = alloc::count();
        EXPECT_EQ(SQLITEPConnect(o.host, o.user, o.password, path_.c_str()), first);
        EXPECT_EQ(alloc::count(), allocs) << "reuse must not touch the engine";
    }
    // Equal pointers alone don't prove reuse, since a new record could land at a freed address.
    // The temporary table shows that the engine connection is the same one.
    EXPECT_TRUE(marked(first));
    expect_no_log();
}

TEST_F(SqliteConnection, PersistentRecordIsReplacedForAnyOtherPath) {
    // Same file under another letter case is another path to the reuse test.
    const std::string upper = dir_.new_db("TEST.db");
    const std::string other = dir_.new_db("other.db");
    // Each round opens path_ again first, so both other paths are tried against a filled slot.
    for (const std::string &next : {upper, other}) {
        SCOPED_TRACE(next);
        void *first = SQLITEPConnect(nullptr, nullptr, nullptr, path_.c_str());
        ASSERT_NE(first, nullptr);
        mark(first);
        void *second = SQLITEPConnect(nullptr, nullptr, nullptr, next.c_str());
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(gpSQLITEDBConnect, second);
        // The marker is tested, not the pointers: the new record may get the address of the one
        // just released.
        EXPECT_FALSE(marked(second));
        EXPECT_STREQ(sqlite3_db_filename(static_cast<sqlite3 *>(SQLITEInternalHandleGet(second)), "main"),
                     next.c_str());
        SQLITEClose(second);
    }
}

TEST_F(SqliteConnection, ReplacingThePersistentRecordClosesItsConnection) {
    void *first = SQLITEPConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(first, nullptr);
    // EXCLUSIVE takes the lock on the file at once, so there is no need to write anything first.
    // The transaction is left open on purpose.
    ASSERT_EQ(SQLITEExecute(first, "BEGIN EXCLUSIVE", nullptr), 0);
    const std::string other = dir_.new_db("other.db");
    ASSERT_NE(SQLITEPConnect(nullptr, nullptr, nullptr, other.c_str()), nullptr);

    // Only a closed connection gives up its exclusive lock; without a busy
    // wait a lock still held fails at once.
    void *writer = SQLITEConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(writer, nullptr);
    // An opened connection waits up to 300000 ms for a lock. Left at that, a lock still held would
    // stall the test for five minutes before it failed.
    sqlite3_busy_timeout(static_cast<sqlite3 *>(SQLITEInternalHandleGet(writer)), 0);
    EXPECT_EQ(SQLITEExecute(writer, "CREATE TABLE w(x)", nullptr), 0) << SQLITEErrorGet(writer);
    SQLITEClose(writer);
}

TEST_F(SqliteConnection, StoredPathIsCutAt1022Bytes) {
    // Repeated slashes keep the file the same while the path grows; the
    // engine cannot open a real path this long.
    auto path_of_length = [&](std::size_t length) {
        // The length must be at least that of head and tail together, because the subtraction
        // below is unsigned and would wrap. With a head of 20 bytes and a length of 1022, 994
        // slashes are put between them: 20 + 994 + 8 = 1022.
        std::string head = dir_.path().string();
        std::string tail = "/test.db";
        return head + std::string(length - head.size() - tail.size(), '/') + tail;
    };
    // A path of up to 1022 bytes is stored whole and matches itself on the next call. From 1023 on
    // only a cut copy is kept, so even the identical path is opened anew.
    struct {
        std::size_t length;
        bool reused;
    } const cases[] = {{1021, true}, {1022, true}, {1023, false}, {1500, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string path = path_of_length(c.length);
        ASSERT_EQ(path.size(), c.length);
        void *first = SQLITEPConnect(nullptr, nullptr, nullptr, path.c_str());
        ASSERT_NE(first, nullptr) << "the full path is opened";
        mark(first);
        void *again = SQLITEPConnect(nullptr, nullptr, nullptr, path.c_str());
        ASSERT_NE(again, nullptr);
        // The marker tells the two outcomes apart: present on the reused connection, absent on a
        // reopened one, whatever address the record has.
        EXPECT_EQ(marked(again), c.reused);
        // Closing this one record is enough: first is either the same record or was already closed
        // when it was replaced. The next length then starts without a stored path.
        SQLITEClose(again);
    }
    expect_no_log();
}

// A stored path that was cut is never matched: a shorter path that shares
// the kept bytes names another file and must get its own connection.
TEST_F(SqliteConnection, ACutPathIsNeverReusedForItsPrefix) {
    const std::string head = dir_.path().string();
    // The 2 is the length of "/b". With a head of 20 bytes this puts in 1000 slashes, and 20 +
    // 1000 + 2 gives 1022, the longest path that is stored whole.
    const std::string prefix = head + std::string(1022 - head.size() - 2, '/') + "/b";  // names dir/b
    ASSERT_EQ(prefix.size(), 1022u);
    const std::string longer = prefix + ".db";  // names dir/b.db; cut, it reads as the prefix
    for (const std::string &p : {prefix, longer}) {
        // Each database is created and filled under its short name, which the extra slashes don't
        // change, and over a plain connection, so the slot is still unused when the two persistent
        // opens come.
        void *c =
            SQLITEConnect(nullptr, nullptr, nullptr, (p == prefix ? dir_.new_db("b") : dir_.new_db("b.db")).c_str());
        ASSERT_NE(c, nullptr);
        const std::string sql = "CREATE TABLE which(name TEXT); INSERT INTO which VALUES ('" +
                                std::string(p == prefix ? "b" : "b.db") + "')";
        ASSERT_EQ(SQLITEExecute(c, sql.c_str(), nullptr), 0);
        SQLITEClose(c);
    }
    // Tells which file a connection is on by the name stored in it. A failed query gives "?",
    // which matches neither file. The name is copied before its result is released.
    auto which = [](void *rec) {
        void *res = nullptr;
        if (SQLITEExecute(rec, "SELECT name FROM which", &res) != 0) return std::string("?");
        std::string name = SQLITEFetchField(res, 0, "name");
        SQLITEFreeResult(res);
        return name;
    };
    // The order matters: the longer path has to be stored first, because only its cut copy equals
    // the path asked for next. A test on the kept bytes alone would return this record for dir/b.
    void *first = SQLITEPConnect(nullptr, nullptr, nullptr, longer.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(which(first), "b.db");
    void *second = SQLITEPConnect(nullptr, nullptr, nullptr, prefix.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(which(second), "b");
    SQLITEClose(second);
    expect_no_log();
}

TEST_F(SqliteConnection, FailedPersistentOpenEmptiesTheSlot) {
    ASSERT_NE(SQLITEPConnect(nullptr, nullptr, nullptr, path_.c_str()), nullptr);
    const std::string missing = dir_.file("missing.db");
    // The open connection is given up although its replacement fails; the slot doesn't fall back
    // to it.
    EXPECT_EQ(SQLITEPConnect("h", "u", "p", missing.c_str()), nullptr);
    EXPECT_EQ(gpSQLITEDBConnect, nullptr);
    expect_one_log("Failed to connect to h, user: u, pass:xxx, db:" + missing + ". (unable to open database file)");

    // Nothing of the failed open is remembered: the same path is tried again.
    EXPECT_EQ(SQLITEPConnect("h", "u", "p", missing.c_str()), nullptr);
    expect_one_log("Failed to connect to h, user: u, pass:xxx, db:" + missing + ". (unable to open database file)");
    // A path that worked before the failures works again, and fills the slot.
    void *fresh = SQLITEPConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(gpSQLITEDBConnect, fresh);
}

// A file that cannot be opened as asked stays so: 08001, not worth another
// try, on every way to open one (a URI too, and a pool's acquire); a
// success empties the thread's slot.
TEST_F(SqliteConnection, FailedOpensHaveAnSqlstateAndNoRetry) {
    const std::string missing = dir_.file("missing.db");
    std::filesystem::create_directory(dir_.file("folder"));
    struct Case {
        const char *what;
        std::string name;
        std::string sqlstate;
    } cases[] = {
        {"a missing file", missing, "08001"},
        {"a folder", dir_.file("folder"), "08001"},
        {"a missing file as a URI", "file:" + missing, "08001"},
        {"a URI with no such mode", "file:" + path_ + "?mode=bogus", "08001"},
        {"a read-only URI that asks for more", "file:" + path_ + "?mode=ro&mode=rwc", "08001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // rfind with position 0 can match only at the start, so this asks whether the name begins
        // with "file:". Such names go through the URI call, the others through the plain one.
        const bool uri = c.name.rfind("file:", 0) == 0;
        EXPECT_EQ(uri ? DRAVDBConnectURI(c.name.c_str()) : DRAVDBConnect(nullptr, nullptr, nullptr, c.name.c_str()),
                  nullptr);
        EXPECT_EQ(DRAVDBConnectErrorSQLState(), c.sqlstate);
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), 0);
        // The pool is created for a name that cannot be opened, and the test looks for the failure
        // in the acquire, where the same SQLSTATE must be reported.
        DRAVDBPool *pool = DRAVDBPoolCreate(nullptr, nullptr, nullptr, c.name.c_str(), 1);
        EXPECT_EQ(DRAVDBPoolAcquire(pool, 1000), nullptr);
        EXPECT_EQ(DRAVDBConnectErrorSQLState(), c.sqlstate);
        EXPECT_EQ(DRAVDBConnectErrorRetryable(), 0);
        DRAVDBPoolDestroy(pool);
        if (!uri) {
            EXPECT_EQ(DRAVDBPConnect(nullptr, nullptr, nullptr, c.name.c_str()), nullptr);
            EXPECT_EQ(DRAVDBConnectErrorSQLState(), c.sqlstate);
        }
    }
    // A null path is a bad argument, not a failed open, and so has a code of its own.
    EXPECT_EQ(DRAVDBConnect(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "HY009");
    // The null path has just left HY009 behind, so the empty code below can only come from this
    // success.
    DRAVDBHandle *db = DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str());
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(DRAVDBConnectErrorSQLState(), "");
    EXPECT_EQ(DRAVDBConnectErrorRetryable(), 0);
    DRAVDBClose(db);
    // The failures above are judged by their codes alone; the lines they logged are dropped
    // unread.
    dravdb_test::clear_logs();
}

TEST_F(SqliteConnection, NativeHandleAndErrorText) {
    EXPECT_EQ(SQLITEInternalHandleGet(nullptr), nullptr);
    auto *db = static_cast<sqlite3 *>(SQLITEInternalHandleGet(conn_));
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(sqlite3_db_filename(db, "main"), path_.c_str());

    EXPECT_EQ(SQLITEExecute(conn_, "SELECT * FROM nowhere", nullptr), -1);
    EXPECT_STREQ(SQLITEErrorGet(conn_), "no such table: nowhere");
    // Two char pointers are compared by address here: the text is the engine's own buffer, not a
    // copy, so a later call on the connection may change it.
    EXPECT_EQ(SQLITEErrorGet(conn_), sqlite3_errmsg(db));
    // Without a record the engine answers for a missing connection.
    EXPECT_STREQ(SQLITEErrorGet(nullptr), sqlite3_errmsg(nullptr));
    expect_no_log();
}

TEST_F(SqliteConnection, AllocationFailuresLeaveNothingBehind) {
    for (const auto &call : kConnectCalls) {
        SCOPED_TRACE(call.name);
        dravdb_test::sweep(std::string(call.name) + " (connection suite)", [&](long n) {
            dravdb_test::Armed armed(n);
            void *rec = call.fn(nullptr, nullptr, nullptr, path_.c_str());
            // Read straight after the connect, before the checks and the close below can allocate
            // anything themselves.
            const bool hit = armed.hit();
            if (n == 1) {
                EXPECT_EQ(rec, nullptr) << "the record itself";
            }
            // When the failing allocation was never reached, the open must succeed. Between the
            // first allocation and that point either outcome is accepted, since the engine can get
            // over some failures.
            if (!hit) {
                EXPECT_NE(rec, nullptr);
            }
            if (call.fn == SQLITEPConnect) {
                // True for both outcomes: the slot holds the new record or is null along with the
                // result.
                EXPECT_EQ(gpSQLITEDBConnect, rec);
            }
            // Nothing may stay open for the next n. A persistent record left in the slot would be
            // reused without any allocation, and the armed failure would never be reached.
            if (rec) SQLITEClose(rec);
            return hit;
        });
    }
}

TEST_F(SqliteConnection, FailedRecordAllocationEmptiesTheSlot) {
    ASSERT_NE(SQLITEPConnect(nullptr, nullptr, nullptr, path_.c_str()), nullptr);
    const std::string other = dir_.new_db("other.db");
    dravdb_test::AllocGuard guard;
    // This count includes the open persistent record, which is why it has to fall below this value
    // once that record is replaced.
    long before = alloc::live();
    alloc::fail_nth(1);
    EXPECT_EQ(SQLITEPConnect(nullptr, nullptr, nullptr, other.c_str()), nullptr);
    // Makes sure the null result came from the failed allocation and not from some other refusal.
    EXPECT_TRUE(alloc::triggered());
    alloc::disarm();
    EXPECT_EQ(gpSQLITEDBConnect, nullptr);
    // The comparison is made only where the build can count live blocks.
    if (alloc::counts_live()) {
        EXPECT_LT(alloc::live(), before) << "the replaced record is released";
    }
    expect_no_log();
}
