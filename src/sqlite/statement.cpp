/*
 * The SQLite backend's bound parameters, prepared statements, result
 * streams and bulk loads: everything that runs one prepared engine
 * statement with values bound to it, rather than a whole text through
 * sqlite3_exec.
 *
 * Placeholders are $1 ... $n, so that one text runs on both engines.
 * SQLite takes "$1" as a named parameter and numbers named parameters in
 * the order they first appear, so the names are read back and each of
 * SQLite's indexes bound to the value its number asks for; every other
 * form of parameter is refused before anything runs.
 *
 * Statements, streams and bulk loads hold engine statements of their
 * connection, which sqlite3_close refuses to close while any is left, so
 * each is linked into the connection's attachment list until it is freed;
 * the connection's close finalizes what is left (release_attachments) and
 * leaves shells that can only be freed.
 */
#include "calls.h"

#include <sqlite3.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "engines.h"
#include "common/attachments.h"
#include "common/column_index.h"
#include "common/escaping.h"
#include "connection.h"
#include "dravdb.h"
#include "internal.h"
#include "records.h"
#include "table.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";
constexpr char kEmpty[] = "";

SQLITEConnection *as_record(void *conn) { return static_cast<SQLITEConnection *>(conn); }

struct StatementFinalize {
    void operator()(sqlite3_stmt *st) const noexcept { sqlite3_finalize(st); }
};
using owned_stmt = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

struct ResultRelease {
    void operator()(SqliteResult *r) const noexcept {
        release_table(r);
        std::free(r);
    }
};
using owned_result = std::unique_ptr<SqliteResult, ResultRelease>;

/* The reason of a failure, formatted; without memory for it, "out of
 * memory" (which is then the truer reason anyway). */
[[gnu::format(printf, 2, 3)]] void reason(SQLITEConnection *rec, const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        set_reason(rec, kNoMemory);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        set_reason(rec, small);
        return;
    }
    unique_malloc<char> text(static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1)));
    if (!text) {
        set_reason(rec, kNoMemory);
        return;
    }
    va_start(ap, fmt);
    std::vsnprintf(text.get(), static_cast<std::size_t>(n) + 1, fmt, ap);
    va_end(ap);
    set_reason(rec, text.get());
}

/* The engine's text for its last failure, kept on the record: the calls
 * here make further engine calls (reset, savepoints) that would replace
 * the engine's own copy. */
void engine_reason(SQLITEConnection *rec) {
    const char *state = engine_sqlstate(rec->database);
    set_reason(rec, sqlite3_errmsg(rec->database));
    set_reason_state(rec, state);
}

/* ---- Texts and placeholders ------------------------------------------- */

/* The number of a "$N" parameter name (N decimal, at least 1, no sign, no
 * leading zero, within an int), or 0 for any other name. */
int placeholder_number(const char *name) {
    if (!name || name[0] != '$' || name[1] < '1' || name[1] > '9') return 0;
    long long n = 0;
    for (const char *p = name + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return 0;
    }
    return static_cast<int>(n);
}

/* ---- The lexical view of a text ---------------------------------------
 *
 * What a text holds is told without the engine where the engine would act
 * on it: SQLite applies a PRAGMA (foreign_keys = ON, cache_size = ...)
 * when it prepares it, so a text that is refused must not be prepared past
 * its first statement, nor that one when it is refused for what follows. */

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

/* The index just past the comment that starts at i (the end for one left
 * open), or i when none starts there. */
std::size_t skip_comment(std::string_view sql, std::size_t i) {
    if (i + 1 >= sql.size()) return i;
    if (sql[i] == '-' && sql[i + 1] == '-') {
        const std::size_t nl = sql.find('\n', i + 2);
        return nl == std::string_view::npos ? sql.size() : nl + 1;
    }
    if (sql[i] == '/' && sql[i + 1] == '*') {
        const std::size_t end = sql.find("*/", i + 2);
        return end == std::string_view::npos ? sql.size() : end + 2;
    }
    return i;
}

/* The index just past the literal or quoted identifier that starts at i
 * ('...', "...", `...` with the quote doubled inside; [...] without any
 * escape), the end for one left open; or i when none starts there. */
std::size_t skip_quoted(std::string_view sql, std::size_t i) {
    const char open = sql[i];
    if (open != '\'' && open != '"' && open != '`' && open != '[') return i;
    const char close = open == '[' ? ']' : open;
    for (std::size_t j = i + 1; j < sql.size(); ++j) {
        if (sql[j] != close) continue;
        if (close != ']' && j + 1 < sql.size() && sql[j + 1] == close) {
            ++j;
            continue;
        }
        return j + 1;
    }
    return sql.size();
}

