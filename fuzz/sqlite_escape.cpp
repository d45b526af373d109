// SPDX-License-Identifier: MIT
// SQLite escaping against the engine itself, on an in-memory database:
// for any value v (NUL-free), the SQL that VAR makes selects v back
// unchanged and is one whole statement; the LIKE pattern that LVAR makes,
// with its escape clause, matches v, is v with every wildcard escaped, and
// matches neither v with an ASCII byte changed nor v with a byte more; the
// escape calls agree with the templates, keep to the size they are given
// and cut only between whole escapes; a quoted condition keeps its text
// outside the quotes and its literal reads back as the text between them.
//
// Input: one byte for the cut size, one for where a byte of v is changed,
// then v; a quoted condition is built around v.
#include <sqlite3.h>

#include <algorithm>

#include "common.h"

namespace {

sqlite3 *g_db = nullptr;
DRAVDBHandle *g_handle = nullptr;  // an SQLite handle, for the EX calls

// The one row and column that sql selects, or nullopt.  The whole text
// must be one statement.
std::optional<std::string> select_text(const std::string &sql, const char *what) {
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(g_db, sql.c_str(), static_cast<int>(sql.size() + 1), &st, &tail) != SQLITE_OK) {
        fuzz::fail(what, sqlite3_errmsg(g_db));
    }
    fuzz::check(tail && *tail == '\0', "the SQL holds more than one statement", sql);
    fuzz::check(sqlite3_column_count(st) == 1, "the SQL selects another number of columns", sql);
    std::optional<std::string> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        out = std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
        fuzz::check(sqlite3_step(st) == SQLITE_DONE, "more than one row", sql);
    }
    sqlite3_finalize(st);
    return out;
}

// Whether candidate LIKE the pattern in sql (which reads it as ?1).
bool like(const std::string &sql, const std::string &candidate) {
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(g_db, sql.c_str(), static_cast<int>(sql.size() + 1), &st, &tail) != SQLITE_OK)
        fuzz::fail("the LIKE statement does not prepare", sqlite3_errmsg(g_db));
    fuzz::check(tail && *tail == '\0', "the LIKE SQL holds more than one statement", sql);
    sqlite3_bind_text(st, 1, candidate.data(), static_cast<int>(candidate.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) fuzz::fail("the LIKE statement failed", sqlite3_errmsg(g_db));
    const bool m = sqlite3_column_int(st, 0) == 1;
    sqlite3_finalize(st);
    return m;
}

std::string take(char *s, const char *what) {
    fuzz::check(s != nullptr, what, "null");
    std::string out = s;
    std::free(s);
    return out;
}

void check_var(const std::string &v) {
    const std::string sql =
        take(DRAVDBEscapeStringEX3(DRAVDB_SQLITE, "SELECT '@DRAV:VAR'", v.c_str()), "VAR expansion");
    const auto back = select_text(sql, "the VAR statement does not prepare");
    fuzz::check(back && *back == v, "VAR did not select the value back", v);
}

void check_lvar(const std::string &v, uint8_t where) {
    // The clause follows the quote that closes the LVAR literal.
    const std::string sql =
        take(DRAVDBEscapeStringEX3(DRAVDB_SQLITE, "SELECT ?1 LIKE '@DRAV:LVAR'", v.c_str()), "LVAR expansion");
    fuzz::check(sql.size() > 12 && sql.compare(sql.size() - 12, 12, "' escape '\\'") == 0,
                "LVAR literal without the escape clause", sql);
    fuzz::check(like(sql, v), "the LVAR pattern does not match its value", v);
    fuzz::check(!like(sql, v + "x"), "the LVAR pattern matches a longer text", v);
    fuzz::check(!like(sql, "x" + v), "the LVAR pattern matches a longer text", v);
    // ASCII bytes are whole characters whatever surrounds them; LIKE is
    // case-sensitive here, so any other ASCII byte must break the match.
    for (std::size_t k = 0; k < v.size(); ++k) {
        const std::size_t i = (where + k) % v.size();
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c >= 0x80) continue;
        std::string changed = v;
        changed[i] = static_cast<char>(c == 'a' ? 'b' : 'a');
        fuzz::check(!like(sql, changed), "the LVAR pattern matches the value with a byte changed", changed);
        break;
    }
    // The pattern the engine reads is v with each wildcard and backslash
    // escaped: nothing of v acts as a wildcard.
    const std::string literal = sql.substr(std::strlen("SELECT ?1 LIKE "), sql.size() - 12 - 15 + 1);
    const auto pattern = select_text("SELECT " + literal, "the LVAR literal does not prepare");
    fuzz::check(pattern.has_value(), "the LVAR literal selects nothing", sql);
    const auto plain = fuzz::like_literal(*pattern);
    fuzz::check(plain && *plain == v, "the LVAR pattern is not the value with its wildcards escaped", *pattern);
}

