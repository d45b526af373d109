// SPDX-License-Identifier: MIT
// Bad input on the real engines: every byte value and invalid UTF-8 through
// VAR and LVAR, a 64 MiB value, a mebibyte of at signs, the extremes of
// INT and LLINT, SQLite paths of 5000 bytes, and a null for every argument
// that may be null.  Each must give a clear result (the value back exactly,
// or the engine's own refusal), crash nothing and lose nothing.
#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "awkward.h"
#include "engine.h"
#include "reliability.h"

using namespace rel;
namespace fs = std::filesystem;

namespace {

// Expands one template through the library and copies the block it returns into a string, so tests
// need not free anything; a null return becomes nullopt. Nothing here checks the values against
// the tags: the caller must pass an int for INT, a long long for LLINT and a C string for the text
// tags, in the order of the tags.
template <typename... Args> std::optional<std::string> expand(int type, const std::string &tmpl, Args... args) {
    char *s = DRAVDBEscapeStringEX3(type, tmpl.c_str(), args...);
    if (!s) return std::nullopt;
    std::string out = s;
    std::free(s);
    return out;
}

// The first field of the first row of sql, or nullopt when the engine
// refuses the statement.
std::optional<std::string> first_field(DRAVDBHandle *db, const std::string &sql) {
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return std::nullopt;
    const char *v = DRAVDBFetchFieldByIndex(r, 0, 0);
    // The field's text is copied before the result is freed, as v points into the result. A null
    // v, from an SQL NULL or an absent row, also ends as nullopt, so nullopt alone does not prove
    // that the engine refused the statement.
    std::optional<std::string> out;
    if (v) out = v;
    DRAVDBFreeResult(r);
    return out;
}

// UTF-8 as PostgreSQL accepts it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool valid_utf8(const std::string &s) {
    // Unsigned bytes keep the range tests right: as plain char, a byte such as 0xE2 may be
    // negative and would fall below every bound.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        int n;
        // lo and hi bound the second byte alone, where the overlong, surrogate and too-large forms
        // show themselves; later bytes always have the full range 0x80 to 0xBF. n counts the bytes
        // that must follow the lead byte.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) n = 0;
        else if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // After E0 a second byte below A0 would encode a value that fits in two bytes; after
            // ED one above 9F would encode a surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F
            // would go past U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else return false;
        // Stops before reading past the end when the sequence is cut short. For the bytes E2 82, n
        // is 2 and two bytes remain, so 2 <= 2 holds and the answer is false.
        if (end - p <= n) return n == 0;
        for (int i = 1; i <= n; ++i) {
            const unsigned b = p[i];
            // Trace of ED A0 80, a surrogate: the lead byte set hi to 0x9F, so at i = 1 the byte
            // A0 exceeds it and the string is rejected.
            if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return false;
        }
        p += n + 1;
    }
    return true;
}

// The engines' contexts, PostgreSQL twice: the UTF8 test database, and a
// SQL_ASCII database in which the server takes any byte but NUL.
const dravdb_test::EngineContext kPgsqlUtf8 = [] {
    // Works on a copy, so the shared PostgreSQL context keeps its own name; the new name tells the
    // two PostgreSQL runs apart in the figures.
    dravdb_test::EngineContext e = dravdb_test::kPgsqlEngine;
    e.name = "PostgreSQL_UTF8";
    return e;
}();
// SetUp recognises this context by its address, so the suite must be given a pointer to this very
// object and not to a copy of it.
const dravdb_test::EngineContext kPgsqlSqlAscii = [] {
    dravdb_test::EngineContext e = dravdb_test::kPgsqlEngine;
    e.name = "PostgreSQL_SQL_ASCII";
    // Makes EveryByteValueAndInvalidUtf8 expect broken UTF-8 back exactly, where the UTF8 context
    // expects the server to refuse it.
    e.keeps_invalid_utf8 = true;
    return e;
}();

