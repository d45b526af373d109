// SPDX-License-Identifier: MIT
// The C++ API on both engines: ownership, results and their columns,
// transactions and errors.  One body per behaviour, run on an SQLite file
// and on the test PostgreSQL server.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "capture.h"
#include "dravdb.hpp"
#include "engine.h"
#include "pgserver.h"
#include "tempdir.h"

using dravdb_test::EngineTest;
using dravdb_test::PgServer;
using dravdb_test::TempDir;

namespace {

static_assert(!std::is_copy_constructible_v<dravdb::Database> &&
              std::is_nothrow_move_constructible_v<dravdb::Database>);
static_assert(!std::is_copy_constructible_v<dravdb::Result> && std::is_nothrow_move_constructible_v<dravdb::Result>);
static_assert(!std::is_copy_constructible_v<dravdb::Transaction>);
static_assert(std::forward_iterator<dravdb::Result::iterator>);

// The statements that one connection sent to the test PostgreSQL server
// from now on, read from the server's log (log_statement=all).  The log is
// written while the server runs, so statements() ends what it reads with
// a statement of its own and waits for that to show up.
class SentStatements {
public:
    explicit SentStatements(dravdb::Database &db)
        : db_(db), pid_(PQbackendPID(static_cast<PGconn *>(db.native_connection()))),
          mark_(PgServer::instance().server_log().size()) {}

    // Only a server that the tests started has a log to read.
    static bool available() { return PgServer::instance().managed(); }

    std::vector<std::string> statements() {
        static int closing = 0;
        const std::string end = "SELECT 'end of the statements read: " + std::to_string(++closing) + "'";
        db_.execute_plain(end);
        const std::string prefix = "[" + std::to_string(pid_) + "] LOG:  statement: ";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string log = PgServer::instance().server_log();
            std::vector<std::string> sent;
            for (std::size_t at = log.find(prefix, mark_); at != std::string::npos; at = log.find(prefix, at + 1)) {
                std::size_t from = at + prefix.size();
                sent.push_back(log.substr(from, log.find('\n', from) - from));
            }
            if (!sent.empty() && sent.back() == end) {
                sent.pop_back();
                return sent;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the server log does not show " << end;
        return {};
    }

private:
    dravdb::Database &db_;
    int pid_;
    std::size_t mark_;
};

// The C++ objects on the engine context's database, beside its C handle.
class Cpp : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        db_cpp_.emplace(open());
        db().execute("DROP TABLE IF EXISTS t");
        db().execute("CREATE TABLE t (id INTEGER, name TEXT)");
        db().execute("INSERT INTO t VALUES (1, 'ann'), (2, NULL), (3, '')");
    }
    void TearDown() override {
        db_cpp_.reset();
        EngineTest::TearDown();
    }

    dravdb::Engine cpp_engine() const { return static_cast<dravdb::Engine>(engine().type); }
    dravdb::Login login() const { return {login_.h(), login_.u(), login_.p()}; }
    const std::string &dbname() const { return login_.dbname; }
    dravdb::Database open() const { return dravdb::Database(dbname(), login()); }
    dravdb::Database &db() { return *db_cpp_; }
    static int count(dravdb::Database &d) {
        dravdb::Result r = d.execute("SELECT count(*) AS n FROM t");
        return r[0].get<int>("n");
    }

    bool pg() const { return !sqlite(); }

    std::optional<dravdb::Database> db_cpp_;
};

