/*
 * The PostgreSQL backend: connections (plain and the one persistent
 * connection, with its reuse test, liveness probe and single reset),
 * statements and their results, and the PostgreSQL flavour of escaping.
 * Everything talks to libpq directly; the backend connection is the PGconn
 * itself, and a backend result is a PGresult with a row cursor beside it.
 * It is one file because the pieces share libpq's state and rules: the
 * persistent connect probes through Execute, and the LIKE escape must walk
 * characters as the literal escaping does for the same connection, or for
 * the process when there is no connection.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "calls.h"
#include "common/column_index.h"
#include "common/escaping.h"
#include "conninfo.h"
#include "dravdb.h"
#include "escape.h"
#include "internal.h"
#include "lexer.h"
#include "records.h"
#include "run.h"
#include "statement.h"

/* The persistent connection slot; only PGSQLPConnect fills it. */
struct pg_conn *gpPGSQLDBConnect = nullptr;

namespace dravdb::pgsql {
namespace {

/* The states of the connections the library opened.  A registry rather
 * than libpq's instance data, which would copy an event list into every
 * result (and, in single-row mode, every row). */
std::mutex g_states_lock;
std::unordered_map<const PGconn *, ConnState *> *g_states = nullptr;

constexpr char kNoMemoryForReason[] = "out of memory";

void free_reason(ConnState *s) noexcept {
    if (s->error && s->error != kNoMemoryForReason) std::free(s->error);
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
    const bool standard = charset_of(conn).standard_strings;
    if (pg_scan(sql, standard).statements > 1) return true;
    const std::string_view word = sql::pg_first_word(sql, standard);
    if (s->in_block) return sql::lex::word_is(word, "commit") || sql::lex::word_is(word, "end");
    return !sql::lex::word_is(word, "begin") && !sql::lex::word_is(word, "start");
}

}  // namespace

ConnState *state_of(const PGconn *conn) noexcept {
    std::lock_guard<std::mutex> lock(g_states_lock);
    if (!g_states) return nullptr;
    auto it = g_states->find(conn);
    return it == g_states->end() ? nullptr : it->second;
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
    }
    /* Statements, streams and loads outlive the connection; the server's
     * side of them goes with it. */
    s->attachments.release_all();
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
    if (Attachment *holder = s->holder) {
        s->attachments.remove(holder);
        holder->release(holder);
    }
    s->holder = nullptr;
    s->held_by = nullptr;
    s->give_up = nullptr;
}

bool take_connection(PGconn *conn) noexcept {
    ConnState *s = state_of(conn);
    if (!s) return true;
    if (s->held_by) {
        set_reason(conn, s->held_by);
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
    const bool lost = PQstatus(conn) == CONNECTION_BAD;
    s->lost = failed && lost;
    if (lost) {
        s->commit_in_doubt = may_have_committed(conn, s, sql);
    } else {
        note_block(conn, s);
    }
    if (!failed) {
        s->sqlstate[0] = '\0';
        return;
    }
    const char *code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (!code) code = lost ? "08006" : "HY000";
    std::snprintf(s->sqlstate, sizeof s->sqlstate, "%s", code);
}

void note_unsent(PGconn *conn) noexcept {
    if (ConnState *s = state_of(conn)) s->commit_in_doubt = false;
}

void clear_reason(PGconn *conn) noexcept {
    if (ConnState *s = state_of(conn)) free_reason(s);
}

Charset charset_of(const PGconn *conn) noexcept {
    const char *strings = PQparameterStatus(conn, "standard_conforming_strings");
    return {PQclientEncoding(conn), strings && std::strcmp(strings, "on") == 0};
}

}  // namespace dravdb::pgsql

