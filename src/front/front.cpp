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
#include <type_traits>

#include "backend.h"
#include "dravdb.h"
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
    if (!dbname) return nullptr;
    auto *h = static_cast<DRAVDBHandle *>(std::malloc(sizeof(DRAVDBHandle)));
    if (!h) return nullptr;
    choose_engine(h, dbname);
    h->conn = h->ops.Connect(host, user, password, dbname);
    if (!h->conn) {
        std::free(h);
        return nullptr;
    }
    return h;
}

DRAVDBHandle *DRAVDBPConnect(const char *host, const char *user, const char *password, const char *dbname) {
    if (!dbname) return nullptr;
    std::memset(&g_persistent, 0, sizeof g_persistent);
    choose_engine(&g_persistent, dbname);
    g_persistent.conn = g_persistent.ops.PConnect(host, user, password, dbname);
    return g_persistent.conn ? &g_persistent : nullptr;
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

}  // extern "C"
