// SPDX-License-Identifier: MIT
// Typed reads of the C++ API beyond text and integers, on both engines:
// column types, booleans in either engine's spelling, doubles as the
// engine holds them, exact decimals, dates and timestamps from ISO text
// (PostgreSQL's offsets under several session time zones), PostgreSQL
// arrays, and NULL through std::optional for each of them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dravdb.hpp"
#include "engine.h"
#include "failure.h"

using namespace dravdb_test;
using namespace std::chrono;
using dravdb::Timestamp;

namespace {

// An instant in UTC, written as its parts.
Timestamp utc(year_month_day date, hours h = hours(0), minutes m = minutes(0), seconds s = seconds(0),
              microseconds us = microseconds(0)) {
    // The date becomes midnight UTC first, and the other parts are plain offsets added to it, so
    // no session or local time zone enters the expected values.
    return Timestamp(sys_days(date)) + h + m + s + us;
}

// A fixture that wraps the engine's raw handle db_ in a dravdb::Database for the length of one
// test. Its helpers are public because the readers in ArraysReadAsVectorsOfTheirElements call
// one() through a CppValues reference, which a derived test class may not do with a protected
// member.
class CppValues : public EngineTest {
public:
    // Valid only between SetUp and TearDown: outside them the optional is empty, and dereferencing
    // it is undefined.
    dravdb::Database &db() { return *db_view_; }
    // The one field of a SELECT of one value.
    template <class T> T one(const std::string &expression) {
        // The expression is pasted in as SQL, so a text needs its own quotes. The alias is why the
        // expected messages below speak of column "v".
        dravdb::Result r = db().execute_plain("SELECT " + expression + " AS v");
        // r ends with this call, so T has to own what it holds.
        return r[0].get<T>("v");
    }

protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function; without this check the
        // view would be built on a handle that may not be open.
        if (HasFatalFailure()) return;
        db_view_.emplace(db_, false);
    }
    void TearDown() override {
        // The view goes before the base class tears down, in the reverse order of SetUp, so it
        // does not outlast the fixture's use of db_.
        db_view_.reset();
        EngineTest::TearDown();
    }

    std::optional<dravdb::Database> db_view_;
};

}  // namespace

