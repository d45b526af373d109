/*
 * The PostgreSQL backend's bound parameters, prepared statements, result
 * streams, bulk loads and URI connections.
 */
#include "statement.h"

#include "backend.h"
#include "dravdb.h"
#include "common/escaping.h"
#include "records.h"

namespace dravdb::pgsql {

namespace {
constexpr const char *kNotYet = "not available in this build";
}

int execute_params(void *conn, const char *, int, const char *const *, const int *, void **) {
    dravdb::kPgsqlDatabaseExt.set_error(conn, kNotYet);
    return -1;
}

DRAVDBStatement *prepare(void *conn, const char *) {
    dravdb::kPgsqlDatabaseExt.set_error(conn, kNotYet);
    return nullptr;
}

int execute_stream(void *conn, const char *, int, const char *const *, const int *, void **) {
    dravdb::kPgsqlDatabaseExt.set_error(conn, kNotYet);
    return -1;
}

const DRAVDBBackendOps kStreamOps = {};
const HandleExt kStreamExt = {};

DRAVDBBulk *bulk_begin(void *conn, const char *, int, const char *const *) {
    dravdb::kPgsqlDatabaseExt.set_error(conn, kNotYet);
    return nullptr;
}

long long last_insert_id(void *conn) {
    dravdb::kPgsqlDatabaseExt.set_error(conn, kNotYet);
    return -1;
}

char *quote_identifier(void *, const char *name) { return dravdb::quote_identifier(name); }

void *connect_uri(const char *) {
    dravdb::set_connect_error(kNotYet);
    return nullptr;
}

int field_length(void *res, int row, int column) {
    const auto *r = static_cast<const PGSQLResult *>(res);
    if (!r || row < 0 || row >= r->rows || column < 0 || column >= r->columns) return -1;
    return PQgetlength(r->result, row, column);
}

}  // namespace dravdb::pgsql
