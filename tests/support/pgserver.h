// SPDX-License-Identifier: MIT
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
// There each test executable works in a database of its own, named after
// the given database and the executable (dravdb_test_test_pgsql, ...) and
// created when missing, so that executables run in parallel on one server
// never meet in each other's tables; dbname() names it.  The role needs
// CREATEDB.  Tests that stop or restart the server skip there.
//
// If the server cannot be started, ok() is false and error() says why; the
// PostgreSQL tests then fail (PG_REQUIRE) rather than pass or skip.
//
// The library always passes a null port to libpq, so instance() also sets
// PGPORT in the process environment to port() (for an external server only
// when DRAVDB_TEST_PGPORT is set): socket and TCP share that one port.
//
// A managed server runs with log_statement=all, log_connections and
// log_disconnections, each line prefixed with "<time> [<backend pid>] ", so
// tests can see what reached the server and over which connection.
#pragma once

#include <string>

#include "pgtools.h"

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
    const std::string &user() const { return user_; }  // role with a password
    const std::string &password() const { return password_; }
    const std::string &dbname() const { return dbname_; }  // a database the role owns
    // A superuser that logs in over the socket without a password (trust);
    // empty for an external server.
    const std::string &admin_user() const { return admin_; }

    // Control of the server (only for a server this process started).
    bool stop();
    bool start();
    bool restart();
    bool managed() const { return managed_; }

    // Runs SQL as the test role over the socket (a fresh libpq
    // connection); returns the first column of the rows, one per line, or
    // "ERROR: ..." on failure.  Rows are joined by '\n' with no newline
    // after the last ("" for no rows; SQL NULL reads as "").  Note that
    // libpq's process-wide string setting (what PQescapeString assumes)
    // follows the last connection made, this one included.
    std::string query(const std::string &sql);
    // Creates a database (owned by the test role) if it does not exist.
    // Like query(), it connects with libpq.
    bool create_database(const std::string &name);
    // The server's log so far (empty for an external server).
    std::string server_log() const;

    ~PgServer();
    PgServer(const PgServer &) = delete;
    PgServer &operator=(const PgServer &) = delete;

private:
    PgServer();
    bool set_up_managed();
    bool set_up_external();
    bool pg_ctl(const char *action, const char *mode);
    std::string data_dir() const { return dir_ + "/data"; }
    std::string log_path() const { return dir_ + "/server.log"; }
    void tear_down();
    bool ok_ = false;
    bool managed_ = false;
    std::string error_;
    std::string dir_;  // cluster folder, removed at exit
    std::string socket_dir_;
    int port_ = 0;
    std::string user_ = "dravdb_test";
    std::string password_;
    std::string dbname_ = "dravdb_test";
    std::string admin_;        // trusted superuser of a managed server
    ServerPrograms programs_;  // initdb, pg_ctl and postgres, run in dir_
    pid_t owner_pid_ = 0;      // only this process stops and removes the server
    Watchdog watchdog_;        // cleans up if this process dies abruptly
    bool running_ = false;
};

}  // namespace dravdb_test

// Fails the current test with the server's error when no server runs.
#define PG_REQUIRE()                                                                                                   \
    do {                                                                                                               \
        if (!::dravdb_test::PgServer::instance().ok())                                                                 \
            FAIL() << "PostgreSQL test server unavailable: " << ::dravdb_test::PgServer::instance().error();           \
    } while (0)
