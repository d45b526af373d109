/* SPDX-License-Identifier: MIT */
/*
 * The uniform client interface: database and result handles, the engine
 * choice, and the DRAVDB... calls.  Every call on a handle tests its
 * pointers, makes one indirect call through the handle's own operation
 * table or through the calls its handle carries beside it, and returns the
 * result unchanged; a call given a database type or a name finds the
 * engine in the registry (engines.h).  Nothing here logs; the backends
 * report their own failures.
 */
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "common/escaping.h"
#include "common/savepoints.h"
#include "dravdb.h"
#include "engines.h"
#include "handle.h"
#include "internal.h"
#include "transactions.h"

namespace {

using dravdb::Engine;

/* The one persistent handle; zero until the first persistent connect. */
DRAVDBHandle g_persistent;

/* Makes h a database handle of engine e, its table filled as the engine's
 * initialiser fills one. */
void make_database_handle(DRAVDBHandle *h, const Engine &e) {
    h->type = e.type;
    h->ops = *e.ops;
    h->engine = &e;
    h->result = nullptr;
}

/* Makes r a result handle of a kind: its database type, the table it
 * carries and its calls beyond it. */
void make_result_handle(DRAVDBHandle *r, int type, const DRAVDBBackendOps &ops, const dravdb::ResultCalls *calls) {
    r->type = type;
    r->ops = ops;
    r->engine = nullptr;
    r->result = calls;
}

/* What DRAVDBErrorGet says of a result handle that was given where a
 * connection is expected. */
const char *result_where_connection_expected(void *) { return "a result handle where a connection is expected"; }

/*
 * Whether db is a database handle, as the calls that take a connection
 * require; null and a result handle are not.  A result handle is told so
 * on itself: its ErrorGet entry, which only a database handle's call would
 * have read (it is handed the result, not a connection), now gives the
 * reason, so that DRAVDBErrorGet on the handle explains the failure
 * without testing what it is given.
 */
bool is_connection(DRAVDBHandle *db) {
    if (!db) return false;
    if (!db->result) return true;
    db->ops.ErrorGet = result_where_connection_expected;
    return false;
}

/* The calls of a live database handle, or null for anything else (a
 * result, the persistent handle before its first connect or after its
 * close). */
const dravdb::DatabaseCalls *database_calls(DRAVDBHandle *db) {
    return is_connection(db) && db->engine && db->conn ? &db->engine->database : nullptr;
}

/* The calls of a live result handle, or null for anything else. */
const dravdb::ResultCalls *result_calls(const DRAVDBResult *res) { return res ? res->result : nullptr; }

/* The EX escaping for what the handle holds, or null for a handle never
 * connected. */
const dravdb::HandleEscaping *escaping(const DRAVDBHandle *h) {
    if (!h) return nullptr;
    if (h->engine) return &h->engine->database.escape;
    return h->result ? &h->result->escape : nullptr;
}

/* Runs one of the calls that make a result as DRAVDBExecute does: with res,
 * a result handle allocated first (no memory: nothing is run) and handed
 * out only on success, NULL in *res otherwise. */
template <typename Run, typename Fill> int with_result(DRAVDBResult **res, Run run, Fill fill) {
    if (!res) return run(nullptr);
    *res = nullptr;
    auto *r = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!r) return -1;
    const int rc = run(&r->conn);
    if (rc < 0) {
        std::free(r);
        return rc;
    }
    fill(r);
    *res = r;
    return rc;
}

/* A result of the database handle's statement: its type and table are
 * copies of the handle's. */
void make_result_handle(DRAVDBHandle *r, const DRAVDBHandle *db) {
    make_result_handle(r, db->type, db->ops, db->engine->results);
}

/* The FreeResult entry of a result handle that a batch lends out: the
 * batch frees its results itself. */
void lent_result_free(void *) {}

/* The calling thread's connect slot: its last connect or pool call's
 * failure, or nothing after a success. */
