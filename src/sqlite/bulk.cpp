/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's bulk loads: prepared INSERTs inside a savepoint of
 * the load's own, so that a load is all or nothing, also inside the
 * caller's transaction.  Outside one the load is its own transaction,
 * begun IMMEDIATE: the write lock is taken, and a busy file waited for,
 * before the first row rather than in the middle of the load.  The first few hundred rows go one at a time;
 * after them rows wait in the load's memory until there are enough for
 * one INSERT of many rows (each step and reset of a statement costs more
 * than a row), and the rest go one at a time at the end.  A
 * text that is an integer's own decimal form, for a column whose affinity
 * would make it that integer anyway, is bound as the integer, which the
 * engine stores without reading the text again.  While a load is open it
 * holds the connection (common/holding.h): a statement run beside it could
 * end its savepoint or commit its rows.  A row that fails ends the load,
 * its rows undone, and every later call says which row it was; a row that
 * waits fails in the call that inserts it, a later DRAVDBBulkRow or
 * DRAVDBBulkEnd.
 */
#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "calls.h"
#include "common/attachments.h"
#include "common/escaping.h"
#include "common/savepoints.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "internal.h"
#include "placeholders.h"
#include "records.h"
#include "types.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";

/* Rows of one INSERT of many, and the most values it may bind: enough to
 * spread a statement's cost thin, few enough that the waiting rows stay
 * small. */
constexpr int kBatchRows = 32;
constexpr int kBatchValues = 1024;
/* Rows that go one at a time at the start of a load: the statement of
 * many costs as much to compile as some hundred rows save, so a short
 * load is spared it (and the look at its columns' types). */
constexpr long long kAloneRows = 256;
/* The longest value copied to wait with its row; a row with a longer one
 * goes at once. */
constexpr int kCopiedBytes = 16384;

/* What a waiting value is (BulkCell::kind). */
enum CellKind : unsigned char { kNull, kText, kBlob, kEmptyBlob, kInteger };

Bulk *as_bulk(DRAVDBBulk *b) { return reinterpret_cast<Bulk *>(b); }

/* Room for name as a quoted identifier (no terminator). */
char *put_text(char *o, std::string_view text) {
    std::memcpy(o, text.data(), text.size());
    return o + text.size();
}

/*
 * INSERT INTO "schema"."table" ("c1", ...) VALUES (?, ...), ... for `rows`
 * rows: the table split at its last '.', every name quoted.  Counted
 * exactly, then written.  A new text (free it), or null without memory.
 */
char *insert_text(const char *table, int ncolumns, const char *const *columns, int rows) {
    const TableName parts = split_table(table);
    constexpr std::string_view kInsert = "INSERT INTO ", kValues = ") VALUES ";
    const auto row_room = static_cast<std::size_t>(ncolumns) * 2 + 1; /* "(" "?," ... "?" ")" */
    std::size_t room = kInsert.size() + identifier_room(parts.table) + 2 + kValues.size() + 1;
    if (parts.qualified) room += identifier_room(parts.schema) + 1;
    for (int k = 0; k < ncolumns; ++k) room += identifier_room(columns[k]) + 2;
    room += static_cast<std::size_t>(rows) * (row_room + 1);
    auto *text = static_cast<char *>(std::malloc(room));
    if (!text) return nullptr;
    char *o = put_text(text, kInsert);
    if (parts.qualified) {
        o = put_identifier(o, parts.schema);
        *o++ = '.';
    }
    o = put_identifier(o, parts.table);
    o = put_text(o, " (");
    for (int k = 0; k < ncolumns; ++k) {
        if (k) o = put_text(o, ", ");
        o = put_identifier(o, columns[k]);
    }
    o = put_text(o, kValues);
    for (int r = 0; r < rows; ++r) {
        if (r) *o++ = ',';
        *o++ = '(';
        for (int k = 0; k < ncolumns; ++k) {
            if (k) *o++ = ',';
            *o++ = '?';
        }
        *o++ = ')';
    }
    *o = '\0';
    return text;
}

