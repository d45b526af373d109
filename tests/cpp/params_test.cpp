// SPDX-License-Identifier: MIT
// Bound arguments of the C++ API on both engines: query(), prepared
// statements and streams, the text each argument type binds as, values
// that come back exactly, the library's reasons in Error, and typed reads
// of bytes.  One body per behaviour, run on an SQLite file and on the test
// PostgreSQL server; the compile-time refusals are in
// compile_fail/bound_statements.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "awkward.h"
#include "capture.h"
#include "dravdb.hpp"
#include "engine.h"
#include "failure.h"

using namespace dravdb_test;

namespace {

static_assert(!std::is_copy_constructible_v<dravdb::Statement> &&
              std::is_nothrow_move_constructible_v<dravdb::Statement>);
static_assert(!std::is_copy_constructible_v<dravdb::Stream> && std::is_nothrow_move_constructible_v<dravdb::Stream>);
static_assert(std::ranges::input_range<dravdb::Stream &>);

template <class B = std::byte> std::vector<B> bytes_of(std::string_view s) {
    std::vector<B> out;
    for (char c : s) out.push_back(static_cast<B>(static_cast<unsigned char>(c)));
    return out;
}

class CppParams : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        exec("DROP TABLE IF EXISTS cpp_values");
        // u holds an unsigned 64-bit integer: PostgreSQL's numeric; SQLite
        // would turn it into a REAL in a numeric column, so it has no type.
        exec(sqlite() ? "CREATE TABLE cpp_values (k INTEGER PRIMARY KEY, i INTEGER, u, d REAL, f REAL, b BOOLEAN, "
                        "t TEXT, y BLOB)"
                      : "CREATE TABLE cpp_values (k integer PRIMARY KEY, i bigint, u numeric, d double precision, "
                        "f real, b boolean, t text, y bytea)");
        db_view_.emplace(db_, false);
        clear_logs();
    }
    void TearDown() override {
        db_view_.reset();
        if (db_) DRAVDBExecute(db_, "DROP TABLE IF EXISTS cpp_values", nullptr);
        EngineTest::TearDown();
    }

    // The fixture's connection, seen through the C++ API.
    dravdb::Database &db() { return *db_view_; }
    // A connection of its own.
    dravdb::Database open() const { return dravdb::Database(login_.dbname, {login_.h(), login_.u(), login_.p()}); }
    int count() {
        dravdb::Result r = db().query("SELECT count(*) FROM cpp_values");
        return r[0].get<int>(0);
    }
    // The text that one argument binds as, read back from the engine.
    template <class T> std::optional<std::string> bound_text(const T &value) {
        dravdb::Result r = db().query("SELECT $1 AS v", value);
        return r[0].get<std::optional<std::string>>("v");
    }
    // SELECT x FROM the numbers 1..n, in the engine's words.
    std::string series(const char *x, int n) const {
        const std::string count = std::to_string(n);
        return sqlite() ? "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + count +
                              ") SELECT " + x + " FROM c"
                        : std::string("SELECT ") + x + " FROM generate_series(1, " + count + ") AS s(x)";
    }

    std::optional<dravdb::Database> db_view_;
};

