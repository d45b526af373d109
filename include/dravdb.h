/*
 * dravdb: one small C API over two SQL engines, SQLite (a database file
 * reached by its path) and PostgreSQL (a server reached through libpq).
 *
 * The engine is chosen from the database name: a name beginning with '/' is
 * an SQLite file, any other name a PostgreSQL database.  Programs use the
 * uniform DRAVDB... calls on database and result handles, or call an
 * engine's functions (SQLITE..., PGSQL...) directly.
 *
 * Ownership in one paragraph: database handles from DRAVDBConnect and result
 * handles belong to the caller until DRAVDBClose / DRAVDBFreeResult; the
 * persistent handle from DRAVDBPConnect belongs to the library.  Field texts
 * are borrowed from their result.  Strings from the allocating escape calls
 * and from template expansion are released with free(); bytea texts from
 * libpq with DRAVDBFreemem.  Errors are written to the system log (LOG_ERR)
 * by the backends; the library keeps no locks.
 */
#ifndef DRAVDB_H
#define DRAVDB_H

#include <stdarg.h>
#include <stddef.h>

/* DRAVDB_VERSION_MAJOR, _MINOR, _PATCH and _STRING, written by the build. */
#include "dravdb_version.h"

#if defined(DRAVDB_BUILDING)
#define DRAVDB_API __attribute__((visibility("default")))
#else
#define DRAVDB_API
#endif

#ifdef __cplusplus
#define DRAVDB_BEGIN_DECLS extern "C" {
#define DRAVDB_END_DECLS }
#else
#define DRAVDB_BEGIN_DECLS
#define DRAVDB_END_DECLS
#endif

DRAVDB_BEGIN_DECLS

/* Database types. */
#define DRAVDB_SQLITE 0
#define DRAVDB_PGSQL 1

/*
 * A database handle, or a result handle (the same record type).  Opaque:
 * only the library reads or writes its fields.
 */
typedef struct DRAVDBHandle DRAVDBHandle;
typedef struct DRAVDBHandle DRAVDBResult;

/* The SQLite backend's connection record (opaque). */
typedef struct SQLITEConnection SQLITEConnection;

/* libpq's connection object, as libpq-fe.h names it. */
struct pg_conn;

/*
 * The backend operation table: 23 entries, filled by SQLITEInit or
 * PGSQLInit.  "conn" is the engine's backend connection (an SQLite
 * connection record, or the PGconn itself); "res" is a backend result.
 */
typedef struct DRAVDBBackendOps {
    /*  1 open a connection; new backend connection or NULL */
    void *(*Connect)(const char *host, const char *user, const char *password, const char *dbname);
    /*  2 open or reuse the engine's persistent connection; it, or NULL */
    void *(*PConnect)(const char *host, const char *user, const char *password, const char *dbname);
    /*  3 close a connection */
    void (*Close)(void *conn);
    /*  4 "BEGIN"; 0 or -1 */
    int (*TransBegin)(void *conn);
    /*  5 "END"; 0 or -1 */
    int (*TransCommit)(void *conn);
    /*  6 "ROLLBACK"; 0 or -1 */
    int (*TransRollback)(void *conn);
    /*  7 run a statement, storing a new backend result through res (may be NULL); 0 or -1 */
    int (*Execute)(void *conn, const char *sql, void **res);
    /*  8 run sql with LIMIT/OFFSET clauses appended; 0 or -1 */
    int (*SelectLimit)(void *conn, const char *sql, int limit, int offset, void **res);
    /*  9 rows changed by the last statement */
    long long (*AffectedRows)(void *conn, void *res);
    /* 10 release a backend result */
    void (*FreeResult)(void *res);
    /* 11 number of rows */
    int (*NumRows)(void *res);
    /* 12 hand out the next row index; 0, or -1 when no row is left */
    int (*FetchRow)(void *res, int *row);
    /* 13 field text by column name (borrowed), or NULL */
    const char *(*FetchField)(void *res, int row, const char *name);
    /* 14 escape for a LIKE pattern; count, 0 when the size is refused */
    int (*EscapeBackslash)(char *out, int size, const char *in);
    /* 15 escape for a string literal; bytes written */
    int (*EscapeString)(char *out, int size, const char *in, int length);
    /* 16 escape the literal of a quoted condition; 0, strlen(in) or -1 */
    int (*EscapeCondition)(const char *in, char *out);
    /* 17-19 never filled, never called */
    void (*Reserved17)(void);
    void (*Reserved18)(void);
    void (*Reserved19)(void);
    /* 20 the engine's error text for the connection */
    const char *(*ErrorGet)(void *conn);
    /* 21 set the row cursor */
    void (*SetRowCursor)(void *res, int row);
    /* 22 escape for a string literal into a new string (free it), or NULL */
    char *(*EscapeStrAlloc)(const char *in);
    /* 23 the engine's own connection (sqlite3 * or PGconn *), or NULL */
    void *(*InternalHandleGet)(void *conn);
} DRAVDBBackendOps;

