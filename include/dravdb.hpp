/* SPDX-License-Identifier: MIT */
/*
 * dravdb.hpp: the C++ face of dravdb, header-only, over the C calls of
 * dravdb.h.  It adds ownership (RAII handles), exceptions, typed reads,
 * bound arguments whose number is checked against a literal statement's
 * placeholders when the program is compiled (by the library's own lexer,
 * dravdb_lexer.hpp), and parameter templates whose tags are checked
 * against their arguments likewise.  Every rule of the library (which
 * column a name finds, how a value is written into SQL, what of a
 * connection string may be shown) is the C calls' own.  Exceptions are
 * thrown here, in the caller's code; none passes through the library.
 *
 *     dravdb::Database db("/srv/app.db");
 *     dravdb::Transaction tx(db);
 *     db.query("INSERT INTO member VALUES ($1, $2)", 7, name);
 *     tx.commit();
 *     for (auto row : db.query("SELECT id, name FROM member WHERE id > $1", 0))
 *         std::cout << row.get<std::int64_t>("id") << ' ' << row.get("name").value_or("NULL") << '\n';
 *
 * Requires C++20.  Handles follow the C rules: one thread at a time per
 * connection, and the persistent handle is shared by the whole process.
 *
 * This is the header to include.  The layer is written one concept to a
 * header under dravdb/, each of which compiles on its own:
 *
 *   dravdb/error.hpp      Error, the one exception
 *   dravdb/checks.hpp     Template and Sql: text checked at compile time;
 *                         runtime_template(), runtime_sql(), unescaped()
 *   dravdb/result.hpp     Result, Row, ColumnName
 *   dravdb/values.hpp     ValueType, Numeric, Timestamp: what a field
 *                         reads as beyond text and numbers
 *   dravdb/statement.hpp  Statement, TypedStatement, Stream
 *   dravdb/batch.hpp      Batch, statements run together
 *   dravdb/database.hpp   Database, Transaction, Login, Engine, expand()
 *   dravdb/pool.hpp       Pool and its leases
 *   dravdb/notify.hpp     Notification; the holder of a notice handler
 *   dravdb/log.hpp        set_log_handler(), LogHandler: the log lines
 *   dravdb/bulk.hpp       BulkLoad, rows loaded all or none
 *   dravdb/traits.hpp     which C++ types stand for which values (detail)
 *   dravdb/config.hpp     the C++20 that all of them need
 */
#ifndef DRAVDB_HPP
#define DRAVDB_HPP

#include "dravdb/config.hpp"
#include "dravdb/error.hpp"
#include "dravdb/checks.hpp"
#include "dravdb/values.hpp"
#include "dravdb/result.hpp"
#include "dravdb/statement.hpp"
#include "dravdb/batch.hpp"
#include "dravdb/database.hpp"
#include "dravdb/pool.hpp"
#include "dravdb/bulk.hpp"
#include "dravdb/notify.hpp"
#include "dravdb/log.hpp"

#endif /* DRAVDB_HPP */
