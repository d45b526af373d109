// Expanded templates on the real engines: for a table of hostile values,
// the SQL that each expander makes runs on a real SQLite database file and
// on the throwaway PostgreSQL server, and selects exactly the rows that
// hold the value: VAR with =, LVAR with LIKE, alone and inside '%...%'.
//
// PostgreSQL runs in a child process.  libpq keeps one process-wide belief
// about standard_conforming_strings, which every new connection overwrites
// and which its connection-free escaping (and so the PostgreSQL expander)
// follows; the text tests of this executable check the texts libpq gives
// before any connection, so this process itself never connects.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravdb.h"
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

using Query = std::function<std::optional<std::vector<int>>(const std::string &sql)>;

std::string expand(int dbtype, const char *tmpl, const char *value) {
    char *s = DRAVDBEscapeStringEX3(dbtype, tmpl, value, value);
    EXPECT_NE(s, nullptr) << tmpl;
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

// Each value through the three kinds of search, on one engine.
void search_every_value(int dbtype, bool like_folds_case, const Query &query) {
    for (const char *value : kValues) {
        SCOPED_TRACE(testing::Message() << "value [" << value << "]");
        const std::string v(value);
        const std::string fv = folded(v, like_folds_case);

        std::string sql = expand(dbtype, "SELECT id FROM t WHERE v='@DRAV:VAR' ORDER BY id", value);
        EXPECT_EQ(query(sql), ids_where([&](const std::string &s) { return s == v; })) << sql;

        sql = expand(dbtype, "SELECT id FROM t WHERE v LIKE '@DRAV:LVAR' ORDER BY id", value);
        EXPECT_EQ(query(sql), ids_where([&](const std::string &s) { return folded(s, like_folds_case) == fv; }))
            << sql;

        // Two LVAR literals in one statement (for SQLite each gets its clause);
        // the second one selects nothing that the first does not.
        sql = expand(dbtype, "SELECT id FROM t WHERE v LIKE '%@DRAV:LVAR%' OR v LIKE '@DRAV:LVAR' ORDER BY id",
                     value);
        EXPECT_EQ(query(sql), ids_where([&](const std::string &s) {
                      return folded(s, like_folds_case).find(fv) != std::string::npos;
                  }))
            << sql;
    }
}

// ---- SQLite ----------------------------------------------------------------

struct SqliteCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

StmtPtr prepare(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << sql;
    return StmtPtr(st);
}

TEST(SqliteEngine, ExpandedSqlSelectsExactlyTheRowsHoldingEachValue) {
    dravdb_test::TempDir dir;
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.new_db().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (id INTEGER, v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    // Stored by binding, so that the rows do not depend on the escaping.
    StmtPtr ins = prepare(db.get(), "INSERT INTO t VALUES (?, ?)");
    ASSERT_TRUE(ins);
    for (const Row &r : rows()) {
        sqlite3_bind_int(ins.get(), 1, r.id);
        sqlite3_bind_text(ins.get(), 2, r.v.data(), static_cast<int>(r.v.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(ins.get()), SQLITE_DONE);
        sqlite3_reset(ins.get());
    }

    search_every_value(DRAVDB_SQLITE, true, [&](const std::string &sql) -> std::optional<std::vector<int>> {
        StmtPtr st = prepare(db.get(), sql);
        if (!st) return std::nullopt;
        std::vector<int> ids;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) ids.push_back(sqlite3_column_int(st.get(), 0));
        if (rc != SQLITE_DONE) {
            ADD_FAILURE() << sqlite3_errmsg(db.get()) << " in: " << sql;
            return std::nullopt;
        }
        return ids;
    });
}

// ---- PostgreSQL --------------------------------------------------------------

struct PgFinisher {
    void operator()(PGconn *c) const { PQfinish(c); }
};
struct PgClearer {
    void operator()(PGresult *r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgClearer>;

void quiet(void *, const char *) {}

// One fresh connection per setting, so that libpq's process-wide belief
// follows it; the rows live in a temporary table of that session.
void search_on_postgres(bool standard) {
    SCOPED_TRACE(standard ? "standard_conforming_strings on" : "standard_conforming_strings off");
    auto &server = dravdb_test::PgServer::instance();
    const std::string port = std::to_string(server.port());
    const std::string options = std::string("-c standard_conforming_strings=") + (standard ? "on" : "off") +
                                " -c escape_string_warning=off";
    const char *keys[] = {"host", "port", "user", "password", "dbname", "options", nullptr};
    const char *values[] = {server.socket_dir().c_str(), port.c_str(), server.user().c_str(),
                            server.password().c_str(), server.dbname().c_str(), options.c_str(), nullptr};
    std::unique_ptr<PGconn, PgFinisher> conn(PQconnectdbParams(keys, values, 0));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    PQsetNoticeProcessor(conn.get(), quiet, nullptr);
    ASSERT_STREQ(PQparameterStatus(conn.get(), "standard_conforming_strings"), standard ? "on" : "off");
    // What the connection-free escaping now assumes.
    char one[8];
    PQescapeString(one, "\\", 1);
    ASSERT_STREQ(one, standard ? "\\" : "\\\\");

    PgResult made(PQexec(conn.get(), "CREATE TEMP TABLE t (id int, v text)"));
    ASSERT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
    for (const Row &r : rows()) {
        const std::string id = std::to_string(r.id);
        const char *params[] = {id.c_str(), r.v.c_str()};
        PgResult ins(PQexecParams(conn.get(), "INSERT INTO t VALUES ($1, $2)", 2, nullptr, params, nullptr,
                                  nullptr, 0));
        ASSERT_EQ(PQresultStatus(ins.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn.get());
    }

    search_every_value(DRAVDB_PGSQL, false, [&](const std::string &sql) -> std::optional<std::vector<int>> {
        PgResult res(PQexec(conn.get(), sql.c_str()));
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << PQerrorMessage(conn.get()) << " in: " << sql;
            return std::nullopt;
        }
        std::vector<int> ids;
        for (int i = 0; i < PQntuples(res.get()); ++i) ids.push_back(std::atoi(PQgetvalue(res.get(), i, 0)));
        return ids;
    });
}

void search_on_postgres_both_ways() {
    PG_REQUIRE();
    search_on_postgres(false);
    search_on_postgres(true);
}

TEST(PgsqlEngine, ExpandedSqlSelectsExactlyTheRowsHoldingEachValue) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // The child reports its failures as they happen, on the output it
        // shares with this process, and through its exit status.  Its exit
        // also stops the server that it started.
        search_on_postgres_both_ways();
        std::fflush(nullptr);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the PostgreSQL checks failed in the child process; its messages are above";
}

}  // namespace
