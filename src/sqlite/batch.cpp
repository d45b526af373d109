/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's statements run many at once: a prepared statement
 * bound, stepped and reset once per row (DRAVDBStatementExecuteMany), and
 * a batch of different statements stepped in order.  Each runs inside one
 * transaction of its own (BEGIN IMMEDIATE, so that it takes the write
 * lock before its first row rather than fail half-way for it), or a
 * savepoint of the library's inside the caller's transaction, so that it
 * is all or nothing.  The engine is in the process: there is no round
 * trip to save, only the transaction's cost, paid once.
 */
#include <sqlite3.h>

#include <cstddef>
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
#include "dravdb_lexer.hpp"
#include "engines.h"
#include "internal.h"
#include "placeholders.h"
#include "records.h"
#include "table.h"

namespace dravdb::sqlite {

namespace {

constexpr char kNoMemory[] = "out of memory";

/* The statements that open and end a run: a transaction of its own, or
 * a savepoint of the library's inside the caller's transaction. */
struct Frame {
    bool in_block;   /* the caller's transaction was open */
    OwnSavepoint sp; /* inside it */
};

int exec(SQLITEConnection *rec, const char *sql) {
    return sqlite3_exec(rec->database, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : -1;
}

/* Opens the run: 0, or -1 with the engine's reason. */
int open_frame(SQLITEConnection *rec, Frame *f) {
    f->in_block = !sqlite3_get_autocommit(rec->database);
    if (f->in_block) f->sp = own_savepoint();
    if (exec(rec, f->in_block ? f->sp.begin : "BEGIN IMMEDIATE") == 0) return 0;
    engine_reason(rec);
    return -1;
}

/* Nothing of the run stays: rolled back (to its savepoint, which then
 * goes).  The reason kept on the record stays. */
void undo(SQLITEConnection *rec, const Frame &f) {
    if (!f.in_block) {
        if (!sqlite3_get_autocommit(rec->database)) exec(rec, "ROLLBACK");
        return;
    }
    if (exec(rec, f.sp.rollback) == 0) exec(rec, f.sp.release);
}

/* Ends the run that went well: 0, or -1 with the engine's reason and the
 * run undone (a commit can fail: a deferred foreign key, a busy file). */
int close_frame(SQLITEConnection *rec, const Frame &f) {
    if (exec(rec, f.in_block ? f.sp.release : "COMMIT") == 0) return 0;
    engine_reason(rec);
    undo(rec, f);
    return -1;
}

/* The reason now on the record, prefixed "<what> N: " (N from 1). */
void number_reason(SQLITEConnection *rec, const char *what, long long n) {
    const char *state = rec->error_state;
    unique_malloc<char> kept(rec->error ? strdup(rec->error) : nullptr);
    if (!kept) {
        set_reason(rec, kNoMemory);
        return;
    }
    reason(rec, "%s %lld: %s", what, n, kept.get());
    set_reason_state(rec, state);
}

/* The engine's reason for a failed step of statement (row) n. */
void step_failed(SQLITEConnection *rec, const char *what, long long n) {
    engine_reason(rec);
    number_reason(rec, what, n);
}

}  // namespace

/* ---- One statement, many rows ---------------------------------------------- */

long long statement_execute_many(DRAVDBStatement *head, int nrows, const char *const *values, const int *lengths) {
    auto *s = reinterpret_cast<Statement *>(head);
    if (!s->stmt || !s->head.conn) return -1;
    SQLITEConnection *rec = as_record(s->head.conn);
    if (!take_connection(rec)) return -1;
    if (sqlite3_column_count(s->stmt) > 0) {
        set_reason(rec, "the statement returns rows, which running it for many rows cannot hand out: run it with "
                        "DRAVDBStatementExecute");
        set_reason_state(rec, "0A000");
        return -1;
    }
    if (nrows < 0) {
        set_reason(rec, "the number of rows is below 0");
        return -1;
    }
    if (nrows == 0) return 0;
    Frame f;
    if (open_frame(rec, &f) < 0) return -1;
    sqlite3 *db = rec->database;
    const auto n = static_cast<std::size_t>(s->head.nparams);
    long long changed = 0;
    /* The engine calls of every row take the connection's mutex again
     * without an atomic operation (table.h). */
    const HeldMutex held(db);
    for (int r = 0; r < nrows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * n;
        /* The values are the caller's for this call alone: every binding
         * goes again for each row. */
        if (bind_all(rec, s->stmt, s->numbers, s->count, values ? values + at : nullptr,
                     lengths ? lengths + at : nullptr, SQLITE_STATIC) < 0) {
            number_reason(rec, "row", r + 1LL);
            sqlite3_clear_bindings(s->stmt);
            undo(rec, f);
            return -1;
        }
        if (sqlite3_step(s->stmt) != SQLITE_DONE) {
            step_failed(rec, "row", r + 1LL);
            sqlite3_reset(s->stmt);
            sqlite3_clear_bindings(s->stmt);
            undo(rec, f);
            return -1;
        }
        changed += sqlite3_changes64(db);
        sqlite3_reset(s->stmt);
    }
    sqlite3_clear_bindings(s->stmt);
    return close_frame(rec, f) < 0 ? -1 : changed;
}

/* ---- Batches ------------------------------------------------------------------- */

namespace {

/* A text compiled when it was added, with what its binding needs. */
struct Compiled {
    sqlite3_stmt *stmt; /* the engine's statement */
    int count;          /* sqlite3_bind_parameter_count */
    int *numbers;       /* per SQLite index - 1: the value it takes; in the same block */
};

/* A batch of the backend. */
struct LiteBatch {
    DRAVDBBatch head;
    Attachment link;       /* in the connection's list while it is open */
    BatchEntries entries;  /* the statements, as added */
    SqliteResult *records; /* after a run that succeeded: one result per statement, in one block */
    bool ran;              /* a run succeeded: nothing more is added or run */
};

LiteBatch *of(DRAVDBBatch *b) { return reinterpret_cast<LiteBatch *>(b); }

void release_compiled(LiteBatch *b) noexcept {
    for (int i = 0; i < b->entries.size(); ++i) {
        auto *c = static_cast<Compiled *>(b->entries[i].compiled);
        if (!c) continue;
        sqlite3_finalize(c->stmt);
        std::free(c);
        b->entries[i].compiled = nullptr;
    }
}

/* The connection closes (or is handed on): the engine's statements go,
 * and the batch can only be freed. */
void release_batch(Attachment *a) noexcept {
    LiteBatch *b = attached<LiteBatch>(a, offsetof(LiteBatch, link));
    release_compiled(b);
    b->head.conn = nullptr;
}

/* The batch's connection for an add, its reason cleared; null when it is
 * closed or the batch has run (the reason set). */
SQLITEConnection *open_for_add(LiteBatch *b) {
    SQLITEConnection *rec = as_record(b->head.conn);
    if (!rec) return nullptr;
    clear_reason(rec);
    if (b->ran) {
        set_reason(rec, "the batch has run: free it, and begin a new one");
        set_reason_state(rec, "55000");
        return nullptr;
    }
    return rec;
}

/* Whether the batch refuses the text for its first two words (with the
 * reason). */
bool refused(SQLITEConnection *rec, const char *sql) {
    const std::string_view text(sql);
    const std::string_view first = sql::sqlite_first_word(text);
    const std::size_t past = first.empty() ? 0 : static_cast<std::size_t>(first.data() - text.data()) + first.size();
    const char *why = batch_refusal(first, first.empty() ? first : sql::sqlite_first_word(text.substr(past)));
    if (!why) return false;
    set_reason(rec, why);
    set_reason_state(rec, "0A000");
    return true;
}

/*
 * The text compiled and its placeholders counted against n, as
 * DRAVDBExecuteParams does: 0 with *out set, or -1 with the reason.  A
 * text the engine refuses to compile (a table that an earlier statement
 * of the batch makes is not there yet) gives 0 with *out null: it is
 * compiled when it runs.  A PRAGMA, which acts when it is compiled, is
 * only looked at here.
 */
int compile_for_batch(SQLITEConnection *rec, const char *sql, int n, Compiled **out) {
    *out = nullptr;
    if (check_one_statement(rec, sql) < 0) return -1;
    if (sql::lex::word_is(sql::sqlite_first_word(sql), "pragma")) return 0;
    owned_stmt st;
    const int rc = compile(rec, sql, SQLITE_PREPARE_PERSISTENT, &st);
    if (rc == kEngineRefused) {
        /* Not this call's failure: neither its reason nor the engine's
         * code of it stays (a compile that succeeds clears that). */
        clear_reason(rec);
        sqlite3_stmt *none = nullptr;
        (void)sqlite3_prepare_v3(rec->database, "", 0, 0, &none, nullptr);
        return 0;
    }
    if (rc < 0) return -1;
    const int count = sqlite3_bind_parameter_count(st.get());
    auto *c = static_cast<Compiled *>(std::malloc(sizeof(Compiled) + static_cast<std::size_t>(count) * sizeof(int)));
    if (!c) {
        set_reason(rec, kNoMemory);
        return -1;
    }
    c->numbers = reinterpret_cast<int *>(c + 1);
    int highest = 0;
    if (check_parameters(rec, st.get(), c->numbers, &highest) < 0 || check_count(rec, highest, n) < 0) {
        std::free(c);
        return -1;
    }
    c->stmt = st.release();
    c->count = count;
    *out = c;
    return 0;
}

/* Statement i of the batch stepped into its result record: 0, or -1 with
 * the reason (not yet numbered). */
int run_entry(SQLITEConnection *rec, BatchEntry &e, SqliteResult *result) {
    sqlite3_stmt *st = nullptr;
    const int *numbers = nullptr;
    int count = 0;
    owned_stmt late; /* a text compiled only now */
    unique_malloc<int> late_numbers;
    if (e.statement) {
        auto *s = reinterpret_cast<Statement *>(e.statement);
        if (!s->stmt) {
            set_reason(rec, "the statement's connection has closed");
            return -1;
        }
        st = s->stmt;
        numbers = s->numbers;
        count = s->count;
    } else if (auto *c = static_cast<Compiled *>(e.compiled)) {
        st = c->stmt;
        numbers = c->numbers;
        count = c->count;
    } else {
        if (compile(rec, e.sql, 0, &late) < 0) return -1;
        count = sqlite3_bind_parameter_count(late.get());
        late_numbers.reset(
            static_cast<int *>(std::malloc(static_cast<std::size_t>(count > 0 ? count : 1) * sizeof(int))));
        if (!late_numbers) {
            set_reason(rec, kNoMemory);
            return -1;
        }
        int highest = 0;
        if (check_parameters(rec, late.get(), late_numbers.get(), &highest) < 0 || check_count(rec, highest, e.n) < 0)
            return -1;
        st = late.get();
        numbers = late_numbers.get();
    }
    int rc = bind_all(rec, st, numbers, count, e.values, e.lengths, SQLITE_STATIC);
    if (rc == 0) {
        switch (build_from_statement(st, result)) {
        case 0: break;
        case kEngineFailed:
            engine_reason(rec);
            rc = -1;
            break;
        default:
            set_reason(rec, kNoMemory);
            rc = -1;
            break;
        }
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc;
}

void drop_records(LiteBatch *b, int count) noexcept {
    if (!b->records) return;
    for (int i = 0; i < count; ++i) release_table(&b->records[i]);
    std::free(b->records);
    b->records = nullptr;
}

}  // namespace

DRAVDBBatch *batch_begin(void *conn) {
    SQLITEConnection *rec = as_record(conn);
    clear_reason(rec);
    auto *b = static_cast<LiteBatch *>(std::malloc(sizeof(LiteBatch)));
    if (!b) {
        set_reason(rec, kNoMemory);
        return nullptr;
    }
    new (b) LiteBatch{{&kEngine, conn, 0, nullptr}, {nullptr, nullptr, release_batch}, {}, nullptr, false};
    rec->attached.add(&b->link);
    return &b->head;
}

int batch_add(DRAVDBBatch *head, const char *sql, int n, const char *const *values, const int *lengths) {
    LiteBatch *b = of(head);
    SQLITEConnection *rec = open_for_add(b);
    if (!rec || refused(rec, sql)) return -1;
    Compiled *c = nullptr;
    if (compile_for_batch(rec, sql, n, &c) < 0) return -1;
    BatchEntry *e = b->entries.add(nullptr, sql, n, values, lengths);
    if (!e) {
        if (c) sqlite3_finalize(c->stmt);
        std::free(c);
        set_reason(rec, kNoMemory);
        return -1;
    }
    e->compiled = c;
    b->head.count = b->entries.size();
    return 0;
}

int batch_add_statement(DRAVDBBatch *head, DRAVDBStatement *st, int n, const char *const *values, const int *lengths) {
    LiteBatch *b = of(head);
    SQLITEConnection *rec = open_for_add(b);
    if (!rec || check_count(rec, st->nparams, n) < 0) return -1;
    const char *text = sqlite3_sql(reinterpret_cast<Statement *>(st)->stmt);
    if (text && refused(rec, text)) return -1;
    if (!b->entries.add(st, nullptr, n, values, lengths)) {
        set_reason(rec, kNoMemory);
        return -1;
    }
    b->head.count = b->entries.size();
    return 0;
}

int batch_run(DRAVDBBatch *head, void **results) {
    LiteBatch *b = of(head);
    SQLITEConnection *rec = as_record(b->head.conn);
    if (!rec) return -1;
    if (!take_connection(rec)) return -1;
    if (b->ran) {
        set_reason(rec, "the batch has run: free it, and begin a new one");
        set_reason_state(rec, "55000");
        return -1;
    }
    const int count = b->entries.size();
    if (count == 0) {
        b->ran = true;
        return 0;
    }
    b->records = static_cast<SqliteResult *>(std::calloc(static_cast<std::size_t>(count), sizeof(SqliteResult)));
    if (!b->records) {
        set_reason(rec, kNoMemory);
        return -1;
    }
    Frame f;
    if (open_frame(rec, &f) < 0) {
        drop_records(b, count);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (run_entry(rec, b->entries[i], &b->records[i]) == 0) continue;
        number_reason(rec, "statement", i + 1LL);
        undo(rec, f);
        drop_records(b, count);
        return -1;
    }
    if (close_frame(rec, f) < 0) {
        drop_records(b, count);
        return -1;
    }
    for (int i = 0; i < count; ++i) results[i] = &b->records[i];
    b->ran = true;
    return 0;
}

void batch_free(DRAVDBBatch *head) {
    LiteBatch *b = of(head);
    if (b->head.conn) as_record(b->head.conn)->attached.remove(&b->link);
    release_compiled(b);
    drop_records(b, b->entries.size());
    b->~LiteBatch();
    std::free(b);
}

}  // namespace dravdb::sqlite