/* The library's version, DRAVDB_VERSION_STRING of the build. */
DRAVDB_API const char *DRAVDBVersionGet(void);

/* ---- Database handles ------------------------------------------------- */

/* Fill a table with the SQLite (PostgreSQL) functions; NULL is ignored. */
DRAVDB_API void SQLITEInit(DRAVDBBackendOps *ops);
DRAVDB_API void PGSQLInit(DRAVDBBackendOps *ops);

/* Open a connection; a name beginning with '/' is an SQLite file.  A new
 * handle for DRAVDBClose, or NULL. */
DRAVDB_API DRAVDBHandle *DRAVDBConnect(const char *host, const char *user, const char *password,
                                       const char *dbname);
/* Open or reuse the engine's persistent connection.  Returns the one
 * library-owned persistent handle, or NULL. */
DRAVDB_API DRAVDBHandle *DRAVDBPConnect(const char *host, const char *user, const char *password,
                                        const char *dbname);
/* Close the connection; frees the handle unless it is the persistent one. */
DRAVDB_API void DRAVDBClose(DRAVDBHandle *db);
/* DRAVDB_SQLITE or DRAVDB_PGSQL.  db must be live. */
DRAVDB_API int DRAVDBDatabaseTypeGet(DRAVDBHandle *db);
/* The engine's own connection: sqlite3 * or PGconn *.  db must be live. */
DRAVDB_API void *DRAVDBInternalDBHdlGet(DRAVDBHandle *db);
/* The engine's error text, valid until the next call on the connection. */
DRAVDB_API const char *DRAVDBErrorGet(DRAVDBHandle *db);

/* ---- Statements, results, transactions -------------------------------- */

/* 0 or -1 (-1 for a NULL handle). */
DRAVDB_API int DRAVDBTransBegin(DRAVDBHandle *db);
DRAVDB_API int DRAVDBTransCommit(DRAVDBHandle *db);
DRAVDB_API int DRAVDBTransRollback(DRAVDBHandle *db);
/* Run sql.  With res, *res gets a new result handle (free it with
 * DRAVDBFreeResult) or NULL on failure.  0, or negative on failure. */
DRAVDB_API int DRAVDBExecute(DRAVDBHandle *db, const char *sql, DRAVDBResult **res);
/* Run sql with LIMIT/OFFSET; limit <= 0: no limit, offset < 0: no offset.
 * res is required.  0, or negative on failure (then *res is NULL). */
DRAVDB_API int DRAVDBSelectLimit(DRAVDBHandle *db, const char *sql, int limit, int offset,
                                 DRAVDBResult **res);
/* Rows changed by the statement that made res; 0 for a NULL argument. */
DRAVDB_API long long DRAVDBAffectedRows(DRAVDBHandle *db, DRAVDBResult *res);
/* Release a result handle; NULL is ignored. */
DRAVDB_API void DRAVDBFreeResult(DRAVDBResult *res);
/* Number of rows; 0 for NULL. */
DRAVDB_API int DRAVDBNumRows(DRAVDBResult *res);
/* Store the next row index in *row: 0, or -1 when no row is left. */
DRAVDB_API int DRAVDBFetchRow(DRAVDBResult *res, int *row);
/* Field text of row by column name, borrowed from res; SQL NULL reads as "".
 * NULL when there is no such column. */
DRAVDB_API const char *DRAVDBFetchField(DRAVDBResult *res, int row, const char *name);
/* Set the row cursor (0 rewinds).  res must not be NULL. */
DRAVDB_API void DRAVDBSetRowCursor(DRAVDBResult *res, int row);

/* ---- Column access ---------------------------------------------------- */

/* Number of columns of the result; 0 for NULL (and for an SQLite result
 * without rows, for which the engine reports no columns). */
DRAVDB_API int DRAVDBNumFields(DRAVDBResult *res);
/* Name of a column (borrowed), or NULL when out of range. */
DRAVDB_API const char *DRAVDBFieldName(DRAVDBResult *res, int column);
/* Field text by position (borrowed); SQL NULL reads as "".  NULL when row
 * or column is out of range. */