// Runs each test body once per engine context. The base class opens the connection; SetUp moves
// the SQL_ASCII runs to a database of their own, and the helpers expand with type_ and run on db_,
// so both must belong to the same engine.
class BadInput : public dravdb_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the set-up would go on without a working connection.
        if (HasFatalFailure()) return;
        if (&engine() == &kPgsqlSqlAscii) {
            // Made once per server; later tests find it there.
            const std::string err = dravdb_test::PgSide("postgres")
                                        .value("CREATE DATABASE dravdb_ascii ENCODING 'SQL_ASCII' LC_COLLATE 'C' "
                                               "LC_CTYPE 'C' TEMPLATE template0 "
                                               "OWNER " +
                                               pg().user());
            // An empty text means the database was created. The "already exists" error is accepted
            // because this runs before each SQL_ASCII test, and from the second on the CREATE must
            // fail that way.
            ASSERT_TRUE(err.empty() || contains(err, "already exists")) << err;
            // Last: libpq's escaping follows this connection's encoding.
            DRAVDBClose(db_);
            // connect() follows login_, so the name has to change before the connection is opened
            // again.
            login_.dbname = "dravdb_ascii";
            db_ = connect();
            ASSERT_NE(db_, nullptr);
        }
        type_ = engine().type;
        // Drops what the set-up logged, so the test body starts with an empty log.
        dravdb_test::clear_logs();
    }

    // Sends v through VAR and reads it back. v travels as a C string, so a NUL inside it would end
    // it early; nullopt means that the expansion or the statement failed, or that a null came
    // back.
    std::optional<std::string> select_back(const std::string &v) {
        auto sql = expand(type_, "SELECT '@DRAV:VAR' AS v", v.c_str());
        if (!sql) return std::nullopt;
        return first_field(db_, *sql);
    }
    // Whether candidate LIKE the pattern that LVAR makes of value.
    std::string like(const std::string &candidate, const std::string &value) {
        // The values are consumed in the order of the tags: candidate goes to VAR as a plain
        // literal, value to LVAR as the pattern.
        auto sql = expand(type_, "SELECT CASE WHEN '@DRAV:VAR' LIKE '@DRAV:LVAR' THEN 'yes' ELSE 'no' END",
                          candidate.c_str(), value.c_str());
        if (!sql) return "no expansion";
        // The error text is read after the statement has run, since C++17 evaluates the object of
        // a member call before its arguments. It is read on success too, and then dropped.
        return first_field(db_, *sql).value_or(std::string("ERROR: ") + DRAVDBErrorGet(db_));
    }

    // A starting value only; SetUp replaces it with the type of the engine under test.
    int type_ = DRAVDB_SQLITE;
};

// Every single byte, all of them at once, and every awkward value (broken
// UTF-8 of each kind among them).
TEST_P(BadInput, EveryByteValueAndInvalidUtf8) {
    struct Value {
        std::string what, bytes;
    };
    std::vector<Value> values;
    std::string all;
    // Starts at 1 because the values pass through C strings, where a NUL would end them.
    for (int b = 1; b <= 255; ++b) {
        values.push_back({"byte " + std::to_string(b), std::string(1, static_cast<char>(b))});
        all += static_cast<char>(b);
    }
    values.push_back({"every byte", all});
    for (const auto &v : dravdb_test::awkward_values()) {
        // Checks two judgements of the same bytes against each other: the mark on the awkward
        // value and this file's valid_utf8, which decides below whether a refusal is expected.
        EXPECT_EQ(v.valid_utf8, valid_utf8(v.bytes)) << "the awkward values mark " << v.what << " wrongly";
        values.push_back({v.what, v.bytes});
    }

    int exact = 0, refused = 0;
    for (const auto &v : values) {
        SCOPED_TRACE(v.what);
        const auto back = select_back(v.bytes);
        // Where the engine does not keep invalid UTF-8, the single bytes 1 to 127 must come back
        // exactly, while 128 to 255 are each a broken sequence and must be refused. So must the
        // string of every byte, since 0x80 follows 0x7F in it.
        if (engine().keeps_invalid_utf8 || valid_utf8(v.bytes)) {
            // Must stop the test on failure, as the next line dereferences back.
            ASSERT_TRUE(back) << DRAVDBErrorGet(db_);
            EXPECT_TRUE(*back == v.bytes) << "read back altered";
            std::size_t pattern = v.bytes.size();
            // Computes the length of the pattern LVAR produces, which gains one byte for each
            // wildcard or backslash it escapes. The 7 bytes of 50%_off become 9. The engine's
            // limit applies to this length, not to that of the value.
            for (char c : v.bytes) pattern += c == '%' || c == '_' || c == '\\';
            // A limit of 0 stands for no limit. A pattern exactly as long as the limit still has
            // to match.
            if (engine().like_pattern_limit && pattern > engine().like_pattern_limit) {
                // The engine's own refusal of a pattern past its limit.
                EXPECT_EQ(like(v.bytes, v.bytes), "ERROR: LIKE or GLOB pattern too complex");
            } else {
                EXPECT_EQ(like(v.bytes, v.bytes), "yes");
                // With an extra byte in front or behind, the match must fail. This catches a
                // wildcard left unescaped: for the value %, a bare pattern % would also match x%.
                EXPECT_EQ(like("x" + v.bytes, v.bytes), "no");
                EXPECT_EQ(like(v.bytes + "x", v.bytes), "no");
            }
            ++exact;
        } else {
            // A UTF8 database takes only UTF-8: the server refuses the whole
            // statement, before reading it as SQL, and the connection goes on.
            EXPECT_FALSE(back) << "the server took invalid UTF-8";
            EXPECT_TRUE(contains(DRAVDBErrorGet(db_), "invalid byte sequence for encoding \"UTF8\""))
                << DRAVDBErrorGet(db_);
            // Runs on the same connection, which shows that the refusal did not break it.
            EXPECT_EQ(first_field(db_, "SELECT 'still here'"), "still here");
            ++refused;
        }
    }
    figure(std::string("bad input: ") + engine().name + ": " + std::to_string(values.size()) +
           " byte values and UTF-8 cases through VAR and LVAR: " + std::to_string(exact) + " exact, " +
           std::to_string(refused) + " refused by the engine, 0 altered");
}

