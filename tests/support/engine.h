// SPDX-License-Identifier: MIT
// One engine context for every suite that runs one test body on both
// engines: the engine's name and database type, how a test connects, and
// the few ways in which the engines answer differently.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "dravdb.h"
#include "tempdir.h"

namespace dravdb_test {

struct EngineContext {
    const char *name;  // for test names: "SQLite", "PostgreSQL"
    int type;          // DRAVDB_SQLITE or DRAVDB_PGSQL

    // How the engines differ where a shared body must know.
    bool later_duplicate_name_wins;            // by-name reads: SQLite the last of equal names, PostgreSQL the first
    bool empty_result_names_columns;           // DRAVDBExecute's empty result: PostgreSQL names its columns, SQLite not
    bool failed_statement_aborts_transaction;  // PostgreSQL: only a rollback ends it
    bool failed_write_may_have_run;            // PostgreSQL: memory ran out while libpq read the answer
    bool keeps_invalid_utf8;                   // SQLite stores any bytes; a UTF8 PostgreSQL refuses them
    const char *blob_type;                     // the column type for binary values

    // LIKE: SQLite ignores the case of ASCII letters, PostgreSQL does not.
    bool like_ignores_ascii_case;
    // What follows a LIKE pattern so that a backslash escapes in it: SQLite
    // has no escape character unless told, PostgreSQL's is the backslash.
    const char *like_escape_clause;
    // The longest LIKE pattern the engine takes, in bytes (0: no limit);
    // SQLite refuses longer ones with "LIKE or GLOB pattern too complex".
    std::size_t like_pattern_limit;
    // The source file whose name starts the engine's log lines.
    const char *log_source;
    // A by-name read of a row outside the result: "" on PostgreSQL, NULL on
    // SQLite.
    bool row_outside_reads_empty;
};

// The engine's own calls, beside the uniform DRAVDB ones: its 23-slot
// table, the calls the table has no entry for, and its persistent slot.
// For the tests of the backends themselves and the sweeps of their calls.
struct EngineCalls {
    DRAVDBBackendOps ops;  // as SQLITEInit or PGSQLInit fill it
    const char *prefix;    // of the calls' names: "SQLITE", "PGSQL"
    int (*num_fields)(void *res);
    const char *(*field_name)(void *res, int column);
    const char *(*by_index)(void *res, int row, int column);
    int (*is_null)(void *res, int row, int column);
    int (*field_index)(void *res, const char *name);
    char *(*expand_list)(const char *tmpl, va_list ap);  // the template expander over a list
    void *(*slot)();                                     // the persistent connection, or NULL
};
const EngineCalls &calls_of(int type);

// The engine's template expander on a list started here.
char *expand_list(int type, const char *tmpl, ...);

// Test parameters show as the engine's name.
inline void PrintTo(const EngineContext *e, std::ostream *os) { *os << e->name; }

extern const EngineContext kSqliteEngine;
extern const EngineContext kPgsqlEngine;

// Both engines, for INSTANTIATE_TEST_SUITE_P(..., testing::ValuesIn(all_engines()), engine_test_name).
const std::vector<const EngineContext *> &all_engines();
std::string engine_test_name(const testing::TestParamInfo<const EngineContext *> &info);

// The connection arguments of one database: host, user, password (an
// empty one is a null pointer) and the database name: an SQLite file
// path, or a database of the test server.
struct Login {
    std::string host, user, password, dbname;
    const char *h() const { return host.empty() ? nullptr : host.c_str(); }
    const char *u() const { return user.empty() ? nullptr : user.c_str(); }
    const char *p() const { return password.empty() ? nullptr : password.c_str(); }
    const char *d() const { return dbname.c_str(); }
    DRAVDBHandle *connect() const { return DRAVDBConnect(h(), u(), p(), d()); }
    DRAVDBHandle *pconnect() const { return DRAVDBPConnect(h(), u(), p(), d()); }
};
// The login of a fresh database of the engine: a new SQLite file in dir,
// or the test server's database.
Login login_for(const EngineContext &e, const TempDir &dir);

// Makes table (id INTEGER, v TEXT) afresh on db and stores values[i] with
// id i + 1, bound through the engine's own handle, so that the rows do not
// depend on the escaping under test.  Fails the test when the engine
// refuses a value.
void store_texts(DRAVDBHandle *db, const std::string &table, const std::vector<std::string> &values);

// A fixture with one open connection of the engine under test (closed at
// the end) and helpers that fail the test when a statement fails.
class EngineTest : public testing::TestWithParam<const EngineContext *> {
protected:
    void SetUp() override;
    void TearDown() override;

    const EngineContext &engine() const { return *GetParam(); }
    bool sqlite() const { return engine().type == DRAVDB_SQLITE; }
    const EngineCalls &calls() const { return calls_of(engine().type); }
    DRAVDBHandle *connect() const;
    void exec(const std::string &sql) const;
    void exec(DRAVDBHandle *db, const std::string &sql) const;
    // The first column of every row of sql, "" for NULL.
    std::vector<std::string> column(const std::string &sql) const;

    TempDir dir_;
    Login login_;
    DRAVDBHandle *db_ = nullptr;
};

}  // namespace dravdb_test
