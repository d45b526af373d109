// SPDX-License-Identifier: MIT
// The type of a column's values (DRAVDBFieldType): a table of declared
// types and expressions per engine, read through every kind of result,
// with rows and without; then what each engine decides on its own (SQLite
// by the first row and the statement whose columns a text's result has,
// PostgreSQL by its built-in types, checked against the server's catalog).
#include <libpq-fe.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "bound.h"
#include "engine.h"
#include "owned.h"
#include "pgsql/types.h"

using namespace dravdb_test;

namespace {

// One column: declared in a table (declared) or an expression of the
// SELECT (declared empty), the value its row holds, and its type.
struct Typed {
    const char *declared;
    const char *value;  // SQL text
    int type;
    int type_without_rows;  // the same column of a result without rows
};

constexpr int kNone = -2;  // an SQLite result of DRAVDBExecute without rows has no columns

const std::vector<Typed> &sqlite_cases() {
    static const std::vector<Typed> cases = {
        {"BOOLEAN", "1", DRAVDB_VALUE_BOOLEAN, DRAVDB_VALUE_BOOLEAN},
        {"timestamp", "'2024-03-05 10:00:00'", DRAVDB_VALUE_TIMESTAMP, DRAVDB_VALUE_TIMESTAMP},
        {"DATETIME", "'2024-03-05 10:00:00'", DRAVDB_VALUE_TIMESTAMP, DRAVDB_VALUE_TIMESTAMP},
        {"TIMESTAMP WITH TIME ZONE", "'x'", DRAVDB_VALUE_TIMESTAMP, DRAVDB_VALUE_TIMESTAMP},
        {"DATE", "'2024-03-05'", DRAVDB_VALUE_DATE, DRAVDB_VALUE_DATE},
        {"Time", "'10:00'", DRAVDB_VALUE_TIME, DRAVDB_VALUE_TIME},
        {"INTEGER", "7", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"unsigned big int", "'text in an integer column'", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"VARCHAR(20)", "'v'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"CLOB", "'c'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"text", "12", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"BLOB", "x'00'", DRAVDB_VALUE_BLOB, DRAVDB_VALUE_BLOB},
        {"REAL", "1.5", DRAVDB_VALUE_REAL, DRAVDB_VALUE_REAL},
        {"FLOAT", "2", DRAVDB_VALUE_REAL, DRAVDB_VALUE_REAL},
        {"DOUBLE PRECISION", "0.25", DRAVDB_VALUE_REAL, DRAVDB_VALUE_REAL},
        {"NUMERIC(10,2)", "3.70", DRAVDB_VALUE_NUMERIC, DRAVDB_VALUE_NUMERIC},
        {"decimal", "1", DRAVDB_VALUE_NUMERIC, DRAVDB_VALUE_NUMERIC},
        // No rule names these: the value in the first row decides.
        {"JSON", "'{\"a\": 1}'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_NULL},
        {"UUID", "4.5", DRAVDB_VALUE_REAL, DRAVDB_VALUE_NULL},
        {"", "5", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_NULL},
        {"", "x'0102'", DRAVDB_VALUE_BLOB, DRAVDB_VALUE_NULL},
        {"", "NULL", DRAVDB_VALUE_NULL, DRAVDB_VALUE_NULL},
    };
    return cases;
}

const std::vector<Typed> &pgsql_cases() {
    static const std::vector<Typed> cases = {
        {"smallint", "1", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"integer", "2", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"bigint", "3", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"real", "1.5", DRAVDB_VALUE_REAL, DRAVDB_VALUE_REAL},
        {"double precision", "2.5", DRAVDB_VALUE_REAL, DRAVDB_VALUE_REAL},
        {"numeric(10,2)", "3.70", DRAVDB_VALUE_NUMERIC, DRAVDB_VALUE_NUMERIC},
        {"text", "'t'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"varchar(20)", "'v'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"char(3)", "'c'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"name", "'n'", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},
        {"bytea", "'\\x00'", DRAVDB_VALUE_BLOB, DRAVDB_VALUE_BLOB},
        {"boolean", "true", DRAVDB_VALUE_BOOLEAN, DRAVDB_VALUE_BOOLEAN},
        {"date", "'2024-03-05'", DRAVDB_VALUE_DATE, DRAVDB_VALUE_DATE},
        {"time", "'10:00'", DRAVDB_VALUE_TIME, DRAVDB_VALUE_TIME},
        {"time with time zone", "'10:00+02'", DRAVDB_VALUE_TIME, DRAVDB_VALUE_TIME},
        {"timestamp", "'2024-03-05 10:00'", DRAVDB_VALUE_TIMESTAMP, DRAVDB_VALUE_TIMESTAMP},
        {"timestamptz", "'2024-03-05 10:00+00'", DRAVDB_VALUE_TIMESTAMPTZ, DRAVDB_VALUE_TIMESTAMPTZ},
        {"interval", "'1 day'", DRAVDB_VALUE_INTERVAL, DRAVDB_VALUE_INTERVAL},
        {"json", "'{}'", DRAVDB_VALUE_JSON, DRAVDB_VALUE_JSON},
        {"jsonb", "'[]'", DRAVDB_VALUE_JSON, DRAVDB_VALUE_JSON},
        {"uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", DRAVDB_VALUE_UUID, DRAVDB_VALUE_UUID},
        {"integer[]", "'{1,2}'", DRAVDB_VALUE_ARRAY, DRAVDB_VALUE_ARRAY},
        {"text[]", "'{a,NULL}'", DRAVDB_VALUE_ARRAY, DRAVDB_VALUE_ARRAY},
        {"typed_enum", "'b'", DRAVDB_VALUE_OTHER, DRAVDB_VALUE_OTHER},
        // The server describes a domain by its base type.
        {"typed_domain", "4", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"inet", "'127.0.0.1'", DRAVDB_VALUE_OTHER, DRAVDB_VALUE_OTHER},
        {"\"char\"", "'x'", DRAVDB_VALUE_OTHER, DRAVDB_VALUE_OTHER},
        {"", "7", DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER},
        {"", "1.5", DRAVDB_VALUE_NUMERIC, DRAVDB_VALUE_NUMERIC},
        {"", "now()", DRAVDB_VALUE_TIMESTAMPTZ, DRAVDB_VALUE_TIMESTAMPTZ},
        {"", "ARRAY[1, 2]", DRAVDB_VALUE_ARRAY, DRAVDB_VALUE_ARRAY},
        {"", "NULL", DRAVDB_VALUE_TEXT, DRAVDB_VALUE_TEXT},  // an unknown literal is sent as text
        {"", "ROW(1, 2)", DRAVDB_VALUE_OTHER, DRAVDB_VALUE_OTHER},
    };
    return cases;
}

// The kinds of result, each made from one SELECT text.
enum class Kind { kExecute, kSelectLimit, kParams, kPrepared, kStream };
constexpr Kind kKinds[] = {Kind::kExecute, Kind::kSelectLimit, Kind::kParams, Kind::kPrepared, Kind::kStream};
const char *kind_name(Kind k) {
    switch (k) {
    case Kind::kExecute: return "DRAVDBExecute";
    case Kind::kSelectLimit: return "DRAVDBSelectLimit";
    case Kind::kParams: return "DRAVDBExecuteParams";
    case Kind::kPrepared: return "DRAVDBStatementExecute";
    case Kind::kStream: return "DRAVDBExecuteStream";
    }
    return "?";
}

class Types : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        if (!sqlite()) {
            exec("DROP TABLE IF EXISTS typed");
            exec("DROP TYPE IF EXISTS typed_enum");
            exec("DROP DOMAIN IF EXISTS typed_domain");
            exec("CREATE TYPE typed_enum AS ENUM ('a', 'b')");
            exec("CREATE DOMAIN typed_domain AS integer CHECK (VALUE > 0)");
        }
    }
    void TearDown() override {
        if (db_ && !sqlite()) {
            DRAVDBExecute(db_, "DROP TABLE IF EXISTS typed", nullptr);
            DRAVDBExecute(db_, "DROP TYPE IF EXISTS typed_enum", nullptr);
            DRAVDBExecute(db_, "DROP DOMAIN IF EXISTS typed_domain", nullptr);
        }
        EngineTest::TearDown();
    }
    const std::vector<Typed> &cases() const { return sqlite() ? sqlite_cases() : pgsql_cases(); }

    Res make(Kind kind, const std::string &sql) {
        DRAVDBResult *r = nullptr;
        int rc = -1;
        switch (kind) {
        case Kind::kExecute: rc = DRAVDBExecute(db_, sql.c_str(), &r); break;
        case Kind::kSelectLimit: rc = DRAVDBSelectLimit(db_, sql.c_str(), 10, -1, &r); break;
        case Kind::kParams: rc = DRAVDBExecuteParams(db_, sql.c_str(), 0, nullptr, nullptr, &r); break;
        case Kind::kPrepared: {
            Stmt st(DRAVDBPrepare(db_, sql.c_str()));
            if (st) rc = DRAVDBStatementExecute(st.get(), 0, nullptr, nullptr, &r);
            break;
        }
        case Kind::kStream: rc = DRAVDBExecuteStream(db_, sql.c_str(), 0, nullptr, nullptr, &r); break;
        }
        EXPECT_EQ(rc, 0) << kind_name(kind) << ": " << sql << ": " << DRAVDBErrorGet(db_);
        return Res(r);
    }
};

}  // namespace

