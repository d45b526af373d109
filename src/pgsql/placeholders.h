/* SPDX-License-Identifier: MIT */
/*
 * What the PostgreSQL calls with bound values share (placeholders.cpp):
 * checking a text against the values given, and laying the values out as
 * libpq takes them.
 */
#ifndef DRAVDB_PGSQL_PLACEHOLDERS_H
#define DRAVDB_PGSQL_PLACEHOLDERS_H

#include <libpq-fe.h>

#include <cstddef>

#include "records.h"

namespace dravdb::pgsql {

/* How many statements a text may hold: exactly one where it is to run,
 * none or one where its placeholders are only counted. */
enum class Statements { kOne, kAtMostOne };

/*
 * Scans sql as the connection's server will: false, with the reason on the
 * connection, when it holds more than one statement, or none where one is
 * wanted (SQLSTATE 42601); else true, and its highest $n (0 for none) in
 * *highest.
 */
bool check_text(PGconn *conn, const char *sql, int *highest, Statements wanted) noexcept;

/* Makes "the statement has N parameters but M values were given" conn's
 * reason, with SQLSTATE 07001. */
void refuse_count(PGconn *conn, int wanted, int given) noexcept;

/* check_text for one statement, and its n against the nparams given:
 * false with the reason on the connection when either refuses. */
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

}  // namespace dravdb::pgsql

#endif
