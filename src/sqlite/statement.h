/*
 * The SQLite backend's bound parameters, prepared statements, result
 * streams, bulk loads and URI connections: what the backend's extension
 * table points at beyond the plain statements (see backend.h for each
 * slot's contract).
 */
#ifndef DRAVDB_SQLITE_STATEMENT_H
#define DRAVDB_SQLITE_STATEMENT_H

#include "backend.h"
#include "dravdb.h"

namespace dravdb::sqlite {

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

}  // namespace dravdb::sqlite

#endif
