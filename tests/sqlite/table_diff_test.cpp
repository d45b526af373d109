// SPDX-License-Identifier: MIT
// The result table against sqlite3_get_table's, byte for byte.  Each case
// runs one statement text on two databases made alike: sqlite3_get_table on
// one, SQLITEExecute on the other.  Both must agree on success, on the
// engine's error code and text afterwards, on the counts, on every entry
// of the table (null or the same bytes), on the rows the text changed and
// on the change counters.  Then the by-name reads against a plain
// strcasecmp scan under another locale, and allocation failures while a
// table is built.
#include <malloc.h>
#include <sqlite3.h>
#include <strings.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/records.h"
#include "sqlite_util.h"
#include "sweep.h"

using namespace sqlite_test;
namespace alloc = dravdb_test::alloc;

namespace {

using ResultLayout = SqliteResult;

using Entry = std::optional<std::string>;

// What a text left behind, on either side.
struct Outcome {
    bool ok = false;
    int errcode = 0;     // sqlite3_extended_errcode afterwards
    std::string errmsg;  // sqlite3_errmsg afterwards
    int rows = 0;
    int columns = 0;
    std::vector<Entry> entries;  // the whole table, header included
    int changes = 0;
    int total_changes = 0;
};

constexpr const char *kSetup =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);"
    "INSERT INTO t(name, score, data) VALUES ('ann', 1.5, x'00ff'), (NULL, NULL, NULL), ('bob', -2, ''),"
    "  ('', 0.1, x'41004243'), ('O''Brien', 1e300, NULL);"
    "CREATE TABLE e(a, b);"
    "CREATE TABLE u(v TEXT UNIQUE);"
    "INSERT INTO u VALUES ('taken');";

// A function that fails its statement with SQLITE_ABORT, which
// sqlite3_get_table answers with success and an empty table.
void abort_statement(sqlite3_context *ctx, int, sqlite3_value **) { sqlite3_result_error_code(ctx, SQLITE_ABORT); }

void prepare(sqlite3 *db) {
    ASSERT_EQ(sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    ASSERT_EQ(
        sqlite3_create_function(db, "abort_statement", 0, SQLITE_UTF8, nullptr, abort_statement, nullptr, nullptr),
        SQLITE_OK);
}

// Every row of every table, to compare what the two texts changed.
std::vector<std::string> contents(sqlite3 *db) {
    std::vector<std::string> out;
    sqlite3_stmt *tables = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", -1, &tables, nullptr);
    std::vector<std::string> names;
    while (sqlite3_step(tables) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(tables, 0)));
    sqlite3_finalize(tables);
    for (const auto &name : names) {
        sqlite3_stmt *rows = nullptr;
        sqlite3_prepare_v2(db, ("SELECT * FROM " + name + " ORDER BY rowid").c_str(), -1, &rows, nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            std::string line = name + ":";
            for (int k = 0; k < sqlite3_column_count(rows); ++k) {
                const unsigned char *v = sqlite3_column_text(rows, k);
                line += v ? std::string("[").append(reinterpret_cast<const char *>(v)) + "]" : "NULL";
            }
            out.push_back(line);
        }
        sqlite3_finalize(rows);
    }
    return out;
}

Outcome reference(sqlite3 *db, const std::string &text) {
    Outcome o;
    char **table = nullptr;
    o.ok = sqlite3_get_table(db, text.c_str(), &table, &o.rows, &o.columns, nullptr) == SQLITE_OK;
    o.errcode = sqlite3_extended_errcode(db);
    o.errmsg = sqlite3_errmsg(db);
    if (table) {
        // sqlite3_get_table keeps its entry count, plus one, in front of the table.
        const auto n = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(table[-1])) - 1;
        for (std::size_t i = 0; i < n; ++i) o.entries.push_back(table[i] ? Entry(table[i]) : std::nullopt);
    }
    sqlite3_free_table(table);
    o.changes = sqlite3_changes(db);
    o.total_changes = sqlite3_total_changes(db);
    return o;
}

// Our table, read in full: `expected` entries, after checking that the
// block holds that many.
std::vector<Entry> our_entries(void *res, std::size_t expected) {
    std::vector<Entry> out;
    char **table = static_cast<ResultLayout *>(res)->table;
    if (expected == 0) return out;
    if (!table || malloc_usable_size(table) < expected * sizeof(char *)) {
        ADD_FAILURE() << "the table holds fewer than " << expected << " entries";
        return out;
    }
    for (std::size_t i = 0; i < expected; ++i) out.push_back(table[i] ? Entry(table[i]) : std::nullopt);
    return out;
}