namespace {

using dravdb::ColumnIndex;
using dravdb::pgsql::Charset;
using dravdb::pgsql::NameIndex;

/* Field value for SQL NULL and for rows outside the result. */
constexpr char kEmpty[] = "";

using dravdb::pgsql::unique_pgresult;

PGconn *as_conn(void *conn) { return static_cast<PGconn *>(conn); }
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

namespace {

using dravdb::pgsql::find_column;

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

}  // namespace

bool dravdb::pgsql::statement_failed(const PGresult *result) noexcept { return status_failed(PQresultStatus(result)); }

const char *dravdb::pgsql::result_sqlstate(const PGresult *result) noexcept {
    const char *code = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return code ? code : "";
}

namespace {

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

bool connection_ok(const PGconn *conn) { return conn && PQstatus(conn) == CONNECTION_OK; }

/* libpq's error text of a failed connect, for the log: none when libpq gave
 * no connection, and never libpq's text about a connection string it could
 * not parse (which quotes the string). */
const char *connection_error(const PGconn *conn, const dravdb::pgsql::ShownName &shown) {
    if (!shown.error_may_show()) return dravdb::pgsql::kUnparsableError;
    return dravdb::or_null(conn ? PQerrorMessage(conn) : nullptr);
}

/* A new connection of the library's: with its state, or finished and null
 * when there is no memory for that. */
PGconn *with_state(PGconn *conn) {
    if (connection_ok(conn) && !dravdb::pgsql::attach_state(conn)) {
        PQfinish(conn);
        dravdb::set_connect_error("out of memory");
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
        syslog(LOG_ERR, "Failed to run PQexec: ERROR:  %.*s (SQLSTATE %s)", static_cast<int>(withheld.size()),
               withheld.data(), code);
        return;
    }
    const std::string_view line = first_line(PQerrorMessage(conn));
    syslog(LOG_ERR, "Failed to run PQexec: %.*s", static_cast<int>(line.size()), line.data());
}

dravdb::pgsql::unique_pgresult dravdb::pgsql::run_statement(PGconn *conn, const char *sql) noexcept {
    if (!take_connection(conn)) return nullptr;
    unique_pgresult result(PQexec(conn, sql));
    const bool failed = status_failed(PQresultStatus(result.get()));
    note_outcome(conn, result.get(), failed, sql);
    if (!failed) return result;
    log_failure(conn, result.get(), false);
    return nullptr;
}

namespace {

unique_pgresult run_statement(void *conn, const char *sql) { return dravdb::pgsql::run_statement(as_conn(conn), sql); }

/* Runs a statement whose result nobody keeps; 0 or -1. */
int run_plain(void *conn, const char *sql) { return PGSQLExecute(conn, sql, nullptr) < 0 ? -1 : 0; }

/*
 * Whether libpq's connection-free escaping treats string literals as
 * standard (backslash is an ordinary character).  libpq keeps that as a
 * process-wide flag that follows the last connection's
 * standard_conforming_strings, and offers no getter; escaping one backslash
 * shows it: it stays single exactly when literals are standard.
 */
bool literals_are_standard() { return dravdb::pgsql::process_literals_standard(); }

/*
 * The length of the character at p as libpq's connection-free escaping
 * delimits it, in the client encoding of libpq's last connection (which
 * libpq keeps to itself): the smallest k for which PQescapeString copies
 * p[0..k) unchanged, which it does only for a whole character (a cut one
 * it pads with blanks).  A character cut by the terminator ends there.
 */
struct ProcessChars {
    std::size_t operator()(const char *p) const noexcept {
        char out[2 * 4 + 1];
        for (std::size_t k = 1; k <= 4; ++k) {
            if (p[k - 1] == '\0') return k - 1;
            if (PQescapeString(out, p, k) == k) return k;
        }
        return 4;
    }
};

/* Characters as the connection's client encoding delimits them. */
struct EncodingChars {
    int encoding;
    std::size_t operator()(const char *p) const noexcept {
        const int n = PQmblen(p, encoding);
        return n > 0 ? static_cast<std::size_t>(n) : 1;
    }
};

/* The row and column lie inside the result; asking libpq outside it costs
 * a notice on the connection's notice processor (stderr by default). */
bool in_result(const PGSQLResult *record, int row, int column) {
    return row >= 0 && row < record->rows && column >= 0 && column < record->columns;
}

/* The PostgreSQL answers of a condition escape; the lone-quote line is
 * logged here, in the backend's own file. */
int finish_condition(dravdb::Condition what, const char *in, char *out) {
    switch (what) {
    case dravdb::Condition::kEscaped: return 0;
    case dravdb::Condition::kUnchanged: return static_cast<int>(std::strlen(in));
    case dravdb::Condition::kLoneQuote: DRAVDB_LOG(" missing terminating ' character"); return -1;
    case dravdb::Condition::kNoMemory: return -1;
    case dravdb::Condition::kFailed: out[0] = '\0'; return -1;
    }
    return -1;
}

}  // namespace

extern "C" {

/* ---- Connections ------------------------------------------------------- */

/*
 * Opens a new connection with PQsetdbLogin(host, port, options and tty
 * left to libpq's defaults).  user and dbname are required; host and
 * password may be null.  Returns the PGconn, which the caller closes with
 * PGSQLClose, or null after logging why (or, not logged, without memory
 * for the library's state of it); a failed attempt leaves nothing open.
 * Neither the password nor any secret of a connection string in dbname is
 * logged, nor anything of a connection string libpq cannot parse.
 */
void *PGSQLConnect(const char *host, const char *user, const char *password, const char *dbname) {
    if (!user || !dbname) {
        DRAVDB_LOG("Bad parameter.");
        dravdb::set_connect_error("a user name and a database name are needed");
        return nullptr;
    }
    PGconn *conn = PQsetdbLogin(host, nullptr, nullptr, nullptr, dbname, user, password);
    if (connection_ok(conn)) return with_state(conn);
    const dravdb::pgsql::ShownName shown(dbname);
    const char *why = connection_error(conn, shown);
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)", dravdb::or_null(host), user, shown.c_str(),
               why);
    dravdb::set_connect_error(why);
    if (conn) PQfinish(conn);
    return nullptr;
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
        dravdb::set_connect_error("a user name and a database name are needed");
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

