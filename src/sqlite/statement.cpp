/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's bound parameters and prepared statements, the
 * connection's last inserted row and identifier quoting: the calls that
 * run one prepared engine statement with values bound to it, rather than
 * a whole text through sqlite3_exec, stepped to its end into a result of
 * the table builder.
 *
 * Statements, streams and bulk loads hold engine statements of their
 * connection, which sqlite3_close refuses to close while any is left, so
 * each is linked into the connection's attachment list until it is freed;
 * the connection's close finalizes what is left (release_attachments) and
 * leaves shells that can only be freed.
 */
#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "common/attachments.h"
#include "common/escaping.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "placeholders.h"
#include "records.h"
#include "results.h"
#include "table.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";

/* Steps st to its end into a new result through res (none kept when res
 * is null), its columns' types and names those that kept holds while
 * they hold (null: read from the statement).  0, or -1 with
 * the reason; the caller resets or finalizes. */
int run(SQLITEConnection *rec, sqlite3_stmt *st, void **res, const KeptColumns *kept = nullptr) {
    if (!res) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) return 0;
        engine_reason(rec);
        return -1;
    }
    SqliteResult *result = nullptr;
    switch (build_stepped(st, &result, kept)) {
    case 0: break;
    case kEngineFailed: engine_reason(rec); return -1;
    default: set_reason(rec, kNoMemory); return -1;
    }
    *res = result;
    return 0;
}

Statement *as_statement(DRAVDBStatement *st) { return reinterpret_cast<Statement *>(st); }

/* The connection's close (or a pool's release) finalizes the engine's
 * statement: the shell can then only be freed. */
void statement_detach(Attachment *a) noexcept {
    auto *s = attached<Statement>(a, offsetof(Statement, link));
    sqlite3_finalize(s->stmt);
    s->stmt = nullptr;
    s->head.conn = nullptr;
}

}  // namespace

int statement_execute(DRAVDBStatement *head, int nparams, const char *const *values, const int *lengths, void **res) {
    Statement *s = as_statement(head);
    if (!s->stmt || !s->head.conn) return -1;
    SQLITEConnection *rec = as_record(s->head.conn);
    if (!take_connection(rec)) return -1;
    if (check_count(rec, s->head.nparams, nparams) < 0) return -1;
    const HeldMutex held(rec->database);
    /* The values are the caller's for this call alone, so every binding
     * goes again before it returns; nothing is kept between executions. */
    int rc = bind_all(rec, s->stmt, s->numbers, s->count, values, lengths, SQLITE_STATIC);
    if (rc == 0) rc = run(rec, s->stmt, res, &s->columns);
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

/* ---- A database handle's calls ---------------------------------------- */

int execute_params(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                   void **res) {
    SQLITEConnection *rec = as_record(conn);
    if (!take_connection(rec)) return -1;
    if (rec->cache) {
        /* The text run last is found here, without a call; any other in
         * the cache, or taken into it. */
        int status = 1;
        const auto *newest = rec->cache->newest(sql, 0);
        const Kept *k = newest ? &newest->payload : cached_statement(rec, sql, nparams, &status);
        if (status < 0 || (newest && check_count(rec, k->n, nparams) < 0)) return -1;
        if (k) {
            const HeldMutex held(rec->database);
            int rc = bind_all(rec, k->stmt, k->numbers, k->count, values, lengths, SQLITE_STATIC);
            if (rc == 0) rc = run(rec, k->stmt, res, &k->columns);
            sqlite3_reset(k->stmt);
            sqlite3_clear_bindings(k->stmt);
            return rc;
        }
    }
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
    if (!take_connection(rec)) return nullptr;
    owned_stmt st;
    int count = 0;
    std::size_t room = 0;
    if (compile_to_keep(rec, sql, &st, &count, &room) < 0) return nullptr;
    /* The numbers and the columns go behind the record, in the same block. */
    auto *s = static_cast<Statement *>(
        std::calloc(1, sizeof(Statement) + static_cast<std::size_t>(count) * sizeof(int) + room));
    if (!s) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    s->numbers = reinterpret_cast<int *>(s + 1);
    s->columns = keep_columns(st.get(), s->numbers + count);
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

long long last_insert_id(void *conn) {
    SQLITEConnection *rec = as_record(conn);
    if (!take_connection(rec)) return -1;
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

}  // namespace dravdb::sqlite