TEST_P(Cpp, ResultGivesRowsColumnsAndNulls) {
    EXPECT_EQ(db().engine(), cpp_engine());
    dravdb::Result r = db().execute("SELECT id, name FROM t ORDER BY id");
    ASSERT_EQ(r.size(), 3);
    EXPECT_FALSE(r.empty());
    EXPECT_EQ(r.columns(), 2);
    EXPECT_EQ(r.column_names(), (std::vector<std::string_view>{"id", "name"}));
    EXPECT_EQ(r.column_index("name"), 1);
    EXPECT_EQ(r.column_index("NAME"), 1);
    EXPECT_EQ(r.column_index("nam"), -1);

    std::vector<std::string> seen;
    for (auto row : r) {
        seen.push_back(std::string(row["id"]) + ":" + std::string(row[1]) + ":" +
                       (row.is_null("Name") ? "null" : "value"));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:ann:value", "2::null", "3::value"}));

    // NULL and the empty text read alike as text and apart through get().
    EXPECT_EQ(r[1].get("name"), std::nullopt);
    EXPECT_EQ(r[2].get("name"), std::optional<std::string_view>(""));
    EXPECT_EQ(r[0].get(0), std::optional<std::string_view>("1"));
    EXPECT_EQ(r[2].index(), 2);
    EXPECT_EQ(r[2].size(), 2);

    EXPECT_THROW(r[3], dravdb::Error);
    EXPECT_THROW(r[-1], dravdb::Error);
    EXPECT_THROW(r[0][2], dravdb::Error);
    EXPECT_THROW(r[0]["nosuch"], dravdb::Error);
    EXPECT_THROW(r[0].is_null(-1), dravdb::Error);
    EXPECT_THROW(r.column_name(2), dravdb::Error);
}

TEST_P(Cpp, EmptyResultIteratesNothing) {
    dravdb::Result r = db().execute("SELECT id, name FROM t WHERE id > 10");
    EXPECT_EQ(r.size(), 0);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.begin(), r.end());
    // PostgreSQL describes the columns of an empty result; SQLite does not.
    EXPECT_EQ(r.columns(), engine().empty_result_names_columns ? 2 : 0);
}

TEST_P(Cpp, ResultOutlivesItsDatabaseAndMovesOwnership) {
    dravdb::Result r;
    {
        dravdb::Database other = open();
        r = other.execute("SELECT name FROM t WHERE id = 1");
    }
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0]["name"], "ann");

    dravdb::Result moved = std::move(r);
    EXPECT_EQ(r.size(), 0);  // NOLINT: the moved-from result is empty
    EXPECT_EQ(r.native_handle(), nullptr);
    EXPECT_EQ(moved[0][0], "ann");

    DRAVDBResult *raw = moved.release();
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(moved.native_handle(), nullptr);
    dravdb::Result adopted(raw);
    EXPECT_EQ(adopted[0][0], "ann");
}

TEST_P(Cpp, AffectedRowsAndSelectLimit) {
    dravdb::Result u = db().execute("UPDATE t SET name = 'x' WHERE id >= 2");
    EXPECT_EQ(u.affected_rows(), 2);
    EXPECT_EQ(u.size(), 0);

    dravdb::Result page = db().select_limit("SELECT id FROM t ORDER BY id", 1, 1);
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0][0], "2");
    EXPECT_EQ(db().select_limit(std::string("SELECT id FROM t ORDER BY id"), 0, 2).size(), 1);  // offset only
    const std::string_view no_nul_after("SELECT id FROM t ORDER BY idx", 28);
    EXPECT_EQ(db().select_limit(no_nul_after, 0, 2).size(), 1);
    EXPECT_EQ(db().select_limit("SELECT id FROM t ORDER BY id", 2).size(), 2);  // limit only
}

TEST_P(Cpp, ErrorsCarryTheEngineMessageAndLeaveTheConnectionUsable) {
    try {
        db().execute("SELEC 1");
        FAIL() << "no exception";
    } catch (const dravdb::Error &e) {
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).back(), '\n');
    }
    EXPECT_THROW(db().select_limit("SELECT nosuch FROM t", 1), dravdb::Error);
    EXPECT_EQ(count(db()), 3);
}

// A load ends with its count; one abandoned, or whose row was refused,
// loads nothing and every later call on it throws.
TEST_P(Cpp, BulkLoadsAllOrNothing) {
    const std::vector<std::string> columns{"id", "name"};
    {
        dravdb::BulkLoad load(db(), "t", columns);
        load.row(std::vector<const char *>{"10", "j"});
        load.row(std::vector<const char *>{"11", nullptr});
        EXPECT_EQ(load.end(), 2);
        EXPECT_THROW(load.row(std::vector<const char *>{"12", "k"}), dravdb::Error);
    }
    EXPECT_EQ(count(db()), 5);
    {
        dravdb::BulkLoad abandoned(db(), "t", columns);
        abandoned.row(std::vector<const char *>{"20", "x"});
    }
    EXPECT_EQ(count(db()), 5);
    {
        dravdb::BulkLoad load(db(), "t", columns);
        EXPECT_THROW(load.row(std::vector<const char *>{"21"}), dravdb::Error) << "one value for two columns";
    }
    EXPECT_EQ(count(db()), 5);
    EXPECT_THROW(dravdb::BulkLoad(db(), "no_such_table", columns), dravdb::Error);
    EXPECT_EQ(count(db()), 5);
}

