/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's result streams: one prepared statement, stepped a
 * row per FetchRow, so that memory stays that of one row whatever the
 * result's size.  The engine's statement reads the database while it is
 * stepped; the connection's close (or a pool's release) finalizes it and
 * leaves a stream that can only fail and be freed.
 */
#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "common/attachments.h"
#include "common/column_index.h"
#include "common/numbers.h"
#include "connection.h"
#include "dravdb.h"
#include "placeholders.h"
#include "records.h"
#include "results.h"
#include "types.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";
constexpr char kEmpty[] = "";

Stream *as_stream(void *res) { return static_cast<Stream *>(res); }

/* Whether row, column is a field of the row the stream stands on. */
bool current(const Stream *s, int row, int column) {
    return row == s->row && row >= 0 && column >= 0 && column < s->columns;
}

/* What a test for NULL learnt of a field of the current row
 * (Stream::seen), so that the read that follows it asks the engine
 * nothing more: every engine call takes the connection's mutex, which
 * costs more than the call's own work.  The byte after the columns' says
 * that the row has told something, and the next row clears them; a walk
 * that only reads never writes them. */
enum Seen : unsigned char {
    kUnseen = 0, /* nothing asked yet */
    kNull,       /* SQL NULL */
    kValue,      /* a value, its text not read */
    kText,       /* a value, its text in Stream::texts */
};

/* Keeps what a field told. */
void note(const Stream *s, int column, unsigned char seen) {
    s->seen[column] = seen;
    s->seen[s->columns] = 1;
}

/* Whether a field of the current row is SQL NULL, by its storage class. */
bool field_null(const Stream *s, int column) {
    const unsigned char seen = s->seen[column];
    if (seen != kUnseen) return seen == kNull;
    return sqlite3_column_type(s->stmt, column) == SQLITE_NULL;
}

/* The text of a field of the current row; SQL NULL as "", and null only
 * when the engine has no memory to write a number as text (a null text is
 * either).  The engine's text stays valid until the next step, and
 * nothing of the stream converts the value again before then. */
const char *stream_text(const Stream *s, int column) {
    switch (s->seen[column]) {
    case kText: return s->texts[column];
    case kNull: return kEmpty;
    default: break;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s->stmt, column));
    if (text) return text;
    return field_null(s, column) ? kEmpty : nullptr;
}

/* The stream no longer holds its connection (common/holding.h). */
void let_go(const Stream *s) {
    if (s->rec) s->rec->hold.let_go(&s->link);
}

/* A statement of the cache goes back to it once the stream is done with
 * it (reset, its bindings cleared): from then on other calls run it. */
void give_back(Stream *s) {
    if (!s->borrowed || !s->stmt) return;
    sqlite3_reset(s->stmt);
    sqlite3_clear_bindings(s->stmt);
    s->stmt = nullptr;
}

/* The statement is done with: a reset ends its read of the database at
 * once, and the connection takes other statements again. */
void stream_stop(Stream *s) {
    s->row = -1;
    if (s->stmt) sqlite3_reset(s->stmt);
    give_back(s);
    let_go(s);
}

/* The connection's close (or a pool's release) finalizes the statement;
 * the shell keeps its columns (their names are its own copies) but has no
 * row left. */
void stream_detach(Attachment *a) noexcept {
    auto *s = attached<Stream>(a, offsetof(Stream, link));
    let_go(s);
    give_back(s);
    sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
    s->rec = nullptr;
    s->row = -1;
    s->pending = false;
    if (!s->ended) s->failed = true;
}

}  // namespace

int stream_fetch_row(void *res, int *row) {
    Stream *s = as_stream(res);
    if (!s || !row) return -1;
    if (s->ended) return -1;
    if (s->failed || !s->stmt) return -2;
    int rc = SQLITE_ROW;
    if (s->pending) s->pending = false;
    else if (s->exhausted) rc = SQLITE_DONE;
    else rc = sqlite3_step(s->stmt);
    if (rc == SQLITE_ROW) {
        if (s->seen[s->columns]) std::memset(s->seen, kUnseen, static_cast<std::size_t>(s->columns) + 1);
        s->row = s->rows++;
        *row = s->row;
        return 0;
    }
    if (rc == SQLITE_DONE) {
        s->ended = true;
        stream_stop(s);
        return -1;
    }
    s->failed = true;
    engine_reason(s->rec);
    stream_stop(s);
    return -2;
}