// Sends each pair two ways: as expressions in a SELECT, where the text must come back digit for
// digit, and through BIGINT columns, where the engine has to store the number.
TEST_P(BadInput, IntegerExtremes) {
    // The table may remain from an earlier run on a server that outlives the test, so it is
    // dropped before it is created.
    ASSERT_EQ(DRAVDBExecute(db_, "DROP TABLE IF EXISTS extremes", nullptr), 0);
    ASSERT_EQ(DRAVDBExecute(db_, "CREATE TABLE extremes (i BIGINT, l BIGINT)", nullptr), 0);
    // The five i values differ, so the lookup by i finds one row for each pair. The last l does
    // not fit in 32 bits: cut to 32 it would read 705032704 instead of 5000000000.
    const std::pair<int, long long> cases[] = {
        {INT_MIN, LLONG_MIN}, {INT_MAX, LLONG_MAX}, {0, 0}, {-1, -1}, {1, 5000000000LL}};
    for (const auto &[i, l] : cases) {
        SCOPED_TRACE(std::to_string(i) + " " + std::to_string(l));
        const auto sql = expand(type_, "SELECT @DRAV:INT AS i, @DRAV:LLINT AS l", i, l);
        ASSERT_TRUE(sql);
        DRAVDBResult *r = nullptr;
        // Stops the test on failure, because the fetches below need a result to read from.
        ASSERT_EQ(DRAVDBExecute(db_, sql->c_str(), &r), 0) << *sql << ": " << DRAVDBErrorGet(db_);
        EXPECT_EQ(std::string(DRAVDBFetchField(r, 0, "i")), std::to_string(i));
        EXPECT_EQ(std::string(DRAVDBFetchField(r, 0, "l")), std::to_string(l));
        DRAVDBFreeResult(r);
        const auto insert = expand(type_, "INSERT INTO extremes VALUES (@DRAV:INT, @DRAV:LLINT)", i, l);
        ASSERT_TRUE(insert);
        EXPECT_EQ(DRAVDBExecute(db_, insert->c_str(), nullptr), 0) << *insert << ": " << DRAVDBErrorGet(db_);
        // Reads l back through its partner i, so a wrong value in either column shows up here.
        EXPECT_EQ(scalar(db_, "SELECT l FROM extremes WHERE i = " + std::to_string(i)), std::to_string(l));
    }
    EXPECT_EQ(count_rows(db_, "extremes"), 5);
}

// A mebibyte of at signs, and of tag beginnings that never finish: nothing
// consumes a value, everything comes back as written; one real tag at the
// end still finds its value.
TEST_P(BadInput, MebibyteOfAtSigns) {
    constexpr std::size_t kMiB = 1 << 20;
    const std::string ats(kMiB, '@');
    // The loop appends 14 bytes at a time and stops at the first multiple of 14 that reaches a
    // mebibyte: 74899 repeats, 1048586 bytes. Each repeat holds an incomplete tag name and a bare
    // prefix, both cut off by the next at sign.
    std::string beginnings;
    while (beginnings.size() < kMiB) beginnings += "@DRAV:VA@DRAV:";
    // No value is passed here, so an expansion that took any of these for a tag would read an
    // argument that does not exist.
    EXPECT_EQ(expand(type_, ats), ats);
    EXPECT_EQ(expand(type_, beginnings), beginnings);
    // The tag's own at sign follows a mebibyte of others. The scan has to drop the false starts
    // and still recognise the last one as the beginning of a tag.
    EXPECT_EQ(expand(type_, ats + "@DRAV:INT", 7), ats + "7");
    EXPECT_EQ(expand(type_, beginnings + "@DRAV:LLINT", -8LL), beginnings + "-8");
    EXPECT_EQ(select_back(ats), ats) << "through the engine";
    // Here the at signs are part of the template, inside the literal, whereas the line above sends
    // them as the value of VAR.
    EXPECT_EQ(first_field(db_, *expand(type_, "SELECT '" + ats + "@DRAV:VAR'", "x")), ats + "x");
}

// Passes pointers, so engine() refers to the objects themselves and the address comparison in
// SetUp can find the SQL_ASCII one.
INSTANTIATE_TEST_SUITE_P(Engines, BadInput,
                         ::testing::Values(&dravdb_test::kSqliteEngine, &kPgsqlUtf8, &kPgsqlSqlAscii),
                         dravdb_test::engine_test_name);

// ---- SQLite only --------------------------------------------------------------

