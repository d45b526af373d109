/*
 * What the front needs of a backend beyond the 23-entry operation table,
 * whose layout is part of the ABI and full.  Every handle carries, beside
 * its table, a pointer to one of these tables for its kind: a database
 * handle its engine's, a result handle that of its kind of result.  The
 * front dispatches through it exactly as through the operation table, one
 * indirect call per uniform call, and does no work of its own.
 */
#ifndef DRAVDB_BACKEND_H
#define DRAVDB_BACKEND_H

#include "dravdb.h"

namespace dravdb {

struct HandleExt {
    bool is_result; /* the handle's second field is a backend result, not a connection */

    /* Escaping for what the handle's second field is: SQLite escapes the
     * same everywhere; PostgreSQL for the connection's encoding and string
     * setting (for a result: those of the connection that made it). */
    int (*escape_backslash)(void *conn, char *out, int size, const char *in);
    int (*escape_string)(void *conn, char *out, int size, const char *in, int length);
    int (*escape_condition)(void *conn, const char *in, char *out);
    char *(*escape_str_alloc)(void *conn, const char *in);

    /* Database handles only (null for results). */
    /* A template expanded for the connection, or null with the reason set. */
    char *(*expand_template)(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values);
    /* Makes text the reason that ErrorGet gives until the next call. */
    void (*set_error)(void *conn, const char *text);
    /* 1 inside a transaction (also one that a failed statement aborted), 0
     * outside, -1 when the connection cannot tell (it is broken). */
    int (*in_transaction)(void *conn);

    /* Results only (null for database handles). */
    int (*num_fields)(void *res);
    const char *(*field_name)(void *res, int column);
    const char *(*fetch_field_by_index)(void *res, int row, int column);
    int (*field_is_null)(void *res, int row, int column);
    int (*field_index)(void *res, const char *name);
};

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
