/* SPDX-License-Identifier: MIT */
/*
 * What the SQLite backend's calls with bound values share
 * (placeholders.cpp): a text compiled as its one statement, its
 * parameters checked to be $1 ... $n, and the values bound to them.
 */
#ifndef DRAVDB_SQLITE_PLACEHOLDERS_H
#define DRAVDB_SQLITE_PLACEHOLDERS_H

#include <sqlite3.h>

#include <cstddef>
#include <memory>

#include "records.h"

namespace dravdb::sqlite {

struct StatementFinalize {
    void operator()(sqlite3_stmt *st) const noexcept { sqlite3_finalize(st); }
};
using owned_stmt = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

/*
 * Prepares the one statement of sql into *out.  Lone semicolons and
 * comments before it are skipped, as sqlite3_exec skips them; after it
 * only blanks, comments and semicolons may follow, which is told before
 * anything is prepared (a PRAGMA acts when it is prepared) and checked
 * again against the engine's own end of the statement.  0, or -1 with
 * the reason: kEngineRefused (below -1) where the engine refused to
 * compile it, -1 where the library refused the text.
 */
constexpr int kEngineRefused = -2;
int compile(SQLITEConnection *rec, const char *sql, unsigned flags, owned_stmt *out);

/* compile for a statement that is kept (prepared, or in the statement
 * cache), with its parameter count and the bytes that its kept columns
 * take (kept_columns_room).  0, or -1 with the reason. */
int compile_to_keep(SQLITEConnection *rec, const char *sql, owned_stmt *out, int *count, std::size_t *room);

/* What compile tells of a text before the engine sees it: 0 when it holds
 * exactly one statement, else -1 with the reason. */
int check_one_statement(SQLITEConnection *rec, const char *sql);

/*
 * Checks that every parameter of st is $1 ... $n and finds n, the highest
 * number; numbers (when not null) gets, for each SQLite index, the value
 * (number - 1) it binds.  0, or -1 with the reason.
 */
int check_parameters(SQLITEConnection *rec, sqlite3_stmt *st, int *numbers, int *n);

/* 0 when nparams is the statement's n, else -1 with both numbers. */
int check_count(SQLITEConnection *rec, int n, int nparams);

/* One value as the contract reads it: NULL is SQL NULL; a length of 0 or
 * more makes it that many bytes of BLOB; a negative length, or none, text
 * up to its NUL.  The engine's result code. */
inline int bind_value(sqlite3_stmt *st, int index, const char *value, int length, sqlite3_destructor_type life) {
    if (!value) return sqlite3_bind_null(st, index);
    if (length < 0) return sqlite3_bind_text(st, index, value, -1, life);
    if (length == 0) return sqlite3_bind_zeroblob(st, index, 0);
    return sqlite3_bind_blob(st, index, value, length, life);
}

/*
 * Binds each of SQLite's `count` indexes to the value its number asks for:
 * numbers[i - 1] when numbers is given, else the index's own name read
 * again.  A null values array binds NULL everywhere.  0, or -1 with the
 * engine's reason.
 */
int bind_all(SQLITEConnection *rec, sqlite3_stmt *st, const int *numbers, int count, const char *const *values,
             const int *lengths, sqlite3_destructor_type life);

}  // namespace dravdb::sqlite

#endif
