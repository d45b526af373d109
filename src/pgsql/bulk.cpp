/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's bulk loads: COPY "schema"."table" (columns) FROM
 * STDIN in text format, the rows encoded here and sent in large chunks.
 * COPY is all or nothing by itself; the server reports a bad row when the
 * data ends, with the line (which is the row: every row is one line) in
 * the error's context.  While the load is open it holds the connection, as
 * a stream does: a statement sent in the middle would end the COPY.
 * Inside the caller's transaction block the COPY runs in a savepoint of
 * the library's, so that a load that fails or is aborted fails only
 * itself: the block goes on as it was before the load.
 */
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "calls.h"
#include "common/escaping.h"
#include "common/savepoints.h"
#include "dravdb.h"
#include "escape.h"
#include "records.h"
#include "connection.h"
#include "results.h"

namespace dravdb::pgsql {

namespace {

constexpr char kNoMemory[] = "out of memory";
constexpr char kLoadOver[] = "the bulk load has already failed";

/* The rows go to libpq in chunks of this size. */
constexpr std::size_t kChunk = 64 * 1024;

struct PgBulk {
    DRAVDBBulk head;
    Attachment link;
    ConnState *state; /* the connection's state while the load is on it (also failed); else null */
    int ncolumns;
    bool failed;          /* sending failed: the load is over, nothing loaded */
    char failed_state[6]; /* the SQLSTATE of that failure, which later calls give again */
    char *failed_reason;  /* and its reason (null without memory for it) */
    bool in_savepoint;    /* the COPY runs in savepoint, inside the caller's block */
    OwnSavepoint savepoint;
    /* The client encoding is one whose characters may hold bytes that read
     * as ASCII (backslash among them), which must not be escaped. */
    bool embeds_ascii;
    int encoding;
    std::size_t used;
    char buffer[kChunk];
};

PgBulk *of(DRAVDBBulk *b) { return reinterpret_cast<PgBulk *>(b); }
PGconn *conn_of(const PgBulk *b) { return static_cast<PGconn *>(b->head.conn); }

/* The load no longer holds the connection: its COPY is over.  It stays
 * on the connection's list, to give its reason to later calls. */
void let_go(PgBulk *b) noexcept {
    if (b->state) b->state->hold.let_go(&b->link);
}

/* The load leaves the connection for good. */
void detach(PgBulk *b) noexcept {
    if (b->state) {
        b->state->hold.let_go(&b->link);
        b->state->attachments.remove(&b->link);
    }
    b->state = nullptr;
    b->head.conn = nullptr;
}

/* After a load that failed or was aborted inside the caller's block: its
 * savepoint rolled back to and released, so that the block goes on as it
 * was before the load; the load's own reason stays. */
void undo_savepoint(PGconn *conn, const OwnSavepoint &sp) noexcept {
    char sql[sizeof sp.rollback + 2 + sizeof sp.release];
    std::snprintf(sql, sizeof sql, "%s; %s", sp.rollback, sp.release);
    run_aside(conn, sql);
}

/* The load is over without its rows. */
void undo(PgBulk *b) noexcept {
    if (!b->in_savepoint) return;
    b->in_savepoint = false;
    undo_savepoint(conn_of(b), b->savepoint);
}

/* The connection closed or was reset under the load. */
void release_bulk(Attachment *a) noexcept {
    PgBulk *b = attached<PgBulk>(a, offsetof(PgBulk, link));
    b->state = nullptr;
    b->head.conn = nullptr;
}

/*
 * The next result, waited for as PQgetResult waits, except that a message
 * that libpq could not take in for want of memory is parsed again after a
 * while instead of waited on for ever: libpq then waits for more input,
 * and a server that has started a COPY sends none.
 */
PGresult *next_result(PGconn *conn) noexcept {
    constexpr int kRetryMs = 200;
    while (PQisBusy(conn)) {
        pollfd p{PQsocket(conn), POLLIN, 0};
        if (p.fd < 0) break;
        const int ready = poll(&p, 1, kRetryMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && !PQconsumeInput(conn)) break;
    }
    return PQgetResult(conn);
}

/* Reads the COPY's results to the end. */
void drain(PGconn *conn) noexcept {
    while (PGresult *r = next_result(conn)) {
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        if (status == PGRES_COPY_IN && PQputCopyEnd(conn, "the bulk load was given up") < 0) break;
    }
}

/* The connection is wanted back (a pool hands it on): the load ends,
 * nothing loaded, and later calls fail. */
void give_up_bulk(Attachment *a) noexcept {
    PgBulk *b = attached<PgBulk>(a, offsetof(PgBulk, link));
    PGconn *conn = conn_of(b);
    (void)PQputCopyEnd(conn, "the bulk load was given up");
    drain(conn);
    detach(b);
}

/* Sending failed (the connection is gone): the load is over. */
bool send_failed(PgBulk *b) noexcept {
    PGconn *conn = conn_of(b);
    set_reason(conn, PQerrorMessage(conn));
    note_outcome(conn, nullptr, true, nullptr);
    note_unsent(conn);
    (void)PQputCopyEnd(conn, "the bulk load could not send its rows");
    drain(conn);
    let_go(b);
    b->failed = true;
    std::memcpy(b->failed_state, b->state ? b->state->sqlstate : "HY000", sizeof b->failed_state);
    b->failed_reason = strdup(PGSQLErrorGet(conn));
    return false;
}

/* Every call after a failure: the load is over, with the failure's reason
 * and code. */
void failed_again(const PgBulk *b) noexcept {
    set_reason_state(conn_of(b), b->failed_reason ? b->failed_reason : kLoadOver, b->failed_state);
}

/* The load is done with: off the connection, and its memory freed. */
void finish(PgBulk *b) noexcept {
    detach(b);
    std::free(b->failed_reason);
    std::free(b);
}

bool flush(PgBulk *b) noexcept {
    if (b->used == 0) return true;
    if (PQputCopyData(conn_of(b), b->buffer, static_cast<int>(b->used)) != 1) return send_failed(b);
    b->used = 0;
    return true;
}

/* At least n bytes free in the buffer (n <= kChunk). */
bool room(PgBulk *b, std::size_t n) noexcept { return kChunk - b->used >= n || flush(b); }

bool put(PgBulk *b, const char *bytes, std::size_t n) noexcept {
    while (n > 0) {
        if (b->used == kChunk && !flush(b)) return false;
        const std::size_t k = std::min(n, kChunk - b->used);
        std::memcpy(b->buffer + b->used, bytes, k);
        b->used += k;
        bytes += k;
        n -= k;
    }
    return true;
}

/* The escapes of COPY's text format: the backslash, and the delimiter and
 * line ends, which would split the value. */
constexpr char escape_letter(unsigned char c) {
    switch (c) {
    case '\\': return '\\';
    case '\t': return 't';
    case '\n': return 'n';
    case '\r': return 'r';
    default: return 0;
    }
}

struct EscapeTable {
    bool needs[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 256; ++c) needs[c] = escape_letter(static_cast<unsigned char>(c)) != 0;
    }
};
constexpr EscapeTable kEscapes;

/* A text value, escaped for COPY.  In an encoding that embeds ASCII a
 * character of several bytes is copied whole. */
bool put_text(PgBulk *b, const char *text, std::size_t n) noexcept {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + n;
    while (p < end) {
        const unsigned char *q = p;
        if (b->embeds_ascii)
            while (q < end && !kEscapes.needs[*q] && *q < 0x80) ++q;
        else
            while (q < end && !kEscapes.needs[*q]) ++q;
        if (!put(b, reinterpret_cast<const char *>(p), static_cast<std::size_t>(q - p))) return false;
        if (q == end) break;
        if (!room(b, 4)) return false;
        if (const char letter = escape_letter(*q)) {
            b->buffer[b->used++] = '\\';
            b->buffer[b->used++] = letter;
            p = q + 1;
            continue;
        }
        int k = PQmblen(reinterpret_cast<const char *>(q), b->encoding);
        if (k < 1) k = 1;
        if (k > 4) k = 4;
        if (k > end - q) k = static_cast<int>(end - q);
        std::memcpy(b->buffer + b->used, q, static_cast<std::size_t>(k));
        b->used += static_cast<std::size_t>(k);
        p = q + k;
    }
    return true;
}

/* A binary value as bytea's hex text, its backslash escaped for COPY. */
bool put_binary(PgBulk *b, const unsigned char *bytes, std::size_t n) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (!put(b, "\\\\x", 3)) return false;
    while (n > 0) {
        if (!room(b, 2)) return false;
        const std::size_t k = std::min(n, (kChunk - b->used) / 2);
        char *o = b->buffer + b->used;
        for (std::size_t i = 0; i < k; ++i) {
            *o++ = kDigits[bytes[i] >> 4];
            *o++ = kDigits[bytes[i] & 15];
        }
        b->used += 2 * k;
        bytes += k;
        n -= k;
    }
    return true;
}

