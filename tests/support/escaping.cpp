// SPDX-License-Identifier: MIT
#include "escaping.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "awkward.h"
#include "capture.h"
#include "owned.h"

namespace dravdb_test {

namespace {

using Literal = std::function<std::optional<std::string>(const std::string &)>;
// A call that writes a terminated text into out, given its room.
using Sized = std::function<int(char *out, int size, const char *in, int length)>;
using LikeWriter = std::function<int(char *out, int size, const char *in)>;

// Takes over a string the library allocated: the text is copied and the original freed with
// std::free, so s must not be used afterwards. A null pointer, the refusal of the allocating
// calls, becomes nullopt and stays distinct from an empty text.
std::optional<std::string> take(char *s) {
    if (!s) return std::nullopt;
    std::string out(s);
    std::free(s);
    return out;
}

// A literal call with room for twice the value and the terminator: the
// documented room of every one of them.  The count it returns is the
// length it wrote.
Literal sized(Sized call) {
    return [call](const std::string &v) -> std::optional<std::string> {
        // For a value of 4 bytes the call is told of 9. The buffer holds one zero byte more than
        // that, so the text still ends inside it when a call fills its whole room.
        const int room = static_cast<int>(2 * v.size() + 1);
        std::string out(static_cast<std::size_t>(room) + 1, '\0');
        const int n = call(out.data(), room, v.c_str(), static_cast<int>(v.size()));
        // A negative count is a refusal; 0 is a valid answer, the one for an empty value.
        if (n < 0) return std::nullopt;
        // Cut at the first zero byte, so a count that includes the terminator, or that differs
        // from what was really written, fails the comparison below.
        std::string text(out.c_str());
        EXPECT_EQ(static_cast<std::size_t>(n), text.size()) << "the count is the length written";
        return text;
    };
}

// A template of one tag, expanded with v.
using Expander = std::function<char *(const char *tmpl, const char *value)>;

// The bare tag carries no quotes, so the expansion can stand between quotes like the text of any
// other literal call.
Literal var_of(Expander expand) {
    return [expand](const std::string &v) { return take(expand("@DRAV:VAR", v.c_str())); };
}

// The order must match kExpanderNames, because callers pair the two by index. The second entry
// keeps the plain db pointer, so the connection must stay open for as long as the list is used.
std::vector<Expander> expanders(int type, DRAVDBHandle *db) {
    return {
        [type](const char *tmpl, const char *v) { return DRAVDBEscapeStringEX3(type, tmpl, v); },
        [db](const char *tmpl, const char *v) {
            const DRAVDBTemplateValue value{v, 0};
            return DRAVDBExpandTemplate(db, tmpl, 1, &value);
        },
        [type](const char *tmpl, const char *v) {
            const DRAVDBTemplateValue value{v, 0};
            return DRAVDBExpandTemplateEX2(type, tmpl, 1, &value);
        },
    };
}
// One name for each entry of expanders(), in the same order; an expander added there needs its
// name here, or the loops over its list read past this array.
const char *const kExpanderNames[] = {"DRAVDBEscapeStringEX3", "DRAVDBExpandTemplate", "DRAVDBExpandTemplateEX2"};

// The engine's literal and LIKE escapes that belong together: the LIKE
// escape works on the text that the literal escape made, as LVAR does.
struct Family {
    // Has the form "literal call and LIKE call": literal_calls cuts it at " and ", while
    // like_calls shows it whole.
    std::string name;
    Literal literal;
    LikeWriter like;
};

// The engine's own pair comes first, then the entries by type and by handle. That order matters:
// the first text obtained for a value is what the other calls' texts are compared with.
std::vector<Family> families(int type, DRAVDBHandle *db, DRAVDBResult *res) {
    const bool sqlite = type == DRAVDB_SQLITE;
    std::vector<Family> out;
    if (sqlite) {
        out.push_back(
            {"SQLITEEscapeString and SQLITEEscapeBackslash", sized(SQLITEEscapeString), SQLITEEscapeBackslash});
    } else {
        out.push_back({"PGSQLEscapeString and DRAVDBEscapeBackslash", sized(PGSQLEscapeString), DRAVDBEscapeBackslash});
    }
    out.push_back(
        {"DRAVDBEscapeStringEX2 and DRAVDBEscapeBackslashEX2",
         sized([type](char *o, int s, const char *i, int n) { return DRAVDBEscapeStringEX2(type, o, s, i, n); }),
         [type](char *o, int s, const char *i) { return DRAVDBEscapeBackslashEX2(type, o, s, i); }});
    // The same two entries run once with the connection and once with a result made by it. Both
    // pointers are captured as they are, so neither handle may be closed or freed while the list
    // is in use.
    for (DRAVDBHandle *h : {db, static_cast<DRAVDBHandle *>(res)}) {
        const std::string of = h == db ? " (database handle)" : " (result handle)";
        out.push_back({"DRAVDBEscapeStringEX and DRAVDBEscapeBackslashEX" + of,
                       sized([h](char *o, int s, const char *i, int n) { return DRAVDBEscapeStringEX(h, o, s, i, n); }),
                       [h](char *o, int s, const char *i) { return DRAVDBEscapeBackslashEX(h, o, s, i); }});
    }
    return out;
}

// Changes the bytes A to Z alone, as SQLite's LIKE does by default. Bytes of multibyte UTF-8
// characters are outside that range and stay as they are.
std::string fold_ascii(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Text for a message: short values as they are, long ones by their size.
std::string shown(const std::string &s) {
    return s.size() <= 80 ? testing::PrintToString(s) : std::to_string(s.size()) + " bytes";
}

// The ids of the rows that sql selects, or nullopt with the engine's text.
std::optional<std::vector<int>> ids(DRAVDBHandle *db, const std::string &sql, std::string *error) {
    // Reads column 0 as a number, so the statement must select the id first, and the order is the
    // statement's own. On success *error is left untouched.
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) {
        *error = DRAVDBErrorGet(db);
        return std::nullopt;
    }
    std::vector<int> out;
    int row;
    while (DRAVDBFetchRow(r, &row) == 0) out.push_back(std::atoi(DRAVDBFetchFieldByIndex(r, row, 0)));
    DRAVDBFreeResult(r);
    return out;
}

// A value the engine cannot hold: refused by the call, or by the engine
// with its encoding error; the connection goes on.
void expect_refused(DRAVDBHandle *db, const std::optional<std::string> &sql) {
    // The call itself refused the value, which is one of the two accepted outcomes, and there is
    // no statement to run.
    if (!sql) return;
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql->c_str(), &r) == 0) {
        ADD_FAILURE() << "the engine took a value it cannot hold, as "
                      << shown(DRAVDBNumRows(r) > 0 ? DRAVDBFetchFieldByIndex(r, 0, 0) : "(no row)");
        DRAVDBFreeResult(r);
        return;
    }
    // The exact reason matters: an escape that let the value out of its quotes would also make the
    // statement fail, but with a syntax error, and that must not pass for a refusal of the
    // encoding.
    EXPECT_NE(std::string(DRAVDBErrorGet(db)).find("invalid byte sequence for encoding"), std::string::npos)
        << DRAVDBErrorGet(db);
    // A plain query after the error shows that the connection is still usable.
    EXPECT_EQ(select_literal(db, "still here"), "still here");
}

