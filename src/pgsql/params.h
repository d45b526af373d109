/*
 * What the PostgreSQL calls with bound values share (statement.cpp):
 * checking a text against the values given, laying the values out as
 * libpq takes them, and results whose bytea fields read as their bytes.
 */
#ifndef DRAVDB_PGSQL_PARAMS_H
#define DRAVDB_PGSQL_PARAMS_H

#include <libpq-fe.h>

#include <cstddef>

#include "records.h"

namespace dravdb::pgsql {

/* The type of bytea, which binary values are bound as. */
constexpr Oid kByteaOid = 17;

/*
 * Scans sql as the connection's server will: false, with the reason on the
 * connection, when it holds more than one statement; else true, and its
 * highest $n (0 for none) in *highest.
 */
bool check_text(PGconn *conn, const char *sql, int *highest) noexcept;

/* Makes "the statement has N parameters but M values were given" conn's
 * reason, with SQLSTATE 07001. */
void refuse_count(PGconn *conn, int wanted, int given) noexcept;

/* check_text, and the statement's n against the nparams given: false with
 * the reason on the connection when either refuses. */
bool check_call(PGconn *conn, const char *sql, int nparams) noexcept;

/*
 * The values of one call as libpq's parameter arrays: text values in text
 * format with their type inferred, binary ones (lengths[i] >= 0) in binary
 * format as bytea.  Arrays for up to kInline values live in the object;
 * more take one allocation.
 */
class BoundValues {
public:
    static constexpr int kInline = 16;
    BoundValues() = default;
    ~BoundValues();
    BoundValues(const BoundValues &) = delete;
    BoundValues &operator=(const BoundValues &) = delete;

    /* false without memory. */
    bool bind(int nparams, const char *const *values, const int *lengths) noexcept;

    const char *const *values() const noexcept { return values_; }
    /* All three null when every value is text. */
    const Oid *types() const noexcept { return binary_ ? types_ : nullptr; }
    const int *lengths() const noexcept { return binary_ ? lengths_ : nullptr; }
    const int *formats() const noexcept { return binary_ ? formats_ : nullptr; }

private:
    const char *const *values_ = nullptr;
    bool binary_ = false;
    Oid *types_ = nullptr;
    int *lengths_ = nullptr;
    int *formats_ = nullptr;
    void *heap_ = nullptr;
    Oid inline_types_[kInline];
    int inline_lengths_[kInline];
    int inline_formats_[kInline];
};

/*
 * Decodes a bytea field as the server sends it in text format (hex,
 * "\x..."; or escape, backslash and octal escapes), in place, and ends the
 * bytes with a NUL.  The bytes never need more room than their text.
 * Returns their count; a text that is neither form is left as it is, its
 * length returned.
 */
int decode_bytea(char *text, int length) noexcept;

/* Whether any column of result is a bytea column. */
bool has_bytea(const PGresult *result) noexcept;

/*
 * A new result record around result (taken over, also on failure), for
 * the calls with bound values: every bytea field of it decoded once, its
 * byte counts kept in the result's own memory.  Null without memory.
 */
PGSQLResult *new_decoded_result(PGconn *conn, PGresult *result) noexcept;

/* Fills a record's fields for result (no bytea decoded, nothing indexed). */
void init_result(PGSQLResult *record, PGconn *conn, PGresult *result) noexcept;

}  // namespace dravdb::pgsql

#endif
