/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's connection file: connection records and the
 * persistent connection slot, the connects and the close, the reason of a
 * failure kept on a record, and the calls that ask the connection itself
 * (its transaction state, its SQLSTATE, a cancel).  The plain statements
 * and the two escapes that refuse with a log line are here too: the
 * backend's log lines name this file and the line of the logging
 * statement, so every call that logs lives here.
 *
 * A connection is a small record holding a copy of the path (only the
 * persistent reuse test reads it) and the engine's connection.  A result is
 * the whole answer of a statement text as sqlite3_get_table lays it out,
 * plus a row cursor (results.cpp): once made it needs neither the
 * connection nor any further engine call.
 */
#include <sqlite3.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "calls.h"
#include "common/escaping.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "internal.h"
#include "records.h"
#include "results.h"
#include "table.h"

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE; /* never CREATE: a missing file is an error */
constexpr int kBusyTimeoutMs = 300000;
/* The copy limit, terminator included: one less than the array, so at most
 * 1022 path bytes are kept and the array's last byte stays untouched. */
constexpr std::size_t kPathLimit = sizeof(SQLITEConnection::path) - 1;
constexpr std::size_t kClauseSize = 28; /* " OFFSET -2147483648" and its terminator fit */
/* The reason shown when there was no memory to keep the real one. */
constexpr char kNoMemoryForReason[] = "out of memory";

using dravdb::sqlite::as_record;

/* A record and its engine connection always go together.  The statements
 * that hang on the connection let go of it first: sqlite3_close refuses a
 * connection with statements left and would leave it open. */
struct RecordRelease {
    void operator()(SQLITEConnection *c) const noexcept {
        dravdb::sqlite::release_attachments(c);
        sqlite3_finalize(c->empty_answers.reader);
        dravdb::sqlite::drop_cache(c);
        if (c->database) sqlite3_close(c->database);
        dravdb::sqlite::clear_reason(c);
        std::free(c);
    }
};
using owned_record = std::unique_ptr<SQLITEConnection, RecordRelease>;

/* Fills a zeroed record: copies the path (cut) and opens the caller's full
 * path.  On failure logs the one connect-failure line and leaves whatever
 * engine handle the open made in the record, for its release to close. */
bool open_record(SQLITEConnection *rec, const char *host, const char *user, const char *path) {
    dravdb::sqlite::keep_path(rec, path);
    const int rc = sqlite3_open_v2(path, &rec->database, kOpenFlags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(rec->database, kBusyTimeoutMs);
        return true;
    }
    /* sqlite3_errmsg copes with the null handle an early out-of-memory leaves. */
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)", dravdb::or_null(host), dravdb::or_null(user),
               path, sqlite3_errmsg(rec->database));
    /* The thread's connect reason: the engine's text (the caller knows the
     * path it gave). */
    dravdb::sqlite::open_failed(rc, sqlite3_errmsg(rec->database));
    return false;
}

SQLITEConnection *new_record() { return static_cast<SQLITEConnection *>(std::calloc(1, sizeof(SQLITEConnection))); }

int run_statement(void *conn, const char *sql) { return SQLITEExecute(conn, sql, nullptr) < 0 ? -1 : 0; }

/* query_only as a read-only begin set it goes once its transaction has
 * ended, whichever call ended it.  The engine's text of a failure that
 * came just before is kept on the record first: the pragma's success
 * would clear it. */
