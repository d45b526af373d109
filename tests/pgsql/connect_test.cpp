// SPDX-License-Identifier: MIT
// Plain and persistent PostgreSQL connections against the real server:
// failures, their log lines and their kinds (SQLSTATE and retry flag), the
// reuse test, the liveness probe and the single reset.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "pg_test.h"
#include "pgtools.h"

using namespace pgtest;
using dravdb_test::take_log_texts;
namespace alloc = dravdb_test::alloc;

namespace {

using Connections = PgTest;

constexpr const char *kWrongPassword = "Wr0ng-pa55word";

TEST_F(Connections, PlainConnectsAreDistinctAndLeaveTheSlotAlone) {
    for (const Params &p : {socket_params(), tcp_params()}) {
        SCOPED_TRACE(*p.host);
        Conn a(p.connect()), b(p.connect());
        ASSERT_TRUE(a && b) << take_log_texts().size() << " log lines";
        EXPECT_NE(a.get(), b.get());
        EXPECT_NE(backend_pid(a.get()), backend_pid(b.get()));
        EXPECT_EQ(PQstatus(a.pg()), CONNECTION_OK);
        EXPECT_EQ(PGSQLInternalHandleGet(a.get()), a.get());
        EXPECT_EQ(gpPGSQLDBConnect, nullptr);
        EXPECT_TRUE(take_log_texts().empty());
    }
}

// The password must fail for real, over TCP and over the socket, and must
// not show in the log; the failed connection is given back to libpq.
TEST_F(Connections, WrongPasswordFailsWithOneLineWithoutThePassword) {
    for (const std::string &host : {server().tcp_host(), server().socket_dir()}) {
        SCOPED_TRACE(host);
        const Params p{host, server().user(), kWrongPassword, server().dbname()};
        ASSERT_EQ(p.connect(), nullptr);  // warms up whatever libpq keeps for good
        dravdb_test::clear_logs();
        const long live = alloc::live();
        EXPECT_EQ(p.connect(), nullptr);
        auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(log_matches(lines[0], "pgsql\\.cpp \\([0-9]+\\) Failed to connect to " + re_escape(host) +
                                              ", user: " + re_escape(server().user()) +
                                              ", pass:xxx, db:" + re_escape(server().dbname()) +
                                              "\\. "
                                              "\\([\\s\\S]*password authentication failed[\\s\\S]*\\)"))
            << lines[0];
        EXPECT_EQ(lines[0].find(kWrongPassword), std::string::npos);
        EXPECT_EQ(lines[0].find(server().password()), std::string::npos);
        std::vector<std::string>().swap(lines);  // the captured line: the only blocks that may stay
        if (kLiveBlocksCounted) {
            EXPECT_EQ(alloc::live(), live) << "the failed PGconn was not finished";
        }
    }
}

TEST_F(Connections, UnreachableServerWithNullHostShowsNull) {
    ScopedEnv pghost("PGHOST", "/nonexistent-dravdb-socket-dir");
    EXPECT_EQ(PGSQLConnect(nullptr, server().user().c_str(), server().password().c_str(), server().dbname().c_str()),
              nullptr);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(log_matches(
        lines[0], "pgsql\\.cpp \\([0-9]+\\) Failed to connect to \\(null\\), user: " + re_escape(server().user()) +
                      ", pass:xxx, db:" + re_escape(server().dbname()) +
                      "\\. \\([\\s\\S]*nonexistent-dravdb-socket-dir[\\s\\S]*\\)"))
        << lines[0];
    EXPECT_EQ(lines[0].find(server().password()), std::string::npos);
}

// libpq takes a database name holding '=' or a URI prefix as a whole
// connection string; a password inside it is shown as xxx in both failure
// lines, like the password argument.
// What counts as a secret is libpq's own reading of the string: every
// spelling libpq accepts is parsed as libpq parses it, and a string libpq
// cannot parse is shown not at all, nor libpq's text about it (which quotes
// the string).
TEST_F(Connections, PasswordsInsideConnectionStringsAreNotLogged) {
    struct Case {
        std::string dbname, shown;
        int secret;
    };
    const std::string at = "host=127.0.0.1 port=1";  // nothing listens there: the connect fails at once
    const std::string unparsable = "(connection string that cannot be parsed)";
    const Case cases[] = {
        {"postgresql://u:S3cret@127.0.0.1:1/db", "user=u password=xxx dbname=db " + at, 1},
        {"postgres://u:S3cret@127.0.0.1:1/db?password=S3cret&sslmode=disable",
         "user=u password=xxx dbname=db " + at + " sslmode=disable", 1},
        {"host=127.0.0.1 port=1 password=S3cret dbname=x", "password=xxx dbname=x " + at, 1},
        {"host=127.0.0.1 port=1 password = 'S3 cr\\'et' dbname=x", "password=xxx dbname=x " + at, 1},
        {"host=127.0.0.1 port=1 password=\\ S3cret dbname=x", "password=xxx dbname=x " + at, 1},
        {"host=127.0.0.1 port=1 sslpassword=S3cret dbname=x", "dbname=x " + at + " sslpassword=xxx", 1},
        {"postgresql://u:S3#cret@127.0.0.1:1/db", "user=u password=xxx dbname=db " + at, 1},
        {"postgresql://u:S3?cret@127.0.0.1:1/db", "user=u password=xxx dbname=db " + at, 1},
        {"postgresql://127.0.0.1:1/db?pass%77ord=S3cret", "password=xxx dbname=db " + at, 1},
        {"postgresql://u:S3cret@[127.0.0.1:1/db", unparsable, -1},
        {"postgresql://u:S3%cret@127.0.0.1:1/db", unparsable, -1},
        {"host=127.0.0.1 port=1 password='S3cret", unparsable, -1},
        {"password=S3cret dbname", unparsable, -1},
        {"host=127.0.0.1 port=1 dbname=password_vault", "dbname=password_vault " + at, 0},
        // load_balance_hosts, which libpq 15 cannot parse, is the library's.
        {"host=127.0.0.1 port=1 load_balance_hosts = 'random' password=S3cret dbname=x",
         "password=xxx dbname=x " + at + " load_balance_hosts=random", 1},
        {"postgresql://u:S3cret@127.0.0.1:1/db?load_balance_hosts=random&sslmode=disable",
         "user=u password=xxx dbname=db " + at + " sslmode=disable load_balance_hosts=random", 1},
        {"postgresql://127.0.0.1:1/db?load%5Fbalance_hosts=disable", "dbname=db " + at + " load_balance_hosts=disable",
         0},
        {"host=127.0.0.1 port=1 load_balance_hosts=sometimes dbname=x",
         "dbname=x " + at + " load_balance_hosts=sometimes", 0},
        {"host=127.0.0.1 port=1 load_balance_hosts='random dbname=x", unparsable, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dbname);
        EXPECT_EQ(PGSQLConnect("127.0.0.1", "u", nullptr, c.dbname.c_str()), nullptr);
        EXPECT_EQ(PGSQLPConnect("127.0.0.1", "u", nullptr, c.dbname.c_str()), nullptr);
        auto lines = take_log_texts();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto &line : lines) {
            EXPECT_EQ(line.find("S3"), std::string::npos) << line;
            EXPECT_NE(line.find("db:" + c.shown + ". ("), std::string::npos) << line;
        }
        int secret = 7;
        char *shown = DRAVDBRedactConnInfo(c.dbname.c_str(), &secret);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(secret, c.secret);
        std::free(shown);
    }
    int secret = 7;
    char *plain = DRAVDBRedactConnInfo("inventory", &secret);
    EXPECT_STREQ(plain, "inventory");
    EXPECT_EQ(secret, 0);
    std::free(plain);
    EXPECT_EQ(DRAVDBRedactConnInfo(nullptr, &secret), nullptr);
}

