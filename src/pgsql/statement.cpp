/*
 * The PostgreSQL backend's bound parameters, prepared statements, last
 * inserted id and identifier quoting, and what the calls with bound values
 * share: the check of a text against its values, libpq's parameter arrays,
 * and results whose bytea fields read as their bytes.  Streams are in
 * stream.cpp, bulk loads in bulk.cpp, URI connects beside the other
 * connects in pgsql.cpp.
 */
#include "statement.h"

#include <libpq-fe.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "dravdb.h"
#include "escape.h"
#include "lexer.h"
#include "params.h"
#include "records.h"
#include "run.h"

namespace dravdb::pgsql {

namespace {

constexpr char kNoMemory[] = "out of memory";

PGconn *as_conn(void *conn) { return static_cast<PGconn *>(conn); }

}  // namespace

/* ---- Texts and values ---------------------------------------------------- */

bool check_text(PGconn *conn, const char *sql, int *highest) noexcept {
    const PgScan scan = pg_scan(sql, charset_of(conn).standard_strings);
    if (scan.statements > 1) {
        set_reason(conn, "the text holds more than one statement");
        return false;
    }
    *highest = scan.max_param;
    return true;
}

bool check_call(PGconn *conn, const char *sql, int nparams) noexcept {
    int highest = 0;
    if (!check_text(conn, sql, &highest)) return false;
    if (highest == nparams) return true;
    refuse_count(conn, highest, nparams);
    return false;
}

void refuse_count(PGconn *conn, int wanted, int given) noexcept {
    char text[112];
    std::snprintf(text, sizeof text, "the statement has %d parameter%s but %d value%s given", wanted,
                  wanted == 1 ? "" : "s", given, given == 1 ? " was" : "s were");
    set_reason_state(conn, text, "07001");
}

BoundValues::~BoundValues() { std::free(heap_); }

bool BoundValues::bind(int nparams, const char *const *values, const int *lengths) noexcept {
    values_ = values;
    binary_ = false;
    if (!lengths || !values) return true;
    for (int i = 0; i < nparams && !binary_; ++i) binary_ = values[i] && lengths[i] >= 0;
    if (!binary_) return true;
    if (nparams <= kInline) {
        types_ = inline_types_;
        lengths_ = inline_lengths_;
        formats_ = inline_formats_;
    } else {
        const auto n = static_cast<std::size_t>(nparams);
        heap_ = std::malloc(n * (sizeof(Oid) + 2 * sizeof(int)));
        if (!heap_) return false;
        types_ = static_cast<Oid *>(heap_);
        lengths_ = reinterpret_cast<int *>(types_ + n);
        formats_ = lengths_ + n;
    }
    for (int i = 0; i < nparams; ++i) {
        /* A NULL stays untyped, whatever its length says. */
        const bool binary = values[i] && lengths[i] >= 0;
        types_[i] = binary ? kByteaOid : 0;
        lengths_[i] = binary ? lengths[i] : 0;
        formats_[i] = binary ? 1 : 0;
    }
    return true;
}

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

PGSQLResult *new_decoded_result(PGconn *conn, PGresult *result) noexcept {
    unique_pgresult owned(result);
    auto *record = static_cast<PGSQLResult *>(std::malloc(sizeof(PGSQLResult)));
    if (!record) return nullptr;
    init_result(record, conn, result);
    if (has_bytea(result)) {
        const int columns = record->columns, rows = record->rows;
        /* In the result's own memory, so that PQclear releases it. */
        auto *slot = static_cast<int *>(PQresultAlloc(result, static_cast<std::size_t>(columns) * sizeof(int)));
        int nbytea = 0;
        if (slot)
            for (int k = 0; k < columns; ++k) slot[k] = PQftype(result, k) == kByteaOid ? nbytea++ : -1;
        const std::size_t cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(nbytea);
        auto *length = cells ? static_cast<int *>(PQresultAlloc(result, cells * sizeof(int))) : nullptr;
        if (!slot || (cells && !length)) {
            std::free(record);
            return nullptr;
        }
        for (int row = 0; row < rows; ++row)
            for (int k = 0; k < columns; ++k) {
                if (slot[k] < 0) continue;
                int &n = length[static_cast<std::size_t>(row) * nbytea + slot[k]];
                n = PQgetisnull(result, row, k) ? 0
                                                : decode_bytea(PQgetvalue(result, row, k), PQgetlength(result, row, k));
            }
        record->bytea_slot = slot;
        record->bytea_length = length;
        record->bytea_columns = nbytea;
    }
    owned.release();
    return record;
}

int field_length(void *res, int row, int column) {
    const auto *r = static_cast<const PGSQLResult *>(res);
    if (!r || row < 0 || row >= r->rows || column < 0 || column >= r->columns) return -1;
    if (r->bytea_slot && r->bytea_slot[column] >= 0)
        return r->bytea_length[static_cast<std::size_t>(row) * r->bytea_columns + r->bytea_slot[column]];
    return PQgetlength(r->result, row, column);
}

/* ---- Bound parameters ------------------------------------------------------ */

namespace {

/* A statement's result as the caller asked for it: kept (res) or dropped. */
int hand_out(PGconn *conn, unique_pgresult result, void **res) {
    if (!res) return 0;
    PGSQLResult *record = new_decoded_result(conn, result.release());
    if (!record) {
        set_reason(conn, kNoMemory);
        return -1;
    }
    *res = record;
    return 0;
}

}  // namespace

int execute_params(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                   void **res) {
    PGconn *c = as_conn(conn);
    if (!take_connection(c)) return -1;
    if (!check_call(c, sql, nparams)) return -1;
    BoundValues bound;
    if (!bound.bind(nparams, values, lengths)) {
        set_reason(c, kNoMemory);
        return -1;
    }
    unique_pgresult result(
        PQexecParams(c, sql, nparams, bound.types(), bound.values(), bound.lengths(), bound.formats(), 0));
    const bool failed = statement_failed(result.get());
    note_outcome(c, result.get(), failed, sql);
    if (failed) {
        log_failure(c, result.get(), nparams > 0);
        return -1;
    }
    return hand_out(c, std::move(result), res);
}

/* ---- Prepared statements --------------------------------------------------- */

namespace {

/*
 * A prepared statement of the library's.  Its server-side name is unique
 * in the process and across processes, since behind a pooler server
 * sessions are shared by several clients and outlive them: the pid tells
 * a forked child from its parent, a random number drawn once per process
 * tells it from an earlier process that had the same pid (every container
 * restart), and a counter the statements of one process apart.  The text is
 * kept to prepare it again: after a reset of the connection, and where the
 * server session it was prepared on is not the one an execute reaches.
 */
struct PgStatement {
    DRAVDBStatement head;
    Attachment link;
    ConnState *state;    /* the connection's state; null once it closed */
    unsigned generation; /* the connection's generation it was prepared in */
    char name[64];
    char *sql; /* in the same block, after the record */
};

std::atomic<unsigned long long> g_statements{0};

/* A random number, from the kernel's pool or, before that has entropy
 * (early boot), from the clock and where this process's stack is. */
unsigned long long draw_nonce() noexcept {
    unsigned long long n = 0;
    if (getrandom(&n, sizeof n, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof n)) return n;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<unsigned long long>(now.tv_sec) << 30) ^ static_cast<unsigned long long>(now.tv_nsec) ^
           reinterpret_cast<std::uintptr_t>(&now);
}

/* The process's random part of statement names, drawn again in a forked
 * child (which could get the pid of an earlier child).  Two threads that
 * draw at once leave either number: names stay apart by the counter. */
unsigned long long process_nonce() noexcept {
    static std::atomic<pid_t> drawn_in{0};
    static std::atomic<unsigned long long> nonce{0};
    const pid_t me = getpid();
    if (drawn_in.load(std::memory_order_acquire) != me) {
        nonce.store(draw_nonce(), std::memory_order_relaxed);
        drawn_in.store(me, std::memory_order_release);
    }
    return nonce.load(std::memory_order_relaxed);
}

PgStatement *of(DRAVDBStatement *st) { return reinterpret_cast<PgStatement *>(st); }

/* The connection closed: the server's side went with its session. */
void release_statement(Attachment *a) noexcept {
    PgStatement *st = attached<PgStatement>(a, offsetof(PgStatement, link));
    st->head.conn = nullptr;
    st->state = nullptr;
}

/* PQprepare of the statement's text under its name; the server's answer
 * that a statement of the name exists already is taken as prepared (behind
 * a pooler: an earlier prepare reached that session). */
bool prepare_on_server(PGconn *conn, PgStatement *st, bool exists_is_fine) {
    unique_pgresult result(PQprepare(conn, st->name, st->sql, 0, nullptr));
    const bool failed =
        statement_failed(result.get()) && !(exists_is_fine && std::strcmp(result_sqlstate(result.get()), "42P05") == 0);
    note_outcome(conn, result.get(), failed, st->sql);
    if (!failed) return true;
    log_failure(conn, result.get(), false);
    return false;
}

/* Runs sql for the library's own upkeep (its result dropped, nothing
 * logged), leaving the connection's last error, text and SQLSTATE, as the
 * caller's last statement left it. */
void run_aside(PGconn *c, const char *sql) noexcept {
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
        set_reason(c, kNoMemory);
        return;
    }
    if (kept[0] || statement_failed(result.get())) set_reason_state(c, kept, code);
    s->lost = lost;
    std::free(kept);
}

}  // namespace

