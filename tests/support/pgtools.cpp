// SPDX-License-Identifier: MIT
// The pieces of the tests' PostgreSQL servers and poolers (interface in
// pgtools.h).
#include "pgtools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace dravdb_test {
namespace {

// The pointers reach into the strings of argv, so argv must outlive the result and stay unchanged
// while it is used. execv takes the null at the end as the end of the list. Both callers build the
// list before they fork, because push_back allocates.
std::vector<char *> c_args(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

// The error_code overload makes a missing or unreadable folder count as a folder without the
// program, where the other overload would throw.
bool has_programs(const fs::path &dir, std::initializer_list<const char *> programs) {
    std::error_code ec;
    for (const char *p : programs)
        if (!fs::is_regular_file(dir / p, ec)) return false;
    return true;
}

// Cuts newlines and spaces at the end only; the line breaks inside a message of several lines
// stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Takes the place of libpq's default notice processor, which prints to stderr.
void quiet_notices(void *, const char *) {}

// The watchdog's shell (see Watchdog): $1 the folder, $2 the signal, then
// the pid files; a line "done" on stdin means the owner cleaned up itself.
constexpr const char *kWatchdogScript =
    "read line\n"
    "[ \"$line\" = done ] && exit 0\n"
    "dir=$1; sig=$2; shift 2\n"
    "for f in \"$@\"; do\n"
    "  pid=$(head -n 1 \"$dir/$f\" 2>/dev/null)\n"
    "  if [ -n \"$pid\" ] && kill -\"$sig\" \"$pid\" 2>/dev/null; then\n"
    "    i=0; while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
    "  fi\n"
    "done\n"
    "rm -rf -- \"$dir\"\n";

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before the return, so nothing reserves the port: another process may take it before the
// caller's server binds it, which is why ServerPrograms::start can try again.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// done() is asked before the clock, so it runs at least once even with a zero timeout, and once
// more after the last sleep. The call may therefore overrun the timeout by about one interval:
// with 50 ms and an interval of 20 ms, a quick done() is asked at about 0, 20, 40 and 60 ms.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
}

// The order matters: the groups and the gid must change while the process is still root, since
// after setuid it has no right to change them. setgroups also drops the supplementary groups
// inherited from root.
bool Identity::become() const { return !active || (setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0); }

std::optional<Identity> unprivileged(const char *name) {
    if (geteuid() != 0) return Identity{};
    const passwd *pw = getpwnam(name);
    if (!pw) return std::nullopt;
    // The ids are copied out because getpwnam returns static storage that a later lookup may
    // overwrite.
    return Identity{true, pw->pw_uid, pw->pw_gid};
}

// A file that cannot be opened reads as "", the same as an empty one. ServerPrograms::start relies
// on this for a log that does not exist before the first start.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string &path, const std::string &text, const Identity &who, bool append) {
    {
        // The inner block closes the stream, and so flushes it, before the owner changes below.
        std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return !who.active || chown(path.c_str(), who.uid, who.gid) == 0;
}

// Two digits per byte, the high half first: the byte 175 (0xAF) gives 175 >> 4 = 10, "a", and 175
// & 15 = 15, "f". Asking for 16 bytes returns 32 characters.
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

std::string make_private_dir(const std::string &prefix, const Identity &who, std::string &error) {
    std::error_code ec;
    std::string base = fs::temp_directory_path(ec).string();
    // A base of 40 bytes with the prefix "dravdb-silent" makes a path of 40 + 1 + 13 + 7 = 61
    // bytes, which leaves room for a socket's file name below the limit.
    if (ec || who.active || base.size() > 40) base = "/tmp";
    std::string tmpl = base + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen letters over the X's in place, so from here on tmpl holds the real
    // name.
    if (!mkdtemp(tmpl.data())) {
        error = "mkdtemp in " + base + ": " + std::strerror(errno);
        return "";
    }
    if (chmod(tmpl.c_str(), 0700) != 0 || (who.active && chown(tmpl.c_str(), who.uid, who.gid) != 0)) {
        // The message is put together before remove_all, whose own system calls may change errno.
        error = "cannot prepare " + tmpl + ": " + std::strerror(errno);
        fs::remove_all(tmpl, ec);
        return "";
    }
    return tmpl;
}

bool Watchdog::start(const std::string &dir, int signal, const std::vector<std::string> &pid_files,
                     std::string &error) {
    int fds[2];
    // Close-on-exec keeps the write end out of the programs this process starts. A server that
    // inherited it would hold the pipe open after this process died, and the shell would never see
    // EOF.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    // With sh -c, the argument after the script becomes $0, so dir is $1 and the signal is $2;
    // after the script's shift 2, only the pid files are left in "$@".
    std::vector<std::string> argv = {"/bin/sh", "-c", kWatchdogScript, "dravdb-watchdog", dir, std::to_string(signal)};
    argv.insert(argv.end(), pid_files.begin(), pid_files.end());
    const std::vector<char *> args = c_args(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        // The descriptors made by dup2 do not carry close-on-exec, so the shell keeps the read end
        // as its stdin while the original pipe descriptors close at execv.
        if (dup2(fds[0], 0) < 0 || devnull < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) _exit(126);
        setsid();
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[0]);
    // On failure pid_ stays as it was, so for a watchdog not started before, finish() returns at
    // once.
    if (pid < 0) {
        close(fds[1]);
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    pid_ = pid;
    fd_ = fds[1];
    owner_ = getpid();
    return true;
}

void Watchdog::finish() {
    // Setting pid_ back to 0 at the end makes a second call harmless, such as the destructor's
    // after an explicit finish().
    if (pid_ <= 0 || getpid() != owner_) return;
    const char done[] = "done\n";
    // Five bytes, without the terminating NUL: the newline completes the shell's read, and it must
    // be sent before the close, because a bare EOF means that the owner died.
    [[maybe_unused]] const ssize_t n = write(fd_, done, sizeof done - 1);
    close(fd_);
    fd_ = -1;
    int status;
    // Reaps the shell so that no zombie stays behind; a wait interrupted by a signal is taken up
    // again.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
}

// Between fork and exec the child makes system calls only: every string
// is ready beforehand.
int run_program(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out_path,
                const Identity &who, std::chrono::seconds timeout) {
    const std::vector<char *> args = c_args(argv);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Makes the child the leader of a group whose id is its own pid, which is what kill(-pid)
        // below addresses.
        setpgid(0, 0);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // Setup failures exit with 126 and a failed execv with 127, as in a shell; the caller gets
        // them as ordinary exit statuses, not as -1.
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        // become() comes last, so the output file is opened and the folder entered with the rights
        // of this process, before they are given up.
        if (chdir(cwd.c_str()) != 0 || !who.become()) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline between
        // its 10 ms sleeps.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            // A negative pid signals the whole process group. The blocking wait that follows reaps
            // the child, which SIGKILL is sure to end.
            kill(-pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Opened for appending, so what the program printed before it was ended is kept for
            // the error message.
            std::ofstream(out_path, std::ios::app) << "\n(ended after " << timeout.count() << " s)\n";
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string find_server_programs(std::initializer_list<const char *> programs) {
    std::error_code ec;
    long best = -1;
    std::string found;
    // With ec, a missing folder gives an empty iteration, and the search goes on with pg_config.
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        char *end = nullptr;
        // Versions are compared as numbers, so 16 beats 9, where a comparison of the names would
        // put "9" last. A name that does not begin with a number leaves end at its start and is
        // passed over.
        const long major = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || !has_programs(entry.path() / "bin", programs)) continue;
        if (major > best) {
            best = major;
            found = (entry.path() / "bin").string();
        }
    }
    if (!found.empty()) return found;
    // Without pg_config the shell's complaint goes to /dev/null and fgets finds no line, so found
    // stays empty and PATH is tried.
    if (FILE *p = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096] = "";
        if (std::fgets(line, sizeof line, p)) {
            std::string dir(line);
            while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
            if (has_programs(dir, programs)) found = dir;
        }
        pclose(p);
        if (!found.empty()) return found;
    }
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && has_programs(dir, programs)) return dir;
    return "";
}