TEST_P(Types, EachColumnHasTheTypeOfItsDeclarationOrValueInEveryKindOfResult) {
    // One table of the declared columns, one row; the expressions beside
    // them in the SELECT.
    std::string create = "CREATE TABLE typed (", insert = "INSERT INTO typed VALUES (", select = "SELECT ";
    int declared = 0;
    for (std::size_t k = 0; k < cases().size(); ++k) {
        const Typed &c = cases()[k];
        const std::string name = "c" + std::to_string(k);
        if (*c.declared) {
            create += (declared ? ", " : "") + name + " " + c.declared;
            insert += (declared ? ", " : "") + std::string(c.value);
            ++declared;
        }
        select += (k ? ", " : "") + (*c.declared ? name : std::string(c.value) + " AS " + name);
    }
    exec(create + ")");
    exec(insert + ")");
    select += " FROM typed";
    const int n = static_cast<int>(cases().size());
    for (const bool rows : {true, false}) {
        for (Kind kind : kKinds) {
            SCOPED_TRACE(std::string(kind_name(kind)) + (rows ? "" : ", without rows"));
            Res r = make(kind, rows ? select : select + " WHERE 1 = 0");
            ASSERT_TRUE(r);
            const bool columnless = !rows && sqlite() && (kind == Kind::kExecute || kind == Kind::kSelectLimit);
            ASSERT_EQ(DRAVDBNumFields(r.get()), columnless ? 0 : n);
            for (int k = 0; k < n; ++k) {
                const Typed &c = cases()[static_cast<std::size_t>(k)];
                const int want = columnless ? -1 : rows ? c.type : c.type_without_rows;
                EXPECT_EQ(DRAVDBFieldType(r.get(), k), want) << (*c.declared ? c.declared : c.value);
            }
            EXPECT_EQ(DRAVDBFieldType(r.get(), -1), -1);
            EXPECT_EQ(DRAVDBFieldType(r.get(), n), -1);
            // A stream tells its types before the first row, and keeps them.
            int row;
            if (kind == Kind::kStream && rows) {
                ASSERT_EQ(DRAVDBFetchRow(r.get(), &row), 0);
                EXPECT_EQ(DRAVDBFieldType(r.get(), 0), cases()[0].type);
                EXPECT_EQ(DRAVDBFetchRow(r.get(), &row), -1);
                EXPECT_EQ(DRAVDBFieldType(r.get(), 0), cases()[0].type);
            }
        }
    }
    EXPECT_EQ(DRAVDBFieldType(nullptr, 0), -1);
    // A statement without columns has none to type.
    Res none = make(Kind::kExecute, "UPDATE typed SET c0 = c0");
    EXPECT_EQ(DRAVDBFieldType(none.get(), 0), -1);
}