constexpr std::size_t kReasonRoom = 1024;
struct ConnectSlot {
    char error[kReasonRoom]; /* the reason, "" after a success */
    char sqlstate[6];        /* its SQLSTATE */
    bool retryable;          /* whether another try may succeed */
};
/* One variable, so that a call finds all three with one look-up of the
 * thread's storage. */
thread_local ConnectSlot t_connect;

}  // namespace

extern "C" {

const char *DRAVDBVersionGet(void) { return DRAVDB_VERSION_STRING; }

DRAVDBHandle *DRAVDBConnect(const char *host, const char *user, const char *password, const char *dbname) {
    dravdb::clear_connect_error();
    if (!dbname) {
        dravdb::set_connect_error("no database name was given", "HY009", false);
        return nullptr;
    }
    auto *h = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!h) {
        dravdb::set_connect_error("out of memory", "HY001", false);
        return nullptr;
    }
    make_database_handle(h, dravdb::engine_for_name(dbname));
    h->conn = h->ops.Connect(host, user, password, dbname);
    if (!h->conn) {
        std::free(h);
        return nullptr;
    }
    return h;
}

DRAVDBHandle *DRAVDBPConnect(const char *host, const char *user, const char *password, const char *dbname) {
    dravdb::clear_connect_error();
    if (!dbname) {
        dravdb::set_connect_error("no database name was given", "HY009", false);
        return nullptr;
    }
    std::memset(&g_persistent, 0, sizeof g_persistent);
    make_database_handle(&g_persistent, dravdb::engine_for_name(dbname));
    g_persistent.conn = g_persistent.ops.PConnect(host, user, password, dbname);
    return g_persistent.conn ? &g_persistent : nullptr;
}

DRAVDBHandle *DRAVDBConnectURI(const char *uri) {
    dravdb::clear_connect_error();
    if (!uri) {
        dravdb::set_connect_error("no URI was given", "HY009", false);
        return nullptr;
    }
    const Engine *e = dravdb::engine_for_uri(uri);
    if (!e) {
        dravdb::set_connect_error(dravdb::unknown_uri_reason(), "08001", false);
        return nullptr;
    }
    auto *h = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!h) {
        dravdb::set_connect_error("out of memory", "HY001", false);
        return nullptr;
    }
    make_database_handle(h, *e);
    h->conn = e->connect_uri(uri);
    if (!h->conn) {
        std::free(h);
        return nullptr;
    }
    return h;
}

const char *DRAVDBConnectErrorGet(void) { return t_connect.error; }

const char *DRAVDBConnectErrorSQLState(void) { return t_connect.sqlstate; }

int DRAVDBConnectErrorRetryable(void) { return t_connect.retryable ? 1 : 0; }

int DRAVDBEngineOfName(const char *name) {
    if (!name) return -1;
    if (const Engine *e = dravdb::engine_for_uri(name)) return e->type;
    return dravdb::engine_for_name(name).type;
}

void DRAVDBClose(DRAVDBHandle *db) {
    /* A result handle is freed by DRAVDBFreeResult only. */
    if (!db || db->result) return;
    if (db == &g_persistent) {
        /* The record stays; only its connection goes.  A null connection
         * makes a second close, or any call on the closed handle, a no-op
         * failure in the backend instead of a use of freed memory. */
        if (db->conn) db->ops.Close(db->conn);
        db->conn = nullptr;
        return;
    }
    db->ops.Close(db->conn);
    std::free(db);
}

int DRAVDBDatabaseTypeGet(DRAVDBHandle *db) { return db->type; }

void *DRAVDBInternalDBHdlGet(DRAVDBHandle *db) { return db->ops.InternalHandleGet(db->conn); }

const char *DRAVDBErrorGet(DRAVDBHandle *db) { return db->ops.ErrorGet(db->conn); }

int DRAVDBTransBegin(DRAVDBHandle *db) { return is_connection(db) ? db->ops.TransBegin(db->conn) : -1; }