int statement_execute(DRAVDBStatement *head, int nparams, const char *const *values, const int *lengths, void **res) {
    PgStatement *st = of(head);
    PGconn *c = as_conn(head->conn);
    if (!c || !st->state) return -1;
    if (!take_connection(c)) return -1;
    if (nparams != head->nparams) {
        refuse_count(c, head->nparams, nparams);
        return -1;
    }
    BoundValues bound;
    if (!bound.bind(nparams, values, lengths)) {
        set_reason(c, kNoMemory);
        return -1;
    }
    if (st->generation != st->state->generation) {
        if (!prepare_on_server(c, st, true)) return -1;
        st->generation = st->state->generation;
    }
    auto run = [&] {
        return unique_pgresult(
            PQexecPrepared(c, st->name, nparams, bound.values(), bound.lengths(), bound.formats(), 0));
    };
    unique_pgresult result = run();
    /* The session reached does not know the statement (a pooler gave this
     * client another one): outside a transaction block nothing is lost by
     * preparing it there and trying once more; inside one the transaction
     * has failed, and that is the caller's to see. */
    if (statement_failed(result.get()) && std::strcmp(result_sqlstate(result.get()), "26000") == 0 &&
        PQtransactionStatus(c) == PQTRANS_IDLE) {
        result.reset();
        if (!prepare_on_server(c, st, true)) return -1;
        result = run();
    }
    const bool failed = statement_failed(result.get());
    note_outcome(c, result.get(), failed, st->sql);
    if (failed) {
        log_failure(c, result.get(), nparams > 0);
        return -1;
    }
    return hand_out(c, std::move(result), res);
}

