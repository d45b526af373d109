/* SPDX-License-Identifier: MIT */
/*
 * PostgreSQL-flavoured escaping: string literals by libpq's
 * connection-free PQescapeString, and by PQescapeStringConn's rule for a
 * connection's encoding and string setting (the EX calls, and the
 * template values of a connection), the bytea calls, and the template
 * expander's PostgreSQL traits with their instantiations,
 * PGSQLEscapeStringEX3 and the array forms behind DRAVDBExpandTemplate and
 * DRAVDBExpandTemplateEX2.  The escapes that log a refusal (the LIKE
 * escapes and the conditions' lone quote) are pgsql.cpp's.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "common/escaping.h"
#include "connection.h"
#include "dravdb.h"
#include "escape.h"
#include "internal.h"
#include "records.h"
#include "template/expand.h"

extern "C" {

/*
 * Escapes length bytes of in for an SQL string literal with PQescapeString.
 * out needs 2 * length + 1 bytes, which size must grant; a smaller size, or
 * a negative length (which libpq would read as a huge one), writes nothing
 * and returns -1.  Otherwise returns the bytes written, without the
 * terminator.
 */
int PGSQLEscapeString(char *out, int size, const char *in, int length) {
    if (length < 0 || static_cast<long long>(size) < 2LL * length + 1) return -1;
    return static_cast<int>(PQescapeString(out, in, static_cast<std::size_t>(length)));
}

/* PQescapeString(out, in, length), unchanged: out needs 2 * length + 1
 * bytes; returns the bytes written. */
size_t DRAVDBEscapeString(char *out, const char *in, size_t length) { return PQescapeString(out, in, length); }

/* A new string holding in escaped for a literal, in a zeroed buffer of
 * 2 * strlen(in) + 1 bytes that the caller frees; null for null or
 * without memory. */
char *DRAVDBEscapeStrAlloc(const char *in) {
    if (!in) return nullptr;
    const std::size_t length = std::strlen(in);
    auto *out = static_cast<char *>(std::calloc(2 * length + 1, 1));
    if (!out) return nullptr;
    PQescapeString(out, in, length);
    return out;
}

/* PQescapeBytea: the bytes as bytea text for a literal, its length with
 * the terminator in *outlength; release it with DRAVDBFreemem. */
unsigned char *DRAVDBBlogEncode(const unsigned char *from, size_t length, size_t *outlength) {
    return PQescapeBytea(from, length, outlength);
}

/* PQunescapeBytea: the bytes of a bytea text as the server sends it, their
 * count in *outlength; release them with DRAVDBFreemem. */
unsigned char *DRAVDBBlogDecode(const unsigned char *text, size_t *outlength) {
    return PQunescapeBytea(text, outlength);
}

/* PQfreemem, for what the bytea calls return. */
void DRAVDBFreemem(void *ptr) { PQfreemem(ptr); }

}  // extern "C"