/* Whether sql holds nothing but blanks, comments and semicolons. */
bool only_blanks(std::string_view sql) {
    for (std::size_t i = 0; i < sql.size();) {
        const std::size_t past = skip_comment(sql, i);
        if (past != i) {
            i = past;
        } else if (is_blank(sql[i]) || sql[i] == ';') {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

/*
 * Whether sql holds a statement after its first one: 1, or 0, or -1
 * without memory.  A ';' outside literals, quoted identifiers and comments
 * that follows some text of a statement ends it where sqlite3_complete
 * says the text up to it is complete (a ';' inside the body of CREATE
 * TRIGGER is not an end); lone semicolons before the first statement end
 * empty statements, which sqlite3_exec skips too.
 */
int several_statements(std::string_view sql) {
    bool begun = false; /* some text of the first statement came */
    for (std::size_t i = 0; i < sql.size();) {
        std::size_t past = skip_comment(sql, i);
        if (past != i) {
            i = past;
            continue;
        }
        past = skip_quoted(sql, i);
        if (past != i) {
            begun = true;
            i = past;
            continue;
        }
        if (sql[i] == ';' && begun) {
            if (only_blanks(sql.substr(i + 1))) return 0;
            /* sqlite3_complete reads up to a NUL: the text up to the ';'. */
            unique_malloc<char> head(static_cast<char *>(std::malloc(i + 2)));
            if (!head) return -1;
            std::memcpy(head.get(), sql.data(), i + 1);
            head.get()[i + 1] = '\0';
            if (sqlite3_complete(head.get())) return 1;
        } else if (!is_blank(sql[i]) && sql[i] != ';') {
            begun = true;
        }
        ++i;
    }
    return 0;
}

/*
 * Prepares the one statement of sql into *out.  Lone semicolons and
 * comments before it are skipped, as sqlite3_exec skips them; after it
 * only blanks, comments and semicolons may follow, which is told before
 * anything is prepared (several_statements) and checked again against the
 * engine's own end of the statement.  0, or -1 with the reason.
 */
int compile(SQLITEConnection *rec, const char *sql, unsigned flags, owned_stmt *out) {
    constexpr char kSeveral[] = "the text holds more than one statement";
    switch (several_statements(sql)) {
    case 0: break;
    case 1: set_reason(rec, kSeveral); return -1;
    default: set_reason(rec, kNoMemory); return -1;
    }
    sqlite3 *db = rec->database;
    sqlite3_stmt *raw = nullptr;
    const char *tail = sql;
    do {
        const char *at = tail;
        if (sqlite3_prepare_v3(db, at, -1, flags, &raw, &tail) != SQLITE_OK) {
            engine_reason(rec);
            return -1;
        }
        if (!tail || tail == at) break;
    } while (!raw && *tail);
    if (!raw) {
        set_reason(rec, "the text holds no statement");
        return -1;
    }
    out->reset(raw);
    if (tail && !only_blanks(tail)) {
        set_reason(rec, kSeveral);
        return -1;
    }
    return 0;
}

/*
 * The first ? parameter in the text of one statement, as written: ? or
 * ?NNN.  ? is never anything else in SQLite's syntax, so every ? outside a
 * literal, a quoted identifier and a comment is one.  (Inside a $ name of
 * the Tcl form, $a(x?y), it is not; such names are refused before this is
 * asked.)  Empty when there is none.
 */
std::string_view first_question_mark(std::string_view sql) {
    for (std::size_t i = 0; i < sql.size();) {
        std::size_t past = skip_comment(sql, i);
        if (past == i) past = skip_quoted(sql, i);
        if (past != i) {
            i = past;
            continue;
        }
        if (sql[i] == '?') {
            std::size_t j = i + 1;
            while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
            return sql.substr(i, j - i);
        }
        ++i;
    }
    return {};
}

/*
 * Checks that every parameter of st is $1 ... $n and finds n, the highest
 * number; numbers (when not null) gets, for each SQLite index, the value
 * (number - 1) it binds.  The names SQLite gives tell the named forms.
 * They cannot tell every ? form: a nameless ? has no name, and a ?NNN
 * whose number is the index of an earlier $ name shares that index and
 * its name ("$2, ?1" binds ?1 to $2's value).  So once the names are good,
 * the statement's own text is searched for a ?.  0, or -1 with the reason.
 */
int check_parameters(SQLITEConnection *rec, sqlite3_stmt *st, int *numbers, int *n) {
    const int count = sqlite3_bind_parameter_count(st);
    int highest = 0;
    for (int i = 1; i <= count; ++i) {
        const char *name = sqlite3_bind_parameter_name(st, i);
        if (!name) continue;
        const int number = placeholder_number(name);
        if (number == 0) {
            reason(rec, "parameter %s is not of the form $1 ... $n", name);
            return -1;
        }
        if (numbers) numbers[i - 1] = number - 1;
        if (number > highest) highest = number;
    }
    if (const char *text = count > 0 ? sqlite3_sql(st) : nullptr) {
        const std::string_view mark = first_question_mark(text);
        if (!mark.empty()) {
            reason(rec, "parameter %.*s is not of the form $1 ... $n", static_cast<int>(mark.size()), mark.data());
            return -1;
        }
    }
    *n = highest;
    return 0;
}

/* 0 when nparams is the statement's n, else -1 with both numbers. */
int check_count(SQLITEConnection *rec, int n, int nparams) {
    if (nparams == n) return 0;
    reason(rec, "the statement has %d parameter%s but %d value%s given", n, n == 1 ? "" : "s", nparams,
           nparams == 1 ? " was" : "s were");
    set_reason_state(rec, "07001"); /* the values do not match the parameters */
    return -1;
}

/* One value as the contract reads it: NULL is SQL NULL; a length of 0 or
 * more makes it that many bytes of BLOB (an empty one is an empty BLOB,
 * not NULL); a negative length, or none, text up to its NUL. */
int bind_value(sqlite3_stmt *st, int index, const char *value, int length, sqlite3_destructor_type life) {
    if (!value) return sqlite3_bind_null(st, index);
    if (length < 0) return sqlite3_bind_text(st, index, value, -1, life);
    if (length == 0) return sqlite3_bind_zeroblob(st, index, 0);
    return sqlite3_bind_blob(st, index, value, length, life);
}

/*
 * Binds each of SQLite's `count` indexes to the value its number asks for:
 * numbers[i - 1] when numbers is given, else the index's own name read
 * again.  A null values array binds NULL everywhere.  0, or -1 with the
 * engine's reason (a value beyond the engine's length limit).
 */
int bind_all(SQLITEConnection *rec, sqlite3_stmt *st, const int *numbers, int count, const char *const *values,
             const int *lengths, sqlite3_destructor_type life) {
    for (int i = 1; i <= count; ++i) {
        const int k = numbers ? numbers[i - 1] : placeholder_number(sqlite3_bind_parameter_name(st, i)) - 1;
        const char *value = values && k >= 0 ? values[k] : nullptr;
        const int length = lengths && k >= 0 ? lengths[k] : -1;
        if (bind_value(st, i, value, length, life) != SQLITE_OK) {
            engine_reason(rec);
            return -1;
        }
    }
    return 0;
}

/* Steps st to its end into a new result through res (none kept when res
 * is null).  0, or -1 with the reason; the caller resets or finalizes. */
int run(SQLITEConnection *rec, sqlite3_stmt *st, void **res) {
    owned_result result;
    if (res) {
        result.reset(static_cast<SqliteResult *>(std::calloc(1, sizeof(SqliteResult))));
        if (!result) {
            set_reason(rec, kNoMemory);
            return -1;
        }
    }
    switch (build_from_statement(st, result.get())) {
    case 0: break;
    case kEngineFailed: engine_reason(rec); return -1;
    default: set_reason(rec, kNoMemory); return -1;
    }
    if (res) *res = result.release();
    return 0;
}

/* ---- Prepared statements ---------------------------------------------- */

Statement *as_statement(DRAVDBStatement *st) { return reinterpret_cast<Statement *>(st); }

}  // namespace

int statement_execute(DRAVDBStatement *head, int nparams, const char *const *values, const int *lengths, void **res) {
    Statement *s = as_statement(head);
    if (!s->stmt || !s->head.conn) return -1;
    SQLITEConnection *rec = as_record(s->head.conn);
    clear_reason(rec);
    if (check_count(rec, s->head.nparams, nparams) < 0) return -1;
    /* The values are the caller's for this call alone, so every binding
     * goes again before it returns; nothing is kept between executions. */
    int rc = bind_all(rec, s->stmt, s->numbers, s->count, values, lengths, SQLITE_STATIC);
    if (rc == 0) rc = run(rec, s->stmt, res);
    sqlite3_reset(s->stmt);
    sqlite3_clear_bindings(s->stmt);
    return rc;
}

void statement_free(DRAVDBStatement *head) {
    Statement *s = as_statement(head);
    if (s->head.conn) as_record(s->head.conn)->attached.remove(&s->link);
    sqlite3_finalize(s->stmt);
    std::free(s);
}

namespace {

void statement_detach(Attachment *a) noexcept {
    auto *s = attached<Statement>(a, offsetof(Statement, link));
    sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
    s->head.conn = nullptr;
}

/* ---- Streams ---------------------------------------------------------- */

Stream *as_stream(void *res) { return static_cast<Stream *>(res); }

/* Whether row, column is a field of the row the stream stands on. */
bool current(const Stream *s, int row, int column) {
    return row == s->row && row >= 0 && column >= 0 && column < s->columns;
}

/* The text of a field of the current row; SQL NULL as "", and null only
 * when the engine has no memory to write a number as text. */
const char *stream_text(const Stream *s, int column) {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s->stmt, column));
    if (text) return text;
    return sqlite3_column_type(s->stmt, column) == SQLITE_NULL ? kEmpty : nullptr;
}

/* The statement is done with: a reset ends its read of the database at
 * once, and the names stay (they live until the finalize). */
void stream_stop(Stream *s) {
    s->row = -1;
    if (s->stmt) sqlite3_reset(s->stmt);
}

/* The connection's close (or a pool's release) finalizes the statement;
 * the names go with it, so the shell has no columns and no row left. */
void stream_detach(Attachment *a) noexcept {
    auto *s = attached<Stream>(a, offsetof(Stream, link));
    sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
    s->rec = nullptr;
    s->columns = 0;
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
    if (s->rec) s->rec->attached.remove(&s->link);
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
    return sqlite3_column_type(s->stmt, column) == SQLITE_NULL ? 1 : 0;
}

int stream_field_index(void *res, const char *name) {
    Stream *s = as_stream(res);
    if (!s || !name) return -1;
    return find_name(s->names, s->columns, s->index_room, &s->index_fold, &s->index, name);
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

namespace {

/* ---- Bulk loads ------------------------------------------------------- */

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
 * Undoes every row of the load and ends its savepoint.  The statements
 * are prepared when the load begins, so that this needs no memory for
 * them.  The release only follows a rollback that worked: released with
 * its rows, the savepoint would commit them when it is the outermost.  A
 * rollback that fails is tried once more; failing again (no memory left
 * at all), the savepoint stays open with its rows uncommitted, in the
 * transaction that the caller (or the connection's close) rolls back.
 */
void undo(const Bulk *b) {
    if (run_once(b->rollback_to) == SQLITE_OK || run_once(b->rollback_to) == SQLITE_OK) run_once(b->release);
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
    if (b->head.conn) as_record(b->head.conn)->attached.remove(&b->link);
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
            /* The release of an outermost savepoint commits, which can fail
             * (a deferred foreign key, a busy database): then nothing stays. */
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
    if (!b->failed_row) {
        sqlite3_finalize(b->insert);
        b->insert = nullptr;
        undo(b);
    }
    finalize_all(b);
    b->head.conn = nullptr;
}

}  // namespace

/* ---- A database handle's calls ---------------------------------------- */

int execute_params(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                   void **res) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    owned_stmt st;
    int n = 0;
    if (compile(rec, sql, 0, &st) < 0 || check_parameters(rec, st.get(), nullptr, &n) < 0 ||
        check_count(rec, n, nparams) < 0)
        return -1;
    /* The statement is stepped to its end before the call returns, while
     * the caller's values are still there: they need no copy. */
    if (bind_all(rec, st.get(), nullptr, sqlite3_bind_parameter_count(st.get()), values, lengths, SQLITE_STATIC) < 0)
        return -1;
    return run(rec, st.get(), res);
}

DRAVDBStatement *prepare(void *conn, const char *sql) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    owned_stmt st;
    if (compile(rec, sql, SQLITE_PREPARE_PERSISTENT, &st) < 0) return nullptr;
    const int count = sqlite3_bind_parameter_count(st.get());
    /* The numbers go behind the record, in the same block. */
    auto *s =
        static_cast<Statement *>(std::calloc(1, sizeof(Statement) + static_cast<std::size_t>(count) * sizeof(int)));
    if (!s) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    s->numbers = reinterpret_cast<int *>(s + 1);
    int n = 0;
    if (check_parameters(rec, st.get(), s->numbers, &n) < 0) {
        std::free(s);
        return nullptr;
    }
    s->head = {.engine = &kEngine, .nparams = n, .conn = rec};
    s->link.release = statement_detach;
    s->stmt = st.release();
    s->count = count;
    rec->attached.add(&s->link);
    return &s->head;
}

/* SQLite's prepare is local: the text is compiled and checked as prepare
 * does it, and the engine's statement goes at once. */
int param_count(void *conn, const char *sql) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    owned_stmt st;
    int n = 0;
    if (compile(rec, sql, 0, &st) < 0 || check_parameters(rec, st.get(), nullptr, &n) < 0) return -1;
    return n;
}