// No port is set here, because ServerPrograms::start gives it on the command line with -p.
// socket_dir goes between single quotes as it is, so it must not contain one.
std::string base_settings(const std::string &socket_dir) {
    return "listen_addresses = '127.0.0.1'\n"
           "unix_socket_directories = '" +
           socket_dir +
           "'\n"
           "fsync = off\n"
           "autovacuum = off\n"
           "shared_buffers = '32MB'\n"
           "password_encryption = 'scram-sha-256'\n"
           "logging_collector = off\n"
           "log_destination = 'stderr'\n"
           "log_line_prefix = '%m [%p] '\n"
           "log_connections = on\n"
           "log_disconnections = on\n";
}

// PostgreSQL applies the first line that matches, so the trust lines of admin must stand above the
// general ones. Replication has a line of its own because "all" as the database does not match
// replication connections. Over TCP admin needs a password like any other role.
std::string access_rules(const std::string &admin, bool replication) {
    return "local all " + admin + " trust\n" + (replication ? "local replication " + admin + " trust\n" : "") +
           "local all all scram-sha-256\n"
           "host all all 127.0.0.1/32 scram-sha-256\n";
}

bool ServerPrograms::set_up(std::initializer_list<const char *> programs, const std::string &prefix,
                            std::string &error) {
    bindir = find_server_programs(programs);
    if (bindir.empty()) {
        std::string names;
        // Joins the names with commas: initdb and pg_ctl read "initdb, pg_ctl".
        for (const char *p : programs) names += (names.empty() ? "" : ", ") + std::string(p);
        error = "no PostgreSQL server programs (" + names +
                ") in /usr/lib/postgresql/*/bin, pg_config --bindir or PATH; install the postgresql package";
        return false;
    }
    // The user is settled before the folder is made, since make_private_dir gives the folder to
    // that user.
    const std::optional<Identity> server_user = unprivileged();
    if (!server_user) {
        error = std::string("running as root, but there is no '") + kServerUser + "' user to run the server as";
        return false;
    }
    who = *server_user;
    dir = make_private_dir(prefix, who, error);
    return !dir.empty();
}

