/*
 * The PostgreSQL backend's bound parameters, prepared statements, result
 * streams, bulk loads and URI connections: what the backend's extension
 * table points at beyond the plain statements (see backend.h for each
 * slot's contract).
 */
#ifndef DRAVDB_PGSQL_STATEMENT_H
#define DRAVDB_PGSQL_STATEMENT_H

#include "backend.h"
#include "dravdb.h"

namespace dravdb::pgsql {

int execute_params(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths, void **res);
DRAVDBStatement *prepare(void *conn, const char *sql);
int param_count(void *conn, const char *sql);
int execute_stream(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths, void **res);
extern const DRAVDBBackendOps kStreamOps;
extern const HandleExt kStreamExt;
DRAVDBBulk *bulk_begin(void *conn, const char *table, int ncolumns, const char *const *columns);
long long last_insert_id(void *conn);
char *quote_identifier(void *conn, const char *name);
void *connect_uri(const char *uri);
/* Releases every prepared statement of the connection, deallocated on the
 * server (a failed transaction rolled back first), and anything else left
 * on its list; for a connection handed on, once nothing holds it. */
void end_statements(void *conn);
/* The extension table's wants_writes (conninfo.cpp). */
int wants_writes(void *conn);
/* The bytes of a field (results of every kind). */
int field_length(void *res, int row, int column);

}  // namespace dravdb::pgsql

#endif
