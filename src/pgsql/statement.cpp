/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's bound parameters and prepared statements, the
 * connection's last inserted id and identifier quoting.  Streams are in
 * stream.cpp, bulk loads in bulk.cpp; the check of a text against its
 * values and libpq's parameter arrays in placeholders.cpp, the results of
 * these calls in results.cpp.
 */
#include <libpq-fe.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "calls.h"
#include "common/savepoints.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "placeholders.h"
#include "records.h"
#include "results.h"

namespace dravdb::pgsql {

namespace {

constexpr char kNoMemory[] = "out of memory";

/* ---- Bound parameters ------------------------------------------------------ */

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
    ConnState *s = nullptr;
    if (!take_connection(c, &s)) return -1;
    int cached = 0;
    const char *name = s && s->cache ? cached_statement(c, s, sql, nparams, values, lengths, &cached) : nullptr;
    if (cached < 0) return -1;
    if (!name && !check_call(c, sql, nparams)) return -1;
    BoundValues bound;
    if (!bound.bind(nparams, values, lengths)) {
        set_reason(c, kNoMemory);
        return -1;
    }
    auto run = [&] {
        if (!name)
            return unique_pgresult(
                PQexecParams(c, sql, nparams, bound.types(), bound.values(), bound.lengths(), bound.formats(), 0));
        return unique_pgresult(PQexecPrepared(c, name, nparams, bound.values(), bound.lengths(), bound.formats(), 0));
    };
    unique_pgresult result = run();
    bool failed = statement_failed(result.get());
    if (failed && name && cached_refused(c, s, sql, nparams, values, lengths, result.get())) {
        result = run();
        failed = statement_failed(result.get());
    }
    note_outcome(c, result.get(), failed, sql);
    if (failed) {
        log_failure(c, result.get(), nparams > 0);
        return -1;
    }
    if (refused_copy(c, result.get())) return -1;
    return hand_out(c, std::move(result), res);
}

/* ---- Prepared statements --------------------------------------------------- */

namespace {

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

}  // namespace

void new_statement_name(char *name) noexcept {
    std::snprintf(name, kStatementNameRoom, "dravdb_%ld_%016llx_%llu", static_cast<long>(getpid()), process_nonce(),
                  g_statements.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool prepare_named(PGconn *conn, const char *name, const char *sql, int nparams, const Oid *types,
                   bool exists_is_fine) noexcept {
    unique_pgresult result(PQprepare(conn, name, sql, nparams, types));
    const bool failed =
        statement_failed(result.get()) && !(exists_is_fine && std::strcmp(result_sqlstate(result.get()), "42P05") == 0);
    note_outcome(conn, result.get(), failed, sql);
    if (!failed) return true;
    log_failure(conn, result.get(), false);
    return false;
}

void deallocate_name(PGconn *conn, const char *name) noexcept {
    const PGTransactionStatusType status = PQtransactionStatus(conn);
    if (status == PQTRANS_INERROR) return; /* the server takes nothing but the rollback */
    char sql[kStatementNameRoom + 2 * sizeof(OwnSavepoint)];
    if (status != PQTRANS_INTRANS) {
        std::snprintf(sql, sizeof sql, "DEALLOCATE %s", name);
        run_aside(conn, sql);
        return;
    }
    /* Inside a transaction block a DEALLOCATE that fails (a pooler's
     * session that never had the statement) would fail the caller's
     * transaction: it runs under a savepoint of its own. */
    const OwnSavepoint sp = own_savepoint();
    std::snprintf(sql, sizeof sql, "%s; DEALLOCATE %s; %s", sp.begin, name, sp.release);
    run_aside(conn, sql);
    if (PQtransactionStatus(conn) == PQTRANS_INERROR) {
        std::snprintf(sql, sizeof sql, "%s; %s", sp.rollback, sp.release);
        run_aside(conn, sql);
    }
}

namespace {

/* The connection closed: the server's side went with its session. */
void release_statement(Attachment *a) noexcept {
    PgStatement *st = attached<PgStatement>(a, offsetof(PgStatement, link));
    st->head.conn = nullptr;
    st->state = nullptr;
}

/* The statement's text prepared under its name. */
bool prepare_on_server(PGconn *conn, PgStatement *st, bool exists_is_fine) {
    return prepare_named(conn, st->name, st->sql, 0, nullptr, exists_is_fine);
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
    if (refused_copy(c, result.get())) return -1;
    return hand_out(c, std::move(result), res);
}

namespace {

/* DEALLOCATE on the server while the session it was prepared in is open;
 * whatever the server answers, the statement is gone from the library,
 * and the caller's last error stays what it was. */
void deallocate(PGconn *conn, const PgStatement *st) noexcept {
    if (st->generation != st->state->generation || st->state->hold.refusal()) return;
    deallocate_name(conn, st->name);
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
    if (!check_text(c, sql, &highest, Statements::kOne)) return nullptr;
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
    st->fields = -1;
    new_statement_name(st->name);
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
    return check_text(c, sql, &highest, Statements::kAtMostOne) ? highest : -1;
}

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
    const OwnSavepoint sp = in_block ? own_savepoint() : OwnSavepoint{};
    if (in_block && !run_statement(c, sp.begin)) return -1;
    unique_pgresult result = run_statement(c, "SELECT lastval()");
    if (in_block) {
        char undo[sizeof sp.rollback + 2 + sizeof sp.release];
        std::snprintf(undo, sizeof undo, "%s; %s", sp.rollback, sp.release);
        run_aside(c, result ? sp.release : undo);
    }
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
