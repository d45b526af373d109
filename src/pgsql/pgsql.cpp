/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's connection file: the library's state of each
 * connection it opened (kept in a registry by PGconn), the plain and the
 * persistent connects (with the reuse test, the liveness probe and the
 * single reset), the close, the one path by which a statement reaches the
 * server and the log line of one that fails, and the calls that ask the
 * connection itself.  The plain statements and the escapes that refuse
 * with a log line are here too: the backend's log lines name this file
 * and the line of the logging statement, so every call that logs lives
 * here.  The backend connection is the PGconn itself.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "calls.h"
#include "common/escaping.h"
#include "connect.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "escape.h"
#include "internal.h"
#include "lexer.h"
#include "records.h"
#include "results.h"
#include "uri.h"

/* The persistent connection slot; only PGSQLPConnect fills it. */
struct pg_conn *gpPGSQLDBConnect = nullptr;

namespace dravdb::pgsql {
namespace {

/* The states of the connections the library opened.  A registry rather
 * than libpq's instance data, which would copy an event list into every
 * result (and, in single-row mode, every row). */
std::mutex g_states_lock;
std::unordered_map<const PGconn *, ConnState *> *g_states = nullptr;
/* Bumped, under the lock, by every change of the registry. */
std::atomic<unsigned long> g_states_epoch{0};

/*
 * The calling thread's last answer of the registry, good while the
 * registry has not changed since: a thread's calls on its connection find
 * its state without the lock.  A connection closed and another opened at
 * its address change the registry twice, and the thread that gets the new
 * one sees the change (it got the connection after it).  A state may be
 * freed under a thread that uses its connection while another closes
 * it, as it may after a look-up under the lock: using a connection while
 * it closes is the caller's fault either way.
 */
struct LastState {
    const PGconn *conn;  /* the connection asked for, or null */
    ConnState *state;    /* its state then, or null */
    unsigned long epoch; /* the registry's epoch then */
};
thread_local LastState t_last_state;

constexpr char kNoMemoryForReason[] = "out of memory";
/* The reason of a call that failed without an error (a wait that timed
 * out): "", not libpq's text of some earlier failure. */
constexpr char kNoReason[] = "";

void free_reason(ConnState *s) noexcept {
    if (s->error && s->error != kNoMemoryForReason && s->error != kNoReason) std::free(s->error);
    s->error = nullptr;
}

/*
 * Whether a statement whose connection was lost before its answer came may
 * have committed something.  Inside a transaction block only a commit can
 * (COMMIT, END, COMMIT PREPARED); outside one every statement but BEGIN
 * commits by itself; a text of several statements may hold a commit
 * anywhere.  Without a text (a stream's rows, the end of a COPY) the
 * statement ran by itself outside a block.
 */
bool may_have_committed(const PGconn *conn, const ConnState *s, const char *sql) noexcept {
    if (!sql) return !s->in_block;
    const Charset cs = charset_of(conn);
    const sql::CharLength chars = scan_chars(cs);
    if (pg_scan(sql, cs.standard_strings, chars).statements > 1) return true;
    const std::string_view word = sql::pg_first_word(sql, cs.standard_strings, chars);
    if (s->in_block) return sql::lex::word_is(word, "commit") || sql::lex::word_is(word, "end");
    return !sql::lex::word_is(word, "begin") && !sql::lex::word_is(word, "start");
}

/* Whether the server ends the session with this error (FATAL, PANIC),
 * also before libpq has seen the connection close. */
bool ends_session(const PGresult *result) noexcept {
    const char *severity = result ? PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
    return severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

}  // namespace

ConnState *state_of(const PGconn *conn) noexcept {
    LastState &last = t_last_state;
    if (conn && last.conn == conn && last.epoch == g_states_epoch.load(std::memory_order_acquire)) return last.state;
    std::lock_guard<std::mutex> lock(g_states_lock);
    ConnState *s = nullptr;
    if (g_states) {
        auto it = g_states->find(conn);
        if (it != g_states->end()) s = it->second;
    }
    last = {conn, s, g_states_epoch.load(std::memory_order_relaxed)};
    return s;
}

bool attach_state(PGconn *conn) noexcept {
    auto *s = static_cast<ConnState *>(std::calloc(1, sizeof(ConnState)));
    if (!s) return false;
    s->cancel = PQgetCancel(conn);
    if (!s->cancel) {
        std::free(s);
        return false;
    }
    try {
        std::lock_guard<std::mutex> lock(g_states_lock);
        if (!g_states) g_states = new std::unordered_map<const PGconn *, ConnState *>();
        (*g_states)[conn] = s;
        g_states_epoch.fetch_add(1, std::memory_order_release);
        return true;
    } catch (...) {
        PQfreeCancel(s->cancel);
        std::free(s);
        return false;
    }
}

void detach_state(PGconn *conn) noexcept {
    ConnState *s = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_states_lock);
        if (!g_states) return;
        auto it = g_states->find(conn);
        if (it == g_states->end()) return;
        s = it->second;
        g_states->erase(it);
        g_states_epoch.fetch_add(1, std::memory_order_release);
    }
    /* Statements, streams and loads outlive the connection; the server's
     * side of them goes with it. */
    s->attachments.release_all();
    drop_cache(conn, s, false);
    if (s->unsent) PQfreemem(s->unsent);
    free_reason(s);
    if (s->cancel) PQfreeCancel(s->cancel);
    std::free(s);
}

