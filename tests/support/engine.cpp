#include "engine.h"

#include "pgserver.h"

namespace dravdb_test {

const EngineContext kSqliteEngine = {
    .name = "SQLite",
    .type = DRAVDB_SQLITE,
    .later_duplicate_name_wins = true,
    .empty_result_names_columns = false,
    .failed_statement_aborts_transaction = false,
    .failed_write_may_have_run = false,
    .keeps_invalid_utf8 = true,
    .blob_type = "BLOB",
};

const EngineContext kPgsqlEngine = {
    .name = "PostgreSQL",
    .type = DRAVDB_PGSQL,
    .later_duplicate_name_wins = false,
    .empty_result_names_columns = true,
    .failed_statement_aborts_transaction = true,
    .failed_write_may_have_run = true,
    .keeps_invalid_utf8 = false,
    .blob_type = "bytea",
};

const std::vector<const EngineContext *> &all_engines() {
    static const std::vector<const EngineContext *> engines = {&kSqliteEngine, &kPgsqlEngine};
    return engines;
}

std::string engine_test_name(const testing::TestParamInfo<const EngineContext *> &info) { return info.param->name; }

Login login_for(const EngineContext &e, const TempDir &dir) {
    if (e.type == DRAVDB_SQLITE) return {"", "", "", dir.new_db()};
    auto &pg = PgServer::instance();
    return {pg.socket_dir(), pg.user(), pg.password(), pg.dbname()};
}

void EngineTest::SetUp() {
    if (engine().type == DRAVDB_PGSQL) PG_REQUIRE();
    login_ = login_for(engine(), dir_);
    db_ = connect();
    ASSERT_NE(db_, nullptr) << DRAVDBConnectErrorGet();
}

void EngineTest::TearDown() {
    if (db_) DRAVDBClose(db_);
    db_ = nullptr;
}

DRAVDBHandle *EngineTest::connect() const {
    return DRAVDBConnect(login_.h(), login_.u(), login_.p(), login_.dbname.c_str());
}

void EngineTest::exec(const std::string &sql) const { exec(db_, sql); }

void EngineTest::exec(DRAVDBHandle *db, const std::string &sql) const {
    ASSERT_EQ(DRAVDBExecute(db, sql.c_str(), nullptr), 0) << sql << ": " << DRAVDBErrorGet(db);
}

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
