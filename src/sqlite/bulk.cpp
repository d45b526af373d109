/*
 * The SQLite backend's bulk loads: one prepared INSERT run a row at a
 * time inside a savepoint of its own, so that a load is all or nothing,
 * also inside the caller's transaction.  Outside one the load is its own
 * transaction, begun IMMEDIATE: the write lock is taken, and a busy file
 * waited for, before the first row rather than in the middle of the load.  While it is open it holds the
 * connection (common/holding.h): a statement run beside it could end its
 * savepoint or commit its rows.  A row that fails ends the load, its rows
 * undone, and every later call says which row it was.
 */
#include <sqlite3.h>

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

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";

Bulk *as_bulk(DRAVDBBulk *b) { return reinterpret_cast<Bulk *>(b); }

/* Room for name as a quoted identifier (no terminator). */
char *put_text(char *o, std::string_view text) {
    std::memcpy(o, text.data(), text.size());
    return o + text.size();
}

/*
 * INSERT INTO "schema"."table" ("c1", ...) VALUES ($1, ...): the table
 * split at its last '.', every name quoted.  Counted exactly, then
 * written.  A new text (free it), or null without memory.
 */
char *insert_text(const char *table, int ncolumns, const char *const *columns) {
    const TableName parts = split_table(table);
    constexpr std::string_view kInsert = "INSERT INTO ", kValues = ") VALUES (";
    char number[16];
    std::size_t room = kInsert.size() + identifier_room(parts.table) + 2 + kValues.size() + 2;
    if (parts.qualified) room += identifier_room(parts.schema) + 1;
    for (int k = 0; k < ncolumns; ++k) {
        room += identifier_room(columns[k]) + 2;
        room += static_cast<std::size_t>(std::snprintf(number, sizeof number, "$%d", k + 1)) + 2;
    }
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
    for (int k = 0; k < ncolumns; ++k) {
        if (k) o = put_text(o, ", ");
        o += std::snprintf(o, sizeof number, "$%d", k + 1);
    }
    *o++ = ')';
    *o = '\0';
    return text;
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

/* The load ends at row `row`: its insert goes, its rows are undone, and
 * the reason "row N: <engine text>" is kept for every later call. */
void bulk_fail(Bulk *b, SQLITEConnection *rec, long long row) {
    b->failed_state = engine_sqlstate(rec->database);
    reason(rec, "row %lld: %s", row, sqlite3_errmsg(rec->database));
    set_reason_state(rec, b->failed_state);
    b->failed_row = row;
    if (rec->error) b->reason = strdup(rec->error);
    sqlite3_finalize(b->insert);
    b->insert = nullptr;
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

/* Finalizes the engine's statements of the load (each may be null). */
void finalize_all(Bulk *b) {
    for (sqlite3_stmt **st : {&b->insert, &b->rollback_to, &b->release}) {
        sqlite3_finalize(*st);
        *st = nullptr;
    }
}

void bulk_release(Bulk *b) {
    if (b->head.conn) {
        SQLITEConnection *rec = as_record(b->head.conn);
        rec->hold.let_go(&b->link);
        rec->attached.remove(&b->link);
    }
    finalize_all(b);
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
    const long long row = b->rows + 1;
    /* Every column is bound again for each row, so nothing of the
     * previous row's values is ever read after its call. */
    for (int k = 0; k < b->columns; ++k) {
        const char *value = values ? values[k] : nullptr;
        const int length = lengths ? lengths[k] : -1;
        if (bind_value(b->insert, k + 1, value, length, SQLITE_STATIC) != SQLITE_OK) {
            bulk_fail(b, rec, row);
            return -1;
        }
    }
    const int rc = sqlite3_step(b->insert);
    if (rc != SQLITE_DONE) {
        bulk_fail(b, rec, row);
        return -1;
    }
    sqlite3_reset(b->insert);
    b->rows = row;
    return 0;
}

long long bulk_end(DRAVDBBulk *head) {
    Bulk *b = as_bulk(head);
    long long loaded = -1;
    if (SQLITEConnection *rec = as_record(b->head.conn)) {
        clear_reason(rec);
        if (b->failed_row) {
            failed_again(b, rec);
        } else {
            sqlite3_finalize(b->insert);
            b->insert = nullptr;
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
        sqlite3_finalize(b->insert);
        b->insert = nullptr;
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
    if (!b->failed_row) {
        sqlite3_finalize(b->insert);
        b->insert = nullptr;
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
    unique_malloc<char> sql(insert_text(table, ncolumns, columns));
    if (!sql) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    /* Everything is prepared before the savepoint: a table or column that
     * is not there fails without anything begun. */
    auto *b = static_cast<Bulk *>(std::calloc(1, sizeof(Bulk)));
    if (!b) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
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
            SQLITE_OK ||
        run_once(savepoint) != SQLITE_OK) {
        engine_reason(rec);
        sqlite3_finalize(savepoint);
        bulk_release(b);
        return nullptr;
    }
    sqlite3_finalize(savepoint);
    b->head = {.engine = &kEngine, .conn = rec};
    b->link.release = bulk_detach;
    b->columns = ncolumns;
    rec->attached.add(&b->link);
    /* Until it ends, nothing else runs inside its savepoint. */
    rec->hold.take(&b->link, Holder::kBulk, nullptr);
    return &b->head;
}

}  // namespace dravdb::sqlite