/* A reset starts a new session: no statement prepared before it exists
 * there any more (each prepares again on its next execute), and a stream or
 * load in the middle of its statement has lost it. */
void before_reset(PGconn *conn) noexcept {
    ConnState *s = state_of(conn);
    if (!s) return;
    ++s->generation;
    if (Attachment *holder = s->hold.holder) {
        s->hold.let_go(holder);
        s->attachments.remove(holder);
        holder->release(holder);
    }
    /* libpq drops the old session's notifications; so does the library. */
    if (s->unsent) PQfreemem(s->unsent);
    s->unsent = nullptr;
    s->listens = false;
}

bool take_connection(PGconn *conn) noexcept {
    ConnState *s = nullptr;
    return take_connection(conn, &s);
}

bool take_connection(PGconn *conn, ConnState **state) noexcept {
    ConnState *s = state_of(conn);
    *state = s;
    if (!s) return true;
    if (const char *why = s->hold.refusal()) {
        set_reason_state(conn, why, kHeldState);
        return false;
    }
    free_reason(s);
    return true;
}

void set_reason_state(PGconn *conn, const char *text, const char *sqlstate) noexcept {
    ConnState *s = state_of(conn);
    if (!s) return;
    free_reason(s);
    s->error = strdup(text);
    if (!s->error) s->error = const_cast<char *>(kNoMemoryForReason);
    std::snprintf(s->sqlstate, sizeof s->sqlstate, "%s", sqlstate);
    s->lost = false; /* the library's own reason: not a lost connection */
}

void set_reason(PGconn *conn, const char *text) noexcept { set_reason_state(conn, text, "HY000"); }

void set_no_reason(PGconn *conn) noexcept {
    ConnState *s = state_of(conn);
    if (!s) return;
    free_reason(s);
    s->error = const_cast<char *>(kNoReason);
    s->sqlstate[0] = '\0';
    s->lost = false;
}

void reset_done(PGconn *conn) noexcept {
    ConnState *s = state_of(conn);
    if (!s || PQstatus(conn) != CONNECTION_OK) return;
    s->in_block = false;
    s->lost = false;
    /* A new backend: a new key to cancel it with. */
    if (PGcancel *fresh = PQgetCancel(conn)) {
        if (s->cancel) PQfreeCancel(s->cancel);
        s->cancel = fresh;
    }
}

void note_block(const PGconn *conn, ConnState *s) noexcept {
    /* While a COPY or a stream has the connection, the block is what it
     * was when that statement began; a lost connection tells nothing. */
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    if (status == PQTRANS_IDLE || status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
        s->in_block = status != PQTRANS_IDLE;
}

void note_outcome(PGconn *conn, const PGresult *result, bool failed, const char *sql) noexcept {
    ConnState *s = state_of(conn);
    if (!s) return;
    s->commit_in_doubt = false;
    const bool lost = PQstatus(conn) == CONNECTION_BAD || (failed && ends_session(result));
    s->lost = failed && lost;
    if (lost) {
        s->commit_in_doubt = may_have_committed(conn, s, sql);
    } else {
        note_block(conn, s);
    }
    if (!failed) {
        s->sqlstate[0] = '\0';
        /* Something was committed unless a block is still open or the
         * statement rolled one back (a run of the pipeline, without one
         * result, ends with its own COMMIT). */
        if (!lost && !s->in_block &&
            (!result || std::strcmp(PQcmdStatus(const_cast<PGresult *>(result)), "ROLLBACK") != 0))
            s->committed = true;
        return;
    }
    /* A connection gone has one code whatever the server said as it went
     * (57P01 for a terminated backend: its text stays in the reason). */
    const char *code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (lost) code = "08006";
    else if (!code) code = "HY000";
    std::snprintf(s->sqlstate, sizeof s->sqlstate, "%s", code);
}

void note_unsent(PGconn *conn) noexcept {
    if (ConnState *s = state_of(conn)) s->commit_in_doubt = false;
}

void clear_reason(PGconn *conn) noexcept {
    if (ConnState *s = state_of(conn)) free_reason(s);
}

}  // namespace dravdb::pgsql

