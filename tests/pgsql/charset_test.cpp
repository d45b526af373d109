// SPDX-License-Identifier: MIT
// PostgreSQL escaping follows the settings of the connection it is for: its
// client encoding (characters whose trailing byte looks like a backslash or
// a wildcard must be copied whole) and its standard_conforming_strings,
// when a handle is given; libpq's last connection when only the type is.
// Every case runs on the real server, as injection attempts and as values
// that must match themselves.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handles.h"
#include "pg_test.h"

using namespace pgtest;

namespace {

DRAVDBHandle *connect_to(const std::string &db) {
    return DRAVDBConnect(server().socket_dir().c_str(), server().user().c_str(), server().password().c_str(),
                         db.c_str());
}

void run(DRAVDBHandle *db, const std::string &sql) {
    ASSERT_EQ(DRAVDBExecute(db, sql.c_str(), nullptr), 0) << sql << ": " << DRAVDBErrorGet(db);
}

// The first column of every row, or "ERROR" when the statement failed.
std::vector<std::string> rows(DRAVDBHandle *db, const char *sql) {
    if (!sql) return {"EXPANSION FAILED"};
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql, &r) != 0) return {"ERROR"};
    std::vector<std::string> out;
    int row;
    while (DRAVDBFetchRow(r, &row) == 0) out.push_back(DRAVDBFetchFieldByIndex(r, row, 0));
    DRAVDBFreeResult(r);
    return out;
}

std::vector<std::string> expanded_rows(DRAVDBHandle *db, char *sql) {
    auto out = rows(db, sql);
    std::free(sql);
    return out;
}

class PgCharset : public PgTest {};

}  // namespace