/*
 * The column affinities that make the decimal text of an integer that
 * integer: INTEGER and NUMERIC, by the engine's rules for a declared type
 * (its first rule that the type holds: "INT"; "CHAR", "CLOB" or "TEXT";
 * "BLOB" or no type; "REAL", "FLOA" or "DOUB"; else NUMERIC).  A STRICT
 * table's ANY column keeps every value as it comes, and would be NUMERIC
 * by those rules: refused by its name.
 */
bool integer_affinity(std::string_view declared) {
    if (declared.size() == 3 && sqlite3_strnicmp(declared.data(), "ANY", 3) == 0) return false;
    if (holds_word(declared, "INT")) return true;
    for (std::string_view word : {"CHAR", "CLOB", "TEXT", "BLOB", "REAL", "FLOA", "DOUB"})
        if (holds_word(declared, word)) return false;
    return !declared.empty();
}

/* Text of a column of a row the statement stands on, as a view ("" for
 * NULL). */
std::string_view column_view(sqlite3_stmt *st, int k) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, k));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(st, k))) : std::string_view();
}

/*
 * Marks the columns whose integer texts may be bound as integers: only on
 * an ordinary table, where the engine applies a column's affinity to a
 * value before anything (a trigger, a constraint) sees it; a view's
 * INSTEAD OF trigger and a virtual table see values as they are bound.
 * An unqualified name is the first table of that name in temp, main and
 * the attached databases: every table of that name must be an ordinary
 * one, and the columns are read in temp or main, or in the one database
 * that has it.  Wherever anything is in doubt (or the engine fails), every
 * value is bound as its text, which stores exactly the same.
 */
void find_integer_columns(sqlite3 *db, const char *table, int ncolumns, const char *const *columns,
                          unsigned char *integers) {
    const TableName parts = split_table(table);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT schema, type FROM pragma_table_list(?1)", -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st, 1, parts.table.data(), static_cast<int>(parts.table.size()), SQLITE_STATIC) !=
            SQLITE_OK) {
        sqlite3_finalize(st);
        return;
    }
    /* The schema whose columns count: the one named, else temp, main, or
     * the only one. */
    char schema[256] = "";
    int found = 0, rank = 3;
    bool plain = true;
    while (plain && sqlite3_step(st) == SQLITE_ROW) {
        const std::string_view name = column_view(st, 0);
        if (parts.qualified && (name.size() != parts.schema.size() ||
                                sqlite3_strnicmp(name.data(), parts.schema.data(), static_cast<int>(name.size())) != 0))
            continue;
        plain = column_view(st, 1) == "table" && name.size() < sizeof schema;
        const int r = name == "temp" ? 0 : name == "main" ? 1 : 2;
        if (plain && (r < rank || found == 0)) {
            std::memcpy(schema, name.data(), name.size());
            schema[name.size()] = '\0';
            rank = r;
        }
        ++found;
    }
    sqlite3_finalize(st);
    if (!plain || found == 0 || (rank == 2 && found > 1)) return;
    if (sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_xinfo(?1, ?2)", -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(st, 1, parts.table.data(), static_cast<int>(parts.table.size()), SQLITE_STATIC) !=
            SQLITE_OK ||
        sqlite3_bind_text(st, 2, schema, -1, SQLITE_STATIC) != SQLITE_OK) {
        sqlite3_finalize(st);
        return;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        if (!name) continue;
        const bool integer = integer_affinity(column_view(st, 1));
        /* The INSERT names columns as the engine compares them: ASCII case
         * ignored. */
        for (int k = 0; k < ncolumns; ++k)
            if (sqlite3_stricmp(columns[k], name) == 0) integers[k] = integer ? 1 : 0;
    }
    sqlite3_finalize(st);
}