int execute_stream(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                   void **res) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    owned_stmt st;
    int n = 0;
    if (compile(rec, sql, SQLITE_PREPARE_PERSISTENT, &st) < 0 || check_parameters(rec, st.get(), nullptr, &n) < 0 ||
        check_count(rec, n, nparams) < 0)
        return -1;
    /* Later steps read the values again, after the caller's call: copied. */
    if (bind_all(rec, st.get(), nullptr, sqlite3_bind_parameter_count(st.get()), values, lengths, SQLITE_TRANSIENT) < 0)
        return -1;
    /* The statement runs up to its first row here, so that a statement that
     * fails before any row fails the call, as it does on the other engine,
     * and the column names are those of the run (a first step may prepare
     * the statement again when the schema changed). */
    const int first = sqlite3_step(st.get());
    if (first != SQLITE_ROW && first != SQLITE_DONE) {
        engine_reason(rec);
        return -1;
    }
    const int columns = sqlite3_column_count(st.get());
    const std::size_t index_ints = columns > 0 ? ColumnIndex::ints(columns) : 0;
    const std::size_t names_bytes = static_cast<std::size_t>(columns) * sizeof(const char *);
    static_assert(sizeof(Stream) % alignof(const char *) == 0 && alignof(int) <= alignof(const char *));
    auto *s = static_cast<Stream *>(std::calloc(1, sizeof(Stream) + names_bytes + index_ints * sizeof(int)));
    if (!s) {
        set_reason(rec, kNoMemory);
        return -1;
    }
    s->names = reinterpret_cast<const char **>(s + 1);
    if (index_ints) s->index_room = reinterpret_cast<int *>(reinterpret_cast<char *>(s->names) + names_bytes);
    for (int k = 0; k < columns; ++k) {
        s->names[k] = sqlite3_column_name(st.get(), k);
        if (!s->names[k]) {
            std::free(s);
            set_reason(rec, kNoMemory);
            return -1;
        }
    }
    s->rec = rec;
    s->link.release = stream_detach;
    s->stmt = st.release();
    s->columns = columns;
    s->row = -1;
    s->pending = first == SQLITE_ROW;
    s->exhausted = first == SQLITE_DONE;
    rec->attached.add(&s->link);
    *res = s;
    return 0;
}

