/*
 * What the front needs of a backend beyond the 23-entry operation table,
 * whose layout is part of the ABI and full.  Every handle carries, beside
 * its table, a pointer to one of these tables for its kind: a database
 * handle its engine's, a result handle that of its kind of result.  The
 * front dispatches through it exactly as through the operation table, one
 * indirect call per uniform call, and does no work of its own.  A table
 * names only the entries its kind of handle has; the others are null.
 */
#ifndef DRAVDB_BACKEND_H
#define DRAVDB_BACKEND_H

#include "dravdb.h"

namespace dravdb {

struct HandleExt;

/* What an engine does with one of its prepared statements. */
struct StatementOps {
    /* Runs it with nparams values (checked against the statement's count),
     * storing a new backend result through res when res is not null; 0 or
     * -1 with the reason on the statement's connection. */
    int (*execute)(DRAVDBStatement *st, int nparams, const char *const *values, const int *lengths, void **res);
    /* Releases the engine's side (when the connection is still open) and
     * the statement itself. */
    void (*free)(DRAVDBStatement *st);
};

/* What an engine does with one of its bulk loads. */
struct BulkOps {
    int (*row)(DRAVDBBulk *b, const char *const *values, const int *lengths);
    long long (*end)(DRAVDBBulk *b); /* rows loaded or -1; frees b either way */
    void (*abort)(DRAVDBBulk *b);    /* loads nothing; frees b */
};

}  // namespace dravdb

/* The head of every prepared statement: each engine's statement record
 * begins with it. */
struct DRAVDBStatement {
    const dravdb::StatementOps *ops; /* the engine's statement calls */
    int type;                        /* the engine: DRAVDB_SQLITE or DRAVDB_PGSQL */
    int nparams;                     /* the highest $n of the text */
    void *conn;                      /* the backend connection; null once it closed */
};

/* The head of every bulk load. */
struct DRAVDBBulk {
    const dravdb::BulkOps *ops; /* the engine's bulk calls */
    void *conn;                 /* the backend connection; null once it closed */
};

namespace dravdb {

struct HandleExt {
    bool is_result = false; /* the handle's second field is a backend result, not a connection */

    /* Escaping for what the handle's second field is: SQLite escapes the
     * same everywhere; PostgreSQL for the connection's encoding and string
     * setting (for a result: those of the connection that made it). */
    int (*escape_backslash)(void *conn, char *out, int size, const char *in) = nullptr;
    int (*escape_string)(void *conn, char *out, int size, const char *in, int length) = nullptr;
    int (*escape_condition)(void *conn, const char *in, char *out) = nullptr;
    char *(*escape_str_alloc)(void *conn, const char *in) = nullptr;

    /* Database handles only (null for results). */
    /* A template expanded for the connection, or null with the reason set. */
    char *(*expand_template)(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values) = nullptr;
    /* Makes text the reason that ErrorGet gives until the next call. */
    void (*set_error)(void *conn, const char *text) = nullptr;
    /* 1 inside a transaction (also one that a failed statement aborted), 0
     * outside, -1 when the connection cannot tell (it is broken). */
    int (*in_transaction)(void *conn) = nullptr;
    /* Bound parameters, as DRAVDBExecuteParams: a new backend result through
     * res (which may be null: then none is kept). */
    int (*execute_params)(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                          void **res) = nullptr;
    /* A new statement on the connection, or null with the reason. */
    DRAVDBStatement *(*prepare)(void *conn, const char *sql) = nullptr;
    /* The highest $n of sql as prepare counts it, or -1 with the reason
     * where prepare would refuse the text; nothing reaches a server. */
    int (*param_count)(void *conn, const char *sql) = nullptr;
    /* A new result stream through res (never null), or -1 with the reason;
     * its result handle carries stream_ops and stream_ext. */
    int (*execute_stream)(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                          void **res) = nullptr;
    const DRAVDBBackendOps *stream_ops = nullptr;
    const HandleExt *stream_ext = nullptr;
    /* A new bulk load into table, or null with the reason. */
    DRAVDBBulk *(*bulk_begin)(void *conn, const char *table, int ncolumns, const char *const *columns) = nullptr;
    /* The last inserted row's id, or -1 with the reason. */
    long long (*last_insert_id)(void *conn) = nullptr;
    /* name quoted as an identifier for the connection (free it), or null. */
    char *(*quote_identifier)(void *conn, const char *name) = nullptr;
    /* A new connection for a URI of the engine's, or null with the reason in
     * the thread's connect error. */
    void *(*connect_uri)(const char *uri) = nullptr;
    /* The connection's last failure as an SQLSTATE ("" after a success),
     * whether running its transaction again may succeed, and a cancel of its
     * running statement (any thread). */
    const char *(*sqlstate)(void *conn) = nullptr;
    int (*retryable)(void *conn) = nullptr;
    int (*cancel)(void *conn) = nullptr;
    /* Ends everything that lives on the connection besides it, as closing
     * it would, but with the connection left open, so that a pooled
     * connection is handed on with nothing of its last holder's: result
     * streams (they then report -2; PostgreSQL cancels the statement), bulk
     * loads (they load nothing and every later call fails) and prepared
     * statements (the engine's side released: finalized, deallocated on the
     * server; they can then only be freed).  A transaction may be left
     * failed by it, for the caller to roll back; PostgreSQL rolls a failed
     * one back itself before it deallocates, since the server takes nothing
     * else in it.  May be null. */
    void (*end_attached)(void *conn) = nullptr;
    /* What the connection was asked for (PostgreSQL: target_session_attrs,
     * from the string, the URI or the environment, as libpq has it in
     * effect): 1 read-write, 2 primary, 0 anything else; -1 when that
     * cannot be told (no memory).  May be null: never. */
    int (*wants_writes)(void *conn) = nullptr;

    /* Results only (null for database handles). */
    int (*num_fields)(void *res) = nullptr;
    const char *(*field_name)(void *res, int column) = nullptr;
    const char *(*fetch_field_by_index)(void *res, int row, int column) = nullptr;
    int (*field_is_null)(void *res, int row, int column) = nullptr;
    int (*field_index)(void *res, const char *name) = nullptr;
    int (*field_length)(void *res, int row, int column) = nullptr;
};

/* The reason of the calling thread's last failed connect ("" after a
 * success), kept by the front for DRAVDBConnectErrorGet; the backends set
 * it where a connect fails, never with a password in it. */
void set_connect_error(const char *reason) noexcept;
void clear_connect_error() noexcept;

extern const HandleExt kSqliteDatabaseExt;
extern const HandleExt kSqliteResultExt;
extern const HandleExt kPgsqlDatabaseExt;
extern const HandleExt kPgsqlResultExt;

/* Template expansion over an array of values (template.cpp), one per engine,
 * for a connection (the reason of a failure kept there); and without one. */
char *expand_sqlite(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values);
char *expand_pgsql(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values);
char *expand_without_connection(int dbtype, const char *tmpl, int count, const DRAVDBTemplateValue *values);

}  // namespace dravdb

#endif
