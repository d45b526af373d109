// PostgreSQL escaping: the exact texts, and round trips through the real
// server with standard_conforming_strings on and off.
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

TEST(Escaping, ConditionTable) {
    struct Row {
        const char *in, *out;
        int result;
    } rows[] = {
        {"name = 'O'Brien'", "name = 'O''Brien'", 0},
        {"a = 'x' AND b = 'y'", "a = 'x'' AND b = ''y'", 0},
        {"id = 5", "id = 5", 6},
        {"''", "''", 0},
        {"", "", 0},
        {"x = 'it''s' -- tail", "x = 'it''''s' -- tail", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        char out[64];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(EscapeCondition(row.in, out), row.result);
        EXPECT_STREQ(out, row.out);
    }
    EXPECT_TRUE(take_log_texts().empty());

    char out[16] = "untouched";
    EXPECT_EQ(EscapeCondition("name = 'abc", out), -1);
    EXPECT_STREQ(out, "untouched");
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(log_matches(lines[0], "pgsql\\.cpp \\([0-9]+\\)  missing terminating ' character")) << lines[0];
}

TEST(Escaping, StrAllocGivesAZeroedBufferOfTwiceTheLength) {
    dravdb_test::AllocGuard guard;
    alloc::record(true);
    char *s = DRAVDBEscapeStrAlloc("O'Brien");
    const auto events = alloc::events();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ptr, s);
    EXPECT_EQ(events[0].size, 15u);
    EXPECT_STREQ(s, "O''Brien");
    EXPECT_TRUE(std::all_of(s + 8, s + 15, [](char c) { return c == '\0'; }));
    std::free(s);

    EXPECT_EQ(DRAVDBEscapeStrAlloc(nullptr), nullptr);
    alloc::fail_nth(1);
    EXPECT_EQ(DRAVDBEscapeStrAlloc("O'Brien"), nullptr);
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

// The tests below connect first: to the test database, where
// standard_conforming_strings is on (the server's default), or to one where
// a database setting turns it off.  That connection is the last one made,
// so libpq's escaping follows it for the rest of the test.
class StringModes : public PgTest, public ::testing::WithParamInterface<bool> {
protected:
    static void quiet(void *, const char *) {}

    void SetUp() override {
        PgTest::SetUp();
        if (HasFatalFailure()) return;
        static const bool prepared =
            server().create_database(kNonStandardDb) &&
            server().query(std::string("ALTER DATABASE ") + kNonStandardDb +
                           " SET standard_conforming_strings = off") == "" &&
            server().query(std::string("ALTER DATABASE ") + kNonStandardDb + " SET escape_string_warning = off") == "";
        ASSERT_TRUE(prepared);
        standard = GetParam();
        conn.reset(socket_params(standard ? server().dbname() : kNonStandardDb).connect());
        ASSERT_TRUE(conn);
        PQsetNoticeProcessor(conn.pg(), quiet, nullptr);
        ASSERT_STREQ(PQparameterStatus(conn.pg(), "standard_conforming_strings"), standard ? "on" : "off");
        char probe[3];
        ASSERT_EQ(PQescapeString(probe, "\\", 1), standard ? 1u : 2u) << "libpq did not follow the connection";
        dravdb_test::clear_logs();
    }

    // The single value of `SELECT <expr> AS v`.
    std::string select(const std::string &expr) {
        Result r;
        if (PGSQLExecute(conn.get(), ("SELECT " + expr + " AS v").c_str(), r.out()) != 0)
            return "(failed: " + std::string(PGSQLErrorGet(conn.get())) + ")";
        const char *v = PGSQLFetchField(r.get(), 0, "v");
        return v ? v : "(null)";
    }

    bool standard = true;
    Conn conn;
};

INSTANTIATE_TEST_SUITE_P(, StringModes, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Standard" : "NonStandard"; });

TEST_P(StringModes, TablesFollowTheConnection) { EXPECT_EQ(like_failures(standard) + literal_failures(standard), ""); }

// Awkward values come back unchanged through each literal escape.
TEST_P(StringModes, LiteralsRoundTrip) {
    const std::string values[] = {"",          "'",          "''",     "\\",          "\\'",     "'\\",
                                  "a\tb",      "line\nbreak", "caf\xc3\xa9 \xe2\x82\xac", "@DRAV:VAR @DRAV:INT",
                                  "50%_off",   "\\\\x00",    "end\\",   "O'Brien's \"quote\""};
    for (const std::string &value : values) {
        SCOPED_TRACE(value);
        std::string buf(2 * value.size() + 1, '\0');
        const int n = PGSQLEscapeString(buf.data(), static_cast<int>(buf.size()), value.c_str(),
                                        static_cast<int>(value.size()));
        ASSERT_GE(n, 0);
        EXPECT_EQ(select("'" + std::string(buf.c_str()) + "'"), value);

        char *alloc = DRAVDBEscapeStrAlloc(value.c_str());
        ASSERT_NE(alloc, nullptr);
        EXPECT_EQ(select("'" + std::string(alloc) + "'"), value);
        std::free(alloc);

        const std::string condition = "SELECT '" + value + "' AS v";
        std::string out(2 * condition.size() + 1, '\0');
        ASSERT_EQ(EscapeCondition(condition.c_str(), out.data()), 0);
        Result r;
        ASSERT_EQ(PGSQLExecute(conn.get(), out.c_str(), r.out()), 0) << out.c_str();
        EXPECT_STREQ(PGSQLFetchField(r.get(), 0, "v"), value.c_str());
    }
    EXPECT_TRUE(take_log_texts().empty());
}

// A value escaped for its literal and then for LIKE matches exactly the
// rows that contain it, and no row that a wildcard or a lost backslash
// would let in.
TEST_P(StringModes, LikeMatchesTheValueLiterally) {
    const std::string value = R"(50%_a\b'c"d)";
    const std::string rows[] = {
        value,                     // 1 itself
        "<<" + value + ">>",       // 2 contains it
        R"(50X_a\b'c"d)",          // % as a wildcard
        R"(50%Ya\b'c"d)",          // _ as a wildcard
        R"(50%_ab'c"d)",           // the backslash lost
        R"(50%_a\\b'c"d)",         // the backslash doubled
        R"(50%_a)",                // a prefix
    };
    exec_ok(conn.get(), "CREATE TEMP TABLE hay (id int, s text)");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::string id = std::to_string(i + 1);
        const char *params[] = {id.c_str(), rows[i].c_str()};
        PGresult *r = PQexecParams(conn.pg(), "INSERT INTO hay VALUES ($1, $2)", 2, nullptr, params, nullptr,
                                   nullptr, 0);
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        PQclear(r);
    }

    std::string literal(2 * value.size() + 1, '\0');
    ASSERT_GE(PGSQLEscapeString(literal.data(), static_cast<int>(literal.size()), value.c_str(),
                                static_cast<int>(value.size())),
              0);
    const std::string escaped_literal = literal.c_str();
    std::string pattern(3 * escaped_literal.size() + 1, '\0');
    ASSERT_GT(DRAVDBEscapeBackslash(pattern.data(), static_cast<int>(pattern.size()), escaped_literal.c_str()), 0);

    Result r;
    const std::string sql = "SELECT id FROM hay WHERE s LIKE '%" + std::string(pattern.c_str()) + "%' ORDER BY id";
    ASSERT_EQ(PGSQLExecute(conn.get(), sql.c_str(), r.out()), 0) << sql;
    std::string ids;
    for (int row; PGSQLFetchRow(r.get(), &row) == 0;)
        ids += std::string(ids.empty() ? "" : ",") + PGSQLFetchField(r.get(), row, "id");
    EXPECT_EQ(ids, "1,2") << sql;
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
    ASSERT_EQ(PGSQLExecute(conn.get(), ("SELECT v, v = decode('" + hex + "', 'hex') AS same FROM blob").c_str(),
                           r.out()),
              0);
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
