// SPDX-License-Identifier: MIT
// A PgBouncer in front of a PostgreSQL server, for the tests of what works
// through a pooler.
//
// It listens on 127.0.0.1 at a free port, with its configuration, password
// file, pid file and log in a private folder of its own, and runs as
// "postgres" when the tests run as root (it refuses to run as root).  It
// is stopped and its folder removed with the object.  When the test
// process ends some other way, PgBouncer ends with it (it is sent SIGTERM
// when its parent goes) and a watchdog (pgtools.h) removes the folder.
// Every wait is bounded: one that runs out makes the call fail.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pgtools.h"

namespace dravdb_test {

class PgBouncer {
public:
    struct Options {
        // The server: a socket folder or a host name, and its port (0:
        // PgBouncer's default).
        std::string host;
        int port = 0;
        // The role clients log in as; PgBouncer checks its password itself
        // (from a file of its own) and logs in to the server with it.
        std::string user;
        std::string password;
        // The databases served, each under its name on the server.
        std::vector<std::string> databases;
        std::string pool_mode = "session";  // or "transaction"
        int pool_size = 4;                  // server connections per database and role
        int max_client_conn = 50;
        // For a server that may go away (unset: PgBouncer's defaults).  How
        // long after a failed server login it tries again (15 s; new clients
        // are refused at once in between), how long a server login may take
        // (15 s), how long a client waits for a server connection (120 s).
        std::optional<std::chrono::milliseconds> server_login_retry;
        std::optional<std::chrono::milliseconds> server_connect_timeout;
        std::optional<std::chrono::milliseconds> query_wait_timeout;
        // Startup parameters that clients may send and PgBouncer drops (it
        // refuses those it does not track, "options" among them).
        std::string ignore_startup_parameters;
    };

    explicit PgBouncer(Options options);
    ~PgBouncer();
    PgBouncer(const PgBouncer &) = delete;
    PgBouncer &operator=(const PgBouncer &) = delete;

    // "" while it runs, else why it does not.
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    const Options &options() const { return options_; }
    std::string log() const;

    // Points every database at the server host:port, as a failover manager
    // does on a promotion: the configuration is rewritten and read again
    // (SIGHUP, what RELOAD on the console does), and the call waits until
    // PgBouncer has read it, at most 5 s.  Server connections to the old
    // server are closed as they come free; new ones go to the new server.
    bool retarget(const std::string &host, int port);
    // Stops it (SIGTERM, an immediate shutdown; SIGKILL after 5 s);
    // whether it ran.  The destructor does it too.
    bool stop();

private:
    bool write_ini();
    bool launch();

    Options options_;
    Identity who_;
    std::string dir_, error_;
    int port_ = 0;
    pid_t pid_ = -1;
    Watchdog watchdog_;
};

// The options for a PgBouncer in front of the test server of this
// executable (pgserver.h): its database, its role.
PgBouncer::Options in_front_of_test_server(const std::string &pool_mode, int pool_size);

}  // namespace dravdb_test