Outcome ours(void *conn, const std::string &text, std::size_t expected_entries, void **kept = nullptr) {
    Outcome o;
    sqlite3 *db = static_cast<sqlite3 *>(SQLITEInternalHandleGet(conn));
    void *res = nullptr;
    o.ok = SQLITEExecute(conn, text.c_str(), &res) == 0;
    o.errcode = sqlite3_extended_errcode(db);
    o.errmsg = SQLITEErrorGet(conn);
    if (o.ok) {
        o.rows = SQLITENumRows(res);
        o.columns = SQLITENumFields(res);
        o.entries = our_entries(res, expected_entries);
        // The public view agrees with the table: names, then every field.
        for (int k = 0; k < o.columns; ++k)
            EXPECT_STREQ(SQLITEFieldName(res, k), static_cast<ResultLayout *>(res)->table[k]);
        for (int r = 0; r < o.rows; ++r)
            for (int k = 0; k < o.columns; ++k) {
                const char *entry = static_cast<ResultLayout *>(res)->table[(r + 1) * o.columns + k];
                EXPECT_EQ(SQLITEFieldIsNull(res, r, k), entry ? 0 : 1);
                EXPECT_STREQ(SQLITEFetchFieldByIndex(res, r, k), entry ? entry : "");
            }
    } else {
        EXPECT_EQ(res, nullptr);
    }
    o.changes = sqlite3_changes(db);
    o.total_changes = sqlite3_total_changes(db);
    if (kept) *kept = res;
    else SQLITEFreeResult(res);
    return o;
}

std::string show(const Entry &e) { return e ? "\"" + *e + "\"" : "NULL"; }

void expect_same(const Outcome &want, const Outcome &got) {
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.errcode, want.errcode);
    EXPECT_EQ(got.errmsg, want.errmsg);
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.columns, want.columns);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (std::size_t i = 0; i < want.entries.size(); ++i)
        EXPECT_EQ(got.entries[i], want.entries[i])
            << "entry " << i << ": " << show(got.entries[i]) << " instead of " << show(want.entries[i]);
    EXPECT_EQ(got.changes, want.changes);
    EXPECT_EQ(got.total_changes, want.total_changes);
}

struct Case {
    const char *what;
    std::string text;
    // An application function aborts the text: sqlite3_get_table reports
    // that as success with "not an error"; the library as the failure it is.
    bool aborts = false;
};

// Rows 1..n of a counter, with values of varying length, some NULL.
std::string counted(int n) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
           ") SELECT x, printf('%.*c', x % 41, 'v'), CASE WHEN x % 7 = 0 THEN NULL ELSE x * 1.25 END FROM c";
}

const std::vector<Case> &corpus() {
    static const std::vector<Case> cases = {
        // Plain results.
        {"rows with NULLs", "SELECT * FROM t"},
        {"one value", "SELECT 1"},
        {"column names as written", "SELECT id AS \"Id\", name || '!' , 1 + 1, 'x' AS \"we ird\" FROM t"},
        {"integer and real text",
         "SELECT 0, -1, 9223372036854775807, -9223372036854775808, 1.5, -0.0, 0.1, 1e300, 1e-7, 2.0, 1/3.0, "
         "100000000000000000000.0, 1e15, 123456789012345678.0"},
        {"blobs and NULs cut at the first NUL",
         "SELECT x'41004243', x'', zeroblob(3), 'a' || char(0) || 'b', data FROM t"},
        {"bytes above 0x7f", "SELECT 'caf\xc3\xa9', x'ff80' AS \"\xc3\xa9t\xc3\xa9\""},
        {"long values", "SELECT printf('%.*c', 100000, 'y'), 'short', printf('%.*c', 20000, 'z')"},
        {"a value larger than a block, among small ones",
         "SELECT x, CASE WHEN x = 300 THEN printf('%.*c', 1000000, 'w') ELSE 'v' END FROM "
         "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 600) SELECT x FROM c)"},
        {"many rows over several blocks", counted(20000)},
        // Empty results and texts.
        {"no rows: no column names", "SELECT * FROM e"},
        {"no rows, then rows", "SELECT * FROM e; SELECT 1, 2"},
        {"rows, then a statement without rows and another column count", "SELECT 1; SELECT a, b FROM e"},
        {"empty text", ""},
        {"blanks and semicolons", "  ;; ;\n"},
        {"comment only", "-- nothing here"},
        {"trailing comment", "SELECT 1; -- done"},
        // Several statements.
        {"change, then read", "INSERT INTO t(name) VALUES ('cy'); SELECT name FROM t WHERE name = 'cy'"},
        {"rows of two statements join", "SELECT 1, 2; SELECT 3, 4"},
        {"names from the first statement with rows", "SELECT 1 AS a; SELECT 2 AS b; SELECT 3 AS c"},
        {"statements without rows", "UPDATE t SET score = score + 1; CREATE TABLE z(q); DELETE FROM t WHERE id = 2"},
        {"other column count", "SELECT 1; SELECT 1, 2"},
        {"other column count after a change", "SELECT 1, 2; INSERT INTO t(name) VALUES ('dee'); SELECT 3"},
        // Errors.
        {"syntax error", "SELEKT 1"},
        {"error after a change",
         "INSERT INTO t(name) VALUES ('x'); SELECT nope FROM t; INSERT INTO t(name) VALUES ('y')"},
        {"error after rows", "SELECT 1; SELECT * FROM missing"},
        {"constraint", "INSERT INTO u VALUES ('new'); INSERT INTO u VALUES ('taken'); INSERT INTO u VALUES ('late')"},
        {"error while stepping", "SELECT 1; SELECT abs(-9223372036854775807 - 1)"},
        {"aborted statement", "SELECT 1; SELECT abort_statement(); SELECT 2", true},
        // Empty-result callbacks, when the connection asks for them.
        {"empty-result callbacks: names of an empty answer", "PRAGMA empty_result_callbacks = 1; SELECT * FROM e"},
        {"empty-result callbacks: two header rows",
         "PRAGMA empty_result_callbacks = 1; SELECT a, b FROM e; SELECT 1, 2, 3"},
        {"empty-result callbacks: a change after rows",
         "PRAGMA empty_result_callbacks = 1; SELECT 1; INSERT INTO e VALUES (1, 2)"},
        {"empty-result callbacks: a change alone", "PRAGMA empty_result_callbacks = 1; INSERT INTO e VALUES (1, 2)"},
    };
    return cases;
}