/* "row N: <the server's message>" when the error's context names the line
 * of the COPY ("COPY t, line N"), else the server's whole text. */
void set_load_error(PGconn *conn, const PGresult *result) noexcept {
    const char *context = PQresultErrorField(result, PG_DIAG_CONTEXT);
    const char *primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    const std::string_view ctx(context ? context : "");
    const std::size_t copy = ctx.find("COPY ");
    const std::size_t line = copy == std::string_view::npos ? copy : ctx.find(", line ", copy);
    long long row = 0;
    if (line != std::string_view::npos) row = std::strtoll(context + line + 7, nullptr, 10);
    if (row <= 0 || !primary) {
        set_reason(conn, PQerrorMessage(conn));
        return;
    }
    char prefix[32];
    const int n = std::snprintf(prefix, sizeof prefix, "row %lld: ", row);
    const std::size_t length = std::strlen(primary);
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + length + 1));
    if (!text) {
        set_reason(conn, PQerrorMessage(conn));
        return;
    }
    std::memcpy(text, prefix, static_cast<std::size_t>(n));
    std::memcpy(text + n, primary, length + 1);
    set_reason(conn, text);
    std::free(text);
}

}  // namespace

int bulk_row(DRAVDBBulk *head, const char *const *values, const int *lengths) {
    PgBulk *b = of(head);
    PGconn *conn = conn_of(b);
    if (!conn) return -1;
    if (b->failed) {
        failed_again(b);
        return -1;
    }
    for (int i = 0; i < b->ncolumns; ++i) {
        if (i > 0 && !put(b, "\t", 1)) return -1;
        const char *v = values ? values[i] : nullptr;
        bool ok;
        if (!v) ok = put(b, "\\N", 2);
        else if (lengths && lengths[i] >= 0)
            ok = put_binary(b, reinterpret_cast<const unsigned char *>(v), static_cast<std::size_t>(lengths[i]));
        else ok = put_text(b, v, std::strlen(v));
        if (!ok) return -1;
    }
    return put(b, "\n", 1) ? 0 : -1;
}

