// The throwaway PostgreSQL server of the tests (interface in pgserver.h).
//
// Layout of the temporary folder, which is also the socket folder:
//   data/         the cluster (initdb), with our settings in data/dravdb.conf
//   server.log    everything the server logs (pg_ctl -l)
//   *.out         output of the last initdb / pg_ctl run, for error()
// When the tests run as root, the folder belongs to the "postgres" user and
// every server program runs as that user; root still reaches the socket
// and the log.  A small watchdog shell, started with the server, holds the
// read end of a pipe: when this process ends without tearing the server
// down (a crash, a kill), the pipe reaches EOF and the watchdog stops the
// postmaster (SIGQUIT, an immediate shutdown) and removes the folder.
#include "pgserver.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace dravdb_test {
namespace {

constexpr const char *kAdmin = "dravdb_admin";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    return bool(out);
}

std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    std::string s;
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xFF;
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

bool has_initdb(const fs::path &dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "initdb", ec) && fs::is_regular_file(dir / "pg_ctl", ec);
}

// Debian installs the server programs per major version under
// /usr/lib/postgresql/<major>/bin, outside PATH; take the newest.  Else ask
// pg_config, else look along PATH.
std::string find_bindir() {
    std::error_code ec;
    int best = -1;
    std::string found;
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        char *end = nullptr;
        const long major = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || !has_initdb(entry.path() / "bin")) continue;
        if (major > best) {
            best = static_cast<int>(major);
            found = (entry.path() / "bin").string();
        }
    }
    if (!found.empty()) return found;
    if (FILE *p = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096] = "";
        if (std::fgets(line, sizeof line, p)) {
            std::string dir(line);
            while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
            if (has_initdb(dir)) found = dir;
        }
        pclose(p);
        if (!found.empty()) return found;
    }
    std::stringstream path(env("PATH"));
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty() && has_initdb(dir)) return dir;
    return "";
}


