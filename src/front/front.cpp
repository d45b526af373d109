/*
 * The uniform client interface: database and result handles, the two
 * backend initialisers, the engine choice, and the DRAVDB... calls.  Every
 * call tests its pointers, makes one indirect call through the handle's own
 * operation table and returns the entry's result unchanged.  Nothing here
 * logs; the backends report their own failures.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "backend.h"
#include "common/escaping.h"
#include "dravdb.h"
#include "front.h"
#include "handle.h"
#include "internal.h"

namespace {

/* The one persistent handle; zero until the first persistent connect. */
DRAVDBHandle g_persistent;

constexpr DRAVDBBackendOps kSqliteOps = {
    .Connect = SQLITEConnect,
    .PConnect = SQLITEPConnect,
    .Close = SQLITEClose,
    .TransBegin = SQLITETransBegin,
    .TransCommit = SQLITETransCommit,
    .TransRollback = SQLITETransRollback,
    .Execute = SQLITEExecute,
    .SelectLimit = SQLITESelectLimit,
    .AffectedRows = SQLITEAffectedRows,
    .FreeResult = SQLITEFreeResult,
    .NumRows = SQLITENumRows,
    .FetchRow = SQLITEFetchRow,
    .FetchField = SQLITEFetchField,
    .EscapeBackslash = SQLITEEscapeBackslash,
    .EscapeString = SQLITEEscapeString,
    .EscapeCondition = SQLITEEscapeCondition,
    .Reserved17 = nullptr,
    .Reserved18 = nullptr,
    .Reserved19 = nullptr,
    .ErrorGet = SQLITEErrorGet,
    .SetRowCursor = SQLITESetRowCursor,
    .EscapeStrAlloc = SQLITEEscapeStrAlloc,
    .InternalHandleGet = SQLITEInternalHandleGet,
};

constexpr DRAVDBBackendOps kPgsqlOps = {
    .Connect = PGSQLConnect,
    .PConnect = PGSQLPConnect,
    .Close = PGSQLClose,
    .TransBegin = PGSQLTransBegin,
    .TransCommit = PGSQLTransCommit,
    .TransRollback = PGSQLTransRollback,
    .Execute = PGSQLExecute,
    .SelectLimit = PGSQLSelectLimit,
    .AffectedRows = PGSQLAffectedRows,
    .FreeResult = PGSQLFreeResult,
    .NumRows = PGSQLNumRows,
    .FetchRow = PGSQLFetchRow,
    .FetchField = PGSQLFetchField,
    .EscapeBackslash = DRAVDBEscapeBackslash,
    .EscapeString = PGSQLEscapeString,
    .EscapeCondition = EscapeCondition,
    .Reserved17 = nullptr,
    .Reserved18 = nullptr,
    .Reserved19 = nullptr,
    .ErrorGet = PGSQLErrorGet,
    .SetRowCursor = PGSQLSetRowCursor,
    .EscapeStrAlloc = DRAVDBEscapeStrAlloc,
    .InternalHandleGet = PGSQLInternalHandleGet,
};

/* The engine is chosen from the name's first byte alone. */
void choose_engine(DRAVDBHandle *h, const char *dbname) {
    if (dbname[0] == '/') {
        h->type = DRAVDB_SQLITE;
        SQLITEInit(&h->ops);
        h->ext = &dravdb::kSqliteDatabaseExt;
    } else {
        h->type = DRAVDB_PGSQL;
        PGSQLInit(&h->ops);
        h->ext = &dravdb::kPgsqlDatabaseExt;
    }
}

/* Wraps a fresh backend result in a result handle that copies the
 * database handle's type and table. */
void adopt_result(DRAVDBHandle *res, const DRAVDBHandle *db) {
    res->type = db->type;
    res->ops = db->ops;
    res->ext = db->type == DRAVDB_SQLITE ? &dravdb::kSqliteResultExt : &dravdb::kPgsqlResultExt;
}