long long bulk_end(DRAVDBBulk *head) {
    PgBulk *b = of(head);
    PGconn *conn = conn_of(b);
    long long loaded = -1;
    if (conn && b->failed) {
        failed_again(b);
    } else if (conn && flush(b)) {
        if (PQputCopyEnd(conn, nullptr) != 1) {
            send_failed(b);
        } else {
            unique_pgresult result(next_result(conn));
            const bool failed = PQresultStatus(result.get()) != PGRES_COMMAND_OK;
            if (!failed) {
                loaded = std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
            } else {
                set_load_error(conn, result.get());
                log_failure(conn, result.get(), true);
            }
            drain(conn);
            /* After the drain: a server that ends the session says so
             * before the connection is seen to be gone. */
            note_outcome(conn, result.get(), failed, nullptr);
            let_go(b);
            /* The rows stay with the savepoint's release, the caller's to
             * commit; a release that fails loads nothing. */
            if (!failed && b->in_savepoint) {
                b->in_savepoint = false;
                if (!run_statement(conn, b->savepoint.release)) loaded = -1;
            }
        }
    }
    if (conn) undo(b);
    finish(b);
    return loaded;
}

void bulk_abort(DRAVDBBulk *head) {
    PgBulk *b = of(head);
    if (PGconn *conn = conn_of(b); conn && !b->failed) {
        (void)PQputCopyEnd(conn, "the bulk load was aborted");
        drain(conn);
    }
    let_go(b);
    if (b->head.conn) undo(b);
    finish(b);
}