// Client-only encodings have two-byte characters whose second byte is 0x5c
// (backslash) or 0x5f (underscore).  A LIKE escape that walks bytes puts a
// backslash inside such a character: with non-standard strings that
// backslash then escapes the closing quote, and the rest of the statement
// is the caller's value.
TEST_F(PgCharset, LikePatternsKeepMultibyteCharactersWhole) {
    struct Encoding {
        const char *name;
        std::vector<std::string> characters;  // second byte 0x5c, 0x5f, or plain
    };
    const Encoding encodings[] = {
        {"SJIS", {"\x83\x5c", "\x83\x5f"}},
        {"SHIFT_JIS_2004", {"\x83\x5c", "\x83\x5f"}},
        {"BIG5", {"\xc7\x5c", "\xc7\x5f"}},
        {"GBK", {"\x81\x5c", "\x81\x5f"}},
        {"GB18030", {"\xfe\x5c", "\xfe\x5f"}},
        {"JOHAB", {"\xb0\xa1"}},  // the server refuses JOHAB's trailing bytes below 0xa1
        {"UHC", {"\xb0\xa1"}},
    };
    Db h(connect_to(server().dbname()));
    ASSERT_NE(h.get(), nullptr);
    run(h.get(), "DROP TABLE IF EXISTS charset_item, charset_secret");
    run(h.get(), "CREATE TABLE charset_item (name text)");
    run(h.get(), "CREATE TABLE charset_secret (s text)");
    run(h.get(), "INSERT INTO charset_secret VALUES ('TOPSECRET')");
    const std::string injection = " UNION SELECT s FROM charset_secret -- ";
    const char *select = "SELECT name FROM charset_item WHERE name LIKE '@DRAV:LVAR' AND name = '@DRAV:VAR'";
    for (const Encoding &e : encodings) {
        for (const char *strings : {"on", "off"}) {
            for (const char *backslash_quote : {"on", "off"}) {
                SCOPED_TRACE(std::string(e.name) + ", standard_conforming_strings " + strings + ", backslash_quote " +
                             backslash_quote);
                run(h.get(), "DELETE FROM charset_item");
                run(h.get(), std::string("SET client_encoding = '") + e.name + "'");
                run(h.get(), std::string("SET standard_conforming_strings = ") + strings);
                run(h.get(), std::string("SET backslash_quote = ") + backslash_quote);
                for (const std::string &c : e.characters) {
                    const std::string value = c + "%" + c + "_" + c;
                    DRAVDBTemplateValue insert[] = {{value.c_str(), 0}};
                    char *sql =
                        DRAVDBExpandTemplate(h.get(), "INSERT INTO charset_item VALUES ('@DRAV:VAR')", 1, insert);
                    ASSERT_NE(sql, nullptr) << DRAVDBErrorGet(h.get());
                    EXPECT_EQ(expanded_rows(h.get(), sql), std::vector<std::string>{}) << "the insert runs";

                    // Escaped for this connection, and (the last connection
                    // libpq heard from is this one) without a connection.
                    DRAVDBTemplateValue same[] = {{value.c_str(), 0}, {value.c_str(), 0}};
                    DRAVDBTemplateValue attack[] = {{c.c_str(), 0}, {injection.c_str(), 0}};
                    EXPECT_EQ(expanded_rows(h.get(), DRAVDBExpandTemplate(h.get(), select, 2, same)),
                              std::vector<std::string>{value});
                    EXPECT_EQ(expanded_rows(h.get(), DRAVDBExpandTemplate(h.get(), select, 2, attack)),
                              std::vector<std::string>{});
                    EXPECT_EQ(expanded_rows(h.get(),
                                            DRAVDBEscapeStringEX3(DRAVDB_PGSQL, select, value.c_str(), value.c_str())),
                              std::vector<std::string>{value});
                    EXPECT_EQ(expanded_rows(h.get(),
                                            DRAVDBEscapeStringEX3(DRAVDB_PGSQL, select, c.c_str(), injection.c_str())),
                              std::vector<std::string>{});

                    // The plain LIKE escape by handle matches the value and
                    // nothing else.
                    std::string literal(2 * value.size() + 1, '\0');
                    ASSERT_GE(DRAVDBEscapeStringEX(h.get(), literal.data(), static_cast<int>(literal.size()),
                                                   value.c_str(), static_cast<int>(value.size())),
                              0);
                    literal.resize(std::strlen(literal.c_str()));
                    std::string pattern(3 * literal.size() + 1, '\0');
                    DRAVDBEscapeBackslashEX(h.get(), pattern.data(), static_cast<int>(pattern.size()), literal.c_str());
                    const std::string like =
                        "SELECT count(*) FROM charset_item WHERE name LIKE '" + std::string(pattern.c_str()) + "'";
                    EXPECT_EQ(rows(h.get(), like.c_str()), std::vector<std::string>{"1"});
                }
            }
        }
    }
    run(h.get(), "RESET client_encoding");
    run(h.get(), "DROP TABLE charset_item, charset_secret");
}