TEST_P(Cpp, TransactionRollsBackUnlessCommitted) {
    {
        dravdb::Transaction tx(db());
        db().execute("INSERT INTO t VALUES (4, 'd')");
        EXPECT_TRUE(tx.is_active());
    }
    EXPECT_EQ(count(db()), 3);

    try {
        dravdb::Transaction tx(db());
        db().execute("INSERT INTO t VALUES (4, 'd')");
        db().execute("INSERT INTO nosuch VALUES (1)");
        tx.commit();
    } catch (const dravdb::Error &) {
    }
    EXPECT_EQ(count(db()), 3);

    {
        dravdb::Transaction tx(db());
        db().execute("INSERT INTO t VALUES (4, 'd')");
        dravdb::Transaction moved = std::move(tx);
        moved.commit();
        EXPECT_FALSE(moved.is_active());
        EXPECT_THROW(moved.commit(), dravdb::Error);
        EXPECT_THROW(moved.rollback(), dravdb::Error);
    }
    EXPECT_EQ(count(db()), 4);

    {
        dravdb::Transaction tx(db());
        db().execute("DELETE FROM t");
        tx.rollback();
    }
    EXPECT_EQ(count(db()), 4);
}

TEST_P(Cpp, ClosedOrMovedFromDatabaseThrows) {
    dravdb::Database d = open();
    dravdb::Database moved = std::move(d);
    EXPECT_FALSE(d.is_open());  // NOLINT: moved from
    EXPECT_THROW(d.execute("SELECT 1"), dravdb::Error);
    EXPECT_THROW(d.engine(), dravdb::Error);
    EXPECT_THROW(dravdb::Transaction{d}, dravdb::Error);
    EXPECT_TRUE(static_cast<bool>(moved));
    moved.close();
    EXPECT_THROW(moved.expand("SELECT @DRAV:INT", 1), dravdb::Error);
    moved.close();  // twice is harmless
}

TEST_P(Cpp, PersistentHandleIsSharedAndOnlyViewed) {
    void *first;
    {
        dravdb::Database p = dravdb::Database::persistent(dbname(), login());
        first = p.native_handle();
        EXPECT_EQ(count(p), 3);
    }
    // The view's end did not close the connection.
    dravdb::Database again = dravdb::Database::persistent(dbname(), login());
    EXPECT_EQ(again.native_handle(), first);
    EXPECT_EQ(count(again), 3);
    again.close();
    EXPECT_FALSE(again.is_open());
    dravdb::Database reopened = dravdb::Database::persistent(dbname(), login());
    EXPECT_EQ(count(reopened), 3);
    reopened.close();
}

TEST_P(Cpp, TemplatesRunThroughTheConnection) {
    std::string name = "O'Brien \\ \"x\" @DRAV:INT";
    db().execute("INSERT INTO t VALUES (@DRAV:INT, '@DRAV:VAR')", 9, name);
    dravdb::Result r =
        db().execute("SELECT name FROM t WHERE id = @DRAV:LLINT AND name = '@DRAV:VAR'", 9LL, std::string_view(name));
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0][0], name);
    EXPECT_EQ(db().expand("SELECT @DRAV:NEVAR FROM t", dravdb::unescaped("id")), "SELECT id FROM t");
    EXPECT_EQ(db().execute(dravdb::runtime_template("SELECT id FROM t WHERE id = @DRAV:INT"), 9).size(), 1);
}

// ---- By-name reads ----------------------------------------------------------

