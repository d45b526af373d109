/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's results: the answer of a statement as the table
 * builder (table.cpp) laid it out, read by the row cursor, by name and by
 * position, and SQLite's rule for the column a name finds, which the
 * result streams use too.
 */
#include <ctype.h>
#include <sqlite3.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "common/column_index.h"
#include "common/numbers.h"
#include "dravdb.h"
#include "records.h"
#include "results.h"

namespace {

using dravdb::ColumnIndex;

/* Returned for SQL NULL, so that callers always get a readable text. */
constexpr char kEmpty[] = "";

SqliteResult *as_result(void *res) { return static_cast<SqliteResult *>(res); }

/* The range test shared by every positional read. */
bool in_range(const SqliteResult *r, int row, int column) {
    return row >= 0 && row < r->rows && column >= 0 && column < r->columns;
}

/* The table entry of data row `row`, column `column`; both in range. */
const char *cell(const SqliteResult *r, int row, int column) {
    std::size_t at =
        (static_cast<std::size_t>(row) + 1) * static_cast<std::size_t>(r->columns) + static_cast<std::size_t>(column);
    return r->table[at];
}

/*
 * The case folding that strcasecmp applies: the current locale's tolower
 * table, indexed by byte.  glibc keeps a pointer to it per thread and
 * changes the pointer with the locale, so comparing pointers tells whether
 * an index built earlier still folds as strcasecmp does now.  Elsewhere
 * there is no index and names are scanned.
 */
const std::int32_t *current_fold() {
#if defined(__GLIBC__)
    return *__ctype_tolower_loc();
#else
    return nullptr;
#endif
}

/* strcasecmp(a, b) == 0 under the folding `fold`.  Equal bytes need no
 * folding, and callers mostly spell names as the result does. */
bool folded_equal(const std::int32_t *fold, const char *a, const char *b) {
    auto *p = reinterpret_cast<const unsigned char *>(a);
    auto *q = reinterpret_cast<const unsigned char *>(b);
    for (;; ++p, ++q) {
        if (*p == *q) {
            if (*p == 0) return true;
        } else if (fold[*p] != fold[*q]) {
            return false;
        }
    }
}

/* SQLite's rule for the column index: names equal as strcasecmp has them,
 * the last of several equal names wins. */
struct SqliteNames {
    static constexpr bool kLastWins = true;
    const char *const *names; /* the column names */
    const std::int32_t *fold; /* strcasecmp's folding */

    std::uint32_t hash_text(const char *name) const {
        std::uint32_t h = dravdb::kFnvBasis;
        for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
            h = dravdb::fnv_step(h, static_cast<std::uint32_t>(fold[*p]));
        return h;
    }
    std::uint32_t hash(int k) const { return hash_text(names[k]); }
    bool same(int a, int b) const { return folded_equal(fold, names[a], names[b]); }
    bool quick(const char *name, int k) const { return folded_equal(fold, names[k], name); }
    bool query_hash(const char *name, std::uint32_t *h) const {
        *h = hash_text(name);
        return true;
    }
    bool matches(const char *name, int k) const { return folded_equal(fold, names[k], name); }
    int fallback(const char *) const { return -1; }
};

/*
 * The last column whose name equals name, letter case ignored as strcasecmp
 * does, or -1.  Through the index when the result has room for one, built on
 * the first call (and again if the locale's folding has changed since);
 * otherwise by scanning every name.
 */
int find_column(SqliteResult *r, const char *name) {
    return dravdb::sqlite::find_name(r->table, r->columns, r->index_room, &r->index_fold, &r->index, name);
}

}  // namespace

