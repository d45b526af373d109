/* SPDX-License-Identifier: MIT */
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
 * libpq with DRAVDBFreemem.  Engine failures are written to the system log
 * (LOG_ERR) by the backends, never with a password or a statement's text,
 * or handed to the program's log handler (DRAVDBSetLogHandler).
 *
 * Failures: a call that does work returns 0 (or a count) on success and -1
 * on failure, a call that returns a pointer returns NULL; the reason is in
 * DRAVDBErrorGet(db).  Each call's fixed answers for a null argument are
 * stated beside it.  A call that takes a connection (db) and is given a
 * result handle gives its failure value too, and DRAVDBErrorGet of that
 * result handle says "a result handle where a connection is expected".
 * "db must be live" means a handle from DRAVDBConnect not yet closed, or
 * the persistent handle between a successful DRAVDBPConnect and its
 * DRAVDBClose; such calls make no test of their handle.
 *
 * The sections below, by task, in this order:
 *
 *   handles, version      DRAVDBHandle, DRAVDBResult, DRAVDBVersionGet
 *   connect, close        DRAVDBConnect, DRAVDBConnectURI, DRAVDBPConnect,
 *                         DRAVDBClose, DRAVDBConnectErrorGet,
 *                         DRAVDBConnectErrorSQLState,
 *                         DRAVDBConnectErrorRetryable,
 *                         DRAVDBEngineOfName, DRAVDBRedactConnInfo
 *   run, transactions     DRAVDBExecute, DRAVDBSelectLimit,
 *                         DRAVDBAffectedRows, DRAVDBLastInsertId,
 *                         DRAVDBTransBegin, DRAVDBTransBeginWith,
 *                         DRAVDBTransCommit, DRAVDBTransRollback,
 *                         DRAVDBTransActive,
 *                         DRAVDBSavepoint..., DRAVDBCommitPosition,
 *                         DRAVDBStatementComplete
 *   read rows, columns    DRAVDBFetchRow, DRAVDBFetchField,
 *                         DRAVDBFetchFieldByIndex, DRAVDBFieldIsNull,
 *                         DRAVDBFetchFieldDouble,
 *                         DRAVDBFieldLength, DRAVDBNumRows,
 *                         DRAVDBNumFields, DRAVDBFieldName,
 *                         DRAVDBFieldType, DRAVDBFieldIndex,
 *                         DRAVDBFreeResult
 *   bound values          DRAVDBExecuteParams, DRAVDBPrepare,
 *   and statements        DRAVDBStatementExecute, DRAVDBStatementFree,
 *                         DRAVDBParamCount, DRAVDBSetStatementCache
 *   many at once          DRAVDBStatementExecuteMany, DRAVDBBatchBegin,
 *                         DRAVDBBatchAdd, DRAVDBBatchAddStatement,
 *                         DRAVDBBatchRun, DRAVDBBatchResult,
 *                         DRAVDBBatchFree
 *   streams, bulk loads   DRAVDBExecuteStream, DRAVDBBulkBegin,
 *                         DRAVDBBulkRow, DRAVDBBulkEnd, DRAVDBBulkAbort
 *   tables, columns       DRAVDBTables, DRAVDBColumns
 *   errors, cancel        DRAVDBErrorGet, DRAVDBErrorSQLState,
 *                         DRAVDBErrorRetryable, DRAVDBCancel
 *   notifications,        DRAVDBNotificationWait, DRAVDBNotificationFree,
 *   notices, the log      DRAVDBSocket, DRAVDBSetNoticeHandler,
 *                         DRAVDBSetLogHandler
 *   pools                 DRAVDBPoolCreate, DRAVDBPoolAcquire,
 *                         DRAVDBPoolAcquireAfter, DRAVDBPoolRelease,
 *                         DRAVDBPoolTransaction, DRAVDBPoolDestroy,
 *                         DRAVDBPoolSetIdleCheck,
 *                         DRAVDBPoolSetMaxLifetime,
 *                         DRAVDBPoolSetValidator,
 *                         DRAVDBPoolSetStatementCache
 *   escaping, quoting     DRAVDBEscapeStringEX, DRAVDBEscapeStrAllocEX,
 *                         DRAVDBEscapeBackslashEX, EscapeConditionEX,
 *                         DRAVDBQuoteIdentifierEX, DRAVDBBlogEncode,
 *                         DRAVDBBlogDecode; then the legacy
 *                         connection-free escapers (...EX2)
 *   templates             DRAVDBExpandTemplate, DRAVDBTemplateTags;
 *                         then the legacy DRAVDBEscapeStringEX3
 *   not for ordinary use  the engines' own entry points (SQLITE...,
 *                         PGSQL...), their operation table and their
 *                         persistent connections
 *
 * Bound values (DRAVDBExecuteParams, DRAVDBPrepare) keep values apart from
 * the statement text and need no escaping; where SQL text must be built,
 * the connection-aware ...EX escapers and DRAVDBExpandTemplate escape for
 * the connection of the handle they are given.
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

/* ---- Handles and the version ------------------------------------------ */

/* Database types. */
#define DRAVDB_SQLITE 0
#define DRAVDB_PGSQL 1

/*
 * A database handle, or a result handle (the same record type).  Opaque:
 * only the library reads or writes its fields.
 */
typedef struct DRAVDBHandle DRAVDBHandle;
typedef struct DRAVDBHandle DRAVDBResult;

/* A prepared statement, bound to the connection it was prepared on. */
typedef struct DRAVDBStatement DRAVDBStatement;
/* A bulk load into one table. */
typedef struct DRAVDBBulk DRAVDBBulk;
/* Statements gathered to run together in one round trip. */
typedef struct DRAVDBBatch DRAVDBBatch;

/* The library's version, DRAVDB_VERSION_STRING of the build. */
DRAVDB_API const char *DRAVDBVersionGet(void);

/* ---- Connect and close ------------------------------------------------ */

/* Open a connection.  The engine is chosen from dbname's first byte alone:
 * '/' is an SQLite file (which must exist), anything else a PostgreSQL
 * database name, connection string or URI.  host, user and password go to
 * the engine unchanged (SQLite reads none of them); PostgreSQL refuses a
 * NULL user: pass "" for libpq's choice (PGUSER, else the login name), or
 * use DRAVDBConnectURI, which takes libpq's defaults.  A new handle that the
 * caller closes with DRAVDBClose, or NULL: for a null dbname (nothing
 * allocated, no engine call), without memory, or when the engine refuses
 * (logged by the engine), with the reason in DRAVDBConnectErrorGet; for a
 * name given to PostgreSQL that looks like an SQLite file (it names an
 * existing file, or ends in .db, .sqlite or .sqlite3) the reason says how
 * to name the file. */
DRAVDB_API DRAVDBHandle *DRAVDBConnect(const char *host, const char *user, const char *password, const char *dbname);
/* Open or reuse the engine's persistent connection and return the one
 * library-owned persistent handle, which every successful call rewrites and
 * returns (the same address, for either engine).  NULL for a null dbname
 * (the persistent handle unchanged) or when the engine's persistent connect
 * fails (the handle then holds no connection).  Not thread-safe: serialise
 * persistent connects and every use of the persistent handle. */
DRAVDB_API DRAVDBHandle *DRAVDBPConnect(const char *host, const char *user, const char *password, const char *dbname);
/* Opens a connection named by a URI: file: names SQLite's URI filenames
 * (mode=ro|rw|rwc|memory, plus busy_timeout=MS, default 300000),
 * postgresql:// and postgres:// libpq's URIs (port, options, several
 * hosts).  Any other text is refused.  A new ordinary handle, or NULL with
 * the reason in DRAVDBConnectErrorGet. */
DRAVDB_API DRAVDBHandle *DRAVDBConnectURI(const char *uri);
/* The engine that a name means, as the connect calls read it: for a URI
 * (file:, postgresql://, postgres://) the engine of its scheme, as
 * DRAVDBConnectURI takes it; for any other name the engine DRAVDBConnect
 * chooses ('/' first: SQLite, else PostgreSQL).  DRAVDB_SQLITE or
 * DRAVDB_PGSQL; -1 for NULL. */