// Decides which outcome a value must have: valid UTF-8 has to be read back on both engines, other
// bytes only where the engine keeps them.
bool held(const EngineContext &e, const AwkwardValue &v) { return v.valid_utf8 || e.keeps_invalid_utf8; }

// A result of db for the calls by result handle.
Res result_of(DRAVDBHandle *db) {
    // The check is an EXPECT because the fatal ASSERT macros work only in functions that return
    // void; after a failure the caller goes on with whatever made holds.
    Res made;
    EXPECT_EQ(DRAVDBExecute(db, "SELECT 1", made.out()), 0) << DRAVDBErrorGet(db);
    return made;
}

}  // namespace

std::vector<LiteralCall> literal_calls(const EngineContext &e, DRAVDBHandle *db, DRAVDBResult *res) {
    const int type = e.type;
    std::vector<LiteralCall> out;
    // Keeps the literal half of each family: "DRAVDBEscapeStringEX2 and DRAVDBEscapeBackslashEX2"
    // becomes "DRAVDBEscapeStringEX2".
    for (const Family &f : families(type, db, res)) out.push_back({f.name.substr(0, f.name.find(" and ")), f.literal});
    if (type == DRAVDB_SQLITE) {
        out.push_back(
            {"SQLITEEscapeStrAlloc", [](const std::string &v) { return take(SQLITEEscapeStrAlloc(v.c_str())); }});
    } else {
        out.push_back(
            {"DRAVDBEscapeStrAlloc", [](const std::string &v) { return take(DRAVDBEscapeStrAlloc(v.c_str())); }});
        // This call is told no room and returns an unsigned count, so it does not fit sized(). The
        // buffer has to be large enough beforehand, 7 bytes for a value of 3, and there is no
        // refusal to report.
        out.push_back({"DRAVDBEscapeString", [](const std::string &v) -> std::optional<std::string> {
                           std::string buf(2 * v.size() + 1, '\0');
                           const std::size_t n = DRAVDBEscapeString(buf.data(), v.c_str(), v.size());
                           std::string text(buf.c_str());
                           EXPECT_EQ(n, text.size()) << "the count is the length written";
                           return text;
                       }});
    }
    out.push_back({"DRAVDBEscapeStrAllocEX2",
                   [type](const std::string &v) { return take(DRAVDBEscapeStrAllocEX2(type, v.c_str())); }});
    for (DRAVDBHandle *h : {db, static_cast<DRAVDBHandle *>(res)}) {
        out.push_back({std::string("DRAVDBEscapeStrAllocEX") + (h == db ? " (database handle)" : " (result handle)"),
                       [h](const std::string &v) { return take(DRAVDBEscapeStrAllocEX(h, v.c_str())); }});
    }
    const auto all = expanders(type, db);
    for (std::size_t i = 0; i < all.size(); ++i)
        out.push_back({std::string("VAR by ") + kExpanderNames[i], var_of(all[i])});
    return out;
}