// Awkward column names: equal names, names that differ in case, and on
// PostgreSQL quoted names.  Every by-name call of the C++ layer must find
// the column that the C by-name read finds.  Column k holds k + 1, one
// holds NULL, so the text read shows which column was found.
TEST_P(Cpp, ByNameReadsFindTheColumnTheCCallFinds) {
    struct Case {
        const char *name;
        int column;  // by the engine's rule; -1: none
    };
    // SQLite: letter case ignored, the last of equal names.
    const char *sqlite_sql = "SELECT 1 AS a, 2 AS A, NULL AS a, 4 AS \"Mixed\", 5 AS mixed, 6 AS \"x y\"";
    const std::vector<Case> sqlite_cases = {{"a", 2},     {"A", 2},       {"Mixed", 4}, {"MIXED", 4},
                                            {"mixed", 4}, {"x y", 5},     {"X Y", 5},   {"\"a\"", -1},
                                            {"x", -1},    {"nosuch", -1}, {"", -1}};
    // PostgreSQL (PQfnumber): an unquoted name folded to lower case, a
    // quoted one kept, the first of equal names.
    const char *pg_sql = "SELECT NULL AS a, 2 AS \"A\", 3 AS a, 4 AS \"Name\", 5 AS name, 6 AS \"NAME\"";
    const std::vector<Case> pg_cases = {{"a", 0},        {"A", 0},        {"\"A\"", 1}, {"\"a\"", 0},
                                        {"Name", 4},     {"\"Name\"", 3}, {"name", 4},  {"NAME", 4},
                                        {"\"NAME\"", 5}, {"nosuch", -1},  {"", -1}};
    const int null_column = pg() ? 0 : 2;

    dravdb::Result r = db().execute_plain(pg() ? pg_sql : sqlite_sql);
    ASSERT_EQ(r.size(), 1);
    const dravdb::Row row = r[0];
    for (const Case &c : pg() ? pg_cases : sqlite_cases) {
        SCOPED_TRACE(c.name);
        const char *from_c = DRAVDBFetchField(r.native_handle(), 0, c.name);
        const std::string longer = std::string(c.name) + "tail";
        const std::string_view view(longer.data(), longer.size() - 4);  // no NUL after it
        EXPECT_EQ(r.column_index(c.name), c.column);
        EXPECT_EQ(r.column_index(std::string(c.name)), c.column);
        EXPECT_EQ(r.column_index(view), c.column);
        if (c.column < 0) {
            EXPECT_EQ(from_c, nullptr);
            EXPECT_THROW(row[c.name], dravdb::Error);
            EXPECT_THROW(row.is_null(c.name), dravdb::Error);
            EXPECT_THROW(row.get(c.name), dravdb::Error);
            EXPECT_THROW(row.get<std::string>(view), dravdb::Error);
            continue;
        }
        const std::string want = c.column == null_column ? "" : std::to_string(c.column + 1);
        ASSERT_NE(from_c, nullptr);
        EXPECT_EQ(from_c, want);
        EXPECT_EQ(row[c.name], want);
        EXPECT_EQ(row[view], want);
        EXPECT_EQ(row.is_null(c.name), c.column == null_column);
        EXPECT_EQ(row.get(std::string(c.name)).has_value(), c.column != null_column);
        EXPECT_EQ(row.get<std::optional<std::string>>(c.name).value_or("NULL"),
                  c.column == null_column ? "NULL" : want);
    }

    // No column name holds a NUL; the message shows a long name cut short.
    EXPECT_EQ(r.column_index(std::string("a\0b", 3)), -1);
    EXPECT_THROW(row[std::string("a\0b", 3)], dravdb::Error);
    const std::string long_name(200, 'n');
    try {
        (void)row[long_name];
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(std::string(e.what()), "no column named \"" + long_name.substr(0, 40) + "...\" in the result");
    }
}

// ---- Typed reads --------------------------------------------------------------