/* The extension table of a live database handle, or null for anything else
 * (a result, the persistent handle before its first connect or after its
 * close). */
const dravdb::HandleExt *database_ext(const DRAVDBHandle *db) {
    return db && db->ext && !db->ext->is_result && db->conn ? db->ext : nullptr;
}

/* A result handle around a backend result that a statement of engine
 * `type` made; its table is the engine's own. */
void adopt_statement_result(DRAVDBHandle *res, int type) {
    res->type = type;
    if (type == DRAVDB_SQLITE) {
        res->ops = kSqliteOps;
        res->ext = &dravdb::kSqliteResultExt;
    } else {
        res->ops = kPgsqlOps;
        res->ext = &dravdb::kPgsqlResultExt;
    }
}

/* Runs one of the calls that make a result as DRAVDBExecute does: with res,
 * a result handle allocated first (no memory: nothing is run) and handed
 * out only on success, NULL in *res otherwise. */
template <typename Run, typename Adopt> int with_result(DRAVDBResult **res, Run run, Adopt adopt) {
    if (!res) return run(nullptr);
    *res = nullptr;
    auto *r = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!r) return -1;
    const int rc = run(&r->conn);
    if (rc < 0) {
        std::free(r);
        return rc;
    }
    adopt(r);
    *res = r;
    return rc;
}

/* The calling thread's last connect failure. */
constexpr std::size_t kReasonRoom = 1024;
thread_local char t_connect_error[kReasonRoom];

/* The extension table of a live result handle, or null for anything else. */
const dravdb::HandleExt *result_ext(const DRAVDBResult *res) {
    return res && res->ext && res->ext->is_result ? res->ext : nullptr;
}

}  // namespace

extern "C" {

const char *DRAVDBVersionGet(void) { return DRAVDB_VERSION_STRING; }

void SQLITEInit(DRAVDBBackendOps *ops) {
    if (ops) *ops = kSqliteOps;
}

void PGSQLInit(DRAVDBBackendOps *ops) {
    if (ops) *ops = kPgsqlOps;
}

DRAVDBHandle *DRAVDBConnect(const char *host, const char *user, const char *password, const char *dbname) {
    dravdb::clear_connect_error();
    if (!dbname) {
        dravdb::set_connect_error("no database name was given");
        return nullptr;
    }
    auto *h = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!h) {
        dravdb::set_connect_error("out of memory");
        return nullptr;
    }
    choose_engine(h, dbname);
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
        dravdb::set_connect_error("no database name was given");
        return nullptr;
    }
    std::memset(&g_persistent, 0, sizeof g_persistent);
    choose_engine(&g_persistent, dbname);
    g_persistent.conn = g_persistent.ops.PConnect(host, user, password, dbname);
    return g_persistent.conn ? &g_persistent : nullptr;
}

DRAVDBHandle *DRAVDBConnectURI(const char *uri) {
    dravdb::clear_connect_error();
    if (!uri) {
        dravdb::set_connect_error("no URI was given");
        return nullptr;
    }
    const int engine = dravdb::uri_engine(uri);
    const dravdb::HandleExt *ext = engine == DRAVDB_SQLITE  ? &dravdb::kSqliteDatabaseExt
                                   : engine == DRAVDB_PGSQL ? &dravdb::kPgsqlDatabaseExt
                                                            : nullptr;
    if (!ext) {
        dravdb::set_connect_error("not a URI of either engine: it must begin with file:, postgresql:// or postgres://");
        return nullptr;
    }
    auto *h = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!h) {
        dravdb::set_connect_error("out of memory");
        return nullptr;
    }
    choose_engine(h, ext == &dravdb::kSqliteDatabaseExt ? "/" : "");
    h->conn = ext->connect_uri(uri);
    if (!h->conn) {
        std::free(h);
        return nullptr;
    }
    return h;
}

const char *DRAVDBConnectErrorGet(void) { return t_connect_error; }

