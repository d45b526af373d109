/* SPDX-License-Identifier: MIT */
/*
 * What the PostgreSQL backend's files share about results (results.cpp):
 * which statuses count as a failed statement, the column a by-name read
 * finds, and the result records of the calls with bound values, whose
 * bytea fields read as their bytes.
 */
#ifndef DRAVDB_PGSQL_RESULTS_H
#define DRAVDB_PGSQL_RESULTS_H

#include <libpq-fe.h>

#include "records.h"

namespace dravdb::pgsql {

/* The type of bytea, which binary values are bound as. */
constexpr Oid kByteaOid = 17;

/* The statuses that count as a failed statement (a null result too). */
bool statement_failed(const PGresult *result) noexcept;

/* The SQLSTATE of a failed result, or "". */
const char *result_sqlstate(const PGresult *result) noexcept;

/* The column a by-name read of name finds (PQfnumber's rule), through the
 * result's index. */
int find_column(PGSQLResult *record, const char *name) noexcept;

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

/* Fills a record of one's own as new_decoded_result fills a new one, for
 * result (not taken over); false without memory, the record then holding
 * result undecoded. */
bool fill_decoded_result(PGSQLResult *record, PGconn *conn, PGresult *result) noexcept;

/* Fills a record's fields for result (no bytea decoded, nothing indexed). */
void init_result(PGSQLResult *record, PGconn *conn, PGresult *result) noexcept;

}  // namespace dravdb::pgsql

#endif
