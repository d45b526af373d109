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
// watchdog shell holds the read end of a pipe: when this process ends
// without tearing the pair down, the pipe reaches EOF and the watchdog
// stops both postmasters (SIGQUIT) and removes the folder.
#include "pgcluster.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "pgserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dravdb_test {
namespace {

constexpr std::chrono::seconds kProgramTimeout{60};  // initdb, pg_ctl, pg_basebackup, pg_rewind

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = rd() & 0xFF;
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

bool has_programs(const fs::path &dir) {
    std::error_code ec;
    for (const char *p : {"initdb", "pg_ctl", "pg_basebackup", "pg_rewind", "postgres"})
        if (!fs::is_regular_file(dir / p, ec)) return false;
    return true;
}

// Debian keeps each major version's server programs in
// /usr/lib/postgresql/<major>/bin; the newest with everything a pair
// needs, else those beside pg_config's.
std::string find_bindir() {
    std::error_code ec;
    long best = -1;
    std::string found;
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        char *end = nullptr;
        const long major = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || !has_programs(entry.path() / "bin")) continue;
        if (major > best) {
            best = major;
            found = (entry.path() / "bin").string();
        }
    }
    if (!found.empty()) return found;
    if (FILE *p = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096] = "";
        if (std::fgets(line, sizeof line, p)) {
            std::string dir(line);
            while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
            if (has_programs(dir)) found = dir;
        }
        pclose(p);
    }
    return found;
}

// Stops both postmasters and removes the folder when the owner is gone
// without saying "done".
constexpr const char *kWatchdogScript =
    "read line\n"
    "[ \"$line\" = done ] && exit 0\n"
    "for node in node0 node1; do\n"
    "  pid=$(head -n 1 \"$1/$node/postmaster.pid\" 2>/dev/null)\n"
    "  if [ -n \"$pid\" ] && kill -QUIT \"$pid\" 2>/dev/null; then\n"
    "    i=0; while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
    "  fi\n"
    "done\n"
    "rm -rf -- \"$1\"\n";

// The settings of both nodes (the socket folder is added to them).
// pg_rewind needs wal_log_hints (or data checksums) and full_page_writes; a
// short retry interval lets a standby whose primary went away follow the
// new one at once.
constexpr const char *kSettings = "listen_addresses = '127.0.0.1'\n"
                                  "fsync = off\n"
                                  "full_page_writes = on\n"
                                  "wal_log_hints = on\n"
                                  "wal_level = replica\n"
                                  "max_wal_senders = 10\n"
                                  "wal_keep_size = '128MB'\n"
                                  "hot_standby = on\n"
                                  "wal_receiver_status_interval = '1s'\n"
                                  "wal_retrieve_retry_interval = '200ms'\n"
                                  "autovacuum = off\n"
                                  "shared_buffers = '32MB'\n"
                                  "max_connections = 50\n"
                                  "password_encryption = 'scram-sha-256'\n"
                                  "logging_collector = off\n"
                                  "log_destination = 'stderr'\n"
                                  "log_line_prefix = '%m [%p] '\n"
                                  "log_connections = on\n"
                                  "log_disconnections = on\n";

