/*
 * The SQLite backend: connection records and the persistent connection
 * slot, statements run into in-memory result tables, and SQLite-flavoured
 * escaping: everything the SQLite operation table points at.
 *
 * A connection is a small record holding a copy of the path (only the
 * persistent reuse test reads it) and the engine's connection.  A result is
 * the whole answer of a statement text as sqlite3_get_table lays it out,
 * plus a row cursor: once made it needs neither the connection nor any
 * further engine call.  The table itself is made by the builder behind
 * table.h.
 */
#include <ctype.h>
#include <sqlite3.h>
#include <strings.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "calls.h"
#include "common/column_index.h"
#include "common/escaping.h"
#include "connection.h"
#include "dravdb.h"
#include "internal.h"
#include "records.h"
#include "table.h"

namespace {

using dravdb::ColumnIndex;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE; /* never CREATE: a missing file is an error */
constexpr int kBusyTimeoutMs = 300000;
/* The copy limit, terminator included: one less than the array, so at most
 * 1022 path bytes are kept and the array's last byte stays untouched. */
constexpr std::size_t kPathLimit = sizeof(SQLITEConnection::path) - 1;
constexpr std::size_t kClauseSize = 28; /* " OFFSET -2147483648" and its terminator fit */

/* Returned for SQL NULL, so that callers always get a readable text. */
constexpr char kEmpty[] = "";
/* The reason shown when there was no memory to keep the real one. */
constexpr char kNoMemoryForReason[] = "out of memory";

struct EngineTextFree {
    void operator()(char *p) const noexcept { sqlite3_free(p); }
};
using engine_text = std::unique_ptr<char, EngineTextFree>;

SQLITEConnection *as_record(void *conn) { return static_cast<SQLITEConnection *>(conn); }

void clear_error(SQLITEConnection *rec) { dravdb::sqlite::clear_reason(rec); }

/* A record and its engine connection always go together.  The statements
 * that hang on the connection let go of it first: sqlite3_close refuses a
 * connection with statements left and would leave it open. */
struct RecordRelease {
    void operator()(SQLITEConnection *c) const noexcept {
        dravdb::sqlite::release_attachments(c);
        if (c->database) sqlite3_close(c->database);
        clear_error(c);
        std::free(c);
    }
};
using owned_record = std::unique_ptr<SQLITEConnection, RecordRelease>;

struct ResultRelease {
    void operator()(SqliteResult *r) const noexcept {
        dravdb::sqlite::release_table(r);
        std::free(r);
    }
};
using owned_result = std::unique_ptr<SqliteResult, ResultRelease>;

SqliteResult *as_result(void *res) { return static_cast<SqliteResult *>(res); }

/* The thread's connect reason: the engine's text (the caller knows the
 * path it gave). */
void connect_failed(sqlite3 *db) { dravdb::set_connect_error(sqlite3_errmsg(db)); }

/* Fills a zeroed record: copies the path (cut) and opens the caller's full
 * path.  On failure logs the one connect-failure line and leaves whatever
 * engine handle the open made in the record, for its release to close. */
bool open_record(SQLITEConnection *rec, const char *host, const char *user, const char *path) {
    dravdb::sqlite::keep_path(rec, path);
    if (sqlite3_open_v2(path, &rec->database, kOpenFlags, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(rec->database, kBusyTimeoutMs);
        return true;
    }
    /* sqlite3_errmsg copes with the null handle an early out-of-memory leaves. */
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)", dravdb::or_null(host), dravdb::or_null(user),
               path, sqlite3_errmsg(rec->database));
    connect_failed(rec->database);
    return false;
}

SQLITEConnection *new_record() { return static_cast<SQLITEConnection *>(std::calloc(1, sizeof(SQLITEConnection))); }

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

/* Length of the longest prefix of `escaped` (%q output: every quote doubled)
 * that fits in `limit` bytes and does not end on the first quote of a pair.
 * Quotes in %q output come in aligned pairs, so a kept run of quotes with odd
 * length means the cut fell inside a pair. */
