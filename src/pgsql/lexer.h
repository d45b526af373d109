/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL lexer and scan, for the library's own callers (the check
 * of a text's placeholders and statements, the test whether a text ends a
 * statement).  They live in the public dravdb_lexer.hpp, which dravdb.hpp
 * runs over literal statements at compile time: one rule for both.
 */
#ifndef DRAVDB_PGSQL_LEXER_H
#define DRAVDB_PGSQL_LEXER_H

#include "dravdb_lexer.hpp"

namespace dravdb {

using sql::pg_scan;
using sql::PgLexer;
using sql::PgScan;
using sql::PgToken;
using sql::PgTokenKind;

}  // namespace dravdb

#endif
