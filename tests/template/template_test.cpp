// SPDX-License-Identifier: MIT
// Template expansion as text: the tag table, ExpendBufSize, tag finding,
// both expanders and the entry point, the sizes of the real blocks they
// allocate, and every failure path.  Nothing in this file connects to
// PostgreSQL: libpq's connection-free escaping follows the last connection
// made in the process, and the PostgreSQL texts below are the ones libpq
// gives before any connection (the real-engine tests connect only in a
// child process).
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "engine.h"
#include "sweep.h"

namespace {

using dravdb_test::AllocGuard;
namespace alloc = dravdb_test::alloc;
namespace mprintf = dravdb_test::mprintf;

// Placed behind the values a template should consume; reading it next
// shows that exactly those values were consumed.
const char *const kSentinel = "sentinel";

// Reading on from the caller's list after an expander returns is only
// meaningful where a va_list argument refers to the caller's own list, as
// on x86-64; elsewhere the unread-value checks are left out.
constexpr bool kListShared = std::is_array_v<va_list>;

std::optional<std::string> take(char *s) {
    if (!s) return std::nullopt;
    std::string out(s);
    std::free(s);
    return out;
}

// The expander itself, on a list started here.
using dravdb_test::expand_list;

struct Peek {
    std::optional<std::string> text;
    const char *next;  // the value read from the list after the expander
};

// The expander on a list started here, then one more const char * read
// from the same list.
Peek expand_peek(int dbtype, const char *tmpl, ...) {
    va_list ap;
    va_start(ap, tmpl);
    char *r = dravdb_test::calls_of(dbtype).expand_list(tmpl, ap);
    const char *next = kListShared ? va_arg(ap, const char *) : nullptr;
    va_end(ap);
    return {take(r), next};
}

#define EXPECT_NEXT(peek, value)                                                                                       \
    do {                                                                                                               \
        if (kListShared) {                                                                                             \
            EXPECT_EQ((peek).next, (value));                                                                           \
        }                                                                                                              \
    } while (0)

// ---- Allocation records ------------------------------------------------

struct Step {
    char op;
    std::size_t size;
    bool operator==(const Step &) const = default;
};

void PrintTo(const Step &s, std::ostream *os) { *os << s.op << s.size; }

// The allocator calls, without free(NULL), which releases nothing.
std::vector<Step> steps(const std::vector<alloc::Event> &ev) {
    std::vector<Step> out;
    for (auto &e : ev)
        if (e.op != 'f' || e.ptr) out.push_back({e.op, e.size});
    return out;
}

// The sizes each block took, from its malloc through its reallocs, one
// entry per block allocated while recording, in order of allocation.
std::vector<std::vector<std::size_t>> block_histories(const std::vector<alloc::Event> &ev) {
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].op != 'm' && ev[i].op != 'c') continue;
        std::vector<std::size_t> sizes{ev[i].size};
        void *p = ev[i].ptr;
        for (std::size_t j = i + 1; j < ev.size(); ++j) {
            if (ev[j].op == 'f' && ev[j].ptr == p) break;
            if (ev[j].op == 'r' && ev[j].old == p) {
                sizes.push_back(ev[j].size);
                p = ev[j].ptr;
            }
        }
        out.push_back(sizes);
    }
    return out;
}

bool has_history(const std::vector<alloc::Event> &ev, const std::vector<std::size_t> &want) {
    for (auto &h : block_histories(ev))
        if (h == want) return true;
    return false;
}

// ---- Tag table and ExpendBufSize -----------------------------------------

