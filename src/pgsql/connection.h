/* SPDX-License-Identifier: MIT */
/*
 * What the PostgreSQL backend's files share about a connection
 * (pgsql.cpp): the library's state of a connection it opened, and the one
 * path by which the backend's calls reach the server: whether the
 * connection may take a statement now, the run of one statement, and the
 * log line of a failed one.
 */
#ifndef DRAVDB_PGSQL_CONNECTION_H
#define DRAVDB_PGSQL_CONNECTION_H

#include <libpq-fe.h>

#include <memory>

#include "records.h"

namespace dravdb::pgsql {

/* The backend connection a handle holds: libpq's own. */
inline PGconn *as_conn(void *conn) { return static_cast<PGconn *>(conn); }

/* The state of a connection the library opened, or null. */
ConnState *state_of(const PGconn *conn) noexcept;
/* Gives conn a state; false without memory. */
bool attach_state(PGconn *conn) noexcept;
/* Drops conn's state, if it has one; before PQfinish. */
void detach_state(PGconn *conn) noexcept;
/* Before a reset of conn: bumps its generation and releases its holder. */
void before_reset(PGconn *conn) noexcept;
/* Makes text conn's reason (a no-op for a connection without state). */
void set_reason(PGconn *conn, const char *text) noexcept;
/* Makes conn's reason "" and its SQLSTATE "": the call failed without an
 * error (nothing came in time). */
void set_no_reason(PGconn *conn) noexcept;
/* Clears conn's reason; cheap when there is none. */
void clear_reason(PGconn *conn) noexcept;
/* Keeps the outcome of a statement run on conn: its SQLSTATE when result
 * says it failed ("08006" when the connection is lost, "HY000" when libpq
 * gives none), "" when it succeeded, and whether the connection is inside a
 * transaction block.  A statement that lost the connection and may have
 * committed (a commit inside a block; outside one, any statement but BEGIN;
 * sql null: a stream or COPY outside a block) leaves its fate in doubt. */
void note_outcome(PGconn *conn, const PGresult *result, bool failed, const char *sql) noexcept;
/* Keeps in s whether conn is inside a transaction block now, for a
 * statement the library ran on it without noting its outcome. */
void note_block(const PGconn *conn, ConnState *s) noexcept;
/* The statement whose outcome was last noted never reached its end (a COPY
 * whose end was not sent): nothing of it committed. */
void note_unsent(PGconn *conn) noexcept;
/* After a reset of conn (PQresetStart, polled): what the library keeps of the old backend is
 * brought up to date (the key to cancel it with). */
void reset_done(PGconn *conn) noexcept;
/* Makes the reason the library's own with an SQLSTATE of its choosing. */
void set_reason_state(PGconn *conn, const char *text, const char *sqlstate) noexcept;

struct PQclearDeleter {
    void operator()(PGresult *r) const noexcept { PQclear(r); }
};
using unique_pgresult = std::unique_ptr<PGresult, PQclearDeleter>;

/*
 * The start of every call that sends a statement: false, with the holder's
 * reason and SQLSTATE 55000 on the connection, while a result stream or a
 * bulk load holds it (libpq would answer with a protocol error, or end the
 * load: common/holding.h); otherwise the connection's reason is cleared
 * and true.
 */
bool take_connection(PGconn *conn) noexcept;
/* The same, with the connection's state (null for a connection the
 * library did not open) in *state. */
bool take_connection(PGconn *conn, ConnState **state) noexcept;

/* Runs one statement (PQexec) on the one path: its result, or null when
 * the statement failed (logged) or was refused. */
unique_pgresult run_statement(PGconn *conn, const char *sql) noexcept;

/*
 * When result is the start of a COPY FROM STDIN or TO STDOUT, which the
 * calls with bound values, prepared statements and streams cannot carry
 * the data of: ends it (FROM STDIN with PQputCopyEnd and the reason; TO
 * STDOUT cancelled and read to its end), reads the connection free, makes
 * the reason say so (SQLSTATE 0A000; inside a transaction block, which the
 * ended COPY aborts, the reason says that too) and returns true.  False,
 * with nothing done, for any other result.
 */
bool refused_copy(PGconn *conn, const PGresult *result) noexcept;

/* Runs sql for the library's own upkeep (its result dropped, nothing
 * logged), leaving the connection's last error, text and SQLSTATE, as the
 * caller's last statement left it; whether the connection is inside a
 * transaction block is brought up to date. */
void run_aside(PGconn *conn, const char *sql) noexcept;

/*
 * Logs "Failed to run PQexec: <first line of libpq's error>", the line of
 * every statement that fails; for the errors whose first line may quote a
 * value or a password (data exceptions, syntax errors, RAISE), and for
 * every error of a statement with values bound, only the kind of error and
 * its SQLSTATE.
 */
void log_failure(const PGconn *conn, const PGresult *result, bool values_bound) noexcept;

/* ---- Server-side statements (statement.cpp) ---------------------------- */

/* Writes a server-side statement name no other statement has had, in this
 * process or another, into name (kStatementNameRoom bytes). */
void new_statement_name(char *name) noexcept;

/* PQprepare of sql under name, with the types of its parameters (null:
 * inferred); the server's answer that a statement of the name exists
 * already is taken as prepared when exists_is_fine (behind a pooler: an
 * earlier prepare reached that session).  False with the reason (logged). */
bool prepare_named(PGconn *conn, const char *name, const char *sql, int nparams, const Oid *types,
                   bool exists_is_fine) noexcept;

/* DEALLOCATE name on the server, for the library's upkeep: whatever the
 * server answers, the caller's last error stays what it was; inside a
 * transaction block under a savepoint of its own, so that a session
 * without the statement (behind a pooler) does not fail the caller's
 * transaction; nothing in a failed block, which takes only a rollback. */
void deallocate_name(PGconn *conn, const char *name) noexcept;

/* ---- The statement cache (cache.cpp), for a state whose cache is on ------ */

/*
 * The name of sql's cached statement for these values, prepared in the
 * present session, with *status 1; or null with *status 0 where the text
 * takes the plain way (its transaction has failed, COPY, a binary value
 * past the 64th), or -1 where the call fails (the reason set: a wrong
 * count, a text that is not one statement, a prepare the server refused).
 */
const char *cached_statement(PGconn *conn, ConnState *s, const char *sql, int nparams, const char *const *values,
                             const int *lengths, int *status) noexcept;
/* The server refused sql's cached statement with result: true when it has
 * been prepared again and may run once more (outside a transaction block,
 * after a changed plan, 0A000, or a statement the session does not have,
 * 26000); false otherwise, the text then prepared anew on its next run. */
bool cached_refused(PGconn *conn, ConnState *s, const char *sql, int nparams, const char *const *values,
                    const int *lengths, const PGresult *result) noexcept;
/* Ends the cache, its statements deallocated when on_server (else they
 * went with their session). */
void drop_cache(PGconn *conn, ConnState *s, bool on_server) noexcept;

/* Releases every prepared statement of the connection, deallocated on the
 * server (a failed transaction rolled back first), and anything else left
 * on its list; for a connection handed on, once nothing holds it
 * (statement.cpp). */
void end_statements(void *conn);

/* For a connection handed on: the notice handler back to libpq's default,
 * the notifications not taken dropped and, where the holder listened, its
 * LISTENs ended, an open transaction rolled back first (notify.cpp). */
void end_listening(PGconn *conn, ConnState *s) noexcept;

}  // namespace dravdb::pgsql

#endif
