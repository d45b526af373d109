// SPDX-License-Identifier: MIT
// A throwaway high-availability cluster for the tests: three PostgreSQL
// nodes run by Patroni over one etcd member, everything on 127.0.0.1.
//
// start() builds it from Debian's packages (patroni, etcd-server) in one
// temporary folder under /tmp, which is also every node's socket folder:
// etcd at free client and peer ports, then three Patroni daemons at free
// REST ports, each with its PostgreSQL node at a free port.  One of them
// bootstraps the cluster (initdb), the others clone it (pg_basebackup) and
// stream from it through replication slots; start() returns once there is
// one leader with two streaming replicas, and a test role with a password
// (password authentication over the socket and over TCP) next to a
// superuser that logs in over the socket without one.  When the tests run
// as root, etcd, Patroni and PostgreSQL run as the "postgres" user.
//
// Patroni runs with a short ttl, loop_wait and retry_timeout (kTtl ...), so
// that a leader that goes away without a word is replaced within about
// kTtl, and with primary_start_timeout 0, so that a leader whose
// PostgreSQL dies fails over at once instead of being restarted in place.
// pg_rewind brings a former leader back as a replica; a node that cannot
// be rewound is cloned again.
//
// Nodes are 0, 1 and 2 (Patroni names them node0 ...); which one leads
// changes as tests switch over, kill and freeze, so tests ask leader() and
// replicas() (Patroni's REST API) rather than assume.  Every call that
// waits is bounded: a node that does not answer makes the call fail, never
// hang.  The cluster is stopped and its folder removed with the object; a
// watchdog process does that also when the test executable dies without
// cleaning up (a crash, a kill).  Its own etcd never touches a system etcd
// that the package may have started on the default ports.
//
// Use it from one thread at a time: the control calls keep the state of
// the processes they started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "pgtools.h"

namespace dravdb_test {

class PatroniCluster {
public:
    static constexpr int kNodes = 3;

    // Patroni's timing (bootstrap.dcs), in seconds: a leader holds its key
    // for kTtl without renewing it; each node's loop runs every kLoopWait;
    // an etcd or PostgreSQL call is retried for kRetryTimeout before the
    // leader gives up its role (loop_wait + 2 * retry_timeout <= ttl).
    static constexpr int kTtl = 10;
    static constexpr int kLoopWait = 1;
    static constexpr int kRetryTimeout = 4;

    // The bounds of the waits.  A new leader takes up to kTtl + kLoopWait
    // after a leader vanishes; the rest is room for a loaded machine.
    static constexpr std::chrono::seconds kStartWait{90};  // the whole start
    static constexpr std::chrono::seconds kLeaderWait{30};
    static constexpr std::chrono::seconds kStreamWait{45};  // a rejoin may rewind or clone

    // One member as GET /cluster lists it.
    struct Member {
        std::string name;    // Patroni's name, node0 ...
        int node = -1;       // its index; -1 for a name that is none of ours
        std::string role;    // "leader", "replica", "sync_standby"
        std::string state;   // "running", "starting", "stopped", ...
        int timeline = 0;    // 0 when not given
        long long lag = -1;  // bytes behind the leader; -1 for the leader and when unknown
    };

    // The cluster that the tests of this executable share, started (in
    // asynchronous mode) at the first call; check ok().
    static PatroniCluster &instance();

    PatroniCluster();
    ~PatroniCluster();
    PatroniCluster(const PatroniCluster &) = delete;
    PatroniCluster &operator=(const PatroniCluster &) = delete;

    // Starts the cluster, with Patroni's synchronous_mode on or off, and
    // waits (at most kStartWait) for one leader with two streaming
    // replicas.  A port that another process took first makes it start
    // again elsewhere, at most three times.  false with error(): a missing
    // package, a daemon that does not start, no leader in time, with the
    // tails of etcd's and Patroni's logs.
    bool start(bool synchronous = false);
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // How long the last successful start took.
    std::chrono::milliseconds start_time() const { return start_time_; }

    // Connection parameters: the socket folder (a libpq host value), each
    // node's port (socket and TCP), Patroni's name of a node.
    const std::string &socket_dir() const { return dir_; }
    int port(int node) const { return pg_port_[node]; }
    int rest_port(int node) const { return rest_port_[node]; }
    int etcd_port() const { return etcd_client_port_; }
    std::string name(int node) const { return "node" + std::to_string(node); }
    const std::string &user() const { return user_; }  // role with a password
    const std::string &password() const { return password_; }
    const std::string &dbname() const { return dbname_; }     // a database the role owns
    const std::string &admin_user() const { return admin_; }  // superuser, socket, no password

    // The test role's libpq keyword string over all three nodes,
    // "host=127.0.0.1,127.0.0.1,127.0.0.1 port=P0,P1,P2 user=... password=...
    // dbname=..." and then extra; by default it asks for the read-write
    // node and leaves a dead host after two seconds.
    std::string conninfo(const std::string &extra = "target_session_attrs=read-write connect_timeout=2") const;
    // The same as a URI: postgresql://user:password@127.0.0.1:P0,...,127.0.0.1:P2/db?params.
    std::string uri(const std::string &params = "target_session_attrs=read-write&connect_timeout=2") const;

