// SPDX-License-Identifier: MIT
// PostgreSQL escaping: the exact texts with standard_conforming_strings on
// and off, every escaping call through the real server with it off (the
// uniform suite in tests/front does so with it on, for both engines), and
// bytea through a real column.
//
// libpq's connection-free escaping follows one process-wide flag, set from
// the last connection that reported standard_conforming_strings and
// "non-standard" before any connection.  So the texts that hold before any
// connection are checked in a child process that never connects, and the
// rest in tests that connect first to a database with the setting wanted.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "engine.h"
#include "escaping.h"
#include "pg_test.h"

using namespace pgtest;
using dravdb_test::take_log_texts;
namespace alloc = dravdb_test::alloc;

namespace {

constexpr const char *kNonStandardDb = "dravdb_test_nonstandard";
constexpr const char *kBadParameters = "pgsql\\.cpp \\([0-9]+\\)  Bad parameters\\.";

// One call of DRAVDBEscapeBackslash; nullopt output for a refusal.
struct LikeRow {
    const char *in;
    int size;
    std::optional<std::string> non_standard, standard;  // the output in each state
    int count;
};

const LikeRow kLikeRows[] = {
    // The documented table, with room for any input (3 * n + 1).
    {"50%_off", 22, R"(50\\%\\_off)", R"(50\%\_off)", 9},
    {R"(a\b)", 10, R"(a\\b)", R"(a\\b)", 3},
    {"%%%", 10, R"(\\%\\%\\%)", R"(\%\%\%)", 6},
    {"abc", 10, "abc", "abc", 3},
    {"", 1, "", "", 0},
    // The smallest accepted size is 2 * n + 1 ...
    {"abc", 7, "abc", "abc", 3},
    {"abc", 6, std::nullopt, std::nullopt, 0},
    {"", 0, std::nullopt, std::nullopt, 0},
    // ... but a size that cannot hold this input's text is refused too.
    {"%%%", 7, std::nullopt, R"(\%\%\%)", 6},
    {"%%%", 9, std::nullopt, R"(\%\%\%)", 6},
    {"__", 5, std::nullopt, R"(\_\_)", 4},
    {"__", 7, R"(\\_\\_)", R"(\_\_)", 4},
    {R"(a_\)", 7, R"(a\\_\\)", R"(a\_\\)", 4},
    // A size negative as an int lets nothing through but the terminator.
    {"abc", -1, "", "", 0},
    {"%%%", INT_MIN, "", "", 0},
};

// Runs every row in the current state; returns what went wrong, "" if
// nothing.  Plain text, so the child process can report it too.
std::string like_failures(bool standard) {
    std::ostringstream failures;
    for (const LikeRow &row : kLikeRows) {
        const auto &expected = standard ? row.standard : row.non_standard;
        char buf[64];
        std::memset(buf, '#', sizeof buf);
        dravdb_test::clear_logs();
        const int count = DRAVDBEscapeBackslash(buf, row.size, row.in);
        const auto lines = take_log_texts();
        std::ostringstream where;
        where << "DRAVDBEscapeBackslash(\"" << row.in << "\", size " << row.size << "): ";
        if (!expected) {
            const bool untouched = std::all_of(buf, buf + sizeof buf, [](char c) { return c == '#'; });
            if (count != 0 || !untouched || lines.size() != 1 || !log_matches(lines[0], kBadParameters))
                failures << where.str() << "not refused: count " << count << ", " << lines.size() << " log lines\n";
            continue;
        }
        const char *const stop = buf + sizeof buf;
        const char *end = std::find(static_cast<const char *>(buf), stop, '\0');
        const std::string out = end != stop ? std::string(static_cast<const char *>(buf), end) : "(unterminated)";
        const bool beyond_untouched = end != stop && std::all_of(end + 1, stop, [](char c) { return c == '#'; });
        if (out != *expected || count != row.count || !beyond_untouched || !lines.empty())
            failures << where.str() << "got \"" << out << "\" count " << count << ", " << lines.size()
                     << " log lines; want \"" << *expected << "\" count " << row.count << "\n";
    }
    return failures.str();
}

// PQescapeString doubles a backslash only when literals are not standard.
std::string literal_failures(bool standard) {
    const std::string in = R"(a\b'c)";
    const std::string want = standard ? R"(a\b''c)" : R"(a\\b''c)";
    char buf[16];
    const int n = PGSQLEscapeString(buf, sizeof buf, in.c_str(), static_cast<int>(in.size()));
    if (n == static_cast<int>(want.size()) && buf == want) return "";
    return "PGSQLEscapeString(\"" + in + "\") gave \"" + std::string(buf) + "\", want \"" + want + "\"\n";
}

// Before any connection libpq takes literals as non-standard, and the
// documented tables hold as written.  A death test of the "threadsafe"
// style runs its statement in a freshly executed copy of this program,
// which has never connected.
TEST(EscapingBeforeAnyConnection, TablesHoldAsWritten) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failures = like_failures(false) + literal_failures(false);
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Escaping, BackslashRefusesNullArguments) {
    char buf[8] = "#######";
    dravdb_test::clear_logs();
    EXPECT_EQ(DRAVDBEscapeBackslash(nullptr, 100, "abc"), 0);
    EXPECT_EQ(DRAVDBEscapeBackslash(buf, 100, nullptr), 0);
    EXPECT_STREQ(buf, "#######");
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines) EXPECT_TRUE(log_matches(line, kBadParameters)) << line;
}