int DRAVDBEngineOfName(const char *name) {
    if (!name) return -1;
    const int engine = dravdb::uri_engine(name);
    return engine >= 0 ? engine : name[0] == '/' ? DRAVDB_SQLITE : DRAVDB_PGSQL;
}

void DRAVDBClose(DRAVDBHandle *db) {
    if (!db) return;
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

int DRAVDBTransBegin(DRAVDBHandle *db) { return db ? db->ops.TransBegin(db->conn) : -1; }

int DRAVDBTransCommit(DRAVDBHandle *db) { return db ? db->ops.TransCommit(db->conn) : -1; }

int DRAVDBTransRollback(DRAVDBHandle *db) { return db ? db->ops.TransRollback(db->conn) : -1; }

int DRAVDBExecute(DRAVDBHandle *db, const char *sql, DRAVDBResult **res) {
    if (!db || !sql) return -1;
    if (!res) return db->ops.Execute(db->conn, sql, nullptr);
    *res = nullptr;
    auto *r = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!r) return -1;
    int rc = db->ops.Execute(db->conn, sql, &r->conn);
    if (rc < 0) {
        std::free(r);
        return rc;
    }
    adopt_result(r, db);
    *res = r;
    return rc;
}

int DRAVDBSelectLimit(DRAVDBHandle *db, const char *sql, int limit, int offset, DRAVDBResult **res) {
    if (!db || !sql || !res) return -1;
    auto *r = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!r) return -1;
    int rc = db->ops.SelectLimit(db->conn, sql, limit, offset, &r->conn);
    if (rc < 0) {
        std::free(r);
        *res = nullptr;
        return rc;
    }
    adopt_result(r, db);
    *res = r;
    return rc;
}

long long DRAVDBAffectedRows(DRAVDBHandle *db, DRAVDBResult *res) {
    return (db && res) ? db->ops.AffectedRows(db->conn, res->conn) : 0;
}