    if (gpPGSQLDBConnect) {
        dravdb::pgsql::before_reset(gpPGSQLDBConnect);
        PQreset(gpPGSQLDBConnect);
        dravdb::pgsql::reset_done(gpPGSQLDBConnect);
    } else {
        /* Into the slot at once: the failure path below finishes whatever
         * libpq gave, good or bad. */
        gpPGSQLDBConnect = PQsetdbLogin(host, nullptr, nullptr, nullptr, dbname, user, password);
        if (connection_ok(gpPGSQLDBConnect)) {
            if (!g_persistent_arguments.remember(host, user, password, dbname)) {
                finish(gpPGSQLDBConnect);
                gpPGSQLDBConnect = nullptr;
                dravdb::set_connect_error("out of memory");
                return nullptr;
            }
            gpPGSQLDBConnect = with_state(gpPGSQLDBConnect);
            if (!gpPGSQLDBConnect) g_persistent_arguments.forget();
            return gpPGSQLDBConnect;
        }
    }
    if (connection_ok(gpPGSQLDBConnect)) return gpPGSQLDBConnect;

    const dravdb::pgsql::ShownName shown(dbname);
    const char *why = connection_error(gpPGSQLDBConnect, shown);
    DRAVDB_LOG("Failed to re-connect to %s, user: %s, db:%s. (%s)", dravdb::or_null(host), user, shown.c_str(), why);
    dravdb::set_connect_error(why);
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

/* ---- Statements and results ------------------------------------------- */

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
    record->result = result.release();
    record->cursor = 0;
    record->rows = PQntuples(record->result);
    record->columns = PQnfields(record->result);
    record->names = nullptr;
    record->no_index = false;
    record->charset = dravdb::pgsql::charset_of(as_conn(conn));
    record->bytea_slot = nullptr;
    record->bytea_length = nullptr;
    record->bytea_columns = 0;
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
    const int column = find_column(as_result(res), name);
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
    return find_column(as_result(res), name);
}

/* ---- Escaping ---------------------------------------------------------- */

/*
 * Escapes length bytes of in for an SQL string literal with PQescapeString.
 * out needs 2 * length + 1 bytes, which size must grant; a smaller size, or
 * a negative length (which libpq would read as a huge one), writes nothing
 * and returns -1.  Otherwise returns the bytes written, without the
 * terminator.
 */
int PGSQLEscapeString(char *out, int size, const char *in, int length) {
    if (length < 0 || static_cast<long long>(size) < 2LL * length + 1) return -1;
    return static_cast<int>(PQescapeString(out, in, static_cast<std::size_t>(length)));
}

/* PQescapeString(out, in, length), unchanged: out needs 2 * length + 1
 * bytes; returns the bytes written. */
size_t DRAVDBEscapeString(char *out, const char *in, size_t length) { return PQescapeString(out, in, length); }

/* A new string holding in escaped for a literal, in a zeroed buffer of
 * 2 * strlen(in) + 1 bytes that the caller frees; null for null or
 * without memory. */
char *DRAVDBEscapeStrAlloc(const char *in) {
    if (!in) return nullptr;
    const std::size_t length = std::strlen(in);
    auto *out = static_cast<char *>(std::calloc(2 * length + 1, 1));
    if (!out) return nullptr;
    PQescapeString(out, in, length);
    return out;
}

/*
 * Escapes a condition that holds one quoted literal: everything between
 * the first and the last single quote is escaped as one literal, the rest
 * copied.  out needs 2 * strlen(in) + 1 bytes.  Returns 0; strlen(in) when
 * in has no quote (copied whole); -1, out untouched, when it has only one.
 */
int EscapeCondition(const char *in, char *out) {
    struct Literal {
        const char *inner = nullptr;
        std::size_t length = 0;
        bool prepare(const char *p, std::size_t n) {
            inner = p;
            length = n;
            return true;
        }
        long long write(char *at, std::size_t) { return static_cast<long long>(DRAVDBEscapeString(at, inner, length)); }
    } literal;
    return finish_condition(dravdb::escape_condition(in, out, false, literal), in, out);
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
    if (!dravdb::like_escape(out, size, in, literals_are_standard() ? 1 : 2, ProcessChars{}, &count)) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    return count;
}

/* PQescapeBytea: the bytes as bytea text for a literal, its length with
 * the terminator in *outlength; release it with DRAVDBFreemem. */
unsigned char *DRAVDBBlogEncode(const unsigned char *from, size_t length, size_t *outlength) {
    return PQescapeBytea(from, length, outlength);
}

/* PQunescapeBytea: the bytes of a bytea text as the server sends it, their
 * count in *outlength; release them with DRAVDBFreemem. */
unsigned char *DRAVDBBlogDecode(const unsigned char *text, size_t *outlength) {
    return PQunescapeBytea(text, outlength);
}

/* PQfreemem, for what the bytea calls return. */
void DRAVDBFreemem(void *ptr) { PQfreemem(ptr); }

}  // extern "C"

