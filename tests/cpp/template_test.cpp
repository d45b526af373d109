// SPDX-License-Identifier: MIT
// Checked and runtime templates: the tag rules, the conversion of each
// argument type to what its tag reads, and the runtime checks.  The
// compile-time refusals are in compile_fail/.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "awkward.h"
#include "dravdb.hpp"
#include "engine.h"

using dravdb::Engine;
using dravdb::expand;
using dravdb::runtime_template;
using dravdb::Tag;
using dravdb::unescaped;

namespace {

std::string c_expand(int type, const char *tmpl, const char *v) {
    char *s = DRAVDBEscapeStringEX3(type, tmpl, v);
    std::string out = s ? s : "(null)";
    std::free(s);
    return out;
}

// The scanner the checks use is the library's: same tags, same order,
// same resumption after a tag.
TEST(TemplateScan, FollowsTheLibraryTagRules) {
    struct Case {
        std::string_view text;
        std::size_t pos;
        std::optional<Tag> tag;
    } cases[] = {
        {"@DRAV:VAR", 0, Tag::Var},      {"@DRAV:LVAR", 0, Tag::LVar},    {"@DRAV:INT", 0, Tag::Int},
        {"@DRAV:LLINT", 0, Tag::LLInt},  {"@DRAV:NEVAR", 0, Tag::NEVar},  {"@DRAV:VARX", 0, Tag::Var},
        {"@DRAV:INTEGER", 0, Tag::Int},  {"@@DRAV:INT", 0, std::nullopt}, {"@@DRAV:INT", 1, Tag::Int},
        {"@drav:int", 0, std::nullopt},  {"@DRAV:IN", 0, std::nullopt},   {"@DRAV:", 0, std::nullopt},
        {"x@DRAV:VAR", 0, std::nullopt}, {"@DRAV:VA", 0, std::nullopt},   {"@DRAV:FOO", 0, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(dravdb::tag_at(c.text, c.pos), c.tag) << c.text << " at " << c.pos;
}

// Exact texts for SQLite, where the escaping is fixed: each argument type
// reaches the library as the C type its tag reads.
TEST(CheckedTemplate, ConvertsEachArgumentTypeForItsTag) {
    constexpr Engine e = Engine::sqlite;
    std::string s = "O'Brien";
    std::string_view head = std::string_view("abcdef").substr(0, 3);  // no NUL after "abc"
    const char *null_text = nullptr;
    std::int16_t small = -12;
    unsigned big = 4000000000u;
    int i = -7;

    EXPECT_EQ(expand(e, "SELECT id FROM member WHERE name='@DRAV:VAR' AND age>@DRAV:INT", s, 30),
              "SELECT id FROM member WHERE name='O''Brien' AND age>30");
    EXPECT_EQ(expand(e, "'@DRAV:VAR' '@DRAV:VAR' '@DRAV:VAR'", head, null_text, "it's"), "'abc' '' 'it''s'");
    EXPECT_EQ(expand(e, "@DRAV:INT @DRAV:INT @DRAV:INT", small, INT_MIN, static_cast<unsigned char>(200)),
              "-12 -2147483648 200");
    // Integers that fit int under LLINT, next to wider ones.
    EXPECT_EQ(expand(e, "@DRAV:LLINT,@DRAV:INT,@DRAV:LLINT,@DRAV:LLINT,@DRAV:LLINT", i, i, big, LLONG_MIN, small),
              "-7,-7,4000000000,-9223372036854775808,-12");
    EXPECT_EQ(expand(e, "x @@DRAV:LLINT y", INT_MAX), "x @2147483647 y");
    EXPECT_EQ(expand(e, "ORDER BY @DRAV:NEVAR", unescaped("id DESC")), "ORDER BY id DESC");
    EXPECT_EQ(expand(e, "'@DRAV:VARX' @DRAV:INTEGER", "a'b", 5), "'a''bX' 5EGER");
    EXPECT_EQ(expand(e, "no tags, @ and @DRAV: alone"), "no tags, @ and @DRAV: alone");
    EXPECT_EQ(expand(e, ""), "");
    // A value holding a tag is text, not a tag.
    EXPECT_EQ(expand(e, "'@DRAV:VAR'", "@DRAV:INT"), "'@DRAV:INT'");
    // The SQLite LIKE clause after the literal that holds an LVAR value.
    EXPECT_EQ(expand(e, "p LIKE '@DRAV:LVAR%' ORDER BY @DRAV:NEVAR", "50%_off", unescaped("id")),
              "p LIKE '50\\%\\_off%' escape '\\' ORDER BY id");
}

// Whatever the argument types, the text is what the C call makes of the
// same values, on either engine, for every awkward value.
TEST(CheckedTemplate, MatchesTheCCallOnBothEngines) {
    for (const dravdb_test::EngineContext *engine : dravdb_test::all_engines()) {
        const auto e = static_cast<Engine>(engine->type);
        for (const auto &v : dravdb_test::awkward_values()) {
            SCOPED_TRACE(std::string(engine->name) + ", " + v.what);
            const std::string &awkward = v.bytes;
            EXPECT_TRUE(expand(e, "a='@DRAV:VAR'", awkward) ==
                        c_expand(engine->type, "a='@DRAV:VAR'", awkward.c_str()));
            EXPECT_TRUE(expand(e, "a LIKE '%@DRAV:LVAR%'", std::string_view(awkward)) ==
                        c_expand(engine->type, "a LIKE '%@DRAV:LVAR%'", awkward.c_str()));
        }
        char *want = DRAVDBEscapeStringEX3(engine->type, "@DRAV:INT/@DRAV:LLINT", 5, 5000000000LL);
        EXPECT_EQ(expand(e, "@DRAV:INT/@DRAV:LLINT", 5, 5000000000LL), want);
        std::free(want);
    }
}

// The runtime form checks what the compile-time form checks, when it runs.
TEST(RuntimeTemplate, ChecksCountAndTypesWhenItRuns) {
    constexpr Engine e = Engine::pgsql;
    EXPECT_EQ(
        expand(e, runtime_template("UPDATE note SET body='@DRAV:VAR' WHERE id=@DRAV:LLINT"), "it's", 5000000000LL),
        "UPDATE note SET body='it''s' WHERE id=5000000000");
    EXPECT_EQ(expand(e, runtime_template("@DRAV:LLINT"), 3), "3");

    struct Case {
        const char *what;
        std::string (*call)();
        const char *message;
    } cases[] = {
        {"too few arguments", [] { return expand(e, runtime_template("@DRAV:INT @DRAV:INT"), 1); },
         "template has 2 tags but 1 argument was given"},
        {"too many arguments", [] { return expand(e, runtime_template("@DRAV:INT"), 1, 2); },
         "template has 1 tag but 2 arguments were given"},
        {"string for INT", [] { return expand(e, runtime_template("'@DRAV:VAR' @DRAV:INT"), "a", "b"); },
         "template argument 2 is not an integer type that fits int, as @DRAV:INT needs"},
        {"long long for INT", [] { return expand(e, runtime_template("@DRAV:INT"), 1LL); },
         "template argument 1 is not an integer type that fits int, as @DRAV:INT needs"},
        {"unsigned long long for LLINT", [] { return expand(e, runtime_template("@DRAV:LLINT"), 1ULL); },
         "template argument 1 is not an integer type that fits long long, as @DRAV:LLINT needs"},
        {"int for VAR", [] { return expand(e, runtime_template("'@DRAV:LVAR'"), 1); },
         "template argument 1 is not a string, as @DRAV:LVAR needs"},
        {"raw text for NEVAR", [] { return expand(e, runtime_template("@DRAV:NEVAR"), "id"); },
         "template argument 1 is not dravdb::unescaped(...) text, as @DRAV:NEVAR needs"},
        {"tags after a NUL do not count",
         [] { return expand(e, runtime_template(std::string("@DRAV:INT\0@DRAV:INT", 19)), 1, 2); },
         "template has 1 tag but 2 arguments were given"},
    };
    for (const auto &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const dravdb::Error &err) {
            EXPECT_STREQ(err.what(), c.message) << c.what;
        }
    }
}

}  // namespace
