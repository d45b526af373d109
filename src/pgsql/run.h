/*
 * The one path by which the PostgreSQL backend's calls reach the server,
 * defined in pgsql.cpp beside PGSQLExecute, which takes it too: whether
 * the connection may take a statement now, which statuses count as a
 * failed statement, and the log line of a failed one.
 */
#ifndef DRAVDB_PGSQL_RUN_H
#define DRAVDB_PGSQL_RUN_H

#include <libpq-fe.h>

#include <memory>

#include "records.h"

namespace dravdb::pgsql {

struct PQclearDeleter {
    void operator()(PGresult *r) const noexcept { PQclear(r); }
};
using unique_pgresult = std::unique_ptr<PGresult, PQclearDeleter>;

/*
 * The start of every call that sends a statement: false, with the holder's
 * reason on the connection, while a result stream or a bulk load holds it
 * (libpq would answer with a protocol error, or end the load); otherwise
 * the connection's reason is cleared and true.
 */
bool take_connection(PGconn *conn) noexcept;

/* Runs one statement (PQexec) on the one path: its result, or null when
 * the statement failed (logged) or was refused. */
unique_pgresult run_statement(PGconn *conn, const char *sql) noexcept;

/* The statuses that count as a failed statement (a null result too). */
bool statement_failed(const PGresult *result) noexcept;

/*
 * Logs "Failed to run PQexec: <first line of libpq's error>", the line of
 * every statement that fails; for the errors whose first line may quote a
 * value or a password (data exceptions, syntax errors, RAISE), and for
 * every error of a statement with values bound, only the kind of error and
 * its SQLSTATE.
 */
void log_failure(const PGconn *conn, const PGresult *result, bool values_bound) noexcept;

/* The column a by-name read of name finds (PQfnumber's rule), through the
 * result's index. */
int find_column(PGSQLResult *record, const char *name) noexcept;

/* The SQLSTATE of a failed result, or "". */
const char *result_sqlstate(const PGresult *result) noexcept;

}  // namespace dravdb::pgsql

#endif
