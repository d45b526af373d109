// SPDX-License-Identifier: MIT
// Statement boundaries: the PostgreSQL lexer and its scan (placeholders,
// statement count, completeness) on a table of awkward texts, at run time
// and at compile time, and against the real server;
// DRAVDBStatementComplete for both engines, and the first word and the
// blank-or-comment test of either engine.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "dravdb.h"
#include "dravdb_lexer.hpp"
#include "owned.h"
#include "pgserver.h"

using dravdb::sql::pg_scan;
using dravdb::sql::PgTokenKind;

namespace {

// One text and the four answers that pg_scan must give for it. The tables fill it by position, so
// the field order matters, and the two defaults let a plain row stay short: {"SELECT 1;", true, 1}
// also demands max_param 0 and unterminated false.
struct ScanCase {
    const char *sql;
    // True needs a ';' that ends the last statement, with nothing but blanks and comments after
    // it. A lone ";" is complete with 0 statements, while the empty text is not complete.
    bool complete;
    // A statement counts once it has content, closed or not: "SELECT 1; SELECT 2" gives 2. Empty
    // statements and comments add nothing.
    int statements;
    // The highest placeholder number, not how many there are: "$12 + $3" gives 12. A number too
    // big for an int is held at INT_MAX.
    int max_param = 0;
    // Set when the text ends inside a literal, quoted name, dollar quote or block comment. It is
    // narrower than "not complete": "SELECT 1" and "SELECT (1;" are incomplete, yet leave no such
    // token open.
    bool unterminated = false;
};

// Checks each field with its own EXPECT, so a failure shows which answer is wrong and for which
// text, and the remaining cases still run.
void expect_scan(const ScanCase &c, bool standard_strings) {
    auto s = pg_scan(c.sql, standard_strings);
    EXPECT_EQ(s.complete, c.complete) << c.sql;
    EXPECT_EQ(s.statements, c.statements) << c.sql;
    EXPECT_EQ(s.max_param, c.max_param) << c.sql;
    EXPECT_EQ(s.unterminated, c.unterminated) << c.sql;
}

// The comparison of expect_scan as a single bool, because the EXPECT macros cannot run in a
// constant expression. A field added to ScanCase has to be compared in both places.
constexpr bool scans_as(const ScanCase &c, bool standard_strings) {
    const auto s = pg_scan(c.sql, standard_strings);
    return s.complete == c.complete && s.statements == c.statements && s.max_param == c.max_param &&
           s.unterminated == c.unterminated;
}

// The same answers whatever standard_conforming_strings says.
constexpr ScanCase kScanCases[] = {
    {"", false, 0},
    {";", true, 0},
    {"  ;; -- done\n", true, 0},
    {"SELECT 1", false, 1},
    {"SELECT 1;", true, 1},
    {"SELECT 1; -- a comment after the end", true, 1},
    {"SELECT 1; /* a comment after the end */\n", true, 1},
    {"SELECT 1; SELECT 2;", true, 2},
    {"SELECT 1; SELECT 2", false, 2},
    // Literals and quoted names.
    {"SELECT ';'", false, 1},
    {"SELECT 'it''s;';", true, 1},
    {"SELECT 'open;", false, 1, 0, true},
    {"SELECT E'it\\'s;';", true, 1},
    {"SELECT e'\\\\';", true, 1},
    {"SELECT E'\\';", false, 1, 0, true},
    {"SELECT U&'\\';", true, 1},
    {"SELECT B'1;', X'1F;';", true, 1},
    {"SELECT 'a' 'b;';", true, 1},
    {"SELECT \"a;\"\"b\";", true, 1},
    {"SELECT U&\"d;\";", true, 1},
    {"SELECT \"open;", false, 1, 0, true},
    // An E literal continued on the next line keeps its backslash escapes.
    {"SELECT E'a'\n  '\\';';", true, 1},
    {"SELECT E'a' -- note\n-- more\n'\\';';", true, 1},
    // Dollar quotes: the tag must match exactly; $1 is a parameter.
    {"SELECT $$a;b$$;", true, 1},
    {"SELECT $$a;", false, 1, 0, true},
    {"SELECT $body$ $$; $body$;", true, 1},
    {"SELECT $a$ $A$; $a$;", true, 1},
    {"SELECT $_x1$;$_x1$;", true, 1},
    {"SELECT $1;", true, 1, 1},
    {"SELECT $12 + $3;", true, 1, 12},
    {"SELECT $1$;", true, 1, 1},
    {"SELECT $1$x$;", false, 1, 1, true},
    {"SELECT x$y$ ;", true, 1},
    {"SELECT $a ;", true, 1},
    {"SELECT 1$$;$$;", true, 1},
    {"SELECT 1a$$;", true, 1},
    {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $fn$\nBEGIN\n  RETURN 1;\nEND;\n$fn$;\n", true, 1},
    {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $fn$\nBEGIN\n  RETURN 1;\n", false, 1, 0, true},
    // Comments: "--" to the line end, block comments nest.
    {"/* a; */ SELECT 1", false, 1},
    {"/* a /* b; */ still; */;", true, 0},
    {"/* a /* b */ c;", false, 0, 0, true},
    {"/**/;", true, 0},
    {"-- x;\nSELECT 1", false, 1},
    {"SELECT 1 -- ;", false, 1},
    {"SELECT 1 --;\n;", true, 1},
    {"SELECT 2 - -1;", true, 1},
    {"SELECT 2 +--1;", false, 1},
    {"SELECT 1 */ ;", true, 1},
    // Placeholders count only outside literals, names and comments.
    {"SELECT '$9', \"$8\", $$ $7 $$, E'\\'$6', $2 -- $5\n/* $4 */;", true, 1, 2},
    {"SELECT $99999999999;", true, 1, INT_MAX},
    {"SELECT $1; SELECT $2", false, 2, 2},
    // A ';' inside parentheses or a BEGIN ATOMIC body does not end the
    // statement, as psql has it.
    {"CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO a VALUES (1); INSERT INTO b VALUES (2));", true, 1},
    {"SELECT (1;", false, 1},
    {"SELECT 1);", true, 1},
    {"CREATE FUNCTION g() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END;", true, 1},
    {"CREATE FUNCTION g() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1;", false, 1},
    {"create or replace procedure p() begin atomic select case when true then 1 end; end;", true, 1},
    {"create or replace procedure p() begin atomic select case when true then 1 end;", false, 1},
    {"BEGIN; SELECT 1; END;", true, 3},
    {"CREATE TABLE t (a int); BEGIN;", true, 2},
};

// Every row runs under both string settings, so the table can only hold texts that both read
// alike. One such as 'it\';' in plain quotes belongs in TheStringSettingDecidesPlainLiterals,
// which keeps an answer for each setting.
TEST(PgScan, LiteralsNamesDollarQuotesAndComments) {
    for (const auto &c : kScanCases) {
        expect_scan(c, true);
        expect_scan(c, false);
    }
}

// The scan runs while the program compiles, with the answers it gives at
// run time: dravdb.hpp checks literal statements that way.
static_assert(std::ranges::all_of(kScanCases,
                                  [](const ScanCase &c) { return scans_as(c, true) && scans_as(c, false); }));
// With standard strings the literal closes after the backslash, the next ';' ends statement one,
// and the last quote opens a second statement that never closes: 2 and unterminated. With escapes
// the \' stays inside the literal, and one complete statement remains.
static_assert(scans_as({"SELECT 'it\\';';", false, 2, 0, true}, true) &&
              scans_as({"SELECT 'it\\';';", true, 1}, false));
// A lambda called on the spot gives the assertion room for a loop. It returns false at the first
// token out of place, where the run-time test would report with EXPECT.
static_assert([] {
    // The tokens cover the text, in order, as views into it.
    constexpr std::string_view sql = "SELECT $tag$ $1; $tag$, x$2 -- $3\n";
    dravdb::sql::PgLexer lexer(sql, true);
    dravdb::sql::PgToken token;
    std::size_t covered = 0, dollar_strings = 0, params = 0;
    while (lexer.next(token)) {
        // Comparing addresses, not characters, proves two things at once: the token is a view into
        // sql and not a copy, and it starts exactly where the one before it ended.
        if (token.text.data() != sql.data() + covered) return false;
        covered += token.text.size();
        // A bool adds 0 or 1, so these two lines count tokens by kind.
        dollar_strings += token.kind == PgTokenKind::DollarString;
        params += token.kind == PgTokenKind::Param;
    }
    // No Param is expected although the text has three dollar numbers: $1 lies inside the $tag$
    // string, x$2 is a single word, and $3 is in the comment.
    return covered == sql.size() && dollar_strings == 1 && params == 0 && lexer.offset() == sql.size();
}());

// standard_conforming_strings decides whether '\' escapes in '' and N''.
TEST(PgScan, TheStringSettingDecidesPlainLiterals) {
    // The rows leave the sql of both ScanCase members as "", and the loop fills it in, so that
    // each text is written just once.
    struct Case {
        const char *sql;
        ScanCase standard, escaping;
    } cases[] = {
        {"SELECT 'C:\\';", {"", true, 1}, {"", false, 1, 0, true}},
        {"SELECT 'it\\';';", {"", false, 2, 0, true}, {"", true, 1}},
        {"SELECT N'\\';';", {"", false, 2, 0, true}, {"", true, 1}},
        {"SELECT '\\\\' || $1;", {"", true, 1, 1}, {"", true, 1, 1}},
    };
    // Taken by value because the next line writes to it. For 'C:\' the standard reading closes the
    // literal and finds one complete statement; the escaping one takes \' as a quote character and
    // runs to the end unterminated. A doubled backslash closes at the same quote either way.
    for (auto c : cases) {
        c.standard.sql = c.escaping.sql = c.sql;
        expect_scan(c.standard, true);
        expect_scan(c.escaping, false);
    }
}

// With a character length, a character of a client encoding is stepped
// over whole wherever one may stand: in literals (also right after a
// backslash), quoted names, comments and words.  Two bytes from 0x81 up,
// as Shift JIS has them, may end in 0x5c; the length is constexpr here, so
// that the rule also holds while a program compiles.
constexpr int two_byte_length(const char *p, int) { return static_cast<unsigned char>(p[0]) >= 0x81 ? 2 : 1; }
constexpr dravdb::sql::CharLength kTwoByte{two_byte_length, 0};

TEST(PgScan, ACharacterLengthKeepsCharactersWhole) {
    struct Case {
        const char *sql;
        int params_by_bytes, params_by_characters;
        int statements_by_bytes, statements_by_characters;
    } cases[] = {
        {"SELECT E'\x95\x5c', $1", 0, 1, 1, 1},
        {"SELECT E'\\\x95\x5c', $1", 0, 1, 1, 1},
        {"SELECT E'\x95\x5c'; SELECT $1", 0, 1, 1, 2},
        {"SELECT E'\\\x95\x5c'; SELECT $1", 0, 1, 1, 2},
        {"SELECT \"\x95\x5c\", $1 /* \x95*/ $2 */", 2, 1, 1, 1},
        {"SELECT 1 AS \x95\x5c; SELECT $1", 1, 1, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        const auto bytes = dravdb::sql::pg_scan(c.sql, true);
        const auto characters = dravdb::sql::pg_scan(c.sql, true, kTwoByte);
        EXPECT_EQ(bytes.max_param, c.params_by_bytes);
        EXPECT_EQ(characters.max_param, c.params_by_characters);
        EXPECT_EQ(bytes.statements, c.statements_by_bytes);
        EXPECT_EQ(characters.statements, c.statements_by_characters);
    }
    static_assert(dravdb::sql::pg_scan("SELECT E'\x95\x5c', $1", true, kTwoByte).max_param == 1);
    static_assert(dravdb::sql::pg_first_word("\x95\x5c(x", true, kTwoByte) == std::string_view("\x95\x5c"));
    static_assert(dravdb::sql::pg_first_word("\x95\x5c(x", true) == std::string_view("\x95"));
}

// Blanks and comments are tokens too, which is what lets the lengths add up to the whole text. A
// line comment stops before its newline, which comes out as a Blank of its own. The string has to
// outlive the lexer, since the tokens point into it.
TEST(PgLexer, TokensCoverTheText) {
    const std::string sql = "SELECT E'a\\'b' AS \"x\", $1 -- c\n/* d /* e */ */;$t$;$t$ x$1 1.5e3";
    struct Expected {
        PgTokenKind kind;
        const char *text;
    } expected[] = {
        {PgTokenKind::Word, "SELECT"},      {PgTokenKind::Blank, " "},
        {PgTokenKind::String, "E'a\\'b'"},  {PgTokenKind::Blank, " "},
        {PgTokenKind::Word, "AS"},          {PgTokenKind::Blank, " "},
        {PgTokenKind::QuotedName, "\"x\""}, {PgTokenKind::Other, ","},
        {PgTokenKind::Blank, " "},          {PgTokenKind::Param, "$1"},
        {PgTokenKind::Blank, " "},          {PgTokenKind::Comment, "-- c"},
        {PgTokenKind::Blank, "\n"},         {PgTokenKind::Comment, "/* d /* e */ */"},
        {PgTokenKind::Semicolon, ";"},      {PgTokenKind::DollarString, "$t$;$t$"},
        {PgTokenKind::Blank, " "},          {PgTokenKind::Word, "x$1"},
        {PgTokenKind::Blank, " "},          {PgTokenKind::Number, "1.5e3"},
    };
    dravdb::sql::PgLexer lexer(sql, true);
    dravdb::sql::PgToken token;
    std::size_t i = 0, covered = 0;
    while (lexer.next(token)) {
        // ASSERT and not EXPECT: a surplus token must stop the test before expected[i] reads past
        // the array. Too few tokens are caught by the count after the loop.
        ASSERT_LT(i, std::size(expected)) << token.text;
        EXPECT_EQ(token.kind, expected[i].kind) << i;
        EXPECT_EQ(token.text, expected[i].text) << i;
        EXPECT_FALSE(token.unterminated) << i;
        EXPECT_EQ(token.text.data(), sql.data() + covered) << i;
        covered += token.text.size();
        ++i;
    }
    EXPECT_EQ(i, std::size(expected));
    EXPECT_EQ(covered, sql.size());

    // An unterminated token runs to the end; a last lone backslash too.
    for (const char *open : {"'a", "E'a\\", "\"a", "$q$ a $q", "/* a /* b */"}) {
        dravdb::sql::PgLexer l(open, false);
        ASSERT_TRUE(l.next(token)) << open;
        EXPECT_TRUE(token.unterminated) << open;
        EXPECT_EQ(token.text, open);
        EXPECT_FALSE(l.next(token)) << open;
    }
}

TEST(StatementComplete, SqliteAndPostgresqlRules) {
    struct Case {
        const char *sql;
        // The expected return values: 1 for complete, 0 for not yet.
        int sqlite, pgsql;
    } cases[] = {
        {"SELECT 1;", 1, 1},
        {"SELECT 1", 0, 0},
        {"", 0, 0},
        {"SELECT 'a;'", 0, 0},
        {"SELECT 1; -- end", 1, 1},
        {"/* retired;\nDELETE FROM t;\n", 0, 0},
        {"/* retired;\nDELETE FROM t;\n*/", 0, 0},
        {"SELECT [a;b];", 1, 1},
        {"SELECT `a;", 0, 1},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", 0, 1},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", 1, 1},
        {"SELECT $$;", 1, 0},
        {"/* /* */ ;", 1, 0},
        {"SELECT E'\\';';", 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_SQLITE, c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, c.sql), c.pgsql) << c.sql;
    }
    // A null text and an engine number that is neither of the two give -1, apart from the 0 of an
    // incomplete text. A caller that tests the result only for non-zero would take this error for
    // "complete".
    EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_SQLITE, nullptr), -1);
    EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, nullptr), -1);
    EXPECT_EQ(DRAVDBStatementComplete(2, "SELECT 1;"), -1);
    EXPECT_EQ(DRAVDBStatementComplete(-1, "SELECT 1;"), -1);
}

