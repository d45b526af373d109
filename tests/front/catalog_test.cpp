// SPDX-License-Identifier: MIT
// The tables of a database and the columns of a table (DRAVDBTables,
// DRAVDBColumns) on a small schema: a table, a view, a composite primary
// key, a name in mixed case, one that finds nothing and one that tries to
// end the statement; then what only one engine has (SQLite's attached and
// temporary databases, PostgreSQL's search_path).
#include <string>
#include <vector>

#include "bound.h"
#include "engine.h"
#include "owned.h"

using namespace dravdb_test;

namespace {

// A result's rows, each field as its text or "NULL".
using Rows = std::vector<std::vector<std::string>>;

Rows rows_of(DRAVDBResult *r) {
    Rows out;
    for (int row = 0; row < DRAVDBNumRows(r); ++row) {
        std::vector<std::string> fields;
        for (int k = 0; k < DRAVDBNumFields(r); ++k) fields.push_back(field(r, row, k).value_or("NULL"));
        out.push_back(fields);
    }
    return out;
}

const std::vector<std::string> kTableColumns = {"schema", "name", "kind"};
const std::vector<std::string> kColumnColumns = {"position", "name",    "type",       "decltype",
                                                 "nullable", "default", "pk_position"};

std::vector<std::string> names_of(DRAVDBResult *r) {
    std::vector<std::string> out;
    for (int k = 0; k < DRAVDBNumFields(r); ++k) out.emplace_back(DRAVDBFieldName(r, k));
    return out;
}

class Catalog : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        drop();
        exec(sqlite() ? "CREATE TABLE member (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL DEFAULT 'anon', "
                        "score REAL, joined DATE)"
                      : "CREATE TABLE member (id integer PRIMARY KEY, name varchar(40) NOT NULL DEFAULT 'anon', "
                        "score real, joined date)");
        exec("CREATE TABLE pair (a integer, b text, note text, PRIMARY KEY (b, a))");
        exec("CREATE VIEW named AS SELECT id, name FROM member");
        exec("CREATE TABLE Visits (at integer)");
        exec("CREATE TABLE \"Quoted\" (q integer)");
    }
    void TearDown() override {
        if (db_) drop();
        EngineTest::TearDown();
    }
    void drop() {
        for (const char *sql : {"DROP VIEW IF EXISTS named", "DROP TABLE IF EXISTS member", "DROP TABLE IF EXISTS pair",
                                "DROP TABLE IF EXISTS visits", "DROP TABLE IF EXISTS \"Quoted\""})
            DRAVDBExecute(db_, sql, nullptr);
    }
    Rows tables() {
        Res r;
        EXPECT_EQ(DRAVDBTables(db_, r.out()), 0) << DRAVDBErrorGet(db_);
        EXPECT_EQ(names_of(r.get()), kTableColumns);
        return rows_of(r.get());
    }
    Rows columns(const char *table) {
        Res r;
        EXPECT_EQ(DRAVDBColumns(db_, table, r.out()), 0) << DRAVDBErrorGet(db_);
        EXPECT_EQ(names_of(r.get()), kColumnColumns) << table;
        return rows_of(r.get());
    }
    // The rows of tables() in the schema, as name and kind.
    Rows tables_in(const std::string &schema) {
        Rows out;
        for (const auto &t : tables())
            if (t[0] == schema) out.push_back({t[1], t[2]});
        return out;
    }
    std::string main_schema() const { return sqlite() ? "main" : "public"; }
};

}  // namespace

TEST_P(Catalog, TablesAndViewsOfTheSchemasByName) {
    // Other suites' tables may share the PostgreSQL database: only this
    // suite's are looked at there.
    Rows ours;
    for (const auto &t : tables_in(main_schema()))
        if (t[0] == "member" || t[0] == "pair" || t[0] == "named" || t[0] == "visits" || t[0] == "Visits" ||
            t[0] == "Quoted")
            ours.push_back(t);
    // By name as bytes; PostgreSQL took Visits as visits.
    const Rows want =
        sqlite()
            ? Rows{{"Quoted", "table"}, {"Visits", "table"}, {"member", "table"}, {"named", "view"}, {"pair", "table"}}
            : Rows{{"Quoted", "table"}, {"member", "table"}, {"named", "view"}, {"pair", "table"}, {"visits", "table"}};
    EXPECT_EQ(ours, want);
    if (sqlite()) {
        EXPECT_EQ(tables(), (Rows{{"main", "Quoted", "table"},
                                  {"main", "Visits", "table"},
                                  {"main", "member", "table"},
                                  {"main", "named", "view"},
                                  {"main", "pair", "table"}}))
            << "the engine's own tables are not among them";
    }
}