/* ---- Escaping for a connection's settings ------------------------------ */

bool dravdb::pgsql::process_literals_standard() noexcept {
    char probe[3];
    return PQescapeString(probe, "\\", 1) == 1;
}

namespace {

/*
 * Whether the n bytes at p, a character of n bytes by its first byte as
 * PQmblen reads it, are a legal UTF-8 sequence (the server's rule: no
 * overlong forms, no surrogates, nothing past U+10FFFF).
 */
bool legal_utf8(const unsigned char *p, std::size_t n) noexcept {
    auto tail = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    switch (n) {
    case 2: return p[0] >= 0xC2 && tail(p[1]);
    case 3:
        if (p[0] == 0xE0 && p[1] < 0xA0) return false;
        if (p[0] == 0xED && p[1] > 0x9F) return false;
        return tail(p[1]) && tail(p[2]);
    case 4:
        if (p[0] == 0xF0 && p[1] < 0x90) return false;
        if (p[0] == 0xF4 && p[1] > 0x8F) return false;
        return p[0] <= 0xF4 && tail(p[1]) && tail(p[2]) && tail(p[3]);
    default: return false; /* a stray continuation byte, or a lead byte past 0xF4 */
    }
}

const int kUtf8 = pg_char_to_encoding("UTF8");

}  // namespace