TEST(Escaping, StringNeedsRoomForTwiceTheLength) {
    const char *in = "it's";  // needs 9 bytes
    char buf[32];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(PGSQLEscapeString(buf, 8, in, 4), -1);
    EXPECT_EQ(PGSQLEscapeString(buf, -1, in, 4), -1);
    EXPECT_EQ(PGSQLEscapeString(buf, 4, in, -1), -1) << "a negative length is no licence to read to the NUL";
    EXPECT_TRUE(std::all_of(buf, buf + sizeof buf, [](char c) { return c == '#'; }));
    for (int size : {9, 10, 1000, INT_MAX}) {
        SCOPED_TRACE(size);
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(PGSQLEscapeString(buf, size, in, 4), 5);
        EXPECT_STREQ(buf, "it''s");
    }
    // The length decides, not the terminator.
    EXPECT_EQ(PGSQLEscapeString(buf, 5, "it's", 2), 2);
    EXPECT_STREQ(buf, "it");
    EXPECT_EQ(PGSQLEscapeString(buf, 1, "", 0), 0);
    EXPECT_STREQ(buf, "");
}

void quiet(void *, const char *) {}

// A database whose setting turns standard_conforming_strings off, made
// once per server.
bool non_standard_database() {
    static const bool prepared =
        server().create_database(kNonStandardDb) &&
        server().query(std::string("ALTER DATABASE ") + kNonStandardDb + " SET standard_conforming_strings = off") ==
            "" &&
        server().query(std::string("ALTER DATABASE ") + kNonStandardDb + " SET escape_string_warning = off") == "";
    return prepared;
}

// The tests below connect first: to the test database, where
// standard_conforming_strings is on (the server's default), or to one where
// a database setting turns it off.  That connection is the last one made,
// so libpq's escaping follows it for the rest of the test.
class StringModes : public PgTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(non_standard_database());
        standard = GetParam();
        conn.reset(socket_params(standard ? server().dbname() : kNonStandardDb).connect());
        ASSERT_TRUE(conn);
        PQsetNoticeProcessor(conn.pg(), quiet, nullptr);
        ASSERT_STREQ(PQparameterStatus(conn.pg(), "standard_conforming_strings"), standard ? "on" : "off");
        char probe[3];
        ASSERT_EQ(PQescapeString(probe, "\\", 1), standard ? 1u : 2u) << "libpq did not follow the connection";
        dravdb_test::clear_logs();
    }

    bool standard = true;
    Conn conn;
};

INSTANTIATE_TEST_SUITE_P(, StringModes, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Standard" : "NonStandard"; });

TEST_P(StringModes, TablesFollowTheConnection) { EXPECT_EQ(like_failures(standard) + literal_failures(standard), ""); }

// Every escaping call with strings that are not standard, through the
// server, as the uniform suite checks them with standard strings: the
// handle is the last connection made, so that the escaping without a
// connection follows it as well.
class NonStandardStrings : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(non_standard_database());
        db_ = DRAVDBConnect(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                            kNonStandardDb);
        ASSERT_NE(db_, nullptr);
        PGconn *native = static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db_));
        PQsetNoticeProcessor(native, quiet, nullptr);
        ASSERT_STREQ(PQparameterStatus(native, "standard_conforming_strings"), "off");
        char probe[3];
        ASSERT_EQ(PQescapeString(probe, "\\", 1), 2u) << "libpq did not follow the connection";
        dravdb_test::clear_logs();
    }
    void TearDown() override {
        DRAVDBClose(db_);
        PgTest::TearDown();
    }
    DRAVDBHandle *db_ = nullptr;
};

TEST_F(NonStandardStrings, LiteralsReadBackUnchanged) {
    dravdb_test::expect_literals_read_back(dravdb_test::kPgsqlEngine, db_);
}

TEST_F(NonStandardStrings, ConditionsRunWithTheirLiteralUnchanged) {
    dravdb_test::expect_conditions_read_back(dravdb_test::kPgsqlEngine, db_);
}

TEST_F(NonStandardStrings, LikePatternsMatchTheValueAndNoOther) {
    dravdb_test::expect_like_matches_only_the_value(dravdb_test::kPgsqlEngine, db_);
}

// All 256 byte values through a real bytea column and back.
TEST_P(StringModes, ByteaRoundTrip) {
    unsigned char raw[256];
    std::string hex;
    for (int i = 0; i < 256; ++i) {
        raw[i] = static_cast<unsigned char>(i);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", i);
        hex += two;
    }
    std::size_t encoded_length = 0;
    unsigned char *encoded = DRAVDBBlogEncode(raw, sizeof raw, &encoded_length);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(encoded_length, std::strlen(reinterpret_cast<char *>(encoded)) + 1);

    exec_ok(conn.get(), "CREATE TEMP TABLE blob (v bytea)");
    exec_ok(conn.get(), "INSERT INTO blob VALUES ('" + std::string(reinterpret_cast<char *>(encoded)) + "')");
    DRAVDBFreemem(encoded);

    Result r;
    ASSERT_EQ(
        PGSQLExecute(conn.get(), ("SELECT v, v = decode('" + hex + "', 'hex') AS same FROM blob").c_str(), r.out()), 0);
    EXPECT_STREQ(PGSQLFetchField(r.get(), 0, "same"), "t");
    std::size_t decoded_length = 0;
    unsigned char *decoded =
        DRAVDBBlogDecode(reinterpret_cast<const unsigned char *>(PGSQLFetchField(r.get(), 0, "v")), &decoded_length);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded_length, sizeof raw);
    EXPECT_EQ(std::memcmp(decoded, raw, sizeof raw), 0);
    DRAVDBFreemem(decoded);
}

}  // namespace