namespace {

using dravdb::pgsql::unique_pgresult;

using dravdb::pgsql::as_conn;

/*
 * The arguments of the call that opened the persistent connection, kept so
 * that a later call is compared with what it was given, not with what
 * libpq reports back (the host it reached, the bare database name of a
 * connection string, a password it found in PGPASSWORD or .pgpass), which
 * differ whenever the name is a connection string, a URI or a host list.
 * NULL matches only NULL.  The password's copy is wiped before it is freed
 * and is never logged.
 */
class PersistentArguments {
public:
    bool matches(const char *host, const char *user, const char *password, const char *dbname) const {
        return kept_ && same(host_, host) && same(user_, user) && same(password_, password) && same(dbname_, dbname);
    }
    /* false without memory: then nothing is kept. */
    bool remember(const char *host, const char *user, const char *password, const char *dbname) {
        forget();
        kept_ = copy(&host_, host) && copy(&user_, user) && copy(&password_, password) && copy(&dbname_, dbname);
        if (!kept_) forget();
        return kept_;
    }
    void forget() {
        release(&host_);
        release(&user_);
        wipe(password_);
        release(&password_);
        release(&dbname_);
        kept_ = false;
    }

private:
    static bool same(const char *a, const char *b) { return a && b ? std::strcmp(a, b) == 0 : a == b; }
    static bool copy(char **to, const char *from) {
        if (!from) return true;
        *to = strdup(from);
        return *to != nullptr;
    }
    static void release(char **p) {
        std::free(*p);
        *p = nullptr;
    }
    static void wipe(char *p) {
        if (!p) return;
        for (volatile char *v = p; *v; ++v) *v = '\0';
    }

    bool kept_ = false;
    char *host_ = nullptr, *user_ = nullptr, *password_ = nullptr, *dbname_ = nullptr;
};

PersistentArguments g_persistent_arguments;

using dravdb::pgsql::ConnectOutcome;

bool connection_ok(const PGconn *conn) { return conn && PQstatus(conn) == CONNECTION_OK; }

/* libpq's error text of a failed connect, for the log and the thread's
 * reason, but never libpq's text about a connection string it could not
 * parse (which quotes the string). */
const char *connection_error(const ConnectOutcome &c, const dravdb::pgsql::ShownName &shown) {
    if (!shown.error_may_show()) return dravdb::pgsql::kUnparsableError;
    return c.reason();
}

/* The calling thread's connect error for why, a failed connect of dbname,
 * with its SQLSTATE and retryable flag: a name that looks like an SQLite
 * file's (a relative app.db, which the engine choice gives to this engine)
 * gets a word on how to name the file, kept whole however long why is. */
void set_connect_reason(const char *why, const char *dbname, const char *sqlstate, bool retryable) noexcept {
    if (!dravdb::pgsql::looks_like_a_file(dbname)) {
        dravdb::set_connect_error(why, sqlstate, retryable);
        return;
    }
    char hint[320];
    const int n = std::snprintf(hint, sizeof hint,
                                "; %.120s looks like an SQLite file: name it by its absolute path, or as the URI "
                                "file:%.120s",
                                dbname, dbname);
    const std::size_t hint_size = n > 0 ? static_cast<std::size_t>(n) : 0;
    char reason[1024];
    std::size_t len = std::strlen(why);
    while (len > 0 && (why[len - 1] == '\n' || why[len - 1] == ' ' || why[len - 1] == '\r')) --len;
    len = std::min(len, sizeof reason - 1 - std::min(hint_size, sizeof hint - 1));
    std::snprintf(reason, sizeof reason, "%.*s%s", static_cast<int>(len), why, hint);
    dravdb::set_connect_error(reason, sqlstate, retryable);
}

/* The thread's connect error after a failed connect: the reason as the log
 * shows it, with the SQLSTATE of the last host tried; a connection string
 * that libpq cannot parse fails whenever it is tried. */
void connect_failed(const ConnectOutcome &c, const dravdb::pgsql::ShownName &shown, const char *why,
                    const char *dbname) noexcept {
    const bool parsed = shown.error_may_show();
    set_connect_reason(why, dbname, parsed ? c.sqlstate : "08001", parsed && c.retryable);
}

enum ConnectKind { kPlainConnect, kPersistentConnect };

/* The reason for a connect refused for a missing user or database name.
 * libpq would choose a user of its own (PGUSER, the login name), but the
 * connect's arguments are passed as they are: "" is how a caller asks for
 * libpq's choice, and DRAVDBConnectURI, which reads no user argument,
 * takes libpq's defaults for everything the URI leaves out. */
void refuse_arguments(const char *dbname, ConnectKind kind) noexcept {
    if (!dbname) {
        dravdb::set_connect_error("no database name was given", "HY009", false);
        return;
    }
    set_connect_reason(
        kind == kPlainConnect
            ? "no user name was given: pass the user name (or \"\" for libpq's default, PGUSER or else the "
              "login name), or connect with DRAVDBConnectURI, which takes libpq's defaults"
            : "no user name was given: pass the user name (or \"\" for libpq's default, PGUSER or else the "
              "login name)",
        dbname, "HY009", false);
}

/* A new connection of the library's: with its state, or finished and null
 * when there is no memory for that. */
PGconn *with_state(PGconn *conn) {
    if (connection_ok(conn) && !dravdb::pgsql::attach_state(conn)) {
        PQfinish(conn);
        dravdb::set_connect_error("out of memory", "HY001", false);
        return nullptr;
    }
    return conn;
}

/* Finishes a connection of the library's, state and all. */
void finish(PGconn *conn) {
    dravdb::pgsql::detach_state(conn);
    PQfinish(conn);
}

/* The first line of a text, for the log: libpq's error texts go on to quote
 * the statement ("LINE 1: ..."), which may hold secrets and personal data. */
std::string_view first_line(const char *text) {
    if (!text) return "(null)";
    const std::string_view t(text);
    return t.substr(0, t.find('\n'));
}

/*
 * Whether the first line of a failed statement's error may quote what the
 * statement carried, and then what the log says instead: the kind of error
 * (its SQLSTATE class).  A data exception quotes the value ("invalid input
 * syntax for type integer: ..."), a syntax error the token where parsing
 * stopped (which may be a password literal), a RAISE whatever its author
 * wrote, whatever code it gave.  The server's texts of the other classes
 * name objects (relations, columns, constraints, settings), which come from
 * the statement's text, except where a bound value is taken as a name
 * ($1::regclass, current_setting($1)): with values bound, every error
 * logs only its kind.  Errors without a SQLSTATE are libpq's own (a lost
 * connection) and keep their text.
 */
std::string_view withheld_condition(const PGresult *result, const char *code, bool values_bound) noexcept {
    if (!code[0]) return {};
    const char *source = PQresultErrorField(result, PG_DIAG_SOURCE_FUNCTION);
    if (source && std::strcmp(source, "exec_stmt_raise") == 0) return "raised by a function";
    if (std::strcmp(code, "42601") == 0) return "syntax error";
    struct Class {
        std::string_view code, kind;
        bool names_objects; /* its texts name objects, not values */
    };
    static constexpr Class kClasses[] = {
        {"08", "connection exception", true},
        {"0A", "feature not supported", true},
        {"21", "cardinality violation", true},
        {"22", "data exception", false},
        {"23", "integrity constraint violation", true},
        {"25", "invalid transaction state", true},
        {"26", "invalid SQL statement name", true},
        {"2B", "dependent privilege descriptors still exist", true},
        {"2D", "invalid transaction termination", true},
        {"34", "invalid cursor name", true},
        {"3B", "savepoint exception", true},
        {"3D", "invalid catalog name", true},
        {"3F", "invalid schema name", true},
        {"40", "transaction rollback", true},
        {"42", "syntax error or access rule violation", true},
        {"44", "WITH CHECK OPTION violation", true},
        {"53", "insufficient resources", true},
        {"54", "program limit exceeded", true},
        {"55", "object not in prerequisite state", true},
        {"57", "operator intervention", true},
        {"72", "snapshot failure", true},
        {"P0", "raised by a function", false},
        {"XX", "internal error", false},
    };
    const std::string_view cls(code, std::strlen(code) < 2 ? std::strlen(code) : 2);
    for (const Class &c : kClasses)
        if (cls == c.code) return c.names_objects && !values_bound ? std::string_view{} : c.kind;
    return "error";
}

}  // namespace