DRAVDB_API int DRAVDBEngineOfName(const char *name);
/*
 * The calling thread's connect slot: the outcome of its last connect or
 * pool transaction.  Every DRAVDBConnect, DRAVDBPConnect, DRAVDBConnectURI,
 * DRAVDBPoolAcquire and DRAVDBPoolTransaction rewrites it; a success
 * leaves "", "" and 0.  The
 * three calls below read it; their texts are valid until the thread's next
 * connect.
 *
 * Why the last connect failed: the engine's text (a missing file, a wrong
 * password, no such database), never with a password in it; PostgreSQL's
 * is libpq's text as its default error form has it.
 */
DRAVDB_API const char *DRAVDBConnectErrorGet(void);
/*
 * The SQLSTATE of the last connect's failure, "" after a success.
 * PostgreSQL: the server's own where a server refused (28P01 wrong
 * password, 28000 a role that may not log in, 3D000 no such database,
 * 53300 too many connections, 57P03 starting up or shutting down), 08001
 * where libpq reached no server that fits (nothing listening, unreachable,
 * connect_timeout, target_session_attrs not met) or cannot parse the
 * connection string; of several hosts, the last one tried.  SQLite: 08001
 * a file that cannot be opened as asked, 40001 a file busy at open.  A
 * pool: HYT00 no connection became free within the timeout, HY010 the pool
 * was destroyed; a pool transaction that failed or is in doubt: the
 * SQLSTATE of its last failure, a statement's too (08006 for a lost
 * connection), HY024 for flags refused.  Both: HY009 a NULL name, HY001 no
 * memory.
 */
DRAVDB_API const char *DRAVDBConnectErrorSQLState(void);
/*
 * 1 when trying the connect again may succeed, else 0 (also after a
 * success): PostgreSQL's 08001 of a server not reached (but not of a
 * connection string that cannot be parsed), 57P01 to 57P03 (a server
 * stopping, restarting or starting), 53300, and, of several hosts, any
 * host's such failure; SQLite's 40001; a pool's HYT00.  After a pool
 * transaction, DRAVDBErrorRetryable of its last failure: 1 on -1 means it
 * ran out of time or attempts.
 */
DRAVDB_API int DRAVDBConnectErrorRetryable(void);
/* Close the connection and free the handle; the persistent handle is not
 * freed, only its connection closed (a second close does nothing).  NULL
 * and a result handle are ignored.  Results made from the handle stay
 * readable. */
DRAVDB_API void DRAVDBClose(DRAVDBHandle *db);
/* DRAVDB_SQLITE or DRAVDB_PGSQL.  db must be live. */
DRAVDB_API int DRAVDBDatabaseTypeGet(DRAVDBHandle *db);
/* The engine's own connection: sqlite3 * or PGconn *.  db must be live. */
DRAVDB_API void *DRAVDBInternalDBHdlGet(DRAVDBHandle *db);

/*
 * dbname as logs and messages may show it.  A plain database name, an
 * SQLite path (a name beginning with '/') and an SQLite URI (file:...) come
 * back unchanged.  A libpq connection string or URI (a name holding
 * '=' or beginning with postgresql:// or postgres://) comes back as the
 * options libpq parses from it, written key=value, with the value of every
 * option that libpq counts as a password (password, sslpassword) shown as
 * xxx.  A text that libpq cannot parse comes back as a fixed text, never
 * echoed.  When secret is not NULL it gets 1 for a connection string that
 * holds a password option, 0 for one without and for a plain name, -1 for
 * one that cannot be parsed.  A new string (free it), or NULL for a NULL
 * dbname or without memory.
 */
DRAVDB_API char *DRAVDBRedactConnInfo(const char *dbname, int *secret);

/* ---- Run statements, transactions ------------------------------------- */

/* Run sql (SQLite runs every statement of the text).  Without res the
 * result is dropped.  With res: 0 and a new result handle in *res (free it
 * with DRAVDBFreeResult), also for statements without rows; on failure a
 * negative value and NULL in *res.  A null db or sql gives -1 and leaves
 * *res untouched. */
DRAVDB_API int DRAVDBExecute(DRAVDBHandle *db, const char *sql, DRAVDBResult **res);
/* Run sql with the engine's LIMIT/OFFSET clauses appended; limit <= 0: no
 * limit, offset < 0: no offset; sql must end where a LIMIT clause may
 * follow.  0 and a new result handle in *res.  When the engine fails: a
 * negative value and NULL in *res.  A null db, sql or res, or no memory for
 * the result handle (nothing run): -1 with *res untouched. */
DRAVDB_API int DRAVDBSelectLimit(DRAVDBHandle *db, const char *sql, int limit, int offset, DRAVDBResult **res);
/* Rows changed by the statement that made res (SQLite: the connection's
 * last INSERT, UPDATE or DELETE); 0 for a NULL argument. */
DRAVDB_API long long DRAVDBAffectedRows(DRAVDBHandle *db, DRAVDBResult *res);
/* The id of the last row inserted on the connection: SQLite's rowid
 * (sqlite3_last_insert_rowid), PostgreSQL's lastval() of the session.  -1
 * with the reason when there is none, and for a NULL db. */
DRAVDB_API long long DRAVDBLastInsertId(DRAVDBHandle *db);

/* "BEGIN", "END" and "ROLLBACK": 0 or -1; -1 for a NULL handle.  On
 * PostgreSQL a commit of a transaction that a failed statement aborted
 * rolls back and returns -1. */
DRAVDB_API int DRAVDBTransBegin(DRAVDBHandle *db);
DRAVDB_API int DRAVDBTransCommit(DRAVDBHandle *db);
DRAVDB_API int DRAVDBTransRollback(DRAVDBHandle *db);
/*
 * Transaction modes, or-ed together, for DRAVDBTransBeginWith and
 * DRAVDBPoolTransaction.  What each engine sends:
 *
 *   flag                  PostgreSQL                  SQLite
 *   0                     BEGIN                       BEGIN
 *   IMMEDIATE, EXCLUSIVE  accepted, nothing sent      BEGIN IMMEDIATE, BEGIN EXCLUSIVE
 *   READ_COMMITTED,       BEGIN ISOLATION LEVEL ...   accepted (SQLite is serializable)
 *   REPEATABLE_READ,
 *   SERIALIZABLE
 *   READ_ONLY             READ ONLY                   PRAGMA query_only on for the
 *                                                     transaction, off at its end
 *   DEFERRABLE            DEFERRABLE                  accepted
 *
 * Refused (-1 with the reason, SQLSTATE HY024, nothing sent): two
 * isolation levels, IMMEDIATE with EXCLUSIVE, and any other bit.
 */
#define DRAVDB_TX_IMMEDIATE 0x01
#define DRAVDB_TX_EXCLUSIVE 0x02
#define DRAVDB_TX_READ_COMMITTED 0x04
#define DRAVDB_TX_REPEATABLE_READ 0x08
#define DRAVDB_TX_SERIALIZABLE 0x10
#define DRAVDB_TX_READ_ONLY 0x100
#define DRAVDB_TX_DEFERRABLE 0x200

/*
 * Begins a transaction in the modes of flags (above); 0 is
 * DRAVDBTransBegin.  0, or -1 with the reason (also for a NULL handle,
 * without one).  SQLite's READ_ONLY turns query_only off again when
 * DRAVDBTransCommit or DRAVDBTransRollback ends the transaction (also a
 * commit that fails and leaves none open) and when the connection goes
 * back to its pool; a transaction ended by a COMMIT or ROLLBACK statement
 * of the caller's leaves it on until then.
 */
DRAVDB_API int DRAVDBTransBeginWith(DRAVDBHandle *db, int flags);
/* 1 while a transaction is open on the connection (on PostgreSQL also one
 * that a failed statement aborted, which only a rollback ends), 0 when
 * none is; -1 for a NULL or closed handle or a broken connection.  After a
 * failed DRAVDBTransCommit it tells whether the transaction still needs
 * its rollback. */
DRAVDB_API int DRAVDBTransActive(DRAVDBHandle *db);
/* SAVEPOINT, RELEASE SAVEPOINT and ROLLBACK TO SAVEPOINT of name, quoted
 * as an identifier.  0, or -1 with the reason (also for a NULL argument).
 * Refused alike on both engines before anything is sent: a NULL or empty
 * name (42601), a name that begins with dravdb_sp_ in any letter case,
 * which the library keeps for savepoints of its own (42939), and any use
 * outside a transaction (25P01: SQLite would open one). */
