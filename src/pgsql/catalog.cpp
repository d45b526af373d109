/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's catalog: the tables of the schemas a
 * connection searches and the columns of one table, as ordinary results
 * of bound statements over the system catalogs (schema-qualified, so that
 * nothing of the caller's search_path stands in for them).  A table name
 * only ever travels as a bound value.  The column type is the library's
 * reading of the type OID (types.h), which no SQL of the server's knows,
 * so it is written into the result after the statement ran.
 */
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calls.h"
#include "connection.h"
#include "dravdb.h"
#include "internal.h"
#include "records.h"
#include "types.h"

namespace dravdb::pgsql {

namespace {

/*
 * The relations of the schemas on the search_path (those that exist, in
 * its order; pg_catalog and the temporary schema only where the path
 * names them), by name within each: tables, partitioned and foreign
 * tables; views and materialized views as views.
 */
constexpr char kTables[] =
    "SELECT n.nspname::text AS schema, c.relname::text AS name, "
    "CASE WHEN c.relkind IN ('v', 'm') THEN 'view' ELSE 'table' END AS kind "
    "FROM pg_catalog.pg_class AS c JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace "
    "JOIN unnest(pg_catalog.current_schemas(false)) WITH ORDINALITY AS s(name, position) ON s.name = n.nspname "
    "WHERE c.relkind IN ('r', 'p', 'f', 'v', 'm') "
    "ORDER BY s.position, c.relname";

/*
 * The columns of the relation that $1, folded as an unquoted name, names:
 * the first schema that has it in the order the server searches (its
 * temporary schema and pg_catalog where it searches them).  $1 is taken
 * as a name, which cuts it where the server cuts an identifier.  type
 * holds the type's OID until it is written.
 */
constexpr char kColumns[] =
    "SELECT a.attnum::int4 AS position, a.attname::text AS name, a.atttypid::int8 AS type, "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) AS decltype, "
    "CASE WHEN a.attnotnull THEN 0 ELSE 1 END AS nullable, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid) AS \"default\", "
    "COALESCE(pg_catalog.array_position(k.conkey, a.attnum), 0)::int4 AS pk_position "
    "FROM (SELECT c.oid FROM pg_catalog.pg_class AS c "
    "JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace "
    "JOIN unnest(pg_catalog.current_schemas(true)) WITH ORDINALITY AS s(name, position) ON s.name = n.nspname "
    "WHERE c.relname = $1 AND c.relkind IN ('r', 'p', 'f', 'v', 'm') ORDER BY s.position LIMIT 1) AS t "
    "JOIN pg_catalog.pg_attribute AS a ON a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "LEFT JOIN pg_catalog.pg_attrdef AS d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "LEFT JOIN pg_catalog.pg_constraint AS k ON k.conrelid = a.attrelid AND k.contype = 'p' "
    "ORDER BY a.attnum";

constexpr int kTypeColumn = 2; /* of kColumns */

/* name as the server reads it unquoted: ASCII letters in lower case (a
 * UTF-8 server leaves every other byte as it is).  A new string, or null
 * without memory. */
char *folded(const char *name) {
    const std::size_t n = std::strlen(name);
    auto *out = static_cast<char *>(std::malloc(n + 1));
    if (!out) return nullptr;
    for (std::size_t i = 0; i <= n; ++i)
        out[i] = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + ('a' - 'A')) : name[i];
    return out;
}

}  // namespace

int tables(void *conn, void **res) { return execute_params(conn, kTables, 0, nullptr, nullptr, res); }

int columns(void *conn, const char *table, void **res) {
    PGconn *c = as_conn(conn);
    unique_malloc<char> name(folded(table));
    if (!name) {
        set_reason(c, "out of memory");
        return -1;
    }
    const char *values[] = {name.get()};
    if (execute_params(conn, kColumns, 1, values, nullptr, res) < 0) return -1;
    auto *record = static_cast<PGSQLResult *>(*res);
    for (int row = 0; row < record->rows; ++row) {
        const auto oid = static_cast<Oid>(std::strtoull(PQgetvalue(record->result, row, kTypeColumn), nullptr, 10));
        char code[4];
        const int n = std::snprintf(code, sizeof code, "%d", value_of_oid(oid));
        if (!PQsetvalue(record->result, row, kTypeColumn, code, n)) {
            PGSQLFreeResult(record);
            *res = nullptr;
            set_reason(c, "out of memory");
            return -1;
        }
    }
    return 0;
}

}  // namespace dravdb::pgsql