TEST(BadSqliteInput, SixtyFourMebibyteValue) {
    // Declared before db, so the connection is closed before the directory object goes.
    dravdb_test::TempDir dir;
    Db db(sqlite_target(dir.new_db()).connect());
    ASSERT_TRUE(db);
    // Every byte value but NUL, quotes and backslashes among them.
    constexpr std::size_t kSize = std::size_t{64} << 20;
    std::string v(kSize, ' ');
    // The result lies between 1 and 255, so no NUL appears. As 7919 shares no factor with 255,
    // every run of 255 positions holds each byte value once: i = 0 gives 1, i = 1 gives 15.
    for (std::size_t i = 0; i < kSize; ++i) v[i] = static_cast<char>(1 + (i * 7919) % 255);
    std::string doubled;
    // One byte in 255 is a quote, so doubling adds 263172 bytes; the reserve of 524288 extra bytes
    // covers that without a second allocation.
    doubled.reserve(kSize + kSize / 128);
    for (char c : v) {
        doubled += c;
        // Builds the expected text independently of the library: quotes are doubled and everything
        // else, backslashes included, stays as it is.
        if (c == '\'') doubled += '\'';
    }

    // The returned block belongs to the caller and is released below with std::free.
    char *escaped = SQLITEEscapeStrAlloc(v.c_str());
    ASSERT_NE(escaped, nullptr);
    EXPECT_TRUE(escaped == doubled) << "the escaped value differs";
    std::free(escaped);

    const auto sql = expand(DRAVDB_SQLITE, "SELECT '@DRAV:VAR' AS v", v.c_str());
    ASSERT_TRUE(sql);
    // The 14 bytes are the template without its tag: 8 up to and including the opening quote, and
    // 6 from the closing quote to the end.
    EXPECT_EQ(sql->size(), doubled.size() + 14);
    DRAVDBResult *r = nullptr;
    ASSERT_EQ(DRAVDBExecute(db.get(), sql->c_str(), &r), 0) << DRAVDBErrorGet(db.get());
    const char *back = DRAVDBFetchField(r, 0, "v");
    ASSERT_NE(back, nullptr);
    // The length is compared first, so memcmp runs only when back really holds kSize bytes. The
    // outcome is kept in same because back points into the result freed below.
    const bool same = std::strlen(back) == kSize && std::memcmp(back, v.data(), kSize) == 0;
    EXPECT_TRUE(same) << "the value came back altered";
    DRAVDBFreeResult(r);
    figure(std::string("bad input: 64 MiB value escaped, expanded and selected back through SQLite: ") +
           (same ? "exact" : "ALTERED"));

    // A LIKE pattern beyond the engine's limit (50 000 bytes) is refused by
    // the engine with its own text; the expansion itself is fine.
    const std::string long_pattern(100000, 'p');
    // The letter p needs no escaping, so the pattern stays at 100000 bytes, twice the limit.
    const auto like = expand(DRAVDB_SQLITE, "SELECT 'p' LIKE '@DRAV:LVAR'", long_pattern.c_str());
    ASSERT_TRUE(like);
    EXPECT_EQ(DRAVDBExecute(db.get(), like->c_str(), nullptr), -1);
    EXPECT_STREQ(DRAVDBErrorGet(db.get()), "LIKE or GLOB pattern too complex");
}

// Paths of 5000 bytes: one that names an existing file through "./" steps
// opens it; one past the system's name limits fails with one log line that
// carries the whole path; neither creates anything or leaks.
TEST(BadSqliteInput, FiveThousandBytePaths) {
    dravdb_test::TempDir dir;
    const std::string file = dir.new_db();
    {
        Db db(sqlite_target(file).connect());
        // The row's value 42 later proves that the long path reached this file and not a new,
        // empty one.
        ASSERT_EQ(DRAVDBExecute(db.get(), "CREATE TABLE t (x); INSERT INTO t VALUES (42)", nullptr), 0);
    }
    // The loop leaves room for the 7 bytes of the file name and ends with 4992 or 4993 bytes,
    // depending on whether the directory's length is even or odd.
    std::string dotted = dir.path().string() + "/";
    while (dotted.size() + 2 + 7 <= 5000) dotted += "./";
    // At 4992 bytes a doubled slash fills the gap, as it names the same directory. 4993 plus 7
    // then gives exactly 5000.
    if (dotted.size() + 7 < 5000) dotted += "/";
    // Must be the name that new_db() gives its file, or the path would not lead to the table made
    // above.
    dotted += "test.db";
    ASSERT_EQ(dotted.size(), 5000u);
    // A single name of thousands of bytes, far past the 255 that Linux file systems commonly
    // allow; the subtraction makes the whole path 5000 bytes.
    const std::string missing = dir.path().string() + "/" + std::string(5000 - dir.path().string().size() - 1, 'm');

    // Taken after the paths are built and the first connection is closed, so the comparison at the
    // end covers just what the loop opened.
    const long live = alloc::live();
    for (bool persistent : {false, true}) {
        const char *const kind = persistent ? "persistent" : "plain";
        const Login via = sqlite_target(dotted);
        DRAVDBHandle *db = persistent ? via.pconnect() : via.connect();
        ASSERT_NE(db, nullptr) << kind;
        EXPECT_EQ(scalar(db, "SELECT x FROM t"), "42") << kind;
        // Closes the persistent handle as well, so the slot check after the failed connect starts
        // from an empty slot.
        DRAVDBClose(db);

        dravdb_test::clear_logs();
        const Login none = sqlite_target(missing);
        EXPECT_EQ(persistent ? none.pconnect() : none.connect(), nullptr) << kind;
        EXPECT_EQ(gpSQLITEDBConnect, nullptr) << kind;
        auto lines = dravdb_test::take_log_texts();
        ASSERT_EQ(lines.size(), 1u) << kind;
        EXPECT_TRUE(contains(lines[0], "db:" + missing + ". (unable to open database file)")) << kind;
    }
    std::error_code ec;
    // The error_code overload is needed: asking about so long a name is itself an error, which the
    // other overload would throw.
    EXPECT_FALSE(fs::exists(missing, ec));
    if (alloc::counts_live()) {
        EXPECT_EQ(alloc::live(), live);
    }
}