    // The roles as Patroni's REST API tells them.  members() is GET
    // /cluster of the first node that answers (empty when none does).
    std::vector<Member> members();
    // The node that holds the leader key, runs (GET /primary answers 200)
    // and takes writes (not in recovery); -1 when there is none or more
    // than one holds the key.
    int leader();
    // The running replicas, synchronous or not, in node order.
    std::vector<int> replicas();
    // The synchronous standby (role sync_standby), or -1.
    int sync_standby();
    // The nodes that the leader sees streaming (pg_stat_replication).
    std::vector<int> streaming();
    // One line on each member, for messages: "node0 leader running tl 2, ...".
    std::string describe();
    // The status of GET path on a node's REST API (/primary, /replica,
    // /sync, /health, ...: what a load balancer's check asks), 0 when the
    // node does not answer in time; with body, what it answered.
    int rest_get(int node, const std::string &path, std::string *body = nullptr);

    // Switches the leader over to candidate (by default the synchronous
    // standby in synchronous mode, else the first streaming replica)
    // through POST /switchover, and waits until the candidate is the
    // leader.  The new leader, or -1 with error().
    int switchover(int candidate = -1);
    // Turns Patroni's synchronous_mode on or off (PATCH /config) and waits
    // until the leader has, or no longer has, a synchronous standby.
    bool set_synchronous(bool on);
    bool synchronous() const { return synchronous_; }

    // Faults.  SIGKILL of a node's postmaster (Patroni stays and acts on
    // it), of its Patroni with whatever that runs (PostgreSQL stays as it
    // is), or of both; start_patroni() starts a killed Patroni again.
    // freeze/thaw stop and continue a process (SIGSTOP, SIGCONT).  Each is
    // false when there is no such process to signal.
    bool kill_postgres(int node);
    bool kill_patroni(int node);
    bool kill_node(int node);
    bool start_patroni(int node);
    bool patroni_running(int node);
    bool freeze_patroni(int node);
    bool thaw_patroni(int node);
    bool freeze_etcd();
    bool thaw_etcd();

    // Polls (every 100 ms) until a node other than other_than is the
    // leader (leader()), at most timeout: that node, or -1.
    int wait_for_leader(std::chrono::milliseconds timeout, int other_than = -1);
    // Polls until the leader sees every other node whose Patroni runs
    // streaming, and Patroni reports each of them running, at most timeout.
    bool wait_streaming(std::chrono::milliseconds timeout);
    // Polls until every node that streams has replayed what the leader had
    // written when this was called, at most timeout.
    bool wait_replayed(std::chrono::milliseconds timeout);
    // Brings the cluster back to one leader with two streaming replicas in
    // the mode of the last start() or set_synchronous(), whatever an
    // earlier test left (frozen or killed processes); false with error(),
    // and ok() false from then on.
    bool ensure_healthy();

    // Runs SQL on a node over the socket (a fresh libpq connection, bounded
    // by a connect and a statement timeout), as the superuser or, with
    // as_user, as the test role; in database db (default: the superuser's
    // postgres, the test role's own).  The first column of the rows, one
    // per line, or "ERROR: ..." on failure.
    std::string query(int node, const std::string &sql, bool as_user = false, const std::string &db = "");
    // The last lines of etcd's log and of each Patroni's (which holds what
    // its PostgreSQL logs, too), for messages.
    std::string log_tails(std::size_t lines = 25) const;

private:
    struct Process {
        pid_t pid = -1;        // -1: not running (or not ours any more)
        bool frozen = false;   // stopped by freeze_*()
        std::string pid_file;  // what the watchdog reads: the pid while it runs, else empty
    };

    bool start_once(bool synchronous, bool &port_taken);
    bool pick_ports();
    bool write_configuration();
    bool start_etcd();
    pid_t postmaster_pid(int node) const;
    bool alive(Process &p);
    void launched(Process &p, pid_t pid);
    void ended(Process &p);
    bool wait_synchronous(bool on, std::chrono::milliseconds timeout);
    std::string node_dir(int node) const { return dir_ + "/node" + std::to_string(node); }
    std::string data_dir(int node) const { return node_dir(node) + "/data"; }
    int node_of(const std::string &name) const;
    bool fail(const std::string &why);
    void tear_down();

    bool ok_ = false;
    std::string error_;
    std::string dir_;  // the cluster's folder and socket folder, removed with it
    std::string scope_;
    int pg_port_[kNodes] = {0, 0, 0};
    int rest_port_[kNodes] = {0, 0, 0};
    int etcd_client_port_ = 0;
    int etcd_peer_port_ = 0;
    Process patroni_[kNodes];
    Process etcd_;
    bool synchronous_ = false;  // the mode asked for last
    std::chrono::milliseconds start_time_{0};
    std::string user_ = "dravdb_test";
    std::string password_;
    std::string dbname_ = "dravdb_test";
    std::string admin_ = "dravdb_admin";
    std::string admin_password_;  // for Patroni's and pg_rewind's TCP logins
    std::string replicator_ = "dravdb_replicator";
    std::string replicator_password_;
    ServerPrograms programs_;  // the server programs, run in dir_ as their user
    pid_t owner_pid_ = 0;      // only this process stops and removes the cluster
    Watchdog watchdog_;        // cleans up if this process dies abruptly
};

// Puts section (its "## " heading line first) into the results file that
// DRAVDB_HA_RESULTS names, in place of the section of that heading and
// leaving every other one as it was; nothing without the variable.
void write_ha_results_section(const std::string &section);

}  // namespace dravdb_test

// Fails the current test with the reason when the shared cluster is not
// there, or cannot be brought back to a leader with streaming replicas.
#define HA_REQUIRE()                                                                                                   \
    do {                                                                                                               \
        auto &ha_ = ::dravdb_test::PatroniCluster::instance();                                                         \
        if (!ha_.ok()) FAIL() << "Patroni cluster unavailable: " << ha_.error();                                       \
        if (!ha_.ensure_healthy()) FAIL() << "cannot restore the Patroni cluster: " << ha_.error();                    \
    } while (0)
