/*
 * What the SQLite backend's files share about a connection record beyond
 * its layout: how its path is kept, how the reason of a failure is kept
 * on it, how its attachments let go of the engine before it closes, and
 * SQLite's rule for finding a column by name.  The connects and the plain
 * statements (sqlite.cpp) and the bound-parameter calls (statement.cpp,
 * uri.cpp) go through these, so that each rule is written once.
 */
#ifndef DRAVDB_SQLITE_CONNECTION_H
#define DRAVDB_SQLITE_CONNECTION_H

#include <cstdint>

#include "common/column_index.h"
#include "records.h"

namespace dravdb::sqlite {

/* Copies path into the zeroed record as every connect keeps it: cut to
 * 1022 bytes, the record marked when it was cut. */
void keep_path(SQLITEConnection *rec, const char *path);

/* Drops the library's own reason: ErrorGet gives the engine's text again. */
void clear_reason(SQLITEConnection *rec);
/* Makes a copy of text the reason ErrorGet gives until the next call (a
 * fixed "out of memory" when the copy cannot be made). */
void set_reason(SQLITEConnection *rec, const char *text);

/* The SQLSTATE of the engine's last failure on the connection (SQLite's
 * result code in PostgreSQL's classes), "" after a success; a literal. */
const char *engine_sqlstate(sqlite3 *db);
/* The SQLSTATE that DRAVDBErrorSQLState gives for the reason now kept
 * (set_reason keeps the general HY000). */
void set_reason_state(SQLITEConnection *rec, const char *state);

/* Makes every statement, stream and bulk load of the connection release
 * its engine side (statement.cpp); the connection's close calls it before
 * sqlite3_close, which fails while any statement is left, and a pool's
 * release through its database calls' end_attached. */
void release_attachments(SQLITEConnection *rec);

/* A column lookup by SQLite's rule (names equal as strcasecmp has them,
 * the last of equal names wins) over `columns` names: through an index
 * built in `room` (ColumnIndex::ints(columns) ints) on the first call and
 * again when the locale's case folding changed, or by a scan when room is
 * null or there is no folding table to build with.  *fold and *index are
 * the caller's, kept between calls (*fold null: not built). */
int find_name(const char *const *names, int columns, int *room, const std::int32_t **fold, ColumnIndex *index,
              const char *name);

}  // namespace dravdb::sqlite

#endif
