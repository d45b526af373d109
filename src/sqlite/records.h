/* SPDX-License-Identifier: MIT */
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

#include "engines.h"
#include "common/attachments.h"
#include "common/column_index.h"
#include "common/holding.h"
#include "dravdb.h"

namespace dravdb::sqlite {

/*
 * The connection's empty_result_callbacks setting (a legacy PRAGMA), which
 * sqlite3_exec honours and so the result tables do.  It is off when the
 * library opens a connection; only once a statement naming it has been
 * prepared on the connection does the builder read it, where it matters.
 */
struct EmptyAnswers {
    bool named;           /* a statement naming the setting was prepared here */
    sqlite3_stmt *reader; /* PRAGMA empty_result_callbacks, made on the first read; finalized before the close */
};

struct LiteCache; /* a connection's statement cache (cache.cpp) */

}  // namespace dravdb::sqlite

/* One open SQLite database; handed to callers as the backend connection. */
struct SQLITEConnection {
    char path[1024];                 /* the path given at open, cut to 1022 bytes; last byte never written */
    sqlite3 *database;               /* the engine's connection; open in every record a caller sees */
    bool path_cut;                   /* the path was longer than the copy: the persistent reuse test never matches it */
    char *error;                     /* the library's own reason for the last failure, or null: then the engine's */
    const char *error_state;         /* the SQLSTATE of that reason */
    dravdb::AttachmentList attached; /* statements, streams and bulk loads that hold engine state of it */
    dravdb::Hold hold;               /* the stream or bulk load in the middle of its statement, if any */
    dravdb::sqlite::EmptyAnswers empty_answers; /* what the result tables know of a legacy setting */
    bool query_only;                  /* PRAGMA query_only turned on by a read-only begin, until its transaction ends */
    dravdb::sqlite::LiteCache *cache; /* the statement cache, or null while it is off */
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
    char **table;                     /* header row, then the data rows; null when there are no entries */
    int cursor;                       /* the row the next FetchRow hands out */
    int rows;                         /* data rows, header excluded */
    int columns;                      /* columns; 0 when the engine saw no row */
    dravdb::sqlite::TextChunk *texts; /* the blocks the table's texts live in */
    int *index_room;                  /* room for the by-name index after the entries, or null: names are scanned */
    const std::int32_t *index_fold;   /* the case folding the index was built with; null: not built */
    dravdb::ColumnIndex index;        /* the by-name index, once built */
    int *lengths;                     /* per table entry its byte count, or null: every entry is text up to its NUL */
    const unsigned char *types;       /* per column its DRAVDB_VALUE_ code, in the text blocks; null without columns */
    bool one_block;                   /* table, lengths and texts live in the record's own block (texts null) */
};

static_assert(std::is_standard_layout_v<SqliteResult>);
static_assert(offsetof(SqliteResult, table) == 0 && offsetof(SqliteResult, cursor) == sizeof(char **) &&
                  offsetof(SqliteResult, columns) == sizeof(char **) + 2 * sizeof(int),
              "table, cursor, row count, column count, in that order");

