/* Placeholder until the backend lands. */
#include "dravdb.h"
#include "internal.h"

struct pg_conn *gpPGSQLDBConnect = nullptr;
void * PGSQLConnect([[maybe_unused]] const char *host, [[maybe_unused]] const char *user, [[maybe_unused]] const char *password, [[maybe_unused]] const char *dbname) { return nullptr; }
void * PGSQLPConnect([[maybe_unused]] const char *host, [[maybe_unused]] const char *user, [[maybe_unused]] const char *password, [[maybe_unused]] const char *dbname) { return nullptr; }
void PGSQLClose([[maybe_unused]] void *conn) { }
const char * PGSQLErrorGet([[maybe_unused]] void *conn) { return nullptr; }
void * PGSQLInternalHandleGet([[maybe_unused]] void *conn) { return nullptr; }
int PGSQLExecute([[maybe_unused]] void *conn, [[maybe_unused]] const char *sql, [[maybe_unused]] void **res) { return -1; }
int PGSQLSelectLimit([[maybe_unused]] void *conn, [[maybe_unused]] const char *sql, [[maybe_unused]] int limit, [[maybe_unused]] int offset, [[maybe_unused]] void **res) { return -1; }
int PGSQLTransBegin([[maybe_unused]] void *conn) { return -1; }
int PGSQLTransCommit([[maybe_unused]] void *conn) { return -1; }
int PGSQLTransRollback([[maybe_unused]] void *conn) { return -1; }
long long PGSQLAffectedRows([[maybe_unused]] void *conn, [[maybe_unused]] void *res) { return -1; }
void PGSQLFreeResult([[maybe_unused]] void *res) { }
int PGSQLNumRows([[maybe_unused]] void *res) { return -1; }
int PGSQLFetchRow([[maybe_unused]] void *res, [[maybe_unused]] int *row) { return -1; }
void PGSQLSetRowCursor([[maybe_unused]] void *res, [[maybe_unused]] int row) { }
const char * PGSQLFetchField([[maybe_unused]] void *res, [[maybe_unused]] int row, [[maybe_unused]] const char *name) { return nullptr; }
int PGSQLEscapeString([[maybe_unused]] char *out, [[maybe_unused]] int size, [[maybe_unused]] const char *in, [[maybe_unused]] int length) { return -1; }
size_t DRAVDBEscapeString([[maybe_unused]] char *out, [[maybe_unused]] const char *in, [[maybe_unused]] size_t length) { return -1; }
char * DRAVDBEscapeStrAlloc([[maybe_unused]] const char *in) { return nullptr; }
int EscapeCondition([[maybe_unused]] const char *in, [[maybe_unused]] char *out) { return -1; }
int DRAVDBEscapeBackslash([[maybe_unused]] char *out, [[maybe_unused]] int size, [[maybe_unused]] const char *in) { return -1; }
unsigned char * DRAVDBBlogEncode([[maybe_unused]] const unsigned char *from, [[maybe_unused]] size_t length, [[maybe_unused]] size_t *outlength) { return nullptr; }
unsigned char * DRAVDBBlogDecode([[maybe_unused]] const unsigned char *text, [[maybe_unused]] size_t *outlength) { return nullptr; }
void DRAVDBFreemem([[maybe_unused]] void *ptr) { }
int PGSQLNumFields([[maybe_unused]] void *res) { return 0; }
const char *PGSQLFieldName([[maybe_unused]] void *res, [[maybe_unused]] int column) { return nullptr; }
const char *PGSQLFetchFieldByIndex([[maybe_unused]] void *res, [[maybe_unused]] int row, [[maybe_unused]] int column) { return nullptr; }
int PGSQLFieldIsNull([[maybe_unused]] void *res, [[maybe_unused]] int row, [[maybe_unused]] int column) { return -1; }
