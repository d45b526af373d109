// SPDX-License-Identifier: MIT
// Connections named by postgresql:// and postgres:// URIs on the real
// server: the forms libpq takes (several hosts, a port, options, the
// socket folder as a parameter), load_balance_hosts, which the library
// reads itself, and the reasons of failed connects, which never hold a
// password, in the thread's connect error and the log line.
#include <set>

#include "handles.h"

using namespace pgtest;
using dravdb_test::take_log_texts;
using dravdb_test::uri_encoded;

namespace {

using Uris = PgTest;

std::string credentials() { return uri_encoded(server().user()) + ":" + uri_encoded(server().password()); }
std::string port() { return std::to_string(server().port()); }

TEST_F(Uris, TheFormsLibpqTakes) {
    const std::string dead = std::to_string(dravdb_test::free_port());
    struct Case {
        std::string uri;
        std::string check_sql, expected;
    } cases[] = {
        {"postgresql://" + credentials() + "@127.0.0.1:" + port() + "/" + server().dbname(), "SELECT current_user",
         server().user()},
        {"postgres://" + credentials() + "@127.0.0.1:" + port() + "/" + server().dbname(), "SELECT current_database()",
         server().dbname()},
        {"postgresql://" + credentials() + "@127.0.0.1:" + dead + ",127.0.0.1:" + port() + "/" + server().dbname(),
         "SELECT inet_server_port()", port()},
        {"postgresql://" + credentials() + "@127.0.0.1:" + port() + "/" + server().dbname() +
             "?options=" + uri_encoded("-c search_path=elsewhere"),
         "SHOW search_path", "elsewhere"},
        {"postgresql://" + uri_encoded(server().user()) + "@/" + server().dbname() + "?host=" +
             uri_encoded(server().socket_dir()) + "&port=" + port() + "&password=" + uri_encoded(server().password()),
         "SELECT inet_server_port() IS NULL", "t"},
        // libpq 15 knows no load_balance_hosts: the library takes it out.
        {"postgresql://" + credentials() + "@127.0.0.1:" + port() + "/" + server().dbname() +
             "?load_balance_hosts=random&application_name=balanced",
         "SHOW application_name", "balanced"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        Db db(DRAVDBConnectURI(c.uri.c_str()));
        ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
        EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
        EXPECT_EQ(DRAVDBDatabaseTypeGet(db.get()), DRAVDB_PGSQL);
        EXPECT_EQ(scalar(db.get(), c.check_sql), c.expected);
        // A connection of the library's: its calls beyond the table work.
        const char *const v[] = {"7"};
        Res r;
        ASSERT_EQ(DRAVDBExecuteParams(db.get(), "SELECT $1::int * 6", 1, v, nullptr, r.out()), 0) << db.error();
        EXPECT_STREQ(DRAVDBFetchFieldByIndex(r.get(), 0, 0), "42");
    }
    EXPECT_TRUE(take_log_texts().empty());
}

// Each failure: NULL, the reason in the thread's connect error, one log
// line in the plain connect's form; the password in neither.
TEST_F(Uris, FailedConnectsSayWhyWithoutThePassword) {
    const std::string secret = "Wr0ng-pa55word";
    const std::string dead = std::to_string(dravdb_test::free_port());
    struct Case {
        std::string uri;
        std::string reason;  // a part of the connect error
        std::string log;     // pattern of the whole line
    } cases[] = {
        {"postgresql://" + uri_encoded(server().user()) + ":" + secret + "@127.0.0.1:" + port() + "/" +
             server().dbname(),
         "password authentication failed",
         "pgsql\\.cpp \\([0-9]+\\) Failed to connect to 127\\.0\\.0\\.1, user: " + re_escape(server().user()) +
             ", pass:xxx, db:[\\s\\S]*password=xxx[\\s\\S]*password authentication failed[\\s\\S]*"},
        {"postgresql://" + credentials() + "@127.0.0.1:" + port() + "/no_such_database",
         "database \"no_such_database\" does not exist",
         "pgsql\\.cpp \\([0-9]+\\) Failed to connect to 127\\.0\\.0\\.1, user: [\\s\\S]*no_such_database[\\s\\S]*"},
        {"postgresql://" + uri_encoded(server().user()) + ":" + secret + "@127.0.0.1:" + dead + "/" + server().dbname(),
         "Connection refused", "pgsql\\.cpp \\([0-9]+\\) Failed to connect to [\\s\\S]*Connection refused[\\s\\S]*"},
        {"postgresql://" + uri_encoded(server().user()) + ":" + secret + "@127.0.0.1:" + port() + "/" +
             server().dbname() + "?load_balance_hosts=sometimes",
         "invalid load_balance_hosts value: \"sometimes\"",
         "pgsql\\.cpp \\([0-9]+\\) Failed to connect to \\(null\\), user: \\(null\\), pass:xxx, "
         "db:[\\s\\S]*load_balance_hosts=sometimes\\. \\(invalid load_balance_hosts value: \"sometimes\"\n\\)"},
        {"postgresql://" + uri_encoded(server().user()) + ":" + secret + "@[::1/" + server().dbname(),
         "the connection string cannot be parsed",
         "pgsql\\.cpp \\([0-9]+\\) Failed to connect to \\(null\\), user: \\(null\\), pass:xxx, db:[\\s\\S]*\\. \\(the "
         "connection string cannot be parsed\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(DRAVDBConnectURI(c.uri.c_str()), nullptr);
        const std::string why = DRAVDBConnectErrorGet();
        EXPECT_TRUE(contains(why, c.reason)) << why;
        EXPECT_FALSE(contains(why, secret)) << why;
        auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(log_matches(lines[0], c.log)) << lines[0];
        EXPECT_FALSE(contains(lines[0], secret)) << lines[0];
        EXPECT_FALSE(contains(lines[0], server().password())) << lines[0];
    }
    // A later success clears the reason.
    Db db(DRAVDBConnectURI(cases[1].uri.replace(cases[1].uri.find("no_such_database"), 16, server().dbname()).c_str()));
    EXPECT_TRUE(db);
    EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
}

// load_balance_hosts=random shuffles the host, hostaddr and port lists
// together for each connect, whether they come from a keyword string, a
// URI or PGHOST (and PGLOADBALANCEHOSTS asks for it as libpq 16 reads it);
// disable, or nothing, keeps their order.  The lists name the one server
// twice and, last, a port where nothing listens: an entry is reached only
// as the lists pair it, and the first two are each reached first.
TEST_F(Uris, LoadBalanceHostsShufflesTheHostListsTogether) {
    const std::string dead = std::to_string(dravdb_test::free_port());
    const std::string socket = server().socket_dir();
    const std::string lists = "host=" + socket + ",127.0.0.1,127.0.0.1 port=" + port() + "," + port() + "," + dead +
                              " dbname=" + server().dbname();
    const std::string uri = "postgresql://" + credentials() + "@127.0.0.1:" + port() + ",localhost:" + port() +
                            ",localhost:" + dead + "/" + server().dbname();
    const std::set<std::string> both = {socket + ":" + port(), "127.0.0.1:" + port()};
    const std::string pghost = socket + ",127.0.0.1";
    struct Case {
        const char *name;
        std::string dbname;
        const char *pghost, *balance; /* PGHOST, PGLOADBALANCEHOSTS; null: unset */
        std::set<std::string> reached;
    };
    const Case cases[] = {
        {"a keyword string, random", lists + " load_balance_hosts=random", nullptr, nullptr, both},
        {"a keyword string, disable", lists + " load_balance_hosts=disable", nullptr, nullptr, {socket + ":" + port()}},
        {"a keyword string as it is", lists, nullptr, nullptr, {socket + ":" + port()}},
        {"PGLOADBALANCEHOSTS", lists, nullptr, "random", both},
        {"a URI, random",
         uri + "?load_balance_hosts=random",
         nullptr,
         nullptr,
         {"127.0.0.1:" + port(), "localhost:" + port()}},
        {"a PGHOST list", "dbname=" + server().dbname() + " load_balance_hosts=random", pghost.c_str(), nullptr, both},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv host("PGHOST", c.pghost);
        ScopedEnv balance("PGLOADBALANCEHOSTS", c.balance);
        std::set<std::string> reached;
        for (int i = 0; i < 24; ++i) {
            Db db(DRAVDBConnect(nullptr, server().user().c_str(), server().password().c_str(), c.dbname.c_str()));
            ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
            reached.insert(std::string(PQhost(db.pg())) + ":" + PQport(db.pg()));
        }
        EXPECT_EQ(reached, c.reached);
    }
    take_log_texts();
}

}  // namespace
