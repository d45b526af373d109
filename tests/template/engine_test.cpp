// SPDX-License-Identifier: MIT
// Expanded templates on the real engines: for a table of hostile values,
// the SQL that each expander makes runs on a database of each engine (an
// SQLite file, the throwaway PostgreSQL server), and selects exactly the
// rows that hold the value: VAR with =, LVAR with LIKE, alone and inside
// '%...%'.
//
// PostgreSQL runs in a child process.  libpq keeps one process-wide belief
// about standard_conforming_strings, which every new connection overwrites
// and which its connection-free escaping (and so the PostgreSQL expander)
// follows; the text tests of this executable check the texts libpq gives
// before any connection, so this process itself never connects.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravdb.h"
#include "engine.h"
#include "pgserver.h"
#include "tempdir.h"

namespace {

// Every value is searched for, and every value is also a row the others
// must not select by accident.
const char *const kValues[] = {
    "",
    "plain",
    "O'Brien",
    "'",
    "''",
    "' OR '1'='1",
    "'); DROP TABLE t; --",
    "\\",
    "\\\\",
    "\\'",
    "'\\",
    "x\\",
    "a\\b",
    "%",
    "%%",
    "_",
    "50%_off",
    "a_b",
    "\\%",
    "\\_",
    "@",
    "@DRAV:VAR",
    "@DRAV:LVAR",
    "@@DRAV:INT",
    "tab\there",
    "new\nline",
    "caf\xc3\xa9",
    "\xe2\x82\xac 5%",
    "\xe6\x97\xa5\xe6\x9c\xac_\\",
    "ABC",
    "abc",
};

// Near misses that a broken escape would select.
const char *const kDecoys[] = {"50a_off", "50%boff", "aXb", "a\\\\b", "x", "O''Brien"};

struct Row {
    int id;
    std::string v;
};

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const char *v : kValues) out.push_back({static_cast<int>(out.size()) + 1, v});
    for (const char *v : kDecoys) out.push_back({static_cast<int>(out.size()) + 1, v});
    return out;
}

// SQLite's LIKE ignores the case of ASCII letters; PostgreSQL's does not.
std::string folded(std::string s, bool fold) {
    if (fold)
        for (char &c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<int> ids_where(const std::function<bool(const std::string &)> &pred) {
    std::vector<int> out;
    for (const Row &r : rows())
        if (pred(r.v)) out.push_back(r.id);
    return out;
}

std::string expand(int dbtype, const char *tmpl, const char *value) {
    char *s = DRAVDBEscapeStringEX3(dbtype, tmpl, value, value);
    EXPECT_NE(s, nullptr) << tmpl;
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

// The ids that sql selects through the library, or nullopt when the engine
// refuses it.
std::optional<std::vector<int>> query(DRAVDBHandle *db, const std::string &sql) {
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) {
        ADD_FAILURE() << DRAVDBErrorGet(db) << " in: " << sql;
        return std::nullopt;
    }
    std::vector<int> ids;
    int row;
    while (DRAVDBFetchRow(r, &row) == 0) ids.push_back(std::atoi(DRAVDBFetchFieldByIndex(r, row, 0)));
    DRAVDBFreeResult(r);
    return ids;
}

// Each value through the three kinds of search, on one engine.
void search_every_value(const dravdb_test::EngineContext &e, DRAVDBHandle *db) {
    const bool fold = e.like_ignores_ascii_case;
    for (const char *value : kValues) {
        SCOPED_TRACE(testing::Message() << "value [" << value << "]");
        const std::string v(value);
        const std::string fv = folded(v, fold);

        std::string sql = expand(e.type, "SELECT id FROM t WHERE v='@DRAV:VAR' ORDER BY id", value);
        EXPECT_EQ(query(db, sql), ids_where([&](const std::string &s) { return s == v; })) << sql;

        sql = expand(e.type, "SELECT id FROM t WHERE v LIKE '@DRAV:LVAR' ORDER BY id", value);
        EXPECT_EQ(query(db, sql), ids_where([&](const std::string &s) { return folded(s, fold) == fv; })) << sql;

        // Two LVAR literals in one statement (for SQLite each gets its clause);
        // the second one selects nothing that the first does not.
        sql = expand(e.type, "SELECT id FROM t WHERE v LIKE '%@DRAV:LVAR%' OR v LIKE '@DRAV:LVAR' ORDER BY id", value);
        EXPECT_EQ(query(db, sql),
                  ids_where([&](const std::string &s) { return folded(s, fold).find(fv) != std::string::npos; }))
            << sql;
    }
}

std::vector<std::string> row_values() {
    std::vector<std::string> out;
    for (const Row &r : rows()) out.push_back(r.v);
    return out;
}

void quiet(void *, const char *) {}

// The search on a connection of the engine; the rows are stored by binding,
// so that they do not depend on the escaping.  PostgreSQL's escaping
// follows the string setting of the connection: each setting in turn.
void search_on(const dravdb_test::EngineContext &e) {
    if (e.type == DRAVDB_PGSQL) PG_REQUIRE();
    dravdb_test::TempDir dir;
    const dravdb_test::Login login = dravdb_test::login_for(e, dir);
    DRAVDBHandle *db = DRAVDBConnect(login.h(), login.u(), login.p(), login.dbname.c_str());
    ASSERT_NE(db, nullptr) << DRAVDBConnectErrorGet();
    dravdb_test::store_texts(db, "t", row_values());
    if (e.type == DRAVDB_SQLITE) {
        search_every_value(e, db);
    } else {
        auto *native = static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db));
        PQsetNoticeProcessor(native, quiet, nullptr);
        for (bool standard : {false, true}) {
            SCOPED_TRACE(standard ? "standard_conforming_strings on" : "standard_conforming_strings off");
            const std::string set = std::string("SET standard_conforming_strings = ") + (standard ? "on" : "off");
            ASSERT_EQ(DRAVDBExecute(db, set.c_str(), nullptr), 0) << DRAVDBErrorGet(db);
            ASSERT_EQ(DRAVDBExecute(db, "SET escape_string_warning = off", nullptr), 0) << DRAVDBErrorGet(db);
            ASSERT_STREQ(PQparameterStatus(native, "standard_conforming_strings"), standard ? "on" : "off");
            // What the connection-free escaping now assumes.
            char one[8];
            PQescapeString(one, "\\", 1);
            ASSERT_STREQ(one, standard ? "\\" : "\\\\");
            search_every_value(e, db);
        }
    }
    DRAVDBClose(db);
}

// No connection here: PostgreSQL's is made in a child process, whose exit
// also stops the server that it started.
class ExpandedSql : public testing::TestWithParam<const dravdb_test::EngineContext *> {};

TEST_P(ExpandedSql, SelectsExactlyTheRowsHoldingEachValue) {
    const dravdb_test::EngineContext &e = *GetParam();
    if (e.type == DRAVDB_SQLITE) {
        search_on(e);
        return;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The child reports its failures as they happen, on the output it
        // shares with this process, and through its exit status.
        search_on(e);
        std::fflush(nullptr);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the checks failed in the child process; its messages are above";
}

INSTANTIATE_TEST_SUITE_P(Engines, ExpandedSql, testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);

}  // namespace