namespace {

/* DEALLOCATE on the server while the session it was prepared in is open;
 * whatever the server answers, the statement is gone from the library,
 * and the caller's last error stays what it was. */
void deallocate(PGconn *conn, const PgStatement *st) noexcept {
    if (st->generation != st->state->generation || st->state->held_by) return;
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    if (status == PQTRANS_INERROR) return; /* the server takes nothing but the rollback */
    char sql[sizeof st->name + 96];
    if (status != PQTRANS_INTRANS) {
        std::snprintf(sql, sizeof sql, "DEALLOCATE %s", st->name);
        run_aside(conn, sql);
        return;
    }
    /* Inside a transaction block a DEALLOCATE that fails (a pooler's
     * session that never had the statement) would fail the caller's
     * transaction: it runs under a savepoint of its own. */
    std::snprintf(sql, sizeof sql, "SAVEPOINT dravdb_free; DEALLOCATE %s; RELEASE SAVEPOINT dravdb_free", st->name);
    run_aside(conn, sql);
    if (PQtransactionStatus(conn) == PQTRANS_INERROR)
        run_aside(conn, "ROLLBACK TO SAVEPOINT dravdb_free; RELEASE SAVEPOINT dravdb_free");
}

}  // namespace

void statement_free(DRAVDBStatement *head) {
    PgStatement *st = of(head);
    if (head->conn && st->state) {
        st->state->attachments.remove(&st->link);
        deallocate(as_conn(head->conn), st);
    }
    std::free(st);
}