DRAVDB_API int DRAVDBSavepoint(DRAVDBHandle *db, const char *name);
DRAVDB_API int DRAVDBSavepointRelease(DRAVDBHandle *db, const char *name);
DRAVDB_API int DRAVDBSavepointRollback(DRAVDBHandle *db, const char *name);
/*
 * Where the connection's last commit stands, for DRAVDBPoolAcquireAfter: a
 * text "X/Y" (hexadecimal) into buf, size bytes with the terminator; 0, or
 * -1 with the reason.  PostgreSQL asks the server
 * (pg_current_wal_insert_lsn()) when this is called, and only then, so
 * call it right after the commit whose changes a later read must see (any
 * later position will do): -1 on
 * a standby, before the connection committed anything (any statement run
 * outside a transaction block commits), and for a buf too small (18 bytes
 * always hold it).  SQLite: "0/0", since every connection of a file sees
 * every commit once it begins a transaction.  -1 for a NULL db or buf.
 */
DRAVDB_API int DRAVDBCommitPosition(DRAVDBHandle *db, char *buf, int size);

/*
 * 1 when sql ends a complete statement for the engine dbtype (DRAVDB_SQLITE,
 * DRAVDB_PGSQL): its last ';' stands outside every literal, quoted
 * identifier and comment, with only blanks and comments after it; 0 when
 * not; -1 for a null sql or an unknown type.  Like sqlite3_complete, which
 * answers for SQLite (a ';' inside CREATE TRIGGER ... BEGIN ... END does not
 * end it).  For PostgreSQL a ';' inside a dollar quote ($$...$$,
 * $tag$...$tag$), inside parentheses or inside the BEGIN ... END body of
 * CREATE FUNCTION | PROCEDURE does not end it either, as psql splits; block
 * comments nest; whether a backslash escapes in a plain '...' literal
 * follows standard_conforming_strings as libpq's connection-free escaping
 * sees it (the last connection made; before any: it escapes), and the
 * text is read by characters of that connection's client encoding (in
 * SJIS, BIG5, GBK, GB18030, UHC and JOHAB a character's second byte may
 * read as a backslash).  Allocates and logs nothing.
 */
DRAVDB_API int DRAVDBStatementComplete(int dbtype, const char *sql);

/* ---- Read rows and columns -------------------------------------------- */

/* Release a result handle; NULL and a database handle are ignored. */
DRAVDB_API void DRAVDBFreeResult(DRAVDBResult *res);
/* Number of rows; 0 for NULL. */
DRAVDB_API int DRAVDBNumRows(DRAVDBResult *res);
/* Store the cursor's row index in *row and move the cursor on: 0, or -1
 * when no row is left, the cursor is negative, or an argument is NULL. */
DRAVDB_API int DRAVDBFetchRow(DRAVDBResult *res, int *row);
/* Set the row cursor (0 rewinds; outside the rows FetchRow gives -1).
 * res must not be NULL. */
DRAVDB_API void DRAVDBSetRowCursor(DRAVDBResult *res, int row);
/* Field text of row by column name (the column DRAVDBFieldIndex finds),
 * borrowed from res; SQL NULL reads as "".  NULL for a NULL argument or no
 * such column.  A row outside the result: NULL on SQLite, "" on
 * PostgreSQL. */
DRAVDB_API const char *DRAVDBFetchField(DRAVDBResult *res, int row, const char *name);

/* Number of columns of the result; 0 for NULL.  An SQLite result of
 * DRAVDBExecute without rows has none (sqlite3_get_table reports no
 * columns then); results of DRAVDBExecuteParams, prepared statements and
 * streams name their columns also without rows. */
DRAVDB_API int DRAVDBNumFields(DRAVDBResult *res);
/* Name of a column (borrowed), or NULL when out of range or for NULL. */
DRAVDB_API const char *DRAVDBFieldName(DRAVDBResult *res, int column);
/* Field text by position (borrowed); SQL NULL reads as "".  NULL when row
 * or column is out of range or for NULL. */
DRAVDB_API const char *DRAVDBFetchFieldByIndex(DRAVDBResult *res, int row, int column);
/* 1 for SQL NULL, 0 for a value, -1 when row or column is out of range or
 * for NULL. */
DRAVDB_API int DRAVDBFieldIsNull(DRAVDBResult *res, int row, int column);
/*
 * The field as a double: 0 and the value in *value, or -1 with *value
 * untouched for SQL NULL, a value that is no number or lies beyond a
 * double's range, a row or column out of range, and a NULL argument.  A
 * text is read whole in the form the C locale writes, whatever the
 * program's locale (no blanks, no '+'), and also as the engines print
 * infinity and NaN (Inf, Infinity, NaN, in any letter case).  An SQLite
 * REAL of a DRAVDBExecuteParams result, a prepared statement's or a
 * stream reads as the engine holds it, all 17 significant digits, where
 * its text has the 15 that the engine writes; in a result of
 * DRAVDBExecute or DRAVDBSelectLimit, whose texts are sqlite3_get_table's,
 * it reads as that text.
 */
DRAVDB_API int DRAVDBFetchFieldDouble(DRAVDBResult *res, int row, int column, double *value);
/* The bytes of a field: a binary value's count (NULs included), a text's
 * length.  -1 when row or column is out of range or for NULL. */
DRAVDB_API int DRAVDBFieldLength(DRAVDBResult *res, int row, int column);
/*
 * The type of a column's values, as DRAVDBFieldType tells it ("type" alone
 * means the engine in this header).
 */
#define DRAVDB_VALUE_NULL 0 /* nothing to tell: an SQLite expression of a result without rows */
#define DRAVDB_VALUE_INTEGER 1
#define DRAVDB_VALUE_REAL 2    /* floating point */
#define DRAVDB_VALUE_NUMERIC 3 /* exact decimal */
#define DRAVDB_VALUE_TEXT 4
#define DRAVDB_VALUE_BLOB 5 /* bytes: SQLite BLOB, PostgreSQL bytea */
#define DRAVDB_VALUE_BOOLEAN 6
#define DRAVDB_VALUE_DATE 7
#define DRAVDB_VALUE_TIME 8 /* a time of day, with or without a zone */
#define DRAVDB_VALUE_TIMESTAMP 9
#define DRAVDB_VALUE_TIMESTAMPTZ 10 /* a timestamp with time zone */
#define DRAVDB_VALUE_INTERVAL 11
#define DRAVDB_VALUE_JSON 12 /* json, jsonb */
#define DRAVDB_VALUE_UUID 13
#define DRAVDB_VALUE_ARRAY 14 /* a PostgreSQL array */
#define DRAVDB_VALUE_OTHER 15 /* any other type */

/*
 * The type of a column's values: a DRAVDB_VALUE_ code, or -1 for a column
 * out of range and for NULL.  Every kind of result tells it, for each of
 * its columns (a stream before its first row); the column-less SQLite
 * result of DRAVDBExecute has none.
 *
 * PostgreSQL: from the column's type as the server describes it, for the
 * built-in types: int2, int4, int8 INTEGER; float4, float8 REAL; numeric
 * NUMERIC; text, varchar, bpchar, name TEXT; bytea BLOB; bool BOOLEAN;
 * date DATE; time, timetz TIME; timestamp TIMESTAMP; timestamptz
 * TIMESTAMPTZ; interval INTERVAL; json, jsonb JSON; uuid UUID; the arrays
 * of built-in types ARRAY; enums and every other type OTHER.  A domain is
 * described by the server as its base type.
 *
 * SQLite keeps a type with each value: a column of a table reads by its
 * declared type, letter case ignored, by the first of these that it
 * holds: BOOL BOOLEAN; TIMESTAMP or DATETIME TIMESTAMP; DATE DATE; TIME
 * TIME; INT INTEGER; CHAR, CLOB or TEXT TEXT; BLOB BLOB; REAL, FLOA or
 * DOUB REAL; NUMERIC or DECIMAL NUMERIC.  An expression, and a declared
 * type that holds none of them, reads by the storage class of its value
 * in the first row (INTEGER, REAL, TEXT, BLOB or NULL), and as NULL when
 * there is no row.  A result of several statements (DRAVDBExecute) reads
 * by the statement whose columns it has.
 */
DRAVDB_API int DRAVDBFieldType(DRAVDBResult *res, int column);
/* The column that a by-name read of name finds, by the engine's own rule:
 * SQLite ignores letter case and takes the last of equal names; PostgreSQL
 * follows PQfnumber (unquoted names folded to lower case, "quoted" kept,
 * the first of equal names).  -1 when there is none, and for a NULL
 * argument. */
DRAVDB_API int DRAVDBFieldIndex(DRAVDBResult *res, const char *name);

