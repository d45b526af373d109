/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's calls that its engine descriptor (engine.cpp)
 * points at, beyond the exported PGSQL... functions of dravdb.h: table by
 * table, each named after its slot.  The contracts are the slots'
 * (engines.h).
 */
#ifndef DRAVDB_PGSQL_CALLS_H
#define DRAVDB_PGSQL_CALLS_H

#include <cstdarg>

#include "dravdb.h"
#include "engines.h"

namespace dravdb::pgsql {

/* The descriptor: statements and bulk loads point their heads at it. */
extern const Engine kEngine;

/* Escaping by handle, for the settings of the connection (a database
 * handle's) or of the connection that made the result (a result's and a
 * stream's: a stream begins with a result record). */
int connection_escape_backslash(void *conn, char *out, int size, const char *in);
int connection_escape_string(void *conn, char *out, int size, const char *in, int length);
int connection_escape_condition(void *conn, const char *in, char *out);
char *connection_escape_str_alloc(void *conn, const char *in);
int result_escape_backslash(void *res, char *out, int size, const char *in);
int result_escape_string(void *res, char *out, int size, const char *in, int length);
int result_escape_condition(void *res, const char *in, char *out);
char *result_escape_str_alloc(void *res, const char *in);

/* A database handle's calls. */
char *expand_template(void *conn, const char *tmpl, int count, const DRAVDBTemplateValue *values);
void set_error(void *conn, const char *text);
void set_error_state(void *conn, const char *text, const char *sqlstate);
int take(void *conn);
int in_transaction(void *conn);
int execute_params(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths, void **res);
DRAVDBStatement *prepare(void *conn, const char *sql);
int param_count(void *conn, const char *sql);
int execute_stream(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths, void **res);
DRAVDBBulk *bulk_begin(void *conn, const char *table, int ncolumns, const char *const *columns);
long long last_insert_id(void *conn);
char *quote_identifier(void *conn, const char *name);
const char *sqlstate(void *conn);
int retryable(void *conn);
int commit_in_doubt(void *conn);
int begin_with(void *conn, int flags);
int cancel(void *conn);
void end_attached(void *conn);
bool lease_left(void *conn);
int tables(void *conn, void **res);
int columns(void *conn, const char *table, void **res);
int session_target(void *conn);
DRAVDBNotification *notification_wait(void *conn, int timeout_ms);
int connection_socket(void *conn);
int set_notice_handler(void *conn, NoticeHandler fn, void *ctx);
int server_role(void *conn, bool asked);
int commit_position(void *conn, char *buf, int size);
int has_replayed(void *conn, const char *position);

/* A result handle's call beyond the exported PGSQL... column calls. */
int field_length(void *res, int row, int column);
int field_type(void *res, int column);
int field_double(void *res, int row, int column, double *value);

/* A result stream's table entries and calls; every entry that takes a
 * connection is the engine's. */
void stream_free(void *res);
int stream_num_rows(void *res);
int stream_fetch_row(void *res, int *row);
const char *stream_fetch_field(void *res, int row, const char *name);
void stream_set_row_cursor(void *res, int row);
int stream_num_fields(void *res);
const char *stream_field_name(void *res, int column);
const char *stream_fetch_field_by_index(void *res, int row, int column);
int stream_field_is_null(void *res, int row, int column);
int stream_field_index(void *res, const char *name);
int stream_field_length(void *res, int row, int column);
int stream_field_type(void *res, int column);
int stream_field_double(void *res, int row, int column, double *value);

/* A prepared statement's calls. */
int statement_execute(DRAVDBStatement *st, int nparams, const char *const *values, const int *lengths, void **res);
void statement_free(DRAVDBStatement *st);
long long statement_execute_many(DRAVDBStatement *st, int nrows, const char *const *values, const int *lengths);

/* A batch's calls. */
DRAVDBBatch *batch_begin(void *conn);
int batch_add(DRAVDBBatch *b, const char *sql, int n, const char *const *values, const int *lengths);
int batch_add_statement(DRAVDBBatch *b, DRAVDBStatement *st, int n, const char *const *values, const int *lengths);
int batch_run(DRAVDBBatch *b, void **results);
void batch_free(DRAVDBBatch *b);

/* The statement cache of a connection (cache.cpp). */
int set_statement_cache(void *conn, int capacity);

/* A bulk load's calls. */
int bulk_row(DRAVDBBulk *b, const char *const *values, const int *lengths);
long long bulk_end(DRAVDBBulk *b);
void bulk_abort(DRAVDBBulk *b);

/* The engine's own: a URI connect, the end of a statement, and template
 * expansion without a connection. */
void *connect_uri(const char *uri);
void *pool_connect(const char *host, const char *user, const char *password, const char *dbname, int *place,
                   bool standby_only);
int statement_complete(const char *sql);
char *expand_values(const char *tmpl, int count, const DRAVDBTemplateValue *values);

}  // namespace dravdb::pgsql

#endif