/* Whether text is the engine's own decimal form of a 64-bit integer
 * (no sign but '-', no leading zero, no blank, in range; "-0" is not),
 * and then that integer in *out. */
bool integer_text(const char *text, long long *out) {
    const char *p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (*p < '1' || *p > '9') {
        if (p[0] == '0' && p[1] == '\0' && !negative) {
            *out = 0;
            return true;
        }
        return false;
    }
    unsigned long long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (++digits > 19) return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (*p != '\0') return false;
    constexpr unsigned long long kMax = 9223372036854775807ULL;
    if (v > kMax + (negative ? 1 : 0)) return false;
    *out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

/* Runs a prepared statement once; the engine's result code (SQLITE_OK
 * for a statement that ran to its end). */
int run_once(sqlite3_stmt *st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/*
 * Undoes every row of the load and ends its savepoint (its own
 * transaction: the rollback ends it).  The statements are prepared when
 * the load begins, so that this needs no memory for them.  The release
 * only follows a rollback that worked, so that no row of it is ever kept.
 * A rollback that fails is tried once more; failing again (no memory left
 * at all), the rows stay uncommitted, in the transaction that the caller
 * (or the connection's close) rolls back.
 */
void undo(const Bulk *b) {
    const bool undone = run_once(b->rollback_to) == SQLITE_OK || run_once(b->rollback_to) == SQLITE_OK;
    if (undone && !b->own_transaction) run_once(b->release);
}

/* The rows that wait are dropped. */
void drop_waiting(Bulk *b) {
    b->waiting = 0;
    b->used = 0;
}

/* The load ends at row `row`: its inserts go, its rows are undone, and
 * the reason "row N: <text>" (the engine's, or `text`) is kept for every
 * later call. */
void bulk_fail(Bulk *b, SQLITEConnection *rec, long long row, const char *text = nullptr) {
    b->failed_state = text ? "53200" : engine_sqlstate(rec->database);
    reason(rec, "row %lld: %s", row, text ? text : sqlite3_errmsg(rec->database));
    set_reason_state(rec, b->failed_state);
    b->failed_row = row;
    if (rec->error) b->reason = strdup(rec->error);
    sqlite3_finalize(b->insert);
    b->insert = nullptr;
    drop_waiting(b);
    undo(b);
    /* Nothing of the load is left on the connection. */
    rec->hold.let_go(&b->link);
}

/* Sets the kept reason of a failed load again. */
void failed_again(const Bulk *b, SQLITEConnection *rec) {
    if (b->reason) set_reason(rec, b->reason);
    else reason(rec, "row %lld: the load failed there and loads nothing", b->failed_row);
    set_reason_state(rec, b->failed_state);
}

/* Binds a waiting value to parameter `index`; the engine reads the bytes
 * where they are, up to the statement's next step. */
int bind_cell(const Bulk *b, sqlite3_stmt *st, int index, const BulkCell &c) {
    switch (c.kind) {
    case kText: return sqlite3_bind_text(st, index, b->bytes + c.value, c.length, SQLITE_STATIC);
    case kBlob: return sqlite3_bind_blob(st, index, b->bytes + c.value, c.length, SQLITE_STATIC);
    case kEmptyBlob: return sqlite3_bind_zeroblob(st, index, 0);
    case kInteger: return sqlite3_bind_int64(st, index, c.value);
    default: return sqlite3_bind_null(st, index);
    }
}

/* Inserts waiting row i (from 0) alone; the engine's result code. */
int insert_waiting(const Bulk *b, int i) {
    const BulkCell *row = b->cells + static_cast<std::size_t>(i) * static_cast<std::size_t>(b->columns);
    for (int k = 0; k < b->columns; ++k)
        if (const int rc = bind_cell(b, b->insert, k + 1, row[k]); rc != SQLITE_OK) return rc;
    return run_once(b->insert);
}

/* Inserts the waiting rows one at a time: true, or false with the load
 * failed at the row that failed. */
bool insert_each(Bulk *b, SQLITEConnection *rec) {
    const long long first = b->rows - b->waiting + 1;
    for (int i = 0; i < b->waiting; ++i)
        if (insert_waiting(b, i) != SQLITE_OK) {
            bulk_fail(b, rec, first + i);
            return false;
        }
    drop_waiting(b);
    return true;
}

/*
 * Inserts a full batch of waiting rows in one statement, inside a
 * savepoint of its own.  When the statement fails, the savepoint undoes
 * whatever it did (a constraint ON CONFLICT FAIL keeps the rows before
 * the one that failed), and the rows go again one at a time, which finds
 * the row and the engine's own reason for it (and inserts them all when
 * the failure does not come again).  A failure that ended the transaction
 * anyway (a full disk; no batch is made where the schema can roll back)
 * leaves nothing to go again in: the load fails at the batch's first row.
 */
bool insert_batch(Bulk *b, SQLITEConnection *rec) {
    const long long first = b->rows - b->waiting + 1;
    if (run_once(b->batch_begin) != SQLITE_OK) {
        bulk_fail(b, rec, first);
        return false;
    }
    const std::size_t n = static_cast<std::size_t>(b->waiting) * static_cast<std::size_t>(b->columns);
    int rc = SQLITE_OK;
    for (std::size_t i = 0; i < n && rc == SQLITE_OK; ++i)
        rc = bind_cell(b, b->batch, static_cast<int>(i) + 1, b->cells[i]);
    if (rc == SQLITE_OK) rc = run_once(b->batch);
    if (rc == SQLITE_OK && run_once(b->batch_release) == SQLITE_OK) {
        drop_waiting(b);
        return true;
    }
    if (sqlite3_get_autocommit(rec->database)) {
        bulk_fail(b, rec, first);
        return false;
    }
    if (run_once(b->batch_undo) != SQLITE_OK || run_once(b->batch_release) != SQLITE_OK) {
        bulk_fail(b, rec, first);
        return false;
    }
    return insert_each(b, rec);
}

/* Inserts a row from the caller's values alone, after the rows that
 * wait (so that a failure among them is the one told): true, or false
 * with the load failed. */
bool insert_now(Bulk *b, SQLITEConnection *rec, const char *const *values, const int *lengths) {
    if (!insert_each(b, rec)) return false;
    const long long row = b->rows + 1;
    for (int k = 0; k < b->columns; ++k)
        if (bind_value(b->insert, k + 1, values ? values[k] : nullptr, lengths ? lengths[k] : -1, SQLITE_STATIC) !=
            SQLITE_OK) {
            bulk_fail(b, rec, row);
            return false;
        }
    if (run_once(b->insert) != SQLITE_OK) {
        bulk_fail(b, rec, row);
        return false;
    }
    b->rows = row;
    return true;
}

/* Room for n more bytes of waiting values; false without memory. */
bool make_room(Bulk *b, std::size_t n) {
    if (b->room - b->used >= n) return true;
    std::size_t room = b->room ? b->room : 4096;
    while (room - b->used < n) room *= 2;
    auto *bytes = static_cast<char *>(std::realloc(b->bytes, room));
    if (!bytes) return false;
    b->bytes = bytes;
    b->room = room;
    return true;
}

/* Rows per INSERT of many for ncolumns values a row, within the engine's
 * limit of parameters; below 2, every row goes alone. */
int rows_per_batch(sqlite3 *db, int ncolumns) {
    const int values = std::min(kBatchValues, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    return std::max(1, std::min(kBatchRows, values / ncolumns));
}

/* Whether an INSERT may end the whole transaction when it fails: a
 * constraint ON CONFLICT ROLLBACK, a trigger's RAISE(ROLLBACK) or INSERT
 * OR ROLLBACK, anywhere in the schemas (a trigger may write to another
 * table).  A batch that failed so leaves no savepoint to go again in, and
 * the row that failed could not be told.  A question that fails counts
 * as yes. */
bool may_end_transaction(sqlite3 *db) {
    sqlite3_stmt *schemas = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_database_list", -1, &schemas, nullptr) != SQLITE_OK) {
        sqlite3_finalize(schemas);
        return true;
    }
    bool found = false;
    int rc = SQLITE_ROW;
    while (!found && (rc = sqlite3_step(schemas)) == SQLITE_ROW) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(schemas, 0));
        char sql[512];
        sqlite3_stmt *st = nullptr;
        found = !name || std::strlen(name) > 200;
        if (!found) {
            sqlite3_snprintf(sizeof sql, sql,
                             "SELECT 1 FROM \"%w\".sqlite_schema WHERE sql LIKE '%%ROLLBACK%%' LIMIT 1", name);
            found = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_DONE;
        }
        sqlite3_finalize(st);
    }
    sqlite3_finalize(schemas);
    return found || rc != SQLITE_DONE;
}