// Needs a successful set_up() first. run_program truncates the output file, so output() shows the
// latest run under that name.
int ServerPrograms::run(const std::string &program, const std::vector<std::string> &args,
                        const std::string &out_name) const {
    std::vector<std::string> argv = {bindir + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir, dir + "/" + out_name, who);
}

// -A trust concerns the pg_hba.conf that initdb generates, which configure() then replaces.
bool ServerPrograms::initdb(const std::string &data, const std::string &admin, std::string &error) const {
    if (run("initdb", {"-D", data, "-U", admin, "-A", "trust", "-E", "UTF8", "--locale=C", "-N"}, "initdb.out") == 0)
        return true;
    error = "initdb failed: " + output("initdb.out");
    return false;
}

bool ServerPrograms::configure(const std::string &data, const std::string &hba, const std::string &settings,
                               std::string &error) const {
    // Runs after initdb(), which creates postgresql.conf. The include is appended at its end, so
    // the settings in dravdb.conf win over earlier lines there.
    if (write_file(data + "/pg_hba.conf", hba, who) && write_file(data + "/dravdb.conf", settings, who) &&
        write_file(data + "/postgresql.conf", "\ninclude 'dravdb.conf'\n", who, true))
        return true;
    error = "cannot write the configuration in " + data;
    return false;
}

bool ServerPrograms::pg_ctl(const std::string &data, const char *action, const char *mode, const std::string &log,
                            const std::string &options) const {
    // pg_ctl stops waiting after 30 s, inside the 60 s that run_program allows, so a slow server
    // normally ends in pg_ctl's own message and not in a kill.
    std::vector<std::string> args = {"-D", data, "-w", "-t", std::to_string(kPgCtlWait.count()), "-s"};
    const bool starts = std::strcmp(action, "start") == 0 || std::strcmp(action, "restart") == 0;
    if (starts && !log.empty()) args.insert(args.end(), {"-l", log});
    if (starts && !options.empty()) args.insert(args.end(), {"-o", options});
    if (mode) args.insert(args.end(), {"-m", mode});
    args.push_back(action);
    return run("pg_ctl", args, "pg_ctl.out") == 0;
}