void dravdb::pgsql::log_failure(const PGconn *conn, const PGresult *result, bool values_bound) noexcept {
    const char *code = result_sqlstate(result);
    const std::string_view withheld = withheld_condition(result, code, values_bound);
    if (!withheld.empty()) {
        DRAVDB_LOG_TEXT("Failed to run PQexec: ERROR:  %.*s (SQLSTATE %s)", static_cast<int>(withheld.size()),
                        withheld.data(), code);
        return;
    }
    const std::string_view line = first_line(PQerrorMessage(conn));
    DRAVDB_LOG_TEXT("Failed to run PQexec: %.*s", static_cast<int>(line.size()), line.data());
}

bool dravdb::pgsql::refused_copy(PGconn *conn, const PGresult *result) noexcept {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COPY_IN && status != PGRES_COPY_OUT && status != PGRES_COPY_BOTH) return false;
    constexpr char kRefused[] = "COPY FROM STDIN and COPY TO STDOUT cannot run through this call, which cannot "
                                "carry their data: load rows with DRAVDBBulkBegin, read them with a query";
    constexpr char kEnded[] = "COPY FROM STDIN cannot run through this call: use DRAVDBBulkBegin";
    if (status == PGRES_COPY_OUT) {
        /* Nothing of it is wanted: stopped, and what came read away. */
        if (const ConnState *s = state_of(conn); s && s->cancel) {
            char why[256];
            (void)PQcancel(s->cancel, why, sizeof why);
        }
        char *buffer = nullptr;
        while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
    } else {
        (void)PQputCopyEnd(conn, kEnded);
    }
    while (PGresult *r = PQgetResult(conn)) {
        const ExecStatusType next = PQresultStatus(r);
        PQclear(r);
        if (next == PGRES_COPY_IN || next == PGRES_COPY_BOTH) {
            if (PQputCopyEnd(conn, kEnded) < 0) break;
        } else if (next == PGRES_COPY_OUT) {
            char *buffer = nullptr;
            while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
        }
    }
    if (PQstatus(conn) == CONNECTION_BAD) {
        note_outcome(conn, nullptr, true, nullptr);
        return true;
    }
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        char text[sizeof kRefused + 64];
        std::snprintf(text, sizeof text, "%s; the transaction block is aborted, for a rollback", kRefused);
        set_reason_state(conn, text, "0A000");
    } else {
        set_reason_state(conn, kRefused, "0A000");
    }
    if (ConnState *s = state_of(conn)) note_block(conn, s);
    return true;
}