class TableDiff : public ::testing::Test {
protected:
    // Two databases made alike: `native` for sqlite3_get_table, `conn` for
    // the backend.
    void SetUp() override {
        dravdb_test::clear_logs();
        ASSERT_EQ(sqlite3_open_v2(dir_.new_db("ref.db").c_str(), &native_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        prepare(native_);
        conn_ = SQLITEConnect(nullptr, nullptr, nullptr, dir_.new_db("ours.db").c_str());
        ASSERT_NE(conn_, nullptr);
        prepare(static_cast<sqlite3 *>(SQLITEInternalHandleGet(conn_)));
    }
    void TearDown() override {
        sqlite3_close(native_);
        SQLITEClose(conn_);
        dravdb_test::clear_logs();
    }
    sqlite3 *ours_native() const { return static_cast<sqlite3 *>(SQLITEInternalHandleGet(conn_)); }

    dravdb_test::TempDir dir_;
    sqlite3 *native_ = nullptr;
    void *conn_ = nullptr;
};

}  // namespace

TEST_F(TableDiff, EveryCaseGivesSqliteGetTablesTable) {
    for (const Case &c : corpus()) {
        SCOPED_TRACE(c.what);
        // Each case on databases made afresh, so that earlier texts change nothing.
        TearDown();
        SetUp();
        const Outcome want = reference(native_, c.text);
        const Outcome got = ours(conn_, c.text, want.entries.size());
        if (c.aborts) {
            EXPECT_TRUE(want.ok);
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.errcode, SQLITE_ABORT);
            EXPECT_EQ(got.errmsg, "query aborted");
        } else {
            expect_same(want, got);
        }
        EXPECT_EQ(contents(ours_native()), contents(native_));
        expect_no_log();
    }
}

TEST_F(TableDiff, WithoutAResultPointerTheSameTextsSucceedAndFail) {
    for (const Case &c : corpus()) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const Outcome want = reference(native_, c.text);
        EXPECT_EQ(SQLITEExecute(conn_, c.text.c_str(), nullptr) == 0, want.ok && !c.aborts);
        EXPECT_EQ(sqlite3_extended_errcode(ours_native()), c.aborts ? SQLITE_ABORT : want.errcode);
        EXPECT_EQ(std::string(SQLITEErrorGet(conn_)), c.aborts ? "query aborted" : want.errmsg);
        EXPECT_EQ(contents(ours_native()), contents(native_));
    }
}

TEST_F(TableDiff, AnErrorTextIsReplacedByTheNextStatementsState) {
    // The error state after a text is what sqlite3_get_table leaves, also
    // when a failing text follows a succeeding one and the other way round.
    const std::vector<std::string> texts = {
        "SELEKT 1", "SELECT 1", "SELECT 1; SELECT 1, 2", "", "SELECT * FROM missing", "SELECT 1; SELECT 1, 2",
        "SELECT 2"};
    for (const auto &text : texts) {
        SCOPED_TRACE(text);
        const Outcome want = reference(native_, text);
        expect_same(want, ours(conn_, text, want.entries.size()));
    }
}