TEST(TagTable, HoldsTheFiveTagsInIdentityOrder) {
    const char *want[5] = {"@DRAV:VAR", "@DRAV:LVAR", "@DRAV:INT", "@DRAV:LLINT", "@DRAV:NEVAR"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(grgDravParamList[i], want[i]) << i;
}

// A heap block of `size` bytes filled with a recognisable pattern.
char *patterned(int size) {
    char *p = static_cast<char *>(std::malloc(size));
    for (int i = 0; i < size; ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
}

bool keeps_pattern(const char *p, int size) {
    for (int i = 0; i < size; ++i)
        if (p[i] != static_cast<char>('a' + i % 26)) return false;
    return true;
}

TEST(ExpendBufSize, PreserveModeKeepsTheContentThroughATemporaryCopy) {
    AllocGuard guard;
    char *buf = patterned(4096);
    alloc::record(true);
    int r = ExpendBufSize(&buf, 4096, 4096, 1);
    auto ev = alloc::events();
    alloc::record(false);
    EXPECT_EQ(r, 8192);
    EXPECT_EQ(steps(ev), (std::vector<Step>{{'m', 4096}, {'r', 8192}, {'f', 0}}));
    EXPECT_TRUE(keeps_pattern(buf, 4096));
    std::free(buf);
}

TEST(ExpendBufSize, AnyOtherPreserveValueIsAPlainReallocThatMayShrink) {
    AllocGuard guard;
    for (int preserve : {0, 2, -1}) {
        char *buf = patterned(100);
        alloc::record(true);
        int r = ExpendBufSize(&buf, 100, 10, preserve);
        auto ev = alloc::events();
        alloc::record(false);
        EXPECT_EQ(r, 20) << preserve;
        EXPECT_EQ(steps(ev), (std::vector<Step>{{'r', 20}})) << preserve;
        EXPECT_TRUE(keeps_pattern(buf, 20));
        std::free(buf);
    }
}

TEST(ExpendBufSize, RefusesBadArgumentsWithoutTouchingAnything) {
    AllocGuard guard;
    char *buf = patterned(100);
    char *const orig = buf;
    char *none = nullptr;
    struct {
        char **buffer;
        int size, needed, preserve;
    } cases[] = {
        {nullptr, 100, 10, 0},
        {&none, 100, 10, 0},
        {&buf, 0, 10, 0},
        {&buf, -1, 10, 1},
        {&buf, 100, 0, 0},
        {&buf, 100, -5, 1},
        {&buf, 100, INT_MAX / 2 + 1, 0},
        {&buf, 100, INT_MAX, 1},
        // Preserve mode cannot put 100 saved bytes back into 98.
        {&buf, 100, 49, 1},
    };
    for (auto &c : cases) {
        long before = alloc::count();
        EXPECT_EQ(ExpendBufSize(c.buffer, c.size, c.needed, c.preserve), -1)
            << c.size << " " << c.needed << " " << c.preserve;
        EXPECT_EQ(alloc::count(), before);
        EXPECT_EQ(buf, orig);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_TRUE(keeps_pattern(buf, 100));
    // The largest doubling that fits an int is attempted, not refused.
    alloc::fail_nth(1);
    EXPECT_EQ(ExpendBufSize(&buf, 100, INT_MAX / 2, 0), 0);
    // Preserve mode may keep the size exactly.
    EXPECT_EQ(ExpendBufSize(&buf, 100, 50, 1), 100);
    EXPECT_TRUE(keeps_pattern(buf, 100));
    std::free(buf);
}

TEST(ExpendBufSize, FailedGrowthLeavesTheOldBlockIntactAndOwned) {
    AllocGuard guard;
    char *buf = patterned(64);
    char *const orig = buf;
    long live = alloc::live();

    alloc::fail_nth(1);  // the realloc of plain mode
    EXPECT_EQ(ExpendBufSize(&buf, 64, 64, 0), 0);
    alloc::fail_nth(1);  // preserve mode's temporary copy
    EXPECT_EQ(ExpendBufSize(&buf, 64, 64, 1), -1);
    alloc::fail_nth(2);  // preserve mode's realloc, after the copy
    EXPECT_EQ(ExpendBufSize(&buf, 64, 64, 1), 0);
    EXPECT_TRUE(alloc::triggered());

    EXPECT_EQ(alloc::live(), live);  // the temporary copy was freed
    EXPECT_EQ(buf, orig);
    EXPECT_TRUE(keeps_pattern(buf, 64));
    std::free(buf);
}

// ---- Worked examples -----------------------------------------------------

enum class On { Sqlite, Pgsql, Both };

struct Example {
    On on;
    const char *expected;
    char *(*run)(int dbtype, bool entry_point);
};

#define EXAMPLE(on, expected, tmpl, ...)                                                                               \
    Example {                                                                                                          \
        on, expected, [](int dbtype, bool entry_point) {                                                               \
            return entry_point ? DRAVDBEscapeStringEX3(dbtype, tmpl, __VA_ARGS__)                                      \
                               : expand_list(dbtype, tmpl, __VA_ARGS__);                                               \
        }                                                                                                              \
    }

const Example kExamples[] = {
    EXAMPLE(On::Sqlite, "SELECT id FROM member WHERE name='O''Brien' AND age>30",
            "SELECT id FROM member WHERE name='@DRAV:VAR' AND age>@DRAV:INT", "O'Brien", 30),
    EXAMPLE(On::Sqlite, "SELECT id FROM file WHERE path LIKE '50\\%\\_off%' escape '\\' ORDER BY id DESC",
            "SELECT id FROM file WHERE path LIKE '@DRAV:LVAR%' ORDER BY @DRAV:NEVAR", "50%_off", "id DESC"),
    EXAMPLE(On::Sqlite, "WHERE a LIKE '' escape '\\' OR b LIKE '%it''s\\_' escape '\\' AND n=5000000000",
            "WHERE a LIKE '@DRAV:LVAR' OR b LIKE '%@DRAV:LVAR' AND n=@DRAV:LLINT", static_cast<const char *>(nullptr),
            "it's_", 5000000000LL),
    EXAMPLE(On::Sqlite, "WHERE label LIKE a\\_b AND kind='x' escape '\\'", "WHERE label LIKE @DRAV:LVAR AND kind='x'",
            "a_b"),
    EXAMPLE(On::Pgsql, "UPDATE note SET body='it''s' WHERE id=5000000000",
            "UPDATE note SET body='@DRAV:VAR' WHERE id=@DRAV:LLINT", "it's", 5000000000LL),
    EXAMPLE(On::Pgsql, "SELECT id FROM file WHERE path LIKE '%50\\\\%\\\\_off%'",
            "SELECT id FROM file WHERE path LIKE '%@DRAV:LVAR%'", "50%_off"),
    EXAMPLE(On::Both, "SELECT '@-7', 'a''bX'", "SELECT '@@DRAV:INT', '@DRAV:VARX'", -7, "a'b"),
    // The same LVAR template on both engines: one backslash and the clause
    // for SQLite, two backslashes and no clause for PostgreSQL.
    EXAMPLE(On::Sqlite, "p LIKE '50\\%\\_off' escape '\\'", "p LIKE '@DRAV:LVAR'", "50%_off"),
    EXAMPLE(On::Pgsql, "p LIKE '50\\\\%\\\\_off'", "p LIKE '@DRAV:LVAR'", "50%_off"),
};

TEST(Examples, ExpandThroughTheEntryPointAndTheExpander) {
    for (std::size_t i = 0; i < std::size(kExamples); ++i) {
        const Example &ex = kExamples[i];
        for (int dbtype : {DRAVDB_SQLITE, DRAVDB_PGSQL}) {
            if (ex.on == On::Sqlite && dbtype != DRAVDB_SQLITE) continue;
            if (ex.on == On::Pgsql && dbtype != DRAVDB_PGSQL) continue;
            for (bool entry : {true, false}) {
                EXPECT_EQ(take(ex.run(dbtype, entry)), ex.expected)
                    << "row " << i << ", type " << dbtype << (entry ? ", entry point" : ", expander");
            }
        }
    }
}

// ---- Tag finding ---------------------------------------------------------

// The expanders of both engines, as text: nothing here connects.
class Expand : public testing::TestWithParam<const dravdb_test::EngineContext *> {
protected:
    static int type() { return GetParam()->type; }
};
INSTANTIATE_TEST_SUITE_P(Engines, Expand, testing::ValuesIn(dravdb_test::all_engines()), dravdb_test::engine_test_name);

TEST_P(Expand, TextWithoutTagsIsCopiedAndConsumesNothing) {
    const char *texts[] = {
        "",          "SELECT 1",  "@",         "@@",         "a@b.example", "trailing @", "@DRAV",
        "@DRAV:",    "@DRAV:X",   "@DRAV:VA",  "@DRAV:LLIN", "@DRAV:NEVA",  "@DRAV:LINT", "@DRAV:FLOAT",
        "@drav:var", "@DRAV:var", "@Drav:INT", "@ DRAV:VAR", "@DRAV;VAR",   "DRAV:VAR",
    };
    for (const char *t : texts) {
        Peek p = expand_peek(type(), t, kSentinel);
        EXPECT_EQ(p.text, t);
        EXPECT_NEXT(p, kSentinel);
    }
}

struct TagCase {
    const char *expected;
    Peek (*run)(int dbtype);
};

#define TAG_CASE(expected, tmpl, ...)                                                                                  \
    TagCase {                                                                                                          \
        expected, [](int dbtype) { return expand_peek(dbtype, tmpl, __VA_ARGS__, kSentinel); }                         \
    }

TEST_P(Expand, ReadingResumesRightAfterEachTagOrAtSign) {
    const TagCase cases[] = {
        TAG_CASE("@7", "@@DRAV:INT", 7),
        TAG_CASE("abX", "@DRAV:VARX", "ab"),
        TAG_CASE("5EGER", "@DRAV:INTEGER", 5),
        TAG_CASE("@DRAV:3", "@DRAV:@DRAV:INT", 3),
        TAG_CASE("12", "@DRAV:LLINT@DRAV:INT", 1LL, 2),
        TAG_CASE("a@b", "@DRAV:NEVAR@@DRAV:NEVAR", "a", "b"),
        TAG_CASE("id, name", "@DRAV:NEVAR", "id, name"),
        TAG_CASE("'it's' 50%_\\", "@DRAV:NEVAR", "'it's' 50%_\\"),
        // Three tags, three values, in template order.
        TAG_CASE("x=1 AND y=2 AND z=c", "x=@DRAV:INT AND y=@DRAV:LLINT AND z=@DRAV:NEVAR", 1, 2LL, "c"),
        // Inserted text is never read again.
        TAG_CASE("@DRAV:INT|@DRAV:VAR|@DRAV:LVAR", "@DRAV:VAR|@DRAV:NEVAR|@DRAV:LVAR", "@DRAV:INT", "@DRAV:VAR",
                 "@DRAV:LVAR"),
    };
    for (const TagCase &c : cases) {
        Peek p = c.run(type());
        EXPECT_EQ(p.text, c.expected);
        EXPECT_NEXT(p, kSentinel);
    }
}

TEST_P(Expand, NullAndEmptyValuesConsumeTheirArgumentAndAllocateNothing) {
    AllocGuard guard;
    const char *tmpl = "[@DRAV:VAR][@DRAV:LVAR][@DRAV:NEVAR][@DRAV:VAR]@DRAV:INT";
    const char *null = nullptr;
    Peek p = expand_peek(type(), tmpl, null, "", null, "", 9, kSentinel);
    EXPECT_EQ(p.text, "[][][][]9");
    EXPECT_NEXT(p, kSentinel);

    alloc::record(true);
    char *raw = expand_list(type(), tmpl, null, "", null, "", 9);
    auto ev = alloc::events();
    alloc::record(false);
    std::free(raw);
    // The result block, and no scratch buffer for values with nothing to escape.
    EXPECT_EQ(steps(ev), (std::vector<Step>{{'m', 4096}}));
}

TEST_P(Expand, NumbersAtTheirExtremes) {
    Peek p = expand_peek(type(), "@DRAV:INT @DRAV:INT @DRAV:INT @DRAV:INT @DRAV:LLINT @DRAV:LLINT @DRAV:LLINT", 0, -5,
                         INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX, 5000000000LL, kSentinel);
    EXPECT_EQ(p.text, "0 -5 -2147483648 2147483647 -9223372036854775808 9223372036854775807 5000000000");
    EXPECT_NEXT(p, kSentinel);
}

// "1-" followed by -5 must not become "1--5", a comment on both engines.
TEST_P(Expand, NegativeNumberAfterAMinusSignStaysANumber) {
    Peek p =
        expand_peek(type(), "SELECT 1-@DRAV:INT, 2-@DRAV:LLINT, 3-@DRAV:INT, -@DRAV:INT", -5, -6LL, 7, -8, kSentinel);
    EXPECT_EQ(p.text, "SELECT 1- -5, 2- -6, 3-7, - -8");
    EXPECT_NEXT(p, kSentinel);
}

TEST_P(Expand, NullTemplateGivesNullAndReadsNoValue) {
    Peek p = expand_peek(type(), nullptr, kSentinel);
    EXPECT_EQ(p.text, std::nullopt);
    EXPECT_NEXT(p, kSentinel);
}

TEST(EntryPoint, NullTemplateOrUnknownTypeGivesNullAndDoesNothing) {
    // A value that no expansion could survive reading as a string.
    const char *poison = reinterpret_cast<const char *>(1);
    long before = alloc::count();
    EXPECT_EQ(DRAVDBEscapeStringEX3(DRAVDB_SQLITE, nullptr, poison), nullptr);
    EXPECT_EQ(DRAVDBEscapeStringEX3(DRAVDB_PGSQL, nullptr, poison), nullptr);
    for (int dbtype : {2, -1, INT_MIN, INT_MAX})
        EXPECT_EQ(DRAVDBEscapeStringEX3(dbtype, "v='@DRAV:VAR'", poison), nullptr) << dbtype;
    EXPECT_EQ(alloc::count(), before);
}

// ---- The SQLite LIKE escape clause ---------------------------------------

struct ClauseCase {
    const char *tmpl;
    const char *v1, *v2;
    const char *sqlite, *pgsql;
};

TEST_P(Expand, LikeEscapeClauseFollowsTheTemplatesQuotes) {
    const ClauseCase cases[] = {
        // One clause after each LVAR literal.
        {"a LIKE '@DRAV:LVAR' OR b LIKE '@DRAV:LVAR'", "x", "y", "a LIKE 'x' escape '\\' OR b LIKE 'y' escape '\\'",
         "a LIKE 'x' OR b LIKE 'y'"},
        // Two LVAR tags in one literal: one clause.
        {"a LIKE '%@DRAV:LVAR%@DRAV:LVAR%'", "x", "y", "a LIKE '%x%y%' escape '\\'", "a LIKE '%x%y%'"},
        // A VAR literal gets none, before or after.
        {"a LIKE '@DRAV:LVAR' AND b='@DRAV:VAR'", "x", "y", "a LIKE 'x' escape '\\' AND b='y'", "a LIKE 'x' AND b='y'"},
        {"a='@DRAV:VAR' AND b LIKE '@DRAV:LVAR'", "x", "y", "a='x' AND b LIKE 'y' escape '\\'", "a='x' AND b LIKE 'y'"},
        // Outside quotes: the first quote of the template never gets it.
        {"@DRAV:LVAR LIKE b AND c='1' AND d='@DRAV:NEVAR'", "x", "2", "x LIKE b AND c='1' escape '\\' AND d='2'",
         "x LIKE b AND c='1' AND d='2'"},
        // Empty LVAR values still get it.
        {"a LIKE '@DRAV:LVAR' AND b LIKE '@DRAV:LVAR'", "", nullptr, "a LIKE '' escape '\\' AND b LIKE '' escape '\\'",
         "a LIKE '' AND b LIKE ''"},
        // Quotes inside values never count.
        {"a LIKE '@DRAV:LVAR' AND b='@DRAV:VAR'", "it's", "'", "a LIKE 'it''s' escape '\\' AND b=''''",
         "a LIKE 'it''s' AND b=''''"},
        // No SQL is read: a doubled quote of the template is two quotes.
        {"a LIKE '@DRAV:LVAR''s'", "x", nullptr, "a LIKE 'x' escape '\\''s'", "a LIKE 'x''s'"},
    };
    for (const ClauseCase &c : cases) {
        const char *want = type() == DRAVDB_SQLITE ? c.sqlite : c.pgsql;
        EXPECT_EQ(take(expand_list(type(), c.tmpl, c.v1, c.v2)), want) << c.tmpl;
    }
}

// ---- Growth on the real blocks -------------------------------------------

struct Recorded {
    std::optional<std::string> text;
    std::vector<alloc::Event> events;
};

Recorded record_expansion(int dbtype, const std::string &tmpl, const char *value = nullptr) {
    AllocGuard guard;
    Recorded r;
    r.events.reserve(64);
    alloc::record(true);
    char *raw = expand_list(dbtype, tmpl.c_str(), value);
    r.events = alloc::events();
    alloc::record(false);
    r.text = take(raw);
    return r;
}

TEST_P(Expand, OutputBufferGrowsOnlyWhenTheNextByteOrTheTerminatorHasNoRoom) {
    // 4095 bytes and the terminator fit the first block.
    Recorded r = record_expansion(type(), std::string(4095, 'a'));
    EXPECT_EQ(r.text, std::string(4095, 'a'));
    EXPECT_EQ(steps(r.events), (std::vector<Step>{{'m', 4096}}));

    // The 4096th byte fits, its terminator does not; preserve-mode growth
    // copies the text aside and back.
    const std::vector<Step> once{{'m', 4096}, {'m', 4096}, {'r', 8192}, {'f', 0}};
    r = record_expansion(type(), std::string(4096, 'b'));
    EXPECT_EQ(r.text, std::string(4096, 'b'));
    EXPECT_EQ(steps(r.events), once);

    // One growth, when the 4097th byte is due.
    std::string t(5000, 'c');
    t[4095] = 'X';
    t[4096] = 'Y';
    r = record_expansion(type(), t);
    EXPECT_EQ(r.text, t);
    EXPECT_EQ(steps(r.events), once);
}

TEST_P(Expand, LongValueIsAppendedInOneGrowth) {
    std::string quotes(3000, '\'');
    Recorded r = record_expansion(type(), std::string(2000, 'x') + "'@DRAV:VAR'", quotes.c_str());
    ASSERT_TRUE(r.text);
    EXPECT_EQ(*r.text, std::string(2000, 'x') + "'" + std::string(6000, '\'') + "'");
    auto h = block_histories(r.events);
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h.front(), (std::vector<std::size_t>{4096, 16002}));  // the output buffer
    EXPECT_EQ(h[1], (std::vector<std::size_t>{6001}));              // the escape scratch
}

TEST(SqliteExpand, LikeClauseAppendGrowsTheOutputBuffer) {
    Recorded r = record_expansion(DRAVDB_SQLITE, std::string(4084, 'x') + "'@DRAV:LVAR'", "z");
    ASSERT_TRUE(r.text);
    EXPECT_EQ(r.text->size(), 4098u);
    EXPECT_EQ(*r.text, std::string(4084, 'x') + "'z' escape '\\'");
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(block_histories(r.events).front(), (std::vector<std::size_t>{4096, 8196}));
}

TEST_P(Expand, ScratchBuffersAreSizedForTheFirstValueAndGrowForLongerOnes) {
    AllocGuard guard;
    alloc::record(true);
    char *raw = expand_list(type(), "@DRAV:VAR,@DRAV:VAR,@DRAV:VAR", "ab", "abcdef", "abc");
    auto ev = alloc::events();
    alloc::record(false);
    EXPECT_EQ(take(raw), "ab,abcdef,abc");
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(block_histories(ev)[1], (std::vector<std::size_t>{5, 26}));

    // At the edges: a value that just fits keeps the block, one byte more
    // grows it.
    alloc::record(true);
    raw = expand_list(type(), "@DRAV:VAR,@DRAV:VAR,@DRAV:VAR,@DRAV:VAR,@DRAV:VAR", "ab", "cd", "abcdef", "abcdefghijkl",
                      "abcdefghijklm");
    ev = alloc::events();
    alloc::record(false);
    EXPECT_EQ(take(raw), "ab,cd,abcdef,abcdefghijkl,abcdefghijklm");
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(block_histories(ev)[1], (std::vector<std::size_t>{5, 26, 54}));

    alloc::record(true);
    raw = expand_list(type(), "@DRAV:LVAR,@DRAV:LVAR", "ab", "abcdef");
    ev = alloc::events();
    alloc::record(false);
    EXPECT_EQ(take(raw), "ab,abcdef");
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(block_histories(ev)[1], (std::vector<std::size_t>{5, 26}));
    EXPECT_TRUE(has_history(ev, {7, 38}));
}

// ---- Failures --------------------------------------------------------------

TEST_P(Expand, EveryAllocationFailureGivesNullAndFreesEverything) {
    AllocGuard guard;
    // Output growth, both scratch buffers allocated and grown, and for
    // SQLite the engine's own formatter allocations.
    const std::string tmpl = std::string(4080, 'x') + "'@DRAV:VAR' '@DRAV:LVAR%' '@DRAV:VAR' '%@DRAV:LVAR' @DRAV:INT";
    auto run = [&] { return expand_list(type(), tmpl.c_str(), "ab", "c%", "abcdefgh", "ab_cdefgh", 42); };
    auto good = take(run());  // also lets the engine set itself up before anything fails
    ASSERT_TRUE(good);

    const std::string family = std::string("template expansion, direct (") + GetParam()->name + ")";
    const long points = dravdb_test::sweep(family, [&](long n) {
        dravdb_test::Armed armed(n);
        char *r = run();
        const bool failed = armed.hit();
        if (failed) {
            EXPECT_EQ(r, nullptr) << "allocation " << n;
            std::free(r);
        } else {
            EXPECT_EQ(take(r), good);
        }
        return failed;
    });
    EXPECT_GE(points, 7);  // output, its growth (copy and realloc), two scratch allocations, two growths
}

TEST_P(Expand, FailureLeavesTheRemainingValuesUnread) {
    AllocGuard guard;
    long live = alloc::live();
    const char *const value = "v";
    // No output buffer: nothing read.
    alloc::fail_nth(1);
    Peek p = expand_peek(type(), "@DRAV:VAR@DRAV:NEVAR", value, kSentinel);
    EXPECT_EQ(p.text, std::nullopt);
    EXPECT_NEXT(p, value);
    // No escape scratch: the VAR value was read, the NEVAR value not.
    alloc::fail_nth(2);
    p = expand_peek(type(), "@DRAV:VAR@DRAV:NEVAR", value, kSentinel);
    EXPECT_EQ(p.text, std::nullopt);
    EXPECT_NEXT(p, kSentinel);
    EXPECT_EQ(alloc::live(), live);
}

TEST(SqliteExpand, FormatterFailureGivesNullAndFreesEverything) {
    AllocGuard guard;
    long live = alloc::live();
    mprintf::fail_next(1);
    Peek p = expand_peek(DRAVDB_SQLITE, "v='@DRAV:VAR' AND w=@DRAV:NEVAR", "v", kSentinel);
    EXPECT_EQ(p.text, std::nullopt);
    EXPECT_NEXT(p, kSentinel);
    mprintf::fail_next(1);
    EXPECT_EQ(take(expand_list(DRAVDB_SQLITE, "v LIKE '@DRAV:LVAR'", "v")), std::nullopt);
    EXPECT_EQ(alloc::live(), live);
}

}  // namespace
