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

#include "dravdb.h"
#include "internal.h"

/* A database handle, or a result handle with a backend result in `conn`. */
struct DRAVDBHandle {
    int type;              /* DRAVDB_SQLITE or DRAVDB_PGSQL */
    void *conn;            /* backend connection, or backend result */
    DRAVDBBackendOps ops;  /* the engine's functions, this handle's own copy */
};

static_assert(std::is_standard_layout_v<DRAVDBHandle>);
static_assert(offsetof(DRAVDBHandle, type) == 0);
static_assert(offsetof(DRAVDBHandle, conn) == sizeof(void *));
static_assert(offsetof(DRAVDBHandle, ops) == 2 * sizeof(void *));
static_assert(sizeof(DRAVDBBackendOps) == 23 * sizeof(void (*)(void)), "the table has 23 entries");
static_assert(offsetof(DRAVDBBackendOps, Reserved17) == 16 * sizeof(void (*)(void)));
static_assert(offsetof(DRAVDBBackendOps, ErrorGet) == 19 * sizeof(void (*)(void)));
static_assert(offsetof(DRAVDBBackendOps, InternalHandleGet) == 22 * sizeof(void (*)(void)));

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
    } else {
        h->type = DRAVDB_PGSQL;
        PGSQLInit(&h->ops);
    }
}

/* Wraps a fresh backend result in a result handle that copies the
 * database handle's type and table. */
void adopt_result(DRAVDBHandle *res, const DRAVDBHandle *db) {
    res->type = db->type;
    res->ops = db->ops;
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

/* The column calls have no table entry (the table's layout is fixed), so
 * they dispatch on the result's database type. */
int DRAVDBNumFields(DRAVDBResult *res) {
    if (!res) return 0;
    return res->type == DRAVDB_SQLITE ? SQLITENumFields(res->conn) : PGSQLNumFields(res->conn);
}

const char *DRAVDBFieldName(DRAVDBResult *res, int column) {
    if (!res) return nullptr;
    return res->type == DRAVDB_SQLITE ? SQLITEFieldName(res->conn, column) : PGSQLFieldName(res->conn, column);
}

const char *DRAVDBFetchFieldByIndex(DRAVDBResult *res, int row, int column) {
    if (!res) return nullptr;
    return res->type == DRAVDB_SQLITE ? SQLITEFetchFieldByIndex(res->conn, row, column)
                                      : PGSQLFetchFieldByIndex(res->conn, row, column);
}

int DRAVDBFieldIsNull(DRAVDBResult *res, int row, int column) {
    if (!res) return -1;
    return res->type == DRAVDB_SQLITE ? SQLITEFieldIsNull(res->conn, row, column)
                                      : PGSQLFieldIsNull(res->conn, row, column);
}

int DRAVDBEscapeBackslashEX(DRAVDBHandle *db, char *out, int size, const char *in) {
    return db ? db->ops.EscapeBackslash(out, size, in) : 0;
}

int DRAVDBEscapeStringEX(DRAVDBHandle *db, char *out, int size, const char *in, int length) {
    return db ? db->ops.EscapeString(out, size, in, length) : 0;
}

int EscapeConditionEX(DRAVDBHandle *db, const char *in, char *out) {
    return db ? db->ops.EscapeCondition(in, out) : -1;
}

char *DRAVDBEscapeStrAllocEX(DRAVDBHandle *db, const char *in) { return db ? db->ops.EscapeStrAlloc(in) : nullptr; }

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