dravdb::pgsql::unique_pgresult dravdb::pgsql::run_statement(PGconn *conn, const char *sql) noexcept {
    if (!take_connection(conn)) return nullptr;
    unique_pgresult result(PQexec(conn, sql));
    const bool failed = statement_failed(result.get());
    note_outcome(conn, result.get(), failed, sql);
    if (!failed) return result;
    log_failure(conn, result.get(), false);
    return nullptr;
}

void dravdb::pgsql::run_aside(PGconn *c, const char *sql) noexcept {
    ConnState *s = state_of(c);
    if (!s) {
        PQclear(PQexec(c, sql));
        return;
    }
    if (s->error) {
        /* A reason of the library's is kept apart from libpq's text. */
        PQclear(PQexec(c, sql));
        note_block(c, s);
        return;
    }
    char code[sizeof s->sqlstate];
    std::memcpy(code, s->sqlstate, sizeof code);
    const bool lost = s->lost;
    char *kept = strdup(PQerrorMessage(c));
    unique_pgresult result(PQexec(c, sql));
    note_block(c, s);
    if (!kept) {
        set_reason(c, kNoMemoryForReason);
        return;
    }
    if (kept[0] || statement_failed(result.get())) set_reason_state(c, kept, code);
    s->lost = lost;
    std::free(kept);
}

namespace {

unique_pgresult run_statement(void *conn, const char *sql) { return dravdb::pgsql::run_statement(as_conn(conn), sql); }

/* Runs a statement whose result nobody keeps; 0 or -1. */
int run_plain(void *conn, const char *sql) { return PGSQLExecute(conn, sql, nullptr) < 0 ? -1 : 0; }

/*
 * PGSQLConnect's connect, for a pool also begun at a place of the server
 * list (connect.h), with the entry reached written into *entry.  A pool's
 * look for a standby is not logged when it finds none: that is what it
 * expects to find most of the time.
 */
void *connect_as_asked(const char *host, const char *user, const char *password, const char *dbname,
                       const dravdb::pgsql::PoolAsk *pool, int *entry) {
    if (!user || !dbname) {
        DRAVDB_LOG("Bad parameter.");
        refuse_arguments(dbname, kPlainConnect);
        return nullptr;
    }
    ConnectOutcome c;
    dravdb::pgsql::connect_polled(dravdb::pgsql::ConnectSpec(host, user, password, dbname, pool), &c);
    if (c.ok) {
        if (entry) *entry = c.entry;
        return with_state(c.conn);
    }
    const dravdb::pgsql::ShownName shown(dbname);
    const char *why = connection_error(c, shown);
    if (!pool || !pool->standby_only)
        DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)", dravdb::or_null(host), user,
                   shown.c_str(), why);
    connect_failed(c, shown, why, dbname);
    if (c.conn) PQfinish(c.conn);
    return nullptr;
}

/* Characters as libpq's connection-free escaping delimits them (escape.h). */
struct ProcessChars {
    std::size_t operator()(const char *p) const noexcept { return dravdb::pgsql::process_char_length(p); }
};

/* Characters as the connection's client encoding delimits them. */
struct EncodingChars {
    int encoding;
    std::size_t operator()(const char *p) const noexcept {
        const int n = PQmblen(p, encoding);
        return n > 0 ? static_cast<std::size_t>(n) : 1;
    }
};

}  // namespace

