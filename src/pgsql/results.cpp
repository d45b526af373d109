/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's results: a libpq result with a row cursor
 * beside it, read by the cursor, by name and by position; PostgreSQL's
 * rule for the column a name finds (PQfnumber's, through an index built in
 * the result's own memory); and the results of the calls with bound
 * values, whose bytea fields read as their bytes.
 */
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "calls.h"
#include "common/column_index.h"
#include "common/numbers.h"
#include "connection.h"
#include "dravdb.h"
#include "escape.h"
#include "records.h"
#include "results.h"
#include "types.h"

namespace {

using dravdb::ColumnIndex;
using dravdb::pgsql::NameIndex;

/* Field value for SQL NULL and for rows outside the result. */
constexpr char kEmpty[] = "";

PGSQLResult *as_result(void *res) { return static_cast<PGSQLResult *>(res); }

/* PQfnumber's folding of an ASCII byte. */
constexpr unsigned char fold_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

/* strcmp(a, b) == 0, inline: names are short, and the library call costs
 * more than the comparison. */
bool same_name(const char *a, const char *b) {
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

/* The query's folding equals the column name `column`. */
bool folds_to(const char *name, const char *column) {
    auto *p = reinterpret_cast<const unsigned char *>(name);
    auto *q = reinterpret_cast<const unsigned char *>(column);
    for (; *p; ++p, ++q)
        if (fold_ascii(*p) != *q) return false;
    return *q == 0;
}

/*
 * PostgreSQL's rule for the column index, PQfnumber's: a name without
 * double quotes is folded to lower case (ASCII letters through its own
 * table; bytes above 0x7f through the locale) and the first column whose
 * name equals the folded text wins.  The index maps exact column names, and
 * is asked only for names made of ASCII without '"', folded here; every
 * other name goes to PQfnumber itself.
 */
struct PgNames {
    static constexpr bool kLastWins = false;
    const PGresult *result;
    const NameIndex *x;

    static std::uint32_t hash_text(const char *name) {
        std::uint32_t h = dravdb::kFnvBasis;
        for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) h = dravdb::fnv_step(h, *p);
        return h;
    }
    std::uint32_t hash(int k) const { return hash_text(x->name[k]); }
    bool same(int a, int b) const { return std::strcmp(x->name[a], x->name[b]) == 0; }
    /* A query equal to a column name that is its own folding folds to it. */
    bool quick(const char *name, int k) const { return x->plain[k] && same_name(x->name[k], name); }
    bool query_hash(const char *name, std::uint32_t *h) const {
        if (name[0] == '\0') return false;
        std::uint32_t v = dravdb::kFnvBasis;
        for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
            if (*p == '"' || *p >= 0x80) return false; /* quotes, or the locale's folding */
            v = dravdb::fnv_step(v, fold_ascii(*p));
        }
        *h = v;
        return true;
    }
    bool matches(const char *name, int k) const { return folds_to(name, x->name[k]); }
    int fallback(const char *name) const { return PQfnumber(result, name); }
};

/*
 * Builds the index in memory that PQresultAlloc takes from the result (so
 * PQclear releases it), or returns null when there is none to be had.
 */
NameIndex *build_index(PGresult *result, int columns) {
    const auto n = static_cast<std::size_t>(columns);
    const std::size_t bytes =
        sizeof(NameIndex) + n * sizeof(const char *) + ColumnIndex::ints(columns) * sizeof(int) + n;
    auto *block = static_cast<unsigned char *>(PQresultAlloc(result, bytes));
    if (!block) return nullptr;
    auto *x = new (block) NameIndex{};
    x->name = reinterpret_cast<const char **>(block + sizeof(NameIndex));
    int *ints = reinterpret_cast<int *>(x->name + n);
    x->plain = reinterpret_cast<bool *>(ints + ColumnIndex::ints(columns));
    for (int k = 0; k < columns; ++k) {
        const char *name = PQfname(result, k);
        x->name[k] = name;
        bool plain = true;
        for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
            plain = plain && *p != '"' && *p < 0x80 && fold_ascii(*p) == *p;
        x->plain[k] = plain;
    }
    x->index.build(ints, columns, PgNames{result, x});
    return x;
}

/*
 * The statuses that count as a failed statement.  Anything else, the COPY
 * states and whatever libpq may add above PGRES_FATAL_ERROR included, is a
 * statement that ran; callers decide what to do with such a result.
 */
static_assert(PGRES_EMPTY_QUERY == 0 && PGRES_BAD_RESPONSE == 5 && PGRES_NONFATAL_ERROR == 6 && PGRES_FATAL_ERROR == 7);
constexpr bool status_failed(ExecStatusType status) {
    return status == PGRES_EMPTY_QUERY || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR ||
           status == PGRES_FATAL_ERROR;
}

/* The row and column lie inside the result; asking libpq outside it costs
 * a notice on the connection's notice processor (stderr by default).  As
 * unsigned numbers, a negative row or column is beyond every count: one
 * comparison each. */
bool in_result(const PGSQLResult *record, int row, int column) {
    return static_cast<unsigned>(row) < static_cast<unsigned>(record->rows) &&
           static_cast<unsigned>(column) < static_cast<unsigned>(record->columns);
}

}  // namespace

