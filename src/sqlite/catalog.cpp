/* SPDX-License-Identifier: MIT */
/*
 * The SQLite backend's catalog: the tables of a connection's databases and
 * the columns of one table, as ordinary results of bound statements over
 * the engine's table-valued pragmas.  A table name only ever travels as a
 * bound value.  The column type is the library's reading of the declared
 * type (types.h), which no SQL of the engine's knows, so it is written into
 * the result after the statement ran.
 */
#include <sqlite3.h>

#include <cstddef>
#include <iterator>

#include "calls.h"
#include "connection.h"
#include "dravdb.h"
#include "records.h"
#include "table.h"
#include "types.h"

namespace dravdb::sqlite {

namespace {

/*
 * main and the attached databases, in the order they were attached, and
 * in each its tables and views by name: not temp, and not the engine's
 * own tables (sqlite_schema, sqlite_sequence, ...), whose names no
 * program may take.
 */
constexpr char kTables[] =
    "SELECT d.name AS schema, t.name AS name, CASE t.type WHEN 'view' THEN 'view' ELSE 'table' END AS kind "
    "FROM pragma_database_list AS d JOIN pragma_table_list AS t ON t.schema = d.name "
    "WHERE d.name <> 'temp' AND t.name NOT GLOB 'sqlite_*' "
    "ORDER BY d.seq, t.name";

/*
 * The columns of the table that an unquoted $1 names: the first database
 * that has it, in the order the engine looks (temp, main, then the
 * attached ones), the name compared as the engine compares names (ASCII
 * letters without their case).  A virtual table's hidden columns are left
 * out; generated columns are columns.  type is written afterwards.  The
 * CROSS JOIN keeps the pragma after the database it is asked about: the
 * planner may otherwise run it first, without its schema argument.
 */
constexpr char kColumns[] =
    "SELECT x.cid + 1 AS position, x.name AS name, 0 AS type, x.type AS decltype, NOT x.\"notnull\" AS nullable, "
    "x.dflt_value AS \"default\", x.pk AS pk_position "
    "FROM (SELECT t.schema AS db FROM pragma_table_list AS t JOIN pragma_database_list AS d ON d.name = t.schema "
    "WHERE t.name = $1 COLLATE NOCASE ORDER BY CASE d.seq WHEN 1 THEN -1 ELSE d.seq END LIMIT 1) AS s "
    "CROSS JOIN pragma_table_xinfo($1, s.db) AS x "
    "WHERE x.hidden <> 1 ORDER BY x.cid";

constexpr int kTypeColumn = 2;     /* of kColumns */
constexpr int kDeclaredColumn = 3; /* of kColumns */

/* The type codes as the values of a stepped result are laid out: the
 * digits, a NUL, and kValueEnds. */
constexpr char kCodes[][4] = {
    {'0', 0, kValueEnds},      {'1', 0, kValueEnds},      {'2', 0, kValueEnds},      {'3', 0, kValueEnds},
    {'4', 0, kValueEnds},      {'5', 0, kValueEnds},      {'6', 0, kValueEnds},      {'7', 0, kValueEnds},
    {'8', 0, kValueEnds},      {'9', 0, kValueEnds},      {'1', '0', 0, kValueEnds}, {'1', '1', 0, kValueEnds},
    {'1', '2', 0, kValueEnds}, {'1', '3', 0, kValueEnds}, {'1', '4', 0, kValueEnds}, {'1', '5', 0, kValueEnds}};
static_assert(std::size(kCodes) == DRAVDB_VALUE_OTHER + 1);

}  // namespace

int tables(void *conn, void **res) { return execute_params(conn, kTables, 0, nullptr, nullptr, res); }

int columns(void *conn, const char *table, void **res) {
    const char *values[] = {table};
    if (execute_params(conn, kColumns, 1, values, nullptr, res) < 0) return -1;
    auto *r = static_cast<SqliteResult *>(*res);
    for (int row = 0; row < r->rows; ++row) {
        const int declared = value_of_declared(SQLITEFetchFieldByIndex(r, row, kDeclaredColumn));
        const int code = declared == kByValue ? DRAVDB_VALUE_OTHER : declared;
        set_field(r, row, kTypeColumn, kCodes[code], code < 10 ? 1 : 2);
    }
    return 0;
}

}  // namespace dravdb::sqlite
