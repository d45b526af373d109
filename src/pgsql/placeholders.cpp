/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's placeholders: a text checked, as the server
 * will read it, to hold one statement whose highest $n is the number of
 * values given; the values laid out as libpq's parameter arrays; and where
 * a statement ends.
 */
#include <libpq-fe.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "calls.h"
#include "connection.h"
#include "escape.h"
#include "lexer.h"
#include "placeholders.h"
#include "records.h"
#include "results.h"

namespace dravdb::pgsql {

bool check_text(PGconn *conn, const char *sql, int *highest, Statements wanted) noexcept {
    const Charset cs = charset_of(conn);
    const PgScan scan = pg_scan(sql, cs.standard_strings, scan_chars(cs));
    if (scan.statements > 1) {
        set_reason(conn, "the text holds more than one statement");
        return false;
    }
    if (scan.statements == 0 && wanted == Statements::kOne) {
        /* The server would run it as an empty query, which has no code,
         * or prepare it as one. */
        set_reason_state(conn, "the text holds no statement", "42601");
        return false;
    }
    *highest = scan.max_param;
    return true;
}

bool check_call(PGconn *conn, const char *sql, int nparams) noexcept {
    int highest = 0;
    if (!check_text(conn, sql, &highest, Statements::kOne)) return false;
    if (highest == nparams) return true;
    refuse_count(conn, highest, nparams);
    return false;
}

void refuse_count(PGconn *conn, int wanted, int given) noexcept {
    char text[112];
    std::snprintf(text, sizeof text, "the statement has %d parameter%s but %d value%s given", wanted,
                  wanted == 1 ? "" : "s", given, given == 1 ? " was" : "s were");
    set_reason_state(conn, text, "07001");
}

BoundValues::~BoundValues() { std::free(heap_); }

bool BoundValues::bind(int nparams, const char *const *values, const int *lengths) noexcept {
    values_ = values;
    binary_ = false;
    if (!lengths || !values) return true;
    for (int i = 0; i < nparams && !binary_; ++i) binary_ = values[i] && lengths[i] >= 0;
    if (!binary_) return true;
    if (nparams <= kInline) {
        types_ = inline_types_;
        lengths_ = inline_lengths_;
        formats_ = inline_formats_;
    } else {
        const auto n = static_cast<std::size_t>(nparams);
        heap_ = std::malloc(n * (sizeof(Oid) + 2 * sizeof(int)));
        if (!heap_) return false;
        types_ = static_cast<Oid *>(heap_);
        lengths_ = reinterpret_cast<int *>(types_ + n);
        formats_ = lengths_ + n;
    }
    for (int i = 0; i < nparams; ++i) {
        /* A NULL stays untyped, whatever its length says. */
        const bool binary = values[i] && lengths[i] >= 0;
        types_[i] = binary ? kByteaOid : 0;
        lengths_[i] = binary ? lengths[i] : 0;
        formats_[i] = binary ? 1 : 0;
    }
    return true;
}

/* Whether a backslash escapes in a plain '...' literal, and where a
 * character ends, follow libpq's connection-free escaping (its last
 * connection's string setting and encoding). */
int statement_complete(const char *sql) {
    return pg_scan(sql, process_literals_standard(), process_scan_chars()).complete ? 1 : 0;
}

}  // namespace dravdb::pgsql
