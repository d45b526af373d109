// SPDX-License-Identifier: MIT
// SQLite escaping: the exact texts of string literals (cut and uncut) and
// of LIKE patterns with their room, every cut read back through a real
// database, the formatter's failures and the bytea stubs.  The round trips
// of every escaping call, the condition texts and the allocated literal's
// block are checked for both engines in tests/front.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "awkward.h"
#include "sqlite_util.h"

using namespace sqlite_test;
namespace alloc = dravdb_test::alloc;
namespace mprintf = dravdb_test::mprintf;

namespace {

constexpr char kGuard = '#';

// An output buffer with guard bytes, to see what a call wrote and where.
struct Buffer {
    explicit Buffer(std::size_t n) : bytes(n + 16, kGuard) {}
    char *data() { return bytes.data(); }
    std::string text() const { return std::string(bytes.data()); }
    // True when no byte from `from` on was written.
    bool untouched_from(std::size_t from) const {
        for (std::size_t i = from; i < bytes.size(); ++i)
            if (bytes[i] != kGuard) return false;
        return true;
    }
    std::vector<char> bytes;
};

class SqliteEscape : public SqliteTest {
protected:
    // The value the engine reads from a literal '<literal>'; "<error>" when
    // the literal does not parse.
    std::string read_literal(const std::string &literal) {
        void *res = nullptr;
        if (SQLITEExecute(conn_, ("SELECT '" + literal + "'").c_str(), &res) != 0) return "<error>";
        std::string v = SQLITEFetchFieldByIndex(res, 0, 0);
        SQLITEFreeResult(res);
        return v;
    }
};

}  // namespace

TEST_F(SqliteEscape, EscapeStringTable) {
    struct {
        const char *in;
        int size;
        int length;  // ignored by the call
        const char *out;
        int result;
    } const cases[] = {
        {"O'Brien", 20, 7, "O''Brien", 8},
        {"it's 'x'", 20, 8, "it''s ''x''", 11},
        {"a\\b", 20, 3, "a\\b", 3},
        {"", 1, 0, "", 0},
        {"O'Brien", 20, 3, "O''Brien", 8},
        {"O'Brien", 20, -5, "O''Brien", 8},
        {"O'Brien", 9, 7, "O''Brien", 8},
        // Cut to size - 1 bytes, but never between the quotes of a pair.
        {"O'Brien", 8, 7, "O''Brie", 7},
        {"O'Brien", 4, 7, "O''", 3},
        {"O'Brien", 3, 7, "O", 1},
        {"O'Brien", 2, 7, "O", 1},
        {"O'Brien", 1, 7, "", 0},
        {"''", 2, 2, "", 0},
        {"''", 3, 2, "''", 2},
        {"''", 4, 2, "''", 2},
        {"''", 5, 2, "''''", 4},
        {"a'''", 6, 4, "a''''", 5},
        {"a'''", 7, 4, "a''''", 5},
        {"a'''", 8, 4, "a''''''", 7},
        // A null input goes to the engine's formatter as it is.
        {nullptr, 20, 0, "(NULL)", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in ? c.in : "(null)") + " size " + std::to_string(c.size));
        Buffer out(64);
        EXPECT_EQ(SQLITEEscapeString(out.data(), c.size, c.in, c.length), c.result);
        EXPECT_EQ(out.text(), c.out);
        EXPECT_TRUE(out.untouched_from(static_cast<std::size_t>(c.result) + 1));
    }
    expect_no_log();
}

// Escapes that only SQLite's literal escaping has: its cut to the given
// size (never between the two quotes of a pair) and its formatter's
// failures.  Every other escaping call is checked on both engines by the
// uniform suite.
TEST_F(SqliteEscape, EveryCutIsACompleteLiteral) {
    std::vector<std::string> values = {"O'Brien", "''a'''b''", "x''"};
    for (const auto &v : dravdb_test::awkward_values())
        if (v.bytes.size() <= 64) values.push_back(v.bytes);
    for (const std::string &value : values) {
        const std::size_t full = 2 * value.size() + 1;
        for (std::size_t size = 1; size <= full; ++size) {
            SCOPED_TRACE(testing::PrintToString(value) + " size " + std::to_string(size));
            Buffer out(full);
            int n = SQLITEEscapeString(out.data(), static_cast<int>(size), value.c_str(), 0);
            ASSERT_GE(n, 0);
            EXPECT_LT(static_cast<std::size_t>(n), size);
            std::string read = read_literal(out.text());
            EXPECT_EQ(value.compare(0, read.size(), read), 0) << "read back \"" << read << "\"";
        }
    }
}

