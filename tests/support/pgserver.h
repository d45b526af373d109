// A throwaway PostgreSQL server for the tests.
//
// The first call to PgServer::instance() starts one server for the whole
// test executable: initdb into a temporary folder (run as an unprivileged
// user when the tests run as root), listening on a Unix socket in that
// folder and on 127.0.0.1 at a free port, fsync off, a test role with a
// password and password authentication over TCP.  It is stopped and removed
// when the executable exits, also when a test fails.
//
// Environment variables may point the tests at an existing server instead:
// DRAVDB_TEST_PGHOST (socket folder or host), DRAVDB_TEST_PGPORT,
// DRAVDB_TEST_PGUSER, DRAVDB_TEST_PGPASSWORD, DRAVDB_TEST_PGDATABASE.
//
// If the server cannot be started, ok() is false and error() says why; the
// PostgreSQL tests then fail (PG_REQUIRE) rather than pass or skip.
#pragma once

#include <string>

namespace dravdb_test {

class PgServer {
public:
    static PgServer &instance();

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    // Connection parameters.  socket_dir() is a host value that libpq takes
    // as a Unix-socket folder; tcp_host() is "127.0.0.1".
    const std::string &socket_dir() const { return socket_dir_; }
    std::string tcp_host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    const std::string &user() const { return user_; }          // role with a password
    const std::string &password() const { return password_; }
    const std::string &dbname() const { return dbname_; }      // a database the role owns

    // Control of the server (only for a server this process started).
    bool stop();
    bool start();
    bool restart();
    bool managed() const { return managed_; }

    // Runs SQL as the test role over the socket (a fresh libpq
    // connection); returns the first column of the rows, one per line, or
    // "ERROR: ..." on failure.
    std::string query(const std::string &sql);
    // Creates a database (owned by the test role) if it does not exist.
    bool create_database(const std::string &name);
    // The server's log so far (empty for an external server).
    std::string server_log() const;

    ~PgServer();

private:
    PgServer();
    bool ok_ = false;
    bool managed_ = false;
    std::string error_;
    std::string dir_;          // cluster folder, removed at exit
    std::string socket_dir_;
    int port_ = 0;
    std::string user_ = "dravdb_test";
    std::string password_;
    std::string dbname_ = "dravdb_test";
    std::string run_as_;       // unprivileged user when running as root
};

}  // namespace dravdb_test

// Fails the current test with the server's error when no server runs.
#define PG_REQUIRE()                                                                   \
    do {                                                                               \
        if (!::dravdb_test::PgServer::instance().ok())                                 \
            FAIL() << "PostgreSQL test server unavailable: "                           \
                   << ::dravdb_test::PgServer::instance().error();                     \
    } while (0)