int DRAVDBTransBeginWith(DRAVDBHandle *db, int flags) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x) return -1;
    if (const char *why = dravdb::transaction_flags_refusal(flags)) {
        x->set_error_state(db->conn, why, dravdb::kFlagsRefused);
        return -1;
    }
    return x->begin_with(db->conn, flags);
}

int DRAVDBTransCommit(DRAVDBHandle *db) { return is_connection(db) ? db->ops.TransCommit(db->conn) : -1; }

int DRAVDBTransRollback(DRAVDBHandle *db) { return is_connection(db) ? db->ops.TransRollback(db->conn) : -1; }

int DRAVDBExecute(DRAVDBHandle *db, const char *sql, DRAVDBResult **res) {
    if (!is_connection(db) || !sql) return -1;
    if (!res) return db->ops.Execute(db->conn, sql, nullptr);
    *res = nullptr;
    auto *r = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!r) return -1;
    int rc = db->ops.Execute(db->conn, sql, &r->conn);
    if (rc < 0) {
        std::free(r);
        return rc;
    }
    make_result_handle(r, db);
    *res = r;
    return rc;
}

int DRAVDBSelectLimit(DRAVDBHandle *db, const char *sql, int limit, int offset, DRAVDBResult **res) {
    if (!is_connection(db) || !sql || !res) return -1;
    auto *r = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!r) return -1;
    int rc = db->ops.SelectLimit(db->conn, sql, limit, offset, &r->conn);
    if (rc < 0) {
        std::free(r);
        *res = nullptr;
        return rc;
    }
    make_result_handle(r, db);
    *res = r;
    return rc;
}

long long DRAVDBAffectedRows(DRAVDBHandle *db, DRAVDBResult *res) {
    return is_connection(db) && result_calls(res) ? db->ops.AffectedRows(db->conn, res->conn) : 0;
}

void DRAVDBFreeResult(DRAVDBResult *res) {
    /* A database handle is closed by DRAVDBClose only; a result that a
     * batch lends out goes with the batch (its table says so, in the
     * entry this call reads anyway). */
    if (!result_calls(res) || res->ops.FreeResult == lent_result_free) return;
    res->ops.FreeResult(res->conn);
    std::free(res);
}

int DRAVDBNumRows(DRAVDBResult *res) { return res ? res->ops.NumRows(res->conn) : 0; }

int DRAVDBFetchRow(DRAVDBResult *res, int *row) { return (res && row) ? res->ops.FetchRow(res->conn, row) : -1; }

const char *DRAVDBFetchField(DRAVDBResult *res, int row, const char *name) {
    return (res && name) ? res->ops.FetchField(res->conn, row, name) : nullptr;
}

void DRAVDBSetRowCursor(DRAVDBResult *res, int row) { res->ops.SetRowCursor(res->conn, row); }

/* The column calls have no entry in the table (whose layout is fixed), so
 * they go through the result's calls beside it. */
int DRAVDBNumFields(DRAVDBResult *res) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x ? x->num_fields(res->conn) : 0;
}

const char *DRAVDBFieldName(DRAVDBResult *res, int column) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x ? x->field_name(res->conn, column) : nullptr;
}

const char *DRAVDBFetchFieldByIndex(DRAVDBResult *res, int row, int column) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x ? x->fetch_field_by_index(res->conn, row, column) : nullptr;
}

int DRAVDBFieldIsNull(DRAVDBResult *res, int row, int column) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x ? x->field_is_null(res->conn, row, column) : -1;
}

int DRAVDBFieldLength(DRAVDBResult *res, int row, int column) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x ? x->field_length(res->conn, row, column) : -1;
}

int DRAVDBFetchFieldDouble(DRAVDBResult *res, int row, int column, double *value) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x && value ? x->field_double(res->conn, row, column, value) : -1;
}

int DRAVDBFieldType(DRAVDBResult *res, int column) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x ? x->field_type(res->conn, column) : -1;
}