std::size_t whole_cut(std::string_view escaped, std::size_t limit) {
    if (escaped.size() <= limit) return escaped.size();
    std::size_t run = 0;
    while (run < limit && escaped[limit - 1 - run] == '\'') ++run;
    return (run % 2) ? limit - 1 : limit;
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

int run_statement(void *conn, const char *sql) { return SQLITEExecute(conn, sql, nullptr) < 0 ? -1 : 0; }

}  // namespace

extern "C" {

SQLITEConnection *gpSQLITEDBConnect = nullptr;

/* ---- Connections ------------------------------------------------------ */

/*
 * Opens the existing database file at path, read-write, with a busy timeout
 * of 300000 ms.  host and user only appear in the failure log line; the
 * password is never read.  Returns a new record for SQLITEClose, or NULL:
 * for a null path (logged), without memory (not logged), or when the engine
 * cannot open the file (logged with the engine's reason).  A missing file is
 * not created.
 */
void *SQLITEConnect(const char *host, const char *user, const char * /*password*/, const char *path) {
    if (!path) {
        DRAVDB_LOG("Bad parameter.");
        dravdb::set_connect_error("no database path was given");
        return nullptr;
    }
    owned_record rec(new_record());
    if (!rec) {
        dravdb::set_connect_error("out of memory");
        return nullptr;
    }
    if (!open_record(rec.get(), host, user, path)) return nullptr;
    return rec.release();
}

/*
 * Returns the library's persistent record, opening it as SQLITEConnect
 * does.  The stored record is reused, with no engine call, while its stored
 * path equals path byte for byte.  A stored path is cut to 1022 bytes and
 * a record whose path was cut is never reused, so a longer path reopens
 * every time (and a shorter one that shares its first bytes never gets it).  Any other path closes the stored record
 * first.  The slot is empty after every failure, so a stored record always
 * holds an open connection.  The caller does not own the result; SQLITEClose
 * closes it and empties the slot.  NULL for a null path (logged, slot
 * untouched), without memory, or when the open fails (logged).
 */
void *SQLITEPConnect(const char *host, const char *user, const char * /*password*/, const char *path) {
    if (!path) {
        DRAVDB_LOG("Bad parameter.");
        dravdb::set_connect_error("no database path was given");
        return nullptr;
    }
    if (gpSQLITEDBConnect) {
        if (!gpSQLITEDBConnect->path_cut && std::strcmp(gpSQLITEDBConnect->path, path) == 0) return gpSQLITEDBConnect;
        RecordRelease{}(gpSQLITEDBConnect);
        gpSQLITEDBConnect = nullptr;
    }
    gpSQLITEDBConnect = new_record();
    if (!gpSQLITEDBConnect) {
        dravdb::set_connect_error("out of memory");
        return nullptr;
    }
    if (!open_record(gpSQLITEDBConnect, host, user, path)) {
        RecordRelease{}(gpSQLITEDBConnect);
        gpSQLITEDBConnect = nullptr;
        return nullptr;
    }
    return gpSQLITEDBConnect;
}

/*
 * Closes the engine connection and frees the record.  Closing the persistent
 * record also empties the slot; NULL does nothing.
 */
void SQLITEClose(void *conn) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    if (!rec) return;
    /* Compared before the free: a freed pointer's value is not to be used. */
    if (rec == gpSQLITEDBConnect) gpSQLITEDBConnect = nullptr;
    RecordRelease{}(rec);
}

/*
 * The reason the last call on the connection failed: the library's own
 * text where the library refused the call (a template whose values do not
 * fit, say), else the engine's text for its most recent call there.  Owned
 * by the connection and valid until its next call.  A null record gets the
 * engine's own answer for a missing connection.
 */
const char *SQLITEErrorGet(void *conn) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    if (rec && rec->error) return rec->error;
    return sqlite3_errmsg(rec ? rec->database : nullptr);
}

/* The record's sqlite3 handle, for direct engine calls; NULL for NULL. */
void *SQLITEInternalHandleGet(void *conn) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    return rec ? rec->database : nullptr;
}