std::vector<LikeCall> like_calls(const EngineContext &e, DRAVDBHandle *db, DRAVDBResult *res) {
    const std::string clause = e.like_escape_clause;
    std::vector<LikeCall> out;
    for (const Family &f : families(e.type, db, res)) {
        // The family and the clause are captured by copy, since the list from families() is gone
        // once the loop ends. The literal escape runs first and the LIKE escape works on its
        // output; a refusal by either one makes the whole pattern nullopt.
        out.push_back({f.name, [f, clause](const std::string &v, bool contains) -> std::optional<std::string> {
                           const auto literal = f.literal(v);
                           if (!literal) return std::nullopt;
                           // Room for every byte escaped with two backslashes.
                           const int room = static_cast<int>(3 * literal->size() + 1);
                           std::string buf(static_cast<std::size_t>(room) + 1, '\0');
                           const int n = f.like(buf.data(), room, literal->c_str());
                           // A count of 0 means refusal only when there was something to write; an
                           // empty value rightly gives an empty pattern.
                           if (n == 0 && !literal->empty()) return std::nullopt;
                           // The wildcards are added after the escaping. Put in earlier, they
                           // would be escaped too and match only a literal percent sign.
                           const std::string wild = contains ? "%" : "";
                           return "'" + wild + buf.c_str() + wild + "'" + clause;
                       }});
    }
    const auto all = expanders(e.type, db);
    for (std::size_t i = 0; i < all.size(); ++i) {
        out.push_back(
            {std::string("LVAR by ") + kExpanderNames[i], [expand = all[i]](const std::string &v, bool contains) {
                 // Here the quotes and wildcards are part of the template, and the expansion is
                 // used as the complete operand. No clause is appended, unlike for the families
                 // above.
                 return take(expand(contains ? "'%@DRAV:LVAR%'" : "'@DRAV:LVAR'", v.c_str()));
             }});
    }
    return out;
}

std::vector<ConditionCall> condition_calls(const EngineContext &e, DRAVDBHandle *db, DRAVDBResult *res) {
    using Call = std::function<int(const char *in, char *out)>;
    // Adapts calls that write into a buffer without being told its size. The room is twice the
    // condition plus 2: 44 bytes for the 21 of SELECT 'O'BRIEN' AS v. A negative answer is a
    // refusal.
    auto escaped = [](Call call) {
        return [call](const std::string &condition) -> std::optional<std::string> {
            std::string out(2 * condition.size() + 2, '\0');
            if (call(condition.c_str(), out.data()) < 0) return std::nullopt;
            return std::string(out.c_str());
        };
    };
    const int type = e.type;
    std::vector<ConditionCall> out;
    if (type == DRAVDB_SQLITE) {
        out.push_back({"SQLITEEscapeCondition", escaped(SQLITEEscapeCondition)});
    } else {
        out.push_back({"EscapeCondition", escaped(EscapeCondition)});
    }
    out.push_back(
        {"EscapeConditionEX2", escaped([type](const char *in, char *o) { return EscapeConditionEX2(type, in, o); })});
    for (DRAVDBHandle *h : {db, static_cast<DRAVDBHandle *>(res)}) {
        out.push_back({std::string("EscapeConditionEX") + (h == db ? " (database handle)" : " (result handle)"),
                       escaped([h](const char *in, char *o) { return EscapeConditionEX(h, in, o); })});
    }
    return out;
}