int DRAVDBFieldIndex(DRAVDBResult *res, const char *name) {
    const dravdb::ResultCalls *x = result_calls(res);
    return x && name ? x->field_index(res->conn, name) : -1;
}

/* The EX calls escape for what the handle holds: its connection, or for a
 * result the connection that made it (PostgreSQL escaping depends on the
 * connection's encoding and string setting). */
int DRAVDBEscapeBackslashEX(DRAVDBHandle *db, char *out, int size, const char *in) {
    const dravdb::HandleEscaping *x = escaping(db);
    return x ? x->backslash(db->conn, out, size, in) : 0;
}

int DRAVDBEscapeStringEX(DRAVDBHandle *db, char *out, int size, const char *in, int length) {
    const dravdb::HandleEscaping *x = escaping(db);
    return x ? x->string(db->conn, out, size, in, length) : 0;
}

int EscapeConditionEX(DRAVDBHandle *db, const char *in, char *out) {
    const dravdb::HandleEscaping *x = escaping(db);
    return x ? x->condition(db->conn, in, out) : -1;
}

char *DRAVDBEscapeStrAllocEX(DRAVDBHandle *db, const char *in) {
    const dravdb::HandleEscaping *x = escaping(db);
    return x ? x->str_alloc(db->conn, in) : nullptr;
}

char *DRAVDBExpandTemplate(DRAVDBHandle *db, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->expand_template(db->conn, tmpl, count, values) : nullptr;
}

char *DRAVDBExpandTemplateEX2(int dbtype, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    const Engine *e = dravdb::engine_of_type(dbtype);
    return e ? e->expand_values(tmpl, count, values) : nullptr;
}

int DRAVDBTransActive(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->in_transaction(db->conn) : -1;
}

int DRAVDBCommitPosition(DRAVDBHandle *db, char *buf, int size) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x) return -1;
    if (!buf || size < 1) {
        x->set_error_state(db->conn, "no room was given for the position", "HY090");
        return -1;
    }
    return x->commit_position(db->conn, buf, size);
}

/* The EX2 calls are the engine's escaping entries of its table, which need
 * no connection. */
int DRAVDBEscapeBackslashEX2(int dbtype, char *out, int size, const char *in) {
    const Engine *e = dravdb::engine_of_type(dbtype);
    return e ? e->ops->EscapeBackslash(out, size, in) : 0;
}

int DRAVDBEscapeStringEX2(int dbtype, char *out, int size, const char *in, int length) {
    const Engine *e = dravdb::engine_of_type(dbtype);
    return e ? e->ops->EscapeString(out, size, in, length) : -1;
}

int EscapeConditionEX2(int dbtype, const char *in, char *out) {
    const Engine *e = dravdb::engine_of_type(dbtype);
    return e ? e->ops->EscapeCondition(in, out) : 0;
}

char *DRAVDBEscapeStrAllocEX2(int dbtype, const char *in) {
    const Engine *e = dravdb::engine_of_type(dbtype);
    return e ? e->ops->EscapeStrAlloc(in) : nullptr;
}

int DRAVDBStatementComplete(int dbtype, const char *sql) {
    if (!sql) return -1;
    const Engine *e = dravdb::engine_of_type(dbtype);
    return e ? e->statement_complete(sql) : -1;
}

/* ---- Bound parameters, prepared statements, streams, bulk loads -------- */

int DRAVDBExecuteParams(DRAVDBHandle *db, const char *sql, int nparams, const char *const *values, const int *lengths,
                        DRAVDBResult **res) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x || !sql) return -1;
    return with_result(
        res, [&](void **out) { return x->execute_params(db->conn, sql, nparams, values, lengths, out); },
        [&](DRAVDBHandle *r) { make_result_handle(r, db); });
}

DRAVDBStatement *DRAVDBPrepare(DRAVDBHandle *db, const char *sql) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x && sql ? x->prepare(db->conn, sql) : nullptr;
}

