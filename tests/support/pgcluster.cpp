// SPDX-License-Identifier: MIT
// The throwaway primary and standby of the failover tests (interface in
// pgcluster.h).
//
// Layout of the temporary folder, which is also both nodes' socket folder
// (their sockets differ by port):
//   node0/, node1/   the clusters; our settings in dravdb.conf, included by
//                    postgresql.conf, the same on both nodes: the port and
//                    the node's name go on the command line (pg_ctl -o), so
//                    that a base backup or a rewind, which copy the
//                    configuration files, never carry one node's port to
//                    the other
//   node0.log, ...   what each server logs
//   *.out            output of the last run of each program, for error()
// When the tests run as root the folder and everything the servers touch
// belong to "postgres", and every server program runs as that user.  A
// watchdog (pgtools.h) stops both postmasters (SIGQUIT) and removes the
// folder when this process ends without tearing the pair down.
#include "pgcluster.h"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dravdb_test {
namespace {

// What a pair needs on top of the settings of every test server (pgtools.h).
// pg_rewind needs wal_log_hints (or data checksums) and full_page_writes; a
// short retry interval lets a standby whose primary went away follow the
// new one at once.
constexpr const char *kSettings = "full_page_writes = on\n"
                                  "wal_log_hints = on\n"
                                  "wal_level = replica\n"
                                  "max_wal_senders = 10\n"
                                  "wal_keep_size = '128MB'\n"
                                  "hot_standby = on\n"
                                  "wal_receiver_status_interval = '1s'\n"
                                  "wal_retrieve_retry_interval = '200ms'\n"
                                  "max_connections = 50\n";

}  // namespace

PgCluster &PgCluster::instance() {
    static PgCluster pair;
    return pair;
}

PgCluster::PgCluster() : owner_pid_(getpid()) {
    if (!set_up()) tear_down();
}

PgCluster::~PgCluster() {
    if (getpid() == owner_pid_) tear_down();
}

std::string PgCluster::data_dir(int node) const { return dir_ + "/node" + std::to_string(node); }

std::string PgCluster::log_path(int node) const { return dir_ + "/node" + std::to_string(node) + ".log"; }

bool PgCluster::set_up() {
    // Only the owner (and root) may reach the sockets: the superuser logs in
    // there without a password.
    if (!programs_.set_up({"initdb", "pg_ctl", "pg_basebackup", "pg_rewind", "postgres"}, "dravdb-pair", error_))
        return false;
    dir_ = programs_.dir;
    if (!watchdog_.start(dir_, SIGQUIT, {"node0/postmaster.pid", "node1/postmaster.pid"}, error_)) return false;

    // The superuser may use the socket without a password, also for
    // replication (the standby's and pg_rewind's connections).
    if (!programs_.initdb(data_dir(0), admin_, error_) ||
        !programs_.configure(data_dir(0), access_rules(admin_, true), base_settings(dir_) + kSettings, error_) ||
        !start(0))
        return false;

    PgConnPtr admin = pg_connect({{"host", dir_},
                                  {"port", std::to_string(port_[0])},
                                  {"user", admin_},
                                  {"dbname", "postgres"},
                                  {"connect_timeout", "5"}});
    password_ = random_hex(16);
    const std::string err = create_login_role(admin.get(), user_, password_, dbname_, false);
    if (!err.empty()) {
        error_ = "cannot create the test role and database: " + err;
        return false;
    }

    if (!base_backup(1, 0) || !start(1)) return false;
    if (!wait_until([&] { return streaming(1); }, 30s)) {
        error_ = "the standby does not stream from the primary:\n" + server_log(1);
        return false;
    }
    ok_ = true;
    return true;
}

// stop and promote; start() starts a node.
bool PgCluster::pg_ctl(int node, const char *action, const char *mode) {
    return programs_.pg_ctl(data_dir(node), action, mode);
}

// Another process may take the port between our probe and the server's
// bind; then the node moves to another one.  The URIs of the pair are read
// from port() each time, so nothing holds the old.
bool PgCluster::start(int node) {
    if (running_[node]) return true;
    std::string error;
    const std::string name = "-c cluster_name=node" + std::to_string(node);
    if (!programs_.start(data_dir(node), log_path(node), port_[node], name, true, error)) {
        error_ = "node " + std::to_string(node) + ": " + error;
        return false;
    }
    running_[node] = true;
    return true;
}

bool PgCluster::stop(int node, const char *mode) {
    if (!running_[node]) return true;
    const bool stopped = pg_ctl(node, "stop", mode);
    // A server that is gone already (no postmaster.pid) counts as stopped.
    std::error_code ec;
    if (stopped || !fs::exists(data_dir(node) + "/postmaster.pid", ec)) {
        running_[node] = false;
        return true;
    }
    error_ = "pg_ctl stop of node " + std::to_string(node) + " failed: " + programs_.output("pg_ctl.out");
    return false;
}

bool PgCluster::promote(int node) {
    if (!running_[node]) {
        error_ = "node " + std::to_string(node) + " is not running";
        return false;
    }
    if (pg_ctl(node, "promote", nullptr)) return true;
    error_ = "pg_ctl promote of node " + std::to_string(node) + " failed: " + programs_.output("pg_ctl.out");
    return false;
}

bool PgCluster::base_backup(int node, int from) {
    std::error_code ec;
    fs::remove_all(data_dir(node), ec);
    if (programs_.run("pg_basebackup",
                      {"-h", dir_, "-p", std::to_string(port_[from]), "-U", admin_, "-D", data_dir(node), "-R", "-X",
                       "stream", "-c", "fast"},
                      "pg_basebackup.out") != 0) {
        error_ = "pg_basebackup of node " + std::to_string(node) + " failed: " + programs_.output("pg_basebackup.out");
        return false;
    }
    return true;
}