/* ---- Bound values and prepared statements ---------------------------- */

/*
 * Values travel apart from the statement text: nothing a value holds is
 * ever read as SQL.  Placeholders are $1 ... $n on both engines; a number
 * may repeat and stand in any order, and n is the highest number used
 * ($01 is $1, as the server reads it; $0 is none).  A $1 inside a literal,
 * a quoted identifier or a comment is text.  SQLite's
 * other forms (?, ?NNN, :name, @name, $name) are refused, so that one text
 * runs on both engines.
 *
 * nparams must equal n, and sql must hold one statement (not none: a text
 * of blanks, comments and semicolons is refused too); otherwise -1,
 * nothing reaches the engine, and DRAVDBErrorGet(db) says why (with both
 * numbers).  values[i] NULL binds SQL NULL.  lengths NULL: every value is
 * text up to its NUL; lengths[i] >= 0: values[i] holds that many bytes and
 * binds as binary (SQLite BLOB, PostgreSQL bytea); -1: that one is text.
 *
 * COPY ... FROM STDIN and COPY ... TO STDOUT cannot run through these
 * calls nor DRAVDBExecuteStream, which cannot carry their data: the COPY
 * is ended (nothing loaded; the rows out are dropped) and the call fails
 * with SQLSTATE 0A000 and a reason that points at DRAVDBBulkBegin; the
 * connection takes the next statement, and inside a transaction block the
 * ended COPY aborts the block, as a failed statement does (the reason then
 * says so).  DRAVDBExecute leaves the connection in the COPY state, as
 * PGSQLExecute does, for a caller that moves the data with libpq.
 *
 * Results are ordinary result handles.  In them a binary column (an
 * SQLite BLOB value, a PostgreSQL bytea) reads as its bytes, followed by
 * one NUL, with DRAVDBFieldLength giving their count; an SQLite result
 * names its columns also when it has no rows.
 */

/* Runs sql with the values bound.  res as for DRAVDBExecute (may be NULL).
 * 0, or -1 with the reason; -1 for a NULL db or sql (*res untouched). */
DRAVDB_API int DRAVDBExecuteParams(DRAVDBHandle *db, const char *sql, int nparams, const char *const *values,
                                   const int *lengths, DRAVDBResult **res);
/* Prepares sql on db's connection for any number of executions.  A new
 * statement (free it with DRAVDBStatementFree), or NULL with the reason;
 * NULL for a NULL db or sql. */
DRAVDB_API DRAVDBStatement *DRAVDBPrepare(DRAVDBHandle *db, const char *sql);
/* The n that DRAVDBStatementExecute wants; -1 for NULL. */
DRAVDB_API int DRAVDBStatementParamCount(DRAVDBStatement *st);
/* The highest $n of sql (0 when it has none), counted by db's engine as
 * DRAVDBPrepare counts them, without preparing or running it on a server;
 * -1 with the reason in DRAVDBErrorGet(db) where DRAVDBPrepare would
 * refuse the text for its form (more than one statement; on SQLite another
 * parameter form, or a text SQLite cannot compile).  Null db or sql: -1.
 * SQLite compiles the text, in the process, as DRAVDBPrepare does (so a
 * PRAGMA that SQLite applies while compiling it, foreign_keys = ON, takes
 * effect); PostgreSQL only reads it, with the connection's string setting
 * and by characters of its client encoding, as every call that runs a
 * text finds its placeholders and statements there; both answer also while a stream or a bulk load holds the
 * connection. */
DRAVDB_API int DRAVDBParamCount(DRAVDBHandle *db, const char *sql);
/* Runs the statement with the values bound, as DRAVDBExecuteParams does.
 * -1 for a NULL statement and for one whose connection was closed or
 * given back to its pool (no reason is set: the connection is gone or
 * someone else's). */
DRAVDB_API int DRAVDBStatementExecute(DRAVDBStatement *st, int nparams, const char *const *values, const int *lengths,
                                      DRAVDBResult **res);
/* Releases the statement (PostgreSQL: deallocated on the server).  A
 * statement outlives the close of its connection, and the release of a
 * pooled handle, which release the engine's side: it can only be freed
 * then, which touches no connection (any thread may do it).  NULL is
 * ignored. */
DRAVDB_API void DRAVDBStatementFree(DRAVDBStatement *st);

/*
 * A statement cache for DRAVDBExecuteParams and DRAVDBExecuteStream: with
 * a capacity above 0, the connection keeps up to that many statement
 * texts prepared (PostgreSQL: server-side prepared statements; SQLite:
 * compiled statements), so that a text run again is neither parsed nor
 * planned again; the least recently run one is given up (deallocated on
 * the server) when a new one needs its place.  A text is cached with the
 * pattern of binary values it was run with; texts holding COPY (and on
 * SQLite PRAGMAs, which act when they are compiled) are never cached.
 * Results, reasons and refusals stay those of the calls without a cache.
 * On PostgreSQL a cached statement that the server no longer takes (the
 * table it reads changed its columns: 0A000; the session does not have
 * it: 26000) is prepared again and run once more outside a transaction
 * block; inside one the server has already failed the block, so the call
 * fails with the server's error and the next run prepares the text anew.
 * 0 turns the cache off and gives every kept statement up.  Off by
 * default: a pooler in transaction mode (PgBouncer) hands a client's
 * statements to server sessions that did not prepare them; turn it on
 * for a direct connection, or a pooler in session mode, that runs the
 * same texts again and again.  0, or -1 with the reason: for a capacity
 * below 0 or above 1048576, while a stream or a bulk load holds the
 * connection, without memory, and for a NULL or closed db.
 */
DRAVDB_API int DRAVDBSetStatementCache(DRAVDBHandle *db, int capacity);

/* ---- Many executions in one call, batches ----------------------------- */

/*
 * Runs a prepared statement once per row: values holds nrows × nparams
 * pointers, row after row (NULL = SQL NULL; a NULL values array binds
 * NULL everywhere); lengths the same shape, or NULL for text (as
 * DRAVDBStatementExecute reads them).  All rows or none: inside the
 * caller's transaction it runs in a savepoint of the library's, otherwise
 * in a transaction of its own (SQLite: BEGIN IMMEDIATE).  PostgreSQL
 * sends every row in one round trip (pipeline mode), reading the results
 * while rows are still being sent, so that memory stays bounded.  Returns
 * the total count of rows changed (0 for nrows 0, which sends nothing), or
 * -1 with the reason: a row that fails names itself ("row 3: ...",
 * counted from 1) with the engine's SQLSTATE, and the caller's
 * transaction is still usable; a statement that returns rows is refused
 * (0A000) before anything runs, as is a connection held by a stream or a
 * bulk load (55000); a lost connection gives 08006.  -1 without a reason
 * for a NULL statement and one whose connection was closed or given back
 * to its pool; nrows below 0 is refused with a reason.
 */
DRAVDB_API long long DRAVDBStatementExecuteMany(DRAVDBStatement *st, int nrows, const char *const *values,
                                                const int *lengths);

/*
 * A batch: different statements with their values, gathered first and
 * run together, in order, each seeing the ones before it, all or none
 * (as DRAVDBStatementExecuteMany: a savepoint inside the caller's
 * transaction, else a transaction of its own).  PostgreSQL sends them all
 * in one round trip.  Nothing is sent before DRAVDBBatchRun, and the
 * connection takes other calls until then.
 *
 * DRAVDBBatchAdd takes a text of one statement with its n values,
 * DRAVDBBatchAddStatement a statement prepared on the batch's connection;
 * values and lengths as DRAVDBExecuteParams reads them, copied (the
 * caller's arrays may go after the call).  Both refuse at once, with -1
 * and the reason in DRAVDBErrorGet(db): a count of values that is not the
 * text's highest $n (07001), a text of more than one statement or none, a
 * transaction-control statement (BEGIN, START TRANSACTION, COMMIT, END,
 * ROLLBACK, ABORT, SAVEPOINT, RELEASE, PREPARE TRANSACTION: 0A000), COPY
 * (0A000), a statement of another connection, and a batch that has run.
 * SQLite counts the placeholders of a text it can compile when it is
 * added; one that it cannot compile yet (it reads a table that an earlier
 * statement of the batch makes) is checked when it runs.  A statement
 * added must not be freed before the batch is.
 *
 * DRAVDBBatchRun: 0, or -1 with the reason naming the failing statement
 * ("statement 2: ...", counted from 1) and the engine's SQLSTATE; nothing
 * of the batch stays, and the connection (and the caller's transaction)
 * is usable.  Refused as any statement is while a stream or a bulk load
 * holds the connection; a batch that ran is not run again.
 * DRAVDBBatchResult: the result of statement i (from 0) after a Run that
 * succeeded, an ordinary result handle lent by the batch: valid until
 * DRAVDBBatchFree, and DRAVDBFreeResult on it does nothing.  NULL before
 * that and out of range.  DRAVDBBatchFree frees the batch and its
 * results; NULL is ignored.  A batch outlives the close of its
 * connection: it can then only be freed.
 */