// Reads the count stored in the statement, without asking the engine; DRAVDBParamCount instead has
// the engine count the parameters of a text.
int DRAVDBStatementParamCount(DRAVDBStatement *st) { return st ? st->nparams : -1; }

int DRAVDBParamCount(DRAVDBHandle *db, const char *sql) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x && sql ? x->param_count(db->conn, sql) : -1;
}

int DRAVDBStatementExecute(DRAVDBStatement *st, int nparams, const char *const *values, const int *lengths,
                           DRAVDBResult **res) {
    if (!st || !st->conn) return -1;
    const Engine &e = *st->engine;
    return with_result(
        res, [&](void **out) { return e.statements.execute(st, nparams, values, lengths, out); },
        [&](DRAVDBHandle *r) { make_result_handle(r, e.type, *e.ops, e.results); });
}

void DRAVDBStatementFree(DRAVDBStatement *st) {
    if (st) st->engine->statements.free(st);
}

long long DRAVDBStatementExecuteMany(DRAVDBStatement *st, int nrows, const char *const *values, const int *lengths) {
    if (!st || !st->conn) return -1;
    return st->engine->statements.execute_many(st, nrows, values, lengths);
}

int DRAVDBSetStatementCache(DRAVDBHandle *db, int capacity) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x) return -1;
    if (capacity < 0 || capacity > dravdb::kMostCachedStatements) {
        x->set_error(db->conn, capacity < 0 ? "the capacity of a statement cache is below 0"
                                            : "a statement cache holds at most 1048576 texts");
        return -1;
    }
    return x->set_statement_cache(db->conn, capacity);
}

/* ---- Batches ---------------------------------------------------------- */

DRAVDBBatch *DRAVDBBatchBegin(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->batch_begin(db->conn) : nullptr;
}

int DRAVDBBatchAdd(DRAVDBBatch *b, const char *sql, int n, const char *const *values, const int *lengths) {
    if (!b || !b->conn) return -1;
    if (!sql || n < 0) {
        b->engine->database.set_error(b->conn, "a batch statement needs a text and a count of values of 0 or more");
        return -1;
    }
    return b->engine->batches.add(b, sql, n, values, lengths);
}

int DRAVDBBatchAddStatement(DRAVDBBatch *b, DRAVDBStatement *st, int n, const char *const *values, const int *lengths) {
    if (!b || !b->conn) return -1;
    const dravdb::DatabaseCalls &x = b->engine->database;
    if (!st || n < 0) {
        x.set_error(b->conn, "a batch statement needs a statement and a count of values of 0 or more");
        return -1;
    }
    if (st->conn != b->conn) {
        x.set_error(b->conn, st->conn ? "the statement was prepared on another connection than the batch's"
                                      : "the statement's connection has closed");
        return -1;
    }
    return b->engine->batches.add_statement(b, st, n, values, lengths);
}

namespace {

/* The result handles that a run lends out, over the backend's results. */
void free_lent(DRAVDBBatch *b) {
    std::free(b->results);
    b->results = nullptr;
}

}  // namespace

int DRAVDBBatchRun(DRAVDBBatch *b) {
    if (!b || !b->conn) return -1;
    const Engine &e = *b->engine;
    const auto n = static_cast<std::size_t>(b->count);
    /* The handles are there before anything runs: a run that succeeded
     * cannot be taken back for want of them. */
    auto *handles = static_cast<DRAVDBHandle *>(std::malloc((n ? n : 1) * sizeof(DRAVDBHandle)));
    auto **backend = static_cast<void **>(std::malloc((n ? n : 1) * sizeof(void *)));
    if (!handles || !backend) {
        std::free(handles);
        std::free(backend);
        e.database.set_error(b->conn, "out of memory");
        return -1;
    }
    const int rc = e.batches.run(b, backend);
    if (rc == 0) {
        DRAVDBBackendOps lent = *e.ops;
        lent.FreeResult = lent_result_free;
        for (std::size_t i = 0; i < n; ++i) {
            make_result_handle(&handles[i], e.type, lent, e.results);
            handles[i].conn = backend[i];
        }
        free_lent(b);
        b->results = handles;
    } else {
        std::free(handles);
    }
    std::free(backend);
    return rc;
}