/* Prepares the INSERT of many rows and its savepoint, and finds the
 * columns that take integers; without them (no memory, a limit of the
 * engine's, a schema where a failed INSERT may end the transaction),
 * every row goes alone. */
void prepare_batch(Bulk *b, sqlite3 *db) {
    b->batch_tried = true;
    if (may_end_transaction(db)) return;
    unique_malloc<char> sql(insert_text(b->table, b->columns, b->names, b->batch_rows));
    const OwnSavepoint sp = own_savepoint();
    constexpr unsigned kKept = SQLITE_PREPARE_PERSISTENT;
    if (!sql || sqlite3_prepare_v3(db, sql.get(), -1, kKept, &b->batch, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, sp.begin, -1, kKept, &b->batch_begin, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, sp.release, -1, kKept, &b->batch_release, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, sp.rollback, -1, kKept, &b->batch_undo, nullptr) != SQLITE_OK) {
        for (sqlite3_stmt **st : {&b->batch, &b->batch_begin, &b->batch_release, &b->batch_undo}) {
            sqlite3_finalize(*st);
            *st = nullptr;
        }
        return;
    }
    find_integer_columns(db, b->table, b->columns, b->names, b->integers);
}

/* Finalizes the engine's statements of the load (each may be null). */
void finalize_all(Bulk *b) {
    for (sqlite3_stmt **st :
         {&b->insert, &b->batch, &b->rollback_to, &b->release, &b->batch_begin, &b->batch_release, &b->batch_undo}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
}

/* The statements that insert: they go first when a load ends, so that
 * the release of its savepoint finds no statement of it running. */
void finalize_inserts(Bulk *b) {
    sqlite3_finalize(b->insert);
    b->insert = nullptr;
    sqlite3_finalize(b->batch);
    b->batch = nullptr;
}

void bulk_release(Bulk *b) {
    if (b->head.conn) {
        SQLITEConnection *rec = as_record(b->head.conn);
        rec->hold.let_go(&b->link);
        rec->attached.remove(&b->link);
    }
    finalize_all(b);
    std::free(b->bytes);
    std::free(b->reason);
    std::free(b);
}

}  // namespace