TEST_P(CppValues, ColumnTypesBooleansAndDoubles) {
    dravdb::Result r = db().query("SELECT 1 AS i, 'x' AS t, CAST(0.5 AS DOUBLE PRECISION) AS d");
    EXPECT_EQ(r.column_type(0), dravdb::ValueType::integer);
    EXPECT_EQ(r.column_type(1), dravdb::ValueType::text);
    EXPECT_EQ(r.column_type(2), dravdb::ValueType::real);
    // Columns count from 0, so with three of them index 3 is the first one past the end.
    EXPECT_EQ(failure_of([&] { (void)r.column_type(3); }), "no column 3 in the result");
    // Both operands are cast because PostgreSQL reads a bare 0.1 as numeric and would add the two
    // to exactly 0.3. As doubles they give 0.30000000000000004, the same sum that C++ computes
    // below.
    dravdb::Stream s = db().stream("SELECT CAST(0.1 AS DOUBLE PRECISION) + CAST(0.2 AS DOUBLE PRECISION) AS d");
    EXPECT_EQ(s.column_type(0), dravdb::ValueType::real) << "known before the first row";
    for (auto row : s) {
        EXPECT_EQ(row.get<double>("d"), 0.1 + 0.2) << "the engine's double, not its text";
        EXPECT_EQ(row.get<std::optional<double>>(0), 0.1 + 0.2);
    }

    // A boolean reads from either engine's spelling, also in an array.
    db().execute_plain("DROP TABLE IF EXISTS cv");
    db().execute_plain("CREATE TABLE cv (k INTEGER, b BOOLEAN, r DOUBLE PRECISION)");
    db().execute_plain("INSERT INTO cv VALUES (1, TRUE, 0.1), (2, FALSE, NULL), (3, NULL, 1e300)");
    dravdb::Result b = db().query("SELECT b, r FROM cv ORDER BY k");
    // SQLite has no boolean storage and keeps TRUE as the integer 1, so the declared type of the
    // column matters here: a bare expression would not carry it.
    EXPECT_EQ(b.column_type(0), dravdb::ValueType::boolean);
    EXPECT_EQ(b[0].get<bool>("b"), true);
    EXPECT_EQ(b[1].get<bool>(0), false);
    EXPECT_EQ(b[2].get<std::optional<bool>>(0), std::nullopt);
    // Bound results read a stored double as it is; DRAVDBExecute's texts
    // are the engine's (15 digits on SQLite), which a double reads as well.
    db().query("UPDATE cv SET r = $1 WHERE k = 2", 0.1 + 0.2);
    dravdb::Result exact = db().query("SELECT r FROM cv WHERE k = 2");
    EXPECT_EQ(exact[0].get<double>(0), 0.1 + 0.2);
    dravdb::Result plain = db().execute_plain("SELECT r FROM cv WHERE k = 2");
    // Rounded to 15 digits, 0.30000000000000004 becomes 0.3, and reading that text back gives the
    // double nearest 0.3, which is not 0.1 + 0.2. PostgreSQL's text has enough digits to give the
    // same double back.
    EXPECT_EQ(plain[0].get<double>(0), sqlite() ? 0.3 : 0.1 + 0.2);
    EXPECT_EQ(plain[0].get<std::string>(0), sqlite() ? "0.3" : "0.30000000000000004");
    EXPECT_EQ(exact[0].get<std::string>(0), plain[0].get<std::string>(0)) << "the text is the engine's";
    // The stored TRUE is 1 on SQLite, which reads as a number, while PostgreSQL's text for it is
    // "t", which does not.
    EXPECT_EQ(failure_of([&] { (void)b[0].get<double>("b"); }),
              sqlite() ? "(no error)" : "column \"b\" is not a number");
    db().execute_plain("DROP TABLE cv");
}

TEST_P(CppValues, DecimalsKeepTheEnginesText) {
    db().execute_plain("DROP TABLE IF EXISTS cv");
    db().execute_plain("CREATE TABLE cv (n NUMERIC(10, 2), t TEXT)");
    db().query("INSERT INTO cv VALUES ($1, $2)", dravdb::Numeric("3.70"), "abc");
    dravdb::Result r = db().query("SELECT n, t, NULL AS z FROM cv");
    EXPECT_EQ(r.column_type(0), dravdb::ValueType::numeric);
    // SQLite has no decimal storage: 3.70 is kept as the REAL 3.7.
    EXPECT_EQ(r[0].get<dravdb::Numeric>("n").text(), sqlite() ? "3.7" : "3.70");
    EXPECT_EQ(r[0].get<std::optional<dravdb::Numeric>>("z"), std::nullopt);
    // The column holds "abc": the check is made on the value when it is read, so a text column is
    // refused for its content.
    EXPECT_EQ(failure_of([&] { (void)r[0].get<dravdb::Numeric>("t"); }), "column \"t\" is not a decimal number");
    EXPECT_EQ(failure_of([] { dravdb::Numeric("1,5"); }), "a Numeric is a decimal number, as -12.50 or 1e-3");
    // The spelling is kept as given, with no normalising: ".5" gains no leading zero and "2.5E+10"
    // keeps its capital E and its sign.
    for (const char *text : {"0", "-12.50", "1e-3", "2.5E+10", ".5", "NaN", "-Infinity"})
        EXPECT_EQ(dravdb::Numeric(text).text(), text);
    EXPECT_EQ(dravdb::Numeric().text(), "0");
    db().execute_plain("DROP TABLE cv");
}

