/*
 * The seam between the SQLite backend and its result-table builder (see
 * table.cpp for why the builder exists).
 */
#ifndef DRAVDB_SQLITE_TABLE_H
#define DRAVDB_SQLITE_TABLE_H

#include <sqlite3.h>

#include "records.h"

namespace dravdb::sqlite {

/*
 * Runs every statement of sql on db and, when result is not null, fills it
 * with the table that sqlite3_get_table would have made, cut to size, with
 * room for the by-name index when that can be had.  Returns 0, or -1 with
 * the engine's error state as sqlite3_get_table leaves it (the builder's
 * own lack of memory reads "query aborted").  result must be zeroed; on
 * failure it holds nothing to release.
 */
int build_table(sqlite3 *db, const char *sql, SqliteResult *result);

/* Releases what build_table() put into result (not result itself). */
void release_table(SqliteResult *result);

}  // namespace dravdb::sqlite

#endif