// The placeholders and statements of a text are found by characters of
// the connection's client encoding, as the escaping calls walk it: a
// character whose second byte is 0x5c is no backslash, so that the quote
// after it still ends the literal.  DRAVDBStatementComplete, without a
// connection, follows libpq's last connection (this one).
TEST_F(PgCharset, PlaceholdersAndStatementsAreFoundByCharacters) {
    struct Encoding {
        const char *name;
        const char *character;  // second byte 0x5c where the encoding has one the server takes
    };
    const Encoding encodings[] = {
        {"SJIS", "\x95\x5c"},  {"SHIFT_JIS_2004", "\x95\x5c"}, {"BIG5", "\xa5\x5c"},
        {"GBK", "\x81\x5c"},   {"GB18030", "\x81\x5c"},        {"UHC", "\xb0\xa1"},
        {"JOHAB", "\xb0\xa1"}, {"UTF8", "\xe8\xa1\xa8"},
    };
    Db h(connect_to(server().dbname()));
    ASSERT_NE(h.get(), nullptr);
    const char *const v[] = {"v"};
    for (const Encoding &e : encodings) {
        for (const char *strings : {"off", "on"}) {
            SCOPED_TRACE(std::string(e.name) + ", standard_conforming_strings " + strings);
            run(h.get(), std::string("SET client_encoding = '") + e.name + "'");
            run(h.get(), std::string("SET standard_conforming_strings = ") + strings);
            const std::string c = e.character;
            // A plain literal takes backslash escapes only with strings off.
            const std::string plain = std::strcmp(strings, "off") == 0 ? "'" : "E'";
            for (const std::string &literal : {plain + c + "'", "E'" + c + "'", "E'\\" + c + "'"}) {
                SCOPED_TRACE(literal);
                const std::string one = "SELECT " + literal + " AS x, $1::text AS y";
                EXPECT_EQ(DRAVDBParamCount(h.get(), one.c_str()), 1) << DRAVDBErrorGet(h.get());
                DRAVDBResult *r = nullptr;
                ASSERT_EQ(DRAVDBExecuteParams(h.get(), one.c_str(), 1, v, nullptr, &r), 0) << DRAVDBErrorGet(h.get());
                EXPECT_EQ(std::string(DRAVDBFetchField(r, 0, "x")), c);
                EXPECT_STREQ(DRAVDBFetchField(r, 0, "y"), "v");
                DRAVDBFreeResult(r);
                Stmt st(DRAVDBPrepare(h.get(), one.c_str()));
                ASSERT_TRUE(st) << DRAVDBErrorGet(h.get());
                EXPECT_EQ(DRAVDBStatementParamCount(st.get()), 1);
                EXPECT_EQ(DRAVDBStatementExecute(st.get(), 1, v, nullptr, nullptr), 0) << DRAVDBErrorGet(h.get());

                const std::string two = "SELECT " + literal + " AS x; SELECT 2";
                EXPECT_EQ(DRAVDBExecuteParams(h.get(), two.c_str(), 0, nullptr, nullptr, nullptr), -1);
                EXPECT_STREQ(DRAVDBErrorGet(h.get()), "the text holds more than one statement");
                EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, ("SELECT " + literal + ";").c_str()), 1);
                EXPECT_EQ(DRAVDBStatementComplete(DRAVDB_PGSQL, ("SELECT " + literal + " || ';'").c_str()), 0);
                // A quoted name and a word hold the character whole too.
                const std::string named = "SELECT 1 AS \"" + c + "\", $1::text AS " + c + "y";
                EXPECT_EQ(DRAVDBParamCount(h.get(), named.c_str()), 1) << DRAVDBErrorGet(h.get());
            }
        }
    }
    run(h.get(), "RESET client_encoding");
    run(h.get(), "RESET standard_conforming_strings");
}

// Two connections with different string settings: escaping by handle is
// for that handle's connection, whichever connection libpq heard from last.
TEST_F(PgCharset, EscapingByHandleFollowsThatConnection) {
    ASSERT_TRUE(server().create_database("dravdb_strings_off"));
    ASSERT_EQ(server().query("ALTER DATABASE dravdb_strings_off SET standard_conforming_strings = off"), "");
    Db off(connect_to("dravdb_strings_off"));
    ASSERT_NE(off.get(), nullptr);
    Db on(connect_to(server().dbname()));  // libpq's last connection: strings on
    ASSERT_NE(on.get(), nullptr);
    run(off.get(), "DROP TABLE IF EXISTS account");
    run(off.get(), "CREATE TABLE account (name text)");
    run(off.get(), "INSERT INTO account VALUES ('ann'), ('bob')");

    const std::string attack = "\\' OR 1=1 --";
    DRAVDBTemplateValue v[] = {{attack.c_str(), 0}};
    const char *count = "SELECT count(*) FROM account WHERE name = '@DRAV:VAR'";
    EXPECT_EQ(expanded_rows(off.get(), DRAVDBExpandTemplate(off.get(), count, 1, v)), std::vector<std::string>{"0"});

    // Every escaping call by handle, and by a result of that handle, gives
    // a literal that reads back as the value on its own connection.
    DRAVDBResult *res = nullptr;
    ASSERT_EQ(DRAVDBExecute(off.get(), "SELECT 1", &res), 0);
    for (DRAVDBHandle *h : {off.get(), res}) {
        std::string out(2 * attack.size() + 1, '\0');
        ASSERT_GE(DRAVDBEscapeStringEX(h, out.data(), static_cast<int>(out.size()), attack.c_str(),
                                       static_cast<int>(attack.size())),
                  0);
        EXPECT_EQ(rows(off.get(), ("SELECT '" + std::string(out.c_str()) + "'").c_str()),
                  std::vector<std::string>{attack});
        char *alloc = DRAVDBEscapeStrAllocEX(h, attack.c_str());
        ASSERT_NE(alloc, nullptr);
        EXPECT_EQ(rows(off.get(), ("SELECT '" + std::string(alloc) + "'").c_str()), std::vector<std::string>{attack});
        std::free(alloc);
        const std::string condition = "name = '" + attack + "'";
        std::string escaped(2 * condition.size() + 1, '\0');
        ASSERT_EQ(EscapeConditionEX(h, condition.c_str(), escaped.data()), 0);
        EXPECT_EQ(rows(off.get(), ("SELECT count(*) FROM account WHERE " + std::string(escaped.c_str())).c_str()),
                  std::vector<std::string>{"0"});
    }
    DRAVDBFreeResult(res);
    // The other connection escapes for strings on.
    std::string out(2 * attack.size() + 1, '\0');
    DRAVDBEscapeStringEX(on.get(), out.data(), static_cast<int>(out.size()), attack.c_str(),
                         static_cast<int>(attack.size()));
    EXPECT_EQ(std::string(out.c_str()), "\\'' OR 1=1 --");
    run(off.get(), "DROP TABLE account");
}