DRAVDB_API DRAVDBBatch *DRAVDBBatchBegin(DRAVDBHandle *db);
DRAVDB_API int DRAVDBBatchAdd(DRAVDBBatch *b, const char *sql, int n, const char *const *values, const int *lengths);
DRAVDB_API int DRAVDBBatchAddStatement(DRAVDBBatch *b, DRAVDBStatement *st, int n, const char *const *values,
                                       const int *lengths);
DRAVDB_API int DRAVDBBatchRun(DRAVDBBatch *b);
DRAVDB_API DRAVDBResult *DRAVDBBatchResult(DRAVDBBatch *b, int i);
DRAVDB_API void DRAVDBBatchFree(DRAVDBBatch *b);

/* ---- Streams and bulk loads ------------------------------------------- */

/*
 * A stream whose rows are still coming (until DRAVDBFetchRow has given -1
 * or -2, or the stream is freed) and an open bulk load (until
 * DRAVDBBulkEnd or DRAVDBBulkAbort) each hold their connection, on both
 * engines: while one does, every other call that would run SQL there
 * (DRAVDBExecute, DRAVDBSelectLimit, the Trans... and Savepoint... calls,
 * DRAVDBExecuteParams, DRAVDBPrepare, DRAVDBStatementExecute,
 * DRAVDBStatementExecuteMany, DRAVDBBatchRun, DRAVDBSetStatementCache,
 * DRAVDBExecuteStream, DRAVDBBulkBegin, DRAVDBLastInsertId) fails at once
 * with -1 (NULL), SQLSTATE 55000 and a reason that names the holder, and
 * nothing of it runs.  DRAVDBErrorGet, DRAVDBErrorSQLState,
 * DRAVDBTransActive, DRAVDBParamCount, DRAVDBBatchBegin, DRAVDBBatchAdd
 * and DRAVDBBatchAddStatement (which send nothing), the escaping and
 * quoting calls, DRAVDBCancel and DRAVDBClose (which ends the holder) go
 * on.
 */

/*
 * Runs sql (parameters as DRAVDBExecuteParams; 0 and NULL for none) and
 * hands the rows out one at a time, in constant memory.  Each
 * DRAVDBFetchRow moves to the next row (0), or returns -1 at the end and
 * -2 when the statement failed part-way (the reason in
 * DRAVDBErrorGet(db)).  Only the current row can be read, by name, by
 * index, DRAVDBFieldIsNull and DRAVDBFieldLength; DRAVDBSetRowCursor does
 * nothing.  DRAVDBNumFields and DRAVDBFieldName work before the first row,
 * also for an empty result.  DRAVDBNumRows is -1 until the end, then the
 * count.  0 and a new result handle in *res (free it with
 * DRAVDBFreeResult, also before the end), or -1 with the reason and NULL
 * in *res; -1 for a NULL argument.
 *
 * A free before the end gives the rest up.  SQLite stops the statement at
 * once.  PostgreSQL asks the server to cancel it when the stream began
 * outside a transaction block; inside one the rest of the rows is read and
 * dropped, so that the transaction stays usable (which lasts as long as
 * the statement takes to its end).  DRAVDBPoolRelease always cancels: it
 * rolls the transaction back right after.
 *
 * Closing the connection ends the stream: DRAVDBFetchRow then gives -2,
 * and its columns stay.
 */
DRAVDB_API int DRAVDBExecuteStream(DRAVDBHandle *db, const char *sql, int nparams, const char *const *values,
                                   const int *lengths, DRAVDBResult **res);

/*
 * Loads rows into table (its columns named by columns, quoted as
 * identifiers), all or nothing: PostgreSQL through COPY ... FROM STDIN,
 * SQLite through one prepared INSERT inside a savepoint.  Inside the
 * caller's transaction the load runs in a savepoint of the library's on
 * both engines: a load refused at its start, a row that fails and an
 * abort undo only the load, and the transaction goes on.  A column named
 * twice is refused (42701; SQLite compares names ignoring ASCII case).  DRAVDBBulkRow
 * takes one row of ncolumns values, as DRAVDBExecuteParams takes them:
 * 0, or -1 with the reason (which row failed, where the engine tells);
 * a row that fails ends the load, and every later call fails.  A load may
 * take rows in before it inserts them (SQLite a few dozen at a time,
 * PostgreSQL until the end): a row's failure is then told by a later
 * DRAVDBBulkRow or by DRAVDBBulkEnd, the reason naming that row.
 * DRAVDBBulkEnd returns the rows loaded (0 for a load of no rows), or -1
 * when the load failed and nothing of it was loaded, with the reason and
 * the SQLSTATE on the connection (unless it was closed); it frees the load
 * either way, as DRAVDBBulkAbort does, which loads nothing.
 * DRAVDBBulkBegin returns NULL with the reason, also for a NULL argument
 * or ncolumns below 1.
 */
DRAVDB_API DRAVDBBulk *DRAVDBBulkBegin(DRAVDBHandle *db, const char *table, int ncolumns, const char *const *columns);
DRAVDB_API int DRAVDBBulkRow(DRAVDBBulk *b, const char *const *values, const int *lengths);
DRAVDB_API long long DRAVDBBulkEnd(DRAVDBBulk *b);
DRAVDB_API void DRAVDBBulkAbort(DRAVDBBulk *b);

/* ---- Tables and columns ----------------------------------------------- */

/*
 * The tables and views that a statement can name: on PostgreSQL those of
 * the schemas of the connection's search_path (the ones that exist, in
 * its order: current_schemas(false)); on SQLite those of the main
 * database and the attached ones (not temp, nor the engine's own sqlite_
 * tables), in the order of their attach.  By schema, then by name.  An
 * ordinary result (free it with DRAVDBFreeResult) with the columns
 * schema, name and kind ("table", or "view": also a materialized view).
 * 0, or -1 with the reason and NULL in *res; -1 for a NULL argument (*res
 * untouched).
 */
DRAVDB_API int DRAVDBTables(DRAVDBHandle *db, DRAVDBResult **res);
/*
 * The columns of the table or view that table names, found as the engine
 * finds the name written unquoted in a statement: PostgreSQL takes ASCII
 * letters in lower case (and cuts the name where it cuts an identifier)
 * and looks in the schemas it searches, its temporary schema and
 * pg_catalog included; SQLite ignores the case of ASCII letters and looks
 * in temp, main, then the attached databases.  A name that finds nothing
 * gives a result without rows.  One row per column, in order, with the
 * columns (the same names on both engines):
 *   position     from 1
 *   name         the column's name
 *   type         a DRAVDB_VALUE_ code, by the rule of DRAVDBFieldType for
 *                a declared type (SQLite: OTHER where it names none; a
 *                PostgreSQL domain OTHER too, while its values come as
 *                the base type)
 *   decltype     the declared type as the engine writes it ("" for none)
 *   nullable     1, or 0 for a column declared NOT NULL (on PostgreSQL
 *                also one of the primary key)
 *   default      the default's SQL text, or NULL
 *   pk_position  its place in the primary key, from 1; 0 outside it
 * 0, or -1 with the reason and NULL in *res; -1 for a NULL argument (*res
 * untouched).  The name reaches the engine as a bound value only.
 */
DRAVDB_API int DRAVDBColumns(DRAVDBHandle *db, const char *table, DRAVDBResult **res);

/* ---- Errors and cancel ------------------------------------------------ */

/* Why the last call on the connection failed: the library's own reason
 * where the library refused the call, else the engine's error text
 * (sqlite3_errmsg, PQerrorMessage).  Owned by the connection, valid until
 * the next call on it.  db must be live. */
DRAVDB_API const char *DRAVDBErrorGet(DRAVDBHandle *db);