extern "C" {

/* ---- Connections ------------------------------------------------------- */

/*
 * Opens a new connection as PQsetdbLogin(host, port, options and tty left
 * to libpq's defaults) would, through the connect worker (connect.h), so
 * that a failure has its SQLSTATE.  user and dbname are required; host and
 * password may be null.  Returns the PGconn, which the caller closes with
 * PGSQLClose, or null after logging why (or, not logged, without memory
 * for the library's state of it); a failed attempt leaves nothing open.
 * Neither the password nor any secret of a connection string in dbname is
 * logged, nor anything of a connection string libpq cannot parse.
 */
void *PGSQLConnect(const char *host, const char *user, const char *password, const char *dbname) {
    return connect_as_asked(host, user, password, dbname, nullptr, nullptr);
}

/*
 * Returns the persistent connection, the one held in gpPGSQLDBConnect.  A
 * stored connection is kept when host, user, password and database name
 * are the same as those of the call that opened it (NULL matches only
 * NULL), whatever libpq reports; otherwise it is finished and replaced.  A kept connection is probed with "SELECT 1"
 * (whose failure is only logged) and, when its status is then bad, reset
 * once; a reset that fails empties the slot and returns null, without a
 * fresh connection in the same call.  The connection belongs to the
 * library: close it only with PGSQLClose, which empties the slot.
 */
void *PGSQLPConnect(const char *host, const char *user, const char *password, const char *dbname) {
    if (!user || !dbname) {
        DRAVDB_LOG("Bad parameter.");
        refuse_arguments(dbname, kPersistentConnect);
        return nullptr;
    }
    if (PGconn *stored = gpPGSQLDBConnect) {
        if (g_persistent_arguments.matches(host, user, password, dbname)) {
            /* The probe is what lets libpq notice a connection the server
             * has dropped; the status read below decides, not its result. */
            (void)PGSQLExecute(stored, "SELECT 1", nullptr);
        } else {
            finish(stored);
            gpPGSQLDBConnect = nullptr;
            g_persistent_arguments.forget();
        }
    }
    if (connection_ok(gpPGSQLDBConnect)) return gpPGSQLDBConnect;

    ConnectOutcome c;
    if (gpPGSQLDBConnect) {
        dravdb::pgsql::before_reset(gpPGSQLDBConnect);
        dravdb::pgsql::reset_polled(gpPGSQLDBConnect, &c);
        dravdb::pgsql::reset_done(gpPGSQLDBConnect);
    } else {
        /* Into the slot at once: the failure path below finishes whatever
         * libpq gave, good or bad. */
        dravdb::pgsql::connect_polled(dravdb::pgsql::ConnectSpec(host, user, password, dbname), &c);
        gpPGSQLDBConnect = c.conn;
        if (c.ok) {
            if (!g_persistent_arguments.remember(host, user, password, dbname)) {
                finish(gpPGSQLDBConnect);
                gpPGSQLDBConnect = nullptr;
                dravdb::set_connect_error("out of memory", "HY001", false);
                return nullptr;
            }
            gpPGSQLDBConnect = with_state(gpPGSQLDBConnect);
            if (!gpPGSQLDBConnect) g_persistent_arguments.forget();
            return gpPGSQLDBConnect;
        }
    }
    if (c.ok) return gpPGSQLDBConnect;

    const dravdb::pgsql::ShownName shown(dbname);
    const char *why = connection_error(c, shown);
    DRAVDB_LOG("Failed to re-connect to %s, user: %s, db:%s. (%s)", dravdb::or_null(host), user, shown.c_str(), why);
    connect_failed(c, shown, why, dbname);
    if (gpPGSQLDBConnect) {
        finish(gpPGSQLDBConnect);
        gpPGSQLDBConnect = nullptr;
    }
    g_persistent_arguments.forget();
    return nullptr;
}

/* Finishes the connection (null is ignored); closing the persistent
 * connection also empties the slot, so the next persistent connect opens a
 * new one. */
void PGSQLClose(void *conn) {
    if (!conn) return;
    if (conn == gpPGSQLDBConnect) {
        gpPGSQLDBConnect = nullptr;
        g_persistent_arguments.forget();
    }
    finish(as_conn(conn));
}

/* The reason the last call on the connection failed: the library's own
 * text where the library refused it (a template whose values do not fit,
 * say), else PQerrorMessage.  The text belongs to the connection. */
const char *PGSQLErrorGet(void *conn) {
    if (const dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn)); s && s->error) return s->error;
    return PQerrorMessage(as_conn(conn));
}

/* The PGconn itself: the backend connection is libpq's own object. */
void *PGSQLInternalHandleGet(void *conn) { return conn; }

/* ---- Plain statements (their results are results.cpp's) --------------- */

/*
 * Runs one statement.  Returns -1 after logging the first line of libpq's
 * error (the rest may quote the statement) when the statement failed (empty query, bad response, error or no result at
 * all), or when there is no memory for the result record; 0 otherwise.  With a result pointer, a success stores a new
 * result record there (release it with PGSQLFreeResult); every failure leaves *res as it was.  Without one the result
 * is dropped at once.
 */
int PGSQLExecute(void *conn, const char *sql, void **res) {
    if (!conn || !sql) {
        DRAVDB_LOG("Bad parameter.");
        return -1;
    }
    unique_pgresult result = run_statement(conn, sql);
    if (!result) return -1;
    if (!res) return 0;
    auto *record = static_cast<PGSQLResult *>(std::malloc(sizeof(PGSQLResult)));
    if (!record) return -1;
    dravdb::pgsql::init_result(record, as_conn(conn), result.release());
    *res = record;
    return 0;
}

/*
 * Runs sql with " OFFSET offset" (offset >= 0) and then " LIMIT limit"
 * (limit > 0) appended, as PGSQLExecute does.  A limit of 0 or below
 * writes no LIMIT at all.  -1 without memory for the statement text.
 */