// Numbers go as the shortest text that reads back as the same value, the
// forms PostgreSQL reads for the special ones; bool as 1 and 0; NULL in
// every spelling.
TEST_P(CppParams, EachArgumentBindsAsItsText) {
    using I64 = std::numeric_limits<std::int64_t>;
    using D = std::numeric_limits<double>;
    EXPECT_EQ(bound_text(I64::min()), "-9223372036854775808");
    EXPECT_EQ(bound_text(I64::max()), "9223372036854775807");
    EXPECT_EQ(bound_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(bound_text(static_cast<signed char>(-128)), "-128");
    EXPECT_EQ(bound_text(std::uint8_t{255}), "255");
    EXPECT_EQ(bound_text(0.1), "0.1");
    EXPECT_EQ(bound_text(0.1f), "0.1");
    EXPECT_EQ(bound_text(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(bound_text(1e300), "1e+300");
    EXPECT_EQ(bound_text(-0.0), "-0");
    EXPECT_EQ(bound_text(D::max()), "1.7976931348623157e+308");
    EXPECT_EQ(bound_text(D::denorm_min()), "5e-324");
    EXPECT_EQ(bound_text(D::infinity()), "Infinity");
    EXPECT_EQ(bound_text(-D::infinity()), "-Infinity");
    EXPECT_EQ(bound_text(D::quiet_NaN()), "NaN");
    EXPECT_EQ(bound_text(true), "1");
    EXPECT_EQ(bound_text(false), "0");
    EXPECT_EQ(bound_text(std::optional<int>(7)), "7");
    EXPECT_EQ(bound_text(std::optional<std::string>("seven")), "seven");
    EXPECT_EQ(bound_text(std::string_view("seventy").substr(0, 5)), "seven");
    EXPECT_EQ(bound_text(""), "");
    EXPECT_EQ(bound_text(nullptr), std::nullopt);
    EXPECT_EQ(bound_text(std::nullopt), std::nullopt);
    EXPECT_EQ(bound_text(std::optional<double>()), std::nullopt);
    EXPECT_EQ(bound_text(static_cast<const char *>(nullptr)), std::nullopt);

    // Each text reads back as the value itself.
    dravdb::Result r = db().query("SELECT $1 AS z, $2 AS n, $3 AS big", -0.0, D::quiet_NaN(), D::max());
    EXPECT_TRUE(std::signbit(r[0].get<double>("z")));
    EXPECT_TRUE(std::isnan(r[0].get<double>("n")));
    EXPECT_EQ(r[0].get<double>("big"), D::max());
    EXPECT_TRUE(take_logs().empty()) << "nothing is logged";
}

// Every argument type through typed columns and back through Row::get.
TEST_P(CppParams, EveryArgumentTypeRoundTripsThroughTypedColumns) {
    using I64 = std::numeric_limits<std::int64_t>;
    using D = std::numeric_limits<double>;
    using F = std::numeric_limits<float>;
    const auto nuls = bytes_of(std::string_view("\0a\0\0b\0", 6));
    std::vector<unsigned char> all(256);
    for (int c = 0; c < 256; ++c) all[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
    const std::string text = "it's \"bound\" \\ $1 @DRAV:VAR";

    constexpr const char *insert =
        "INSERT INTO cpp_values (k, i, u, d, f, b, t, y) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
    auto st = db().prepare(insert);
    st.execute(1, I64::max(), std::numeric_limits<std::uint64_t>::max(), 0.1, 0.1f, true, text, nuls);
    st.execute(2, I64::min(), 0u, 1e300, F::max(), false, std::string_view(text).substr(0, 4), std::span(all));
    db().query(insert, 3, nullptr, std::nullopt, std::optional<double>(), std::optional<float>(), std::optional<bool>(),
               static_cast<const char *>(nullptr), std::optional<std::vector<std::byte>>());
    db().query(insert, 4, std::int16_t{-32768}, std::uint8_t{255}, -0.0, F::denorm_min(), std::optional<bool>(true), "",
               std::vector<unsigned char>());
    db().query(insert, std::optional<long>(5), -1L, 1ULL, 0.1 + 0.2, -F::min(), std::optional<bool>(false),
               std::optional<std::string_view>("view"), std::span<const std::byte>(nuls).subspan(1, 2));
    db().query(insert, 6, 0, 0, D::denorm_min(), -F::infinity(), true, "x", std::vector<std::byte>{std::byte{0}});
    db().query(insert, 7, 0, 0, D::max(), F::quiet_NaN(), false, "y", nullptr);
    db().query(insert, 8, 0, 0, D::infinity(), 1.5f, true, "z", nullptr);

    // SQLite prints a REAL with 15 digits, so its d is read through
    // printf('%!.17g'), which SQLite does not round exactly either: there
    // a double is compared to within a few units in the last place.
    // Infinity stays text in SQLite, which has no infinite REAL.
    dravdb::Result r =
        sqlite() ? db().query("SELECT k, i, u, CASE WHEN typeof(d) = 'real' THEN printf('%!.17g', d) ELSE d END AS d, "
                              "f, b, t, y FROM cpp_values ORDER BY k")
                 : db().query("SELECT k, i, u, d, f, b, t, y FROM cpp_values ORDER BY k");
    ASSERT_EQ(r.size(), 8);
    EXPECT_EQ(r[0].get<std::int64_t>("i"), I64::max());
    EXPECT_EQ(r[1].get<std::int64_t>("i"), I64::min());
    EXPECT_EQ(r[3].get<std::int16_t>("i"), -32768);
    EXPECT_EQ(r[4].get<long>("i"), -1);
    EXPECT_EQ(r[0].get<std::uint64_t>("u"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r[1].get<unsigned>("u"), 0u);
    EXPECT_EQ(r[3].get<std::uint8_t>("u"), 255);
    EXPECT_EQ(r[4].get<std::uint64_t>("u"), 1u);

    // By row; row 2 holds the NULLs.
    const double doubles[] = {0.1, 1e300, 0, -0.0, 0.1 + 0.2, D::denorm_min(), D::max(), D::infinity()};
    for (int row : {0, 1, 3, 4, 5, 6, 7}) {
        SCOPED_TRACE(row);
        const double want = doubles[row];
        if (sqlite()) EXPECT_DOUBLE_EQ(r[row].get<double>("d"), want);
        else EXPECT_EQ(r[row].get<double>("d"), want);
    }
    // PostgreSQL keeps the sign of -0; SQLite stores a REAL -0 as 0.
    EXPECT_EQ(std::signbit(r[3].get<double>("d")), !sqlite());
    EXPECT_EQ(r[0].get<float>("f"), 0.1f);
    EXPECT_EQ(r[1].get<float>("f"), F::max());
    EXPECT_EQ(r[3].get<float>("f"), F::denorm_min());
    EXPECT_EQ(r[4].get<float>("f"), -F::min());
    EXPECT_EQ(r[5].get<float>("f"), -F::infinity());
    EXPECT_TRUE(std::isnan(r[6].get<float>("f")));
    EXPECT_EQ(r[7].get<float>("f"), 1.5f);

    EXPECT_TRUE(r[0].get<bool>("b"));
    EXPECT_FALSE(r[1].get<bool>("b"));
    EXPECT_EQ(r[3].get<std::optional<bool>>("b"), true);
    EXPECT_EQ(r[4].get<std::optional<bool>>("b"), false);

    EXPECT_EQ(r[0].get<std::string>("t"), text);
    EXPECT_EQ(r[1].get<std::string>("t"), "it's");
    EXPECT_EQ(r[3].get<std::optional<std::string>>("t"), "") << "empty text is no NULL";
    EXPECT_EQ(r[4].get<std::string>("t"), "view");

    EXPECT_EQ(r[0].get<std::vector<std::byte>>("y"), nuls);
    EXPECT_EQ(r[1].get<std::vector<unsigned char>>("y"), all);
    EXPECT_EQ(r[3].get<std::optional<std::vector<std::byte>>>("y"), std::vector<std::byte>())
        << "empty bytes are no NULL";
    EXPECT_EQ(r[4].get<std::vector<std::byte>>(7), bytes_of(std::string_view("a\0", 2)));
    EXPECT_EQ(r[5].get<std::vector<unsigned char>>("y"), std::vector<unsigned char>{0});

    // The row of NULLs, in every spelling they were bound with.
    for (const char *column : {"i", "u", "d", "f", "b", "t", "y"}) {
        SCOPED_TRACE(column);
        EXPECT_TRUE(r[2].is_null(column));
    }
    EXPECT_EQ(r[2].get<std::optional<std::vector<std::byte>>>("y"), std::nullopt);
    EXPECT_EQ(r[6].get<std::optional<std::vector<unsigned char>>>("y"), std::nullopt);
    EXPECT_THROW(r[2].get<std::vector<std::byte>>("y"), dravdb::Error);
}

// Values are bound, never read as SQL: each awkward text and its bytes come
// back exactly, through query() and through a prepared statement.
TEST_P(CppParams, AwkwardValuesComeBackByteForByte) {
    auto insert = db().prepare("INSERT INTO cpp_values (k, t, y) VALUES ($1, $2, $3)");
    int k = 0;
    for (const AwkwardValue &a : awkward_values()) {
        if (!a.valid_utf8 && !engine().keeps_invalid_utf8) continue;
        SCOPED_TRACE(a.what);
        ++k;
        const auto bytes = bytes_of<unsigned char>(a.bytes);
        if (k % 2) insert.execute(k, a.bytes, bytes);
        else
            db().query("INSERT INTO cpp_values (k, t, y) VALUES ($1, $2, $3)", k, std::string_view(a.bytes),
                       std::span(bytes));
        dravdb::Result r = db().query("SELECT t, y FROM cpp_values WHERE k = $1", k);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].get<std::string>("t"), a.bytes);
        EXPECT_EQ(r[0].get<std::vector<unsigned char>>("y"), bytes);
    }
    EXPECT_EQ(count(), k);
    EXPECT_TRUE(take_logs().empty()) << "nothing is logged";
}

TEST_P(CppParams, APreparedStatementRunsThousandsOfTimesInATransaction) {
    dravdb::Statement insert = db().prepare("INSERT INTO cpp_values (k, t, y) VALUES ($1, $2, $3)");
    EXPECT_EQ(insert.param_count(), 3);
    {
        dravdb::Transaction tx(db());
        for (int k = 0; k < 5000; ++k) {
            std::optional<std::vector<std::byte>> y;
            if (k % 3 == 0) y = bytes_of(std::string_view("\0k\0", 3));
            dravdb::Result done = insert.execute(k, "v" + std::to_string(k), y);
            ASSERT_EQ(done.affected_rows(), 1) << k;
        }
        tx.commit();
    }
    EXPECT_EQ(count(), 5000);

    dravdb::Statement select = db().prepare("SELECT t, y FROM cpp_values WHERE k = $1");
    dravdb::Statement moved = std::move(select);
    EXPECT_FALSE(select);  // NOLINT: moved from
    EXPECT_EQ(select.param_count(), -1);
    EXPECT_EQ(failure_of([&] { select.execute(1); }), "the statement is empty (moved from or default-made)");
    for (int k = 0; k < 5000; k += 7) {
        dravdb::Result r = moved.execute(k);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].get<std::string>("t"), "v" + std::to_string(k));
        EXPECT_EQ(r[0].is_null("y"), k % 3 != 0);
    }

    // Text made at run time is prepared as well; the library counts its
    // placeholders.
    dravdb::Statement update = db().prepare(dravdb::runtime_sql("UPDATE cpp_values SET t = $2 WHERE k < $1"));
    EXPECT_EQ(update.param_count(), 2);
    EXPECT_EQ(update.execute(10, "changed").affected_rows(), 10);
    dravdb::Result changed = db().query("SELECT count(*) AS n FROM cpp_values WHERE t = $1", "changed");
    EXPECT_EQ(changed[0].get<int>("n"), 10);

    // With its argument types named, the count is checked at compile time
    // and each argument converts to its type.
    auto typed = db().prepare<std::string, int>("UPDATE cpp_values SET t = $1 WHERE k < $2");
    EXPECT_EQ(typed.param_count(), 2);
    EXPECT_EQ(typed.execute("typed", 3).affected_rows(), 3);
    dravdb::Result retyped = db().query("SELECT count(*) AS n FROM cpp_values WHERE t = $1", "typed");
    EXPECT_EQ(retyped[0].get<int>("n"), 3);
}

// The library checks run-time text and the values of prepared statements;
// its reason (and SQLSTATE) is the Error's.  Nothing reaches the engine.
TEST_P(CppParams, ErrorsCarryTheLibrarysReason) {
    dravdb::Statement one = db().prepare("INSERT INTO cpp_values (k) VALUES ($1)");
    struct Case {
        const char *what;
        std::function<void()> run;
        const char *reason;
        const char *sqlstate;
        bool sqlite_only = false;
    } const cases[] = {
        {"too few values", [&] { db().query(dravdb::runtime_sql("INSERT INTO cpp_values (k, t) VALUES ($1, $2)"), 1); },
         "the statement has 2 parameters but 1 value was given", "07001"},
        {"too many values", [&] { one.execute(1, 2); }, "the statement has 1 parameter but 2 values were given",
         "07001"},
        {"no values", [&] { one.execute(); }, "the statement has 1 parameter but 0 values were given", "07001"},
        {"a stream without its value",
         [&] { db().stream(dravdb::runtime_sql("SELECT k FROM cpp_values WHERE k = $1")); },
         "the statement has 1 parameter but 0 values were given", "07001"},
        {"two statements", [&] { db().query(dravdb::runtime_sql("DELETE FROM cpp_values; SELECT 1")); },
         "the text holds more than one statement", "HY000"},
        {"two statements prepared", [&] { db().prepare(dravdb::runtime_sql("DELETE FROM cpp_values; SELECT 1")); },
         "the text holds more than one statement", "HY000"},
        {"an SQLite placeholder", [&] { db().query(dravdb::runtime_sql("INSERT INTO cpp_values (k) VALUES (?)"), 1); },
         "parameter ? is not of the form $1 ... $n", "HY000", true},
    };
    for (const Case &c : cases) {
        if (c.sqlite_only && !sqlite()) continue;
        SCOPED_TRACE(c.what);
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const dravdb::Error &e) {
            EXPECT_STREQ(e.what(), c.reason);
            EXPECT_EQ(e.sqlstate(), c.sqlstate);
            EXPECT_FALSE(e.retryable());
        }
    }
    EXPECT_EQ(count(), 0);

    // The engine's refusal, with its SQLSTATE; the connection goes on.
    one.execute(1);
    try {
        one.execute(1);
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_EQ(e.sqlstate(), "23505");
        EXPECT_NE(std::string(e.what()).find(sqlite() ? "UNIQUE constraint failed" : "duplicate key value"),
                  std::string::npos)
            << e.what();
    }
    one.execute(2);
    EXPECT_EQ(count(), 2);
    take_logs();

    // What this layer refuses itself, before any call: text that the
    // library would cut at a NUL.
    EXPECT_EQ(
        failure_of([&] { db().query("INSERT INTO cpp_values (k, t) VALUES ($1, $2)", 3, std::string("a\0b", 3)); }),
        "statement argument 2 holds a NUL byte: text ends at one; bind bytes as std::span<const std::byte>");
    EXPECT_EQ(failure_of([&] { one.execute(std::string_view("3\0", 2)); }),
              "statement argument 1 holds a NUL byte: text ends at one; bind bytes as std::span<const std::byte>");
    EXPECT_EQ(
        failure_of([&] { db().query(dravdb::runtime_sql(std::string("DELETE FROM cpp_values\0 WHERE k = 1", 35))); }),
        "the SQL text holds a NUL byte");
    EXPECT_EQ(count(), 2);
}