/*
 * The five-character SQLSTATE of the connection's last statement when it
 * failed, "" after a success: PostgreSQL's own code; SQLite's result codes
 * mapped to the same classes (NOT NULL 23502, foreign key 23503, unique and
 * primary key 23505, check 23514, other constraints 23000, busy and locked
 * 40001, read-only 25006, no such table 42P01, syntax 42601, interrupted
 * 57014, out of memory 53200, disk full 53100, too big 54000, others the
 * general HY000).  A statement the library refused before the engine saw it
 * gives 07001 for a wrong number of values, 42601 for a text that holds no
 * statement (DRAVDBExecuteParams, DRAVDBExecuteStream, DRAVDBPrepare),
 * 55000 while a stream or a bulk load holds the connection, and HY000
 * otherwise; a lost connection 08006.  Owned by the connection, valid
 * until its next call; "" for a NULL or closed handle.
 */
DRAVDB_API const char *DRAVDBErrorSQLState(DRAVDBHandle *db);
/* 1 when running the whole transaction again may succeed: a serialization
 * failure (40001, also SQLite's busy and locked), a deadlock (40P01), or a
 * connection lost while nothing of the transaction can have committed (a
 * statement inside a transaction block other than its COMMIT, a BEGIN, a
 * bulk load whose end was not sent); 0 otherwise, and for a NULL handle.
 * A connection lost during a statement that commits by itself (any other
 * statement outside a transaction block, a stream or a bulk load's end
 * outside one, a text of several statements) leaves its fate unknown: 0. */
DRAVDB_API int DRAVDBErrorRetryable(DRAVDBHandle *db);
/* Asks the engine to stop the statement that db is running; safe from
 * another thread while the owner waits in a call on db.  The statement
 * fails with SQLSTATE 57014 and the connection stays usable.  0 when the
 * request was made (also when nothing was running), -1 when it could not be
 * sent, and for a NULL or closed handle. */
DRAVDB_API int DRAVDBCancel(DRAVDBHandle *db);

/* ---- Notifications, notices and the log -------------------------------- */

/* A notification (PostgreSQL's NOTIFY) on a channel that the session
 * listens to (LISTEN). */
typedef struct DRAVDBNotification {
    const char *channel; /* the channel's name as the server has it */
    const char *payload; /* the payload; "" when NOTIFY gave none */
    int pid;             /* the server process of the session that sent it */
} DRAVDBNotification;

/*
 * The oldest notification not yet handed out, waiting up to timeout_ms for
 * one when none has come: 0 only takes what has come, below 0 waits without
 * limit.  Notifications that arrive while other statements run on the
 * connection are kept, in order, for the next wait (the server sends none
 * to a session while it is inside a transaction block).  A new notification
 * (free it with DRAVDBNotificationFree), or NULL: with DRAVDBErrorGet(db)
 * "" and DRAVDBErrorSQLState(db) "" when none came in time; with the
 * reason when the wait failed (a lost connection: 08006; while a stream or
 * a bulk load holds the connection; without memory, when the notification
 * stays for the next wait).  SQLite has no notifications: NULL with that
 * reason (0A000).  NULL without a reason for a NULL or closed handle.  A
 * reset of the persistent connection (DRAVDBPConnect) starts a new
 * session, which listens to nothing; the old one's notifications go.
 */
DRAVDB_API DRAVDBNotification *DRAVDBNotificationWait(DRAVDBHandle *db, int timeout_ms);
/* Releases a notification, strings and all; NULL is ignored. */
DRAVDB_API void DRAVDBNotificationFree(DRAVDBNotification *n);
/* The connection's socket, for poll() or an event loop: once it is
 * readable, DRAVDBNotificationWait(db, 0) takes what came.  Do not read it
 * or close it.  -1 for SQLite, a lost PostgreSQL connection and a NULL or
 * closed handle. */
DRAVDB_API int DRAVDBSocket(DRAVDBHandle *db);

/*
 * Sends the connection's notices (PostgreSQL's NOTICE, WARNING, INFO and
 * the like, the server's own and those of RAISE) to fn instead of libpq's
 * default, which writes them to stderr: fn(ctx, sqlstate, message) with
 * the notice's SQLSTATE ("00000" for a plain NOTICE; "" for libpq's own
 * notices, which have none) and its primary message, without severity or
 * line end.  Both texts are valid during the call only; fn runs inside the
 * call on the connection that got the notice and must not use the
 * connection.  NULL restores libpq's default.  DRAVDBPoolRelease restores
 * it too, so that no lease's handler or context outlives its lease.
 * SQLite has no notices: it takes a handler and never calls it.  0, or -1
 * for a NULL or closed handle.
 */
DRAVDB_API int DRAVDBSetNoticeHandler(DRAVDBHandle *db,
                                      void (*fn)(void *ctx, const char *sqlstate, const char *message), void *ctx);

/*
 * Sends the library's log lines to fn instead of the system log, for the
 * whole process: fn(ctx, priority, line) with the priority syslog would
 * get (LOG_ERR) and the line as syslog would write it (the same text, the
 * same redaction), cut after 4095 bytes at a character boundary; line is
 * valid during the call only.  fn is called in whichever thread logs,
 * in several at once, and may call the library: a line that such a call
 * logs reaches fn again, in the same thread.  NULL restores the system
 * log.  Thread-safe: when the call returns, no thread is in the previous
 * handler or will enter it (called from inside a handler, only the calling
 * thread's own call of it goes on).
 */
DRAVDB_API void DRAVDBSetLogHandler(void (*fn)(void *ctx, int priority, const char *line), void *ctx);

/* ---- Connection pools -------------------------------------------------- */

/* A pool of connections to one database, for any number of threads. */
typedef struct DRAVDBPool DRAVDBPool;

/*
 * A pool that opens at most max_connections connections with these
 * arguments, on demand, and reuses them; the arguments are copied (the
 * password's copy is wiped when the pool goes).  dbname may also be a
 * URI: a file: URI is opened with DRAVDBConnectURI; a postgresql:// or
 * postgres:// URI with DRAVDBConnect, so that host, user and password
 * still apply (a NULL user leaves it to the URI or libpq's default).  NULL
 * for a NULL dbname, max_connections below 1, or without memory.  Nothing
 * is opened yet.
 */
DRAVDB_API DRAVDBPool *DRAVDBPoolCreate(const char *host, const char *user, const char *password, const char *dbname,
                                        int max_connections);
/*
 * An ordinary handle from the pool, used by the calling thread alone until
 * it gives it back with DRAVDBPoolRelease: a resting connection, a new one
 * while fewer than max_connections are open, or the first one given back
 * within timeout_ms.  Waiting threads are served first come, first served:
 * a connection given back (or the room a closed one leaves) goes to the
 * thread that has waited longest, never back to the thread that gave it,
 * so that a wait is bounded by the leases of the threads ahead.
 *
 * Before it is handed out a connection is checked, and closed and replaced
 * when it fails a check: one older than the maximum lifetime
 * (DRAVDBPoolSetMaxLifetime) goes; one that rested longer than the idle
 * check time (DRAVDBPoolSetIdleCheck) must answer a statement; and one
 * asked for a kind of server (PostgreSQL's target_session_attrs, from the
 * string, the URI or PGTARGETSESSIONATTRS) must still reach one: read-write
 * a session that takes writes, primary a server not in recovery, read-only
 * a session that takes none, standby a server in recovery.  That role is
 * read at no cost from what the server reported with its last answer
 * (PostgreSQL 14 and later report it, and a promotion with the first answer
 * after it), and asked of the server after a rest longer than the idle
 * check.  A prefer-standby connection on a primary is kept, but at most
 * every 5 s the pool opens one connection that takes only a standby, which
 * then takes its place.  Then the validator, if one is set, accepts it or
 * refuses it (DRAVDBPoolSetValidator).
 *
 * Connections asked for read-only, standby or prefer-standby are opened
 * round the servers of the host list, each connect beginning after the
 * host that the last one reached, and their resting ones are leased in
 * turn (the one that rested longest first), so that they, and the reads,
 * spread over the standbys; read-write and primary connects begin at the
 * host where the last one found the server, and the connection given back
 * last is leased first.
 *
 * NULL on timeout (HYT00), when the connect fails, or when the validator
 * refused every connection until the timeout (08001, retryable); the
 * reason is in DRAVDBConnectErrorGet().  Thread-safe, but not after
 * DRAVDBPoolDestroy (see there).
 */
