// Connections named by postgresql:// and postgres:// URIs on the real
// server: the forms libpq takes (several hosts, a port, options, the
// socket folder as a parameter) and the reasons of failed connects, which
// never hold a password, in the thread's connect error and the log line.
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

}  // namespace