extern "C" {

/*
 * Rows changed by the connection's most recent INSERT, UPDATE or DELETE,
 * whichever statement res came from (the engine keeps one count per
 * connection).  conn must not be NULL.
 */
long long SQLITEAffectedRows(void *conn, void * /*res*/) {
    return static_cast<long long>(sqlite3_changes(static_cast<SQLITEConnection *>(conn)->database));
}

/* Releases a result record and its table; NULL does nothing. */
void SQLITEFreeResult(void *res) {
    if (res) dravdb::sqlite::ResultRelease{}(as_result(res));
}

/* Data rows of the result; 0 for NULL. */
int SQLITENumRows(void *res) { return res ? as_result(res)->rows : 0; }

/*
 * Stores the cursor's row in *row and moves the cursor on: 0, or -1 when
 * the cursor is negative or past the last row (then nothing changes).
 */
int SQLITEFetchRow(void *res, int *row) {
    SqliteResult *r = as_result(res);
    if (!r || !row) return -1;
    if (r->cursor < 0 || r->cursor >= r->rows) return -1;
    *row = r->cursor++;
    return 0;
}

/* Puts the cursor at row, any value; 0 rewinds.  res must not be NULL. */
void SQLITESetRowCursor(void *res, int row) { as_result(res)->cursor = row; }

/*
 * The text of row in the column called name, letter case ignored; with
 * several such columns the last one counts.  SQL NULL reads as "".  The text
 * is borrowed from the result.  NULL for a null result or name, a row out of
 * range, or no such column (an empty result has no column names).
 */
const char *SQLITEFetchField(void *res, int row, const char *name) {
    SqliteResult *r = as_result(res);
    if (!r || !name || r->columns < 1) return nullptr;
    if (row < 0 || row >= r->rows) return nullptr;
    const int found = find_column(r, name);
    if (found < 0) return nullptr;
    const char *value = cell(r, row, found);
    return value ? value : kEmpty;
}

/* ---- Column access ---------------------------------------------------- */

/* Columns of the result; 0 for NULL and for a result without rows. */
int SQLITENumFields(void *res) { return res ? as_result(res)->columns : 0; }

/* The header-row name of column (borrowed); NULL for NULL or out of range. */
const char *SQLITEFieldName(void *res, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || column < 0 || column >= r->columns) return nullptr;
    return r->table[column];
}

/* The text at row, column (borrowed), SQL NULL as ""; NULL out of range. */
const char *SQLITEFetchFieldByIndex(void *res, int row, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || !in_range(r, row, column)) return nullptr;
    const char *value = cell(r, row, column);
    return value ? value : kEmpty;
}

/* 1 when row, column holds SQL NULL, 0 for a value, -1 out of range. */
int SQLITEFieldIsNull(void *res, int row, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || !in_range(r, row, column)) return -1;
    return cell(r, row, column) == nullptr ? 1 : 0;
}

/* The column that SQLITEFetchField reads for name (letter case ignored, the
 * last of equal names), or -1: also for a null argument and for a result
 * without column names. */
int SQLITEFieldIndex(void *res, const char *name) {
    SqliteResult *r = as_result(res);
    if (!r || !name) return -1;
    return find_column(r, name);
}

}  // extern "C"

namespace dravdb::sqlite {

/* The bytes of the value at row, column (0 for SQL NULL): as the result
 * counted them where it carries lengths (a BLOB may hold NULs), else the
 * text's; -1 out of range. */
int field_length(void *res, int row, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || !in_range(r, row, column)) return -1;
    const char *value = cell(r, row, column);
    if (!value) return 0;
    if (r->lengths)
        return r->lengths[(static_cast<std::size_t>(row) + 1) * static_cast<std::size_t>(r->columns) +
                          static_cast<std::size_t>(column)];
    return static_cast<int>(std::strlen(value));
}

int field_double(void *res, int row, int column, double *value) {
    const SqliteResult *r = as_result(res);
    if (!r || !in_range(r, row, column)) return -1;
    const char *text = cell(r, row, column);
    if (!text) return -1;
    if (!r->lengths) return read_double(text, std::strlen(text), value) ? 0 : -1;
    const auto n =
        static_cast<std::size_t>(r->lengths[(static_cast<std::size_t>(row) + 1) * static_cast<std::size_t>(r->columns) +
                                            static_cast<std::size_t>(column)]);
    if (text[n + 1] != kRealFollows) return read_double(text, n, value) ? 0 : -1;
    std::memcpy(value, text + n + 2, sizeof(double));
    return 0;
}

int field_type(void *res, int column) {
    const SqliteResult *r = as_result(res);
    if (!r || column < 0 || column >= r->columns) return -1;
    return r->types[column];
}

int find_name(const char *const *names, int columns, int *room, const std::int32_t **fold, ColumnIndex *index,
              const char *name) {
    if (columns < 1) return -1;
    const std::int32_t *now = current_fold();
    if (now && room) {
        const SqliteNames traits{names, now};
        if (*fold != now) {
            index->build(room, columns, traits);
            *fold = now;
        }
        return index->find(name, traits);
    }
    int found = -1;
    for (int k = 0; k < columns; ++k)
        if (strcasecmp(names[k], name) == 0) found = k;
    return found;
}

}  // namespace dravdb::sqlite
