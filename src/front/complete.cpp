/*
 * DRAVDBStatementComplete: whether a text ends a statement, by the rules
 * of the engine that is to run it.  A file of its own because it is the
 * one front call that asks the engines' lexers rather than a connection:
 * SQLite's own sqlite3_complete, and the PostgreSQL lexer of this library.
 */
#include <sqlite3.h>

#include "dravdb.h"
#include "pgsql/escape.h"
#include "pgsql/lexer.h"

extern "C" int DRAVDBStatementComplete(int dbtype, const char *sql) {
    if (!sql) return -1;
    switch (dbtype) {
    case DRAVDB_SQLITE: return sqlite3_complete(sql) ? 1 : 0;
    case DRAVDB_PGSQL: return dravdb::pg_scan(sql, dravdb::pgsql::process_literals_standard()).complete ? 1 : 0;
    default: return -1;
    }
}