namespace dravdb::pgsql {

Charset charset_of(const PGconn *conn) noexcept {
    const char *strings = PQparameterStatus(conn, "standard_conforming_strings");
    return {PQclientEncoding(conn), strings && std::strcmp(strings, "on") == 0};
}

bool embeds_ascii(int encoding) noexcept {
    static const int kEmbedding[] = {pg_char_to_encoding("SJIS"), pg_char_to_encoding("SHIFT_JIS_2004"),
                                     pg_char_to_encoding("BIG5"), pg_char_to_encoding("GBK"),
                                     pg_char_to_encoding("UHC"),  pg_char_to_encoding("GB18030"),
                                     pg_char_to_encoding("JOHAB")};
    for (const int e : kEmbedding)
        if (e >= 0 && e == encoding) return true;
    return false;
}

sql::CharLength scan_chars(const Charset &cs) noexcept {
    if (!embeds_ascii(cs.encoding)) return {};
    return {PQmblen, cs.encoding};
}

std::size_t process_char_length(const char *p) noexcept {
    char out[2 * 4 + 1];
    for (std::size_t k = 1; k <= 4; ++k) {
        if (p[k - 1] == '\0') return k - 1;
        if (PQescapeString(out, p, k) == k) return k;
    }
    return 4;
}

sql::CharLength process_scan_chars() noexcept {
    return {[](const char *p, int) { return static_cast<int>(process_char_length(p)); }, 0};
}

namespace {

/*
 * Whether the n bytes at p, a character of n bytes by its first byte as
 * PQmblen reads it, are a legal UTF-8 sequence (the server's rule: no
 * overlong forms, no surrogates, nothing past U+10FFFF).
 */
bool legal_utf8(const unsigned char *p, std::size_t n) noexcept {
    auto tail = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    switch (n) {
    case 2: return p[0] >= 0xC2 && tail(p[1]);
    case 3:
        if (p[0] == 0xE0 && p[1] < 0xA0) return false;
        if (p[0] == 0xED && p[1] > 0x9F) return false;
        return tail(p[1]) && tail(p[2]);
    case 4:
        if (p[0] == 0xF0 && p[1] < 0x90) return false;
        if (p[0] == 0xF4 && p[1] > 0x8F) return false;
        return p[0] <= 0xF4 && tail(p[1]) && tail(p[2]) && tail(p[3]);
    default: return false; /* a stray continuation byte, or a lead byte past 0xF4 */
    }
}

const int kUtf8 = pg_char_to_encoding("UTF8");

}  // namespace

long long escape_literal(const Charset &cs, char *out, const char *in, std::size_t length) noexcept {
    /* libpq's PQescapeStringConn, step for step, on settings that may have
     * been read from a connection now closed. */
    char *to = out;
    std::size_t remaining = length;
    bool incomplete = false;
    while (remaining > 0 && *in != '\0') {
        const char c = *in;
        if (!(static_cast<unsigned char>(c) & 0x80)) {
            if (c == '\'' || (c == '\\' && !cs.standard_strings)) *to++ = c;
            *to++ = c;
            ++in;
            --remaining;
            continue;
        }
        const auto charlen = static_cast<std::size_t>(std::max(PQmblen(in, cs.encoding), 1));
        if (cs.encoding == kUtf8 && charlen <= remaining &&
            !legal_utf8(reinterpret_cast<const unsigned char *>(in), charlen)) {
            /* As libpq does: the text is refused, and the first byte stands
             * as a sequence the server refuses too, the bytes after it read
             * on their own (a quote among them is doubled). */
            incomplete = true;
            *to++ = static_cast<char>(0xC0);
            *to++ = ' ';
            ++in;
            --remaining;
            continue;
        }
        std::size_t i = 0;
        for (; i < charlen && remaining > 0 && *in != '\0'; ++i, --remaining) *to++ = *in++;
        if (i < charlen) {
            /* A character cut short: pad it with blanks as libpq does, so
             * that the server refuses the text rather than read on. */
            incomplete = true;
            for (; i < charlen && static_cast<std::size_t>(to - out) / 2 < length; ++i) *to++ = ' ';
            break;
        }
    }
    *to = '\0';
    return incomplete ? -1 : static_cast<long long>(to - out);
}

int escape_string(const Charset &cs, char *out, int size, const char *in, int length) noexcept {
    if (length < 0 || static_cast<long long>(size) < 2LL * length + 1) return -1;
    return static_cast<int>(escape_literal(cs, out, in, static_cast<std::size_t>(length)));
}

/* ---- Escaping by handle ------------------------------------------------ */

namespace {

const PGSQLResult *as_result(void *res) { return static_cast<const PGSQLResult *>(res); }

Charset settings_of_result(void *res) { return as_result(res)->charset; }
Charset settings_of_connection(void *conn) { return charset_of(as_conn(conn)); }

/* The escaping calls by handle, for the settings of what the handle holds.
 * A handle without a connection (the persistent one after its close) has
 * no settings to escape for. */
template <Charset (*Settings)(void *)> struct ByHandle {
    static int backslash(void *h, char *out, int size, const char *in) {
        return h ? escape_backslash(Settings(h), out, size, in) : 0;
    }
    static int string(void *h, char *out, int size, const char *in, int length) {
        return h ? escape_string(Settings(h), out, size, in, length) : -1;
    }
    static int condition(void *h, const char *in, char *out) {
        if (!h) return -1;
        ConditionLiteral literal{[cs = Settings(h)](char *at, const char *inner, std::size_t length) {
            return escape_literal(cs, at, inner, length);
        }};
        return finish_condition(dravdb::escape_condition(in, out, false, literal), in, out);
    }
    static char *str_alloc(void *h, const char *in) {
        if (!h || !in) return nullptr;
        const std::size_t n = std::strlen(in);
        dravdb::unique_malloc<char> out(static_cast<char *>(std::calloc(2 * n + 1, 1)));
        if (!out) return nullptr;
        if (escape_literal(Settings(h), out.get(), in, n) < 0) return nullptr;
        return out.release();
    }
};

using ByConnection = ByHandle<settings_of_connection>;
using ByResult = ByHandle<settings_of_result>;

}  // namespace

int connection_escape_backslash(void *conn, char *out, int size, const char *in) {
    return ByConnection::backslash(conn, out, size, in);
}
int connection_escape_string(void *conn, char *out, int size, const char *in, int length) {
    return ByConnection::string(conn, out, size, in, length);
}
int connection_escape_condition(void *conn, const char *in, char *out) {
    return ByConnection::condition(conn, in, out);
}
char *connection_escape_str_alloc(void *conn, const char *in) { return ByConnection::str_alloc(conn, in); }

int result_escape_backslash(void *res, char *out, int size, const char *in) {
    return ByResult::backslash(res, out, size, in);
}
int result_escape_string(void *res, char *out, int size, const char *in, int length) {
    return ByResult::string(res, out, size, in, length);
}
int result_escape_condition(void *res, const char *in, char *out) { return ByResult::condition(res, in, out); }
char *result_escape_str_alloc(void *res, const char *in) { return ByResult::str_alloc(res, in); }

/* ---- Templates --------------------------------------------------------- */

namespace {

/* Without a connection: literals by libpq's PQescapeString, which follows
 * the settings of libpq's last connection; backslash is LIKE's default
 * escape character, so the template's quotes are plain bytes. */
struct ProcessTraits {
    static constexpr bool kLikeClause = false;
    static constexpr const char *kRefused = "out of memory";
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return PGSQLEscapeString(out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return DRAVDBEscapeBackslash(out, size, in); }
};

/* For one connection's encoding and string setting. */
struct ConnectionTraits {
    static constexpr bool kLikeClause = false;
    static constexpr const char *kRefused =
        "a template value ends inside a character of the connection's client encoding or is not valid in it";
    Charset cs;
    int literal(char *out, int size, const char *in, int n) const noexcept {
        return escape_string(cs, out, size, in, n);
    }
    int like(char *out, int size, const char *in) const noexcept { return escape_backslash(cs, out, size, in); }
};

}  // namespace

/* The array forms: values taken from an array that is checked against the
 * template first, and with a connection the reason for a failure kept
 * there; escaped for the connection's encoding and string setting, or
 * without one as PGSQLEscapeStringEX3 escapes. */
char *expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    const ConnectionTraits traits{charset_of(static_cast<const PGconn *>(conn))};
    return expansion::expand_array(conn, traits, tmpl, count, values, set_error);
}

char *expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return expansion::expand_array(nullptr, ProcessTraits{}, tmpl, count, values, nullptr);
}

}  // namespace dravdb::pgsql

/*
 * PGSQLEscapeStringEX3 is SQLITEEscapeStringEX3 for PostgreSQL: VAR values
 * through libpq's connection-free PQescapeString, whose backslash handling
 * follows the standard_conforming_strings setting of libpq's last
 * connection; LVAR values additionally get the LIKE escaping that matches
 * it.  No clause is added: backslash is already LIKE's escape character
 * there.
 */
char *PGSQLEscapeStringEX3(const char *tmpl, va_list ap) {
    return dravdb::expansion::expand_list<dravdb::pgsql::ProcessTraits>(tmpl, ap);
}