// The text goes between the quotes unchanged, so it must already be escaped.
std::optional<std::string> select_literal(DRAVDBHandle *db, const std::string &text) {
    DRAVDBResult *r = nullptr;
    const std::string sql = "SELECT '" + text + "' AS v";
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return std::nullopt;
    std::optional<std::string> out;
    // The value is copied before the result is freed. A null read leaves nullopt, so the caller
    // sees it as a failure and not as an empty text.
    if (const char *v = DRAVDBFetchFieldByIndex(r, 0, 0)) out = v;
    DRAVDBFreeResult(r);
    return out;
}

void expect_literals_read_back(const EngineContext &e, DRAVDBHandle *db) {
    // Must outlive calls, whose entries hold the plain result pointer; being declared first, it is
    // destroyed last.
    const Res made = result_of(db);
    const auto calls = literal_calls(e, db, made.get());
    for (const AwkwardValue &v : awkward_values()) {
        // Starts anew for each value and takes the text of the first call that did not refuse it.
        std::optional<std::string> first;
        for (const LiteralCall &call : calls) {
            SCOPED_TRACE(call.name + ", " + v.what);
            const auto text = call.escape(v.bytes);
            if (!held(e, v)) {
                expect_refused(db, text ? std::optional<std::string>("SELECT '" + *text + "'") : std::nullopt);
                continue;
            }
            if (!text) {
                ADD_FAILURE() << "refused";
                continue;
            }
            const auto back = select_literal(db, *text);
            // A refused statement gives nullopt, which equals no value, so it fails here as well.
            // EXPECT_TRUE with shown() keeps long values out of the message, where EXPECT_EQ would
            // print them in full.
            EXPECT_TRUE(back == v.bytes) << "read back as "
                                         << (back ? shown(*back) : "an error: " + std::string(DRAVDBErrorGet(db)));
            if (!first) {
                first = text;
            } else {
                EXPECT_TRUE(*text == *first) << "another text than " << calls.front().name << "'s: " << shown(*text)
                                             << " against " << shown(*first);
            }
        }
    }
    clear_logs();
}