int PGSQLSelectLimit(void *conn, const char *sql, int limit, int offset, void **res) {
    if (!conn || !sql) {
        DRAVDB_LOG("Bad parameters.");
        return -1;
    }
    /* 28 bytes hold either clause for any int. */
    char offset_clause[28] = "";
    char limit_clause[28] = "";
    if (offset >= 0) std::snprintf(offset_clause, sizeof offset_clause, " OFFSET %d", offset);
    if (limit > 0) std::snprintf(limit_clause, sizeof limit_clause, " LIMIT %d", limit);

    dravdb::unique_malloc<char> text(dravdb::join_clauses(sql, {offset_clause, limit_clause}));
    if (!text) return -1;
    return PGSQLExecute(conn, text.get(), res);
}

/* The transaction statements; 0, or -1 when the statement failed.  Commit
 * is sent as "END".  The server answers END of a transaction that a failed
 * statement has aborted with a rollback, reported as success with the
 * command tag ROLLBACK: nothing was committed, so that is -1 too, with
 * that reason (libpq has no error text for it). */
int PGSQLTransBegin(void *conn) { return run_plain(conn, "BEGIN"); }
int PGSQLTransCommit(void *conn) {
    if (!conn) return run_plain(conn, "END"); /* logs the refusal */
    unique_pgresult result = run_statement(conn, "END");
    if (!result) return -1;
    if (std::strcmp(PQcmdStatus(result.get()), "ROLLBACK") != 0) return 0;
    /* 25P02: in_failed_sql_transaction, the state the commit found. */
    dravdb::pgsql::set_reason_state(as_conn(conn), "the transaction was rolled back because a statement in it failed",
                                    "25P02");
    return -1;
}
int PGSQLTransRollback(void *conn) { return run_plain(conn, "ROLLBACK"); }

/* ---- The escapes that log (the others are escape.cpp's) ---------------- */

/*
 * Escapes a condition that holds one quoted literal: everything between
 * the first and the last single quote is escaped as one literal, the rest
 * copied.  out needs 2 * strlen(in) + 1 bytes.  Returns 0; strlen(in) when
 * in has no quote (copied whole); -1, out untouched, when it has only one.
 */
int EscapeCondition(const char *in, char *out) {
    dravdb::pgsql::ConditionLiteral literal{[](char *at, const char *inner, std::size_t length) {
        return static_cast<long long>(DRAVDBEscapeString(at, inner, length));
    }};
    return dravdb::pgsql::finish_condition(dravdb::escape_condition(in, out, false, literal), in, out);
}

/*
 * Escapes in for use inside a LIKE pattern, so that its own '%', '_' and
 * backslash match literally.  in is a value already escaped for its
 * literal (PGSQLEscapeString); the result goes between the quotes of the
 * pattern.  A backslash becomes two.  '%' and '_' get the escape that
 * survives the literal under libpq's current string setting: one backslash
 * when literals are standard, two when backslash is an escape in them
 * (libpq's assumption until a server says otherwise).  Characters are
 * walked in the client encoding of libpq's connection-free escaping, so a
 * trailing byte that looks like a backslash or a wildcard is never escaped
 * inside its character.
 *
 * size must be at least 2 * strlen(in) + 1 and must hold this input's
 * escaped text and terminator (3 * strlen(in) + 1 always does); otherwise,
 * or for a null argument, the call logs, writes nothing and returns 0.  A
 * size negative as an int gets only the terminator.  Returns the count: the
 * input bytes plus one for each '%' and '_'.
 */
int DRAVDBEscapeBackslash(char *out, int size, const char *in) {
    int count = 0;
    if (!dravdb::like_escape(out, size, in, dravdb::pgsql::process_literals_standard() ? 1 : 2, ProcessChars{},
                             &count)) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    return count;
}

}  // extern "C"