long long dravdb::pgsql::escape_literal(const Charset &cs, char *out, const char *in, std::size_t length) noexcept {
    /* libpq's PQescapeStringConn, step for step, on settings that may have
     * been read from a connection now closed. */
    char *to = out;
    std::size_t remaining = length;
    bool incomplete = false;
    while (remaining > 0 && *in != '\0') {
        const char c = *in;
        if (!(static_cast<unsigned char>(c) & 0x80)) {
            if (c == '\'' || (c == '\\' && !cs.standard_strings)) *to++ = c;
            *to++ = c;
            ++in;
            --remaining;
            continue;
        }
        const auto charlen = static_cast<std::size_t>(std::max(PQmblen(in, cs.encoding), 1));
        if (cs.encoding == kUtf8 && charlen <= remaining &&
            !legal_utf8(reinterpret_cast<const unsigned char *>(in), charlen)) {
            /* As libpq does: the text is refused, and the first byte stands
             * as a sequence the server refuses too, the bytes after it read
             * on their own (a quote among them is doubled). */
            incomplete = true;
            *to++ = static_cast<char>(0xC0);
            *to++ = ' ';
            ++in;
            --remaining;
            continue;
        }
        std::size_t i = 0;
        for (; i < charlen && remaining > 0 && *in != '\0'; ++i, --remaining) *to++ = *in++;
        if (i < charlen) {
            /* A character cut short: pad it with blanks as libpq does, so
             * that the server refuses the text rather than read on. */
            incomplete = true;
            for (; i < charlen && static_cast<std::size_t>(to - out) / 2 < length; ++i) *to++ = ' ';
            break;
        }
    }
    *to = '\0';
    return incomplete ? -1 : static_cast<long long>(to - out);
}

int dravdb::pgsql::escape_string(const Charset &cs, char *out, int size, const char *in, int length) noexcept {
    if (length < 0 || static_cast<long long>(size) < 2LL * length + 1) return -1;
    return static_cast<int>(escape_literal(cs, out, in, static_cast<std::size_t>(length)));
}

int dravdb::pgsql::escape_backslash(const Charset &cs, char *out, int size, const char *in) noexcept {
    int count = 0;
    if (!dravdb::like_escape(out, size, in, cs.standard_strings ? 1 : 2, EncodingChars{cs.encoding}, &count)) {
        DRAVDB_LOG(" Bad parameters.");
        return 0;
    }
    return count;
}