void end_read_only(SQLITEConnection *rec) {
    if (!rec || !rec->query_only || !rec->database || !sqlite3_get_autocommit(rec->database)) return;
    if (!rec->error && sqlite3_errcode(rec->database) != SQLITE_OK) dravdb::sqlite::engine_reason(rec);
    rec->query_only = false;
    sqlite3_exec(rec->database, "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
}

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
        dravdb::set_connect_error("no database path was given", "HY009", false);
        return nullptr;
    }
    owned_record rec(new_record());
    if (!rec) {
        dravdb::set_connect_error("out of memory", "HY001", false);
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
        dravdb::set_connect_error("no database path was given", "HY009", false);
        return nullptr;
    }
    if (gpSQLITEDBConnect) {
        if (!gpSQLITEDBConnect->path_cut && std::strcmp(gpSQLITEDBConnect->path, path) == 0) return gpSQLITEDBConnect;
        RecordRelease{}(gpSQLITEDBConnect);
        gpSQLITEDBConnect = nullptr;
    }
    gpSQLITEDBConnect = new_record();
    if (!gpSQLITEDBConnect) {
        dravdb::set_connect_error("out of memory", "HY001", false);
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

/* ---- Plain statements (their results are results.cpp's) -------------- */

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
    if (!dravdb::sqlite::take_connection(rec)) return -1;
    dravdb::sqlite::owned_result result;
    if (res) {
        result.reset(static_cast<SqliteResult *>(std::calloc(1, sizeof(SqliteResult))));
        if (!result) return -1;
    }
    const int rc = dravdb::sqlite::build_table(rec->database, &rec->empty_answers, sql, result.get());
    if (rc == dravdb::sqlite::kBuilderNoMemory) {
        dravdb::sqlite::set_reason(rec, kNoMemoryForReason);
        dravdb::sqlite::set_reason_state(rec, "53200");
    }
    if (rc < 0) return -1;
    if (res) *res = result.release();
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

/* "BEGIN", "END" and "ROLLBACK" through SQLITEExecute; 0 or -1.  The end
 * of a read-only transaction turns query_only off again. */
int SQLITETransBegin(void *conn) { return run_statement(conn, "BEGIN"); }
int SQLITETransCommit(void *conn) {
    const int rc = run_statement(conn, "END");
    end_read_only(as_record(conn));
    return rc;
}
int SQLITETransRollback(void *conn) {
    const int rc = run_statement(conn, "ROLLBACK");
    end_read_only(as_record(conn));
    return rc;
}

/* ---- The escapes that log (the others are escape.cpp's) --------------- */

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

}  // extern "C"

