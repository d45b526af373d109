/* SPDX-License-Identifier: MIT */
/*
 * SQLite-flavoured escaping: string literals by the engine's %q, the same
 * for every connection, result and stream (the EX calls), the blob calls
 * that SQLite has no use for, and the template expander's SQLite traits
 * with their instantiations, SQLITEEscapeStringEX3 and the array forms
 * behind DRAVDBExpandTemplate and DRAVDBExpandTemplateEX2.  The two escapes
 * that log a refusal, SQLITEEscapeCondition and SQLITEEscapeBackslash, are
 * sqlite.cpp's.
 */
#include <sqlite3.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "calls.h"
#include "dravdb.h"
#include "internal.h"
#include "template/expand.h"

namespace {

struct EngineTextFree {
    void operator()(char *p) const noexcept { sqlite3_free(p); }
};
using engine_text = std::unique_ptr<char, EngineTextFree>;

/* Length of the longest prefix of `escaped` (%q output: every quote doubled)
 * that fits in `limit` bytes and does not end on the first quote of a pair.
 * Quotes in %q output come in aligned pairs, so a kept run of quotes with odd
 * length means the cut fell inside a pair. */
std::size_t whole_cut(std::string_view escaped, std::size_t limit) {
    if (escaped.size() <= limit) return escaped.size();
    std::size_t run = 0;
    while (run < limit && escaped[limit - 1 - run] == '\'') ++run;
    return (run % 2) ? limit - 1 : limit;
}

}  // namespace

extern "C" {

/*
 * Writes in with every single quote doubled (the engine's %q) into out,
 * which holds size bytes, size at least 1; length is ignored, the whole
 * string is escaped.  Text that does not fit is cut to at most size - 1
 * bytes, never between the two quotes of a pair, so out always holds a
 * complete escaped text, terminated.  Room for 2 * strlen(in) + 1 bytes
 * always suffices.  Returns the bytes written without the terminator, or -1
 * without memory (out untouched).  A size below 1 writes nothing and gives 0.
 */
int SQLITEEscapeString(char *out, int size, const char *in, int /*length*/) {
    if (size < 1) return 0;
    engine_text escaped(sqlite3_mprintf("%q", in));
    if (!escaped) return -1;
    std::size_t n = whole_cut(escaped.get(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, escaped.get(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

/*
 * A new zero-filled buffer of 2 * strlen(in) + 1 bytes holding in escaped
 * as SQLITEEscapeString does; the caller frees it with free().  NULL for a
 * null in, without memory, or when the escaping fails (a value beyond the
 * engine's formatter), never an empty string in place of the value.
 */
char *SQLITEEscapeStrAlloc(const char *in) {
    if (!in) return nullptr;
    std::size_t n = std::strlen(in);
    if (n > (INT_MAX - 1) / 2) return nullptr;
    dravdb::unique_malloc<char> out(static_cast<char *>(std::calloc(2 * n + 1, 1)));
    if (!out) return nullptr;
    if (SQLITEEscapeString(out.get(), static_cast<int>(2 * n + 1), in, static_cast<int>(n)) < 0) return nullptr;
    return out.release();
}

/* SQLite keeps blobs as they are; there is no bytea text form to make. */
unsigned char *SQLITEBlogEncode(const unsigned char * /*from*/, size_t /*length*/, size_t * /*outlength*/) {
    return nullptr;
}

unsigned char *SQLITEBlogDecode(const unsigned char * /*text*/, size_t * /*outlength*/) { return nullptr; }

/* Nothing of this backend needs freeing this way: returns ptr, frees nothing. */
void *SQLITEFreemem(void *ptr) { return ptr; }

}  // extern "C"

namespace dravdb::sqlite {

/* SQLite escapes alike for every connection and result. */
int escape_backslash(void *, char *out, int size, const char *in) { return SQLITEEscapeBackslash(out, size, in); }
int escape_string(void *, char *out, int size, const char *in, int length) {
    return SQLITEEscapeString(out, size, in, length);
}
int escape_condition(void *, const char *in, char *out) { return SQLITEEscapeCondition(in, out); }
char *escape_str_alloc(void *, const char *in) { return SQLITEEscapeStrAlloc(in); }

namespace {

/* Literals by sqlite3_mprintf's %q, one backslash before LIKE wildcards,
 * and the LIKE escape clause after a closing quote. */
struct Traits {
    static constexpr bool kLikeClause = true;
    /* Why an escaping call refused a value: the engine's formatter ran out. */
    static constexpr const char *kRefused = "out of memory";
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return SQLITEEscapeString(out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return SQLITEEscapeBackslash(out, size, in); }
};

}  // namespace

/* The array forms: values taken from an array that is checked against the
 * template first, and with a connection the reason for a failure kept
 * there.  SQLite escapes alike for every connection. */
char *expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expansion::expand_array(conn, Traits{}, tmpl, count, values, set_error);
}

char *expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expansion::expand_array(nullptr, Traits{}, tmpl, count, values, nullptr);
}

}  // namespace dravdb::sqlite

/*
 * SQLITEEscapeStringEX3 expands tmpl for SQLite, reading one value per tag
 * from ap, which the caller has started and ends: a const char * for VAR,
 * LVAR and NEVAR (null reads as empty), an int for INT, a long long for
 * LLINT.  VAR values have their single quotes doubled; LVAR values are then
 * also LIKE-escaped with the backslash, and the quote that closes their
 * literal is followed by " escape '\'".  Returns a new NUL-terminated
 * string that the caller frees with free(), or null for a null template or
 * when memory or an escaping call fails; the values behind the failing tag
 * are then left unread.
 */
char *SQLITEEscapeStringEX3(const char *tmpl, va_list ap) {
    return dravdb::expansion::expand_list<dravdb::sqlite::Traits>(tmpl, ap);
}