TEST_P(Cpp, TypedReadsConvertWhatEitherEngineGives) {
    db().execute("DROP TABLE IF EXISTS v");
    db().execute_plain(pg() ? "CREATE TABLE v (k INTEGER, i BIGINT, r DOUBLE PRECISION, b BOOLEAN, s TEXT)"
                            : "CREATE TABLE v (k INTEGER, i INTEGER, r REAL, b BOOLEAN, s TEXT)");
    db().execute("INSERT INTO v VALUES (1, 9223372036854775807, 1.5, TRUE, 'value-9f3e'), "
                 "(2, -9223372036854775808, 1e20, FALSE, '42'), (3, NULL, NULL, NULL, NULL), "
                 "(4, 0, 1e300, TRUE, '12abc')");
    dravdb::Result r = db().execute("SELECT i, r, b, s FROM v ORDER BY k");
    ASSERT_EQ(r.size(), 4);
    constexpr auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();

    EXPECT_EQ(r[0].get<std::int64_t>("i"), max);
    EXPECT_EQ(r[0].get<std::int64_t>(0), max);
    EXPECT_EQ(r[1].get<long long>("I"), min);
    EXPECT_EQ(r[0].get<unsigned long long>("i"), static_cast<unsigned long long>(max));
    EXPECT_EQ(r[3].get<std::uint8_t>("i"), 0);
    EXPECT_EQ(r[1].get<int>("s"), 42);  // a text that is a number
    EXPECT_EQ(r[0].get<double>("r"), 1.5);
    EXPECT_EQ(r[1].get<double>(1), 1e20);
    EXPECT_EQ(r[1].get<float>("r"), 1e20f);
    EXPECT_EQ(r[3].get<double>("r"), 1e300);
    EXPECT_EQ(r[1].get<double>("s"), 42.0);
    EXPECT_TRUE(r[0].get<bool>("b"));
    EXPECT_FALSE(r[1].get<bool>(2));
    EXPECT_TRUE(r[3].get<bool>("i") == false);  // 0 as SQLite writes false
    EXPECT_EQ(r[0].get<std::string>("s"), "value-9f3e");
    EXPECT_EQ(r[0].get<std::string_view>(3), "value-9f3e");

    // NULL: nullopt through std::optional, an error otherwise.
    EXPECT_EQ(r[2].get<std::optional<std::int64_t>>("i"), std::nullopt);
    EXPECT_EQ(r[2].get<std::optional<double>>(1), std::nullopt);
    EXPECT_EQ(r[2].get<std::optional<bool>>("b"), std::nullopt);
    EXPECT_EQ(r[2].get<std::optional<std::string>>("s"), std::nullopt);
    EXPECT_EQ(r[0].get<std::optional<std::int64_t>>("i"), max);
    EXPECT_EQ(r[1].get<std::optional<bool>>("b"), false);

    // Failures name the column, never the text.
    struct Failure {
        const char *what;
        std::string (*read)(const dravdb::Result &);
        const char *message;
    } failures[] = {
        {"NULL by name", [](const dravdb::Result &v) { return std::to_string(v[2].get<std::int64_t>("i")); },
         "column \"i\" is NULL"},
        {"NULL by index", [](const dravdb::Result &v) { return v[2].get<std::string>(3); }, "column 3 is NULL"},
        {"beyond int", [](const dravdb::Result &v) { return std::to_string(v[0].get<int>("i")); },
         "column \"i\" is out of range for the type read"},
        {"negative for unsigned", [](const dravdb::Result &v) { return std::to_string(v[1].get<unsigned>("i")); },
         "column \"i\" is out of range for the type read"},
        {"beyond float", [](const dravdb::Result &v) { return std::to_string(v[3].get<float>("r")); },
         "column \"r\" is out of range for the type read"},
        {"fraction for an integer", [](const dravdb::Result &v) { return std::to_string(v[0].get<int>("r")); },
         "column \"r\" is not an integer"},
        {"text for an integer", [](const dravdb::Result &v) { return std::to_string(v[0].get<int>(3)); },
         "column 3 is not an integer"},
        {"digits then text", [](const dravdb::Result &v) { return std::to_string(v[3].get<long>("s")); },
         "column \"s\" is not an integer"},
        {"text for a double", [](const dravdb::Result &v) { return std::to_string(v[0].get<double>("s")); },
         "column \"s\" is not a number"},
        {"text for a bool", [](const dravdb::Result &v) { return std::to_string(v[0].get<bool>("s")); },
         "column \"s\" is not a boolean (1 or 0, t or f)"},
        {"number for a bool", [](const dravdb::Result &v) { return std::to_string(v[1].get<bool>("s")); },
         "column \"s\" is not a boolean (1 or 0, t or f)"},
    };
    for (const Failure &f : failures) {
        try {
            f.read(r);
            ADD_FAILURE() << f.what << ": no error";
        } catch (const dravdb::Error &e) {
            EXPECT_STREQ(e.what(), f.message) << f.what;
        }
    }

    // The texts each engine prints for infinities (and PostgreSQL for NaN).
    dravdb::Result special =
        db().execute_plain(pg() ? "SELECT 'Infinity'::float8 AS p, '-Infinity'::float8 AS m, 'NaN'::float8 AS n"
                                : "SELECT 9e999 AS p, -9e999 AS m, NULL AS n");
    EXPECT_EQ(special[0].get<double>("p"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(special[0].get<double>("m"), -std::numeric_limits<double>::infinity());
    if (pg()) {
        EXPECT_TRUE(std::isnan(special[0].get<double>("n")));
    }

    // An SQLite column named after its expression may carry a literal; a
    // message shows only the start of a long name.
    const std::string name(60, 'c');
    dravdb::Result named = db().execute_plain("SELECT 'x' AS \"" + name + "\"");
    try {
        (void)named[0].get<int>(name);
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(std::string(e.what()), "column \"" + name.substr(0, 40) + "...\" is not an integer");
    }
}

// ---- Statements -----------------------------------------------------------------

TEST_P(Cpp, StatementsAreCheckedTemplatesOrPlainText) {
    // Plain text runs as it is: a tag in it is just text.
    dravdb::Result r = db().execute_plain("SELECT '@DRAV:VAR' AS v");
    EXPECT_EQ(r[0]["v"], "@DRAV:VAR");
    const std::string made = std::string("SELECT name FROM t WHERE id = ") + "1";
    EXPECT_EQ(db().execute_plain(made).size(), 1);
    EXPECT_EQ(db().execute_plain(std::string_view(made).substr(0, 18)).size(), 3);  // "SELECT name FROM t"

    // A run-time template is checked when it runs, also without arguments.
    try {
        db().execute(dravdb::runtime_template("DELETE FROM t WHERE name = '@DRAV:VAR'"));
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_STREQ(e.what(), "template has 1 tag but 0 arguments were given");
    }

    // The library would read such text only up to the NUL, here without
    // its WHERE clause.
    const std::string cut("DELETE FROM t\0 WHERE id = 1", 27);
    for (auto run : {+[](dravdb::Database &d, const std::string &sql) { d.execute_plain(sql); },
                     +[](dravdb::Database &d, const std::string &sql) { d.select_limit(sql, 1); }}) {
        try {
            run(db(), cut);
            ADD_FAILURE() << "no error";
        } catch (const dravdb::Error &e) {
            EXPECT_STREQ(e.what(), "the SQL text holds a NUL byte");
        }
    }
    EXPECT_EQ(count(db()), 3);
}

// Expansion through a connection escapes for that connection, and a
// refusal carries the library's reason.
TEST_P(Cpp, ExpansionEscapesForTheConnection) {
    EXPECT_EQ(db().expand("'@DRAV:VAR' @DRAV:LLINT", "it's", -5000000000LL), "'it''s' -5000000000");
    if (!pg()) return;
    db().execute("SET client_encoding TO 'UTF8'");
    const std::string cut = "caf\xC3";  // ends inside a character
    const char *reason =
        "a template value ends inside a character of the connection's client encoding or is not valid in it";
    try {
        (void)db().expand("'@DRAV:VAR'", cut);
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_STREQ(e.what(), reason);
    }
    try {
        db().execute("SELECT '@DRAV:VAR'", cut);
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_STREQ(e.what(), reason);
    }
}

// ---- Transactions that a commit cannot end ----------------------------------------

// A statement fails inside a transaction, then the commit follows.
// PostgreSQL has aborted the transaction: END rolls it back, the commit
// throws the library's reason, and nothing more is sent (no ROLLBACK of
// the destructor).  SQLite keeps the transaction and commits the rest.
TEST_P(Cpp, CommitAfterAFailedStatement) {
    std::optional<SentStatements> sent;
    if (pg() && SentStatements::available()) sent.emplace(db());
    {
        dravdb::Transaction tx(db());
        db().execute("INSERT INTO t VALUES (4, 'd')");
        EXPECT_THROW(db().execute("INSERT INTO nosuch VALUES (1)"), dravdb::Error);
        if (engine().failed_statement_aborts_transaction) {
            try {
                tx.commit();
                ADD_FAILURE() << "no error";
            } catch (const dravdb::Error &e) {
                EXPECT_STREQ(e.what(), "the transaction was rolled back because a statement in it failed");
            }
        } else {
            tx.commit();
        }
        EXPECT_FALSE(tx.is_active());
        EXPECT_THROW(tx.commit(), dravdb::Error);
    }
    EXPECT_EQ(DRAVDBTransActive(db().native_handle()), 0);
    EXPECT_EQ(count(db()), engine().failed_statement_aborts_transaction ? 3 : 4);
    if (sent) {
        EXPECT_EQ(sent->statements(),
                  (std::vector<std::string>{"BEGIN", "INSERT INTO t VALUES (4, 'd')", "INSERT INTO nosuch VALUES (1)",
                                            "END", "SELECT count(*) AS n FROM t"}));
    }
}

// END itself is refused (a deferred foreign key).  SQLite keeps the
// transaction open, so it stays active and the destructor rolls it back;
// PostgreSQL has rolled it back, so the transaction is over and nothing
// more is sent.
TEST_P(Cpp, CommitRefusedAtEnd) {
    db().execute("DROP TABLE IF EXISTS child");
    db().execute("DROP TABLE IF EXISTS parent");
    db().execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    db().execute("CREATE TABLE child (pid INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
    if (!pg()) db().execute("PRAGMA foreign_keys = ON");
    std::optional<SentStatements> sent;
    if (pg() && SentStatements::available()) sent.emplace(db());
    DRAVDBHandle *h = db().native_handle();
    {
        dravdb::Transaction tx(db());
        db().execute("INSERT INTO t VALUES (4, 'd')");
        db().execute("INSERT INTO child VALUES (99)");
        try {
            tx.commit();
            ADD_FAILURE() << "no error";
        } catch (const dravdb::Error &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(pg() ? "foreign key" : "FOREIGN KEY"), std::string::npos) << what;
        }
        EXPECT_EQ(tx.is_active(), !pg());
        EXPECT_EQ(DRAVDBTransActive(h), pg() ? 0 : 1);
    }
    EXPECT_EQ(DRAVDBTransActive(h), 0);
    EXPECT_EQ(count(db()), 3);
    if (sent) {
        EXPECT_EQ(sent->statements(),
                  (std::vector<std::string>{"BEGIN", "INSERT INTO t VALUES (4, 'd')", "INSERT INTO child VALUES (99)",
                                            "END", "SELECT count(*) AS n FROM t"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, Cpp, testing::ValuesIn(dravdb_test::all_engines()), dravdb_test::engine_test_name);

TEST(CppSqlite, ConnectFailureThrows) {
    TempDir dir;
    try {
        dravdb::Database db(dir.file("missing.db"));
        FAIL() << "opened a missing file";
    } catch (const dravdb::Error &e) {
        EXPECT_NE(std::string(e.what()).find("missing.db"), std::string::npos) << e.what();
        EXPECT_EQ(e.sqlstate(), "08001");
        EXPECT_FALSE(e.retryable());
    }
    EXPECT_THROW(dravdb::Database::persistent(dir.file("missing.db")), dravdb::Error);

    // A path is shown as given, also one that looks like a connection string.
    const std::string odd = dir.file("a=b password=c.db");
    try {
        dravdb::Database db(odd);
        FAIL() << "opened a missing file";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot connect to " + odd + ": unable to open database file");
    }
    try {
        dravdb::Database db(std::string(odd + '\0' + "x"));
        FAIL() << "opened a name holding a NUL";
    } catch (const dravdb::Error &e) {
        EXPECT_STREQ(e.what(), "the database name holds a NUL byte");
    }
}

// A URI opens a plain connection as DRAVDBConnectURI does; a failure says
// why, as the library says it.
TEST(CppSqlite, UrisOpenConnections) {
    TempDir dir;
    {
        dravdb::Database db = dravdb::Database::uri("file:" + dir.file("made.db") + "?mode=rwc");
        db.execute_plain("CREATE TABLE t (n int)");
        EXPECT_EQ(db.engine(), dravdb::Engine::sqlite);
    }
    try {
        dravdb::Database db = dravdb::Database::uri("file:" + dir.file("missing.db") + "?mode=ro");
        FAIL() << "opened a missing file";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot connect to file:" + dir.file("missing.db") + "?mode=ro: file:" +
                                             dir.file("missing.db") + ": unable to open database file");
    }
    EXPECT_THROW(dravdb::Database::uri("mysql://nowhere"), dravdb::Error);
}

// A failed PostgreSQL connect names the database as the library shows it
// (a connection string without the value of a password, an unparsable one
// not at all) and says why, as the library says it.
TEST(CppPostgreSQL, ConnectFailureShowsNoSecret) {
    const std::string secret = "Secret-7c1e";
    const std::string names[] = {
        "host=/nonexistent-dravdb dbname=app password=" + secret,
        "postgresql://app:" + secret + "@/app?host=/nonexistent-dravdb",
        "host=/nonexistent-dravdb dbname='app password=" + secret,
    };
    for (const std::string &name : names) {
        char *shown = DRAVDBRedactConnInfo(name.c_str(), nullptr);
        ASSERT_NE(shown, nullptr);
        const std::string want = std::string("cannot connect to ") + shown;
        std::free(shown);
        for (bool persistent : {false, true}) {
            try {
                if (persistent) dravdb::Database::persistent(name);
                else dravdb::Database db(name);
                ADD_FAILURE() << "connected";
            } catch (const dravdb::Error &e) {
                EXPECT_EQ(std::string(e.what()).rfind(want + ": ", 0), 0u) << e.what();
                EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
            }
        }
    }
}

// A failed connect or acquire throws with the kind of its failure, so that
// a pool's transaction runs again after one that may pass on another try
// (a server not reached) and at once gives up after one that cannot (a
// file that is not there, a wrong password).
TEST(CppPostgreSQL, ConnectFailuresTellWhetherToTryAgain) {
    auto &pg = PgServer::instance();
    ASSERT_TRUE(pg.ok()) << pg.error();
    TempDir dir;
    const std::string dead = "host=127.0.0.1 port=" + std::to_string(dravdb_test::free_port()) + " dbname=x";
    const std::string tcp = "host=127.0.0.1 port=" + std::to_string(pg.port()) + " dbname=" + pg.dbname();
    struct Case {
        std::string dbname;
        dravdb::Login login;
        std::string sqlstate;
        bool retryable;
    } cases[] = {
        {dead, {nullptr, pg.user().c_str(), pg.password().c_str()}, "08001", true},
        {tcp, {nullptr, pg.user().c_str(), "not-the-password"}, "28P01", false},
        {dir.file("missing.db"), {}, "08001", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbname);
        try {
            dravdb::Database db(c.dbname, c.login);
            ADD_FAILURE() << "connected";
        } catch (const dravdb::Error &e) {
            EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
            EXPECT_EQ(e.retryable(), c.retryable) << e.what();
        }
        // Through a pool's transaction: retried only when retryable, and fn
        // never runs without a connection.
        dravdb::Pool pool(c.dbname, 1, c.login);
        dravdb_test::take_log_texts();
        int runs = 0;
        try {
            pool.transaction([&](dravdb::Database &) { ++runs; }, 2);
            ADD_FAILURE() << "ran";
        } catch (const dravdb::Error &e) {
            EXPECT_EQ(e.sqlstate(), c.sqlstate) << e.what();
            EXPECT_EQ(e.retryable(), c.retryable) << e.what();
        }
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(dravdb_test::take_log_texts().size(), c.retryable ? 3u : 1u) << "connects tried";
    }

    // No connection free in time: worth another try.
    dravdb::Pool pool(dir.new_db(), 1);
    auto held = pool.acquire();
    try {
        pool.acquire(std::chrono::milliseconds(50));
        ADD_FAILURE() << "a second lease of a pool of one";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(e.sqlstate(), "HYT00");
        EXPECT_TRUE(e.retryable());
    }
}

// Every handle the objects own goes back to the library: after a warm-up
// (the engine keeps some memory for the process), a full cycle leaves no
// block allocated.
TEST(CppSqlite, ObjectsReleaseEverythingTheyOwn) {
    TempDir dir;
    std::string path = dir.new_db();
    auto cycle = [&] {
        dravdb::Database db(path);
        db.execute("CREATE TABLE IF NOT EXISTS t (a)");
        dravdb::Result kept = db.execute("SELECT 1 AS a");
        dravdb::Result moved = std::move(kept);
        kept = db.execute("SELECT 2 AS a");
        {
            dravdb::Transaction tx(db);
            db.execute("INSERT INTO t VALUES (@DRAV:INT)", 1);
        }
        try {
            db.execute("SELEC");
        } catch (const dravdb::Error &) {
        }
        (void)db.expand("SELECT '@DRAV:VAR'", std::string_view("abc"));
        dravdb::Result r = db.execute_plain("SELECT 'x' AS a");
        try {
            (void)r[0].get<int>("a");
        } catch (const dravdb::Error &) {
        }
        try {
            (void)r[0]["nosuch"];
        } catch (const dravdb::Error &) {
        }
    };
    cycle();
    long before = dravdb_test::alloc::live();
    cycle();
    EXPECT_EQ(dravdb_test::alloc::live(), before);
}

}  // namespace
