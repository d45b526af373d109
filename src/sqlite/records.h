/*
 * The SQLite backend's records: the connection record that a database
 * handle of the SQLite engine carries, and the result record of a
 * statement.  Private to the library; the tests include this header to look
 * at what the backend keeps rather than mirror the layouts.
 */
#ifndef DRAVDB_SQLITE_RECORDS_H
#define DRAVDB_SQLITE_RECORDS_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/column_index.h"
#include "dravdb.h"

/* One open SQLite database; handed to callers as the backend connection. */
struct SQLITEConnection {
    char path[1024];     /* the path given at open, cut to 1022 bytes; last byte never written */
    sqlite3 *database;   /* the engine's connection; open in every record a caller sees */
    bool path_cut;       /* the path was longer than the copy: the persistent reuse test never matches it */
    char *error;         /* the library's own reason for the last failure, or null: then the engine's */
    const char *error_state; /* the SQLSTATE of that reason */
};

static_assert(std::is_standard_layout_v<SQLITEConnection>);
static_assert(offsetof(SQLITEConnection, database) == 1024, "path comes first, then the engine handle");

namespace dravdb::sqlite {

/*
 * A block of value texts.  Texts never move once copied, so the table can
 * point at them straight away; the blocks of one result form a list, newest
 * first, that the result owns.
 */
struct TextChunk {
    TextChunk *next; /* the block made before this one */
    /* the texts follow */
};

}  // namespace dravdb::sqlite

/* One statement text's answer, with the cursor that FetchRow walks. */
struct SqliteResult {
    char **table;     /* header row, then the data rows; null when there are no entries */
    int cursor;       /* the row the next FetchRow hands out */
    int rows;         /* data rows, header excluded */
    int columns;      /* columns; 0 when the engine saw no row */
    dravdb::sqlite::TextChunk *texts; /* the blocks the table's texts live in */
    int *index_room;  /* room for the by-name index after the entries, or null: names are scanned */
    const std::int32_t *index_fold;   /* the case folding the index was built with; null: not built */
    dravdb::ColumnIndex index;        /* the by-name index, once built */
};

static_assert(std::is_standard_layout_v<SqliteResult>);
static_assert(offsetof(SqliteResult, table) == 0 && offsetof(SqliteResult, cursor) == sizeof(char **) &&
                  offsetof(SqliteResult, columns) == sizeof(char **) + 2 * sizeof(int),
              "table, cursor, row count, column count, in that order");

#endif
