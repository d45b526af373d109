// SPDX-License-Identifier: MIT
// A throwaway PostgreSQL primary with a streaming hot standby, for tests
// of what clients see when the primary goes away.
//
// PgCluster::instance() builds the pair once for the test executable:
// initdb of node 0 (the first primary), pg_basebackup -R of node 1 from
// it, both in one temporary folder under /tmp that is also their socket
// folder, listening on 127.0.0.1 at free ports, fsync off, wal_level
// replica, hot_standby on, a short wal_receiver_status_interval, a test
// role with a password (password authentication over the socket and over
// TCP) and a superuser that logs in over the socket without one.  When the
// tests run as root every server program runs as the "postgres" user.
//
// Nodes are 0 and 1; which of them is the primary changes as tests fail
// over, so tests ask primary() and standby() rather than assume.  Every
// call that waits is bounded: a server that does not answer makes the call
// fail, never hang.  The pair is stopped and removed when the executable
// exits; a watchdog process does that also when the executable dies
// without cleaning up (a crash, a kill).
//
// The pair never uses the DRAVDB_TEST_PG* variables: it is always a pair
// of its own, since the tests stop, promote and rewind its servers.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "pgtools.h"

namespace dravdb_test {

class PgCluster {
public:
    static constexpr int kNodes = 2;

    static PgCluster &instance();

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    // Connection parameters: the socket folder (a libpq host value), the
    // TCP host "127.0.0.1", each node's port (socket and TCP).
    const std::string &socket_dir() const { return dir_; }
    std::string tcp_host() const { return "127.0.0.1"; }
    int port(int node) const { return port_[node]; }
    const std::string &user() const { return user_; }  // role with a password
    const std::string &password() const { return password_; }
    const std::string &dbname() const { return dbname_; }     // a database the role owns
    const std::string &admin_user() const { return admin_; }  // superuser, socket, no password

    // postgresql://user:password@127.0.0.1:P0,127.0.0.1:P1/db?params, the
    // URI of the pair; by default it asks for the read-write server and
    // leaves a dead host after a second.
    std::string uri(const std::string &params = "target_session_attrs=read-write&connect_timeout=1") const;
    // The URI of one node.
    std::string node_uri(int node, const std::string &params = "connect_timeout=2") const;
    // The test role's URI of database db at 127.0.0.1:port (a pooler, say).
    std::string uri_at(int port, const std::string &db, const std::string &params) const;

    // The node that takes writes now (running, not in recovery), or -1.
    int primary();
    // The other node of primary(), or -1 when there is no primary.
    int standby();
    bool running(int node) const { return running_[node]; }

    // pg_ctl stop (mode "fast" or "immediate"), start, and promote (waits
    // until the node is out of recovery).
    bool stop(int node, const char *mode = "fast");
    bool start(int node);
    bool promote(int node);
    // Turns a stopped node into a streaming standby of the current
    // primary: pg_rewind from the primary, or, when that fails or the node
    // then does not stream, a fresh base backup; then starts it and waits
    // until the primary sees it streaming.  rejoin_method() says which of
    // the two the last rejoin used ("pg_rewind" or "pg_basebackup").
    bool rejoin(int node);
    const std::string &rejoin_method() const { return rejoin_method_; }
    // Brings the pair back to one running primary with a streaming standby,
    // whatever an earlier test left; false with error() when it cannot.
    bool ensure_pair();

    // Polls until done() is true, at most timeout; whether it became true.
    static bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    // The primary reports standby_node streaming to it.
    bool streaming(int standby_node);
    // standby_node has replayed everything the primary had written when
    // this was called, within timeout.
    bool wait_caught_up(int standby_node, std::chrono::milliseconds timeout);

    // Runs SQL on a node over the socket (a fresh libpq connection, bounded
    // by a connect and a statement timeout), as the superuser or, with
    // as_user, as the test role; in database db (default: the test
    // database).  The first column of the rows, one per line, or
    // "ERROR: ..." on failure.
    std::string query(int node, const std::string &sql, bool as_user = false, const std::string &db = "");
    // The node's server log so far.
    std::string server_log(int node) const;

    ~PgCluster();
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

private:
    PgCluster();
    bool set_up();
    bool pg_ctl(int node, const char *action, const char *mode);
    bool base_backup(int node, int from);
    std::string data_dir(int node) const;
    std::string log_path(int node) const;
    void tear_down();

    bool ok_ = false;
    std::string error_;
    std::string dir_;  // the pair's folder and socket folder, removed at exit
    int port_[kNodes] = {0, 0};
    bool running_[kNodes] = {false, false};
    std::string user_ = "dravdb_test";
    std::string password_;
    std::string dbname_ = "dravdb_test";
    std::string admin_ = "dravdb_admin";
    std::string rejoin_method_;
    ServerPrograms programs_;  // run in dir_, as "postgres" when the tests run as root
    pid_t owner_pid_ = 0;      // only this process stops and removes the pair
    Watchdog watchdog_;        // cleans up if this process dies abruptly
};

}  // namespace dravdb_test

// Fails the current test with the pair's error when it is not there, or
// cannot be brought back to a primary with a streaming standby.
#define PG_PAIR_REQUIRE()                                                                                              \
    do {                                                                                                               \
        auto &pair_ = ::dravdb_test::PgCluster::instance();                                                            \
        if (!pair_.ok()) FAIL() << "PostgreSQL primary and standby unavailable: " << pair_.error();                    \
        if (!pair_.ensure_pair()) FAIL() << "cannot restore the primary and standby: " << pair_.error();               \
    } while (0)