int bulk_row(DRAVDBBulk *head, const char *const *values, const int *lengths) {
    Bulk *b = as_bulk(head);
    if (!b->head.conn) return -1;
    SQLITEConnection *rec = as_record(b->head.conn);
    clear_reason(rec);
    if (b->failed_row) {
        failed_again(b, rec);
        return -1;
    }
    /* The first rows go at once, as every row does without a statement of
     * many: the load holds the database's write lock from its first row
     * on, as its first INSERT takes it. */
    if (b->rows < kAloneRows || b->batch_rows < 2 || (b->batch_tried && !b->batch))
        return insert_now(b, rec, values, lengths) ? 0 : -1;
    /* The row's values are copied (nothing of them is read after this
     * call), but for a long one: its row goes at once, read where it is,
     * and so does a row with a value beyond the engine's limit, which
     * fails when it is bound, with the engine's reason. */
    const auto longest =
        static_cast<std::size_t>(std::min(kCopiedBytes, sqlite3_limit(rec->database, SQLITE_LIMIT_LENGTH, -1)));
    BulkCell *cell = b->cells + static_cast<std::size_t>(b->waiting) * static_cast<std::size_t>(b->columns);
    const std::size_t used = b->used;
    for (int k = 0; k < b->columns; ++k) {
        const char *value = values ? values[k] : nullptr;
        const int length = lengths ? lengths[k] : -1;
        BulkCell &c = cell[k];
        if (!value) {
            c.kind = kNull;
            continue;
        }
        if (length == 0) {
            c.kind = kEmptyBlob;
            continue;
        }
        if (length < 0 && b->integers[k] && integer_text(value, &c.value)) {
            c.kind = kInteger;
            continue;
        }
        const std::size_t n = length < 0 ? std::strlen(value) : static_cast<std::size_t>(length);
        if (n > longest) {
            b->used = used;
            return insert_now(b, rec, values, lengths) ? 0 : -1;
        }
        if (!make_room(b, n + 1)) {
            b->used = used;
            bulk_fail(b, rec, b->rows + 1, kNoMemory);
            return -1;
        }
        std::memcpy(b->bytes + b->used, value, n);
        b->bytes[b->used + n] = '\0';
        c.kind = length < 0 ? kText : kBlob;
        c.value = static_cast<long long>(b->used);
        c.length = static_cast<int>(n);
        b->used += n + 1;
    }
    ++b->rows;
    ++b->waiting;
    if (b->waiting < b->batch_rows) return 0;
    /* Until the statement is there, every value waits as its text. */
    if (!b->batch_tried) prepare_batch(b, rec->database);
    return (b->batch ? insert_batch(b, rec) : insert_each(b, rec)) ? 0 : -1;
}

