// SPDX-License-Identifier: MIT
#include "engine.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include "pgserver.h"

namespace dravdb_test {

// Lets one test body run against both engines. An EngineContext states how an engine is expected
// to behave, calls_of() gives the matching function table, and login_for() says where to connect.
// EngineTest joins these: SetUp picks a login and opens db_, the helpers run SQL through it, and
// TearDown closes it. The ESCAPE clause is spelled out here because SQLite's LIKE has no escape
// character by default.
const EngineContext kSqliteEngine = {
    .name = "SQLite",
    .type = DRAVDB_SQLITE,
    .later_duplicate_name_wins = true,
    .empty_result_names_columns = false,
    .failed_statement_aborts_transaction = false,
    .failed_write_may_have_run = false,
    .keeps_invalid_utf8 = true,
    .blob_type = "BLOB",
    .like_ignores_ascii_case = true,
    .like_escape_clause = " ESCAPE '\\'",
    .like_pattern_limit = 50000,
    .log_source = "sqlite.cpp",
    .row_outside_reads_empty = false,
};

// Every true/false field is the opposite of SQLite's, so a test that ignores the context cannot
// suit both engines. The escape clause is empty because backslash is already PostgreSQL's default
// for LIKE.
const EngineContext kPgsqlEngine = {
    .name = "PostgreSQL",
    .type = DRAVDB_PGSQL,
    .later_duplicate_name_wins = false,
    .empty_result_names_columns = true,
    .failed_statement_aborts_transaction = true,
    .failed_write_may_have_run = true,
    .keeps_invalid_utf8 = false,
    .blob_type = "bytea",
    .like_ignores_ascii_case = false,
    .like_escape_clause = "",
    .like_pattern_limit = 0,
    .log_source = "pgsql.cpp",
    .row_outside_reads_empty = true,
};

// Each table is built on first use and then shared. Any type other than DRAVDB_SQLITE gets the
// PostgreSQL table.
const EngineCalls &calls_of(int type) {
    static const EngineCalls sqlite = [] {
        EngineCalls c = {
            .ops = {},  // filled below
            .prefix = "SQLITE",
            .num_fields = SQLITENumFields,
            .field_name = SQLITEFieldName,
            .by_index = SQLITEFetchFieldByIndex,
            .is_null = SQLITEFieldIsNull,
            .field_index = SQLITEFieldIndex,
            .expand_list = SQLITEEscapeStringEX3,
            .slot = []() -> void * { return gpSQLITEDBConnect; },
        };
        SQLITEInit(&c.ops);
        return c;
    }();
    static const EngineCalls pgsql = [] {
        EngineCalls c = {
            .ops = {},  // filled below
            .prefix = "PGSQL",
            .num_fields = PGSQLNumFields,
            .field_name = PGSQLFieldName,
            .by_index = PGSQLFetchFieldByIndex,
            .is_null = PGSQLFieldIsNull,
            .field_index = PGSQLFieldIndex,
            .expand_list = PGSQLEscapeStringEX3,
            .slot = []() -> void * { return gpPGSQLDBConnect; },
        };
        PGSQLInit(&c.ops);
        return c;
    }();
    return type == DRAVDB_SQLITE ? sqlite : pgsql;
}

char *expand_list(int type, const char *tmpl, ...) {
    va_list ap;
    va_start(ap, tmpl);
    char *s = calls_of(type).expand_list(tmpl, ap);
    va_end(ap);
    return s;
}

const std::vector<const EngineContext *> &all_engines() {
    static const std::vector<const EngineContext *> engines = {&kSqliteEngine, &kPgsqlEngine};
    return engines;
}

// GoogleTest accepts only letters, digits and underscores in these names, which an engine's name
// must therefore respect.
std::string engine_test_name(const testing::TestParamInfo<const EngineContext *> &info) { return info.param->name; }

// SQLite gets a database path from dir, while PostgreSQL logins all point at the one shared server
// and ignore dir.
Login login_for(const EngineContext &e, const TempDir &dir) {
    if (e.type == DRAVDB_SQLITE) return {"", "", "", dir.new_db()};
    auto &pg = PgServer::instance();
    return {pg.socket_dir(), pg.user(), pg.password(), pg.dbname()};
}

namespace {
void quiet(void *, const char *) {}
}  // namespace

void store_texts(DRAVDBHandle *db, const std::string &table, const std::vector<std::string> &values) {
    const bool sqlite = DRAVDBDatabaseTypeGet(db) == DRAVDB_SQLITE;
    // PostgreSQL notes a missing table on stderr; not worth a line here.
    PGconn *const pg = sqlite ? nullptr : static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db));
    // The previous processor is put back before the result is asserted, so a failed DROP does not
    // leave the connection silenced.
    PQnoticeProcessor noticed = pg ? PQsetNoticeProcessor(pg, quiet, nullptr) : nullptr;
    const int dropped = DRAVDBExecute(db, ("DROP TABLE IF EXISTS " + table).c_str(), nullptr);
    if (pg) PQsetNoticeProcessor(pg, noticed, nullptr);
    ASSERT_EQ(dropped, 0) << DRAVDBErrorGet(db);
    ASSERT_EQ(DRAVDBExecute(db, ("CREATE TABLE " + table + " (id INTEGER, v TEXT)").c_str(), nullptr), 0)
        << DRAVDBErrorGet(db);
    // SQLite also accepts $1 and $2, as named parameters numbered by first appearance, so one text
    // serves both engines.
    const std::string insert = "INSERT INTO " + table + " VALUES ($1, $2)";
    // Values are bound through the native libraries, so what is stored does not depend on the
    // escaping or binding of the library under test.
    if (sqlite) {
        auto *native = static_cast<sqlite3 *>(DRAVDBInternalDBHdlGet(db));
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(native, insert.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(native);
        // One transaction for all rows spares a commit per insert.
        ASSERT_EQ(sqlite3_exec(native, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
        for (std::size_t i = 0; i < values.size(); ++i) {
            sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i + 1));
            // The byte count is passed explicitly, and SQLITE_TRANSIENT makes SQLite take its own
            // copy.
            sqlite3_bind_text(st, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(native);
            // A stepped statement must be reset before it can be bound again for the next row.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        ASSERT_EQ(sqlite3_exec(native, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        const char *params[] = {id.c_str(), values[i].c_str()};
        // With no lengths given, parameters are text ending at their first NUL. The server infers
        // the types, so "1" becomes an INTEGER.
        PGresult *r = PQexecParams(pg, insert.c_str(), 2, nullptr, params, nullptr, nullptr, 0);
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
        PQclear(r);
    }
}

void EngineTest::SetUp() {
    if (engine().type == DRAVDB_PGSQL) PG_REQUIRE();
    login_ = login_for(engine(), dir_);
    db_ = connect();
    ASSERT_NE(db_, nullptr) << DRAVDBConnectErrorGet();
}

void EngineTest::TearDown() {
    // db_ is null when the connect in SetUp failed. A test that closes db_ itself must also null
    // it.
    if (db_) DRAVDBClose(db_);
    db_ = nullptr;
}

// Reuses the login chosen in SetUp, so a second connection reaches the same database.
DRAVDBHandle *EngineTest::connect() const { return login_.connect(); }

void EngineTest::exec(const std::string &sql) const { exec(db_, sql); }

void EngineTest::exec(DRAVDBHandle *db, const std::string &sql) const {
    ASSERT_EQ(DRAVDBExecute(db, sql.c_str(), nullptr), 0) << sql << ": " << DRAVDBErrorGet(db);
}

// A failed query is recorded as a test failure and yields an empty list. Otherwise the first field
// of each row is copied before the result is freed.
std::vector<std::string> EngineTest::column(const std::string &sql) const {
    std::vector<std::string> out;
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db_, sql.c_str(), &r) != 0) {
        ADD_FAILURE() << sql << ": " << DRAVDBErrorGet(db_);
        return out;
    }
    int row;
    while (DRAVDBFetchRow(r, &row) == 0) out.emplace_back(DRAVDBFetchFieldByIndex(r, row, 0));
    DRAVDBFreeResult(r);
    return out;
}

}  // namespace dravdb_test