// The first word of a statement, past blanks, comments and '(', by each
// engine's rules: PostgreSQL's block comments nest and take E'' literals,
// SQLite's do neither and count no vertical tab as a blank.
TEST(FirstWord, ByTheRulesOfEachEngine) {
    struct Case {
        const char *sql;
        const char *sqlite, *pgsql;
    } cases[] = {
        {"SELECT 1", "SELECT", "SELECT"},
        {"  ((values (1))", "values", "values"},
        {"-- note\nWITH x AS (SELECT 1) TABLE x", "WITH", "WITH"},
        {"/**/select", "select", "select"},
        {"/*/ */x", "x", "x"},
        {"/* a /* b */ c */ DELETE", "c", "DELETE"},
        {"/* open", "", ""},
        {"-- only a comment", "", ""},
        {"", "", ""},
        {"_x1$y z", "_x1$y", "_x1$y"},
        {"\xc3\xa9t\xc3\xa9 1", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"1abc", "", ""},
        {"\"q\" x", "", ""},
        {"$$x$$", "", ""},
        {"E'x'", "E", ""},
        {"\vSELECT", "", "SELECT"},
        {"-- a\rSELECT", "", "SELECT"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dravdb::sql::sqlite_first_word(c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(dravdb::sql::first_word(DRAVDB_SQLITE, c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(dravdb::sql::pg_first_word(c.sql, true), c.pgsql) << c.sql;
        EXPECT_EQ(dravdb::sql::first_word(DRAVDB_PGSQL, c.sql), c.pgsql) << c.sql;
    }
    EXPECT_EQ(dravdb::sql::first_word(2, "SELECT 1"), "");
    static_assert(dravdb::sql::first_word(DRAVDB_SQLITE, "/* a */ (INSERT") == "INSERT");
}

// A text of nothing but blanks and comments, by each engine's rules; where
// one is, a ';' before it ends a statement for DRAVDBStatementComplete and
// the text itself ends none, so the two answers agree on every case.
TEST(OnlyBlanksAndComments, AgreesWithTheEnginesStatementEnds) {
    struct Case {
        const char *sql;
        bool sqlite, pgsql;
    } cases[] = {
        {"", true, true},
        {" \t\r\n\f", true, true},
        {"-- a", true, true},
        {"--", true, true},
        {"-- a\n/* b */\n  -- c\n", true, true},
        {"/**/", true, true},
        {"/* a /* b */", true, false},
        {"/* a /* b */ c */", false, true},
        {"/* open", false, false},
        {"\v", false, true},
        {";", false, false},
        {"-- a\n;", false, false},
        {"x", false, false},
        {"-- a\rx", true, false},
        {"-- a\r\nx", false, false},
        {"/* a */ 'b'", false, false},
    };
    auto ends_none_after_a_semicolon = [](int dbtype, const std::string &sql) {
        return DRAVDBStatementComplete(dbtype, (";\n" + sql).c_str()) == 1 &&
               DRAVDBStatementComplete(dbtype, sql.c_str()) == 0;
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dravdb::sql::sqlite_only_blanks_and_comments(c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(dravdb::sql::only_blanks_and_comments(DRAVDB_SQLITE, c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(ends_none_after_a_semicolon(DRAVDB_SQLITE, c.sql), c.sqlite) << c.sql;
        EXPECT_EQ(dravdb::sql::pg_only_blanks_and_comments(c.sql), c.pgsql) << c.sql;
        EXPECT_EQ(dravdb::sql::only_blanks_and_comments(DRAVDB_PGSQL, c.sql), c.pgsql) << c.sql;
        EXPECT_EQ(ends_none_after_a_semicolon(DRAVDB_PGSQL, c.sql), c.pgsql) << c.sql;
    }
    EXPECT_FALSE(dravdb::sql::only_blanks_and_comments(2, ""));
    static_assert(dravdb::sql::only_blanks_and_comments(DRAVDB_PGSQL, "/* a /* b */ */ -- c"));
}

// ---- Against the server --------------------------------------------------

using dravdb_test::PgConnPtr;
using PgResultPtr = dravdb_test::Owned<PGresult, PQclear>;

// Returns the connection object whether or not the login worked; callers must check PQstatus
// before using it. The null port, options and tty leave those to libpq's defaults.
PgConnPtr connect_to_test_server() {
    auto &pg = dravdb_test::PgServer::instance();
    return PgConnPtr(PQsetdbLogin(pg.socket_dir().c_str(), nullptr, nullptr, nullptr, pg.dbname().c_str(),
                                  pg.user().c_str(), pg.password().c_str()));
}

// The server prepares exactly the texts that the scan finds one statement
// in, and counts as many parameters as the highest placeholder.
TEST(PgScanServer, AgreesWithTheServersParser) {
    PG_REQUIRE();
    PgConnPtr conn = connect_to_test_server();
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    const char *texts[] = {
        "SELECT $1::int + $2::int",
        "SELECT $1::int;",
        "SELECT '$9' AS a, $1::int AS \"$8\" /* $7 /* $6 */ */ -- $5\n",
        "SELECT $$ $4 $$ || $tag$ $5 $$ $tag$ || $2::text || E'\\' $3' || $1::text",
        "SELECT x$1 FROM (SELECT 1 AS x$1) AS s",
        "SELECT 'a'\n'b' || $1::text",
        "SELECT 1; SELECT $1::int",
        "SELECT $1::int; -- one more: ;\n;",
        "CREATE FUNCTION lexer_f(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT a + 1; END",
        "CREATE FUNCTION lexer_g(a int) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN a; END $$",
    };
    for (const char *sql : texts) {
        auto scan = pg_scan(sql, true);
        ASSERT_FALSE(scan.unterminated) << sql;
        // The empty name is the unnamed statement, which the next PQprepare replaces, so nothing
        // piles up. Preparing does not execute, so the CREATE FUNCTION texts create nothing. With
        // no parameter types given, the casts in the texts settle them.
        PgResultPtr prepared(PQprepare(conn.get(), "", sql, 0, nullptr));
        const bool accepted = PQresultStatus(prepared.get()) == PGRES_COMMAND_OK;
        // The server refuses several commands in one prepared statement, as in "SELECT 1; SELECT
        // $1::int", where the scan counts 2. It does accept a text with no statement at all, so a
        // text added here needs at least one for this comparison to hold.
        EXPECT_EQ(accepted, scan.statements == 1) << sql << ": " << PQresultErrorMessage(prepared.get());
        if (!accepted) continue;
        PgResultPtr described(PQdescribePrepared(conn.get(), ""));
        ASSERT_EQ(PQresultStatus(described.get()), PGRES_COMMAND_OK) << sql;
        // In the text with $4, $5 and $3 inside literals only $2 and $1 are real, so both sides
        // say 2.
        EXPECT_EQ(PQnparams(described.get()), scan.max_param) << sql;
    }
}

// For PostgreSQL the call splits as libpq's escaping sees the strings of
// the last connection: a SET on it changes the answer.
TEST(PgScanServer, FollowsTheStringSettingOfTheConnection) {
    PG_REQUIRE();
    PgConnPtr conn = connect_to_test_server();
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    const char *sql = "SELECT 'C:\\';";
    // The call takes no connection. libpq keeps the setting in one value for the whole process,
    // updated when a server reports it, so no other connection should be opened between these
    // steps.
    EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, sql), 1);
    PgResultPtr set(PQexec(conn.get(), "SET standard_conforming_strings = off"));
    ASSERT_EQ(PQresultStatus(set.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
    // Now \' is an escaped quote and the literal stays open. With the backslash doubled, as in the
    // next check, the quote closes it again.
    EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, sql), 0);
    EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, "SELECT 'C:\\\\';"), 1);
    // Besides checking the way back, this restores the process-wide value, which outlives the
    // connection and would otherwise reach later tests.
    set.reset(PQexec(conn.get(), "SET standard_conforming_strings = on"));
    ASSERT_EQ(PQresultStatus(set.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
    EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, sql), 1);
}

}  // namespace