/*
 * PQfnumber(result, name), through the index: built on the first call; if
 * libpq has no memory for it, PQfnumber answers from then on.
 */
int dravdb::pgsql::find_column(PGSQLResult *r, const char *name) noexcept {
    if (!r->names && !r->no_index) {
        r->names = build_index(r->result, r->columns);
        r->no_index = r->names == nullptr;
    }
    if (!r->names) return PQfnumber(r->result, name);
    return r->names->index.find(name, PgNames{r->result, r->names});
}

bool dravdb::pgsql::statement_failed(const PGresult *result) noexcept { return status_failed(PQresultStatus(result)); }

const char *dravdb::pgsql::result_sqlstate(const PGresult *result) noexcept {
    const char *code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return code ? code : "";
}

extern "C" {

/* The count in the result's command tag; 0 where libpq gives none (as for
 * BEGIN).  The connection is not needed; res must not be null. */
long long PGSQLAffectedRows([[maybe_unused]] void *conn, void *res) {
    return std::strtoll(PQcmdTuples(as_result(res)->result), nullptr, 10);
}

/* Releases the record and its libpq result; null is ignored. */
void PGSQLFreeResult(void *res) {
    if (!res) return;
    PQclear(as_result(res)->result);
    std::free(res);
}

/* Rows of the result; 0 for null. */
int PGSQLNumRows(void *res) { return res ? as_result(res)->rows : 0; }

/*
 * Stores the cursor's row in *row and moves the cursor on: 0.  -1, with
 * neither the cursor nor *row changed, for a null argument, a negative
 * cursor or a cursor at or past the last row.
 */
int PGSQLFetchRow(void *res, int *row) {
    if (!res || !row) return -1;
    PGSQLResult *record = as_result(res);
    if (record->cursor < 0 || record->cursor >= record->rows) return -1;
    *row = record->cursor++;
    return 0;
}

/* Puts the cursor anywhere; a value outside the rows makes PGSQLFetchRow
 * answer -1 until it is set again.  res must not be null. */
void PGSQLSetRowCursor(void *res, int row) { as_result(res)->cursor = row; }

/*
 * The text of the named column in the row, borrowed from the result.  Null
 * for a null argument or a column the result does not have (names match as
 * PQfnumber matches them); "" for SQL NULL and for a row outside the result.
 */
const char *PGSQLFetchField(void *res, int row, const char *name) {
    if (!res || !name) return nullptr;
    const PGresult *result = as_result(res)->result;
    const int column = dravdb::pgsql::find_column(as_result(res), name);
    if (column < 0) return nullptr;
    /* The column is in range: a column was found. */
    if (row < 0 || row >= as_result(res)->rows) return kEmpty;
    const char *value = PQgetvalue(result, row, column);
    return value ? value : kEmpty;
}

/* ---- Column access ----------------------------------------------------- */

/* Columns of the result; 0 for null. */
int PGSQLNumFields(void *res) { return res ? as_result(res)->columns : 0; }

/* The column's name (borrowed), or null out of range or for null. */
const char *PGSQLFieldName(void *res, int column) {
    if (!res) return nullptr;
    if (column < 0 || column >= as_result(res)->columns) return nullptr;
    return PQfname(as_result(res)->result, column);
}

/* The field's text by position (borrowed); "" for SQL NULL; null when the
 * row or column is outside the result. */
const char *PGSQLFetchFieldByIndex(void *res, int row, int column) {
    if (!res || !in_result(as_result(res), row, column)) return nullptr;
    return PQgetvalue(as_result(res)->result, row, column);
}

/* 1 for SQL NULL, 0 for a value, -1 outside the result or for null. */
int PGSQLFieldIsNull(void *res, int row, int column) {
    if (!res || !in_result(as_result(res), row, column)) return -1;
    return PQgetisnull(as_result(res)->result, row, column) ? 1 : 0;
}

/* The column that PGSQLFetchField reads for name, as PQfnumber finds it,
 * or -1 (also for a null argument). */
int PGSQLFieldIndex(void *res, const char *name) {
    if (!res || !name) return -1;
    return dravdb::pgsql::find_column(as_result(res), name);
}

}  // extern "C"