DRAVDBResult *DRAVDBBatchResult(DRAVDBBatch *b, int i) {
    return b && b->results && i >= 0 && i < b->count ? &b->results[i] : nullptr;
}

void DRAVDBBatchFree(DRAVDBBatch *b) {
    if (!b) return;
    free_lent(b);
    b->engine->batches.free(b);
}

long long DRAVDBLastInsertId(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->last_insert_id(db->conn) : -1;
}

char *DRAVDBQuoteIdentifierEX(DRAVDBHandle *db, const char *name) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x && name ? x->quote_identifier(db->conn, name) : nullptr;
}

char *DRAVDBQuoteIdentifierEX2(int dbtype, const char *name) {
    const Engine *e = name ? dravdb::engine_of_type(dbtype) : nullptr;
    return e ? e->quote_identifier(name) : nullptr;
}

namespace {

/*
 * verb followed by the name quoted for the connection, run there.  The
 * rules are the same on both engines, and are told before anything is
 * sent: a name is needed, one of the library's own is refused, and a
 * savepoint lives inside a transaction (SQLite would open one for it,
 * PostgreSQL refuse it).  A connection held by a stream or a load says so
 * first.  The library's own savepoints (common/savepoints.h) do not come
 * here.
 */
int savepoint_statement(DRAVDBHandle *db, const char *verb, const char *name) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x) return -1;
    if (x->take(db->conn) < 0) return -1;
    if (!name || !name[0]) {
        /* PostgreSQL's code for the empty quoted name it would be sent. */
        x->set_error_state(db->conn, "a savepoint needs a name", "42601");
        return -1;
    }
    if (dravdb::is_own_savepoint_name(name)) {
        char text[96];
        std::snprintf(text, sizeof text, "savepoint names that begin with %.*s are the library's own",
                      static_cast<int>(dravdb::kOwnSavepointPrefix.size()), dravdb::kOwnSavepointPrefix.data());
        x->set_error_state(db->conn, text, "42939"); /* reserved_name */
        return -1;
    }
    if (x->in_transaction(db->conn) == 0) {
        /* no_active_sql_transaction */
        x->set_error_state(db->conn, "a savepoint can only be used inside a transaction", "25P01");
        return -1;
    }
    dravdb::unique_malloc<char> quoted(x->quote_identifier(db->conn, name));
    if (!quoted) {
        x->set_error(db->conn,
                     "the savepoint name cannot be quoted (out of memory, or not text of the connection's encoding)");
        return -1;
    }
    dravdb::unique_malloc<char> sql(dravdb::join_clauses(verb, {quoted.get()}));
    if (!sql) {
        x->set_error(db->conn, "out of memory");
        return -1;
    }
    return db->ops.Execute(db->conn, sql.get(), nullptr) < 0 ? -1 : 0;
}

}  // namespace

int DRAVDBSavepoint(DRAVDBHandle *db, const char *name) { return savepoint_statement(db, "SAVEPOINT ", name); }

int DRAVDBSavepointRelease(DRAVDBHandle *db, const char *name) {
    return savepoint_statement(db, "RELEASE SAVEPOINT ", name);
}

// Undoes the work done since the savepoint but leaves the savepoint itself in place, so it can be
// rolled back to again; DRAVDBSavepointRelease is what removes it.
int DRAVDBSavepointRollback(DRAVDBHandle *db, const char *name) {
    return savepoint_statement(db, "ROLLBACK TO SAVEPOINT ", name);
}

int DRAVDBExecuteStream(DRAVDBHandle *db, const char *sql, int nparams, const char *const *values, const int *lengths,
                        DRAVDBResult **res) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x || !sql || !res) return -1;
    return with_result(
        res, [&](void **out) { return x->execute_stream(db->conn, sql, nparams, values, lengths, out); },
        [&](DRAVDBHandle *r) {
            const dravdb::ResultKind &stream = db->engine->streams;
            make_result_handle(r, db->type, *stream.ops, stream.calls);
        });
}