TEST_P(CppValues, DatesAndTimestampsReadFromIsoTextAsUtc) {
    // The same texts on both engines, as text.
    struct {
        const char *text;
        // Empty where the read must fail. An offset is subtracted to reach UTC: 10:00 at +05:30 is
        // 04:30, and 01:00 at -08 is 09:00. Midnight of 1850-01-01 at +00:09:21 falls on the day
        // before, at 23:50:39.
        std::optional<Timestamp> at;
    } const stamps[] = {
        {"2024-02-29 23:59:58", utc(2024y / February / 29, hours(23), minutes(59), seconds(58))},
        {"2024-02-29T23:59:58Z", utc(2024y / February / 29, hours(23), minutes(59), seconds(58))},
        {"2024-03-05", utc(2024y / March / 5)},
        {"2024-03-05 10:00:00.5", utc(2024y / March / 5, hours(10), minutes(0), seconds(0), microseconds(500000))},
        {"2024-03-05 10:00:00.000001", utc(2024y / March / 5, hours(10), minutes(0), seconds(0), microseconds(1))},
        {"2024-03-05 10:00:00+05:30", utc(2024y / March / 5, hours(4), minutes(30))},
        {"2024-03-05 01:00:00-08", utc(2024y / March / 5, hours(9))},
        {"1850-01-01 00:00:00+00:09:21", utc(1849y / December / 31, hours(23), minutes(50), seconds(39))},
        {"0044-03-15 12:00:00+00 BC", utc(year(-43) / March / 15, hours(12))},
        {"2024-03-05 10:00", std::nullopt},
        {"2024-03-05 10:00:00.1234567", std::nullopt},
        {"2024-02-30 00:00:00", std::nullopt},
        {"2024-03-05 24:00:00", std::nullopt},
        {"05/03/2024", std::nullopt},
        {"infinity", std::nullopt},
        {"2024-03-05 10:00:00+5", std::nullopt},
        {"2024-03-05 10:00:00 ", std::nullopt},
    };
    for (const auto &c : stamps) {
        SCOPED_TRACE(c.text);
        // There is no cast to a timestamp, so the library alone judges the text; with one,
        // PostgreSQL itself would refuse 2024-02-30 before any read.
        const std::string literal = "'" + std::string(c.text) + "'";
        if (c.at) {
            EXPECT_EQ(one<Timestamp>(literal), *c.at);
        } else {
            EXPECT_EQ(failure_of([&] { (void)one<Timestamp>(literal); }),
                      "column \"v\" is not a timestamp in ISO form (YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM]])");
        }
    }
    EXPECT_EQ(one<sys_days>("'2024-02-29'"), sys_days(2024y / February / 29));
    // chrono counts a year 0 and the BC notation does not, so 1 BC is year(0), and 44 BC above is
    // year(-43).
    EXPECT_EQ(one<sys_days>("'0001-01-01 BC'"), sys_days(year(0) / January / 1));
    // A date is stricter than a timestamp: a timestamp may be read from a date alone, as midnight,
    // but a date may not be read from a text with a time. 2023 is no leap year, so its 29 February
    // fails too.
    for (const char *bad : {"'2023-02-29'", "'2024-03-05 10:00:00'", "'20240305'", "''"})
        EXPECT_EQ(failure_of([&] { (void)one<sys_days>(bad); }), "column \"v\" is not a date in ISO form (YYYY-MM-DD)")
            << bad;
    EXPECT_EQ(one<std::optional<sys_days>>("NULL"), std::nullopt);
    EXPECT_EQ(one<std::optional<Timestamp>>("NULL"), std::nullopt);
}

