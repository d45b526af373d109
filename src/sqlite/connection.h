/* SPDX-License-Identifier: MIT */
/*
 * What the SQLite backend's files share about a connection record beyond
 * its layout (sqlite.cpp): how its path is kept, how the reason of a
 * failure is kept on it, and how what hangs on it lets go of the engine
 * before it closes.  Every call of the backend goes through these, so
 * that each rule is written once.
 */
#ifndef DRAVDB_SQLITE_CONNECTION_H
#define DRAVDB_SQLITE_CONNECTION_H

#include <sqlite3.h>

#include "common/statement_cache.h"
#include "records.h"

namespace dravdb::sqlite {

/* The backend connection a handle holds. */
inline SQLITEConnection *as_record(void *conn) { return static_cast<SQLITEConnection *>(conn); }

/* Copies path into the zeroed record as every connect keeps it: cut to
 * 1022 bytes, the record marked when it was cut. */
void keep_path(SQLITEConnection *rec, const char *path);

/* Drops the library's own reason: ErrorGet gives the engine's text again. */
void clear_reason(SQLITEConnection *rec);
/*
 * The start of every call that runs SQL on the connection: false, with the
 * holder's reason and SQLSTATE 55000, while a result stream or a bulk load
 * holds it (common/holding.h); otherwise the reason is cleared and true.
 */
bool take_connection(SQLITEConnection *rec);
/* Makes a copy of text the reason ErrorGet gives until the next call (a
 * fixed "out of memory" when the copy cannot be made). */
void set_reason(SQLITEConnection *rec, const char *text);
/* The same for a reason formatted as printf formats it. */
[[gnu::format(printf, 2, 3)]] void reason(SQLITEConnection *rec, const char *fmt, ...);
/* The engine's text for its last failure, kept on the record with its
 * SQLSTATE: the calls that make further engine calls after a failure
 * (reset, savepoints) would replace the engine's own copy. */
void engine_reason(SQLITEConnection *rec);

/* The SQLSTATE of the engine's last failure on the connection (SQLite's
 * result code in PostgreSQL's classes), "" after a success; a literal. */
const char *engine_sqlstate(sqlite3 *db);
/* The SQLSTATE that DRAVDBErrorSQLState gives for the reason now kept
 * (set_reason keeps the general HY000). */
void set_reason_state(SQLITEConnection *rec, const char *state);

/* Makes text the thread's connect error for an open that returned rc:
 * 40001 and retryable when another connection held the file (busy,
 * locked), HY001 without memory, else 08001: a file that cannot be opened
 * as asked stays so. */
void open_failed(int rc, const char *text);

/* Makes every statement, stream and bulk load of the connection release
 * its engine side; the connection's close calls it before sqlite3_close,
 * which fails while any statement is left, and a pool's release through
 * the database calls' end_attached. */
void release_attachments(SQLITEConnection *rec);

/* A compiled statement of the statement cache (cache.cpp). */
struct Kept {
    sqlite3_stmt *stmt;  /* compiled with SQLITE_PREPARE_PERSISTENT */
    int count;           /* sqlite3_bind_parameter_count */
    int n;               /* the text's highest $n */
    int *numbers;        /* per SQLite index - 1: the value it takes; its columns in the same block */
    KeptColumns columns; /* its columns' types and names */
};

/* The statement cache of a connection. */
struct LiteCache : StatementCache<Kept> {};

/* The cached statement of sql, with *status 1 (reset, no binding kept);
 * null with *status 0 where the text is not cached (a PRAGMA, COPY), or
 * -1 where the call fails (the reason set: a wrong count, a text the
 * engine refuses).  The connection's cache must be on. */
const Kept *cached_statement(SQLITEConnection *rec, const char *sql, int nparams, int *status);
/* Finalizes every statement of the cache and ends it; before the close. */
void drop_cache(SQLITEConnection *rec) noexcept;

}  // namespace dravdb::sqlite

#endif