TEST_P(Types, DoublesReadAsTheEngineHoldsThemWhileTheTextsStay) {
    const double sum = 0.1 + 0.2, third = 1.0 / 3;  // neither has a 15-digit text that reads back as itself
    const std::string select =
        "SELECT CAST(0.1 AS DOUBLE PRECISION) + CAST(0.2 AS DOUBLE PRECISION) AS s, "
        "CAST(1 AS DOUBLE PRECISION) / 3 AS t, '-2.5e3' AS x, 7 AS i, 'Infinity' AS inf, 'nan' AS nan, "
        "'1.5 ' AS blank, 'one' AS word, NULL AS n, '1e999' AS far";
    for (Kind kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        Res r = make(kind, select);
        int row = 0;
        if (kind == Kind::kStream) {
            ASSERT_EQ(DRAVDBFetchRow(r.get(), &row), 0);
        }
        // SQLite's tables of DRAVDBExecute and DRAVDBSelectLimit are
        // sqlite3_get_table's: there a REAL is its 15-digit text.
        const bool texts_only = sqlite() && (kind == Kind::kExecute || kind == Kind::kSelectLimit);
        double v = -1;
        ASSERT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 0, &v), 0);
        EXPECT_EQ(v, texts_only ? 0.3 : sum);
        ASSERT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 1, &v), 0);
        EXPECT_EQ(v, texts_only ? 0.333333333333333 : third);
        if (sqlite()) {
            EXPECT_STREQ(DRAVDBFetchFieldByIndex(r.get(), row, 0), "0.3") << "the text is the engine's";
            EXPECT_STREQ(DRAVDBFetchField(r.get(), row, "t"), "0.333333333333333");
        }
        ASSERT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 2, &v), 0);
        EXPECT_EQ(v, -2500.0);
        ASSERT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 3, &v), 0);
        EXPECT_EQ(v, 7.0);
        ASSERT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 4, &v), 0);
        EXPECT_EQ(v, std::numeric_limits<double>::infinity());
        ASSERT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 5, &v), 0);
        EXPECT_TRUE(std::isnan(v));
        // No number, NULL, beyond a double, outside the result: -1, the
        // value untouched.
        for (int column : {6, 7, 8, 9, 10, -1}) {
            v = 42;
            EXPECT_EQ(DRAVDBFetchFieldDouble(r.get(), row, column, &v), -1) << column;
            EXPECT_EQ(v, 42) << column;
        }
        EXPECT_EQ(DRAVDBFetchFieldDouble(r.get(), row + 1, 0, &v), -1);
        EXPECT_EQ(DRAVDBFetchFieldDouble(r.get(), row, 0, nullptr), -1);
    }
    double v = 0;
    EXPECT_EQ(DRAVDBFetchFieldDouble(nullptr, 0, 0, &v), -1);
    // A stored REAL reads whole too; binary bytes are read whole, NULs
    // included.
    exec(std::string("CREATE TABLE typed (r DOUBLE PRECISION, b ") + engine().blob_type + ")");
    const char *values[] = {"0.30000000000000004", "1\0"};
    const int lengths[] = {-1, 2};
    ASSERT_EQ(DRAVDBExecuteParams(db_, "INSERT INTO typed VALUES ($1, $2)", 2, values, lengths, nullptr), 0)
        << DRAVDBErrorGet(db_);
    Res stored = make(Kind::kParams, "SELECT r, b FROM typed");
    ASSERT_EQ(DRAVDBFetchFieldDouble(stored.get(), 0, 0, &v), 0);
    EXPECT_EQ(v, sum);
    EXPECT_EQ(DRAVDBFetchFieldDouble(stored.get(), 0, 1, &v), -1) << "1 and a NUL is no number";
}

