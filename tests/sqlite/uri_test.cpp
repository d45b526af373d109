// SPDX-License-Identifier: MIT
// SQLite URI connects: each access mode opens as it says and never less
// restrictively, busy_timeout is applied or refused, and a failure's
// reason shows the URI without its query.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "front/handle.h"
#include "params_util.h"
#include "sqlite/records.h"

namespace {

// Connects through DRAVDBConnectURI to two paths in a temporary directory: existing_, prepared
// with a table t holding one row, and missing_, which starts as a name only. connect() hands each
// opened handle to open_, so a test may drop or overwrite its pointer and TearDown still closes
// it. The small helpers turn a handle into something comparable: whether it can write, what t
// holds, which timeout is in force. Logs are cleared before the setup and checked after the last
// close, so a line logged anywhere in between fails the test.
class SqliteUri : public ::testing::Test {
protected:
    void SetUp() override {
        dravdb_test::clear_logs();
        existing_ = dir_.new_db("existing.db");
        missing_ = dir_.file("missing.db");
        DRAVDBHandle *db = DRAVDBConnect(nullptr, nullptr, nullptr, existing_.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(DRAVDBExecute(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1)", nullptr), 0);
        DRAVDBClose(db);
    }
    void TearDown() override {
        for (DRAVDBHandle *h : open_) DRAVDBClose(h);
        EXPECT_TRUE(dravdb_test::take_log_texts().empty()) << "a URI connect logged";
    }

    // Connects; the handle is closed with the test.
    DRAVDBHandle *connect(const std::string &uri) {
        DRAVDBHandle *h = DRAVDBConnectURI(uri.c_str());
        // A refused connect returns null and is not kept, so expected failures need no cleanup.
        if (h) open_.push_back(h);
        return h;
    }
    // IF NOT EXISTS lets this run repeatedly on one file. Once w exists, the CREATE does nothing
    // and the INSERT is what a read-only handle refuses.
    static bool writes(DRAVDBHandle *h) {
        return DRAVDBExecute(h, "CREATE TABLE IF NOT EXISTS w (x); INSERT INTO w VALUES (1)", nullptr) == 0;
    }
    static std::string scalar_of(DRAVDBHandle *h) {
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecute(h, "SELECT v FROM t", &r) != 0) return "ERROR";
        // Copied into a string before the result that holds it is freed.
        std::string v = DRAVDBFetchFieldByIndex(r, 0, 0);
        DRAVDBFreeResult(r);
        return v;
    }
    static std::string busy_timeout(DRAVDBHandle *h) {
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecute(h, "PRAGMA busy_timeout", &r) != 0) return "ERROR";
        std::string v = DRAVDBFetchFieldByIndex(r, 0, 0);
        DRAVDBFreeResult(r);
        return v;
    }

