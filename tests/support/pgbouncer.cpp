// SPDX-License-Identifier: MIT
// The tests' PgBouncer (interface in pgbouncer.h).
//
// Its folder holds pgbouncer.ini, userlist.txt (the role's password),
// pgbouncer.log and pgbouncer.pid; it belongs to the user PgBouncer runs
// as, mode 0700.
#include "pgbouncer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "pgserver.h"

using namespace std::chrono_literals;

namespace dravdb_test {
namespace {

constexpr const char *kProgram = "/usr/sbin/pgbouncer";

// Tells whether something listens on the loopback port by connecting once and closing at once; no
// PgBouncer login is attempted.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// PgBouncer's times are seconds, fractions allowed.
std::string seconds(std::chrono::milliseconds ms) {
    // 1500 ms becomes 1.5 and 250 ms becomes 0.25.
    std::ostringstream s;
    s << static_cast<double>(ms.count()) / 1000.0;
    return s.str();
}

// Counts occurrences that do not overlap. The needle must not be empty, or the position would
// never advance and the loop would not end.
std::size_t count_of(const std::string &text, const std::string &needle) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

}  // namespace

// Failures are reported through error_, not thrown. Each early return leaves pid_ at -1, so stop()
// and the destructor have no process to end.
PgBouncer::PgBouncer(Options options) : options_(std::move(options)) {
    if (access(kProgram, X_OK) != 0) {
        error_ = std::string(kProgram) + " is not installed (Debian package pgbouncer)";
        return;
    }
    const std::optional<Identity> who = unprivileged();
    if (!who) {
        error_ = "running as root, but there is no 'postgres' user to run PgBouncer as";
        return;
    }
    who_ = *who;
    dir_ = make_private_dir("dravdb-bouncer", who_, error_);
    // The watchdog starts as soon as the folder exists and before anything runs in it, so that
    // both are covered from the beginning.
    if (dir_.empty() || !watchdog_.start(dir_, SIGTERM, {"pgbouncer.pid"}, error_)) return;
    if (!write_file(dir_ + "/userlist.txt", '"' + options_.user + "\" \"" + options_.password + "\"\n", who_)) {
        error_ = "cannot write " + dir_ + "/userlist.txt";
        return;
    }
    // Another process may take the free port before PgBouncer binds it;
    // then the next attempt takes another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Drops the text of a failed attempt, since an empty error_ means that PgBouncer runs.
        // After the last attempt the text stays.
        error_.clear();
        if (launch()) return;
    }
}

PgBouncer::~PgBouncer() {
    // The process must end before its folder goes, as it keeps its log and pid file there. The
    // watchdog is released last, so it covers the folder until it is removed.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    watchdog_.finish();
}

std::string PgBouncer::log() const { return dir_.empty() ? "" : read_file(dir_ + "/pgbouncer.log"); }

// Writes the whole file from options_ and port_. retarget() uses it again with the port unchanged,
// so clients keep their address.
bool PgBouncer::write_ini() {
    std::ostringstream ini;
    ini << "[databases]\n";
    for (const std::string &db : options_.databases) {
        ini << db << " = host=" << options_.host;
        // With database app, host /tmp/s and port 5432 the line reads "app = host=/tmp/s port=5432
        // dbname=app".
        if (options_.port > 0) ini << " port=" << options_.port;
        ini << " dbname=" << db << "\n";
    }
    ini << "[pgbouncer]\n"
        << "listen_addr = 127.0.0.1\n"
        << "listen_port = " << port_ << "\n"
        << "unix_socket_dir =\n"
        << "auth_type = scram-sha-256\n"
        << "auth_file = " << dir_ << "/userlist.txt\n"
        << "pool_mode = " << options_.pool_mode << "\n"
        << "default_pool_size = " << options_.pool_size << "\n"
        << "max_client_conn = " << options_.max_client_conn << "\n"
        << "logfile = " << dir_ << "/pgbouncer.log\n"
        << "pidfile = " << dir_ << "/pgbouncer.pid\n";
    if (options_.server_login_retry) ini << "server_login_retry = " << seconds(*options_.server_login_retry) << "\n";
    if (options_.server_connect_timeout)
        ini << "server_connect_timeout = " << seconds(*options_.server_connect_timeout) << "\n";
    if (options_.query_wait_timeout) ini << "query_wait_timeout = " << seconds(*options_.query_wait_timeout) << "\n";
    if (!options_.ignore_startup_parameters.empty())
        ini << "ignore_startup_parameters = " << options_.ignore_startup_parameters << "\n";
    if (write_file(dir_ + "/pgbouncer.ini", ini.str(), who_)) return true;
    error_ = "cannot write " + dir_ + "/pgbouncer.ini";
    return false;
}

bool PgBouncer::launch() {
    port_ = free_port();
    if (port_ == 0) {
        error_ = "no free TCP port on 127.0.0.1";
        return false;
    }
    if (!write_ini()) return false;
    const std::string ini = dir_ + "/pgbouncer.ini";
    const Identity who = who_;
    // Taken before the fork: if the parent dies before the child sets its death signal, getppid()
    // no longer gives this number and the child exits.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        // _exit leaves without running the exit handlers copied from the test process. The parent
        // sees such an exit in its wait below and reports a failed start.
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || !who.become()) _exit(126);
        // Ends with the test process, however that ends (set after the
        // change of user, which clears it).
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
        execl(kProgram, kProgram, ini.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    bool exited = false;
    const bool up = wait_until(
        [&] {
            int status;
            // This also reaps the child, so its pid must not be signalled or waited for
            // afterwards.
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || accepts(port_);
        },
        5s, 10ms);
    if (up && !exited) return true;
    // Already reaped: with -1 the stop() below does nothing, instead of signalling a number that
    // may belong to another process by now.
    if (exited) pid_ = -1;
    // Ends a process that still runs but did not accept in time, before the next attempt rewrites
    // its configuration.
    stop();
    error_ = "pgbouncer did not start: " + log();
    return false;
}

bool PgBouncer::retarget(const std::string &host, int port) {
    if (pid_ <= 0) return false;
    options_.host = host;
    options_.port = port;
    // Counted before the signal, so that lines from earlier reloads do not end the wait: after one
    // reload the count is 1 and the wait needs 2.
    const std::size_t before = count_of(log(), "got SIGHUP");
    if (!write_ini() || kill(pid_, SIGHUP) != 0) return false;
    return wait_until([&] { return count_of(log(), "got SIGHUP") > before; }, 5s, 5ms);
}

bool PgBouncer::stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    const auto ended = [this] {
        int status;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        // 0 means still running. An error other than an interruption counts as ended, since there
        // is no child left to wait for.
        return r == pid_ || (r < 0 && errno != EINTR);
    };
    if (!wait_until(ended, 5s, 5ms)) {
        int status;
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait needs no limit of its own; it is repeated only
        // when a signal interrupts it.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Makes a second call, such as the destructor's, return false without signalling anything.
    pid_ = -1;
    return true;
}

PgBouncer::Options in_front_of_test_server(const std::string &pool_mode, int pool_size) {
    const PgServer &pg = PgServer::instance();
    PgBouncer::Options o;
    // The host is the server's socket folder, so PgBouncer reaches the server by Unix socket while
    // clients reach PgBouncer by TCP.
    o.host = pg.socket_dir();
    o.port = pg.port();
    o.user = pg.user();
    o.password = pg.password();
    o.databases = {pg.dbname()};
    o.pool_mode = pool_mode;
    o.pool_size = pool_size;
    return o;
}

}  // namespace dravdb_test