long long bulk_end(DRAVDBBulk *head) {
    Bulk *b = as_bulk(head);
    long long loaded = -1;
    if (SQLITEConnection *rec = as_record(b->head.conn)) {
        clear_reason(rec);
        if (b->failed_row) {
            failed_again(b, rec);
        } else if (insert_each(b, rec)) {
            finalize_inserts(b);
            /* The commit of a load's own transaction can fail (a deferred
             * foreign key, a busy database): then nothing stays. */
            if (run_once(b->release) == SQLITE_OK) {
                loaded = b->rows;
            } else {
                engine_reason(rec);
                undo(b);
            }
        }
    }
    bulk_release(b);
    return loaded;
}

void bulk_abort(DRAVDBBulk *head) {
    Bulk *b = as_bulk(head);
    if (b->head.conn && !b->failed_row) {
        finalize_inserts(b);
        undo(b);
    }
    bulk_release(b);
}

namespace {

/* Its rows are undone while the connection can still run statements, so
 * that a connection handed on (a pool's) keeps none of them whatever its
 * next holder commits; a close would roll them back anyway. */
void bulk_detach(Attachment *a) noexcept {
    auto *b = attached<Bulk>(a, offsetof(Bulk, link));
    as_record(b->head.conn)->hold.let_go(&b->link);
    drop_waiting(b);
    if (!b->failed_row) {
        finalize_inserts(b);
        undo(b);
    }
    finalize_all(b);
    b->head.conn = nullptr;
}

}  // namespace

/* ---- A database handle's call that begins one ------------------------- */