void check_escape_calls(const std::string &v, uint8_t cut) {
    const std::string expected = fuzz::sqlite_literal(v);
    const int n = static_cast<int>(v.size());
    for (char *s : {SQLITEEscapeStrAlloc(v.c_str()), DRAVDBEscapeStrAllocEX2(DRAVDB_SQLITE, v.c_str()),
                    DRAVDBEscapeStrAllocEX(g_handle, v.c_str())})
        fuzz::check(take(s, "StrAlloc returned null") == expected, "an allocated escape differs from the rule", v);

    // The documented room, 2n + 1 bytes, always holds the whole escape.
    {
        fuzz::Out out(2 * v.size() + 1);
        const int r = SQLITEEscapeString(out.data(), out.size(), v.c_str(), n);
        out.check_canaries("SQLITEEscapeString");
        const std::string got = out.text("SQLITEEscapeString");
        fuzz::check(got == expected && r == static_cast<int>(got.size()), "SQLITEEscapeString differs from the rule",
                    v);
        const auto back = select_text("SELECT '" + got + "'", "the escaped literal does not prepare");
        fuzz::check(back && *back == v, "the escaped literal does not read back", v);
    }
    // A smaller size cuts, never inside a doubled quote: what is written
    // reads back as the start of v.
    const std::size_t size = 1 + cut % (2 * v.size() + 1);
    for (int type : {0, 1}) {
        fuzz::Out out(size);
        const int r = type ? DRAVDBEscapeStringEX2(DRAVDB_SQLITE, out.data(), out.size(), v.c_str(), n)
                           : DRAVDBEscapeStringEX(g_handle, out.data(), out.size(), v.c_str(), n);
        out.check_canaries("SQLITEEscapeString (cut)");
        const std::string got = out.text("SQLITEEscapeString (cut)");
        fuzz::check(r == static_cast<int>(got.size()) && got.size() < size, "a cut escape gives the wrong length", got);
        fuzz::check(expected.compare(0, got.size(), got) == 0, "a cut escape is not the start of the escape", got);
        const auto back = select_text("SELECT '" + got + "'", "a cut escape leaves a broken literal");
        fuzz::check(back && v.compare(0, back->size(), *back) == 0, "a cut escape reads back as other text", got);
    }
    // LIKE escaping: refused below 2n + 1, which always holds it.
    {
        const auto like = fuzz::like_escape(v, 1);
        fuzz::Out refused(2 * v.size());
        fuzz::check(SQLITEEscapeBackslash(refused.data(), refused.size(), v.c_str()) == 0 && refused.untouched(),
                    "SQLITEEscapeBackslash wrote into a refused size", v);
        fuzz::Out out(2 * v.size() + 1);
        const int r = DRAVDBEscapeBackslashEX2(DRAVDB_SQLITE, out.data(), out.size(), v.c_str());
        out.check_canaries("SQLITEEscapeBackslash");
        fuzz::check(out.text("SQLITEEscapeBackslash") == like.text && r == like.count,
                    "SQLITEEscapeBackslash differs from the rule", v);
    }
}

// A condition around v: whatever stands outside the first and the last
// quote is kept, the text between them is escaped as one literal.
void check_condition(const std::string &v) {
    const std::string cond = "name = '" + v + "' AND kind <> 7";
    const std::size_t first = cond.find('\''), last = cond.rfind('\'');
    fuzz::Out out(2 * cond.size() + 1);
    const int r = SQLITEEscapeCondition(cond.c_str(), out.data());
    out.check_canaries("SQLITEEscapeCondition");
    const std::string got = out.text("SQLITEEscapeCondition");
    std::string again(2 * cond.size() + 1, '\0');
    fuzz::check(EscapeConditionEX2(DRAVDB_SQLITE, cond.c_str(), again.data()) == r && got == again.c_str(),
                "EscapeConditionEX2 differs from SQLITEEscapeCondition", cond);
    if (last == first + 1) {
        fuzz::check(r == static_cast<int>(cond.size()) && got == cond, "an empty literal is not copied", cond);
        return;
    }
    fuzz::check(r == 0, "SQLITEEscapeCondition failed", cond);
    const std::string tail = cond.substr(last);
    fuzz::check(got.compare(0, first + 1, cond, 0, first + 1) == 0, "the text before the first quote changed", got);
    fuzz::check(got.size() >= first + 1 + tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0,
                "the text from the last quote on changed", got);
    const std::string literal = got.substr(first, got.size() - tail.size() - first + 1);
    const auto back = select_text("SELECT " + literal, "the condition's literal does not prepare");
    fuzz::check(back && *back == cond.substr(first + 1, last - first - 1), "the condition's literal reads back wrong",
                got);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (sqlite3_open(":memory:", &g_db) != SQLITE_OK) std::abort();
    sqlite3_exec(g_db, "PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
    // The EX calls need an SQLite handle, whose connection they never use.
    const char *path = "/dev/shm/dravdb-fuzz-sqlite.db";
    if (FILE *f = std::fopen(path, "a")) std::fclose(f);
    g_handle = DRAVDBConnect(nullptr, nullptr, nullptr, path);
    if (!g_handle) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t cut = in.byte();
    const uint8_t where = in.byte();
    const std::string v = in.rest();
    check_var(v);
    check_lvar(v, where);
    check_escape_calls(v, cut);
    check_condition(v);
    return 0;
}