void expect_like_matches_only_the_value(const EngineContext &e, DRAVDBHandle *db) {
    const Res made = result_of(db);
    const auto calls = like_calls(e, db, made.get());
    // Applied to both sides of the expected match; on an engine whose LIKE minds the case it
    // returns the text unchanged.
    auto fold = [&](const std::string &s) { return e.like_ignores_ascii_case ? fold_ascii(s) : s; };

    // Short valid values are searched among one table of them all, their
    // near misses and texts that a lost escape would match: a wildcard
    // taken as such, a backslash lost or doubled, a prefix, another case.
    // Any other value is searched among itself and itself with a byte
    // before or after (a character set may read broken UTF-8 alike).
    auto among_all = [](const AwkwardValue &v) { return v.valid_utf8 && v.bytes.size() <= 256; };
    // A row's position decides its id: index i is stored as i + 1. Repeated texts do no harm,
    // because the expected ids are computed from this same list.
    std::vector<std::string> rows = {
        "50%xoff",
        "50x_off",
        "50%_offx",
        "50",
        "ab",
        "a\\\\b",
        "axb",
        "a\\xb",
        "a_b",
        "_",
        "O'BRIEN",
        "ABC",
        "abc",
        R"(50X_a\b'c"d)",
        R"(50%Ya\b'c"d)",
        R"(50%_ab'c"d)",
        R"(50%_a\\b'c"d)",
        R"(50%_a)",
    };
    for (const AwkwardValue &v : awkward_values()) {
        if (!among_all(v)) continue;
        const std::string &s = v.bytes;
        // For ab these are ab, xab, abx and <<ab>>: the equal pattern may find only the first of
        // them, the containing one has to find all four.
        rows.insert(rows.end(), {s, "x" + s, s + "x", "<<" + s + ">>"});
        // Changes the first occurrence of each special character. From a_b comes aYb, which
        // matches if the underscore still acts as a wildcard; from a\b come ab and a\\b, for a
        // backslash lost or doubled.
        for (const auto &[from, to] :
             {std::pair<char, const char *>{'%', "X"}, {'_', "Y"}, {'\\', ""}, {'\\', "\\\\"}}) {
            const std::size_t at = s.find(from);
            if (at != std::string::npos) rows.push_back(std::string(s).replace(at, 1, to));
        }
    }
    store_texts(db, "like_rows", rows);

    for (const AwkwardValue &v : awkward_values()) {
        if (!held(e, v)) continue;
        const bool all = among_all(v);
        // One operand is a temporary, so the conditional yields a new vector even when it picks
        // rows; binding it to a const reference keeps it alive until the end of this iteration.
        const std::vector<std::string> &table =
            all ? rows : std::vector<std::string>{v.bytes, "x" + v.bytes, v.bytes + "x"};
        if (!all) store_texts(db, "like_one", table);
        // Each of these characters costs one more backslash in the pattern that LIKE receives,
        // which the length check below has to count.
        std::size_t escapes = 0;
        for (char c : v.bytes) escapes += c == '%' || c == '_' || c == '\\';
        for (const LikeCall &call : calls) {
            for (bool contains : {false, true}) {
                SCOPED_TRACE(call.name + (contains ? ", contains, " : ", equal, ") + v.what);
                const auto pattern = call.pattern(v.bytes, contains);
                if (!pattern) {
                    ADD_FAILURE() << "refused";
                    continue;
                }
                // The expected ids come from plain string comparison and search, independent of
                // LIKE. They rise with i, as the query's ORDER BY id does; an empty value with
                // contains expects every row.
                std::vector<int> want;
                for (std::size_t i = 0; i < table.size(); ++i) {
                    const bool match = contains ? fold(table[i]).find(fold(v.bytes)) != std::string::npos
                                                : fold(table[i]) == fold(v.bytes);
                    if (match) want.push_back(static_cast<int>(i + 1));
                }
                std::string error;
                const auto got = ids(db,
                                     std::string("SELECT id FROM ") + (all ? "like_rows" : "like_one") +
                                         " WHERE v LIKE " + *pattern + " ORDER BY id",
                                     &error);
                // The length after the engine has read the literal, so doubled quotes do not
                // count. The 7 bytes 50%_a\b hold 3 special characters and make a pattern of 10,
                // or 12 with both wildcards.
                const std::size_t length = v.bytes.size() + escapes + (contains ? 2 : 0);
                // A pattern of exactly the limit must still work and goes on to the comparison of
                // ids; a limit of 0 skips this branch.
                if (e.like_pattern_limit && length > e.like_pattern_limit) {
                    EXPECT_FALSE(got) << "a pattern of " << length << " bytes was taken";
                    EXPECT_EQ(error, "LIKE or GLOB pattern too complex");
                    continue;
                }
                // A failed query leaves got empty of any list, which differs even from an empty
                // want, and the engine's text is added to the message.
                EXPECT_EQ(got, want) << (pattern->size() <= 200 ? *pattern : shown(*pattern)) << " " << error;
            }
        }
    }
    clear_logs();
}

void expect_conditions_read_back(const EngineContext &e, DRAVDBHandle *db) {
    const Res made = result_of(db);
    const auto calls = condition_calls(e, db, made.get());
    for (const AwkwardValue &v : awkward_values()) {
        // The value goes in raw. For O'BRIEN the condition is SELECT 'O'BRIEN' AS v, and the call
        // has to tell the inner quote from the one that closes the literal.
        const std::string condition = "SELECT '" + v.bytes + "' AS v";
        std::optional<std::string> first;
        for (const ConditionCall &call : calls) {
            SCOPED_TRACE(call.name + ", " + v.what);
            const auto escaped = call.escape(condition);
            if (!held(e, v)) {
                expect_refused(db, escaped);
                continue;
            }
            if (!escaped) {
                ADD_FAILURE() << "refused";
                continue;
            }
            DRAVDBResult *r = nullptr;
            if (DRAVDBExecute(db, escaped->c_str(), &r) != 0) {
                ADD_FAILURE() << "the engine refused " << shown(*escaped) << ": " << DRAVDBErrorGet(db);
                continue;
            }
            // Reading by the alias also shows that the text after the literal came through the
            // escaping intact.
            const char *back = DRAVDBFetchField(r, 0, "v");
            EXPECT_TRUE(back && back == v.bytes) << "read back as " << (back ? shown(back) : "(null)");
            DRAVDBFreeResult(r);
            // Reached only after the statement ran, so the text the others are compared with is
            // one the engine accepted.
            if (!first) {
                first = escaped;
            } else {
                EXPECT_TRUE(*escaped == *first) << "another text than " << calls.front().name << "'s";
            }
        }
    }
    clear_logs();
}

}  // namespace dravdb_test