// ---- Null arguments -------------------------------------------------------------

// Every call that may be given a null pointer, on both engines, with live
// handles, persistent connections and results around: each gives its
// documented value, logs what it documents, and afterwards every handle,
// slot and row is as it was and no block is left.
TEST(NullArguments, EveryCallThatTakesNull) {
    PG_REQUIRE();
    dravdb_test::TempDir dir;
    const Login lite = sqlite_target(dir.new_db());
    const Login post = pg_target();
    Db sq(lite.connect()), pq(post.connect());
    ASSERT_TRUE(sq && pq);
    for (DRAVDBHandle *db : {sq.get(), pq.get()}) {
        ASSERT_EQ(DRAVDBExecute(db, "DROP TABLE IF EXISTS nulls", nullptr), 0);
        ASSERT_EQ(DRAVDBExecute(db, "CREATE TABLE nulls (a INTEGER)", nullptr), 0);
        // One row in each database; the checks after the loop count it again to show that no null
        // call changed the data.
        ASSERT_EQ(DRAVDBExecute(db, "INSERT INTO nulls VALUES (1)", nullptr), 0);
    }
    DRAVDBHandle *persistent = lite.pconnect();
    ASSERT_NE(persistent, nullptr);
    // The returned connection is not kept here; it stays in gpPGSQLDBConnect, through which it is
    // compared, used and finally closed.
    ASSERT_NE(PGSQLPConnect(post.h(), post.u(), post.p(), post.d()), nullptr);
    SQLITEConnection *const sqlite_slot = gpSQLITEDBConnect;
    pg_conn *const pg_slot = gpPGSQLDBConnect;
    DRAVDBResult *sres = nullptr, *pres = nullptr;
    ASSERT_EQ(DRAVDBExecute(sq.get(), "SELECT a FROM nulls", &sres), 0);
    ASSERT_EQ(DRAVDBExecute(pq.get(), "SELECT a FROM nulls", &pres), 0);
    void *const sqlite_conn = SQLITEConnect(nullptr, nullptr, nullptr, lite.d());
    void *const pg_native = PGSQLConnect(post.h(), post.u(), post.p(), post.d());
    ASSERT_TRUE(sqlite_conn && pg_native);
    void *raw = nullptr;
    ASSERT_EQ(SQLITEExecute(sqlite_conn, "SELECT a FROM nulls", &raw), 0);
    void *raw_pg = nullptr;
    ASSERT_EQ(PGSQLExecute(pg_native, "SELECT a FROM nulls", &raw_pg), 0);
    // A marker that is never dereferenced. Result pointers start with it, so a call that wrote
    // anything there, even null, before refusing its arguments would be noticed.
    DRAVDBResult *const kMark = reinterpret_cast<DRAVDBResult *>(0x1);
    void *const kRawMark = reinterpret_cast<void *>(0x1);
    char out[32];
    // Shared by the row-fetching cases: a refused fetch must leave the cursor at 7.
    int row = 7;

    // One group of calls with its expected log count. The predicates capture this function's
    // locals by reference, so they must run while it is still active.
    struct Case {
        const char *call;
        int logs;                  // lines it logs
        std::function<bool()> ok;  // gave its documented value, touched nothing
    };
    // Relies on the loop filling out with # before each case; a refused call may not write even a
    // terminating NUL at the front.
    auto untouched = [&] { return std::string(out, 4) == "####"; };
    // The log counts follow the number of refused calls that report themselves: the group of three
    // SQLITE transaction calls expects 3 lines, whereas the same calls through DRAVDB handles
    // expect none.
    const std::vector<Case> cases = {
        {"DRAVDBConnect(name null)", 0, [&] { return DRAVDBConnect("h", "u", "p", nullptr) == nullptr; }},
        {"DRAVDBPConnect(name null)", 0,
         [&] { return DRAVDBPConnect("h", "u", "p", nullptr) == nullptr && DRAVDBDatabaseTypeGet(persistent) == 0; }},
        {"DRAVDBClose(null)", 0,
         [&] {
             // A void call has no value to check, so returning at all is the test here, along with
             // the loop's checks on log lines and blocks.
             DRAVDBClose(nullptr);
             return true;
         }},
        {"DRAVDBTransBegin(null)", 0, [&] { return DRAVDBTransBegin(nullptr) == -1; }},
        {"DRAVDBTransCommit(null)", 0, [&] { return DRAVDBTransCommit(nullptr) == -1; }},
        {"DRAVDBTransRollback(null)", 0, [&] { return DRAVDBTransRollback(nullptr) == -1; }},
        {"DRAVDBExecute(handle null)", 0,
         [&] {
             DRAVDBResult *r = kMark;
             return DRAVDBExecute(nullptr, "SELECT 1", &r) == -1 && r == kMark;
         }},
        {"DRAVDBExecute(text null)", 0,
         [&] {
             DRAVDBResult *r = kMark;
             return DRAVDBExecute(sq.get(), nullptr, &r) == -1 && DRAVDBExecute(pq.get(), nullptr, &r) == -1 &&
                    r == kMark;
         }},
        {"DRAVDBSelectLimit(nulls)", 0,
         [&] {
             DRAVDBResult *r = kMark;
             // The last of the three calls is refused for its null result pointer, although handle
             // and text are good. DRAVDBExecute differs: it is called with a null result pointer
             // throughout these tests.
             return DRAVDBSelectLimit(nullptr, "SELECT 1", 1, 0, &r) == -1 &&
                    DRAVDBSelectLimit(sq.get(), nullptr, 1, 0, &r) == -1 &&
                    DRAVDBSelectLimit(pq.get(), "SELECT 1", 1, 0, nullptr) == -1 && r == kMark;
         }},
        {"DRAVDBAffectedRows(nulls)", 0,
         [&] { return DRAVDBAffectedRows(nullptr, sres) == 0 && DRAVDBAffectedRows(pq.get(), nullptr) == 0; }},
        {"DRAVDBFreeResult(null)", 0,
         [&] {
             DRAVDBFreeResult(nullptr);
             return true;
         }},
        {"DRAVDBNumRows(null)", 0, [&] { return DRAVDBNumRows(nullptr) == 0; }},
        {"DRAVDBFetchRow(nulls)", 0,
         [&] { return DRAVDBFetchRow(nullptr, &row) == -1 && DRAVDBFetchRow(pres, nullptr) == -1 && row == 7; }},
        {"DRAVDBFetchField(nulls)", 0,
         [&] { return DRAVDBFetchField(nullptr, 0, "a") == nullptr && DRAVDBFetchField(sres, 0, nullptr) == nullptr; }},
        {"DRAVDB column calls(null)", 0,
         [&] {
             return DRAVDBNumFields(nullptr) == 0 && DRAVDBFieldName(nullptr, 0) == nullptr &&
                    DRAVDBFetchFieldByIndex(nullptr, 0, 0) == nullptr && DRAVDBFieldIsNull(nullptr, 0, 0) == -1;
         }},
        {"EX calls(handle null)", 0,
         [&] {
             // Without a handle there is no engine to choose the escaping rules by, so the calls
             // must give up before they write to out.
             return DRAVDBEscapeBackslashEX(nullptr, out, sizeof out, "a%") == 0 &&
                    DRAVDBEscapeStringEX(nullptr, out, sizeof out, "a'", 2) == 0 &&
                    EscapeConditionEX(nullptr, "a = 'b'", out) == -1 &&
                    DRAVDBEscapeStrAllocEX(nullptr, "a") == nullptr && untouched();
         }},
        {"StrAlloc calls(input null)", 0,
         [&] {
             return SQLITEEscapeStrAlloc(nullptr) == nullptr && DRAVDBEscapeStrAlloc(nullptr) == nullptr &&
                    DRAVDBEscapeStrAllocEX2(DRAVDB_SQLITE, nullptr) == nullptr &&
                    DRAVDBEscapeStrAllocEX2(DRAVDB_PGSQL, nullptr) == nullptr &&
                    DRAVDBEscapeStrAllocEX(sq.get(), nullptr) == nullptr &&
                    DRAVDBEscapeStrAllocEX(pq.get(), nullptr) == nullptr;
         }},
        {"SQLITEEscapeBackslash(out null, in null)", 2,
         [&] {
             return SQLITEEscapeBackslash(nullptr, 10, "a") == 0 &&
                    SQLITEEscapeBackslash(out, sizeof out, nullptr) == 0 && untouched();
         }},
        {"DRAVDBEscapeBackslash(out null, in null)", 2,
         [&] {
             return DRAVDBEscapeBackslash(nullptr, 10, "a") == 0 &&
                    DRAVDBEscapeBackslash(out, sizeof out, nullptr) == 0 && untouched();
         }},
        // The engines' own answers to a null literal: SQLite's %q prints
        // "(NULL)", libpq escapes zero bytes.
        {"SQLITEEscapeString(in null)", 0,
         [&] { return SQLITEEscapeString(out, sizeof out, nullptr, 0) == 6 && std::string(out) == "(NULL)"; }},
        {"PGSQLEscapeString(in null, length 0)", 0,
         [&] { return PGSQLEscapeString(out, sizeof out, nullptr, 0) == 0 && out[0] == '\0'; }},
        {"SQLITEInit/PGSQLInit(null)", 0,
         [&] {
             SQLITEInit(nullptr);
             PGSQLInit(nullptr);
             return true;
         }},
        {"SQLITEConnect(path null)", 1, [&] { return SQLITEConnect("h", "u", "p", nullptr) == nullptr; }},
        {"SQLITEPConnect(path null)", 1,
         [&] { return SQLITEPConnect("h", "u", "p", nullptr) == nullptr && gpSQLITEDBConnect == sqlite_slot; }},
        {"PGSQLConnect(user null)", 1, [&] { return PGSQLConnect(post.h(), nullptr, post.p(), post.d()) == nullptr; }},
        {"PGSQLConnect(name null)", 1, [&] { return PGSQLConnect(post.h(), post.u(), post.p(), nullptr) == nullptr; }},
        {"PGSQLPConnect(user null)", 1,
         [&] {
             // A refused persistent connect must not close or replace the connection already held
             // in the slot.
             return PGSQLPConnect(post.h(), nullptr, post.p(), post.d()) == nullptr && gpPGSQLDBConnect == pg_slot;
         }},
        {"PGSQLPConnect(name null)", 1,
         [&] {
             return PGSQLPConnect(post.h(), post.u(), post.p(), nullptr) == nullptr && gpPGSQLDBConnect == pg_slot;
         }},
        {"SQLITEClose/PGSQLClose(null)", 0,
         [&] {
             SQLITEClose(nullptr);
             PGSQLClose(nullptr);
             return true;
         }},
        {"SQLITEExecute(conn null, text null)", 2,
         [&] {
             void *r = kRawMark;
             // The second call uses a live connection, so the null text alone can be the cause of
             // its refusal. Each call logs one line, hence the 2.
             return SQLITEExecute(nullptr, "SELECT 1", &r) == -1 && SQLITEExecute(sqlite_conn, nullptr, &r) == -1 &&
                    r == kRawMark;
         }},
        {"SQLITESelectLimit(conn null)", 1,
         [&] {
             void *r = kRawMark;
             return SQLITESelectLimit(nullptr, "SELECT 1", 1, 0, &r) == -1 && r == kRawMark;
         }},
        {"PGSQLExecute(conn null, text null)", 2,
         [&] {
             void *r = kRawMark;
             return PGSQLExecute(nullptr, "SELECT 1", &r) == -1 && PGSQLExecute(pg_native, nullptr, &r) == -1 &&
                    r == kRawMark;
         }},
        {"PGSQLSelectLimit(conn null)", 1,
         [&] {
             void *r = kRawMark;
             return PGSQLSelectLimit(nullptr, "SELECT 1", 1, 0, &r) == -1 && r == kRawMark;
         }},
        {"SQLITE transactions(null)", 3,
         [&] {
             return SQLITETransBegin(nullptr) == -1 && SQLITETransCommit(nullptr) == -1 &&
                    SQLITETransRollback(nullptr) == -1;
         }},
        {"PGSQL transactions(null)", 3,
         [&] {
             return PGSQLTransBegin(nullptr) == -1 && PGSQLTransCommit(nullptr) == -1 &&
                    PGSQLTransRollback(nullptr) == -1;
         }},
        {"result calls(null)", 0,
         [&] {
             SQLITEFreeResult(nullptr);
             PGSQLFreeResult(nullptr);
             return SQLITENumRows(nullptr) == 0 && PGSQLNumRows(nullptr) == 0 && SQLITEFetchRow(nullptr, &row) == -1 &&
                    SQLITEFetchRow(raw, nullptr) == -1 && PGSQLFetchRow(nullptr, &row) == -1 &&
                    PGSQLFetchRow(raw_pg, nullptr) == -1 && SQLITEFetchField(nullptr, 0, "a") == nullptr &&
                    SQLITEFetchField(raw, 0, nullptr) == nullptr && PGSQLFetchField(nullptr, 0, "a") == nullptr &&
                    PGSQLFetchField(raw_pg, 0, nullptr) == nullptr && row == 7;
         }},
        {"native handles(null)", 0,
         [&] { return SQLITEInternalHandleGet(nullptr) == nullptr && PGSQLInternalHandleGet(nullptr) == nullptr; }},
        {"templates(template null)", 0,
         [&] {
             // Calls the library directly because the expand helper takes a std::string, which
             // cannot stand for a null template.
             return DRAVDBEscapeStringEX3(DRAVDB_SQLITE, nullptr) == nullptr &&
                    DRAVDBEscapeStringEX3(DRAVDB_PGSQL, nullptr) == nullptr &&
                    dravdb_test::expand_list(DRAVDB_SQLITE, nullptr) == nullptr &&
                    dravdb_test::expand_list(DRAVDB_PGSQL, nullptr) == nullptr;
         }},
        {"templates(values null)", 0,
         [&] {
             // A typed null makes the helper pass a real const char pointer for each tag.
             const char *const none = nullptr;
             // A null value expands to nothing under all three tags. The engines still differ at
             // LVAR: for SQLite the expansion adds an escape clause after the closing quote,
             // because its LIKE has no escape character by default, while PostgreSQL's already
             // uses the backslash.
             return expand(DRAVDB_SQLITE, "['@DRAV:VAR' '@DRAV:LVAR' @DRAV:NEVAR]", none, none, none) ==
                        "['' '' escape '\\' ]" &&
                    expand(DRAVDB_PGSQL, "['@DRAV:VAR' '@DRAV:LVAR' @DRAV:NEVAR]", none, none, none) == "['' '' ]";
         }},
        {"ExpendBufSize(nulls)", 0,
         [&] {
             char *none = nullptr;
             // Both a null address and the address of a null buffer are refused, the latter with
             // either value of the last argument, and no buffer is allocated into none.
             return ExpendBufSize(nullptr, 10, 10, 1) == -1 && ExpendBufSize(&none, 10, 10, 1) == -1 &&
                    ExpendBufSize(&none, 10, 10, 0) == -1 && none == nullptr;
         }},
        {"bytea helpers(null)", 0,
         [&] {
             DRAVDBFreemem(nullptr);
             return SQLITEFreemem(nullptr) == nullptr;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        // Refilled for every case, since some, such as the SQLite null literal, do write to out.
        std::memset(out, '#', sizeof out);
        dravdb_test::clear_logs();
        const long live = alloc::live();
        // The outcome is stored and checked later, so a failing case still has its log lines and
        // blocks examined, and the remaining cases still run.
        const bool ok = c.ok();
        std::size_t logged = 0;
        bool right_text = true;
        for (const auto &l : dravdb_test::take_log_texts()) {
            ++logged;
            right_text = right_text && contains(l, "Bad parameter");
        }
        // Measured once the loop above has taken the log lines and let go of their texts, so they
        // are not mistaken for blocks the call left behind.
        const long left = alloc::live() - live;
        EXPECT_TRUE(ok);
        EXPECT_EQ(logged, static_cast<std::size_t>(c.logs));
        EXPECT_TRUE(right_text) << "a line other than the bad-parameter one";
        if (alloc::counts_live()) {
            EXPECT_EQ(left, 0) << "blocks left behind";
        }
    }

    // Nothing lost: every handle, slot, result and row as before.
    EXPECT_EQ(gpSQLITEDBConnect, sqlite_slot);
    EXPECT_EQ(gpPGSQLDBConnect, pg_slot);
    EXPECT_EQ(DRAVDBDatabaseTypeGet(persistent), DRAVDB_SQLITE);
    EXPECT_EQ(count_rows(persistent, "nulls"), 1);
    for (DRAVDBHandle *db : {sq.get(), pq.get()}) EXPECT_EQ(count_rows(db, "nulls"), 1);
    // These results were passed to the refused calls; reading their first row again shows that
    // they are still intact.
    EXPECT_STREQ(DRAVDBFetchField(sres, 0, "a"), "1");
    EXPECT_STREQ(DRAVDBFetchField(pres, 0, "a"), "1");
    EXPECT_STREQ(SQLITEFetchField(raw, 0, "a"), "1");
    EXPECT_STREQ(PGSQLFetchField(raw_pg, 0, "a"), "1");
    // An unchanged pointer does not prove a working connection, so a statement is run on it as
    // well.
    EXPECT_EQ(PGSQLExecute(gpPGSQLDBConnect, "SELECT 1", nullptr), 0);
    figure("bad input: " + std::to_string(cases.size()) +
           " groups of null-argument calls: clear results, nothing lost");

    // Results are freed before the connections they came from. The handles in sq and pq close by
    // themselves when the function ends.
    DRAVDBFreeResult(sres);
    DRAVDBFreeResult(pres);
    SQLITEFreeResult(raw);
    PGSQLFreeResult(raw_pg);
    SQLITEClose(sqlite_conn);
    PGSQLClose(pg_native);
    DRAVDBClose(persistent);
    // This connection was opened by the PGSQL call and has no DRAVDB handle, so it is closed
    // through its slot.
    PGSQLClose(gpPGSQLDBConnect);
}

}  // namespace