namespace dravdb::pgsql {

/* The lone quote is logged here, in the backend's own file. */
int finish_condition(Condition what, const char *in, char *out) {
    switch (what) {
    case Condition::kEscaped: return 0;
    case Condition::kUnchanged: return static_cast<int>(std::strlen(in));
    case Condition::kLoneQuote: DRAVDB_LOG(" missing terminating ' character"); return -1;
    case Condition::kNoMemory: return -1;
    case Condition::kFailed: out[0] = '\0'; return -1;
    }
    return -1;
}

/* DRAVDBEscapeBackslash for a connection's settings (escape.h). */
int escape_backslash(const Charset &cs, char *out, int size, const char *in) noexcept {
    int count = 0;
    if (!like_escape(out, size, in, cs.standard_strings ? 1 : 2, EncodingChars{cs.encoding}, &count)) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    return count;
}

/* ---- A database handle's calls on the connection itself ---------------- */

void set_error(void *conn, const char *text) { set_reason(as_conn(conn), text); }

void set_error_state(void *conn, const char *text, const char *sqlstate) {
    set_reason_state(as_conn(conn), text, sqlstate);
}

int take(void *conn) { return take_connection(as_conn(conn)) ? 0 : -1; }

const char *sqlstate(void *conn) {
    const dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    return s ? s->sqlstate : "";
}

/* Serialization failures and deadlocks; a lost connection too (whatever
 * the server said as it went: 57P01 for a shutdown), unless something may
 * have committed. */
int retryable(void *conn) {
    const dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    if (!s) return 0;
    const std::string_view code(s->sqlstate);
    if (code == "40001" || code == "40P01") return 1;
    return (s->lost || code.starts_with("08")) && !s->commit_in_doubt ? 1 : 0;
}

/* A lost connection whose last statement may have committed. */
int commit_in_doubt(void *conn) {
    const dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    return s && s->lost && s->commit_in_doubt ? 1 : 0;
}

/* BEGIN with the isolation level, READ ONLY and DEFERRABLE asked for;
 * IMMEDIATE and EXCLUSIVE, SQLite's ways to take its write lock early,
 * ask nothing of a server that locks by row. */
int begin_with(void *conn, int flags) {
    char sql[80] = "BEGIN";
    const auto add = [&](const char *mode) { std::strncat(sql, mode, sizeof sql - std::strlen(sql) - 1); };
    if (flags & DRAVDB_TX_READ_COMMITTED) add(" ISOLATION LEVEL READ COMMITTED");
    if (flags & DRAVDB_TX_REPEATABLE_READ) add(" ISOLATION LEVEL REPEATABLE READ");
    if (flags & DRAVDB_TX_SERIALIZABLE) add(" ISOLATION LEVEL SERIALIZABLE");
    if (flags & DRAVDB_TX_READ_ONLY) add(" READ ONLY");
    if (flags & DRAVDB_TX_DEFERRABLE) add(" DEFERRABLE");
    return run_plain(conn, sql);
}

/* PQcancel through the connection's PGcancel, which libpq lets any thread
 * use while the owner waits on the connection. */
int cancel(void *conn) {
    const dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    if (!s || !s->cancel) return -1;
    char why[256];
    return PQcancel(s->cancel, why, sizeof why) ? 0 : -1;
}

/* A connection handed on (by a pool) goes without the stream or bulk load
 * that holds it (given up: it fails from then on), without the statements
 * prepared on it, which the server forgets, and without its holder's
 * notice handler, notifications and LISTENs. */
void end_attached(void *conn) {
    dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    if (!s) return;
    if (s->hold.holder && s->hold.give_up) s->hold.give_up(s->hold.holder);
    end_statements(conn);
    end_listening(as_conn(conn), s);
}

bool lease_left(void *conn) {
    PGconn *c = as_conn(conn);
    dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(c);
    if (!s) return false;
    if (s->hold.holder || s->attachments.first || s->notice_fn || s->listens || s->unsent) return true;
    /* One that came waits where end_listening drops it, and ends the
     * LISTENs for it. */
    s->unsent = PQnotifies(c);
    return s->unsent != nullptr;
}

/* Inside a transaction block, also a failed one, or a command running. */
int in_transaction(void *conn) {
    switch (PQtransactionStatus(as_conn(conn))) {
    case PQTRANS_IDLE: return 0;
    case PQTRANS_ACTIVE:
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR: return 1;
    case PQTRANS_UNKNOWN: break;
    }
    return -1;
}

}  // namespace dravdb::pgsql

/*
 * A connection named by a postgresql:// or postgres:// URI (the front has
 * checked the prefix), as PQconnectdb opens one, through the connect
 * worker: several hosts, a port, options and the rest as libpq reads
 * them.  A failure is logged as a plain connect's, the URI shown without
 * its password, and its reason (libpq's text, or a fixed one for a URI
 * libpq cannot parse) becomes the thread's connect error.
 */
void *dravdb::pgsql::connect_uri(const char *uri) {
    ConnectOutcome c;
    connect_polled(ConnectSpec(nullptr, nullptr, nullptr, uri), &c);
    if (c.ok) return with_state(c.conn);
    const ShownName shown(uri);
    const char *why = connection_error(c, shown);
    /* What libpq made of a URI it could parse; nothing of one it could not. */
    const bool parsed = c.conn && shown.error_may_show();
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)",
               dravdb::or_null(parsed ? PQhost(c.conn) : nullptr), dravdb::or_null(parsed ? PQuser(c.conn) : nullptr),
               shown.c_str(), why);
    connect_failed(c, shown, why, uri);
    if (c.conn) PQfinish(c.conn);
    return nullptr;
}

/* A pool's connect (engines.h): a plain connect begun at the pool's place
 * of the server list, logged as one. */
void *dravdb::pgsql::pool_connect(const char *host, const char *user, const char *password, const char *dbname,
                                  int *place, bool standby_only) {
    const PoolAsk ask{*place, standby_only};
    int entry = -1;
    void *conn = connect_as_asked(host, user, password, dbname, &ask, &entry);
    if (conn) *place = entry;
    return conn;
}