void DRAVDBFreeResult(DRAVDBResult *res) {
    if (!res) return;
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
 * they go through the result's extension table. */
int DRAVDBNumFields(DRAVDBResult *res) {
    const dravdb::HandleExt *x = result_ext(res);
    return x ? x->num_fields(res->conn) : 0;
}

const char *DRAVDBFieldName(DRAVDBResult *res, int column) {
    const dravdb::HandleExt *x = result_ext(res);
    return x ? x->field_name(res->conn, column) : nullptr;
}

const char *DRAVDBFetchFieldByIndex(DRAVDBResult *res, int row, int column) {
    const dravdb::HandleExt *x = result_ext(res);
    return x ? x->fetch_field_by_index(res->conn, row, column) : nullptr;
}

int DRAVDBFieldIsNull(DRAVDBResult *res, int row, int column) {
    const dravdb::HandleExt *x = result_ext(res);
    return x ? x->field_is_null(res->conn, row, column) : -1;
}

int DRAVDBFieldLength(DRAVDBResult *res, int row, int column) {
    const dravdb::HandleExt *x = result_ext(res);
    return x ? x->field_length(res->conn, row, column) : -1;
}

int DRAVDBFieldIndex(DRAVDBResult *res, const char *name) {
    const dravdb::HandleExt *x = result_ext(res);
    return x && name ? x->field_index(res->conn, name) : -1;
}

/* The EX calls escape for what the handle holds: its connection, or for a
 * result the connection that made it (PostgreSQL escaping depends on the
 * connection's encoding and string setting). */
int DRAVDBEscapeBackslashEX(DRAVDBHandle *db, char *out, int size, const char *in) {
    return db && db->ext ? db->ext->escape_backslash(db->conn, out, size, in) : 0;
}

int DRAVDBEscapeStringEX(DRAVDBHandle *db, char *out, int size, const char *in, int length) {
    return db && db->ext ? db->ext->escape_string(db->conn, out, size, in, length) : 0;
}

int EscapeConditionEX(DRAVDBHandle *db, const char *in, char *out) {
    return db && db->ext ? db->ext->escape_condition(db->conn, in, out) : -1;
}

char *DRAVDBEscapeStrAllocEX(DRAVDBHandle *db, const char *in) {
    return db && db->ext ? db->ext->escape_str_alloc(db->conn, in) : nullptr;
}

char *DRAVDBExpandTemplate(DRAVDBHandle *db, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    if (!db || !db->ext || db->ext->is_result || !db->conn) return nullptr;
    return db->ext->expand_template(db->conn, tmpl, count, values);
}

char *DRAVDBExpandTemplateEX2(int dbtype, const char *tmpl, int count, const DRAVDBTemplateValue *values) {
    return dravdb::expand_without_connection(dbtype, tmpl, count, values);
}

int DRAVDBTransActive(DRAVDBHandle *db) {
    if (!db || !db->ext || db->ext->is_result || !db->conn) return -1;
    return db->ext->in_transaction(db->conn);
}

int DRAVDBEscapeBackslashEX2(int dbtype, char *out, int size, const char *in) {
    switch (dbtype) {
    case DRAVDB_SQLITE: return SQLITEEscapeBackslash(out, size, in);
    case DRAVDB_PGSQL: return DRAVDBEscapeBackslash(out, size, in);
    default: return 0;
    }
}

int DRAVDBEscapeStringEX2(int dbtype, char *out, int size, const char *in, int length) {
    switch (dbtype) {
    case DRAVDB_SQLITE: return SQLITEEscapeString(out, size, in, length);
    case DRAVDB_PGSQL: return PGSQLEscapeString(out, size, in, length);
    default: return -1;
    }
}

int EscapeConditionEX2(int dbtype, const char *in, char *out) {
    switch (dbtype) {
    case DRAVDB_SQLITE: return SQLITEEscapeCondition(in, out);
    case DRAVDB_PGSQL: return EscapeCondition(in, out);
    default: return 0;
    }
}

char *DRAVDBEscapeStrAllocEX2(int dbtype, const char *in) {
    switch (dbtype) {
    case DRAVDB_SQLITE: return SQLITEEscapeStrAlloc(in);
    case DRAVDB_PGSQL: return DRAVDBEscapeStrAlloc(in);
    default: return nullptr;
    }
}

/* ---- Bound parameters, prepared statements, streams, bulk loads -------- */

int DRAVDBExecuteParams(DRAVDBHandle *db, const char *sql, int nparams, const char *const *values, const int *lengths,
                        DRAVDBResult **res) {
    const dravdb::HandleExt *x = database_ext(db);
    if (!x || !sql) return -1;
    return with_result(
        res, [&](void **out) { return x->execute_params(db->conn, sql, nparams, values, lengths, out); },
        [&](DRAVDBHandle *r) { adopt_result(r, db); });
}

DRAVDBStatement *DRAVDBPrepare(DRAVDBHandle *db, const char *sql) {
    const dravdb::HandleExt *x = database_ext(db);
    return x && sql ? x->prepare(db->conn, sql) : nullptr;
}

int DRAVDBStatementParamCount(DRAVDBStatement *st) { return st ? st->nparams : -1; }

int DRAVDBParamCount(DRAVDBHandle *db, const char *sql) {
    const dravdb::HandleExt *x = database_ext(db);
    return x && sql ? x->param_count(db->conn, sql) : -1;
}

int DRAVDBStatementExecute(DRAVDBStatement *st, int nparams, const char *const *values, const int *lengths,
                           DRAVDBResult **res) {
    if (!st || !st->conn) return -1;
    return with_result(
        res, [&](void **out) { return st->ops->execute(st, nparams, values, lengths, out); },
        [&](DRAVDBHandle *r) { adopt_statement_result(r, st->type); });
}

void DRAVDBStatementFree(DRAVDBStatement *st) {
    if (st) st->ops->free(st);
}

long long DRAVDBLastInsertId(DRAVDBHandle *db) {
    const dravdb::HandleExt *x = database_ext(db);
    return x ? x->last_insert_id(db->conn) : -1;
}

char *DRAVDBQuoteIdentifierEX(DRAVDBHandle *db, const char *name) {
    const dravdb::HandleExt *x = database_ext(db);
    return x && name ? x->quote_identifier(db->conn, name) : nullptr;
}

char *DRAVDBQuoteIdentifierEX2(int dbtype, const char *name) {
    if (!name || (dbtype != DRAVDB_SQLITE && dbtype != DRAVDB_PGSQL)) return nullptr;
    return dravdb::quote_identifier(name);
}

namespace {

/* verb followed by the name quoted for the connection, run there. */
int savepoint_statement(DRAVDBHandle *db, const char *verb, const char *name) {
    const dravdb::HandleExt *x = database_ext(db);
    if (!x || !name) return -1;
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

int DRAVDBSavepointRollback(DRAVDBHandle *db, const char *name) {
    return savepoint_statement(db, "ROLLBACK TO SAVEPOINT ", name);
}

int DRAVDBExecuteStream(DRAVDBHandle *db, const char *sql, int nparams, const char *const *values, const int *lengths,
                        DRAVDBResult **res) {
    const dravdb::HandleExt *x = database_ext(db);
    if (!x || !sql || !res) return -1;
    return with_result(
        res, [&](void **out) { return x->execute_stream(db->conn, sql, nparams, values, lengths, out); },
        [&](DRAVDBHandle *r) {
            r->type = db->type;
            r->ops = *x->stream_ops;
            r->ext = x->stream_ext;
        });
}

DRAVDBBulk *DRAVDBBulkBegin(DRAVDBHandle *db, const char *table, int ncolumns, const char *const *columns) {
    const dravdb::HandleExt *x = database_ext(db);
    if (!x) return nullptr;
    if (!table || ncolumns < 1 || !columns) {
        x->set_error(db->conn, "a bulk load needs a table and at least one column");
        return nullptr;
    }
    return x->bulk_begin(db->conn, table, ncolumns, columns);
}

const char *DRAVDBErrorSQLState(DRAVDBHandle *db) {
    const dravdb::HandleExt *x = database_ext(db);
    return x ? x->sqlstate(db->conn) : "";
}

int DRAVDBErrorRetryable(DRAVDBHandle *db) {
    const dravdb::HandleExt *x = database_ext(db);
    return x ? x->retryable(db->conn) : 0;
}

int DRAVDBCancel(DRAVDBHandle *db) {
    const dravdb::HandleExt *x = database_ext(db);
    return x ? x->cancel(db->conn) : -1;
}

int DRAVDBBulkRow(DRAVDBBulk *b, const char *const *values, const int *lengths) {
    return b ? b->ops->row(b, values, lengths) : -1;
}

long long DRAVDBBulkEnd(DRAVDBBulk *b) { return b ? b->ops->end(b) : -1; }

void DRAVDBBulkAbort(DRAVDBBulk *b) {
    if (b) b->ops->abort(b);
}

}  // extern "C"

int dravdb::uri_engine(std::string_view text) noexcept {
    if (text.starts_with("file:")) return DRAVDB_SQLITE;
    if (text.starts_with("postgresql://") || text.starts_with("postgres://")) return DRAVDB_PGSQL;
    return -1;
}

/* ---- The calling thread's connect failure ----------------------------- */

void dravdb::set_connect_error(const char *reason) noexcept {
    /* Cut at a character boundary where the room ends (UTF-8). */
    std::size_t n = strnlen(reason, kReasonRoom - 1);
    if (reason[n] != '\0')
        while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    std::memcpy(t_connect_error, reason, n);
    t_connect_error[n] = '\0';
}

void dravdb::clear_connect_error() noexcept { t_connect_error[0] = '\0'; }