DRAVDBBulk *bulk_begin(void *conn, const char *table, int ncolumns, const char *const *columns) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    for (int k = 0; k < ncolumns; ++k)
        if (!columns[k]) {
            set_reason(rec, "a bulk load needs a name for every column");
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
    /* Each load of the connection its own savepoint, so that loads may
     * nest as savepoints do. */
    const unsigned serial = ++rec->bulk_serial;
    char begin[64], rollback_to[64], release[64];
    std::snprintf(begin, sizeof begin, "SAVEPOINT dravdb_bulk_%u", serial);
    std::snprintf(rollback_to, sizeof rollback_to, "ROLLBACK TO SAVEPOINT dravdb_bulk_%u", serial);
    std::snprintf(release, sizeof release, "RELEASE SAVEPOINT dravdb_bulk_%u", serial);
    sqlite3_stmt *savepoint = nullptr;
    constexpr unsigned kKept = SQLITE_PREPARE_PERSISTENT;
    if (sqlite3_prepare_v3(rec->database, sql.get(), -1, kKept, &b->insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(rec->database, rollback_to, -1, kKept, &b->rollback_to, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(rec->database, release, -1, kKept, &b->release, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(rec->database, begin, -1, 0, &savepoint, nullptr) != SQLITE_OK ||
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
    return &b->head;
}

long long last_insert_id(void *conn) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    const long long id = sqlite3_last_insert_rowid(rec->database);
    if (id != 0) return id;
    set_reason(rec, "no row has been inserted on this connection");
    return -1;
}

char *quote_identifier(void *conn, const char *name) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    char *quoted = dravdb::quote_identifier(name);
    if (!quoted) set_reason(rec, kNoMemory);
    return quoted;
}

void release_attachments(SQLITEConnection *rec) { rec->attached.release_all(); }

int statement_complete(const char *sql) { return sqlite3_complete(sql) ? 1 : 0; }

}  // namespace dravdb::sqlite