DRAVDB_API const char *DRAVDBFetchFieldByIndex(DRAVDBResult *res, int row, int column);
/* 1 for SQL NULL, 0 for a value, -1 when row or column is out of range. */
DRAVDB_API int DRAVDBFieldIsNull(DRAVDBResult *res, int row, int column);

/* ---- Escaping entry points -------------------------------------------- */

/* By handle (a database or result handle); results as the engine's. */
DRAVDB_API int DRAVDBEscapeBackslashEX(DRAVDBHandle *db, char *out, int size, const char *in);
DRAVDB_API int DRAVDBEscapeStringEX(DRAVDBHandle *db, char *out, int size, const char *in, int length);
DRAVDB_API int EscapeConditionEX(DRAVDBHandle *db, const char *in, char *out);
DRAVDB_API char *DRAVDBEscapeStrAllocEX(DRAVDBHandle *db, const char *in);
/* By database type (0 SQLite, 1 PostgreSQL). */
DRAVDB_API int DRAVDBEscapeBackslashEX2(int dbtype, char *out, int size, const char *in);
DRAVDB_API int DRAVDBEscapeStringEX2(int dbtype, char *out, int size, const char *in, int length);
DRAVDB_API int EscapeConditionEX2(int dbtype, const char *in, char *out);
DRAVDB_API char *DRAVDBEscapeStrAllocEX2(int dbtype, const char *in);

/* ---- SQLite backend ---------------------------------------------------- */

/* The persistent SQLite connection, or NULL. */
DRAVDB_API extern SQLITEConnection *gpSQLITEDBConnect;

/* Open the existing file path read-write (busy timeout 300000 ms).  host,
 * user and password are only logged (the password never).  New record or NULL. */
DRAVDB_API void *SQLITEConnect(const char *host, const char *user, const char *password, const char *path);
/* The persistent record, reused while the path is the same. */
DRAVDB_API void *SQLITEPConnect(const char *host, const char *user, const char *password, const char *path);
DRAVDB_API void SQLITEClose(void *conn);
DRAVDB_API const char *SQLITEErrorGet(void *conn);
DRAVDB_API void *SQLITEInternalHandleGet(void *conn);

DRAVDB_API int SQLITEExecute(void *conn, const char *sql, void **res);
DRAVDB_API int SQLITESelectLimit(void *conn, const char *sql, int limit, int offset, void **res);
DRAVDB_API int SQLITETransBegin(void *conn);
DRAVDB_API int SQLITETransCommit(void *conn);
DRAVDB_API int SQLITETransRollback(void *conn);
DRAVDB_API long long SQLITEAffectedRows(void *conn, void *res);
DRAVDB_API void SQLITEFreeResult(void *res);
DRAVDB_API int SQLITENumRows(void *res);
DRAVDB_API int SQLITEFetchRow(void *res, int *row);
DRAVDB_API void SQLITESetRowCursor(void *res, int row);
DRAVDB_API const char *SQLITEFetchField(void *res, int row, const char *name);
/* Column access; the same answers as the DRAVDB calls of the same names. */
DRAVDB_API int SQLITENumFields(void *res);
DRAVDB_API const char *SQLITEFieldName(void *res, int column);
DRAVDB_API const char *SQLITEFetchFieldByIndex(void *res, int row, int column);
DRAVDB_API int SQLITEFieldIsNull(void *res, int row, int column);

/* Single quotes doubled, cut to size - 1 bytes (never inside a doubled
 * pair); length is ignored.  Bytes written, or -1 without memory. */
DRAVDB_API int SQLITEEscapeString(char *out, int size, const char *in, int length);
/* Escape the text between the first and last quote; out needs
 * 2 * strlen(in) + 1 bytes.  0, strlen(in) when nothing is escaped, or -1. */
DRAVDB_API int SQLITEEscapeCondition(const char *in, char *out);
/* New escaped string (free it), or NULL. */
DRAVDB_API char *SQLITEEscapeStrAlloc(const char *in);
/* LIKE escape: '\' doubled, '\' before '%' and '_'.  size must be at least
 * 2 * strlen(in) + 1.  Returns the count, 0 when refused. */
DRAVDB_API int SQLITEEscapeBackslash(char *out, int size, const char *in);
/* Stubs: SQLite has no bytea text form. */
DRAVDB_API unsigned char *SQLITEBlogEncode(const unsigned char *from, size_t length, size_t *outlength);
DRAVDB_API unsigned char *SQLITEBlogDecode(const unsigned char *text, size_t *outlength);
DRAVDB_API void *SQLITEFreemem(void *ptr);