TEST_P(Catalog, ColumnsOfATableAViewAndACompositeKey) {
    const std::string i = std::to_string(DRAVDB_VALUE_INTEGER), t = std::to_string(DRAVDB_VALUE_TEXT),
                      r = std::to_string(DRAVDB_VALUE_REAL), d = std::to_string(DRAVDB_VALUE_DATE);
    EXPECT_EQ(columns("member"),
              sqlite() ? (Rows{{"1", "id", i, "INTEGER", "1", "NULL", "1"},
                               {"2", "name", t, "VARCHAR(40)", "0", "'anon'", "0"},
                               {"3", "score", r, "REAL", "1", "NULL", "0"},
                               {"4", "joined", d, "DATE", "1", "NULL", "0"}})
                       : (Rows{{"1", "id", i, "integer", "0", "NULL", "1"},
                               {"2", "name", t, "character varying(40)", "0", "'anon'::character varying", "0"},
                               {"3", "score", r, "real", "1", "NULL", "0"},
                               {"4", "joined", d, "date", "1", "NULL", "0"}}));
    // The key's columns in the key's order, which is not the table's.
    // (SQLite writes its own type names in capitals.)
    EXPECT_EQ(columns("pair"), sqlite() ? (Rows{{"1", "a", i, "INTEGER", "1", "NULL", "2"},
                                                {"2", "b", t, "TEXT", "1", "NULL", "1"},
                                                {"3", "note", t, "TEXT", "1", "NULL", "0"}})
                                        : (Rows{{"1", "a", i, "integer", "0", "NULL", "2"},
                                                {"2", "b", t, "text", "0", "NULL", "1"},
                                                {"3", "note", t, "text", "1", "NULL", "0"}}));
    const Rows view = columns("named");
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(view[0][1], "id");
    EXPECT_EQ(view[1][1], "name");
    EXPECT_EQ(view[1][2], t);
    EXPECT_EQ(view[1][6], "0") << "a view has no primary key";

    // The name as the engine finds it written unquoted: SQLite ignores the
    // case of its letters, PostgreSQL folds them to lower case, so that a
    // name made in capitals within quotes is found only on SQLite.
    EXPECT_EQ(columns("VISITS").size(), 1u);
    EXPECT_EQ(columns("Quoted").size(), sqlite() ? 1u : 0u);
    EXPECT_EQ(columns("quoted").size(), sqlite() ? 1u : 0u);
    // A name that finds nothing, and one that tries to end the statement:
    // no rows, and nothing of it runs.
    EXPECT_TRUE(columns("no_such_table").empty());
    EXPECT_TRUE(columns("member'; DROP TABLE pair; --").empty());
    EXPECT_TRUE(columns("member\" ; DROP TABLE pair; --").empty());
    EXPECT_TRUE(columns("").empty());
    EXPECT_EQ(columns("pair").size(), 3u);

    // The result's own columns are typed as every result's are.
    Res res;
    ASSERT_EQ(DRAVDBColumns(db_, "member", res.out()), 0);
    EXPECT_EQ(DRAVDBFieldType(res.get(), 0), DRAVDB_VALUE_INTEGER);
    EXPECT_EQ(DRAVDBFieldType(res.get(), 2), DRAVDB_VALUE_INTEGER);
    EXPECT_EQ(DRAVDBFieldType(res.get(), 3), DRAVDB_VALUE_TEXT);

    // NULL arguments.
    DRAVDBResult *untouched = reinterpret_cast<DRAVDBResult *>(&res);
    DRAVDBResult *out = untouched;
    EXPECT_EQ(DRAVDBColumns(db_, nullptr, &out), -1);
    EXPECT_EQ(DRAVDBColumns(nullptr, "member", &out), -1);
    EXPECT_EQ(DRAVDBTables(nullptr, &out), -1);
    EXPECT_EQ(out, untouched);
    EXPECT_EQ(DRAVDBColumns(db_, "member", nullptr), -1);
    EXPECT_EQ(DRAVDBTables(db_, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Catalog, testing::ValuesIn(all_engines()), engine_test_name);

// ---- SQLite: main, the attached databases, temp ---------------------------------

using SqliteCatalog = Catalog;

TEST_P(SqliteCatalog, AttachedDatabasesFollowMainAndTempIsSearchedFirst) {
    const std::string other = dir_.new_db("other.db");
    exec("ATTACH DATABASE '" + other + "' AS aux");
    exec("CREATE TABLE aux.extra (k BLOB, j JSON, n NUMERIC(5, 2) DEFAULT 0)");
    exec("CREATE TABLE aux.member (only_in_aux integer)");
    exec("CREATE TEMP TABLE scratch (s TEXT)");
    const Rows aux = tables_in("aux");
    EXPECT_EQ(aux, (Rows{{"extra", "table"}, {"member", "table"}}));
    EXPECT_EQ(tables().back(), (std::vector<std::string>{"aux", "member", "table"})) << "main's tables come first";
    EXPECT_TRUE(tables_in("temp").empty());
    // A name is looked up in temp, main, then the attached databases.
    const std::string blob = std::to_string(DRAVDB_VALUE_BLOB), other_type = std::to_string(DRAVDB_VALUE_OTHER),
                      numeric = std::to_string(DRAVDB_VALUE_NUMERIC);
    EXPECT_EQ(columns("EXTRA"), (Rows{{"1", "k", blob, "BLOB", "1", "NULL", "0"},
                                      {"2", "j", other_type, "JSON", "1", "NULL", "0"},
                                      {"3", "n", numeric, "NUMERIC(5, 2)", "1", "0", "0"}}));
    EXPECT_EQ(columns("member").size(), 4u) << "main's member, not aux's";
    EXPECT_EQ(columns("scratch").size(), 1u);
    exec("CREATE TEMP TABLE member (in_temp integer)");
    EXPECT_EQ(columns("member").at(0).at(1), "in_temp");
    exec("DROP TABLE temp.member");
    exec("DETACH DATABASE aux");
    EXPECT_TRUE(columns("extra").empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteCatalog, testing::Values(&kSqliteEngine), engine_test_name);

// ---- PostgreSQL: the search_path -------------------------------------------------

using PgCatalog = Catalog;

TEST_P(PgCatalog, TheSearchPathDecidesWhatIsListedAndFound) {
    exec("DROP SCHEMA IF EXISTS catalog_other CASCADE");
    exec("CREATE SCHEMA catalog_other");
    exec("CREATE TABLE catalog_other.hidden (h integer)");
    exec("CREATE TABLE catalog_other.member (in_other integer)");
    exec("CREATE MATERIALIZED VIEW catalog_other.frozen AS SELECT 1 AS one");
    EXPECT_TRUE(tables_in("catalog_other").empty()) << "not on the search_path";
    EXPECT_TRUE(columns("hidden").empty());
    exec("SET search_path = public, catalog_other");
    EXPECT_EQ(tables_in("catalog_other"), (Rows{{"frozen", "view"}, {"hidden", "table"}, {"member", "table"}}));
    const Rows all = tables();
    std::size_t first_other = all.size(), last_public = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (all[k][0] == "public") last_public = k;
        if (all[k][0] == "catalog_other" && first_other == all.size()) first_other = k;
    }
    EXPECT_LT(last_public, first_other) << "in the search_path's order";
    EXPECT_EQ(columns("hidden").size(), 1u);
    EXPECT_EQ(columns("member").size(), 4u) << "public's member comes first";
    exec("SET search_path = catalog_other, public");
    EXPECT_EQ(columns("member").at(0).at(1), "in_other");
    // The server's own schema is searched, but not listed.
    EXPECT_FALSE(columns("pg_class").empty());
    EXPECT_TRUE(tables_in("pg_catalog").empty());
    // A temporary table is searched first.
    exec("CREATE TEMP TABLE member (in_temp integer)");
    EXPECT_EQ(columns("member").at(0).at(1), "in_temp");
    // A domain column is OTHER here, as its type is the domain's (made in
    // the schema, the first of the path now).
    exec("CREATE DOMAIN catalog_positive AS integer CHECK (VALUE > 0)");
    exec("CREATE TABLE catalog_other.typed (p catalog_positive, a integer[])");
    EXPECT_EQ(columns("typed"),
              (Rows{{"1", "p", std::to_string(DRAVDB_VALUE_OTHER), "catalog_positive", "1", "NULL", "0"},
                    {"2", "a", std::to_string(DRAVDB_VALUE_ARRAY), "integer[]", "1", "NULL", "0"}}));
    exec("RESET search_path");
    exec("DROP TABLE pg_temp.member");
    exec("DROP SCHEMA catalog_other CASCADE");
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PgCatalog, testing::Values(&kPgsqlEngine), engine_test_name);