TEST_P(CppValues, TablesAndColumnsAreResults) {
    db().execute_plain("DROP TABLE IF EXISTS cv_keyed");
    // The key names b before a, against the order of the columns, so that a position in the key
    // cannot be mistaken for a position in the table: a is the first column but has pk_position 2.
    db().execute_plain("CREATE TABLE cv_keyed (a integer, b date NOT NULL, PRIMARY KEY (b, a))");
    bool listed = false;
    for (auto row : db().tables())
        if (row["name"] == "cv_keyed") listed = row["kind"] == "table";
    EXPECT_TRUE(listed);
    // The table was created in lower case; the upper-case name has to find it on both engines.
    dravdb::Result columns = db().columns("CV_KEYED");
    // Fatal on a mismatch, because the lines below index rows 0 and 1.
    ASSERT_EQ(columns.size(), 2);
    EXPECT_EQ(columns[1].get<std::string>("name"), "b");
    EXPECT_EQ(static_cast<dravdb::ValueType>(columns[1].get<int>("type")), dravdb::ValueType::date);
    EXPECT_FALSE(columns[1].get<bool>("nullable"));
    EXPECT_EQ(columns[0].get<int>("pk_position"), 2);
    EXPECT_EQ(columns[0].get<std::optional<std::string>>("default"), std::nullopt);
    // An unknown table gives an empty result, not an error.
    EXPECT_TRUE(db().columns("cv_missing").empty());
    // The length is given because a view made from the bare literal would stop at the NUL and ask
    // for "cv".
    EXPECT_EQ(failure_of([&] { (void)db().columns(std::string_view("cv\0x", 4)); }), "the table name holds a NUL byte");
    db().execute_plain("DROP TABLE cv_keyed");
}

INSTANTIATE_TEST_SUITE_P(Engines, CppValues, testing::ValuesIn(all_engines()), engine_test_name);

// ---- PostgreSQL: its own date, timestamp and array types -------------------------

using PgValues = CppValues;

// PostgreSQL writes a timestamptz in the session's zone, so the text differs in each round while
// the instant must not: 12:30:05.25 UTC arrives as 18:00:05.25+05:30 for Asia/Kolkata. In 1850
// Europe/Paris stood at +00:09:21, which brings seconds into the offset.
TEST_P(PgValues, TimestamptzReadsTheSameInstantInEverySessionZone) {
    const Timestamp at = utc(2024y / January / 15, hours(12), minutes(30), seconds(5), microseconds(250000));
    const Timestamp old = utc(1850y / January / 1, hours(12));
    for (const char *zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles", "Australia/Eucla", "Europe/Paris"}) {
        SCOPED_TRACE(zone);
        // The zone is joined into the text because SET takes no bound parameters. It stays with
        // the session until the RESET after the loop.
        db().execute_plain(std::string("SET TimeZone = '") + zone + "'");
        dravdb::Result r = db().query("SELECT '2024-01-15 12:30:05.25+00'::timestamptz AS t, "
                                      "'1850-01-01 12:00:00+00'::timestamptz AS o, '2024-01-15'::date AS d, "
                                      "'2024-01-15 12:30:05.25'::timestamp AS l");
        EXPECT_EQ(r.column_type(0), dravdb::ValueType::timestamptz);
        EXPECT_EQ(r[0].get<Timestamp>("t"), at) << r[0]["t"];
        EXPECT_EQ(r[0].get<Timestamp>("o"), old) << r[0]["o"];  // a local mean time offset, with seconds
        EXPECT_EQ(r[0].get<sys_days>("d"), sys_days(2024y / January / 15));
        EXPECT_EQ(r[0].get<Timestamp>("l"), at) << "a timestamp without zone is read as UTC";
    }
    db().execute_plain("RESET TimeZone");
    EXPECT_EQ(failure_of([&] { (void)one<Timestamp>("'infinity'::timestamptz"); }),
              "column \"v\" is not a timestamp in ISO form (YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM]])");
}