DRAVDBStatement *prepare(void *conn, const char *sql) {
    PGconn *c = as_conn(conn);
    if (!take_connection(c)) return nullptr;
    ConnState *state = state_of(c);
    if (!state) return nullptr; /* not a connection of the library's */
    int highest = 0;
    if (!check_text(c, sql, &highest)) return nullptr;
    const std::size_t length = std::strlen(sql);
    auto *st = static_cast<PgStatement *>(std::malloc(sizeof(PgStatement) + length + 1));
    if (!st) {
        set_reason(c, kNoMemory);
        return nullptr;
    }
    st->head = {&kEngine, highest, conn};
    st->link = {nullptr, nullptr, release_statement};
    st->state = state;
    st->generation = state->generation;
    std::snprintf(st->name, sizeof st->name, "dravdb_%ld_%016llx_%llu", static_cast<long>(getpid()), process_nonce(),
                  g_statements.fetch_add(1, std::memory_order_relaxed) + 1);
    st->sql = reinterpret_cast<char *>(st + 1);
    std::memcpy(st->sql, sql, length + 1);
    if (!prepare_on_server(c, st, false)) {
        std::free(st);
        return nullptr;
    }
    state->attachments.add(&st->link);
    return &st->head;
}

/* The text is read as prepare reads it, with the connection's string
 * setting, and no further: counting needs no server.  It takes no turn on
 * the connection either, so it answers while a stream or a load holds it. */
int param_count(void *conn, const char *sql) {
    PGconn *c = as_conn(conn);
    clear_reason(c);
    int highest = 0;
    return check_text(c, sql, &highest) ? highest : -1;
}

/* Whether a backslash escapes in a plain '...' literal follows the
 * string setting of libpq's connection-free escaping (its last
 * connection's). */
int statement_complete(const char *sql) { return pg_scan(sql, process_literals_standard()).complete ? 1 : 0; }

void end_statements(void *conn) {
    PGconn *c = as_conn(conn);
    ConnState *s = state_of(c);
    if (!s || !s->attachments.first) return;
    /* A failed transaction takes nothing but its rollback: without it the
     * statements would stay on the server. */
    if (PQtransactionStatus(c) == PQTRANS_INERROR) run_aside(c, "ROLLBACK");
    while (Attachment *a = s->attachments.first) {
        s->attachments.remove(a);
        if (a->release == release_statement) deallocate(c, attached<PgStatement>(a, offsetof(PgStatement, link)));
        a->release(a);
    }
}

/* ---- The connection's last insert and identifiers ------------------------ */

/* lastval() fails in a session that has used no sequence yet; inside a
 * transaction block that would fail the caller's transaction, so there it
 * runs under a savepoint of its own. */
long long last_insert_id(void *conn) {
    PGconn *c = as_conn(conn);
    const bool in_block = PQtransactionStatus(c) == PQTRANS_INTRANS;
    if (in_block && !run_statement(c, "SAVEPOINT dravdb_lastval")) return -1;
    unique_pgresult result = run_statement(c, "SELECT lastval()");
    if (in_block)
        run_aside(c, result ? "RELEASE SAVEPOINT dravdb_lastval"
                            : "ROLLBACK TO SAVEPOINT dravdb_lastval; RELEASE SAVEPOINT dravdb_lastval");
    if (!result) return -1;
    return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
}

char *quote_identifier(void *conn, const char *name) {
    PGconn *c = as_conn(conn);
    clear_reason(c);
    char *quoted = PQescapeIdentifier(c, name, std::strlen(name));
    if (!quoted) {
        set_reason(c, PQerrorMessage(c));
        return nullptr;
    }
    const std::size_t n = std::strlen(quoted);
    auto *out = static_cast<char *>(std::malloc(n + 1));
    if (out) std::memcpy(out, quoted, n + 1);
    else set_reason(c, kNoMemory);
    PQfreemem(quoted);
    return out;
}

}  // namespace dravdb::pgsql