// A Statement or Stream outliving its Database says so rather than reach
// for a freed handle; moving the Database keeps them working.
TEST_P(CppParams, StatementsAndStreamsKnowWhenTheirDatabaseIsClosed) {
    dravdb::Database first = open();
    dravdb::Statement st = first.prepare("SELECT $1 AS v");
    dravdb::Database second = std::move(first);
    dravdb::Result r = st.execute("still here");
    EXPECT_EQ(r[0]["v"], "still here");
    second.close();
    EXPECT_EQ(failure_of([&] { st.execute(1); }), "the statement's database is closed");
    EXPECT_THROW(second.query("SELECT 1"), dravdb::Error);

    dravdb::Database third = open();
    dravdb::Statement gone = third.prepare("SELECT 1");
    third = open();  // the old connection closes
    EXPECT_EQ(failure_of([&] { gone.execute(); }), "the statement's database is closed");
    EXPECT_EQ(third.prepare("SELECT 1").execute().size(), 1);

    // Closing the connection ends a PostgreSQL stream: its next row fails.
    if (!sqlite()) {
        dravdb::Database fourth = open();
        const std::string rows = series("x", 100000);
        dravdb::Stream s = fourth.stream(dravdb::runtime_sql(rows));
        auto it = s.begin();
        EXPECT_EQ((*it).get<int>(0), 1);
        fourth.close();
        EXPECT_EQ(failure_of([&] { ++it; }), "the stream's database is closed");
        EXPECT_TRUE(s.done());
    }
}

