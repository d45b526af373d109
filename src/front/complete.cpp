/*
 * DRAVDBStatementComplete: whether a text ends a statement, by the rules
 * of the engine that is to run it.  A file of its own because it is the
 * one front call that asks the engines' lexers rather than a connection:
 * SQLite's own sqlite3_complete, and the PostgreSQL lexer of this library.
 */
#include <libpq-fe.h>
#include <sqlite3.h>

#include "dravdb.h"
#include "pgsql/lexer.h"

namespace {

/*
 * Whether plain '...' literals are standard (no backslash escapes), as
 * libpq's connection-free escaping takes them: its process-wide flag, which
 * follows the standard_conforming_strings of the last connection made and
 * has no getter.  Escaping one backslash shows it: the backslash stays
 * single exactly when literals are standard.  The text is then split the
 * way the library's own escaping wrote it.
 */
bool literals_are_standard() noexcept {
    char probe[3];
    return PQescapeString(probe, "\\", 1) == 1;
}

}  // namespace

extern "C" int DRAVDBStatementComplete(int dbtype, const char *sql) {
    if (!sql) return -1;
    switch (dbtype) {
    case DRAVDB_SQLITE: return sqlite3_complete(sql) ? 1 : 0;
    case DRAVDB_PGSQL: return dravdb::pg_scan(sql, literals_are_standard()).complete ? 1 : 0;
    default: return -1;
    }
}