int DRAVDBTables(DRAVDBHandle *db, DRAVDBResult **res) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x || !res) return -1;
    return with_result(
        res, [&](void **out) { return x->tables(db->conn, out); }, [&](DRAVDBHandle *r) { make_result_handle(r, db); });
}

int DRAVDBColumns(DRAVDBHandle *db, const char *table, DRAVDBResult **res) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x || !table || !res) return -1;
    return with_result(
        res, [&](void **out) { return x->columns(db->conn, table, out); },
        [&](DRAVDBHandle *r) { make_result_handle(r, db); });
}

DRAVDBBulk *DRAVDBBulkBegin(DRAVDBHandle *db, const char *table, int ncolumns, const char *const *columns) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x) return nullptr;
    if (!table || ncolumns < 1 || !columns) {
        x->set_error(db->conn, "a bulk load needs a table and at least one column");
        return nullptr;
    }
    return x->bulk_begin(db->conn, table, ncolumns, columns);
}

const char *DRAVDBErrorSQLState(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->sqlstate(db->conn) : "";
}

int DRAVDBErrorRetryable(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->retryable(db->conn) : 0;
}

int DRAVDBCancel(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->cancel(db->conn) : -1;
}

/* ---- Notifications and notices ---------------------------------------- */

DRAVDBNotification *DRAVDBNotificationWait(DRAVDBHandle *db, int timeout_ms) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x ? x->notification_wait(db->conn, timeout_ms) : nullptr;
}

/* The strings are in the notification's own block. */
void DRAVDBNotificationFree(DRAVDBNotification *n) { std::free(n); }

int DRAVDBSocket(DRAVDBHandle *db) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    return x && x->socket ? x->socket(db->conn) : -1;
}

int DRAVDBSetNoticeHandler(DRAVDBHandle *db, dravdb::NoticeHandler fn, void *ctx) {
    const dravdb::DatabaseCalls *x = database_calls(db);
    if (!x) return -1;
    return x->set_notice_handler ? x->set_notice_handler(db->conn, fn, ctx) : 0;
}

int DRAVDBBulkRow(DRAVDBBulk *b, const char *const *values, const int *lengths) {
    return b ? b->engine->bulk.row(b, values, lengths) : -1;
}

long long DRAVDBBulkEnd(DRAVDBBulk *b) { return b ? b->engine->bulk.end(b) : -1; }

void DRAVDBBulkAbort(DRAVDBBulk *b) {
    if (b) b->engine->bulk.abort(b);
}

}  // extern "C"

/* ---- The calling thread's connect failure ----------------------------- */

void dravdb::set_connect_error(const char *reason, const char *sqlstate, bool retryable) noexcept {
    /* Cut at a character boundary where the room ends (UTF-8). */
    std::size_t n = strnlen(reason, kReasonRoom - 1);
    if (reason[n] != '\0')
        while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    std::memcpy(t_connect.error, reason, n);
    t_connect.error[n] = '\0';
    const std::size_t c = strnlen(sqlstate, sizeof t_connect.sqlstate - 1);
    std::memcpy(t_connect.sqlstate, sqlstate, c);
    t_connect.sqlstate[c] = '\0';
    t_connect.retryable = retryable;
}

DRAVDBHandle *dravdb::adopt_connection(const Engine &e, void *conn) noexcept {
    auto *h = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!h) {
        e.ops->Close(conn);
        dravdb::set_connect_error("out of memory", "HY001", false);
        return nullptr;
    }
    make_database_handle(h, e);
    h->conn = conn;
    return h;
}

void dravdb::clear_connect_error() noexcept {
    ConnectSlot &slot = t_connect;
    slot.error[0] = '\0';
    slot.sqlstate[0] = '\0';
    slot.retryable = false;
}
