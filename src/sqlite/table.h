/* SPDX-License-Identifier: MIT */
/*
 * The seam between the SQLite backend and its result-table builder (see
 * table.cpp for why the builder exists).
 */
#ifndef DRAVDB_SQLITE_TABLE_H
#define DRAVDB_SQLITE_TABLE_H

#include <sqlite3.h>

#include <cstddef>

#include "records.h"

namespace dravdb::sqlite {

/*
 * The connection's mutex, held while a whole text or statement is read,
 * as sqlite3_exec holds it, or while a prepared statement is bound,
 * stepped and reset: every engine call inside takes it again, which for a
 * mutex already held by the thread costs a count and no atomic operation
 * (each call would otherwise pay two).  Null (and nothing to do) when the
 * engine was built without one.
 */
class HeldMutex {
public:
    explicit HeldMutex(sqlite3 *db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
    ~HeldMutex() { sqlite3_mutex_leave(mutex_); }
    HeldMutex(const HeldMutex &) = delete;
    HeldMutex &operator=(const HeldMutex &) = delete;

private:
    sqlite3_mutex *mutex_;
};

/* What build_table() and build_from_statement() return besides 0. */
constexpr int kEngineFailed = -1;    /* the engine failed: its error state tells why */
constexpr int kBuilderNoMemory = -2; /* the builder ran out of memory; the engine's state is not about it */

/*
 * Runs every statement of sql on db as sqlite3_get_table runs them and,
 * when result is not null, fills it with the table that sqlite3_get_table
 * would have made, cut to size, with room for the by-name index when that
 * can be had.  Returns 0, kEngineFailed with the engine's error state as
 * sqlite3_get_table leaves it, or kBuilderNoMemory.  setting is the
 * connection's: the builder notes there the statements that name it and
 * reads it through its reader (made here when first needed).  result must
 * be zeroed; on failure it holds nothing to release.
 */
int build_table(sqlite3 *db, EmptyAnswers *setting, const char *sql, SqliteResult *result);

/* Notes in setting whether st names the empty_result_callbacks setting:
 * every statement prepared on the connection goes through here. */
void watch_setting(EmptyAnswers *setting, sqlite3_stmt *st);

/* What follows the NUL after a value's bytes in a result of
 * build_from_statement(). */
constexpr char kValueEnds = 0;   /* nothing */
constexpr char kRealFollows = 1; /* the REAL value as the engine holds it: a double's bytes, unaligned */

/*
 * Steps the prepared statement st to its end and, when result is not null,
 * fills it with the same layout as build_table(): the header row of column
 * names (also when no row comes), then the rows; every entry's byte count
 * in result->lengths, so that a BLOB holding NULs is kept whole (its bytes,
 * then one NUL, then kValueEnds, or kRealFollows and the double).  The
 * columns' types are those that declared holds, per column, when it is not
 * null (a prepared statement keeps what read_declared() gave it), else the
 * engine is asked.  Returns 0, kEngineFailed or kBuilderNoMemory; result
 * must be zeroed and holds nothing to release on failure.  The caller
 * resets st.
 */
int build_from_statement(sqlite3_stmt *st, SqliteResult *result, const unsigned char *declared = nullptr);

/*
 * The same, into a new record (*out, released as a result is) that holds
 * the header and a row of at most one in one block with it, the point
 * query's result, and the rest through the builder.  kept, when not null,
 * is what st's columns were when it was compiled: their declared types and
 * names are taken from it while the engine has not prepared st again;
 * null: the engine is asked.  0, kEngineFailed or kBuilderNoMemory,
 * nothing to release on failure.  The caller resets st.
 */
int build_stepped(sqlite3_stmt *st, SqliteResult **out, const KeptColumns *kept);

/* The bytes keep_columns() lays st's columns out in (*room); false when
 * the engine has no memory for a name. */
bool kept_columns_room(sqlite3_stmt *st, std::size_t *room);
/* st's columns laid out at `at` (kept_columns_room() bytes, aligned for an
 * int), read now. */
KeptColumns keep_columns(sqlite3_stmt *st, void *at);

/* For each of the count columns of st, the type its declared type names
 * (value_of_declared(), kByValue as its byte), into out. */
void read_declared(sqlite3_stmt *st, int count, unsigned char *out);

/* Points the field at row, column of a result of build_from_statement()
 * (both in range) at text: n bytes laid out as its values are (the bytes,
 * a NUL, kValueEnds), which outlive the result (a literal).  For a value
 * that the backend writes itself. */
void set_field(SqliteResult *result, int row, int column, const char *text, int n);

/* Releases what build_table() or build_from_statement() put into result
 * (not result itself). */
void release_table(SqliteResult *result);

}  // namespace dravdb::sqlite

#endif