bool ServerPrograms::start(const std::string &data, const std::string &log, int &port, const std::string &options,
                           bool may_move, std::string &error) const {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A port given by the caller is used for the first try; later tries take a new one. port
        // is a reference, so the caller reads the final choice from it.
        if (port == 0 || attempt > 0) port = free_port();
        if (port == 0) {
            error = "no free TCP port on 127.0.0.1";
            return false;
        }
        // pg_ctl -l appends to the log, so its size before the start marks where this try's lines
        // begin: with 1000 bytes before and 1300 after, since is the last 300. Messages of an
        // earlier run thus cannot pass for a port conflict now.
        const std::size_t log_before = read_file(log).size();
        if (pg_ctl(data, "start", nullptr, log, "-p " + std::to_string(port) + (options.empty() ? "" : " " + options)))
            return true;
        const std::string logged = read_file(log);
        // substr throws when its position lies beyond the end, so the position is capped in case
        // the log has become shorter.
        const std::string since = logged.substr(std::min(log_before, logged.size()));
        const bool taken =
            since.find("could not bind") != std::string::npos || since.find("already in use") != std::string::npos;
        // Another try makes sense only for a port conflict that the caller lets us move away from;
        // any other failure would come back on a new port.
        if (!taken || !may_move) {
            error = "pg_ctl start failed: " + output("pg_ctl.out") + "\nserver log:\n" + since;
            return false;
        }
    }
    error = "the server found no free port";
    return false;
}

PgConnPtr pg_connect(std::initializer_list<std::pair<const char *, std::string>> params) {
    std::vector<const char *> keys, values;
    // Bound by reference, because values keeps pointers into these strings; a copy would leave
    // them dangling after each turn.
    for (const auto &[key, value] : params) {
        if (value.empty()) continue;
        keys.push_back(key);
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 0 turns off the expansion of dbname, so a database name is never read as a
    // connection string.
    PgConnPtr c(PQconnectdbParams(keys.data(), values.data(), 0));
    if (c) PQsetNoticeProcessor(c.get(), quiet_notices, nullptr);
    return c;
}

std::string pg_error(const PGconn *c) { return c ? trimmed(PQerrorMessage(c)) : "no memory"; }

std::string pg_exec(PGconn *c, const std::string &sql, std::string *rows) {
    if (!c || PQstatus(c) != CONNECTION_OK) return "ERROR: " + pg_error(c);
    PGresult *r = PQexec(c, sql.c_str());
    // For a null result PQresultStatus reports PGRES_FATAL_ERROR, so running out of memory also
    // ends in the error branch.
    const ExecStatusType st = PQresultStatus(r);
    std::string error;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        error = "ERROR: " + pg_error(c);
        // Some statuses come without a message, such as that of an empty query; the name of the
        // status then stands in for it.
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

// user and dbname go into the SQL unquoted, so they must be plain identifiers. If the database
// cannot be created, the role remains.
std::string create_login_role(PGconn *admin, const std::string &user, const std::string &password,
                              const std::string &dbname, bool createdb) {
    if (!admin || PQstatus(admin) != CONNECTION_OK) return "ERROR: " + pg_error(admin);
    char *verifier = PQencryptPasswordConn(admin, password.c_str(), user.c_str(), "scram-sha-256");
    if (!verifier) return "PQencryptPasswordConn: " + pg_error(admin);
    // The verifier consists of base64 text with "$", ":" and "-", so it needs no escaping between
    // the quotes.
    const std::string create =
        "CREATE ROLE " + user + " LOGIN" + (createdb ? " CREATEDB" : "") + " PASSWORD '" + verifier + "'";
    PQfreemem(verifier);
    std::string err = pg_exec(admin, create);
    // Sent on its own, because CREATE DATABASE cannot run inside a transaction block, and several
    // statements in one PQexec share one transaction.
    if (err.empty()) err = pg_exec(admin, "CREATE DATABASE " + dbname + " OWNER " + user);
    return err;
}

}  // namespace dravdb_test