/* ---- Statements and results ------------------------------------------- */

/*
 * Runs every statement in sql and keeps their rows, all as text, in a new
 * result record stored through res (released with SQLITEFreeResult).
 * With a null res the rows are dropped.  Returns 0, or -1: for a null
 * connection or sql, or a connection without database (logged), without
 * memory, or when the engine rejects or aborts a statement (not logged;
 * see SQLITEErrorGet).  *res is written only on success.
 */
int SQLITEExecute(void *conn, const char *sql, void **res) {
    auto *rec = static_cast<SQLITEConnection *>(conn);
    if (!rec || !sql) {
        DRAVDB_LOG("Bad parameter.");
        return -1;
    }
    if (!rec->database) {
        DRAVDB_LOG("Bad parameter.");
        return -1;
    }
    clear_error(rec);
    if (!res) return dravdb::sqlite::build_table(rec->database, sql, nullptr);
    owned_result result(static_cast<SqliteResult *>(std::calloc(1, sizeof(SqliteResult))));
    if (!result) return -1;
    if (dravdb::sqlite::build_table(rec->database, sql, result.get()) < 0) return -1;
    *res = result.release();
    return 0;
}

/*
 * Runs sql with " LIMIT n" (limit > 0; " LIMIT -1" when there is no limit
 * but an offset) and " OFFSET n" (offset >= 0) appended, in that order, as
 * SQLITEExecute does.  sql must end where a LIMIT clause may follow.
 * Returns SQLITEExecute's result, or -1 for a null connection or sql
 * (logged) or without memory for the joined text (nothing run).
 */
int SQLITESelectLimit(void *conn, const char *sql, int limit, int offset, void **res) {
    if (!conn || !sql) {
        DRAVDB_LOG("Bad parameters.");
        return -1;
    }
    char offset_clause[kClauseSize] = "";
    char limit_clause[kClauseSize] = "";
    if (offset >= 0) std::snprintf(offset_clause, sizeof offset_clause, " OFFSET %d", offset);
    /* The engine takes an OFFSET only after a LIMIT; -1 is its "no limit". */
    if (limit > 0) std::snprintf(limit_clause, sizeof limit_clause, " LIMIT %d", limit);
    else if (offset >= 0) std::snprintf(limit_clause, sizeof limit_clause, " LIMIT -1");

    dravdb::unique_malloc<char> joined(dravdb::join_clauses(sql, {limit_clause, offset_clause}));
    if (!joined) return -1;
    return SQLITEExecute(conn, joined.get(), res);
}

/* "BEGIN", "END" and "ROLLBACK" through SQLITEExecute; 0 or -1. */
int SQLITETransBegin(void *conn) { return run_statement(conn, "BEGIN"); }
int SQLITETransCommit(void *conn) { return run_statement(conn, "END"); }
int SQLITETransRollback(void *conn) { return run_statement(conn, "ROLLBACK"); }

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
    if (res) ResultRelease{}(as_result(res));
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

/* ---- Escaping --------------------------------------------------------- */

/*
 * Writes in with every single quote doubled (the engine's %q) into out,
 * which holds size bytes, size at least 1; length is ignored, the whole
 * string is escaped.  Text that does not fit is cut to at most size - 1
 * bytes, never between the two quotes of a pair, so out always holds a
 * complete escaped text, terminated.  Room for 2 * strlen(in) + 1 bytes
 * always suffices.  Returns the bytes written without the terminator, or -1
 * without memory (out untouched).  A size below 1 writes nothing and gives 0.
 */
