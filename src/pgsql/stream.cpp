/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's result streams: a statement sent with
 * PQsendQueryParams in libpq's single-row mode, its rows taken one result
 * at a time, so that memory stays that of one row whatever the result's
 * size.  While its rows are still coming the stream holds the connection:
 * every other statement on it is refused (libpq would only answer with a
 * protocol error), until the stream reaches its end or is freed.
 */
#include <libpq-fe.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "common/numbers.h"
#include "dravdb.h"
#include "placeholders.h"
#include "records.h"
#include "connection.h"
#include "results.h"

namespace dravdb::pgsql {

namespace {

constexpr char kNoMemory[] = "out of memory";

enum class Phase {
    kRowPending, /* the first row came with the call and is not handed out yet */
    kReading,    /* rows are coming: the stream holds the connection */
    kEndPending, /* the whole result came with the call: the end is next */
    kEnded,      /* FetchRow has said so: the count is known */
    kFailed,     /* the statement failed part-way, or the connection went */
};

/*
 * The backend result of a stream.  It begins with a result record, so that
 * the calls that read a result record's first fields (PGSQLAffectedRows,
 * the escaping by result) read the stream's: rec.result is the current
 * row's result, and after the end the final one, whose command tag holds
 * the count.  The first result stays too, for the column names and their
 * index, which are built once.
 */
struct PgStream {
    PGSQLResult rec;
    PGSQLResult shape;
    Attachment link;
    PGconn *conn;     /* while the stream holds the connection; else null */
    ConnState *state; /* likewise */
    Phase phase;
    int current;         /* the row that can be read, or -1 */
    int count;           /* rows handed out */
    bool cancel_on_free; /* started outside a transaction block: an early free may cancel */
    bool values_bound;   /* for the log line of a failure */
    int *bytea_length;   /* per column, in the first result's memory: the current row's byte counts; null: no bytea */
};

PgStream *as_stream(void *res) { return static_cast<PgStream *>(res); }

/* Reads every result that is left, so that the connection can take the
 * next statement.  COPY states are ended, since they would never give way
 * to the end. */
void drain(PGconn *conn) noexcept {
    while (PGresult *r = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        if (status == PGRES_COPY_IN) {
            if (PQputCopyEnd(conn, "not read through a result stream") < 0) break;
        } else if (status == PGRES_COPY_OUT) {
            char *buffer = nullptr;
            while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
        } else if (status == PGRES_COPY_BOTH) {
            break;
        }
    }
}

/* The stream no longer holds the connection. */
void let_go(PgStream *s) noexcept {
    if (!s->state) return;
    s->state->attachments.remove(&s->link);
    s->state->hold.let_go(&s->link);
    s->state = nullptr;
    s->conn = nullptr;
}

/* Asks the server to stop the statement, with the connection's key, which
 * costs no allocation. */
void cancel_statement(const ConnState *state) noexcept {
    if (!state || !state->cancel) return;
    char why[256];
    (void)PQcancel(state->cancel, why, sizeof why);
}

/* Gives the rest up: cancelled when that loses nothing (outside a
 * transaction block), read and dropped otherwise, so that a transaction
 * survives. */
void give_up(PgStream *s) noexcept {
    if (s->cancel_on_free) cancel_statement(s->state);
    drain(s->conn);
    let_go(s);
}

/* The connection is wanted back (a pool hands it on): the stream fails
 * from here on.  The statement is cancelled also inside a transaction
 * block, which the pool rolls back right after: reading the rest could
 * take as long as the statement runs. */
void give_up_stream(Attachment *a) noexcept {
    PgStream *s = attached<PgStream>(a, offsetof(PgStream, link));
    cancel_statement(s->state);
    drain(s->conn);
    let_go(s);
    s->phase = Phase::kFailed;
    s->current = -1;
}

/* The connection closed or was reset under the stream. */
void release_stream(Attachment *a) noexcept {
    PgStream *s = attached<PgStream>(a, offsetof(PgStream, link));
    s->state = nullptr;
    s->conn = nullptr;
    s->phase = Phase::kFailed;
    s->current = -1;
}

/* Makes result the current one, releasing the one before (unless it is the
 * first, which stays). */
void take_result(PgStream *s, PGresult *result) noexcept {
    if (s->rec.result != s->shape.result) PQclear(s->rec.result);
    s->rec.result = result;
}

/* The current row's bytea fields, decoded in place. */
void decode_row(PgStream *s) noexcept {
    if (!s->bytea_length) return;
    PGresult *r = s->rec.result;
    for (int k = 0; k < s->shape.columns; ++k) {
        if (s->bytea_length[k] < -1) continue; /* not bytea */
        s->bytea_length[k] = PQgetisnull(r, 0, k) ? 0 : decode_bytea(PQgetvalue(r, 0, k), PQgetlength(r, 0, k));
    }
}

/* The stream stands on row, and column is one of its columns. */
bool readable(const PgStream *s, int row, int column) {
    return row >= 0 && row == s->current && column >= 0 && column < s->shape.columns;
}

}  // namespace

/* ---- The stream's result table --------------------------------------------- */

int stream_fetch_row(void *res, int *row) {
    if (!res || !row) return -1;
    PgStream *s = as_stream(res);
    switch (s->phase) {
    case Phase::kRowPending:
        s->phase = Phase::kReading;
        s->current = 0;
        s->count = 1;
        decode_row(s);
        *row = 0;
        return 0;
    case Phase::kEndPending:
    case Phase::kEnded: s->phase = Phase::kEnded; return -1;
    case Phase::kFailed: return -2;
    case Phase::kReading: break;
    }
    PGconn *conn = s->conn;
    PGresult *next = PQgetResult(conn);
    const ExecStatusType status = PQresultStatus(next);
    if (status == PGRES_SINGLE_TUPLE) {
        take_result(s, next);
        s->current = s->count++;
        decode_row(s);
        *row = s->current;
        return 0;
    }
    s->current = -1;
    if (statement_failed(next)) {
        /* libpq's text, kept: draining may make libpq forget it. */
        set_reason(conn, PQerrorMessage(conn));
        log_failure(conn, next, s->values_bound);
        if (next) take_result(s, next);
        drain(conn);
        /* After the drain: a server that ends the session says so (57P01)
         * before the connection is seen to be gone. */
        note_outcome(conn, next, true, nullptr);
        let_go(s);
        s->phase = Phase::kFailed;
        return -2;
    }
    take_result(s, next);
    drain(conn);
    let_go(s);
    s->phase = Phase::kEnded;
    return -1;
}

int stream_num_rows(void *res) {
    if (!res) return 0;
    const PgStream *s = as_stream(res);
    return s->phase == Phase::kEnded ? s->count : -1;
}

/*
 * Frees the stream.  Before its end the rest is given up: outside a
 * transaction block the server is asked to cancel the statement (nothing
 * of it is kept anyway); inside one the rest is read and dropped, since a
 * cancel would fail the caller's transaction.
 */
void stream_free(void *res) {
    if (!res) return;
    PgStream *s = as_stream(res);
    if (s->conn) give_up(s);
    take_result(s, nullptr);
    PQclear(s->shape.result);
    std::free(s);
}

void stream_set_row_cursor(void *, int) {}

const char *stream_fetch_field_by_index(void *res, int row, int column) {
    if (!res || !readable(as_stream(res), row, column)) return nullptr;
    return PQgetvalue(as_stream(res)->rec.result, 0, column);
}

const char *stream_fetch_field(void *res, int row, const char *name) {
    if (!res || !name) return nullptr;
    const int column = find_column(&as_stream(res)->shape, name);
    return column < 0 ? nullptr : stream_fetch_field_by_index(res, row, column);
}

int stream_num_fields(void *res) { return res ? as_stream(res)->shape.columns : 0; }

const char *stream_field_name(void *res, int column) {
    if (!res || column < 0 || column >= as_stream(res)->shape.columns) return nullptr;
    return PQfname(as_stream(res)->shape.result, column);
}

int stream_field_is_null(void *res, int row, int column) {
    if (!res || !readable(as_stream(res), row, column)) return -1;
    return PQgetisnull(as_stream(res)->rec.result, 0, column) ? 1 : 0;
}

int stream_field_index(void *res, const char *name) {
    if (!res || !name) return -1;
    return find_column(&as_stream(res)->shape, name);
}

int stream_field_double(void *res, int row, int column, double *value) {
    if (!res || !readable(as_stream(res), row, column)) return -1;
    const PGresult *r = as_stream(res)->rec.result;
    if (PQgetisnull(r, 0, column)) return -1;
    const auto n = static_cast<std::size_t>(stream_field_length(res, row, column));
    return read_double(PQgetvalue(r, 0, column), n, value) ? 0 : -1;
}

int stream_field_type(void *res, int column) { return res ? field_type(&as_stream(res)->shape, column) : -1; }

int stream_field_length(void *res, int row, int column) {
    if (!res || !readable(as_stream(res), row, column)) return -1;
    const PgStream *s = as_stream(res);
    if (s->bytea_length && s->bytea_length[column] >= 0) return s->bytea_length[column];
    return PQgetlength(s->rec.result, 0, column);
}

/*
 * Sends the statement and takes its first result, so that the columns are
 * known and an early failure fails this call.  A first row stays pending
 * for the first FetchRow; a result without rows (or a statement without
 * any) has come whole, and the connection is free again at once.
 */
int execute_stream(void *conn, const char *sql, int nparams, const char *const *values, const int *lengths,
                   void **res) {
    auto *c = static_cast<PGconn *>(conn);
    ConnState *state = nullptr;
    if (!take_connection(c, &state)) return -1;
    if (!state) return -1; /* not a connection of the library's */
    int cached = 0;
    const char *name = state->cache ? cached_statement(c, state, sql, nparams, values, lengths, &cached) : nullptr;
    if (cached < 0) return -1;
    if (!name && !check_call(c, sql, nparams)) return -1;
    BoundValues bound;
    auto *s = static_cast<PgStream *>(std::calloc(1, sizeof(PgStream)));
    if (!s || !bound.bind(nparams, values, lengths)) {
        std::free(s);
        set_reason(c, kNoMemory);
        return -1;
    }
    s->cancel_on_free = PQtransactionStatus(c) == PQTRANS_IDLE;
    s->values_bound = nparams > 0;
    auto send = [&] {
        const int sent =
            name ? PQsendQueryPrepared(c, name, nparams, bound.values(), bound.lengths(), bound.formats(), 0)
                 : PQsendQueryParams(c, sql, nparams, bound.types(), bound.values(), bound.lengths(), bound.formats(),
                                     0);
        if (!sent) return static_cast<PGresult *>(nullptr);
        /* Right after the send, before any result: it cannot fail then. */
        (void)PQsetSingleRowMode(c);
        return PQgetResult(c);
    };
    PGresult *first = send();
    if (!first && PQstatus(c) == CONNECTION_BAD) {
        note_outcome(c, nullptr, true, sql);
        log_failure(c, nullptr, false);
        std::free(s);
        return -1;
    }
    if (name && statement_failed(first)) {
        /* A cached statement the server refused: the whole error has come
         * (a refused statement sends no row), and outside a block the text
         * is prepared again and sent once more. */
        unique_pgresult refused(first);
        drain(c);
        first = cached_refused(c, state, sql, nparams, values, lengths, refused.get()) ? send() : refused.release();
    }
    const bool failed = statement_failed(first);
    if (failed) set_reason(c, PQerrorMessage(c));
    note_outcome(c, first, failed, sql);
    if (failed) {
        log_failure(c, first, nparams > 0);
        PQclear(first);
        drain(c);
        std::free(s);
        return -1;
    }
    if (refused_copy(c, first)) {
        PQclear(first);
        std::free(s);
        return -1;
    }
    const bool has_row = PQresultStatus(first) == PGRES_SINGLE_TUPLE;
    init_result(&s->shape, c, first);
    init_result(&s->rec, c, first);
    s->current = -1;
    s->phase = has_row ? Phase::kRowPending : Phase::kEndPending;
    if (has_row && has_bytea(first)) {
        /* Per column: the current row's byte count for bytea, -2 for any
         * other type. */
        const auto columns = static_cast<std::size_t>(s->shape.columns);
        s->bytea_length = static_cast<int *>(PQresultAlloc(first, columns * sizeof(int)));
        if (!s->bytea_length) {
            PQclear(first);
            if (s->cancel_on_free) cancel_statement(state);
            drain(c);
            std::free(s);
            set_reason(c, kNoMemory);
            return -1;
        }
        for (std::size_t k = 0; k < columns; ++k)
            s->bytea_length[k] = PQftype(first, static_cast<int>(k)) == kByteaOid ? 0 : -2;
    }
    if (has_row) {
        s->conn = c;
        s->state = state;
        s->link = {nullptr, nullptr, release_stream};
        state->attachments.add(&s->link);
        state->hold.take(&s->link, Holder::kStream, give_up_stream);
    } else {
        drain(c);
    }
    *res = s;
    return 0;
}

}  // namespace dravdb::pgsql