namespace dravdb::sqlite {

/* ---- The record's reason, shared with the backend's other files -------- */

void keep_path(SQLITEConnection *rec, const char *path) {
    std::size_t n = strnlen(path, kPathLimit);
    rec->path_cut = n == kPathLimit;
    if (rec->path_cut) n = kPathLimit - 1;
    std::memcpy(rec->path, path, n);
    rec->path[n] = '\0';
}

void clear_reason(SQLITEConnection *rec) {
    if (rec->error && rec->error != kNoMemoryForReason) std::free(rec->error);
    rec->error = nullptr;
    rec->error_state = nullptr;
}

bool take_connection(SQLITEConnection *rec) {
    if (const char *why = rec->hold.refusal()) {
        set_reason(rec, why);
        set_reason_state(rec, kHeldState);
        return false;
    }
    clear_reason(rec);
    return true;
}

void set_reason(SQLITEConnection *rec, const char *text) {
    clear_reason(rec);
    rec->error = strdup(text);
    if (!rec->error) rec->error = const_cast<char *>(kNoMemoryForReason);
    rec->error_state = "HY000";
}

/* The reason of a failure, formatted; without memory for it, "out of
 * memory" (which is then the truer reason anyway). */
void reason(SQLITEConnection *rec, const char *fmt, ...) {
    char small[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) {
        set_reason(rec, kNoMemoryForReason);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        set_reason(rec, small);
        return;
    }
    unique_malloc<char> text(static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1)));
    if (!text) {
        set_reason(rec, kNoMemoryForReason);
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

void set_reason_state(SQLITEConnection *rec, const char *state) {
    if (rec->error) rec->error_state = state;
}

/*
 * SQLite's result codes in PostgreSQL's SQLSTATE classes, so that a caller
 * tells a constraint, a busy database or a syntax error apart the same way
 * on both engines.  SQLite has one code for most statement errors; its text
 * tells the two kinds callers ask for most (no such table, syntax).
 */
const char *engine_sqlstate(sqlite3 *db) {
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

void open_failed(int rc, const char *text) {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: set_connect_error(text, "40001", true); return;
    case SQLITE_NOMEM: set_connect_error(text, "HY001", false); return;
    default: set_connect_error(text, "08001", false); return;
    }
}

void release_attachments(SQLITEConnection *rec) { rec->attached.release_all(); }

/* ---- A database handle's calls on the connection itself ---------------- */

int in_transaction(void *conn) {
    SQLITEConnection *rec = as_record(conn);
    return rec->database && !sqlite3_get_autocommit(rec->database) ? 1 : 0;
}

void set_error(void *conn, const char *text) { set_reason(as_record(conn), text); }

void set_error_state(void *conn, const char *text, const char *sqlstate) {
    SQLITEConnection *rec = as_record(conn);
    set_reason(rec, text);
    set_reason_state(rec, sqlstate);
}

int take(void *conn) { return take_connection(as_record(conn)) ? 0 : -1; }

const char *sqlstate(void *conn) {
    const SQLITEConnection *rec = as_record(conn);
    if (rec->error) return rec->error_state ? rec->error_state : "HY000";
    return rec->database ? engine_sqlstate(rec->database) : "";
}

/* Busy and locked: another connection held the database; the transaction
 * may succeed when run again. */
int retryable(void *conn) { return std::strcmp(sqlstate(conn), "40001") == 0 ? 1 : 0; }

/* sqlite3_interrupt may be called from any thread. */
int cancel(void *conn) {
    const SQLITEConnection *rec = as_record(conn);
    if (!rec->database) return -1;
    sqlite3_interrupt(rec->database);
    return 0;
}

/* What the close lets go of first, for a connection that stays open; and
 * query_only of a read-only transaction that a statement of the holder's
 * ended. */
void end_attached(void *conn) {
    release_attachments(as_record(conn));
    end_read_only(as_record(conn));
}

bool lease_left(void *conn) {
    const SQLITEConnection *rec = as_record(conn);
    return rec->attached.first || rec->query_only;
}

/*
 * BEGIN, BEGIN IMMEDIATE or BEGIN EXCLUSIVE; the isolation levels and
 * DEFERRABLE ask nothing of SQLite, whose transactions are serializable.
 * READ_ONLY turns query_only on for the transaction, unless the caller
 * had it on already (then it stays on after).
 */
int begin_with(void *conn, int flags) {
    SQLITEConnection *rec = as_record(conn);
    const char *sql = (flags & DRAVDB_TX_EXCLUSIVE)   ? "BEGIN EXCLUSIVE"
                      : (flags & DRAVDB_TX_IMMEDIATE) ? "BEGIN IMMEDIATE"
                                                      : "BEGIN";
    if (run_statement(conn, sql) != 0) return -1;
    if (!(flags & DRAVDB_TX_READ_ONLY)) return 0;
    int on = -1;
    const auto read = [](void *out, int, char **values, char **) {
        *static_cast<int *>(out) = values[0] && values[0][0] == '1' ? 1 : 0;
        return 0;
    };
    if (sqlite3_exec(rec->database, "PRAGMA query_only", read, &on, nullptr) == SQLITE_OK && on == 1) return 0;
    if (on < 0 || sqlite3_exec(rec->database, "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        engine_reason(rec);
        sqlite3_exec(rec->database, "ROLLBACK", nullptr, nullptr, nullptr);
        return -1;
    }
    rec->query_only = true;
    return 0;
}

/* Every connection of a file sees every commit once it begins a
 * transaction: one position stands for all of them. */
int commit_position(void *conn, char *buf, int size) {
    constexpr char kEverything[] = "0/0";
    if (size < static_cast<int>(sizeof kEverything)) {
        SQLITEConnection *rec = as_record(conn);
        set_reason(rec, "the position does not fit in the room given");
        set_reason_state(rec, "HY090");
        return -1;
    }
    std::memcpy(buf, kEverything, sizeof kEverything);
    return 0;
}

/* SQLite sends nothing to a connection outside its statements' answers. */
DRAVDBNotification *notification_wait(void *conn, int) {
    SQLITEConnection *rec = as_record(conn);
    set_reason(rec, "SQLite has no notifications: LISTEN and NOTIFY are PostgreSQL's");
    set_reason_state(rec, "0A000");
    return nullptr;
}

}  // namespace dravdb::sqlite