DRAVDBBulk *bulk_begin(void *conn, const char *table, int ncolumns, const char *const *columns) {
    SQLITEConnection *rec = as_record(conn);
    if (!take_connection(rec)) return nullptr;
    for (int k = 0; k < ncolumns; ++k)
        if (!columns[k]) {
            set_reason(rec, "a bulk load needs a name for every column");
            return nullptr;
        }
    /* SQLite would bind the first of two equal names and drop the other's
     * values; it compares names ignoring ASCII case.  Refused with
     * PostgreSQL's text and code (duplicate_column). */
    for (int k = 1; k < ncolumns; ++k)
        for (int j = 0; j < k; ++j)
            if (sqlite3_stricmp(columns[j], columns[k]) == 0) {
                reason(rec, "column \"%s\" specified more than once", columns[k]);
                set_reason_state(rec, "42701");
                return nullptr;
            }
    unique_malloc<char> sql(insert_text(table, ncolumns, columns, 1));
    if (!sql) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    /* The record, then the waiting rows' values, the names' places, the
     * integer columns and the names. */
    const int batch_rows = rows_per_batch(rec->database, ncolumns);
    const std::size_t cells = static_cast<std::size_t>(batch_rows) * static_cast<std::size_t>(ncolumns);
    const auto n = static_cast<std::size_t>(ncolumns);
    std::size_t name_bytes = std::strlen(table) + 1;
    for (int k = 0; k < ncolumns; ++k) name_bytes += std::strlen(columns[k]) + 1;
    static_assert(sizeof(Bulk) % alignof(BulkCell) == 0 && sizeof(BulkCell) % alignof(const char *) == 0);
    auto *b = static_cast<Bulk *>(
        std::calloc(1, sizeof(Bulk) + cells * sizeof(BulkCell) + n * sizeof(const char *) + n + name_bytes));
    if (!b) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    b->cells = reinterpret_cast<BulkCell *>(b + 1);
    b->names = reinterpret_cast<const char **>(b->cells + cells);
    b->integers = reinterpret_cast<unsigned char *>(b->names + n);
    char *name = reinterpret_cast<char *>(b->integers + n);
    for (int k = -1; k < ncolumns; ++k) {
        const char *from = k < 0 ? table : columns[k];
        const std::size_t size = std::strlen(from) + 1;
        std::memcpy(name, from, size);
        (k < 0 ? b->table : b->names[k]) = name;
        name += size;
    }
    b->columns = ncolumns;
    b->batch_rows = batch_rows;
    /* Everything is prepared before the savepoint: a table or column that
     * is not there fails without anything begun. */
    /* Each load its own savepoint, of the library's (common/savepoints.h),
     * or its own transaction. */
    const OwnSavepoint sp = own_savepoint();
    b->own_transaction = sqlite3_get_autocommit(rec->database) != 0;
    const bool own = b->own_transaction;
    sqlite3_stmt *savepoint = nullptr;
    constexpr unsigned kKept = SQLITE_PREPARE_PERSISTENT;
    if (sqlite3_prepare_v3(rec->database, sql.get(), -1, kKept, &b->insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(rec->database, own ? "ROLLBACK" : sp.rollback, -1, kKept, &b->rollback_to, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v3(rec->database, own ? "COMMIT" : sp.release, -1, kKept, &b->release, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(rec->database, own ? "BEGIN IMMEDIATE" : sp.begin, -1, 0, &savepoint, nullptr) !=
            SQLITE_OK) {
        engine_reason(rec);
        sqlite3_finalize(savepoint);
        bulk_release(b);
        return nullptr;
    }
    if (run_once(savepoint) != SQLITE_OK) {
        engine_reason(rec);
        sqlite3_finalize(savepoint);
        bulk_release(b);
        return nullptr;
    }
    sqlite3_finalize(savepoint);
    b->head = {.engine = &kEngine, .conn = rec};
    b->link.release = bulk_detach;
    rec->attached.add(&b->link);
    /* Until it ends, nothing else runs inside its savepoint. */
    rec->hold.take(&b->link, Holder::kBulk, nullptr);
    return &b->head;
}

}  // namespace dravdb::sqlite
