// SPDX-License-Identifier: MIT
// Escaping on both engines.  Every escaping call of each engine checked
// through that engine (tests/support/escaping.h) with the awkward values,
// on a connection of the engine under test (PostgreSQL: the test database,
// standard strings and UTF8; the other string setting is the PostgreSQL
// suite's), and the exact texts where the library fixes them alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>

#include "capture.h"
#include "engine.h"
#include "escaping.h"

using namespace dravdb_test;

namespace {

using EscapeThroughTheEngine = EngineTest;

TEST_P(EscapeThroughTheEngine, LiteralsReadBackUnchanged) { expect_literals_read_back(engine(), db_); }

TEST_P(EscapeThroughTheEngine, ConditionsRunWithTheirLiteralUnchanged) { expect_conditions_read_back(engine(), db_); }

TEST_P(EscapeThroughTheEngine, LikePatternsMatchTheValueAndNoOther) {
    expect_like_matches_only_the_value(engine(), db_);
}

INSTANTIATE_TEST_SUITE_P(Engines, EscapeThroughTheEngine, testing::ValuesIn(all_engines()), engine_test_name);

// ---- Exact texts ------------------------------------------------------------

using EscapeTexts = EngineTest;

// The text between the first and the last quote is the literal: its quotes
// are doubled, nothing else changes, and the output never reaches past
// twice the input.  Without a quote the text is copied and its length
// returned; an empty literal is a copy on SQLite, an escaped literal on
// PostgreSQL.  An unterminated literal writes nothing and logs one line.
TEST_P(EscapeTexts, ConditionTable) {
    struct Row {
        const char *in, *out;  // out nullptr: refused, nothing written
        int sqlite, pgsql;     // the result on each engine
    };
    const Row rows[] = {
        {"name = 'O'Brien'", "name = 'O''Brien'", 0, 0},
        {"a = 'x' AND b = 'y'", "a = 'x'' AND b = ''y'", 0, 0},
        {"id = 5", "id = 5", 6, 6},
        {"name = ''", "name = ''", 9, 0},
        {"''", "''", 2, 0},
        {"", "", 0, 0},
        {"a = '''", "a = ''''", 0, 0},
        {"'it''s' tail", "'it''''s' tail", 0, 0},
        {"x = 'it''s' -- tail", "x = 'it''''s' -- tail", 0, 0},
        {"name = 'abc", nullptr, -1, -1},
        {"'", nullptr, -1, -1},
    };
    const std::regex unterminated(std::string(engine().log_source) + " \\([0-9]+\\)  missing terminating ' character");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        const std::size_t room = 2 * std::strlen(row.in) + 1;
        std::string out(room + 16, '#');
        clear_logs();
        EXPECT_EQ(EscapeConditionEX2(engine().type, row.in, out.data()), sqlite() ? row.sqlite : row.pgsql);
        const auto lines = take_log_texts();
        if (!row.out) {
            EXPECT_EQ(out, std::string(room + 16, '#'));
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(std::regex_match(lines[0], unterminated)) << lines[0];
            continue;
        }
        EXPECT_STREQ(out.c_str(), row.out);
        EXPECT_EQ(out.substr(room), std::string(16, '#')) << "written past twice the input";
        EXPECT_TRUE(lines.empty());
        // By handle the same, for a connection and for a result of it.
        std::string by_handle(room, '#');
        EXPECT_EQ(EscapeConditionEX(db_, row.in, by_handle.data()), sqlite() ? row.sqlite : row.pgsql);
        EXPECT_STREQ(by_handle.c_str(), row.out);
    }
}

// The allocated literal is one zeroed block of twice the input and the
// terminator (15 bytes for O'Brien), holding the escaped text; whatever
// else the engine allocates on the way is given back.
TEST_P(EscapeTexts, StrAllocGivesAZeroedBlockOfTwiceTheLength) {
    AllocGuard guard;
    alloc::record(true);
    char *s = DRAVDBEscapeStrAllocEX2(engine().type, "O'Brien");
    const auto events = alloc::events();
    alloc::record(false);
    ASSERT_NE(s, nullptr);
    const auto block = std::find_if(events.begin(), events.end(), [&](const alloc::Event &e) { return e.ptr == s; });
    ASSERT_NE(block, events.end());
    EXPECT_EQ(block->op, 'c');
    EXPECT_EQ(block->size, 15u);
    EXPECT_EQ(std::memcmp(s, "O''Brien\0\0\0\0\0\0\0", 15), 0);
    std::map<void *, int> open;
    for (const auto &e : events) {
        if (e.ptr == s) continue;
        if (e.op == 'f') --open[e.ptr];
        else if (e.op != 'r') ++open[e.ptr];
    }
    for (const auto &[ptr, n] : open) EXPECT_EQ(n, 0) << "a block besides the result stays";
    if (!sqlite()) {
        EXPECT_EQ(events.size(), 1u) << "PostgreSQL escapes into the block itself";
    }
    std::free(s);

    EXPECT_EQ(DRAVDBEscapeStrAllocEX2(engine().type, nullptr), nullptr);
    const long before = alloc::live();
    alloc::fail_nth(1);
    EXPECT_EQ(DRAVDBEscapeStrAllocEX2(engine().type, "O'Brien"), nullptr);
    EXPECT_TRUE(alloc::triggered());
    alloc::disarm();
    EXPECT_EQ(alloc::live(), before);
    EXPECT_TRUE(take_logs().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, EscapeTexts, testing::ValuesIn(all_engines()), engine_test_name);

}  // namespace