// A value that ends inside a character of the connection's encoding is
// refused rather than escaped into a text the server misreads.
TEST_F(PgCharset, IncompleteCharactersAreRefusedWithAReason) {
    Db h(connect_to(server().dbname()));
    ASSERT_NE(h.get(), nullptr);
    run(h.get(), "SET client_encoding = 'SJIS'");
    const std::string cut = "ab\x83";
    char out[16];
    EXPECT_EQ(DRAVDBEscapeStringEX(h.get(), out, sizeof out, cut.c_str(), static_cast<int>(cut.size())), -1);
    EXPECT_EQ(DRAVDBEscapeStrAllocEX(h.get(), cut.c_str()), nullptr);
    DRAVDBTemplateValue v[] = {{cut.c_str(), 0}};
    EXPECT_EQ(DRAVDBExpandTemplate(h.get(), "SELECT '@DRAV:VAR'", 1, v), nullptr);
    EXPECT_NE(std::string(DRAVDBErrorGet(h.get())).find("ends inside a character"), std::string::npos);
    run(h.get(), "RESET client_encoding");

    // In UTF-8 a lead byte whose next byte cannot continue it is no
    // character: refused, and what was written still doubles the quote
    // that followed it, as libpq writes it.
    ASSERT_STREQ(PQparameterStatus(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(h.get())), "client_encoding"), "UTF8");
    const struct {
        const char *in, *written;
    } invalid[] = {
        {"\xC3' OR 1=1 --", "\xC0 '' OR 1=1 --"},
        {"\xC0\xAF", "\xC0 \xC0 "},
        {"\xED\xA0\x80", "\xC0 \xC0 \xC0 "},
        {"a\x80"
         "b",
         "a\xC0 b"},
        {"\xF4\x90\x80\x80x", "\xC0 \xC0 \xC0 \xC0 x"},
    };
    for (const auto &c : invalid) {
        SCOPED_TRACE(c.written);
        const int n = static_cast<int>(std::strlen(c.in));
        std::string written(2 * static_cast<std::size_t>(n) + 1, '\0');
        EXPECT_EQ(DRAVDBEscapeStringEX(h.get(), written.data(), static_cast<int>(written.size()), c.in, n), -1);
        EXPECT_STREQ(written.c_str(), c.written);
        EXPECT_EQ(DRAVDBEscapeStrAllocEX(h.get(), c.in), nullptr);
    }
    char ok[32];
    EXPECT_EQ(DRAVDBEscapeStringEX(h.get(), ok, sizeof ok, "\xE8\xA1\xA8'\xF0\x9F\x98\x80", 8), 9);
}