TEST_P(CppParams, AStreamHandsOutRowsOneAtATime) {
    dravdb::Statement insert = db().prepare("INSERT INTO cpp_values (k, t, y) VALUES ($1, $2, $3)");
    insert.execute(1, "a", bytes_of(std::string_view("\0\1", 2)));
    insert.execute(2, nullptr, nullptr);
    insert.execute(3, "", std::vector<std::byte>());

    dravdb::Stream s = db().stream("SELECT k, t AS \"T\", y FROM cpp_values WHERE k >= $1 ORDER BY k", 1);
    EXPECT_EQ(s.columns(), 3) << "known before the first row";
    EXPECT_EQ(s.column_name(1), "T");
    EXPECT_EQ(s.column_index("y"), 2);
    EXPECT_THROW(s.column_name(3), dravdb::Error);
    EXPECT_FALSE(s.done());
    std::vector<int> ks;
    std::vector<std::optional<std::string>> ts;
    std::vector<std::optional<std::vector<std::byte>>> ys;
    for (auto row : s) {
        ks.push_back(row.get<int>("k"));
        ts.push_back(row.get<std::optional<std::string>>(1));
        ys.push_back(row.get<std::optional<std::vector<std::byte>>>("y"));
    }
    EXPECT_EQ(ks, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ts, (std::vector<std::optional<std::string>>{"a", std::nullopt, ""}));
    EXPECT_EQ(ys, (std::vector<std::optional<std::vector<std::byte>>>{bytes_of(std::string_view("\0\1", 2)),
                                                                      std::nullopt, std::vector<std::byte>()}));
    EXPECT_TRUE(s.done());
    EXPECT_TRUE(s.begin() == s.end()) << "read once";

    // An empty stream names its columns and gives no row.
    dravdb::Stream none = db().stream("SELECT k, t FROM cpp_values WHERE k > $1", 99);
    EXPECT_EQ(none.columns(), 2);
    EXPECT_TRUE(none.begin() == none.end());

    // Left early, it is freed and the connection runs the next statement.
    {
        const std::string rows = series("x", 100000);
        dravdb::Stream many = db().stream(dravdb::runtime_sql(rows));
        int seen = 0;
        for (auto row : many) {
            EXPECT_EQ(row.get<int>(0), ++seen);
            if (seen == 10) break;
        }
    }
    EXPECT_EQ(count(), 3);

    // A statement failing part-way throws the library's reason from the
    // loop, and the connection goes on.
    const std::string failing =
        series(sqlite() ? "CASE WHEN x = CAST($1 AS INTEGER) THEN json('not json') ELSE x END" : "1 / (x - $1)", 10000);
    dravdb::Stream broken = db().stream(dravdb::runtime_sql(failing), 5000);
    int rows = 0;
    try {
        for ([[maybe_unused]] auto row : broken) ++rows;
        ADD_FAILURE() << "no error";
    } catch (const dravdb::Error &e) {
        EXPECT_NE(std::string(e.what()).find(sqlite() ? "malformed JSON" : "division by zero"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(rows, 5000);
    EXPECT_TRUE(broken.done());
    take_logs();
    EXPECT_EQ(count(), 3);
}

// A batch runs its checked statements in order, each seeing the ones
// before; its results are read by index while the batch lives, and a
// failure names the statement and leaves nothing.
TEST_P(CppParams, ABatchRunsItsStatementsTogether) {
    auto insert = db().prepare<int, std::string>("INSERT INTO cpp_values (k, t) VALUES ($1, $2)");
    dravdb::Statement plain = db().prepare("INSERT INTO cpp_values (k) VALUES ($1)");
    auto batch = db().batch();
    batch.add(insert, 1, "one").add(plain, 2).add("UPDATE cpp_values SET i = k * 10 WHERE k <= $1", 2);
    batch.add("SELECT k, i, t FROM cpp_values ORDER BY k");
    EXPECT_EQ(count(), 0) << "nothing runs before run()";
    batch.run();
    ASSERT_EQ(batch.size(), 4);
    const dravdb::Result &rows = batch.result(3);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].get<int>("i"), 10);
    EXPECT_EQ(rows[1].get<std::optional<std::string>>("t"), std::nullopt);
    EXPECT_EQ(failure_of([&] { batch.result(4); }), "no result 4 in the batch (4 after its run)");
    EXPECT_EQ(failure_of([&] { batch.run(); }).substr(0, 15), "the batch has r");

    auto failing = db().batch();
    failing.add("INSERT INTO cpp_values (k) VALUES ($1)", 3).add("INSERT INTO cpp_values (k) VALUES ($1)", 1);
    EXPECT_EQ(failure_of([&] { failing.run(); }).substr(0, 13), "statement 2: ");
    EXPECT_EQ(count(), 2);
    EXPECT_NE(failure_of([&] { db().batch().add(dravdb::runtime_sql("BEGIN")); }), "(no error)");
}

INSTANTIATE_TEST_SUITE_P(Engines, CppParams, testing::ValuesIn(all_engines()), engine_test_name);

}  // namespace