namespace dravdb::sqlite {

/* The names of a statement's columns as a result's header holds them. */
struct ColumnNames {
    const char *texts;  /* every name and its NUL, one after another */
    const int *lengths; /* per column its name's byte count */
    std::size_t bytes;  /* of texts */
};

/* What a compiled statement's columns were, read once (keep_columns(),
 * table.h): it holds while the engine has not prepared the statement
 * again (a schema change). */
struct KeptColumns {
    const unsigned char *declared; /* per column the type its declared type names */
    int columns;                   /* sqlite3_column_count then */
    int reprepares;                /* the engine's count of its new prepares then */
    ColumnNames names;             /* the columns' names then */
};

/* A prepared statement: the common head, then the engine's statement. */
struct Statement {
    DRAVDBStatement head;    /* ops, engine, n, backend connection (null once it closed) */
    dravdb::Attachment link; /* in the connection's list while it is open */
    sqlite3_stmt *stmt;      /* null once the connection closed */
    int count;               /* sqlite3_bind_parameter_count */
    int *numbers;            /* per SQLite index - 1: the value it takes (its $n - 1); in the same block */
    KeptColumns columns;     /* its columns' types and names; in the same block */
};

static_assert(std::is_standard_layout_v<Statement>);
static_assert(offsetof(Statement, head) == 0, "the common head comes first");

/* A result stream: one statement, stepped a row per FetchRow. */
struct Stream {
    SQLITEConnection *rec;          /* the connection; null once it closed */
    dravdb::Attachment link;        /* in the connection's list while it is open */
    sqlite3_stmt *stmt;             /* null once the connection closed */
    int columns;                    /* sqlite3_column_count */
    int row;                        /* the index of the current row; -1 before the first and after the end */
    int rows;                       /* rows handed out so far */
    bool pending;                   /* the statement already stands on a row that no FetchRow handed out */
    bool exhausted;                 /* the statement reached its end before any FetchRow asked */
    bool ended;                     /* FetchRow said -1 (the end, rows counted) */
    bool failed;                    /* the statement failed part-way, or the connection closed: -2 */
    bool borrowed;                  /* stmt is the statement cache's: reset when done with, never finalized */
    const char **names;             /* per column a copy of sqlite3_column_name; in the same block */
    const unsigned char *types;     /* per column its DRAVDB_VALUE_ code, by the first row; in the same block */
    const char **texts;             /* per column the current row's text, where seen says it was read */
    unsigned char *seen;            /* per column what the current row's field told (stream.cpp), then one byte more */
    int *index_room;                /* room for the by-name index; in the same block */
    const std::int32_t *index_fold; /* the case folding the index was built with; null: not built */
    dravdb::ColumnIndex index;      /* the by-name index, once built */
};

static_assert(std::is_standard_layout_v<Stream>);

/* A value of a bulk load's row that waits for the rows after it
 * (bulk.cpp). */
struct BulkCell {
    long long value;    /* the integer, or where the bytes begin in Bulk::bytes */
    int length;         /* the bytes' count */
    unsigned char kind; /* bulk.cpp's CellKind */
};

/* A bulk load: prepared INSERTs inside a savepoint, or inside a
 * transaction of its own when none was open, a row at a time or many rows
 * in one statement. */
struct Bulk {
    DRAVDBBulk head;             /* ops, backend connection (null once it closed) */
    dravdb::Attachment link;     /* in the connection's list while it is open */
    sqlite3_stmt *insert;        /* one row; null once the load failed or the connection closed */
    sqlite3_stmt *batch;         /* batch_rows rows in one statement; null without one */
    sqlite3_stmt *rollback_to;   /* ROLLBACK TO its savepoint (ROLLBACK), prepared at the start; null once closed */
    sqlite3_stmt *release;       /* RELEASE of its savepoint (COMMIT), likewise */
    sqlite3_stmt *batch_begin;   /* the savepoint around one run of batch, its RELEASE and ROLLBACK TO */
    sqlite3_stmt *batch_release; /* (all three null without batch) */
    sqlite3_stmt *batch_undo;
    int columns;              /* values per row */
    int batch_rows;           /* rows per run of batch */
    int waiting;              /* rows taken and not inserted yet, in cells */
    long long rows;           /* rows taken: inserted, or waiting */
    long long failed_row;     /* the row that failed, counted from 1; 0: none */
    const char *failed_state; /* the SQLSTATE of that failure */
    char *reason;             /* the failed row's reason, for every later call; or null */
    bool own_transaction;     /* begun outside a transaction: BEGIN IMMEDIATE, then COMMIT or ROLLBACK */
    bool batch_tried;         /* batch was asked for (made when rows first fill it; null: not to be had) */
    BulkCell *cells;          /* batch_rows x columns, the waiting rows' values; in the same block */
    unsigned char *integers;  /* per column, whether an integer's text binds as the integer; in the same block */
    const char *table;        /* copies of the table's and the columns' names, for batch; in the same block */
    const char **names;
    char *bytes;      /* the waiting rows' texts and BLOBs (malloc) */
    std::size_t used; /* bytes used of them */
    std::size_t room; /* bytes allocated */
};

static_assert(std::is_standard_layout_v<Bulk>);
static_assert(offsetof(Bulk, head) == 0, "the common head comes first");

}  // namespace dravdb::sqlite

#endif