INSTANTIATE_TEST_SUITE_P(Engines, Types, testing::ValuesIn(all_engines()), engine_test_name);

// ---- SQLite: a value type per value -------------------------------------------

using SqliteTypes = Types;

TEST_P(SqliteTypes, TheFirstRowAndTheStatementWhoseColumnsTheResultHasDecide) {
    exec("CREATE TABLE j (k INTEGER, v JSON)");
    exec("INSERT INTO j VALUES (1, NULL), (2, 5), (3, 'x')");
    struct {
        const char *sql;
        std::vector<int> types;
    } const cases[] = {
        // The first row's value decides a column no rule names.
        {"SELECT v FROM j ORDER BY k", {DRAVDB_VALUE_NULL}},
        {"SELECT v FROM j ORDER BY k DESC", {DRAVDB_VALUE_TEXT}},
        {"SELECT v FROM j WHERE k > 1 ORDER BY k", {DRAVDB_VALUE_INTEGER}},
        // A text of several statements: the rows join the columns of the
        // first statement that gave a row, and so do the types.
        {"SELECT k, v FROM j WHERE k = 2; SELECT 'a', 1.5", {DRAVDB_VALUE_INTEGER, DRAVDB_VALUE_INTEGER}},
        {"SELECT k, v FROM j WHERE k > 9; SELECT 'a', 1.5", {DRAVDB_VALUE_TEXT, DRAVDB_VALUE_REAL}},
        {"UPDATE j SET k = k; SELECT x'00' AS b", {DRAVDB_VALUE_BLOB}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        Res r = make(Kind::kExecute, c.sql);
        ASSERT_EQ(DRAVDBNumFields(r.get()), static_cast<int>(c.types.size()));
        for (std::size_t k = 0; k < c.types.size(); ++k)
            EXPECT_EQ(DRAVDBFieldType(r.get(), static_cast<int>(k)), c.types[k]) << k;
    }
    // A stream types by its first row too, before it is handed out.
    Res s = make(Kind::kStream, "SELECT v FROM j WHERE k > 1 ORDER BY k");
    EXPECT_EQ(DRAVDBFieldType(s.get(), 0), DRAVDB_VALUE_INTEGER);
    s.reset();

    // A prepared statement keeps its declared types while its table does;
    // once the engine has prepared it again for a new table, the new ones.
    Stmt st(DRAVDBPrepare(db_, "SELECT k FROM j"));
    ASSERT_TRUE(st);
    Res before;
    ASSERT_EQ(DRAVDBStatementExecute(st.get(), 0, nullptr, nullptr, before.out()), 0);
    EXPECT_EQ(DRAVDBFieldType(before.get(), 0), DRAVDB_VALUE_INTEGER);
    exec("DROP TABLE j");
    exec("CREATE TABLE j (k DATE)");
    for (int run = 0; run < 2; ++run) ASSERT_EQ(DRAVDBStatementExecute(st.get(), 0, nullptr, nullptr, nullptr), 0);
    Res after;
    ASSERT_EQ(DRAVDBStatementExecute(st.get(), 0, nullptr, nullptr, after.out()), 0);
    EXPECT_EQ(DRAVDBFieldType(after.get(), 0), DRAVDB_VALUE_DATE);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteTypes, testing::Values(&kSqliteEngine), engine_test_name);

// ---- PostgreSQL: the built-in types ---------------------------------------------

using PgTypes = Types;

TEST_P(PgTypes, TheFixedTableAgreesWithTheServersCatalog) {
    // Every type of the table is the server's type of that OID.
    for (const dravdb::pgsql::BuiltinType &t : dravdb::pgsql::kBuiltinTypes)
        EXPECT_EQ(column("SELECT typname FROM pg_type WHERE oid = " + std::to_string(t.oid)),
                  std::vector<std::string>{t.name});
    // Every built-in type a value can have, as a column: its own type for
    // those of the table, ARRAY for the arrays, OTHER for the rest.
    const std::vector<std::string> oids =
        column("SELECT oid FROM pg_type WHERE oid < 10000 AND typtype IN ('b', 'c', 'd', 'e', 'm', 'r') "
               "AND typisdefined AND typname NOT IN ('unknown') ORDER BY oid");
    const std::vector<std::string> arrays =
        column("SELECT oid FROM pg_type WHERE oid < 10000 AND typcategory = 'A' AND typname LIKE '\\_%' ORDER BY oid");
    ASSERT_GT(oids.size(), 150u);
    const std::vector<std::string> select =
        column("SELECT 'SELECT ' || string_agg('NULL::' || oid::regtype::text, ', ' ORDER BY oid) FROM pg_type "
               "WHERE oid < 10000 AND typtype IN ('b', 'c', 'd', 'e', 'm', 'r') AND typisdefined "
               "AND typname NOT IN ('unknown')");
    ASSERT_EQ(select.size(), 1u);
    Res r = make(Kind::kExecute, select[0]);
    ASSERT_EQ(DRAVDBNumFields(r.get()), static_cast<int>(oids.size()));
    for (std::size_t k = 0; k < oids.size(); ++k) {
        const Oid oid = static_cast<Oid>(std::stoul(oids[k]));
        const auto *named =
            std::find_if(std::begin(dravdb::pgsql::kBuiltinTypes), std::end(dravdb::pgsql::kBuiltinTypes),
                         [&](const dravdb::pgsql::BuiltinType &t) { return t.oid == oid; });
        const bool array = std::find(arrays.begin(), arrays.end(), oids[k]) != arrays.end();
        const int want = named != std::end(dravdb::pgsql::kBuiltinTypes) ? named->value
                         : array                                         ? DRAVDB_VALUE_ARRAY
                                                                         : DRAVDB_VALUE_OTHER;
        EXPECT_EQ(DRAVDBFieldType(r.get(), static_cast<int>(k)), want) << "type " << oids[k];
    }
}

INSTANTIATE_TEST_SUITE_P(PostgreSQL, PgTypes, testing::Values(&kPgsqlEngine), engine_test_name);