// What the thread's connect slot holds after a connect.
struct Kind {
    std::string sqlstate;
    int retryable;
    bool operator==(const Kind &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Kind &k) { return o << k.sqlstate << "/" << k.retryable; }
Kind connect_kind() { return {DRAVDBConnectErrorSQLState(), DRAVDBConnectErrorRetryable()}; }

// The kind of a failure on every way there is to connect with these
// arguments: a plain connect, the persistent one, a pool's acquire; one
// kind when they agree, as they must.
Kind failed_kind(const char *host, const char *user, const char *password, const std::string &dbname) {
    std::vector<Kind> kinds;
    EXPECT_EQ(DRAVDBConnect(host, user, password, dbname.c_str()), nullptr);
    kinds.push_back(connect_kind());
    EXPECT_NE(std::string(DRAVDBConnectErrorGet()), "");
    EXPECT_EQ(DRAVDBPConnect(host, user, password, dbname.c_str()), nullptr);
    kinds.push_back(connect_kind());
    DRAVDBPool *pool = DRAVDBPoolCreate(host, user, password, dbname.c_str(), 1);
    EXPECT_EQ(DRAVDBPoolAcquire(pool, 5000), nullptr);
    kinds.push_back(connect_kind());
    DRAVDBPoolDestroy(pool);
    for (const Kind &k : kinds) EXPECT_EQ(k, kinds[0]);
    take_log_texts();
    return kinds[0];
}

// A failed connect tells what failed by its SQLSTATE, from the server's
// own code or libpq's failure to reach a server that fits, never from a
// message's words, and whether trying again may succeed.  With several
// hosts: the code of the last one tried, retryable when any host's
// failure was.
TEST_F(Connections, FailedConnectsHaveAnSqlstateAndARetryFlag) {
    NEEDS_OWN_SERVER();
    const std::string port = std::to_string(server().port()), dead = std::to_string(dravdb_test::free_port());
    const std::string tcp = "host=127.0.0.1 port=" + port + " ";
    const std::string db = "dbname=" + server().dbname();
    const std::string user = server().user(), pw = server().password();
    dravdb_test::PgSide admin;
    ASSERT_EQ(admin.value("DROP ROLE IF EXISTS dravdb_nologin"), "");
    ASSERT_EQ(admin.value("CREATE ROLE dravdb_nologin NOLOGIN PASSWORD 'n0login'"), "");
    ScopedEnv no_password("PGPASSWORD", nullptr), no_file("PGPASSFILE", "/nonexistent/dravdb-pgpass");
    struct Case {
        const char *what;
        std::string dbname;
        const char *user, *password;
        Kind kind;
    } cases[] = {
        {"nothing listens on the port",
         "host=127.0.0.1 port=" + dead + " " + db,
         user.c_str(),
         pw.c_str(),
         {"08001", 1}},
        {"a wrong password", tcp + db, user.c_str(), kWrongPassword, {"28P01", 0}},
        {"no password at all", tcp + db, user.c_str(), nullptr, {"28P01", 0}},
        {"a role that may not log in", tcp + db, "dravdb_nologin", "n0login", {"28000", 0}},
        {"no such database", tcp + "dbname=dravdb_no_such_db", user.c_str(), pw.c_str(), {"3D000", 0}},
        {"read-only sessions asked for read-write",
         tcp + db + " options='-c default_transaction_read_only=on' target_session_attrs=read-write",
         user.c_str(),
         pw.c_str(),
         {"08001", 1}},
        {"a primary asked for a standby",
         tcp + db + " target_session_attrs=standby",
         user.c_str(),
         pw.c_str(),
         {"08001", 1}},
        {"a dead host, then a wrong password",
         "host=127.0.0.1,127.0.0.1 port=" + dead + "," + port + " " + db,
         user.c_str(),
         kWrongPassword,
         {"28P01", 1}},
        {"a dead host, then no such database",
         "host=127.0.0.1,127.0.0.1 port=" + dead + "," + port + " dbname=dravdb_no_such_db",
         user.c_str(),
         pw.c_str(),
         {"3D000", 1}},
        {"a wrong password, then a dead host",
         "host=127.0.0.1,127.0.0.1 port=" + port + "," + dead + " " + db,
         user.c_str(),
         kWrongPassword,
         {"28P01", 0}},
        {"a connection string libpq cannot parse", "host='127.0.0.1 " + db, user.c_str(), pw.c_str(), {"08001", 0}},
        {"a connect_timeout that is no number",
         tcp + db + " connect_timeout=soon",
         user.c_str(),
         pw.c_str(),
         {"08001", 0}},
        {"no user", tcp + db, nullptr, pw.c_str(), {"HY009", 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failed_kind(nullptr, c.user, c.password, c.dbname), c.kind);
    }
    // A success empties the slot.
    Db good(DRAVDBConnect(nullptr, user.c_str(), pw.c_str(), (tcp + db).c_str()));
    ASSERT_TRUE(good) << DRAVDBConnectErrorGet();
    EXPECT_EQ(connect_kind(), (Kind{"", 0}));
    EXPECT_STREQ(DRAVDBConnectErrorGet(), "");
    // The verbose form of errors was for the connect only.
    EXPECT_EQ(PQsetErrorVerbosity(good.pg(), PQERRORS_DEFAULT), PQERRORS_DEFAULT);
    admin.value("DROP ROLE IF EXISTS dravdb_nologin");
}

// The reason of a failed connect is libpq's own text, as its default
// error form has it (the code it was read from and the server's source
// location left out again), whatever the server refused.
TEST_F(Connections, AFailedConnectsReasonIsLibpqsDefaultText) {
    NEEDS_OWN_SERVER();
    const std::string tcp = "host=127.0.0.1 port=" + std::to_string(server().port()) + " ";
    ScopedEnv no_password("PGPASSWORD", nullptr), no_file("PGPASSFILE", "/nonexistent/dravdb-pgpass");
    const std::string user = server().user();
    for (const std::string &dbname : {tcp + "dbname=" + server().dbname(), tcp + "dbname=dravdb_no_such_db"}) {
        SCOPED_TRACE(dbname);
        const char *password =
            dbname.find("no_such") == std::string::npos ? kWrongPassword : server().password().c_str();
        const char *keywords[] = {"dbname", "user", "password", nullptr};
        const char *values[] = {dbname.c_str(), user.c_str(), password, nullptr};
        dravdb_test::PgConnPtr raw(PQconnectdbParams(keywords, values, 1));
        ASSERT_NE(PQstatus(raw.get()), CONNECTION_OK);
        EXPECT_EQ(DRAVDBConnect(nullptr, user.c_str(), password, dbname.c_str()), nullptr);
        EXPECT_EQ(std::string(DRAVDBConnectErrorGet()), PQerrorMessage(raw.get()));
        take_log_texts();
    }
}

// A loopback TCP port where connections are taken and never answered: a
// server that froze.
class Silent {
public:
    Silent() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Silent() {
        if (fd_ >= 0) close(fd_);
    }
    Silent(const Silent &) = delete;
    Silent &operator=(const Silent &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// connect_timeout bounds each host: a server that never answers fails the
// connect after it (08001, retryable, libpq's "timeout expired"), and with
// a host after it that one is tried next, as libpq's own connects do.
TEST_F(Connections, ConnectTimeoutLeavesAHostThatNeverAnswers) {
    Silent silent;
    ASSERT_NE(silent.port(), 0);
    const std::string frozen =
        "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=" + server().dbname() + " connect_timeout=2";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DRAVDBConnect(nullptr, server().user().c_str(), server().password().c_str(), frozen.c_str()), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(connect_kind(), (Kind{"08001", 1}));
    EXPECT_NE(std::string(DRAVDBConnectErrorGet()).find("timeout expired"), std::string::npos)
        << DRAVDBConnectErrorGet();
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(log_matches(
        lines[0], "pgsql\\.cpp \\([0-9]+\\) Failed to connect to \\(null\\), user: " + re_escape(server().user()) +
                      ", pass:xxx, db:[^\\n]*connect_timeout=2[^\\n]*\\. " + "\\([\\s\\S]*timeout expired\\n\\)"))
        << lines[0];

    const std::string then_good = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(silent.port()) + "," +
                                  std::to_string(server().port()) + " dbname=" + server().dbname() +
                                  " connect_timeout=2";
    Db db(DRAVDBConnect(nullptr, server().user().c_str(), server().password().c_str(), then_good.c_str()));
    ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
    EXPECT_EQ(PQport(db.pg()), std::to_string(server().port()));
    EXPECT_EQ(connect_kind(), (Kind{"", 0}));
    EXPECT_TRUE(take_log_texts().empty());
    // The host after it refuses: its code, retryable for the silent one.
    EXPECT_EQ(DRAVDBConnect(nullptr, server().user().c_str(), kWrongPassword, then_good.c_str()), nullptr);
    EXPECT_EQ(connect_kind(), (Kind{"28P01", 1}));
    const std::string why = DRAVDBConnectErrorGet();
    EXPECT_LT(why.find("timeout expired"), why.find("password authentication failed")) << why;
    take_log_texts();
}

// Unless the caller's string, URI or environment sets them, a connection
// gets the library's keepalive and timeout settings, so that a call on a
// path gone silent fails within about 10 s (the fault tests cut one);
// whatever the caller gives wins, keyword by keyword, also PGCONNECT_TIMEOUT,
// which libpq itself reads only for a keyword left unset.
TEST_F(Connections, KeepaliveAndTimeoutDefaultsLoseToWhatTheCallerSets) {
    const std::map<std::string, std::string> defaults = {
        {"keepalives", "1"},       {"keepalives_idle", "5"},     {"keepalives_interval", "2"},
        {"keepalives_count", "3"}, {"tcp_user_timeout", "9000"}, {"connect_timeout", "10"},
    };
    auto setting = [](PGconn *conn, const std::string &keyword) {
        std::string value = "(none)";
        PQconninfoOption *options = PQconninfo(conn);
        for (const PQconninfoOption *o = options; o && o->keyword; ++o)
            if (o->keyword == keyword && o->val) value = o->val;
        PQconninfoFree(options);
        return value;
    };
    const std::string base = "host=127.0.0.1 dbname=" + server().dbname();
    struct Case {
        const char *name;
        std::string dbname;
        const char *connect_timeout; /* PGCONNECT_TIMEOUT; null: unset */
        std::map<std::string, std::string> given;
    };
    const Case cases[] = {
        {"nothing set", base, nullptr, {}},
        {"a keyword string",
         base + " keepalives_idle=30 connect_timeout=3",
         nullptr,
         {{"keepalives_idle", "30"}, {"connect_timeout", "3"}}},
        {"a URI",
         "postgresql://127.0.0.1/" + server().dbname() + "?tcp_user_timeout=0&keepalives=0",
         nullptr,
         {{"tcp_user_timeout", "0"}, {"keepalives", "0"}}},
        {"PGCONNECT_TIMEOUT", base, "7", {{"connect_timeout", "7"}}},
        {"the string over PGCONNECT_TIMEOUT", base + " connect_timeout=4", "7", {{"connect_timeout", "4"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv timeout("PGCONNECT_TIMEOUT", c.connect_timeout);
        Db db(DRAVDBConnect(nullptr, server().user().c_str(), server().password().c_str(), c.dbname.c_str()));
        ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
        for (const auto &[keyword, value] : defaults) {
            const auto given = c.given.find(keyword);
            EXPECT_EQ(setting(db.pg(), keyword), given == c.given.end() ? value : given->second) << keyword;
        }
    }
    // A service file's values win too, named in the string or by
    // PGSERVICE: libpq takes them only for what nothing else set.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("dravdb_services_" + dravdb_test::random_hex(6));
    std::ofstream(file) << "[dravdb_svc]\nconnect_timeout=3\nkeepalives_idle=60\ntcp_user_timeout=0\n";
    ScopedEnv service_file("PGSERVICEFILE", file.c_str());
    for (const bool by_variable : {false, true}) {
        SCOPED_TRACE(by_variable ? "PGSERVICE" : "service= in the string");
        ScopedEnv service("PGSERVICE", by_variable ? "dravdb_svc" : nullptr);
        const std::string named = by_variable ? base : base + " service=dravdb_svc";
        Db db(DRAVDBConnect(nullptr, server().user().c_str(), server().password().c_str(), named.c_str()));
        ASSERT_TRUE(db) << DRAVDBConnectErrorGet();
        EXPECT_EQ(setting(db.pg(), "connect_timeout"), "3");
        EXPECT_EQ(setting(db.pg(), "keepalives_idle"), "60");
        EXPECT_EQ(setting(db.pg(), "tcp_user_timeout"), "0");
    }
    std::filesystem::remove(file);
    // The persistent connection too.
    ASSERT_NE(DRAVDBPConnect(nullptr, server().user().c_str(), server().password().c_str(), base.c_str()), nullptr);
    EXPECT_EQ(setting(gpPGSQLDBConnect, "keepalives_idle"), "5");
    DRAVDBClose(DRAVDBPConnect(nullptr, server().user().c_str(), server().password().c_str(), base.c_str()));
}

// A server of this test's own, for what the shared one must not go
// through: a full house of connections, and a shutdown under way.  Two
// connections at most, none kept for superusers.
class SmallServer {
public:
    SmallServer() { ok_ = set_up(); }
    ~SmallServer() {
        if (started_) programs_.pg_ctl(data(), "stop", "immediate");
        std::error_code ec;
        if (!programs_.dir.empty()) std::filesystem::remove_all(programs_.dir, ec);
        watchdog_.finish();
    }
    SmallServer(const SmallServer &) = delete;
    SmallServer &operator=(const SmallServer &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    std::string dbname() const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=small connect_timeout=5";
    }
    const std::string &password() const { return password_; }
    // pg_ctl stop -m smart, not waiting: the server takes no new session
    // until the ones it has end, and then stops.
    bool begin_smart_shutdown() const {
        return programs_.run("pg_ctl", {"stop", "-D", data(), "-m", "smart", "--no-wait"}, "stop.out") == 0;
    }

private:
    std::string data() const { return programs_.dir + "/data"; }
    bool set_up() {
        using namespace dravdb_test;
        if (!programs_.set_up({"initdb", "pg_ctl", "postgres"}, "dravdb-small", error_)) return false;
        if (!watchdog_.start(programs_.dir, SIGQUIT, {"data/postmaster.pid"}, error_)) return false;
        if (!programs_.initdb(data(), "admin", error_)) return false;
        const std::string settings =
            base_settings(programs_.dir) + "max_connections = 2\nsuperuser_reserved_connections = 0\n";
        if (!programs_.configure(data(), access_rules("admin"), settings, error_)) return false;
        if (!programs_.start(data(), programs_.dir + "/server.log", port_, "", true, error_)) return false;
        started_ = true;
        PgConnPtr admin = pg_connect(
            {{"host", programs_.dir}, {"port", std::to_string(port_)}, {"user", "admin"}, {"dbname", "postgres"}});
        password_ = random_hex(16);
        error_ = create_login_role(admin.get(), "small", password_, "small", false);
        return error_.empty();
    }

    dravdb_test::ServerPrograms programs_;
    dravdb_test::Watchdog watchdog_;
    int port_ = 0;
    bool started_ = false, ok_ = false;
    std::string error_, password_;
};

// A server with no room for another session, and one shutting down: both
// may take the connect when it is tried again.
TEST_F(Connections, AFullOrStoppingServerIsWorthAnotherTry) {
    SmallServer small;
    ASSERT_TRUE(small.ok()) << small.error();
    const std::string name = small.dbname();
    auto open = [&] { return DRAVDBConnect(nullptr, "small", small.password().c_str(), name.c_str()); };
    // The session that set the server up may still be on its way out.
    Db first, second;
    ASSERT_TRUE(dravdb_test::wait_until(
        [&] {
            if (!first) first.reset(open());
            if (!second) second.reset(open());
            return first && second;
        },
        std::chrono::seconds(10)))
        << DRAVDBConnectErrorGet();
    EXPECT_EQ(failed_kind(nullptr, "small", small.password().c_str(), name), (Kind{"53300", 1}));
    second.reset();

    ASSERT_TRUE(small.begin_smart_shutdown());
    // Until the server has the signal, sessions are still taken.
    DRAVDBHandle *late = nullptr;
    ASSERT_TRUE(dravdb_test::wait_until(
        [&] {
            late = open();
            if (!late) return true;
            DRAVDBClose(late);
            return false;
        },
        std::chrono::seconds(20)))
        << "the server kept taking sessions";
    EXPECT_EQ(connect_kind(), (Kind{"57P03", 1})) << DRAVDBConnectErrorGet();
    EXPECT_EQ(failed_kind(nullptr, "small", small.password().c_str(), name), (Kind{"57P03", 1}));
    first.reset();  // the last session: the server stops
    ASSERT_TRUE(dravdb_test::wait_until(
        [&] {
            DRAVDBHandle *h = open();
            DRAVDBClose(h);
            return !h && connect_kind() == Kind{"08001", 1};
        },
        std::chrono::seconds(20)))
        << DRAVDBConnectErrorGet();
    take_log_texts();
}

// Refused before libpq is asked anything: libpq would fill in a null user
// or database itself and try the server.
TEST_F(Connections, NullUserOrDatabaseIsRefusedWithoutTouchingTheSlot) {
    NEEDS_OWN_SERVER();
    void *stored = socket_params().pconnect();
    ASSERT_NE(stored, nullptr);
    dravdb_test::clear_logs();
    Params no_user = socket_params(), no_db = socket_params();
    no_user.user.reset();
    no_db.db.reset();
    for (const Params &p : {no_user, no_db}) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(std::string(p.user ? "null db" : "null user") + (persistent ? ", PConnect" : ", Connect"));
            const std::size_t mark = log_mark();
            EXPECT_EQ(persistent ? p.pconnect() : p.connect(), nullptr);
            EXPECT_EQ(log_since(mark).find("connection received"), std::string::npos);
            EXPECT_EQ(gpPGSQLDBConnect, stored);
            auto lines = take_log_texts();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(log_matches(lines[0], "pgsql\\.cpp \\([0-9]+\\) Bad parameter\\.")) << lines[0];
        }
    }
}

TEST_F(Connections, PersistentConnectReusesAndProbes) {
    NEEDS_OWN_SERVER();
    const Params p = socket_params();
    void *first = p.pconnect();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gpPGSQLDBConnect, first);
    const int pid = backend_pid(first);
    const std::size_t mark = log_mark();

    EXPECT_EQ(p.pconnect(), first);
    EXPECT_EQ(p.pconnect(), first);
    EXPECT_EQ(backend_pid(first), pid);
    const std::string log = log_since(mark);
    EXPECT_EQ(occurrences(log, statement_line(pid, "SELECT 1")), 2) << log;
    EXPECT_EQ(occurrences(log, "connection received"), 0) << log;
    EXPECT_TRUE(take_log_texts().empty());

    PGSQLClose(nullptr);
    EXPECT_EQ(gpPGSQLDBConnect, first);
    PGSQLClose(first);
    EXPECT_EQ(gpPGSQLDBConnect, nullptr);
    EXPECT_TRUE(disconnected(pid));
}

// A transaction left open on the persistent connection is handed on as it
// was: a caller that connects again inside its own transaction goes on in
// it.  A failed one stays failed (the probe fails in it) until ended.
TEST_F(Connections, PersistentReuseHandsOnAnOpenTransaction) {
    NEEDS_OWN_SERVER();
    const Params p = socket_params();
    void *conn = p.pconnect();
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(PGSQLExecute(conn, "CREATE TEMP TABLE handed (n int)", nullptr), 0);
    ASSERT_EQ(PGSQLExecute(conn, "BEGIN", nullptr), 0);
    ASSERT_EQ(PGSQLExecute(conn, "INSERT INTO handed VALUES (1)", nullptr), 0);
    ASSERT_EQ(p.pconnect(), conn);
    EXPECT_EQ(PQtransactionStatus(static_cast<PGconn *>(conn)), PQTRANS_INTRANS);
    ASSERT_EQ(PGSQLExecute(conn, "INSERT INTO handed VALUES (2)", nullptr), 0);
    ASSERT_EQ(PGSQLExecute(conn, "COMMIT", nullptr), 0);
    void *res = nullptr;
    ASSERT_EQ(PGSQLExecute(conn, "SELECT count(*) FROM handed", &res), 0);
    EXPECT_STREQ(PGSQLFetchFieldByIndex(res, 0, 0), "2");
    PGSQLFreeResult(res);

    ASSERT_EQ(PGSQLExecute(conn, "BEGIN", nullptr), 0);
    EXPECT_EQ(PGSQLExecute(conn, "SELECT 1 / 0", nullptr), -1);
    ASSERT_EQ(p.pconnect(), conn);
    EXPECT_EQ(PQtransactionStatus(static_cast<PGconn *>(conn)), PQTRANS_INERROR);
    ASSERT_EQ(PGSQLExecute(conn, "ROLLBACK", nullptr), 0);
    take_log_texts();
    PGSQLClose(conn);
}

// Any parameter that differs from what the stored connection reports
// finishes it and opens a new one, which then holds the slot.
TEST_F(Connections, EachParameterChangeReplacesTheConnection) {
    NEEDS_OWN_SERVER();
    const std::string admin = server().admin_user();
    const std::string other_db = "dravdb_test_other";
    ASSERT_TRUE(server().create_database(other_db));
    const std::string sock = server().socket_dir(), user = server().user(), pw = server().password(),
                      db = server().dbname();
    struct Case {
        const char *what;
        Params before, after;
    };
    const Case cases[] = {
        {"database", {sock, user, pw, db}, {sock, user, pw, other_db}},
        {"user", {sock, admin, pw, db}, {sock, user, pw, db}},
        {"host", {sock, user, pw, db}, {server().tcp_host(), user, pw, db}},
        // The admin logs in without a password, so any password is good.
        {"password", {sock, admin, "one", db}, {sock, admin, "two", db}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *before = c.before.pconnect();
        ASSERT_NE(before, nullptr);
        const int old_pid = backend_pid(before);
        const std::size_t mark = log_mark();
        void *after = c.after.pconnect();
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(gpPGSQLDBConnect, after);
        EXPECT_NE(backend_pid(after), old_pid);
        EXPECT_EQ(PQuser(static_cast<PGconn *>(after)), *c.after.user);
        EXPECT_EQ(PQdb(static_cast<PGconn *>(after)), *c.after.db);
        EXPECT_EQ(PQpass(static_cast<PGconn *>(after)), *c.after.password);
        EXPECT_TRUE(disconnected(old_pid));
        EXPECT_EQ(log_since(mark).find(statement_line(old_pid, "SELECT 1")), std::string::npos);
        EXPECT_TRUE(take_log_texts().empty());
        PGSQLClose(after);
    }
}

// The reuse test compares the arguments with those of the call that opened
// the connection, not with what libpq reports back: a NULL matches only a
// NULL (a NULL and an empty password differ), and a NULL host, which libpq
// reports as its default socket folder, reuses the connection it opened.
TEST_F(Connections, ReuseComparesTheArgumentsOfTheOpeningCall) {
    NEEDS_OWN_SERVER();
    const std::string admin = server().admin_user();
    const std::optional<std::string> none, empty = "";
    for (const auto &[stored, given, reused] :
         {std::tuple{empty, none, false}, {none, none, true}, {none, empty, false}, {empty, empty, true}}) {
        SCOPED_TRACE(std::string("stored ") + (stored ? "\"\"" : "null") + ", given " + (given ? "\"\"" : "null"));
        void *first = Params{server().socket_dir(), admin, stored, server().dbname()}.pconnect();
        ASSERT_NE(first, nullptr);
        const int pid = backend_pid(first);
        const std::size_t mark = log_mark();
        void *again = Params({server().socket_dir(), admin, given, server().dbname()}).pconnect();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(backend_pid(again) == pid, reused);
        EXPECT_EQ(occurrences(log_since(mark), statement_line(pid, "SELECT 1")), reused ? 1 : 0);
        PGSQLClose(again);
    }

    ScopedEnv pghost("PGHOST", server().socket_dir().c_str());
    Params p = socket_params();
    p.host.reset();
    void *conn = p.pconnect();
    ASSERT_NE(conn, nullptr);
    ASSERT_NE(PQhost(static_cast<PGconn *>(conn)), nullptr) << "libpq reports the host it reached";
    const int pid = backend_pid(conn);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(p.pconnect(), conn) << i;
        EXPECT_EQ(backend_pid(conn), pid);
    }
    PGSQLClose(conn);
    EXPECT_TRUE(take_log_texts().empty());
}

// Every spelling of the same database reuses its connection: a connection
// string or URI in the database name (libpq reports only the bare name),
// and no password with the real one in PGPASSWORD (libpq reports the one it
// found); any changed argument opens anew.
TEST_F(Connections, ReuseHoldsForConnectionStringsAndURIs) {
    const std::string port = std::to_string(server().port());
    const std::string conninfo = "host=" + server().socket_dir() + " port=" + port + " dbname=" + server().dbname();
    const std::string uri = "postgresql:///" + server().dbname() + "?host=" + server().socket_dir() + "&port=" + port;
    const std::string list = "host=" + server().socket_dir() + "," + server().socket_dir() + " port=" + port + "," +
                             port + " dbname=" + server().dbname();
    ScopedEnv pgpassword("PGPASSWORD", server().password().c_str());
    const std::optional<std::string> none;
    for (const Params &p : {Params{none, server().user(), server().password(), conninfo},
                            Params{none, server().user(), server().password(), uri},
                            Params{none, server().user(), server().password(), list},
                            Params{server().socket_dir(), server().user(), none, server().dbname()}}) {
        SCOPED_TRACE(*p.db);
        void *conn = p.pconnect();
        ASSERT_NE(conn, nullptr);
        const int pid = backend_pid(conn);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(p.pconnect(), conn);
            EXPECT_EQ(backend_pid(conn), pid);
        }
        Params other = p;  // the same password, given the other way: another argument
        other.password = p.password ? none : std::optional<std::string>(server().password());
        void *changed = other.pconnect();
        ASSERT_NE(changed, nullptr);
        EXPECT_NE(backend_pid(changed), pid);
        PGSQLClose(changed);
    }
    EXPECT_TRUE(take_log_texts().empty());
}

// Starts the server again however the test ends.
struct ServerBackUp {
    ~ServerBackUp() {
        if (!server().start() && server().query("SELECT 1") != "1")
            ADD_FAILURE() << "the test server did not come back: " << server().server_log();
    }
};

TEST_F(Connections, ServerRestartIsRepairedByOneReset) {
    NEEDS_OWN_SERVER();
    const Params p = socket_params();
    void *conn = p.pconnect();
    ASSERT_NE(conn, nullptr);
    const int old_pid = backend_pid(conn);
    ASSERT_TRUE(server().restart());
    dravdb_test::clear_logs();

    EXPECT_EQ(p.pconnect(), conn);
    EXPECT_EQ(gpPGSQLDBConnect, conn);
    EXPECT_EQ(PQstatus(static_cast<PGconn *>(conn)), CONNECTION_OK);
    EXPECT_NE(backend_pid(conn), old_pid);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Failed to run PQexec: ", 0), 0u) << lines[0];
    exec_ok(conn, "SELECT 2");
    EXPECT_EQ(PQsetErrorVerbosity(static_cast<PGconn *>(conn), PQERRORS_DEFAULT), PQERRORS_DEFAULT);
}

TEST_F(Connections, StoppedServerEmptiesTheSlotAndEveryCallRetries) {
    NEEDS_OWN_SERVER();
    const Params p = socket_params();
    void *conn = p.pconnect();
    ASSERT_NE(conn, nullptr);
    ServerBackUp back_up;
    ASSERT_TRUE(server().stop());
    dravdb_test::clear_logs();

    const std::string reconnect_line = "pgsql\\.cpp \\([0-9]+\\) Failed to re-connect to " +
                                       re_escape(server().socket_dir()) + ", user: " + re_escape(server().user()) +
                                       ", db:" + re_escape(server().dbname()) + "\\. \\([\\s\\S]+\\)";
    // The probe fails, the one reset fails, and nothing else is tried.
    EXPECT_EQ(p.pconnect(), nullptr);
    EXPECT_EQ(gpPGSQLDBConnect, nullptr);
    auto lines = take_log_texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Failed to run PQexec: ", 0), 0u) << lines[0];
    EXPECT_TRUE(log_matches(lines[1], reconnect_line)) << lines[1];

    // From the empty slot: a new connection, failing the same way.
    EXPECT_EQ(p.pconnect(), nullptr);
    EXPECT_EQ(gpPGSQLDBConnect, nullptr);
    lines = take_log_texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(log_matches(lines[0], reconnect_line)) << lines[0];
    EXPECT_EQ(lines[0].find("pass"), std::string::npos);
    EXPECT_EQ(lines[0].find(server().password()), std::string::npos);

    {
        ScopedEnv pghost("PGHOST", server().socket_dir().c_str());
        Params no_host = p;
        no_host.host.reset();
        EXPECT_EQ(no_host.pconnect(), nullptr);
        lines = take_log_texts();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(log_matches(lines[0], "pgsql\\.cpp \\([0-9]+\\) Failed to re-connect to \\(null\\), [\\s\\S]+"))
            << lines[0];
    }

    ASSERT_TRUE(server().start());
    EXPECT_NE(p.pconnect(), nullptr);
}

}  // namespace