const char *stream_fetch_field(void *res, int row, const char *name) {
    Stream *s = as_stream(res);
    if (!s || !name || row != s->row || row < 0) return nullptr;
    const int k = find_name(s->names, s->columns, s->index_room, &s->index_fold, &s->index, name);
    return k < 0 ? nullptr : stream_text(s, k);
}

int stream_num_rows(void *res) {
    const Stream *s = as_stream(res);
    return s && s->ended ? s->rows : -1;
}

void stream_free(void *res) {
    Stream *s = as_stream(res);
    if (!s) return;
    let_go(s);
    if (s->rec) s->rec->attached.remove(&s->link);
    give_back(s);
    sqlite3_finalize(s->stmt);
    std::free(s);
}

void stream_set_row_cursor(void *, int) {}

int stream_num_fields(void *res) { return res ? as_stream(res)->columns : 0; }

const char *stream_field_name(void *res, int column) {
    const Stream *s = as_stream(res);
    return s && column >= 0 && column < s->columns ? s->names[column] : nullptr;
}

const char *stream_fetch_field_by_index(void *res, int row, int column) {
    const Stream *s = as_stream(res);
    return s && current(s, row, column) ? stream_text(s, column) : nullptr;
}

int stream_field_is_null(void *res, int row, int column) {
    const Stream *s = as_stream(res);
    if (!s || !current(s, row, column)) return -1;
    /* A field of a text column is tested by reading its text, which tells
     * NULL as well (a null text) and which the read that mostly follows the
     * test then has at once.  Other columns are asked their storage class
     * only: their text would be a number written out, or a BLOB's bytes
     * copied to end them with a NUL, for a test alone. */
    unsigned char seen = s->seen[column];
    if (seen == kUnseen) {
        const char *text = nullptr;
        if (s->types[column] == DRAVDB_VALUE_TEXT)
            text = reinterpret_cast<const char *>(sqlite3_column_text(s->stmt, column));
        if (text) {
            s->texts[column] = text;
            seen = kText;
        } else {
            seen = sqlite3_column_type(s->stmt, column) == SQLITE_NULL ? kNull : kValue;
        }
        note(s, column, seen);
    }
    return seen == kNull ? 1 : 0;
}

int stream_field_index(void *res, const char *name) {
    Stream *s = as_stream(res);
    if (!s || !name) return -1;
    return find_name(s->names, s->columns, s->index_room, &s->index_fold, &s->index, name);
}

int stream_field_double(void *res, int row, int column, double *value) {
    const Stream *s = as_stream(res);
    if (!s || !current(s, row, column)) return -1;
    if (field_null(s, column)) return -1;
    switch (sqlite3_column_type(s->stmt, column)) {
    case SQLITE_FLOAT: *value = sqlite3_column_double(s->stmt, column); return 0;
    default: break;
    }
    const char *text = stream_text(s, column);
    return text && read_double(text, static_cast<std::size_t>(sqlite3_column_bytes(s->stmt, column)), value) ? 0 : -1;
}

int stream_field_type(void *res, int column) {
    const Stream *s = as_stream(res);
    return s && column >= 0 && column < s->columns ? s->types[column] : -1;
}

int stream_field_length(void *res, int row, int column) {
    const Stream *s = as_stream(res);
    if (!s || !current(s, row, column)) return -1;
    /* The engine writes a number as text for the count, as for the read. */
    return sqlite3_column_bytes(s->stmt, column);
}

/* The stream handle's table entries that take a connection: the stream
 * stands in for it, so they answer for the stream's connection or refuse. */
void stream_close(void *conn) { stream_free(conn); }
int stream_refuse(void *) { return -1; }
int stream_execute(void *, const char *, void **) { return -1; }
int stream_select_limit(void *, const char *, int, int, void **) { return -1; }
long long stream_affected_rows(void *conn, void *) {
    const Stream *s = as_stream(conn);
    return s && s->rec ? static_cast<long long>(sqlite3_changes(s->rec->database)) : 0;
}
const char *stream_error_get(void *conn) {
    const Stream *s = as_stream(conn);
    if (s && s->rec) return SQLITEErrorGet(s->rec);
    return "the connection of the stream was closed";
}
void *stream_internal_handle(void *conn) {
    const Stream *s = as_stream(conn);
    return s && s->rec ? s->rec->database : nullptr;
}

/* ---- A database handle's call that makes one -------------------------- */

