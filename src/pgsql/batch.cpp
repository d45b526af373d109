/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's statements run many at once: a prepared
 * statement once per row (DRAVDBStatementExecuteMany) and a batch of
 * different statements, both in one round trip through libpq's pipeline
 * mode.  Between the opening and the end of a transaction of their own
 * (or a savepoint of the library's inside the caller's transaction) every
 * statement is queued and sent, with one sync at the end, while the
 * results are read as they come: the connection is non-blocking, the
 * statements in flight are bounded and a flush request follows every
 * chunk, so that neither side's buffer can fill up and stall the other,
 * and memory stays that of a chunk whatever the number of statements.
 * Whatever happens, the connection leaves blocking and pipeline mode
 * before the call returns.
 */
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "calls.h"
#include "common/attachments.h"
#include "common/batch.h"
#include "common/savepoints.h"
#include "connection.h"
#include "dravdb.h"
#include "engines.h"
#include "escape.h"
#include "lexer.h"
#include "placeholders.h"
#include "records.h"
#include "results.h"

namespace dravdb::pgsql {

namespace {

constexpr char kNoMemory[] = "out of memory";

/* Statements queued between two flush requests, and at most in flight
 * (sent, their results not all read yet). */
constexpr int kChunk = 256;
constexpr int kInFlight = 4 * kChunk;
/* How long the sync's answer may lag behind the results of the end. */
constexpr int kSyncWaitMs = 2000;

/* The query numbers of a pipeline beside its items (counted from 0). */
constexpr int kOpening = -1; /* BEGIN or SAVEPOINT */
constexpr int kNone = -2;    /* nothing failed */

/* What a pipeline came to. */
struct Outcome {
    int failed = kNone;      /* the item that failed (its number, kOpening, or count for the end), or kNone */
    unique_pgresult failure; /* its result, when the server sent one */
    bool lost = false;       /* the connection went */
    bool stopped = false;    /* libpq refused to go on (a send, a flush, a wait failed) */
    bool end_sent = false;   /* the COMMIT (RELEASE) was handed to libpq */
    long long changed = 0;   /* rows the items changed, summed */
};

/* Leaves pipeline and non-blocking mode, whatever state the connection is
 * in: libpq stays in pipeline mode while results are due, so a run that
 * stopped early is synced (unless it was) and read to its sync.  Nulls
 * come between the results of each query, and at once when nothing is
 * due; on a lost connection they come without end, and the reading stops
 * at the second in a row. */
void leave_pipeline(PGconn *c, bool synced) noexcept {
    (void)PQsetnonblocking(c, 0);
    if (PQexitPipelineMode(c)) return;
    if (!synced && PQstatus(c) != CONNECTION_BAD) (void)PQpipelineSync(c);
    int nulls = 0;
    while (nulls < 2) {
        PGresult *r = PQgetResult(c);
        if (r) {
            nulls = 0;
            const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
            PQclear(r);
            if (sync && PQexitPipelineMode(c)) return;
            continue;
        }
        if (PQexitPipelineMode(c)) return;
        if (PQstatus(c) == CONNECTION_BAD) ++nulls;
    }
}

/*
 * Runs count items through the pipeline, between open and close: send(i)
 * queues item i (false when libpq refuses it), keep(i, result) takes the
 * result of an item that ran (its own from then on).  Each query's
 * results end with a null from PQgetResult; a failure makes the server
 * skip everything up to the sync, whose queries libpq gives back as
 * aborted.
 */
template <class Send, class Keep>
Outcome run_pipeline(PGconn *c, const char *open, const char *close, int count, Send send, Keep keep) {
    Outcome out;
    if (!PQenterPipelineMode(c) || PQsetnonblocking(c, 1) != 0) {
        out.lost = PQstatus(c) == CONNECTION_BAD;
        out.stopped = true;
        leave_pipeline(c, false);
        return out;
    }
    const int total = count + 2; /* the opening, the items, the end */
    int sent = 0, finished = 0;  /* queries handed to libpq; queries whose results were all read */
    bool synced = false, done = false;
    int unsent = 0; /* PQflush's last answer: 1 while libpq still holds output */
    const int fd = PQsocket(c);
    auto send_query = [&](int q) {
        if (q == 0) return PQsendQueryParams(c, open, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        if (q == total - 1) {
            out.end_sent = true;
            return PQsendQueryParams(c, close, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        }
        return send(q - 1);
    };
    while (!done) {
        /* Queue the next chunk while libpq has sent what it held and the
         * server is not too far behind. */
        if (unsent == 0 && sent < total && sent - finished < kInFlight) {
            const int stop = sent + kChunk < total ? sent + kChunk : total;
            while (sent < stop) {
                if (!send_query(sent)) {
                    out.stopped = true;
                    break;
                }
                ++sent;
            }
            if (out.stopped) break;
            if (sent == total) {
                synced = PQpipelineSync(c) == 1;
                if (!synced) {
                    out.stopped = true;
                    break;
                }
            } else if (PQsendFlushRequest(c) != 1) {
                out.stopped = true;
                break;
            }
        }
        unsent = PQflush(c);
        if (unsent < 0 || !PQconsumeInput(c)) {
            out.stopped = true;
            break;
        }
        /* Only results that are due are asked for: with none due, libpq
         * answers null at once. */
        while ((finished < sent || synced) && !PQisBusy(c)) {
            PGresult *r = PQgetResult(c);
            if (!r) {
                ++finished;
                continue;
            }
            const ExecStatusType status = PQresultStatus(r);
            const int item = finished - 1;
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                done = true;
                break;
            }
            if (status == PGRES_PIPELINE_ABORTED) {
                PQclear(r);
            } else if (statement_failed(r)) {
                if (out.failed == kNone) {
                    out.failed = item;
                    out.failure.reset(r);
                } else {
                    PQclear(r);
                }
            } else if (item >= 0 && item < count) {
                out.changed += std::strtoll(PQcmdTuples(r), nullptr, 10);
                keep(item, r);
            } else {
                PQclear(r);
            }
            if (PQstatus(c) == CONNECTION_BAD) break;
        }
        if (done) break;
        if (PQstatus(c) == CONNECTION_BAD) break;
        /* Wait only when nothing more can be queued: for the server's
         * results, and for room to send what libpq still holds. */
        if (unsent == 1 || sent == total || sent - finished >= kInFlight) {
            /* The server answers the sync in the same write as the end's
             * results.  Once those are read, libpq waiting on for the sync
             * means it dropped it (it does when it has no memory for its
             * result, and would wait for ever): the connection cannot be
             * brought back, and is ended as a lost one. */
            const bool sync_due = synced && finished == total;
            pollfd p{fd, static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
            const int ready = poll(&p, 1, sync_due ? kSyncWaitMs : -1);
            if (ready == 0 && sync_due) {
                (void)shutdown(fd, SHUT_RDWR);
                (void)PQconsumeInput(c);
                break;
            }
            if (ready < 0 && errno != EINTR) {
                out.stopped = true;
                break;
            }
        }
    }
    leave_pipeline(c, synced);
    out.lost = PQstatus(c) == CONNECTION_BAD;
    return out;
}

/* The statements that open and end the run: a transaction of its own, or
 * a savepoint of the library's inside the caller's block. */
struct Frame {
    bool in_block;   /* the caller's transaction block was open */
    OwnSavepoint sp; /* inside it */
    const char *open() const noexcept { return in_block ? sp.begin : "BEGIN"; }
    const char *close() const noexcept { return in_block ? sp.release : "COMMIT"; }
};

Frame frame_of(PGconn *c) {
    const bool in_block = PQtransactionStatus(c) != PQTRANS_IDLE;
    return {in_block, in_block ? own_savepoint() : OwnSavepoint{}};
}

/* After a failure: nothing of the run stays, and the caller's transaction
 * (if any) takes statements again.  A savepoint that was never set (its
 * SAVEPOINT failed: the caller's block had failed already) is not rolled
 * back to. */
void undo(PGconn *c, const Frame &f, int failed) noexcept {
    const PGTransactionStatusType status = PQtransactionStatus(c);
    if (!f.in_block) {
        if (status != PQTRANS_IDLE) run_aside(c, "ROLLBACK");
        return;
    }
    if (failed == kOpening || status != PQTRANS_INERROR) return;
    char sql[sizeof f.sp.rollback + 2 + sizeof f.sp.release];
    std::snprintf(sql, sizeof sql, "%s; %s", f.sp.rollback, f.sp.release);
    run_aside(c, sql);
}

/*
 * Makes the outcome of a failed run the connection's: for a lost
 * connection 08006, nothing of the run committed unless its COMMIT was on
 * its way; else the run undone and the reason "<what> N: <the server's
 * message>" for a failed item (N counted from 1), the server's text for
 * its opening or end, with the server's SQLSTATE.  The failure is logged.
 */
void report(PGconn *c, const Frame &f, const Outcome &out, int count, const char *what, bool values_bound) {
    log_failure(c, out.failure.get(), values_bound);
    if (out.lost) {
        note_outcome(c, out.failure.get(), true, nullptr);
        if (ConnState *s = state_of(c)) s->commit_in_doubt = !f.in_block && out.end_sent;
        return;
    }
    const PGresult *r = out.failure.get();
    if (!r) {
        /* libpq stopped the run (no memory, say): its text says why. */
        char *why = strdup(PQerrorMessage(c));
        undo(c, f, out.failed);
        set_reason(c, why ? why : kNoMemory);
        std::free(why);
        return;
    }
    const char *code = result_sqlstate(r);
    char state[6];
    std::snprintf(state, sizeof state, "%s", code[0] ? code : "HY000");
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const int failed = out.failed;
    char *text = nullptr;
    if (failed >= 0 && failed < count && primary) {
        const int n = std::snprintf(nullptr, 0, "%s %d: %s", what, failed + 1, primary);
        text = n > 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(n) + 1)) : nullptr;
        if (text) std::snprintf(text, static_cast<std::size_t>(n) + 1, "%s %d: %s", what, failed + 1, primary);
    } else if (r) {
        text = strdup(PQresultErrorMessage(r));
    }
    undo(c, f, failed);
    set_reason_state(c, text ? text : r ? kNoMemory : "the server answered nothing", state);
    std::free(text);
}

/* Whether the server is asked for the first of the statement's rows when
 * it is described; -1 with the reason when it cannot say. */
int described_fields(PGconn *c, PgStatement *st) {
    if (st->fields >= 0) return st->fields;
    auto describe = [&] { return unique_pgresult(PQdescribePrepared(c, st->name)); };
    unique_pgresult d = describe();
    if (statement_failed(d.get()) && std::strcmp(result_sqlstate(d.get()), "26000") == 0 &&
        PQtransactionStatus(c) == PQTRANS_IDLE) {
        /* A pooler's session that never had it: prepared there. */
        d.reset();
        if (!prepare_named(c, st->name, st->sql, 0, nullptr, true)) return -1;
        d = describe();
    }
    const bool failed = statement_failed(d.get());
    note_outcome(c, d.get(), failed, st->sql);
    if (failed) {
        log_failure(c, d.get(), false);
        return -1;
    }
    st->fields = PQnfields(d.get());
    return st->fields;
}

/* The statement exists in the connection's present session. */
bool prepared_now(PGconn *c, PgStatement *st) {
    if (st->generation == st->state->generation) return true;
    if (!prepare_named(c, st->name, st->sql, 0, nullptr, true)) return false;
    st->generation = st->state->generation;
    return true;
}

/*
 * One row's values as PQsendQueryPrepared takes them: the values in
 * place, and when lengths are given the lengths and formats of the row,
 * in two arrays made once for every row (a value with a length of 0 or
 * more is binary).
 */
class RowBinder {
public:
    RowBinder(const RowBinder &) = delete;
    RowBinder &operator=(const RowBinder &) = delete;
    RowBinder(int nparams, const int *lengths) noexcept : n_(nparams), given_(lengths) {}
    ~RowBinder() { std::free(lengths_); }