DRAVDB_API DRAVDBHandle *DRAVDBPoolAcquire(DRAVDBPool *pool, int timeout_ms);
/*
 * A handle as DRAVDBPoolAcquire gives one, on a connection whose server
 * has what was committed up to position (from DRAVDBCommitPosition, on the
 * primary, after the commit): on PostgreSQL a standby that has replayed
 * it (pg_last_wal_replay_lsn()), or a primary where the pool's
 * target_session_attrs takes one.  Connections that have not replayed it
 * yet are given back and asked again every few milliseconds until
 * timeout_ms.  NULL with the reason for a text that is not a position
 * (22023), when none had replayed it in time (HYT00, retryable), and as
 * DRAVDBPoolAcquire.  On SQLite, whose connections see every commit, a
 * plain acquire.
 */
DRAVDB_API DRAVDBHandle *DRAVDBPoolAcquireAfter(DRAVDBPool *pool, const char *position, int timeout_ms);
/*
 * Gives a handle back; it must not be used after.  What the library made
 * on the connection during the lease ends, as when a connection closes:
 * result streams
 * (DRAVDBFetchRow then gives -2; a PostgreSQL statement still running is
 * cancelled), bulk loads (nothing of them is loaded; their later calls
 * give -1) and prepared statements (finalized, on PostgreSQL deallocated
 * on the server; DRAVDBStatementExecute then gives -1 and
 * DRAVDBStatementFree, from any thread, touches no connection).  Then a
 * transaction left open (or failed) is rolled back.  The session's own
 * state that statements set stays with the connection, as in other pools
 * (settings, SET ROLE, temporary tables, advisory locks, PREPARE; SQLite
 * PRAGMAs and ATTACH): undo it before the release (PostgreSQL: DISCARD
 * ALL) when leases must not see it.  The lease's notice handler goes
 * (libpq's default again), and so do the notifications it did not take;
 * when there were any, or the lease waited for notifications, its
 * LISTENs end too (UNLISTEN *).  A connection found broken, or older than
 * the maximum lifetime, is closed.  Nothing is sent to the server beyond
 * what the cleaning needs.  A handle that is not out from this pool is
 * ignored.  Thread-safe.
 */
DRAVDB_API void DRAVDBPoolRelease(DRAVDBPool *pool, DRAVDBHandle *db);
/*
 * Runs fn(db, ctx) inside a transaction begun with flags, on a connection
 * of the pool, and commits.  fn returns 0 to commit, 1 to roll back on
 * purpose (no retry), -1 when a call failed.  What may succeed on another
 * try is tried again, on a fresh lease, after a pause that doubles from
 * about 10 ms to about 1 s (each with jitter), until deadline_ms has
 * passed; the acquire inside waits at most the time left:
 *   - a failed acquire or connect that DRAVDBConnectErrorRetryable calls
 *     retryable (a server not reached or restarting, no connection free
 *     in time);
 *   - fn's -1, a failed begin and a failed commit, by the handle's last
 *     failure: retryable (DRAVDBErrorRetryable: a serialization failure
 *     40001, SQLite's busy file, a deadlock 40P01, a connection lost
 *     before the commit was sent) runs the transaction again, anything
 *     else (a unique violation 23505, a missing table) rolls back and
 *     gives up at once.
 * A connection lost while the COMMIT was on its way is never run again:
 * the transaction may have committed, and the call says it is in doubt.
 * On SQLite the transaction begins IMMEDIATE unless flags hold READ_ONLY
 * or EXCLUSIVE, so that a busy file is met, and waited out, at the begin
 * rather than at the first write.  DRAVDB_TX_ATTEMPTS(n) in flags (n 1 to
 * 255) stops after n runs at most, also within the deadline.
 * 0 committed; 1 rolled back by fn; -1 failed (not retryable, or out of
 * time or attempts); -2 in doubt (may have committed).  On -1 and -2 the
 * last failure's text, SQLSTATE and retryable flag are in
 * DRAVDBConnectErrorGet, DRAVDBConnectErrorSQLState and
 * DRAVDBConnectErrorRetryable (the thread's last connect or pool
 * transaction); a NULL pool or fn, a deadline below 0 or flags that
 * DRAVDBTransBeginWith refuses give -1 with the reason there (HY009,
 * HY024) and run nothing.  fn may not release db nor keep it after it
 * returns.  Thread-safe, as DRAVDBPoolAcquire.
 */
#define DRAVDB_TX_ATTEMPTS(n) (((n)&0xff) << 16)
DRAVDB_API int DRAVDBPoolTransaction(DRAVDBPool *pool, int flags, int deadline_ms,
                                     int (*fn)(DRAVDBHandle *db, void *ctx), void *ctx);
/* How long a connection may rest before an acquire checks that it answers
 * (default 1000 ms; 0 checks every time).  Rests and lifetimes are timed
 * by the system's coarse monotonic clock, to its tick (a few ms).  0, or
 * -1 for a NULL pool or ms below 0. */
DRAVDB_API int DRAVDBPoolSetIdleCheck(DRAVDBPool *pool, int ms);
/* How long a connection may live (0, the default: unlimited).  Older ones
 * are closed when they are given back or about to be handed out (those
 * that go round a host list, see DRAVDBPoolAcquire, only then, and the
 * acquire opens the replacement at once, so that their number stays);
 * each connection lives between 90 and 100 % of ms, so that those opened
 * together do not all close together.  0, or -1 for a NULL pool or ms
 * below 0. */
DRAVDB_API int DRAVDBPoolSetMaxLifetime(DRAVDBPool *pool, int ms);
/* check(db, ctx) is called before every hand-out of a connection, in the
 * acquiring thread, without the pool's lock (it may use db, and may take
 * its time): 0 accepts the connection; any other value refuses it, and it
 * is closed and another one taken, 10 ms later, until the acquire's
 * timeout.  NULL removes the validator.  An acquire under way may still
 * call the validator it began with: keep ctx valid until such acquires
 * have returned (set it before the pool is shared).  0, or -1 for a NULL
 * pool. */
DRAVDB_API int DRAVDBPoolSetValidator(DRAVDBPool *pool, int (*check)(DRAVDBHandle *db, void *ctx), void *ctx);
/* The statement cache (DRAVDBSetStatementCache) of every connection of
 * the pool, set on each as it is handed out; each connection keeps its
 * cache across leases, so that the statements one lease ran serve the
 * next.  Off (0) by default.  0, or -1 for a NULL pool or a capacity
 * below 0 or above 1048576. */
DRAVDB_API int DRAVDBPoolSetStatementCache(DRAVDBPool *pool, int capacity);
/* Closes the resting connections; handles still out are closed when they
 * are released, and the pool goes with the last.  As with free(), the
 * pool pointer must not be used afterwards, except to release the handles
 * still out: not for DRAVDBPoolAcquire nor the setters (the pool may be
 * gone at once).  NULL is ignored. */
DRAVDB_API void DRAVDBPoolDestroy(DRAVDBPool *pool);

/* ---- Escaping and quoting --------------------------------------------- */

/* By handle: a database handle, or a result handle for the connection that
 * made it.  Results, output room and log lines are those of the engine's
 * functions below, except that PostgreSQL escapes for the handle's own
 * connection (its client encoding and standard_conforming_strings, read at
 * the call; for a result, when the result was made) rather than libpq's
 * last connection: a value that ends inside a character of that encoding,
 * or holds a byte sequence that is not UTF-8 where that is the encoding,
 * is refused (-1, NULL).  A NULL handle: Backslash 0, String 0, Condition
 * -1, StrAlloc NULL; nothing written.  The StrAlloc string is freed with
 * free(). */
DRAVDB_API int DRAVDBEscapeBackslashEX(DRAVDBHandle *db, char *out, int size, const char *in);
DRAVDB_API int DRAVDBEscapeStringEX(DRAVDBHandle *db, char *out, int size, const char *in, int length);
DRAVDB_API int EscapeConditionEX(DRAVDBHandle *db, const char *in, char *out);
DRAVDB_API char *DRAVDBEscapeStrAllocEX(DRAVDBHandle *db, const char *in);
/* name as a quoted identifier: "name" with every " doubled; on PostgreSQL
 * by handle through PQescapeIdentifier (the connection's encoding), by type
 * without a connection.  A new string (free it), or NULL for a NULL name or
 * db, an unknown type or without memory.  DRAVDBQuoteIdentifierEX2, by
 * type, is a legacy interface, as the connection-free escapers below are:
 * prefer DRAVDBQuoteIdentifierEX. */
