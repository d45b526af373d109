/* Placeholder until the backend lands. */
#include "dravdb.h"
#include "internal.h"

SQLITEConnection *gpSQLITEDBConnect = nullptr;
void * SQLITEConnect([[maybe_unused]] const char *host, [[maybe_unused]] const char *user, [[maybe_unused]] const char *password, [[maybe_unused]] const char *path) { return nullptr; }
void * SQLITEPConnect([[maybe_unused]] const char *host, [[maybe_unused]] const char *user, [[maybe_unused]] const char *password, [[maybe_unused]] const char *path) { return nullptr; }
void SQLITEClose([[maybe_unused]] void *conn) { }
const char * SQLITEErrorGet([[maybe_unused]] void *conn) { return nullptr; }
void * SQLITEInternalHandleGet([[maybe_unused]] void *conn) { return nullptr; }
int SQLITEExecute([[maybe_unused]] void *conn, [[maybe_unused]] const char *sql, [[maybe_unused]] void **res) { return -1; }
int SQLITESelectLimit([[maybe_unused]] void *conn, [[maybe_unused]] const char *sql, [[maybe_unused]] int limit, [[maybe_unused]] int offset, [[maybe_unused]] void **res) { return -1; }
int SQLITETransBegin([[maybe_unused]] void *conn) { return -1; }
int SQLITETransCommit([[maybe_unused]] void *conn) { return -1; }
int SQLITETransRollback([[maybe_unused]] void *conn) { return -1; }
long long SQLITEAffectedRows([[maybe_unused]] void *conn, [[maybe_unused]] void *res) { return -1; }
void SQLITEFreeResult([[maybe_unused]] void *res) { }
int SQLITENumRows([[maybe_unused]] void *res) { return -1; }
int SQLITEFetchRow([[maybe_unused]] void *res, [[maybe_unused]] int *row) { return -1; }
void SQLITESetRowCursor([[maybe_unused]] void *res, [[maybe_unused]] int row) { }
const char * SQLITEFetchField([[maybe_unused]] void *res, [[maybe_unused]] int row, [[maybe_unused]] const char *name) { return nullptr; }
int SQLITEEscapeString([[maybe_unused]] char *out, [[maybe_unused]] int size, [[maybe_unused]] const char *in, [[maybe_unused]] int length) { return -1; }
int SQLITEEscapeCondition([[maybe_unused]] const char *in, [[maybe_unused]] char *out) { return -1; }
char * SQLITEEscapeStrAlloc([[maybe_unused]] const char *in) { return nullptr; }
int SQLITEEscapeBackslash([[maybe_unused]] char *out, [[maybe_unused]] int size, [[maybe_unused]] const char *in) { return -1; }
unsigned char * SQLITEBlogEncode([[maybe_unused]] const unsigned char *from, [[maybe_unused]] size_t length, [[maybe_unused]] size_t *outlength) { return nullptr; }
unsigned char * SQLITEBlogDecode([[maybe_unused]] const unsigned char *text, [[maybe_unused]] size_t *outlength) { return nullptr; }
void * SQLITEFreemem([[maybe_unused]] void *ptr) { return nullptr; }
int SQLITENumFields([[maybe_unused]] void *res) { return 0; }
const char *SQLITEFieldName([[maybe_unused]] void *res, [[maybe_unused]] int column) { return nullptr; }
const char *SQLITEFetchFieldByIndex([[maybe_unused]] void *res, [[maybe_unused]] int row, [[maybe_unused]] int column) { return nullptr; }
int SQLITEFieldIsNull([[maybe_unused]] void *res, [[maybe_unused]] int row, [[maybe_unused]] int column) { return -1; }
