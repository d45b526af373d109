// A PgBouncer in front of the test server, for the tests of what works
// through a pooler.  It listens on a free loopback port, with its
// configuration, password file and log in a folder of its own, and runs as
// an unprivileged user when the tests run as root (it refuses to run as
// root).  Stopped and removed with the object; it also ends when the test
// process ends, however that ends.
#pragma once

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
#include <string>
#include <thread>

#include "pgserver.h"

namespace pgtest {

// Failures are reported through error() and not thrown, so a test must check it first: when it is
// empty, the pooler has accepted a connection on port().
class PgBouncer {
public:
    static constexpr const char *kProgram = "/usr/sbin/pgbouncer";

    PgBouncer(const std::string &pool_mode, int pool_size) {
        if (access(kProgram, X_OK) != 0) {
            error_ = std::string(kProgram) + " is not installed (Debian package pgbouncer)";
            return;
        }
        // A writable array, since mkdtemp puts the real name in place of the X's. dir_ is set only
        // on success and tells the destructor whether there is a folder to remove.
        char tmpl[] = "/tmp/dravdb-bouncer-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        dir_ = tmpl;
        if (geteuid() == 0) {
            const passwd *pw = getpwnam("postgres");
            if (!pw) pw = getpwnam("nobody");
            if (pw) {
                // The ids are copied because getpwnam returns storage that a later call may
                // overwrite.
                uid_ = pw->pw_uid;
                gid_ = pw->pw_gid;
                drop_ = true;
            }
        }
        auto &pg = dravdb_test::PgServer::instance();
        // The temporary stream closes at the end of the statement, so the file is fully written
        // before it is handed over and read.
        std::ofstream(dir_ + "/userlist.txt") << '"' << pg.user() << "\" \"" << pg.password() << "\"\n";
        // The folder changes hands too: mkdtemp opens it to its creator alone, and the pooler
        // writes its log and pid file there.
        if (!own(dir_) || !own(dir_ + "/userlist.txt")) return;
        // Another process may take the free port before the pooler binds
        // it; then the next attempt takes another.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Drops the message of a failed attempt, so that a later success leaves error() empty.
            error_.clear();
            if (start(pool_mode, pool_size)) return;
        }
    }
    ~PgBouncer() {
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            int status;
            // Waits up to 200 times 10 ms, about 2 seconds. Once the child is reaped, the waitpid
            // below returns -1 and not 0, so no SIGKILL goes to a process id that is no longer
            // ours.
            for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        if (!dir_.empty()) {
            std::error_code ec;
            // The error_code form does not throw on a file system error, as a destructor requires.
            std::filesystem::remove_all(dir_, ec);
        }
    }
    // A copy would stop the same process and delete the same folder a second time.
    PgBouncer(const PgBouncer &) = delete;
    PgBouncer &operator=(const PgBouncer &) = delete;

    const std::string &error() const { return error_; }
    int port() const { return port_; }
    // Gives an empty string when the log cannot be opened, for instance before the pooler has
    // created it.
    std::string log() const {
        std::ifstream in(dir_ + "/pgbouncer.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    bool own(const std::string &path) {
        if (drop_ && chown(path.c_str(), uid_, gid_) != 0) {
            error_ = "chown " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // A completed TCP connect is the whole probe. It shows that the port listens, not that a login
    // or the server behind it works.
    static bool accepts(int port) {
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

    bool start(const std::string &pool_mode, int pool_size) {
        auto &pg = dravdb_test::PgServer::instance();
        // Each attempt picks a new port, so the configuration is written afresh.
        port_ = dravdb_test::free_port();
        const std::string ini = dir_ + "/pgbouncer.ini";
        std::ofstream(ini) << "[databases]\n"
                           << pg.dbname() << " = host=" << pg.socket_dir() << " port=" << pg.port()
                           << " dbname=" << pg.dbname() << "\n"
                           << "[pgbouncer]\n"
                           << "listen_addr = 127.0.0.1\n"
                           << "listen_port = " << port_ << "\n"
                           << "unix_socket_dir =\n"
                           << "auth_type = scram-sha-256\n"
                           << "auth_file = " << dir_ << "/userlist.txt\n"
                           << "pool_mode = " << pool_mode << "\n"
                           << "default_pool_size = " << pool_size << "\n"
                           << "max_client_conn = 20\n"
                           << "logfile = " << dir_ << "/pgbouncer.log\n"
                           << "pidfile = " << dir_ << "/pgbouncer.pid\n";
        if (!own(ini)) return false;
        // Taken before the fork: if the parent dies before prctl runs, no death signal would come,
        // but getppid then differs and the child exits.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
            // Groups go first, since after setuid the process may no longer change them.
            if (drop_ && (setgroups(1, &gid_) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) _exit(126);
            // Set after the change of user, which clears it.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(126);
            execl(kProgram, kProgram, ini.c_str(), static_cast<char *>(nullptr));
            // _exit skips the exit handlers and buffered output that the child copied from the
            // test process.
            _exit(127);
        }
        // Polls for about 5 seconds (200 times 25 ms), and not at all if fork failed.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (accepts(port_)) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        error_ = "pgbouncer did not start: " + log();
        // Still running but not listening: it is ended and reaped, so a further attempt leaves no
        // stray process.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return false;
    }

    std::string dir_, error_;
    int port_ = 0;
    // Positive only while there is a child to reap. The checks for > 0 matter, because kill with
    // -1 would signal every process it may reach.
    pid_t pid_ = -1;
    bool drop_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace pgtest
