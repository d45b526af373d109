/*
 * Runs one pgbouncer process as a child of the test program. The constructor prepares a private
 * folder and the password file, then makes start() attempts, each of which picks a port, writes
 * the configuration, forks and polls until the port answers. Failures throw nothing: they leave a
 * text in error_, which callers have to look at before using the port. The folder, port and pid
 * are shared by the methods, and a positive pid_ means a child that has not been reaped yet, which
 * reconfigure() and the destructor rely on.
 */
#include "bouncer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pgcluster.h"
#include "pgserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace failover {
namespace {

constexpr const char *kPgBouncer = "/usr/sbin/pgbouncer";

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

struct Identity {
    bool active = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// An inactive result means "stay as we are": either the process is not root, so it could not
// switch, or there is no such account. Callers test active before using the ids, whose default 0
// would be root.
Identity unprivileged() {
    if (geteuid() != 0) return {};
    const passwd *pw = getpwnam("postgres");
    if (!pw) return {};
    return {true, pw->pw_uid, pw->pw_gid};
}

}  // namespace

Bouncer::Bouncer(const Config &config) {
    if (access(kPgBouncer, X_OK) != 0) {
        error_ = std::string(kPgBouncer) + " is not installed (Debian package pgbouncer)";
        return;
    }
    const auto &pair = dravdb_test::PgCluster::instance();
    std::string tmpl = pair.socket_dir() + "/bouncer-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Set only once the folder exists, because the destructor deletes whatever dir_ names. Later
    // early returns still get their cleanup that way.
    dir_ = tmpl;
    const Identity who = unprivileged();
    const std::string users = dir_ + "/userlist.txt";
    std::ofstream(users) << '"' << pair.user() << "\" \"" << pair.password() << "\"\n";
    // mkdtemp makes the folder accessible to its owner alone, so the child could not enter it
    // after giving up root unless ownership moves too.
    if (who.active && (chown(dir_.c_str(), who.uid, who.gid) != 0 || chown(users.c_str(), who.uid, who.gid) != 0)) {
        error_ = "chown " + dir_ + ": " + std::strerror(errno);
        return;
    }
    // Another process may take the free port before the pooler binds it;
    // then the next attempt takes another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Drops the text of the previous attempt, so a success on a later one leaves error_ empty.
        error_.clear();
        if (start(config)) return;
    }
}

Bouncer::~Bouncer() {
    if (pid_ > 0) {
        kill(pid_, SIGINT);
        int status;
        // Polls for up to about 2 s (200 times 10 ms). If the child is reaped here, the next
        // waitpid returns -1 rather than 0, and the SIGKILL branch is skipped.
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string Bouncer::log() const {
    std::ifstream in(dir_ + "/pgbouncer.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Bouncer::write_ini(const Config &config) {
    const auto &pair = dravdb_test::PgCluster::instance();
    const std::string ini = dir_ + "/pgbouncer.ini";
    // With server_port 5433 and a database named t, the default line is "t = host=<socket folder>
    // port=5433 dbname=t". Text given by the caller must end in a newline, as the next section
    // header follows it directly.
    const std::string databases = config.databases.empty() ? pair.dbname() + " = host=" + pair.socket_dir() +
                                                                 " port=" + std::to_string(config.server_port) +
                                                                 " dbname=" + pair.dbname() + "\n"
                                                           : config.databases;
    std::ofstream(ini, std::ios::trunc) << "[databases]\n"
                                        << databases << "[pgbouncer]\n"
                                        << "listen_addr = 127.0.0.1\n"
                                        << "listen_port = " << port_ << "\n"
                                        << "unix_socket_dir =\n"
                                        << "auth_type = scram-sha-256\n"
                                        << "auth_file = " << dir_ << "/userlist.txt\n"
                                        << "pool_mode = " << config.pool_mode << "\n"
                                        << "default_pool_size = 4\n"
                                        << "max_client_conn = 50\n"
                                        << "logfile = " << dir_ << "/pgbouncer.log\n"
                                        << "pidfile = " << dir_ << "/pgbouncer.pid\n"
                                        << config.extra;
    const Identity who = unprivileged();
    if (who.active && chown(ini.c_str(), who.uid, who.gid) != 0) {
        error_ = "chown " + ini + " failed";
        return false;
    }
    return true;
}

bool Bouncer::reconfigure(const Config &config) {
    if (pid_ <= 0 || !write_ini(config)) return false;
    const auto reloads = [this] {
        std::size_t n = 0;
        const std::string text = log();
        for (std::size_t at = 0; (at = text.find("got SIGHUP", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // The log keeps the lines of earlier reloads, so the count is taken before the signal and only
    // a higher one ends the wait.
    const std::size_t before = reloads();
    if (kill(pid_, SIGHUP) != 0) return false;
    return dravdb_test::PgCluster::wait_until([&] { return reloads() > before; }, 5s, 5ms);
}

bool Bouncer::start(const Config &config) {
    const Identity who = unprivileged();
    port_ = dravdb_test::free_port();
    if (!write_ini(config)) return false;
    const std::string ini = dir_ + "/pgbouncer.ini";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
        // Groups go first: once setuid has dropped root, the process may no longer change them.
        if (who.active && (setgroups(1, &who.gid) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) _exit(126);
        // Ends with the test process, however that ends (set after the
        // change of user, which clears it).
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
        execl(kPgBouncer, kPgBouncer, ini.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
        if (accepts(port_)) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so its pid must not be signalled or waited for again;
            // this also ends the polling early instead of after about 5 s.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(25ms);
    }
    error_ = "pgbouncer did not start: " + log();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    return false;
}

}  // namespace failover