namespace {

Charset settings_of_result(void *res) { return as_result(res)->charset; }
Charset settings_of_connection(void *conn) { return dravdb::pgsql::charset_of(as_conn(conn)); }

/* The escaping calls by handle, for the settings of what the handle holds.
 * A handle without a connection (the persistent one after its close) has
 * no settings to escape for. */
template <Charset (*Settings)(void *)> struct ByHandle {
    static int backslash(void *h, char *out, int size, const char *in) {
        return h ? dravdb::pgsql::escape_backslash(Settings(h), out, size, in) : 0;
    }
    static int string(void *h, char *out, int size, const char *in, int length) {
        return h ? dravdb::pgsql::escape_string(Settings(h), out, size, in, length) : -1;
    }
    static int condition(void *h, const char *in, char *out) {
        if (!h) return -1;
        struct Literal {
            Charset cs;
            const char *inner = nullptr;
            std::size_t length = 0;
            bool prepare(const char *p, std::size_t n) {
                inner = p;
                length = n;
                return true;
            }
            long long write(char *at, std::size_t) { return dravdb::pgsql::escape_literal(cs, at, inner, length); }
        } literal{Settings(h)};
        return finish_condition(dravdb::escape_condition(in, out, false, literal), in, out);
    }
    static char *str_alloc(void *h, const char *in) {
        if (!h || !in) return nullptr;
        const std::size_t n = std::strlen(in);
        dravdb::unique_malloc<char> out(static_cast<char *>(std::calloc(2 * n + 1, 1)));
        if (!out) return nullptr;
        if (dravdb::pgsql::escape_literal(Settings(h), out.get(), in, n) < 0) return nullptr;
        return out.release();
    }
};

using ByConnection = ByHandle<settings_of_connection>;
using ByResult = ByHandle<settings_of_result>;

}  // namespace

namespace dravdb::pgsql {

int connection_escape_backslash(void *conn, char *out, int size, const char *in) {
    return ByConnection::backslash(conn, out, size, in);
}
int connection_escape_string(void *conn, char *out, int size, const char *in, int length) {
    return ByConnection::string(conn, out, size, in, length);
}
int connection_escape_condition(void *conn, const char *in, char *out) {
    return ByConnection::condition(conn, in, out);
}
char *connection_escape_str_alloc(void *conn, const char *in) { return ByConnection::str_alloc(conn, in); }

int result_escape_backslash(void *res, char *out, int size, const char *in) {
    return ByResult::backslash(res, out, size, in);
}
int result_escape_string(void *res, char *out, int size, const char *in, int length) {
    return ByResult::string(res, out, size, in, length);
}
int result_escape_condition(void *res, const char *in, char *out) { return ByResult::condition(res, in, out); }
char *result_escape_str_alloc(void *res, const char *in) { return ByResult::str_alloc(res, in); }

void set_error(void *conn, const char *text) { set_reason(as_conn(conn), text); }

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

/* PQcancel through the connection's PGcancel, which libpq lets any thread
 * use while the owner waits on the connection. */
int cancel(void *conn) {
    const dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    if (!s || !s->cancel) return -1;
    char why[256];
    return PQcancel(s->cancel, why, sizeof why) ? 0 : -1;
}

/* A connection handed on (by a pool) goes without the stream or bulk load
 * that holds it (given up: it fails from then on) and without the
 * statements prepared on it, which the server forgets. */
void end_attached(void *conn) {
    dravdb::pgsql::ConnState *s = dravdb::pgsql::state_of(as_conn(conn));
    if (!s) return;
    if (s->holder && s->give_up) s->give_up(s->holder);
    end_statements(conn);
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
 * checked the prefix), through PQconnectdb: several hosts, a port, options
 * and the rest as libpq reads them.  A failure is logged as a plain
 * connect's, the URI shown without its password, and its reason (libpq's
 * text, or a fixed one for a URI libpq cannot parse) becomes the thread's
 * connect error.
 */
void *dravdb::pgsql::connect_uri(const char *uri) {
    PGconn *conn = PQconnectdb(uri);
    if (connection_ok(conn)) return with_state(conn);
    const ShownName shown(uri);
    const char *why = connection_error(conn, shown);
    /* What libpq made of a URI it could parse; nothing of one it could not. */
    const bool parsed = conn && shown.error_may_show();
    DRAVDB_LOG("Failed to connect to %s, user: %s, pass:xxx, db:%s. (%s)",
               dravdb::or_null(parsed ? PQhost(conn) : nullptr), dravdb::or_null(parsed ? PQuser(conn) : nullptr),
               shown.c_str(), why);
    dravdb::set_connect_error(why);
    if (conn) PQfinish(conn);
    return nullptr;
}