bool PgCluster::rejoin(int node) {
    const int p = primary();
    if (p < 0 || p == node || running_[node]) {
        error_ = "rejoin needs node " + std::to_string(node) + " stopped and the other node the primary";
        return false;
    }
    // A promoted server names its new timeline in its control file only at
    // its next checkpoint; before that pg_rewind sees one timeline on both
    // and may take a diverged node for one that needs no rewind.
    const std::string checkpoint = query(p, "CHECKPOINT");
    if (checkpoint.rfind("ERROR: ", 0) == 0) {
        error_ = "CHECKPOINT on the primary failed: " + checkpoint;
        return false;
    }
    const std::string source =
        "host=" + dir_ + " port=" + std::to_string(port_[p]) + " user=" + admin_ + " dbname=postgres";
    rejoin_method_ = "pg_rewind";
    if (programs_.run("pg_rewind", {"-D", data_dir(node), "--source-server=" + source, "-R"}, "pg_rewind.out") == 0 &&
        start(node) && wait_until([&] { return streaming(node); }, 15s))
        return true;
    const std::string why = programs_.output("pg_rewind.out") + "\n" + server_log(node);
    // Whatever the rewind left, a fresh copy of the primary is a standby.
    rejoin_method_ = "pg_basebackup";
    if (!stop(node, "immediate") || !base_backup(node, p) || !start(node)) return false;
    if (wait_until([&] { return streaming(node); }, 30s)) return true;
    error_ = "node " + std::to_string(node) + " does not stream after a rewind nor after a base backup:\n" + why +
             "\n" + server_log(node);
    return false;
}

bool PgCluster::ensure_pair() {
    if (!ok_) return false;
    int p = primary();
    if (p < 0) {
        // A stopped primary (no standby.signal) comes back as it was.
        std::error_code ec;
        for (int i = 0; i < kNodes && p < 0; ++i)
            if (!running_[i] && !fs::exists(data_dir(i) + "/standby.signal", ec) && start(i)) p = primary();
    }
    if (p < 0) {
        // Standbys alone: the first that runs, or can be started, is promoted.
        for (int i = 0; i < kNodes && p < 0; ++i)
            if ((running_[i] || start(i)) && promote(i)) p = i;
    }
    if (p < 0) {
        error_ = "no node can be made the primary: " + error_;
        return false;
    }
    const int s = 1 - p;
    if (running_[s]) {
        if (query(s, "SELECT pg_is_in_recovery()") == "t" && wait_until([&] { return streaming(s); }, 10s)) return true;
        // A second primary, or a standby that does not follow: rebuilt.
        if (!stop(s, "fast")) return false;
    }
    return rejoin(s);
}

bool PgCluster::wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds interval) {
    return dravdb_test::wait_until(done, timeout, interval);
}

int PgCluster::primary() {
    for (int i = 0; i < kNodes; ++i)
        if (running_[i] && query(i, "SELECT pg_is_in_recovery()") == "f") return i;
    return -1;
}

int PgCluster::standby() {
    const int p = primary();
    return p < 0 ? -1 : 1 - p;
}

bool PgCluster::streaming(int standby_node) {
    const int p = 1 - standby_node;
    if (!running_[p] || !running_[standby_node]) return false;
    return query(p, "SELECT count(*) FROM pg_stat_replication WHERE application_name = 'node" +
                        std::to_string(standby_node) + "' AND state = 'streaming'") == "1";
}

bool PgCluster::wait_caught_up(int standby_node, std::chrono::milliseconds timeout) {
    const std::string lsn = query(1 - standby_node, "SELECT pg_current_wal_lsn()");
    if (lsn.empty() || lsn.rfind("ERROR: ", 0) == 0) return false;
    return wait_until(
        [&] { return query(standby_node, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn") == "t"; },
        timeout);
}

std::string PgCluster::query(int node, const std::string &sql, bool as_user, const std::string &db) {
    PgConnPtr c = pg_connect({{"host", dir_},
                              {"port", std::to_string(port_[node])},
                              {"user", as_user ? user_ : admin_},
                              {"password", as_user ? password_ : ""},
                              {"dbname", db.empty() ? (as_user ? dbname_ : "postgres") : db},
                              {"connect_timeout", "3"},
                              {"options", "-c statement_timeout=20000"}});
    std::string rows;
    const std::string err = pg_exec(c.get(), sql, &rows);
    return err.empty() ? rows : err;
}

std::string PgCluster::server_log(int node) const { return dir_.empty() ? "" : read_file(log_path(node)); }

std::string PgCluster::uri(const std::string &params) const {
    return "postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_[0]) +
           ",127.0.0.1:" + std::to_string(port_[1]) + "/" + dbname_ + (params.empty() ? "" : "?" + params);
}

std::string PgCluster::uri_at(int port, const std::string &db, const std::string &params) const {
    return "postgresql://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port) + "/" + db +
           (params.empty() ? "" : "?" + params);
}

std::string PgCluster::node_uri(int node, const std::string &params) const {
    return uri_at(port_[node], dbname_, params);
}

void PgCluster::tear_down() {
    for (int i = 0; i < kNodes; ++i)
        if (running_[i] && !dir_.empty()) {
            pg_ctl(i, "stop", "immediate");
            running_[i] = false;
        }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    watchdog_.finish();
}

}  // namespace dravdb_test
