// The C++ API on both engines: ownership, results and their columns,
// transactions and errors.  One body per behaviour, run on an SQLite file
// and on the test PostgreSQL server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "capture.h"
#include "dravdb.hpp"
#include "pgserver.h"
#include "tempdir.h"

using dravdb_test::PgServer;
using dravdb_test::TempDir;

namespace {

static_assert(!std::is_copy_constructible_v<dravdb::Database> && std::is_nothrow_move_constructible_v<dravdb::Database>);
static_assert(!std::is_copy_constructible_v<dravdb::Result> && std::is_nothrow_move_constructible_v<dravdb::Result>);
static_assert(!std::is_copy_constructible_v<dravdb::Transaction>);
static_assert(std::forward_iterator<dravdb::Result::iterator>);

std::string engine_name(const testing::TestParamInfo<dravdb::Engine> &info) {
    return info.param == dravdb::Engine::sqlite ? "SQLite" : "PostgreSQL";
}

class Cpp : public testing::TestWithParam<dravdb::Engine> {
protected:
    void SetUp() override {
        if (GetParam() == dravdb::Engine::pgsql) {
            PG_REQUIRE();
            auto &pg = PgServer::instance();
            host_ = pg.socket_dir();
            user_ = pg.user();
            password_ = pg.password();
            dbname_ = pg.dbname();
        } else {
            dbname_ = dir_.new_db();
        }
        db_.emplace(open());
        db().execute("DROP TABLE IF EXISTS t");
        db().execute("CREATE TABLE t (id INTEGER, name TEXT)");
        db().execute("INSERT INTO t VALUES (1, 'ann'), (2, NULL), (3, '')");
    }

    dravdb::Login login() const {
        if (GetParam() == dravdb::Engine::sqlite) return {};
        return {host_.c_str(), user_.c_str(), password_.c_str()};
    }
    dravdb::Database open() const { return dravdb::Database(dbname_, login()); }
    dravdb::Database &db() { return *db_; }
    int count(dravdb::Database &d) { return std::stoi(std::string(d.execute("SELECT count(*) AS n FROM t")[0][0])); }

    TempDir dir_;
    std::string host_, user_, password_, dbname_;
    std::optional<dravdb::Database> db_;
};

TEST_P(Cpp, ResultGivesRowsColumnsAndNulls) {
    EXPECT_EQ(db().engine(), GetParam());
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
    EXPECT_EQ(r.columns(), GetParam() == dravdb::Engine::pgsql ? 2 : 0);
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
    EXPECT_EQ(db().select_limit("SELECT id FROM t ORDER BY id", 2).size(), 2);                  // limit only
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
        dravdb::Database p = dravdb::Database::persistent(dbname_, login());
        first = p.native_handle();
        EXPECT_EQ(count(p), 3);
    }
    // The view's end did not close the connection.
    dravdb::Database again = dravdb::Database::persistent(dbname_, login());
    EXPECT_EQ(again.native_handle(), first);
    EXPECT_EQ(count(again), 3);
    again.close();
    EXPECT_FALSE(again.is_open());
    dravdb::Database reopened = dravdb::Database::persistent(dbname_, login());
    EXPECT_EQ(count(reopened), 3);
    reopened.close();
}

TEST_P(Cpp, TemplatesRunThroughTheConnection) {
    std::string name = "O'Brien \\ \"x\" @DRAV:INT";
    db().execute("INSERT INTO t VALUES (@DRAV:INT, '@DRAV:VAR')", 9, name);
    dravdb::Result r = db().execute("SELECT name FROM t WHERE id = @DRAV:LLINT AND name = '@DRAV:VAR'", 9LL,
                                    std::string_view(name));
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0][0], name);
    EXPECT_EQ(db().expand("SELECT @DRAV:NEVAR FROM t", dravdb::unescaped("id")), "SELECT id FROM t");
    EXPECT_EQ(db().execute(dravdb::runtime_template("SELECT id FROM t WHERE id = @DRAV:INT"), 9).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Cpp, testing::Values(dravdb::Engine::sqlite, dravdb::Engine::pgsql), engine_name);

TEST(CppSqlite, ConnectFailureThrows) {
    TempDir dir;
    try {
        dravdb::Database db(dir.file("missing.db"));
        FAIL() << "opened a missing file";
    } catch (const dravdb::Error &e) {
        EXPECT_NE(std::string(e.what()).find("missing.db"), std::string::npos) << e.what();
    }
    EXPECT_THROW(dravdb::Database::persistent(dir.file("missing.db")), dravdb::Error);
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
    };
    cycle();
    long before = dravdb_test::alloc::live();
    cycle();
    EXPECT_EQ(dravdb_test::alloc::live(), before);
}

}  // namespace