namespace {

/* name quoted by the connection's rules into out; false with the reason. */
bool append_identifier(PGconn *conn, std::string &out, std::string_view name) {
    char *quoted = PQescapeIdentifier(conn, name.data(), name.size());
    if (!quoted) {
        set_reason(conn, PQerrorMessage(conn));
        return false;
    }
    try {
        out += quoted;
    } catch (...) {
        PQfreemem(quoted);
        throw;
    }
    PQfreemem(quoted);
    return true;
}

/* COPY "schema"."table" ("a", "b") FROM STDIN, or false with the reason. */
bool copy_statement(PGconn *conn, const char *table, int ncolumns, const char *const *columns, std::string &sql) {
    const TableName parts = split_table(table);
    sql = "COPY ";
    if (parts.qualified) {
        if (!append_identifier(conn, sql, parts.schema)) return false;
        sql += '.';
    }
    if (!append_identifier(conn, sql, parts.table)) return false;
    sql += " (";
    for (int i = 0; i < ncolumns; ++i) {
        if (!columns[i]) {
            set_reason(conn, "a bulk load needs a name for every column");
            return false;
        }
        if (i > 0) sql += ", ";
        if (!append_identifier(conn, sql, columns[i])) return false;
    }
    sql += ") FROM STDIN";
    return true;
}

}  // namespace

DRAVDBBulk *bulk_begin(void *conn, const char *table, int ncolumns, const char *const *columns) {
    auto *c = static_cast<PGconn *>(conn);
    if (!take_connection(c)) return nullptr;
    ConnState *state = state_of(c);
    if (!state) return nullptr; /* not a connection of the library's */
    auto *b = static_cast<PgBulk *>(std::malloc(sizeof(PgBulk)));
    if (!b) {
        set_reason(c, kNoMemory);
        return nullptr;
    }
    try {
        std::string sql;
        if (!copy_statement(c, table, ncolumns, columns, sql)) {
            std::free(b);
            return nullptr;
        }
        /* Inside the caller's block, in a savepoint of the load's own, so
         * that a COPY refused at its start fails only itself too. */
        b->in_savepoint = PQtransactionStatus(c) == PQTRANS_INTRANS;
        if (b->in_savepoint) {
            b->savepoint = own_savepoint();
            if (!run_statement(c, b->savepoint.begin)) {
                std::free(b);
                return nullptr;
            }
        }
        auto refused = [&] {
            if (b->in_savepoint) undo_savepoint(c, b->savepoint);
            std::free(b);
            return nullptr;
        };
        /* PQexec's steps, with the wait above. */
        /* A COPY that did not start cannot have committed anything. */
        if (!PQsendQuery(c, sql.c_str())) {
            note_outcome(c, nullptr, true, nullptr);
            note_unsent(c);
            log_failure(c, nullptr, false);
            return refused();
        }
        unique_pgresult result(next_result(c));
        const bool failed = statement_failed(result.get());
        if (failed) {
            log_failure(c, result.get(), false);
            drain(c);
            /* After the drain (a server that ends the session says so
             * before the connection is seen gone); a COPY that did not
             * start cannot have committed anything. */
            note_outcome(c, result.get(), true, nullptr);
            note_unsent(c);
            result.reset();
            return refused();
        }
        note_outcome(c, result.get(), false, nullptr);
        if (PQresultStatus(result.get()) != PGRES_COPY_IN) {
            /* Cannot be: a COPY FROM STDIN that ran is waiting for data. */
            drain(c);
            set_reason(c, "the server did not start the bulk load");
            return refused();
        }
    } catch (const std::bad_alloc &) {
        std::free(b);
        set_reason(c, kNoMemory);
        return nullptr;
    }
    b->head = {&kEngine, conn};
    b->link = {nullptr, nullptr, release_bulk};
    b->state = state;
    b->ncolumns = ncolumns;
    b->failed = false;
    b->failed_reason = nullptr;
    b->encoding = PQclientEncoding(c);
    b->embeds_ascii = embeds_ascii(b->encoding);
    b->used = 0;
    state->attachments.add(&b->link);
    state->hold.take(&b->link, Holder::kBulk, give_up_bulk);
    return &b->head;
}

}  // namespace dravdb::pgsql