    /* false without memory. */
    bool ready() noexcept {
        if (!given_ || n_ == 0) return true;
        lengths_ = static_cast<int *>(std::malloc(2 * static_cast<std::size_t>(n_) * sizeof(int)));
        formats_ = lengths_ ? lengths_ + n_ : nullptr;
        return lengths_ != nullptr;
    }
    /* Lays out row r; its arrays stay until the next row. */
    void row(const char *const *values, std::size_t r) noexcept {
        const std::size_t at = r * static_cast<std::size_t>(n_);
        values_ = values ? values + at : nullptr;
        binary_ = false;
        if (!lengths_) return;
        for (int i = 0; i < n_; ++i) {
            const bool binary = values_ && values_[i] && given_[at + i] >= 0;
            lengths_[i] = binary ? given_[at + i] : 0;
            formats_[i] = binary ? 1 : 0;
            binary_ = binary_ || binary;
        }
    }
    const char *const *values() const noexcept { return values_; }
    const int *lengths() const noexcept { return binary_ ? lengths_ : nullptr; }
    const int *formats() const noexcept { return binary_ ? formats_ : nullptr; }

private:
    int n_;
    const int *given_;
    const char *const *values_ = nullptr;
    bool binary_ = false;
    int *lengths_ = nullptr;
    int *formats_ = nullptr;
};

/* The first two words of a text, as the server reads them with the
 * connection's settings: what a batch refuses is told by them. */
const char *refusal_of(PGconn *c, const char *sql) noexcept {
    const Charset cs = charset_of(c);
    PgLexer lexer(sql, cs.standard_strings, scan_chars(cs));
    PgToken token;
    std::string_view words[2];
    int found = 0;
    while (found < 2 && lexer.next(token)) {
        if (token.kind == PgTokenKind::Blank || token.kind == PgTokenKind::Comment) continue;
        if (found == 0 && token.text == "(") continue;
        if (token.kind != PgTokenKind::Word) break;
        words[found++] = token.text;
    }
    return batch_refusal(words[0], words[1]);
}

}  // namespace

/* ---- One statement, many rows ---------------------------------------------- */

long long statement_execute_many(DRAVDBStatement *head, int nrows, const char *const *values, const int *lengths) {
    auto *st = reinterpret_cast<PgStatement *>(head);
    PGconn *c = as_conn(head->conn);
    if (!c || !st->state) return -1;
    if (!take_connection(c)) return -1;
    if (nrows < 0) {
        set_reason(c, "the number of rows is below 0");
        return -1;
    }
    if (nrows == 0) return 0;
    if (!prepared_now(c, st)) return -1;
    const int fields = described_fields(c, st);
    if (fields < 0) return -1;
    if (fields > 0) {
        set_reason_state(c,
                         "the statement returns rows, which running it for many rows cannot hand out: run it "
                         "with DRAVDBStatementExecute",
                         "0A000");
        return -1;
    }
    const int n = head->nparams;
    RowBinder bind(n, lengths);
    if (!bind.ready()) {
        set_reason(c, kNoMemory);
        return -1;
    }
    for (int attempt = 0;; ++attempt) {
        const Frame f = frame_of(c);
        Outcome out = run_pipeline(
            c, f.open(), f.close(), nrows,
            [&](int r) {
                bind.row(values, static_cast<std::size_t>(r));
                return PQsendQueryPrepared(c, st->name, n, bind.values(), bind.lengths(), bind.formats(), 0) == 1;
            },
            [](int, PGresult *r) { PQclear(r); });
        if (out.failed == kNone && !out.lost && !out.stopped) {
            note_outcome(c, nullptr, false, nullptr);
            return out.changed;
        }
        /* The session reached does not know the statement (a pooler gave
         * this client another one): nothing ran, and outside the caller's
         * block nothing is lost by preparing it there and running again. */
        if (!out.lost && attempt == 0 && out.failed == 0 && !f.in_block &&
            std::strcmp(result_sqlstate(out.failure.get()), "26000") == 0) {
            undo(c, f, out.failed);
            if (!prepare_named(c, st->name, st->sql, 0, nullptr, true)) return -1;
            continue;
        }
        report(c, f, out, nrows, "row", n > 0);
        return -1;
    }
}

/* ---- Batches ------------------------------------------------------------------- */

namespace {

/* A batch of the backend: its statements, and the connection's state
 * while it is open. */
struct PgBatch {
    DRAVDBBatch head;
    Attachment link;      /* in the connection's list while it is open */
    ConnState *state;     /* null once the connection closed */
    BatchEntries entries; /* the statements, as added */
    PGSQLResult *records; /* after a run that succeeded: one result record per statement, in one block */
    bool ran;             /* a run succeeded: nothing more is added or run */
};

PgBatch *of(DRAVDBBatch *b) { return reinterpret_cast<PgBatch *>(b); }

/* The connection closed (or was handed on): the batch can only be freed. */
void release_batch(Attachment *a) noexcept {
    PgBatch *b = attached<PgBatch>(a, offsetof(PgBatch, link));
    b->head.conn = nullptr;
    b->state = nullptr;
}

/* The batch's connection for an add, its reason cleared; null when it is
 * closed or the batch has run (the reason set). */
PGconn *open_for_add(PgBatch *b) {
    PGconn *c = as_conn(b->head.conn);
    if (!c || !b->state) return nullptr;
    clear_reason(c);
    if (b->ran) {
        set_reason_state(c, "the batch has run: free it, and begin a new one", "55000");
        return nullptr;
    }
    return c;
}

int keep_entry(PgBatch *b, PGconn *c, DRAVDBStatement *st, const char *sql, int n, const char *const *values,
               const int *lengths) {
    if (!b->entries.add(st, sql, n, values, lengths)) {
        set_reason(c, kNoMemory);
        return -1;
    }
    b->head.count = b->entries.size();
    return 0;
}

}  // namespace

DRAVDBBatch *batch_begin(void *conn) {
    PGconn *c = as_conn(conn);
    clear_reason(c);
    ConnState *state = state_of(c);
    if (!state) return nullptr; /* not a connection of the library's */
    auto *b = static_cast<PgBatch *>(std::malloc(sizeof(PgBatch)));
    if (!b) {
        set_reason(c, kNoMemory);
        return nullptr;
    }
    new (b) PgBatch{{&kEngine, conn, 0, nullptr}, {nullptr, nullptr, release_batch}, state, {}, nullptr, false};
    state->attachments.add(&b->link);
    return &b->head;
}

int batch_add(DRAVDBBatch *head, const char *sql, int n, const char *const *values, const int *lengths) {
    PgBatch *b = of(head);
    PGconn *c = open_for_add(b);
    if (!c || !check_call(c, sql, n)) return -1;
    if (const char *why = refusal_of(c, sql)) {
        set_reason_state(c, why, "0A000");
        return -1;
    }
    return keep_entry(b, c, nullptr, sql, n, values, lengths);
}

int batch_add_statement(DRAVDBBatch *head, DRAVDBStatement *st, int n, const char *const *values, const int *lengths) {
    PgBatch *b = of(head);
    PGconn *c = open_for_add(b);
    if (!c) return -1;
    if (n != st->nparams) {
        refuse_count(c, st->nparams, n);
        return -1;
    }
    if (const char *why = refusal_of(c, reinterpret_cast<PgStatement *>(st)->sql)) {
        set_reason_state(c, why, "0A000");
        return -1;
    }
    return keep_entry(b, c, st, nullptr, n, values, lengths);
}

namespace {

/* Clears the results a run kept and their block. */
void drop_records(PgBatch *b, int count) noexcept {
    if (!b->records) return;
    for (int i = 0; i < count; ++i) PQclear(b->records[i].result);
    std::free(b->records);
    b->records = nullptr;
}

}  // namespace

int batch_run(DRAVDBBatch *head, void **results) {
    PgBatch *b = of(head);
    PGconn *c = as_conn(b->head.conn);
    if (!c || !b->state) return -1;
    if (!take_connection(c)) return -1;
    if (b->ran) {
        set_reason_state(c, "the batch has run: free it, and begin a new one", "55000");
        return -1;
    }
    const int count = b->entries.size();
    if (count == 0) {
        b->ran = true;
        return 0;
    }
    bool values_bound = false;
    for (int i = 0; i < count; ++i) {
        const BatchEntry &e = b->entries[i];
        values_bound = values_bound || e.n > 0;
        if (e.statement && !prepared_now(c, reinterpret_cast<PgStatement *>(e.statement))) return -1;
    }
    /* Every record is there before anything runs: once the COMMIT is
     * sent, a result that could not be kept could not be undone. */
    b->records = static_cast<PGSQLResult *>(std::calloc(static_cast<std::size_t>(count), sizeof(PGSQLResult)));
    if (!b->records) {
        set_reason(c, kNoMemory);
        return -1;
    }
    bool no_memory = false, undecoded = false;
    const Frame f = frame_of(c);
    Outcome out = run_pipeline(
        c, f.open(), f.close(), count,
        [&](int i) {
            const BatchEntry &e = b->entries[i];
            BoundValues bound;
            if (!bound.bind(e.n, e.values, e.lengths)) {
                no_memory = true;
                return false;
            }
            if (e.statement)
                return PQsendQueryPrepared(c, reinterpret_cast<PgStatement *>(e.statement)->name, e.n, bound.values(),
                                           bound.lengths(), bound.formats(), 0) == 1;
            return PQsendQueryParams(c, e.sql, e.n, bound.types(), bound.values(), bound.lengths(), bound.formats(),
                                     0) == 1;
        },
        [&](int i, PGresult *r) { undecoded = !fill_decoded_result(&b->records[i], c, r) || undecoded; });
    if (out.failed == kNone && !out.lost && !out.stopped && !undecoded) {
        note_outcome(c, nullptr, false, nullptr);
        for (int i = 0; i < count; ++i) results[i] = &b->records[i];
        b->ran = true;
        return 0;
    }
    drop_records(b, count);
    if (no_memory && PQstatus(c) != CONNECTION_BAD) {
        /* libpq refused nothing but the one statement that had no memory
         * for its values: the run stopped there, its end never sent. */
        undo(c, f, out.failed == kNone ? 0 : out.failed);
        set_reason(c, kNoMemory);
        return -1;
    }
    if (undecoded && !out.lost && !out.stopped && out.failed == kNone) {
        set_reason(c, "out of memory for the results of the batch, which ran and committed");
        return -1;
    }
    report(c, f, out, count, "statement", values_bound);
    return -1;
}

void batch_free(DRAVDBBatch *head) {
    PgBatch *b = of(head);
    if (b->state) b->state->attachments.remove(&b->link);
    drop_records(b, b->entries.size());
    b->~PgBatch();
    std::free(b);
}

}  // namespace dravdb::pgsql