struct PgConnCloser {
    void operator()(PGconn *c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

void quiet_notices(void *, const char *) {}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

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

std::string PgCluster::out_text(const std::string &out_name) const { return read_file(dir_ + "/" + out_name); }

// Runs argv[0] (an absolute path) in the pair's folder, as the server user,
// with stdin from /dev/null and stdout and stderr into out_name there, in
// a process group of its own so that a run past its time can be ended
// with whatever it started (pg_ctl puts the postmaster in a session of its
// own, out of reach of that).  The exit status, or -1 when it did not exit
// normally or took longer than timeout.  Between fork and exec the child
// makes system calls only: every string is ready beforehand.
int PgCluster::run(const std::vector<std::string> &argv, const std::string &out_name, std::chrono::seconds timeout) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const std::string out_path = dir_ + "/" + out_name;
    const bool drop = as_postgres_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        if (drop && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            std::ofstream(out_path, std::ios::app) << "\n(ended after " << timeout.count() << " s)\n";
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool PgCluster::set_up() {
    bindir_ = find_bindir();
    if (bindir_.empty()) {
        error_ = "no PostgreSQL server programs (initdb, pg_ctl, pg_basebackup, pg_rewind) in "
                 "/usr/lib/postgresql/*/bin or pg_config --bindir; install the postgresql package";
        return false;
    }
    if (geteuid() == 0) {
        // initdb and postgres refuse to run as root.
        const passwd *pw = getpwnam("postgres");
        if (!pw) {
            error_ = "running as root, but there is no 'postgres' user to run the servers as";
            return false;
        }
        as_postgres_ = true;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }

    // /tmp keeps the socket paths short (they must stay below ~100 bytes).
    std::string tmpl = "/tmp/dravdb-pair-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        error_ = std::string("mkdtemp in /tmp: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    // Only the owner (and root) may reach the sockets: the superuser logs in
    // there without a password.
    if (chmod(dir_.c_str(), 0700) != 0 || (as_postgres_ && chown(dir_.c_str(), uid_, gid_) != 0)) {
        error_ = "cannot prepare " + dir_ + ": " + std::strerror(errno);
        return false;
    }

    // The watchdog, before anything runs that it may have to clean up.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    const std::vector<std::string> wd_argv = {"/bin/sh", "-c", kWatchdogScript, "dravdb-pair-watchdog", dir_};
    std::vector<char *> wd_args;
    for (const auto &a : wd_argv) wd_args.push_back(const_cast<char *>(a.c_str()));
    wd_args.push_back(nullptr);
    const pid_t wd = fork();
    if (wd == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (dup2(fds[0], 0) < 0 || devnull < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) _exit(126);
        setsid();  // out of the terminal's process group: a ^C must not end it first
        execv(wd_args[0], wd_args.data());
        _exit(127);
    }
    close(fds[0]);
    if (wd < 0) {
        close(fds[1]);
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    watchdog_pid_ = wd;
    watchdog_fd_ = fds[1];

    const std::string data = data_dir(0);
    if (run({bindir_ + "/initdb", "-D", data, "-U", admin_, "-A", "trust", "-E", "UTF8", "--locale=C", "-N"},
            "initdb.out", kProgramTimeout) != 0) {
        error_ = "initdb failed: " + out_text("initdb.out");
        return false;
    }

    // The superuser may use the socket without a password, also for
    // replication (the standby's and pg_rewind's connections); every other
    // role gives its password.
    const std::string hba = "local all " + admin_ + " trust\n" + "local replication " + admin_ + " trust\n" +
                            "local all all scram-sha-256\n"
                            "host all all 127.0.0.1/32 scram-sha-256\n";
    const std::string conf = std::string(kSettings) + "unix_socket_directories = '" + dir_ + "'\n";
    {
        std::ofstream(data + "/pg_hba.conf", std::ios::trunc) << hba;
        std::ofstream(data + "/dravdb.conf", std::ios::trunc) << conf;
        std::ofstream(data + "/postgresql.conf", std::ios::app) << "\ninclude 'dravdb.conf'\n";
    }
    for (const char *f : {"/pg_hba.conf", "/dravdb.conf", "/postgresql.conf"}) {
        // pg_rewind rewrites them as the server user.
        if (as_postgres_ && chown((data + f).c_str(), uid_, gid_) != 0) {
            error_ = "cannot hand " + data + f + " to postgres";
            return false;
        }
    }

    if (!start(0)) return false;

    // The role's password reaches the server only as a SCRAM verifier.
    {
        const std::string port = std::to_string(port_[0]);
        const char *keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
        const char *values[] = {dir_.c_str(), port.c_str(), admin_.c_str(), "postgres", "5", nullptr};
        ConnPtr admin(PQconnectdbParams(keys, values, 0));
        if (!admin || PQstatus(admin.get()) != CONNECTION_OK) {
            error_ = "cannot connect as the superuser: " + trimmed(admin ? PQerrorMessage(admin.get()) : "no memory");
            return false;
        }
        password_ = random_hex(16);
        char *verifier = PQencryptPasswordConn(admin.get(), password_.c_str(), user_.c_str(), "scram-sha-256");
        if (!verifier) {
            error_ = "PQencryptPasswordConn: " + trimmed(PQerrorMessage(admin.get()));
            return false;
        }
        const std::string create = "CREATE ROLE " + user_ + " LOGIN PASSWORD '" + verifier + "'";
        PQfreemem(verifier);
        for (const std::string &sql : {create, "CREATE DATABASE " + dbname_ + " OWNER " + user_}) {
            PGresult *r = PQexec(admin.get(), sql.c_str());
            const bool good = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
            if (!good) {
                error_ = "cannot create the test role and database: " + trimmed(PQerrorMessage(admin.get()));
                return false;
            }
        }
    }

    if (!base_backup(1, 0) || !start(1)) return false;
    if (!wait_until([&] { return streaming(1); }, 30s)) {
        error_ = "the standby does not stream from the primary:\n" + server_log(1);
        return false;
    }
    ok_ = true;
    return true;
}

bool PgCluster::pg_ctl(int node, const char *action, const char *mode) {
    std::vector<std::string> argv = {bindir_ + "/pg_ctl", "-D", data_dir(node), "-w", "-t", "30", "-s"};
    if (std::strcmp(action, "start") == 0) {
        argv.insert(argv.end(), {"-l", dir_ + "/node" + std::to_string(node) + ".log", "-o",
                                 "-p " + std::to_string(port_[node]) + " -c cluster_name=node" + std::to_string(node)});
    }
    if (mode) argv.insert(argv.end(), {"-m", mode});
    argv.push_back(action);
    return run(argv, "pg_ctl.out", kProgramTimeout) == 0;
}

bool PgCluster::start(int node) {
    if (running_[node]) return true;
    // Another process may take the port between our probe and the
    // server's bind; then the node moves to another one.  The URIs of
    // the pair are read from port() each time, so nothing holds the old.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (port_[node] == 0 || attempt > 0) port_[node] = free_port();
        if (port_[node] == 0) {
            error_ = "no free TCP port on 127.0.0.1";
            return false;
        }
        const std::size_t log_before = server_log(node).size();
        if (pg_ctl(node, "start", nullptr)) {
            running_[node] = true;
            return true;
        }
        const std::string log = server_log(node).substr(std::min(log_before, server_log(node).size()));
        if (log.find("could not bind") == std::string::npos && log.find("already in use") == std::string::npos) {
            error_ = "pg_ctl start of node " + std::to_string(node) + " failed: " + out_text("pg_ctl.out") +
                     "\nserver log:\n" + log;
            return false;
        }
    }
    error_ = "node " + std::to_string(node) + " found no free port";
    return false;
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
    error_ = "pg_ctl stop of node " + std::to_string(node) + " failed: " + out_text("pg_ctl.out");
    return false;
}

bool PgCluster::promote(int node) {
    if (!running_[node]) {
        error_ = "node " + std::to_string(node) + " is not running";
        return false;
    }
    if (pg_ctl(node, "promote", nullptr)) return true;
    error_ = "pg_ctl promote of node " + std::to_string(node) + " failed: " + out_text("pg_ctl.out");
    return false;
}

bool PgCluster::base_backup(int node, int from) {
    std::error_code ec;
    fs::remove_all(data_dir(node), ec);
    if (run({bindir_ + "/pg_basebackup", "-h", dir_, "-p", std::to_string(port_[from]), "-U", admin_, "-D",
             data_dir(node), "-R", "-X", "stream", "-c", "fast"},
            "pg_basebackup.out", kProgramTimeout) != 0) {
        error_ = "pg_basebackup of node " + std::to_string(node) + " failed: " + out_text("pg_basebackup.out");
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
    if (run({bindir_ + "/pg_rewind", "-D", data_dir(node), "--source-server=" + source, "-R"}, "pg_rewind.out",
            kProgramTimeout) == 0 &&
        start(node) && wait_until([&] { return streaming(node); }, 15s))
        return true;
    const std::string why = out_text("pg_rewind.out") + "\n" + server_log(node);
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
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
    const std::string port = std::to_string(port_[node]);
    const std::string &name = db.empty() ? (as_user ? dbname_ : std::string("postgres")) : db;
    const char *keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "options", nullptr};
    const char *values[] = {dir_.c_str(),
                            port.c_str(),
                            as_user ? user_.c_str() : admin_.c_str(),
                            as_user ? password_.c_str() : "",
                            name.c_str(),
                            "3",
                            "-c statement_timeout=20000",
                            nullptr};
    ConnPtr c(PQconnectdbParams(keys, values, 0));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) return "ERROR: " + trimmed(c ? PQerrorMessage(c.get()) : "no memory");
    PQsetNoticeProcessor(c.get(), quiet_notices, nullptr);
    PGresult *r = PQexec(c.get(), sql.c_str());
    std::string out;
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        out = "ERROR: " + trimmed(PQerrorMessage(c.get()));
    } else {
        for (int i = 0; i < PQntuples(r); ++i) {
            if (i) out += '\n';
            if (PQnfields(r) > 0) out += PQgetvalue(r, i, 0);
        }
    }
    PQclear(r);
    return out;
}

std::string PgCluster::server_log(int node) const {
    return dir_.empty() ? "" : read_file(dir_ + "/node" + std::to_string(node) + ".log");
}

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
    if (watchdog_fd_ >= 0) {
        const char done[] = "done\n";
        [[maybe_unused]] ssize_t n = write(watchdog_fd_, done, sizeof done - 1);
        close(watchdog_fd_);
        watchdog_fd_ = -1;
    }
    if (watchdog_pid_ > 0) {
        int status;
        waitpid(watchdog_pid_, &status, 0);
        watchdog_pid_ = 0;
    }
}

}  // namespace dravdb_test