namespace dravdb::pgsql {

/* ---- bytea fields ---------------------------------------------------------- */

namespace {

constexpr int hex_value(unsigned char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

constexpr bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

/* The hex form: "\x" and two digits a byte. */
bool valid_hex(const unsigned char *t, int length) {
    if ((length & 1) != 0) return false;
    for (int i = 2; i < length; ++i)
        if (hex_value(t[i]) < 0) return false;
    return true;
}

/* The escape form: a backslash is followed by a backslash or by three
 * octal digits, the first at most 3. */
bool valid_escape(const unsigned char *t, int length) {
    for (int i = 0; i < length; ++i) {
        if (t[i] != '\\') continue;
        if (i + 1 < length && t[i + 1] == '\\') {
            ++i;
        } else if (i + 3 < length && t[i + 1] >= '0' && t[i + 1] <= '3' && is_octal(t[i + 2]) && is_octal(t[i + 3])) {
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int decode_bytea(char *text, int length) noexcept {
    auto *t = reinterpret_cast<unsigned char *>(text);
    int out = 0;
    if (length >= 2 && t[0] == '\\' && t[1] == 'x') {
        if (!valid_hex(t, length)) return length;
        for (int i = 2; i < length; i += 2)
            t[out++] = static_cast<unsigned char>(hex_value(t[i]) << 4 | hex_value(t[i + 1]));
    } else {
        if (!valid_escape(t, length)) return length;
        for (int i = 0; i < length; ++i) {
            if (t[i] != '\\') {
                t[out++] = t[i];
            } else if (t[i + 1] == '\\') {
                t[out++] = '\\';
                ++i;
            } else {
                t[out++] = static_cast<unsigned char>((t[i + 1] - '0') << 6 | (t[i + 2] - '0') << 3 | (t[i + 3] - '0'));
                i += 3;
            }
        }
    }
    t[out] = '\0';
    return out;
}

bool has_bytea(const PGresult *result) noexcept {
    const int columns = PQnfields(result);
    for (int k = 0; k < columns; ++k)
        if (PQftype(result, k) == kByteaOid) return true;
    return false;
}

void init_result(PGSQLResult *record, PGconn *conn, PGresult *result) noexcept {
    record->result = result;
    record->cursor = 0;
    record->rows = PQntuples(result);
    record->columns = PQnfields(result);
    record->names = nullptr;
    record->no_index = false;
    record->charset = charset_of(conn);
    record->bytea_slot = nullptr;
    record->bytea_length = nullptr;
    record->bytea_columns = 0;
}

bool fill_decoded_result(PGSQLResult *record, PGconn *conn, PGresult *result) noexcept {
    init_result(record, conn, result);
    if (!has_bytea(result)) return true;
    const int columns = record->columns, rows = record->rows;
    /* In the result's own memory, so that PQclear releases it. */
    auto *slot = static_cast<int *>(PQresultAlloc(result, static_cast<std::size_t>(columns) * sizeof(int)));
    int nbytea = 0;
    if (slot)
        for (int k = 0; k < columns; ++k) slot[k] = PQftype(result, k) == kByteaOid ? nbytea++ : -1;
    const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(nbytea);
    auto *length = cells ? static_cast<int *>(PQresultAlloc(result, cells * sizeof(int))) : nullptr;
    if (!slot || (cells && !length)) return false;
    for (int row = 0; row < rows; ++row)
        for (int k = 0; k < columns; ++k) {
            if (slot[k] < 0) continue;
            int &n = length[static_cast<std::size_t>(row) * nbytea + slot[k]];
            n = PQgetisnull(result, row, k) ? 0 : decode_bytea(PQgetvalue(result, row, k), PQgetlength(result, row, k));
        }
    record->bytea_slot = slot;
    record->bytea_length = length;
    record->bytea_columns = nbytea;
    return true;
}

PGSQLResult *new_decoded_result(PGconn *conn, PGresult *result) noexcept {
    unique_pgresult owned(result);
    auto *record = static_cast<PGSQLResult *>(std::malloc(sizeof(PGSQLResult)));
    if (!record) return nullptr;
    if (!fill_decoded_result(record, conn, result)) {
        std::free(record);
        return nullptr;
    }
    owned.release();
    return record;
}

int field_double(void *res, int row, int column, double *value) {
    const auto *r = static_cast<const PGSQLResult *>(res);
    if (!r || !in_result(r, row, column) || PQgetisnull(r->result, row, column)) return -1;
    return read_double(PQgetvalue(r->result, row, column), static_cast<std::size_t>(field_length(res, row, column)),
                       value)
               ? 0
               : -1;
}

int field_type(void *res, int column) {
    const auto *r = static_cast<const PGSQLResult *>(res);
    if (!r || column < 0 || column >= r->columns) return -1;
    return value_of_oid(PQftype(r->result, column));
}

int field_length(void *res, int row, int column) {
    const auto *r = static_cast<const PGSQLResult *>(res);
    if (!r || row < 0 || row >= r->rows || column < 0 || column >= r->columns) return -1;
    if (r->bytea_slot && r->bytea_slot[column] >= 0)
        return r->bytea_length[static_cast<std::size_t>(row) * r->bytea_columns + r->bytea_slot[column]];
    return PQgetlength(r->result, row, column);
}

}  // namespace dravdb::pgsql