TEST_F(TableDiff, TheEmptyResultSettingHoldsFromTheTextThatSetItOn) {
    // The legacy setting, turned on and off by texts of their own (in any
    // spelling the engine takes), changes the tables of later texts alike.
    const std::vector<std::string> texts = {
        "SELECT * FROM e",
        "/* legacy */ pragma main.EMPTY_RESULT_CALLBACKS = 1",
        "SELECT * FROM e",
        "SELECT 1; INSERT INTO e VALUES (1, 2)",
        "SELECT a, b FROM e WHERE a < 0; SELECT 3",
        "PRAGMA empty_result_callbacks = 0",
        "SELECT * FROM e WHERE a < 0",
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text);
        const Outcome want = reference(native_, text);
        expect_same(want, ours(conn_, text, want.entries.size()));
    }
}

// ---- by-name reads ------------------------------------------------------------

namespace {

// The lookup rule itself: every name compared, the last match taken.
const char *scanned(void *res, int row, const char *name) {
    int found = -1;
    for (int k = 0; k < SQLITENumFields(res); ++k)
        if (strcasecmp(SQLITEFieldName(res, k), name) == 0) found = k;
    return found < 0 ? nullptr : SQLITEFetchFieldByIndex(res, row, found);
}

}  // namespace

// The answers in any order, against each engine's rule, are checked for
// both engines in tests/front/backend_test.cpp; here they follow the
// locale's folding table.
TEST_F(TableDiff, ByNameReadsFollowALocaleChange) {
    void *res = nullptr;
    ASSERT_EQ(SQLITEExecute(conn_, "SELECT 1 AS Alpha, 2 AS beta, 3 AS ALPHA", &res), 0);
    EXPECT_STREQ(SQLITEFetchField(res, 0, "alpha"), "3");
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    // Another locale gives another folding table; the answers stay those of
    // strcasecmp under it.
    if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
        for (const char *name : {"alpha", "BETA", "Alpha", "gamma"})
            EXPECT_EQ(SQLITEFetchField(res, 0, name), scanned(res, 0, name)) << name;
        std::setlocale(LC_CTYPE, before.c_str());
    }
    for (const char *name : {"alpha", "BETA", "gamma"})
        EXPECT_EQ(SQLITEFetchField(res, 0, name), scanned(res, 0, name)) << name;
    SQLITEFreeResult(res);
}

// ---- allocation failures -------------------------------------------------------

TEST_F(TableDiff, FailingEachAllocationInTurnGivesTheTableOrNothing) {
    // Texts that make the builder grow its entries, open several blocks,
    // give a large value a block of its own, and stop on a column count.
    // The rows come from a stored table: a recursive query would allocate
    // for every row and make the sweep long.
    const std::string fill = "CREATE TABLE big AS " + counted(3000);
    ASSERT_EQ(sqlite3_exec(native_, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    const std::vector<std::string> texts = {
        "SELECT * FROM big",
        "SELECT 1, 'a'; SELECT 2, printf('%.*c', 40000, 'b'); SELECT 3, NULL",
        "SELECT 1, 2; SELECT 3",
    };
    const std::string path = dir_.new_db("oom.db");
    {
        void *setup = SQLITEConnect(nullptr, nullptr, nullptr, path.c_str());
        ASSERT_NE(setup, nullptr);
        ASSERT_EQ(SQLITEExecute(setup, fill.c_str(), nullptr), 0);
        SQLITEClose(setup);
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string &text = texts[i];
        SCOPED_TRACE(text.substr(0, 60));
        const Outcome want = reference(native_, text);
        // A connection per attempt: what the engine caches goes with it.
        dravdb_test::sweep("SQLITEExecute (result table " + std::to_string(i + 1) + ")", [&](long n) {
            void *c = SQLITEConnect(nullptr, nullptr, nullptr, path.c_str());
            EXPECT_NE(c, nullptr);
            if (!c) return false;
            void *untouched = &untouched;
            void *res = untouched;
            dravdb_test::Armed armed(n);
            const int rc = SQLITEExecute(c, text.c_str(), &res);
            const bool hit = armed.hit();
            if (rc == 0) {
                EXPECT_TRUE(want.ok);
                EXPECT_EQ(SQLITENumRows(res), want.rows);
                EXPECT_EQ(SQLITENumFields(res), want.columns);
                EXPECT_EQ(our_entries(res, want.entries.size()), want.entries);
                SQLITEFreeResult(res);
            } else {
                EXPECT_TRUE(hit || !want.ok);
                EXPECT_EQ(res, untouched);
            }
            SQLITEClose(c);
            if (!hit) {
                EXPECT_EQ(rc == 0, want.ok);
            }
            return hit;
        });
    }
}