struct Identity {
    bool active = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Runs argv[0] (an absolute path) in cwd, as `who` when active, with
// stdin from /dev/null and stdout and stderr into out_path.  Returns the
// exit status, or -1 when it did not exit normally.  Between fork and exec
// the child makes system calls only: every string is ready beforehand.
int run(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out_path,
        const Identity &who) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (who.active && (setgroups(1, &who.gid) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0))
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The watchdog: waits on its stdin; a line "done" means the owner cleaned
// up itself, EOF without it means the owner died.
constexpr const char *kWatchdogScript =
    "read line\n"
    "[ \"$line\" = done ] && exit 0\n"
    "pid=$(head -n 1 \"$1/data/postmaster.pid\" 2>/dev/null)\n"
    "if [ -n \"$pid\" ] && kill -QUIT \"$pid\" 2>/dev/null; then\n"
    "  i=0; while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
    "fi\n"
    "rm -rf -- \"$1\"\n";

struct PgConnCloser {
    void operator()(PGconn *c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PgConnCloser>;

void quiet_notices(void *, const char *) {}

ConnPtr connect_to(const std::string &host, int port, const std::string &user, const std::string &password,
                   const std::string &dbname) {
    const std::string port_text = std::to_string(port);
    std::vector<const char *> keys = {"host", "user", "dbname"};
    std::vector<const char *> values = {host.c_str(), user.c_str(), dbname.c_str()};
    if (port > 0) {
        keys.push_back("port");
        values.push_back(port_text.c_str());
    }
    if (!password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    ConnPtr c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (c) PQsetNoticeProcessor(c.get(), quiet_notices, nullptr);
    return c;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Runs sql; "" on success, else the error.  Rows go to *rows when given.
std::string exec(PGconn *c, const std::string &sql, std::string *rows = nullptr) {
    if (!c || PQstatus(c) != CONNECTION_OK) return "ERROR: " + trimmed(c ? PQerrorMessage(c) : "no memory");
    PGresult *r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    std::string error;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        error = "ERROR: " + trimmed(PQerrorMessage(c));
        if (error == "ERROR: ") error += PQresStatus(st);
    } else if (rows) {
        rows->clear();
        for (int i = 0; i < PQntuples(r); ++i) {
            if (i) *rows += '\n';
            if (PQnfields(r) > 0) *rows += PQgetvalue(r, i, 0);
        }
    }
    PQclear(r);
    return error;
}

// The file name of the running executable in lower case letters, digits
// and '_'.
std::string identifier_for_this_executable() {
    std::error_code ec;
    std::string name = fs::read_symlink("/proc/self/exe", ec).filename().string();
    if (ec || name.empty()) name = "dravdb_test";
    for (char &c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        c = std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
    }
    return name;
}

}  // namespace

// A port that nobody listens on right now: the kernel picks it for us.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

PgServer &PgServer::instance() {
    static PgServer server;
    return server;
}

PgServer::PgServer() : owner_pid_(getpid()) {
    if (!env("DRAVDB_TEST_PGHOST").empty())
        set_up_external();
    else if (!set_up_managed())
        tear_down();
    if (ok_ && port_ > 0) setenv("PGPORT", std::to_string(port_).c_str(), 1);
}

PgServer::~PgServer() {
    if (getpid() == owner_pid_) tear_down();
}

bool PgServer::set_up_external() {
    managed_ = false;
    socket_dir_ = env("DRAVDB_TEST_PGHOST");
    if (!env("DRAVDB_TEST_PGPORT").empty()) port_ = std::atoi(env("DRAVDB_TEST_PGPORT").c_str());
    if (!env("DRAVDB_TEST_PGUSER").empty()) user_ = env("DRAVDB_TEST_PGUSER");
    password_ = env("DRAVDB_TEST_PGPASSWORD");
    if (!env("DRAVDB_TEST_PGDATABASE").empty()) dbname_ = env("DRAVDB_TEST_PGDATABASE");
    const std::string answer = query("SELECT 1");
    ok_ = answer == "1";
    if (!ok_) {
        error_ = "cannot use the server named by DRAVDB_TEST_PG*: " + answer;
        return false;
    }

    // Test executables that run at the same time (ctest -j) create tables
    // of the same names, so each works in a database of its own, named
    // after the database given and the executable, made when missing.  A
    // database rather than a schema: it needs no connection option, which
    // a pooler in front of the server (PgBouncer) would refuse.
    const std::string own = dbname_ + "_" + identifier_for_this_executable();
    if (!create_database(own)) {
        ok_ = false;
        error_ = "cannot create the database " + own +
                 " on the server named by DRAVDB_TEST_PG* (the role needs CREATEDB)";
        return false;
    }
    dbname_ = own;
    const std::string again = query("SELECT 1");
    ok_ = again == "1";
    if (!ok_) error_ = "cannot use the database " + own + " on the server named by DRAVDB_TEST_PG*: " + again;
    return ok_;
}

bool PgServer::set_up_managed() {
    managed_ = true;
    bindir_ = find_bindir();
    if (bindir_.empty()) {
        error_ = "no PostgreSQL server programs (initdb, pg_ctl) in /usr/lib/postgresql/*/bin, "
                 "pg_config --bindir or PATH; install the postgresql package";
        return false;
    }

    Identity who;
    if (geteuid() == 0) {
        // initdb and postgres refuse to run as root.
        const passwd *pw = getpwnam("postgres");
        if (!pw) {
            error_ = "running as root, but there is no 'postgres' user to run the server as";
            return false;
        }
        run_as_ = "postgres";
        who = {true, pw->pw_uid, pw->pw_gid};
    }

    // A short path: the socket's path must stay below about 100 bytes.
    std::string base = fs::temp_directory_path().string();
    if (who.active || base.size() > 40) base = "/tmp";
    std::string tmpl = base + "/dravdb-pg-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        error_ = "mkdtemp in " + base + ": " + std::strerror(errno);
        return false;
    }
    dir_ = tmpl;
    // Only the owner (and root) may reach the socket: the admin logs in
    // without a password.
    if (chmod(dir_.c_str(), 0700) != 0 || (who.active && chown(dir_.c_str(), who.uid, who.gid) != 0)) {
        error_ = "cannot prepare " + dir_ + ": " + std::strerror(errno);
        return false;
    }
    socket_dir_ = dir_;
    admin_ = kAdmin;

    // The watchdog, before anything runs that it may have to clean up.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    const std::vector<std::string> wd_argv = {"/bin/sh", "-c", kWatchdogScript, "dravdb-pg-watchdog", dir_};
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

    const std::string data = dir_ + "/data";
    const std::string out = dir_ + "/initdb.out";
    if (run({bindir_ + "/initdb", "-D", data, "-U", kAdmin, "-A", "trust", "-E", "UTF8", "--locale=C", "-N"}, dir_,
            out, who) != 0) {
        error_ = "initdb failed: " + read_file(out);
        return false;
    }

    // The admin may use the socket without a password; every other role,
    // the test role among them, must give its password, over the socket
    // and over TCP.
    if (!write_file(data + "/pg_hba.conf", std::string("local all ") + kAdmin +
                                               " trust\n"
                                               "local all all scram-sha-256\n"
                                               "host all all 127.0.0.1/32 scram-sha-256\n") ||
        !write_file(data + "/postgresql.conf", "\ninclude 'dravdb.conf'\n", true)) {
        error_ = "cannot write the configuration in " + data;
        return false;
    }

    // Another process may take the port between our probe and the
    // server's bind; then try another one.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
        port_ = free_port();
        if (port_ == 0) {
            error_ = "no free TCP port on 127.0.0.1";
            return false;
        }
        const std::string conf = "listen_addresses = '127.0.0.1'\n"
                                 "port = " + std::to_string(port_) + "\n"
                                 "unix_socket_directories = '" + dir_ + "'\n"
                                 "fsync = off\n"
                                 "synchronous_commit = off\n"
                                 "full_page_writes = off\n"
                                 "autovacuum = off\n"
                                 "shared_buffers = 32MB\n"
                                 "password_encryption = 'scram-sha-256'\n"
                                 "logging_collector = off\n"
                                 "log_destination = 'stderr'\n"
                                 "log_line_prefix = '%m [%p] '\n"
                                 "log_statement = 'all'\n"
                                 "log_connections = on\n"
                                 "log_disconnections = on\n";
        if (!write_file(data + "/dravdb.conf", conf)) {
            error_ = "cannot write " + data + "/dravdb.conf";
            return false;
        }
        if (start()) break;
        const std::string log = server_log();
        if (log.find("could not bind") == std::string::npos && log.find("already in use") == std::string::npos) {
            error_ = "pg_ctl start failed: " + read_file(dir_ + "/pg_ctl.out") + "\nserver log:\n" + log;
            return false;
        }
    }
    if (!running_) {
        error_ = "the server found no free port: " + server_log();
        return false;
    }