int SQLITEEscapeString(char *out, int size, const char *in, int /*length*/) {
    if (size < 1) return 0;
    engine_text escaped(sqlite3_mprintf("%q", in));
    if (!escaped) return -1;
    std::size_t n = whole_cut(escaped.get(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, escaped.get(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

/*
 * A new zero-filled buffer of 2 * strlen(in) + 1 bytes holding in escaped
 * as SQLITEEscapeString does; the caller frees it with free().  NULL for a
 * null in, without memory, or when the escaping fails (a value beyond the
 * engine's formatter), never an empty string in place of the value.
 */
char *SQLITEEscapeStrAlloc(const char *in) {
    if (!in) return nullptr;
    std::size_t n = std::strlen(in);
    if (n > (INT_MAX - 1) / 2) return nullptr;
    dravdb::unique_malloc<char> out(static_cast<char *>(std::calloc(2 * n + 1, 1)));
    if (!out) return nullptr;
    if (SQLITEEscapeString(out.get(), static_cast<int>(2 * n + 1), in, static_cast<int>(n)) < 0) return nullptr;
    return out.release();
}

/*
 * Copies a condition to out, escaping as one literal everything strictly
 * between its first and its last single quote; out must hold
 * 2 * strlen(in) + 1 bytes.  Returns 0 after escaping; strlen(in) when there
 * is nothing to escape (no quote, or the literal '' is empty) and in is
 * copied unchanged; -1 for a lone quote (logged, out untouched), without
 * memory for the copy of the literal (out untouched), or when the escaping
 * runs out of memory (out left an empty string).
 */
int SQLITEEscapeCondition(const char *in, char *out) {
    /* The escaper takes a terminated string, so the literal needs its own copy. */
    struct Literal {
        dravdb::unique_malloc<char> copy;
        std::size_t length = 0;
        bool prepare(const char *inner, std::size_t n) {
            copy.reset(static_cast<char *>(std::malloc(n + 1)));
            if (!copy) return false;
            std::memcpy(copy.get(), inner, n);
            copy.get()[n] = '\0';
            length = n;
            return true;
        }
        /* The room always holds the escaped literal, so nothing is cut. */
        long long write(char *at, std::size_t room) {
            return SQLITEEscapeString(at, static_cast<int>(room), copy.get(), static_cast<int>(length));
        }
    } literal;
    switch (dravdb::escape_condition(in, out, true, literal)) {
    case dravdb::Condition::kEscaped: return 0;
    case dravdb::Condition::kUnchanged: return static_cast<int>(std::strlen(in));
    case dravdb::Condition::kLoneQuote: DRAVDB_LOG(" missing terminating ' character"); return -1;
    case dravdb::Condition::kNoMemory: return -1;
    case dravdb::Condition::kFailed: out[0] = '\0'; return -1;
    }
    return -1;
}

/*
 * Escapes in for a LIKE pattern whose escape character is the backslash:
 * '\' becomes "\\", '%' and '_' get one '\' before them.  size must be at
 * least 2 * strlen(in) + 1 taken as unsigned, which always holds the whole
 * output; otherwise, or for a null out or in, nothing is written, the call
 * is logged and 0 returned.  Returns the count: input bytes plus one for
 * each '%' and '_' (not the output length, which also counts the extra '\'
 * of each backslash).  A size negative as an int writes the empty string.
 */
int SQLITEEscapeBackslash(char *out, int size, const char *in) {
    int count = 0;
    if (!dravdb::like_escape(out, size, in, 1, dravdb::ByteChars{}, &count)) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    return count;
}

/* SQLite keeps blobs as they are; there is no bytea text form to make. */
unsigned char *SQLITEBlogEncode(const unsigned char * /*from*/, size_t /*length*/, size_t * /*outlength*/) {
    return nullptr;
}

unsigned char *SQLITEBlogDecode(const unsigned char * /*text*/, size_t * /*outlength*/) { return nullptr; }

/* Nothing of this backend needs freeing this way: returns ptr, frees nothing. */
void *SQLITEFreemem(void *ptr) { return ptr; }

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

/* SQLite escapes alike for every connection and result. */
int escape_backslash(void *, char *out, int size, const char *in) { return SQLITEEscapeBackslash(out, size, in); }
int escape_string(void *, char *out, int size, const char *in, int length) {
    return SQLITEEscapeString(out, size, in, length);
}
int escape_condition(void *, const char *in, char *out) { return SQLITEEscapeCondition(in, out); }
char *escape_str_alloc(void *, const char *in) { return SQLITEEscapeStrAlloc(in); }

int in_transaction(void *conn) {
    SQLITEConnection *rec = as_record(conn);
    return rec->database && !sqlite3_get_autocommit(rec->database) ? 1 : 0;
}

void set_error(void *conn, const char *text) { set_reason(as_record(conn), text); }

}  // namespace dravdb::sqlite

/* ---- Shared with the backend's other files (connection.h) -------------- */

void dravdb::sqlite::keep_path(SQLITEConnection *rec, const char *path) {
    std::size_t n = strnlen(path, kPathLimit);
    rec->path_cut = n == kPathLimit;
    if (rec->path_cut) n = kPathLimit - 1;
    std::memcpy(rec->path, path, n);
    rec->path[n] = '\0';
}

void dravdb::sqlite::clear_reason(SQLITEConnection *rec) {
    if (rec->error && rec->error != kNoMemoryForReason) std::free(rec->error);
    rec->error = nullptr;
    rec->error_state = nullptr;
}

void dravdb::sqlite::set_reason(SQLITEConnection *rec, const char *text) {
    clear_reason(rec);
    rec->error = strdup(text);
    if (!rec->error) rec->error = const_cast<char *>(kNoMemoryForReason);
    rec->error_state = "HY000";
}

namespace {

/*
 * SQLite's result codes in PostgreSQL's SQLSTATE classes, so that a caller
 * tells a constraint, a busy database or a syntax error apart the same way
 * on both engines.  SQLite has one code for most statement errors; its text
 * tells the two kinds callers ask for most (no such table, syntax).
 */
const char *sqlite_sqlstate(sqlite3 *db) {
    const int code = sqlite3_extended_errcode(db);
    switch (code) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return "";
    case SQLITE_CONSTRAINT_NOTNULL: return "23502";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "23503";
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_ROWID: return "23505";
    case SQLITE_CONSTRAINT_CHECK: return "23514";
    default: break;
    }
    switch (code & 0xff) {
    case SQLITE_CONSTRAINT: return "23000";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "40001";
    case SQLITE_READONLY: return "25006";
    case SQLITE_INTERRUPT: return "57014";
    case SQLITE_NOMEM: return "53200";
    case SQLITE_FULL: return "53100";
    case SQLITE_TOOBIG: return "54000";
    case SQLITE_MISMATCH: return "42804";
    case SQLITE_ERROR: {
        const std::string_view text(sqlite3_errmsg(db));
        if (text.starts_with("no such table")) return "42P01";
        if (text.find("syntax error") != std::string_view::npos || text.starts_with("incomplete input")) return "42601";
        return "HY000";
    }
    default: return "HY000";
    }
}

}  // namespace

const char *dravdb::sqlite::sqlstate(void *conn) {
    const SQLITEConnection *rec = as_record(conn);
    if (rec->error) return rec->error_state ? rec->error_state : "HY000";
    return rec->database ? sqlite_sqlstate(rec->database) : "";
}

/* Busy and locked: another connection held the database; the transaction
 * may succeed when run again. */
int dravdb::sqlite::retryable(void *conn) { return std::strcmp(sqlstate(conn), "40001") == 0 ? 1 : 0; }

/* sqlite3_interrupt may be called from any thread. */
int dravdb::sqlite::cancel(void *conn) {
    const SQLITEConnection *rec = as_record(conn);
    if (!rec->database) return -1;
    sqlite3_interrupt(rec->database);
    return 0;
}

/* What the close lets go of first, for a connection that stays open. */
void dravdb::sqlite::end_attached(void *conn) { release_attachments(as_record(conn)); }

const char *dravdb::sqlite::engine_sqlstate(sqlite3 *db) { return sqlite_sqlstate(db); }

void dravdb::sqlite::set_reason_state(SQLITEConnection *rec, const char *state) {
    if (rec->error) rec->error_state = state;
}

int dravdb::sqlite::find_name(const char *const *names, int columns, int *room, const std::int32_t **fold,
                              ColumnIndex *index, const char *name) {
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