DRAVDB_API char *DRAVDBQuoteIdentifierEX(DRAVDBHandle *db, const char *name);
DRAVDB_API char *DRAVDBQuoteIdentifierEX2(int dbtype, const char *name);

/* PQescapeBytea / PQunescapeBytea; release the result with DRAVDBFreemem. */
DRAVDB_API unsigned char *DRAVDBBlogEncode(const unsigned char *from, size_t length, size_t *outlength);
DRAVDB_API unsigned char *DRAVDBBlogDecode(const unsigned char *text, size_t *outlength);
DRAVDB_API void DRAVDBFreemem(void *ptr);

/*
 * Legacy interfaces: the connection-free escapers.  They are kept for the
 * programs written against them; their use is not recommended.  Without a
 * connection, PostgreSQL escaping follows the settings of libpq's last
 * connection, which need not be those of the connection that runs the
 * text.  Prefer bound values (DRAVDBExecuteParams), or the
 * connection-aware ...EX call above.  The engines' own escapers
 * (SQLITEEscape..., PGSQLEscapeString, DRAVDBEscapeString,
 * DRAVDBEscapeStrAlloc, EscapeCondition, DRAVDBEscapeBackslash) are legacy
 * interfaces in the same way; they are in the last section.
 */

/* By database type (0 SQLite, 1 PostgreSQL), without a connection:
 * PostgreSQL escaping follows libpq's process-wide settings, those of the
 * last connection made.  Any other type: Backslash 0, String -1,
 * Condition 0, StrAlloc NULL; nothing written. */
DRAVDB_API int DRAVDBEscapeBackslashEX2(int dbtype, char *out, int size, const char *in);
DRAVDB_API int DRAVDBEscapeStringEX2(int dbtype, char *out, int size, const char *in, int length);
DRAVDB_API int EscapeConditionEX2(int dbtype, const char *in, char *out);
DRAVDB_API char *DRAVDBEscapeStrAllocEX2(int dbtype, const char *in);

/* ---- Parameter templates ----------------------------------------------- */

/* The tags: "@DRAV:VAR", "@DRAV:LVAR", "@DRAV:INT", "@DRAV:LLINT", "@DRAV:NEVAR". */
DRAVDB_API extern const char *const grgDravParamList[5];

/* The number of tags in tmpl, found as the expanders find them, and the
 * first size of them in tags (when not NULL) as indexes into
 * grgDravParamList, in template order: what each value of the template
 * must be.  -1 for a NULL template. */
DRAVDB_API int DRAVDBTemplateTags(const char *tmpl, int *tags, int size);

/* One value of DRAVDBExpandTemplate: text for VAR, LVAR and NEVAR (NULL
 * inserts nothing), number for INT and LLINT. */
typedef struct DRAVDBTemplateValue {
    const char *text;
    long long number;
} DRAVDBTemplateValue;

/*
 * tmpl expanded like DRAVDBEscapeStringEX3, with count values in tag order,
 * escaped for db's own connection (PostgreSQL: its encoding and string
 * setting).  A new string (free it), or NULL with the reason in
 * DRAVDBErrorGet(db): when count is not the number of tags, an INT value
 * does not fit an int, a value ends inside a character of the connection's
 * encoding (or is not valid UTF-8 where that is the encoding), or without
 * memory.  NULL without a reason for a NULL or
 * closed db.
 */
DRAVDB_API char *DRAVDBExpandTemplate(DRAVDBHandle *db, const char *tmpl, int count, const DRAVDBTemplateValue *values);
/* The same for a database type without a connection (PostgreSQL escaping
 * then follows libpq's last connection, as DRAVDBEscapeStringEX3's does).
 * NULL, without a reason, for any failure above or an unknown type. */
DRAVDB_API char *DRAVDBExpandTemplateEX2(int dbtype, const char *tmpl, int count, const DRAVDBTemplateValue *values);

/* Grow *buffer to 2 * needed bytes; preserve == 1 keeps the first size
 * bytes.  2 * needed, 0 when realloc fails, -1 for bad arguments. */
DRAVDB_API int ExpendBufSize(char **buffer, int size, int needed, int preserve);
/* Expand tmpl for dbtype with one value per tag (char *, int or long long),
 * escaped without a connection.  A new string (free it), or NULL for a
 * null template, an unknown type (no value read) or without memory.  The
 * values' number and types cannot be checked: DRAVDBExpandTemplate can.
 * A legacy interface, kept for the programs written against it: prefer
 * bound values (DRAVDBExecuteParams), or DRAVDBExpandTemplate. */
DRAVDB_API char *DRAVDBEscapeStringEX3(int dbtype, const char *tmpl, ...);

/* ======================================================================
 * Not for ordinary use: the engines' own entry points.
 *
 * Each engine's functions behind the uniform calls above, its operation
 * table and its persistent connection.  They work on the engine's own
 * connection records and results (void *conn, void *res), not on dravdb
 * handles, and tie a program to one engine.  They stay exported for the
 * programs written against them; new code uses the DRAVDB... calls above.
 * The escapers among them are legacy interfaces, as the connection-free
 * escapers are (see the escaping section).
 * ====================================================================== */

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

/* Fill a table with the SQLite (PostgreSQL) functions; NULL is ignored. */
DRAVDB_API void SQLITEInit(DRAVDBBackendOps *ops);
DRAVDB_API void PGSQLInit(DRAVDBBackendOps *ops);

/* ---- The SQLite backend (not for ordinary use) ------------------------ */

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
DRAVDB_API int SQLITEFieldIndex(void *res, const char *name);

/* Stubs: SQLite has no bytea text form. */
DRAVDB_API unsigned char *SQLITEBlogEncode(const unsigned char *from, size_t length, size_t *outlength);
DRAVDB_API unsigned char *SQLITEBlogDecode(const unsigned char *text, size_t *outlength);
DRAVDB_API void *SQLITEFreemem(void *ptr);

/* Legacy interfaces: prefer bound values (DRAVDBExecuteParams) or the
 * connection-aware ...EX calls. */

/* Single quotes doubled, cut to size - 1 bytes (never inside a doubled
 * pair); length is ignored.  Bytes written, or -1 without memory. */
DRAVDB_API int SQLITEEscapeString(char *out, int size, const char *in, int length);
/* Escape the text between the first and last quote; out needs
 * 2 * strlen(in) + 1 bytes.  0, strlen(in) when nothing is escaped, or -1. */
DRAVDB_API int SQLITEEscapeCondition(const char *in, char *out);
/* New escaped string in 2 * strlen(in) + 1 zeroed bytes (free it), or NULL
 * for NULL, without memory or when the escaping fails. */
DRAVDB_API char *SQLITEEscapeStrAlloc(const char *in);
/* LIKE escape: '\' doubled, '\' before '%' and '_'.  size must be at least
 * 2 * strlen(in) + 1.  Returns the count, 0 when refused. */
DRAVDB_API int SQLITEEscapeBackslash(char *out, int size, const char *in);
/* DRAVDBEscapeStringEX3 for SQLite, reading the values from ap, which the
 * caller has started and ends.  A legacy interface: prefer bound values
 * (DRAVDBExecuteParams), or DRAVDBExpandTemplate. */
DRAVDB_API char *SQLITEEscapeStringEX3(const char *tmpl, va_list ap);

/* ---- The PostgreSQL backend (not for ordinary use) -------------------- */

/* The persistent PostgreSQL connection, or NULL. */
DRAVDB_API extern struct pg_conn *gpPGSQLDBConnect;

/* Connect as PQsetdbLogin does (polled, so that a failure has its
 * SQLSTATE); user and dbname are required (not NULL; an empty user lets
 * libpq choose, PGUSER or the login name, as for every empty argument).
 * PGconn or NULL. */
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
DRAVDB_API int PGSQLFieldIndex(void *res, const char *name);

/* Legacy interfaces, escaping as libpq's last connection was set up:
 * prefer bound values (DRAVDBExecuteParams) or the connection-aware ...EX
 * calls, which escape for the handle's own connection. */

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
/* DRAVDBEscapeStringEX3 for PostgreSQL, reading the values from ap, which
 * the caller has started and ends.  A legacy interface: prefer bound
 * values (DRAVDBExecuteParams), or DRAVDBExpandTemplate. */
DRAVDB_API char *PGSQLEscapeStringEX3(const char *tmpl, va_list ap);

DRAVDB_END_DECLS

#endif /* DRAVDB_H */