    // The role's password goes to the server only as a SCRAM verifier, so
    // it shows in no statement log.
    ConnPtr admin = connect_to(dir_, port_, kAdmin, "", "postgres");
    if (!admin || PQstatus(admin.get()) != CONNECTION_OK) {
        error_ = "cannot connect as the admin: " + trimmed(admin ? PQerrorMessage(admin.get()) : "no memory");
        return false;
    }
    password_ = random_hex(16);
    char *verifier = PQencryptPasswordConn(admin.get(), password_.c_str(), user_.c_str(), "scram-sha-256");
    if (!verifier) {
        error_ = "PQencryptPasswordConn: " + trimmed(PQerrorMessage(admin.get()));
        return false;
    }
    std::string err = exec(admin.get(), "CREATE ROLE " + user_ + " LOGIN CREATEDB PASSWORD '" + verifier + "'");
    PQfreemem(verifier);
    if (err.empty()) err = exec(admin.get(), "CREATE DATABASE " + dbname_ + " OWNER " + user_);
    if (!err.empty()) {
        error_ = "cannot create the test role and database: " + err;
        return false;
    }
    ok_ = true;
    return true;
}

bool PgServer::pg_ctl(const char *action, const char *mode) {
    if (!managed_ || dir_.empty()) return false;
    Identity who;
    if (!run_as_.empty()) {
        const passwd *pw = getpwnam(run_as_.c_str());
        if (!pw) return false;
        who = {true, pw->pw_uid, pw->pw_gid};
    }
    std::vector<std::string> argv = {bindir_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                                     "-w", "-t", "60", "-s"};
    if (mode) {
        argv.push_back("-m");
        argv.push_back(mode);
    }
    argv.push_back(action);
    return run(argv, dir_, dir_ + "/pg_ctl.out", who) == 0;
}

bool PgServer::stop() {
    if (!managed_ || !running_) return false;
    if (!pg_ctl("stop", "fast")) return false;
    running_ = false;
    return true;
}

bool PgServer::start() {
    if (!managed_ || running_) return false;
    running_ = pg_ctl("start", nullptr);
    return running_;
}

bool PgServer::restart() {
    if (!managed_) return false;
    if (!running_) return start();
    running_ = pg_ctl("restart", "fast");
    return running_;
}

void PgServer::tear_down() {
    if (!managed_) return;
    if (running_) pg_ctl("stop", "immediate");
    running_ = false;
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

std::string PgServer::query(const std::string &sql) {
    ConnPtr c = connect_to(socket_dir_, port_, user_, password_, dbname_);
    std::string rows;
    const std::string err = exec(c.get(), sql, &rows);
    return err.empty() ? rows : err;
}

bool PgServer::create_database(const std::string &name) {
    // Managed: the admin creates it for the test role.  External: the test
    // role needs CREATEDB.
    ConnPtr c = managed_ ? connect_to(socket_dir_, port_, admin_, "", "postgres")
                         : connect_to(socket_dir_, port_, user_, password_, dbname_);
    if (!c || PQstatus(c.get()) != CONNECTION_OK) return false;
    char *literal = PQescapeLiteral(c.get(), name.c_str(), name.size());
    char *ident = PQescapeIdentifier(c.get(), name.c_str(), name.size());
    std::string rows;
    std::string err = literal && ident
                          ? exec(c.get(), std::string("SELECT 1 FROM pg_database WHERE datname = ") + literal, &rows)
                          : "ERROR: no memory";
    if (err.empty() && rows.empty())
        err = exec(c.get(), std::string("CREATE DATABASE ") + ident + (managed_ ? " OWNER " + user_ : ""));
    PQfreemem(literal);
    PQfreemem(ident);
    return err.empty();
}

std::string PgServer::server_log() const { return managed_ && !dir_.empty() ? read_file(dir_ + "/server.log") : ""; }

}  // namespace dravdb_test
