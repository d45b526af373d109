/* SPDX-License-Identifier: MIT */
/*
 * What the PostgreSQL backend's files share about escaping (escape.cpp,
 * and the escapes that log in pgsql.cpp): escaping for a given
 * connection's settings, which the escaping by handle and the template
 * expander call, and the settings themselves.  The connection-free calls
 * (libpq's PQescapeString and what follows its process-wide settings) are
 * the exported functions in dravdb.h.
 */
#ifndef DRAVDB_PGSQL_ESCAPE_H
#define DRAVDB_PGSQL_ESCAPE_H

#include <libpq-fe.h>

#include <cstddef>

#include "common/escaping.h"
#include "dravdb_lexer.hpp"
#include "records.h"

namespace dravdb::pgsql {

/*
 * PQescapeStringConn's rule for a connection with settings cs: length bytes
 * of in (stopping at a NUL) into out, which holds 2 * length + 1 bytes;
 * every quote doubled, every backslash too unless strings are standard,
 * characters of the client encoding copied whole.  Returns the bytes
 * written, or -1 when in ends inside a character or, in UTF-8, holds a
 * sequence that is not a character (out then holds what libpq would write:
 * a text the server refuses).
 */
long long escape_literal(const Charset &cs, char *out, const char *in, std::size_t length) noexcept;

/* PGSQLEscapeString's contract (size at least 2 * length + 1, else -1) for
 * settings cs; -1 also for an incomplete character. */
int escape_string(const Charset &cs, char *out, int size, const char *in, int length) noexcept;

/* DRAVDBEscapeBackslash's contract for settings cs: characters walked in
 * cs's encoding, the wildcards escaped as cs's literals need.  Logs and
 * returns 0 when refused. */
int escape_backslash(const Charset &cs, char *out, int size, const char *in) noexcept;

/*
 * Whether libpq's connection-free escaping takes plain '...' literals as
 * standard (no backslash escapes): the setting of its last connection.
 * libpq keeps it as a process-wide flag that follows the last connection's
 * standard_conforming_strings, and offers no getter; escaping one
 * backslash shows it: it stays single exactly when literals are standard.
 */
inline bool process_literals_standard() noexcept {
    char probe[3];
    return PQescapeString(probe, "\\", 1) == 1;
}

/* The connection's escaping settings now. */
Charset charset_of(const PGconn *conn) noexcept;

/* Whether encoding (libpq's id) is one of the client-only encodings whose
 * characters may hold later bytes that read as ASCII (a backslash, a
 * quote): SJIS, SHIFT_JIS_2004, BIG5, GBK, UHC, GB18030, JOHAB. */
bool embeds_ascii(int encoding) noexcept;

/* How the statement lexer delimits characters for settings cs: whole
 * characters (PQmblen) where the encoding embeds ASCII, bytes otherwise,
 * which is right for every other encoding and costs nothing. */
sql::CharLength scan_chars(const Charset &cs) noexcept;

/*
 * The length of the character at p as libpq's connection-free escaping
 * delimits it, in the client encoding of libpq's last connection (which
 * libpq keeps to itself): the smallest k for which PQescapeString copies
 * p[0..k) unchanged, which it does only for a whole character (a cut one
 * it pads with blanks).  A character cut by the terminator ends there (0
 * at the terminator itself).
 */
std::size_t process_char_length(const char *p) noexcept;

/* The lexer's characters for libpq's connection-free settings (those of
 * DRAVDBStatementComplete): as process_char_length delimits them. */
sql::CharLength process_scan_chars() noexcept;

/* The literal of a condition escape (common/escaping.h) for PostgreSQL:
 * the literal's bytes, in place, escaped by escape(at, inner, length),
 * which needs no terminated copy of them. */
template <class Escape> struct ConditionLiteral {
    Escape escape;
    const char *inner = nullptr;
    std::size_t length = 0;
    bool prepare(const char *p, std::size_t n) {
        inner = p;
        length = n;
        return true;
    }
    long long write(char *at, std::size_t) { return escape(at, inner, length); }
};
template <class Escape> ConditionLiteral(Escape) -> ConditionLiteral<Escape>;

/* The PostgreSQL answers of a condition escape (pgsql.cpp, which logs the
 * lone quote). */
int finish_condition(Condition what, const char *in, char *out);

}  // namespace dravdb::pgsql

#endif