TEST_F(SqliteEscape, WithoutMemoryTheFormatterWritesNothing) {
    dravdb_test::AllocGuard guard;
    Buffer out(20);
    mprintf::fail_next(1);
    EXPECT_EQ(SQLITEEscapeString(out.data(), 20, "O'Brien", 7), -1);
    EXPECT_TRUE(out.untouched_from(0));

    // Only the escaping fails: a failure, not an empty value.
    const long before = alloc::live();
    mprintf::fail_next(1);
    EXPECT_EQ(SQLITEEscapeStrAlloc("O'Brien"), nullptr);
    EXPECT_EQ(alloc::live(), before);
    expect_no_log();
}

TEST_F(SqliteEscape, EscapeConditionWithoutMemory) {
    dravdb_test::AllocGuard guard;
    long before = alloc::live();
    {
        Buffer out(64);
        alloc::fail_nth(1);  // the copy of the literal
        EXPECT_EQ(SQLITEEscapeCondition("name = 'O'Brien'", out.data()), -1);
        EXPECT_TRUE(alloc::triggered());
        EXPECT_TRUE(out.untouched_from(0));
    }
    {
        Buffer out(64);
        mprintf::fail_next(1);  // the escaping of the literal
        EXPECT_EQ(SQLITEEscapeCondition("name = 'O'Brien'", out.data()), -1);
        EXPECT_EQ(out.text(), "");
    }
    EXPECT_EQ(alloc::live(), before);
    expect_no_log();
}

TEST_F(SqliteEscape, EscapeBackslashTable) {
    struct {
        const char *in;
        const char *out;
        int count;
    } const cases[] = {
        {"50%_off", "50\\%\\_off", 9}, {"a\\b", "a\\\\b", 3}, {"%%%", "\\%\\%\\%", 6},
        {"a\\_b", "a\\\\\\_b", 5},     {"abc", "abc", 3},     {"", "", 0},
        {"\\\\\\", "\\\\\\\\\\\\", 3}, {"__", "\\_\\_", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::size_t room = 2 * std::strlen(c.in) + 1;
        {
            Buffer out(room);  // exactly the room asked for: accepted, and it fits
            EXPECT_EQ(SQLITEEscapeBackslash(out.data(), static_cast<int>(room), c.in), c.count);
            EXPECT_EQ(out.text(), c.out);
            EXPECT_TRUE(out.untouched_from(room));
            expect_no_log();
        }
        {
            Buffer out(room);  // one byte less: refused
            EXPECT_EQ(SQLITEEscapeBackslash(out.data(), static_cast<int>(room) - 1, c.in), 0);
            EXPECT_TRUE(out.untouched_from(0));
            expect_one_log(" Bad parameters.");
        }
    }
}

TEST_F(SqliteEscape, EscapeBackslashRefusalsAndNegativeSize) {
    Buffer out(16);
    EXPECT_EQ(SQLITEEscapeBackslash(nullptr, 16, "abc"), 0);
    expect_one_log(" Bad parameters.");
    EXPECT_EQ(SQLITEEscapeBackslash(out.data(), 16, nullptr), 0);
    expect_one_log(" Bad parameters.");
    EXPECT_TRUE(out.untouched_from(0));

    // Negative as an int is huge as unsigned: accepted, but no byte goes through.
    EXPECT_EQ(SQLITEEscapeBackslash(out.data(), -1, "50%_off"), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(out.untouched_from(1));
    expect_no_log();
}

TEST_F(SqliteEscape, ByteaStubsDoNothing) {
    const unsigned char bytes[] = {0, 1, 2};
    size_t length = 99;
    EXPECT_EQ(SQLITEBlogEncode(bytes, sizeof bytes, &length), nullptr);
    EXPECT_EQ(SQLITEBlogDecode(bytes, &length), nullptr);
    EXPECT_EQ(length, 99u);

    void *p = std::malloc(8);
    long before = alloc::live();
    EXPECT_EQ(SQLITEFreemem(p), p);
    EXPECT_EQ(alloc::live(), before);
    std::free(p);
}