int execute_stream(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                   void **res) {
    SQLITEConnection *rec = as_record(conn);
    if (!take_connection(rec)) return -1;
    /* The statement: the cache's, reset again on every way out until the
     * stream has it; or one of the stream's own. */
    struct Taken {
        sqlite3_stmt *st = nullptr;
        const Kept *kept = nullptr;
        ~Taken() {
            if (!st) return;
            if (!kept) {
                sqlite3_finalize(st);
                return;
            }
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    } st;
    int status = 0;
    st.kept = rec->cache ? cached_statement(rec, sql, nparams, &status) : nullptr;
    if (status < 0) return -1;
    if (st.kept) {
        st.st = st.kept->stmt;
    } else {
        owned_stmt own;
        int n = 0;
        if (compile(rec, sql, SQLITE_PREPARE_PERSISTENT, &own) < 0 ||
            check_parameters(rec, own.get(), nullptr, &n) < 0 || check_count(rec, n, nparams) < 0)
            return -1;
        st.st = own.release();
    }
    /* Later steps read the values again, after the caller's call: copied. */
    if (bind_all(rec, st.st, st.kept ? st.kept->numbers : nullptr, sqlite3_bind_parameter_count(st.st), values, lengths,
                 SQLITE_TRANSIENT) < 0)
        return -1;
    /* The statement runs up to its first row here, so that a statement that
     * fails before any row fails the call, as it does on the other engine,
     * and the column names are those of the run (a first step may prepare
     * the statement again when the schema changed). */
    const int first = sqlite3_step(st.st);
    if (first != SQLITE_ROW && first != SQLITE_DONE) {
        engine_reason(rec);
        return -1;
    }
    /* The names are copied into the stream's block, after the index: the
     * engine's own go with the statement when the connection closes, and
     * the columns outlive it. */
    const int columns = sqlite3_column_count(st.st);
    std::size_t text_bytes = 0;
    for (int k = 0; k < columns; ++k) {
        const char *name = sqlite3_column_name(st.st, k);
        if (!name) {
            set_reason(rec, kNoMemory);
            return -1;
        }
        text_bytes += std::strlen(name) + 1;
    }
    const std::size_t index_ints = columns > 0 ? ColumnIndex::ints(columns) : 0;
    const std::size_t names_bytes = static_cast<std::size_t>(columns) * sizeof(const char *);
    const std::size_t index_bytes = index_ints * sizeof(int);
    static_assert(sizeof(Stream) % alignof(const char *) == 0 && alignof(int) <= alignof(const char *));
    /* The names, then the row's texts (a pointer a column each), the
     * index, the types and what the row's fields told (a byte a column
     * each, and one more), then the names' texts. */
    auto *s = static_cast<Stream *>(std::calloc(1, sizeof(Stream) + 2 * names_bytes + index_bytes +
                                                       2 * static_cast<std::size_t>(columns) + 1 + text_bytes));
    if (!s) {
        set_reason(rec, kNoMemory);
        return -1;
    }
    s->names = reinterpret_cast<const char **>(s + 1);
    s->texts = s->names + columns;
    if (index_ints) s->index_room = reinterpret_cast<int *>(reinterpret_cast<char *>(s->texts) + names_bytes);
    /* The types are those of the first row, which the statement stands on
     * already (when it has one). */
    auto *types = reinterpret_cast<unsigned char *>(s->texts) + names_bytes + index_bytes;
    for (int k = 0; k < columns; ++k) {
        const int declared = value_of_declared(sqlite3_column_decltype(st.st, k));
        types[k] = static_cast<unsigned char>(declared != kByValue  ? declared
                                              : first == SQLITE_ROW ? value_of_storage(sqlite3_column_type(st.st, k))
                                                                    : DRAVDB_VALUE_NULL);
    }
    s->types = types;
    s->seen = types + columns;
    char *text = reinterpret_cast<char *>(s->seen) + columns + 1;
    for (int k = 0; k < columns; ++k) {
        const char *name = sqlite3_column_name(st.st, k);
        const std::size_t n = std::strlen(name) + 1;
        std::memcpy(text, name, n);
        s->names[k] = text;
        text += n;
    }
    s->rec = rec;
    s->link.release = stream_detach;
    s->borrowed = st.kept != nullptr;
    s->stmt = st.st;
    st.st = nullptr;
    s->columns = columns;
    s->row = -1;
    s->pending = first == SQLITE_ROW;
    s->exhausted = first == SQLITE_DONE;
    rec->attached.add(&s->link);
    /* Until its rows have all come, no other statement runs beside it; a
     * stream whose statement is over at once needs the cache's no more. */
    if (s->pending) rec->hold.take(&s->link, Holder::kStream, nullptr);
    else give_back(s);
    *res = s;
    return 0;
}

}  // namespace dravdb::sqlite