    dravdb_test::TempDir dir_;
    std::string existing_, missing_;
    std::vector<DRAVDBHandle *> open_;
};

TEST_F(SqliteUri, EachModeOpensAsItSays) {
    const std::string file = "file:" + existing_;
    // No mode and rw: read-write; ro: reads only, also spelled with %HH.
    for (const std::string &uri : {file, file + "?mode=rw", file + "?cache=private&mode=rw#frag"}) {
        SCOPED_TRACE(uri);
        DRAVDBHandle *h = connect(uri);
        ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
        EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
        EXPECT_EQ(DRAVDBDatabaseTypeGet(h), DRAVDB_SQLITE);
        EXPECT_TRUE(writes(h)) << DRAVDBErrorGet(h);
    }
    // %6F is "o" and %6D is "m", so the second and third spell mode=ro. In the fourth, the later
    // ro narrows the earlier rwc.
    for (const std::string &uri :
         {file + "?mode=ro", file + "?mode=r%6F", file + "?%6Dode=ro", file + "?mode=rwc&mode=ro"}) {
        SCOPED_TRACE(uri);
        DRAVDBHandle *h = connect(uri);
        ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
        EXPECT_EQ(scalar_of(h), "1");
        EXPECT_FALSE(writes(h));
        EXPECT_STREQ(DRAVDBErrorGet(h), "attempt to write a readonly database");
    }
    // A later mode may only restrict further: the engine refuses the rest.
    EXPECT_EQ(connect(file + "?mode=ro&mode=rwc"), nullptr);
    EXPECT_EQ(std::string(DRAVDBConnectErrorGet()), file + ": access mode not allowed: rwc");
    // rw (or none) never creates; rwc does.
    for (const std::string &uri : {"file:" + missing_, "file:" + missing_ + "?mode=rw"}) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(connect(uri), nullptr);
        EXPECT_EQ(std::string(DRAVDBConnectErrorGet()), "file:" + missing_ + ": unable to open database file");
        EXPECT_FALSE(std::filesystem::exists(missing_));
    }
    // Must follow the refusals above, since it creates the file they need to be absent.
    DRAVDBHandle *created = connect("file:" + missing_ + "?mode=rwc");
    ASSERT_NE(created, nullptr) << DRAVDBConnectErrorGet();
    EXPECT_TRUE(writes(created));
    EXPECT_TRUE(std::filesystem::exists(missing_));
    // memory: a database of its own, no file.
    const auto cwd = std::filesystem::current_path();
    // The name is relative, so a file made by mistake would land in the temporary directory. The
    // old directory is restored before the assertions, which could otherwise return early and
    // leave the process here.
    std::filesystem::current_path(dir_.path());
    DRAVDBHandle *a = connect("file:scratch?mode=memory");
    DRAVDBHandle *b = connect("file:scratch?mode=memory");
    std::filesystem::current_path(cwd);
    ASSERT_NE(a, nullptr) << DRAVDBConnectErrorGet();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(writes(a));
    // Table w was made through a only, so the same name opened by b must not find it.
    EXPECT_EQ(DRAVDBExecute(b, "SELECT x FROM w", nullptr), -1) << "another connection sees another database";
    EXPECT_FALSE(std::filesystem::exists(dir_.file("scratch")));
    // The record is an ordinary one, its path the URI.
    EXPECT_STREQ(static_cast<SQLITEConnection *>(a->conn)->path, "file:scratch?mode=memory");
}

TEST_F(SqliteUri, RefusedModesAndTimeoutsOpenNothing) {
    const std::string base = "file:" + existing_;
    // Matching is exact: upper case, a trailing space or extra letters after a valid name are
    // refused.
    for (const std::string mode : {"bogus", "RO", "ro ", "memoryx"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(connect(base + "?mode=" + mode), nullptr);
        EXPECT_EQ(std::string(DRAVDBConnectErrorGet()), base + ": no such access mode: " + mode);
    }
    // 2147483648 is one more than a 32-bit int holds; the others are negative, empty, or not plain
    // decimal digits.
    for (const std::string ms : {"-1", "abc", "1.5", "", "2147483648", "+5", "5ms", "0x10"}) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(connect(base + "?busy_timeout=" + ms), nullptr);
        EXPECT_EQ(std::string(DRAVDBConnectErrorGet()),
                  base + ": busy_timeout must be a whole number of milliseconds, 0 or more");
    }
    // The query never shows in a reason.
    EXPECT_EQ(connect("file:" + missing_ + "?mode=rw&token=s3cr3t"), nullptr);
    EXPECT_EQ(std::string(DRAVDBConnectErrorGet()).find("s3cr3t"), std::string::npos);
    EXPECT_EQ(std::string(DRAVDBConnectErrorGet()).find('?'), std::string::npos);
    // The front refuses what is no URI of either engine.
    EXPECT_EQ(connect(existing_), nullptr);
    EXPECT_NE(std::string(DRAVDBConnectErrorGet()), "");
}

TEST_F(SqliteUri, BusyTimeoutIsAppliedAfterTheOpen) {
    const std::string base = "file:" + existing_;
    DRAVDBHandle *h = connect(base);
    ASSERT_NE(h, nullptr);
    // With no busy_timeout in the URI, the connection waits up to 300000 ms, five minutes.
    EXPECT_EQ(busy_timeout(h), "300000");
    for (const char *ms : {"0", "1234", "2147483647", "%31%32"}) {
        SCOPED_TRACE(ms);
        h = connect(base + "?mode=rw&busy_timeout=" + ms);
        ASSERT_NE(h, nullptr) << DRAVDBConnectErrorGet();
        // %31%32 decodes to "12"; the other values must read back exactly as written, up to the
        // largest int.
        EXPECT_EQ(busy_timeout(h), std::string(ms) == "%31%32" ? "12" : ms);
    }
}

}  // namespace