TEST_P(PgValues, ArraysReadAsVectorsOfTheirElements) {
    EXPECT_EQ(one<std::vector<int>>("ARRAY[1, -2, 3]"), (std::vector<int>{1, -2, 3}));
    EXPECT_EQ(one<std::vector<long long>>("'{}'::bigint[]"), std::vector<long long>{});
    EXPECT_EQ(one<std::vector<bool>>("ARRAY[true, false]"), (std::vector<bool>{true, false}));
    // These texts are the ones that array output must quote or escape. An unquoted NULL is a
    // missing element, while the text "NULL" arrives in quotes, as does the empty text.
    const std::vector<std::optional<std::string>> texts = {"a b", "c\"d", "back\\slash", std::nullopt, "NULL",
                                                           "",    "{x}",  "e,f",         "caf\xc3\xa9"};
    EXPECT_EQ(one<std::vector<std::optional<std::string>>>(
                  "ARRAY['a b', 'c\"d', 'back\\slash', NULL, 'NULL', '', '{x}', 'e,f', 'caf\xc3\xa9']"),
              texts);
    EXPECT_EQ(one<std::vector<double>>("ARRAY[1.5, 'Infinity', 0.30000000000000004]::float8[]"),
              (std::vector<double>{1.5, std::numeric_limits<double>::infinity(), 0.1 + 0.2}));
    // Numeric("NaN") has to compare equal to itself here, which a double NaN would not do.
    const std::vector<dravdb::Numeric> decimals = {dravdb::Numeric("1.50"), dravdb::Numeric("NaN")};
    EXPECT_EQ(one<std::vector<dravdb::Numeric>>("ARRAY[1.50, 'NaN']::numeric[]"), decimals);
    EXPECT_EQ(one<std::vector<sys_days>>("ARRAY['2024-01-02', '1999-12-31']::date[]"),
              (std::vector<sys_days>{sys_days(2024y / January / 2), sys_days(1999y / December / 31)}));
    // 03:04:05 at +02 is 01:04:05 UTC.
    EXPECT_EQ(one<std::vector<std::optional<Timestamp>>>("ARRAY['2024-01-02 03:04:05+02', NULL]::timestamptz[]"),
              (std::vector<std::optional<Timestamp>>{utc(2024y / January / 2, hours(1), minutes(4), seconds(5)),
                                                     std::nullopt}));
    // A NULL array is nullopt, apart from the empty array above, which is an empty vector.
    EXPECT_EQ(one<std::optional<std::vector<int>>>("NULL::int[]"), std::nullopt);

    struct {
        const char *expression;
        // The element type is a template argument, fixed at compile time, so each row brings its
        // own reader instead of naming a type.
        std::function<void(CppValues &, const std::string &)> read;
        const char *message;
    } const failures[] = {
        {"ARRAY[1, NULL]", [](CppValues &t, const std::string &e) { (void)t.one<std::vector<int>>(e); },
         "column \"v\": element 2 is NULL (read the array as std::vector<std::optional<...>>)"},
        {"ARRAY['1', 'x']", [](CppValues &t, const std::string &e) { (void)t.one<std::vector<int>>(e); },
         "column \"v\": element 2 is not an integer"},
        {"ARRAY[[1, 2], [3, 4]]", [](CppValues &t, const std::string &e) { (void)t.one<std::vector<int>>(e); },
         "column \"v\" is not a one-dimensional array ({...})"},
        {"'[0:1]={1,2}'::int[]", [](CppValues &t, const std::string &e) { (void)t.one<std::vector<int>>(e); },
         "column \"v\" is not a one-dimensional array ({...})"},
        {"'[1,2]'", [](CppValues &t, const std::string &e) { (void)t.one<std::vector<int>>(e); },
         "column \"v\" is not a one-dimensional array ({...})"},
    };
    // Elements are numbered from 1 in the messages. PostgreSQL puts the bounds before the braces
    // when an array does not start at 1, so '[0:1]={1,2}' is refused although it has one
    // dimension.
    for (const auto &f : failures)
        EXPECT_EQ(failure_of([&] { f.read(*this, f.expression); }), f.message) << f.expression;
}

// The alias gives these tests a suite name of their own, so the instantiation over all engines
// above does not reach them and they run on PostgreSQL alone.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, PgValues, testing::Values(&kPgsqlEngine), engine_test_name);