/* ---- PostgreSQL backend ------------------------------------------------ */

/* The persistent PostgreSQL connection, or NULL. */
DRAVDB_API extern struct pg_conn *gpPGSQLDBConnect;

/* Connect with PQsetdbLogin; user and dbname are required.  PGconn or NULL. */
DRAVDB_API void *PGSQLConnect(const char *host, const char *user, const char *password, const char *dbname);
/* The persistent connection: reused when the parameters match, probed
 * with "SELECT 1" and reset once when broken. */
DRAVDB_API void *PGSQLPConnect(const char *host, const char *user, const char *password, const char *dbname);
DRAVDB_API void PGSQLClose(void *conn);
DRAVDB_API const char *PGSQLErrorGet(void *conn);
DRAVDB_API void *PGSQLInternalHandleGet(void *conn);

DRAVDB_API int PGSQLExecute(void *conn, const char *sql, void **res);
DRAVDB_API int PGSQLSelectLimit(void *conn, const char *sql, int limit, int offset, void **res);
DRAVDB_API int PGSQLTransBegin(void *conn);
DRAVDB_API int PGSQLTransCommit(void *conn);
DRAVDB_API int PGSQLTransRollback(void *conn);
DRAVDB_API long long PGSQLAffectedRows(void *conn, void *res);
DRAVDB_API void PGSQLFreeResult(void *res);
DRAVDB_API int PGSQLNumRows(void *res);
DRAVDB_API int PGSQLFetchRow(void *res, int *row);
DRAVDB_API void PGSQLSetRowCursor(void *res, int row);
DRAVDB_API const char *PGSQLFetchField(void *res, int row, const char *name);
/* Column access; the same answers as the DRAVDB calls of the same names. */
DRAVDB_API int PGSQLNumFields(void *res);
DRAVDB_API const char *PGSQLFieldName(void *res, int column);
DRAVDB_API const char *PGSQLFetchFieldByIndex(void *res, int row, int column);
DRAVDB_API int PGSQLFieldIsNull(void *res, int row, int column);

/* PQescapeString into out, which needs 2 * length + 1 bytes; a smaller
 * size writes nothing and gives -1.  Bytes written. */
DRAVDB_API int PGSQLEscapeString(char *out, int size, const char *in, int length);
/* PQescapeString(out, in, length). */
DRAVDB_API size_t DRAVDBEscapeString(char *out, const char *in, size_t length);
/* New escaped string (free it), or NULL. */
DRAVDB_API char *DRAVDBEscapeStrAlloc(const char *in);
/* Escape the text between the first and last quote; out needs
 * 2 * strlen(in) + 1 bytes.  0, strlen(in) when there is no quote, or -1. */
DRAVDB_API int EscapeCondition(const char *in, char *out);
/* LIKE escape for PostgreSQL: '\' doubled; '%' and '_' get the escape
 * their literal needs under libpq's current string setting.  Refuses (0) a
 * size that cannot hold the output.  Returns the count. */
DRAVDB_API int DRAVDBEscapeBackslash(char *out, int size, const char *in);
/* PQescapeBytea / PQunescapeBytea; release the result with DRAVDBFreemem. */
DRAVDB_API unsigned char *DRAVDBBlogEncode(const unsigned char *from, size_t length, size_t *outlength);
DRAVDB_API unsigned char *DRAVDBBlogDecode(const unsigned char *text, size_t *outlength);
DRAVDB_API void DRAVDBFreemem(void *ptr);

/* ---- Parameter templates ----------------------------------------------- */

/* The tags: "@DRAV:VAR", "@DRAV:LVAR", "@DRAV:INT", "@DRAV:LLINT", "@DRAV:NEVAR". */
DRAVDB_API extern const char *const grgDravParamList[5];

/* Grow *buffer to 2 * needed bytes; preserve == 1 keeps the first size
 * bytes.  2 * needed, 0 when realloc fails, -1 for bad arguments. */
DRAVDB_API int ExpendBufSize(char **buffer, int size, int needed, int preserve);
/* Expand tmpl for dbtype with one value per tag (char *, int or long long).
 * A new string (free it), or NULL. */
DRAVDB_API char *DRAVDBEscapeStringEX3(int dbtype, const char *tmpl, ...);
DRAVDB_API char *SQLITEEscapeStringEX3(const char *tmpl, va_list ap);
DRAVDB_API char *PGSQLEscapeStringEX3(const char *tmpl, va_list ap);

DRAVDB_END_DECLS

#endif /* DRAVDB_H */
