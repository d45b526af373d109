// SPDX-License-Identifier: MIT
// The tests' Patroni cluster (interface in patroni.h).
//
// Layout of the temporary folder, which is also the socket folder of all
// three nodes (their sockets differ by port):
//   etcd/, etcd.log, etcd.pid   the etcd member: its data, its log, its pid
//   dravdb.conf                 the settings of every test server
//                               (pgtools.h), which the postgresql.conf that
//                               Patroni writes includes before its own
//   node0/, node1/, node2/      one node each: patroni.yml, patroni.log
//                               (Patroni's log and its PostgreSQL's),
//                               patroni.pid, pgpass (Patroni's) and data/
// When the tests run as root the folder belongs to "postgres", and etcd,
// Patroni and every server program run as that user.  The watchdog
// (pgtools.h) sends SIGKILL to each Patroni first, so that none starts its
// PostgreSQL again, then to each postmaster and to etcd, and removes the
// folder.
#include "patroni.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace dravdb_test {
namespace {

// Debian's packages patroni and etcd-server.
constexpr const char *kPatroni = "/usr/bin/patroni";
// The path is absolute because execve() searches no PATH; start_once() tests both programs with
// X_OK before it makes anything.
constexpr const char *kEtcd = "/usr/bin/etcd";

// What every node runs with, whoever leads: Patroni keeps these in etcd
// (bootstrap.dcs), as settings that must agree across a cluster go.
// pg_rewind needs wal_log_hints and full_page_writes; one-megabyte WAL
// segments (initdb) and a small min_wal_size keep the data folders small,
// which pg_rewind syncs and pg_basebackup copies; a standby whose primary
// went away looks for the new one every 200 ms.
constexpr const char *kClusterParameters = "        wal_level: replica\n"
                                           "        hot_standby: 'on'\n"
                                           "        wal_log_hints: 'on'\n"
                                           "        full_page_writes: 'on'\n"
                                           "        max_connections: 100\n"
                                           "        max_wal_senders: 10\n"
                                           "        max_replication_slots: 10\n"
                                           "        min_wal_size: 4MB\n"
                                           "        max_wal_size: 64MB\n"
                                           "        wal_keep_size: 16MB\n"
                                           "        wal_retrieve_retry_interval: 200ms\n"
                                           "        wal_receiver_status_interval: 1s\n";

// How long one call of the REST API (or of etcd's) may take: Patroni
// answers from memory or with one query of its PostgreSQL.
constexpr auto kRestTimeout = 3s;

// A daemon's whole environment: nothing of the tests' (PG*, ETCD_*,
// PATRONI_*, a Python of PATH's) reaches it.
std::vector<std::string> daemon_environment(const std::string &home) {
    // spawn() hands this list to execve() as it stands, so a variable that a daemon needs must be
    // added here. Without PYTHONUNBUFFERED, Python could hold output back, and a Patroni killed
    // with SIGKILL would take its last lines with it, which log_tails() is there to show.
    return {"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "PYTHONUNBUFFERED=1"};
}

// The pointers lead into the caller's strings, so that vector must outlive the result and stay
// unchanged meanwhile. The closing null is how execve() finds the end of the list.
std::vector<char *> c_strings(const std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (const auto &s : strings) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts argv[0] (an absolute path) as who in a process group of its own
// (a ^C to the tests leaves it to its owner), in folder cwd, with env as
// its whole environment, stdin from /dev/null and stdout and stderr
// appended to log_path.  Its pid, or -1.  Between fork and exec the child
// makes system calls only: every string is ready beforehand.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd,
            const std::string &log_path, const Identity &who) {
    const std::vector<char *> args = c_strings(argv);
    const std::vector<char *> envp = c_strings(env);
    const pid_t pid = fork();
    if (pid == 0) {
        // The group's id becomes the child's own pid, which is what lets kill_patroni() signal the
        // whole group through the negated pid.
        setpgid(0, 0);
        // The log is opened before who.become(), with the rights of the test process; the
        // descriptor stays valid after the change of user. O_APPEND keeps what an earlier run of
        // the same node wrote, since a restarted Patroni gets the same file.
        const int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = open("/dev/null", O_RDONLY);
        // A child that cannot be set up ends with 126, one whose program cannot be executed with
        // 127. The parent learns of neither here: spawn() has returned a pid by then, and alive()
        // later finds the process gone. _exit() keeps the child from running the tests' exit
        // handlers and static destructors.
        if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
        // When become() reports failure the child ends, rather than run the daemon as the wrong
        // user.
        if (chdir(cwd.c_str()) != 0 || !who.become()) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Waits for a child that has been sent SIGKILL.
void reap(pid_t pid) {
    int status;
    // A signal may interrupt the wait, which then starts again. Another error, such as ECHILD,
    // ends the loop as well, for then there is no child left to wait for.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Closes the descriptor on whichever return http() takes. A copy would close the same number a
// second time, so it stays a local that is not passed on.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Status 0 also stands for a refused or broken connection and for an answer that is not HTTP, so
// callers need just one comparison with the status they want.
struct HttpReply {
    int status = 0;  // 0: no answer in time
    std::string body;
};

// One HTTP/1.0 request to 127.0.0.1:port, bounded by timeout as a whole
// (a stopped server accepts the connection and never answers).
HttpReply http(int port, const std::string &method, const std::string &path, const std::string &body,
               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Non-blocking, so that the waiting happens in poll() under the deadline and not in connect(),
    // send() or recv(). Close-on-exec keeps the socket out of the daemons that spawn() starts.
    Fd s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return {};
    // Waits for the socket until the common deadline. The time left is worked out afresh in each
    // round, so an interrupted poll() does not lengthen the wait; less than a millisecond counts
    // as none. True may also mean an error or a hang-up on the socket, which the system call that
    // follows then reports.
    const auto ready = [&](short events) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{s.fd, events, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        // A connection in progress becomes writable when it is decided, for better or worse: a
        // refused one does too. SO_ERROR tells which, so POLLOUT alone must not be taken for
        // success.
        if (errno != EINPROGRESS || !ready(POLLOUT) || getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0)
            return {};
    }
    // HTTP/1.0 with "Connection: close" makes the server end the connection after its answer. The
    // reading loop below relies on that: it takes end of stream as end of body and needs neither
    // chunked encoding nor the answer's Content-Length.
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        // send() may take just a part, hence the offset. MSG_NOSIGNAL turns a write to a closed
        // connection into an EPIPE error, where SIGPIPE would end the test process.
        const ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!ready(POLLOUT)) return {};
        } else return {};
    }
    std::string response;
    char buf[4096];
    for (;;) {
        // 0 bytes is the regular end of the answer. Running out of time or a reset discards what
        // has come so far, so that no caller parses half a document.
        const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) response.append(buf, static_cast<std::size_t>(n));
        else if (n == 0) break;
        else if (errno == EAGAIN || errno == EINTR) {
            if (!ready(POLLIN)) return {};
        } else return {};
    }
    HttpReply reply;
    // "HTTP/1.0 200" is 12 characters, the shortest text that holds a whole status code. The code
    // is read after the first space, and atoi() stops at the blank or line end behind it.
    if (response.rfind("HTTP/", 0) != 0 || response.size() < 12) return reply;
    reply.status = std::atoi(response.c_str() + response.find(' ') + 1);
    // An answer without the blank line that ends its headers keeps its status and gets an empty
    // body.
    const std::size_t head_end = response.find("\r\n\r\n");
    if (head_end != std::string::npos) reply.body = response.substr(head_end + 4);
    return reply;
}

// Just enough JSON for Patroni's answers.  A string keeps its escapes
// decoded except \uXXXX, which reads as '?': names and states are ASCII.
struct Json {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
    Kind kind = Kind::kNull;
    std::string text;                                  // a string's value; a number or literal as written
    std::vector<Json> items;                           // an array's values
    std::vector<std::pair<std::string, Json>> fields;  // an object's members, in order

    // Of duplicate keys the first one counts. A value that is not an object has no fields and so
    // gives null, which spares callers a check of the kind. The pointer leads into this value and
    // is good only as long as it lives.
    const Json *get(std::string_view key) const {
        for (const auto &[k, v] : fields)
            if (k == key) return &v;
        return nullptr;
    }
};

// A recursive descent over s_, where at_ is the first character not yet read. The methods return
// false on a mismatch without putting at_ back, save for next_is() and word(), so a failed reader
// is of no further use. The text is viewed, not copied, and must outlive the reader; the Json it
// yields owns its strings.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : s_(text) {}

    // The value the whole text is, or nullopt when it is not JSON.
    std::optional<Json> document() {
        Json v;
        if (!value(v, 0)) return std::nullopt;
        // White space after the value, such as a final newline, is allowed; anything else there
        // makes the whole text invalid.
        skip();
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    // Steps over white space, then takes c if it is next. On a mismatch c's place is left unread,
    // so the caller can try another character: value() asks for a comma first and for the closing
    // bracket after it.
    bool next_is(char c) {
        skip();
        if (at_ >= s_.size() || s_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Compares the beginning of the rest, not a whole word: of "nullx" it takes "null" and leaves
    // "x", on which the caller then fails because neither a comma, a bracket nor the end follows.
    // On a mismatch at_ stays where it was.
    bool word(std::string_view w) {
        if (s_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    // Reads an opening quote, then characters up to the closing one. Text that ends before that,
    // also right after a backslash, is an error.
    bool string(std::string &out) {
        if (!next_is('"')) return false;
        while (at_ < s_.size()) {
            const char c = s_[at_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u':
                // The four characters are stepped over without a look at whether they are hex
                // digits. A character written as a surrogate pair takes two escapes and therefore
                // gives two question marks.
                if (s_.size() - at_ < 4) return false;
                at_ += 4;
                out += '?';
                break;
            // The escaped quote, backslash and slash stand for themselves; an unknown escape is
            // read the same way instead of being refused.
            default: out += e; break;
            }
        }
        return false;
    }
    bool value(Json &v, int depth) {
        // Bounds the recursion, and with it the stack that an answer can use. The outermost value
        // has depth 0, so 33 levels are read and the next one makes the document invalid.
        if (depth > 32) return false;
        skip();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            v.kind = object ? Json::Kind::kObject : Json::Kind::kArray;
            ++at_;
            // The empty array or object is settled here, ahead of the loop, so that inside the
            // loop a value must follow: "[1,]" fails, because after the comma the bracket is
            // neither a string, a word nor a number.
            if (next_is(object ? '}' : ']')) return true;
            for (;;) {
                std::string key;
                // For an array the first operand is false and no key is read; key then stays empty
                // and unused.
                if (object && (!string(key) || !next_is(':'))) return false;
                Json item;
                if (!value(item, depth + 1)) return false;
                if (object) v.fields.emplace_back(std::move(key), std::move(item));
                else v.items.push_back(std::move(item));
                if (next_is(',')) continue;
                return next_is(object ? '}' : ']');
            }
        }
        if (c == '"') {
            v.kind = Json::Kind::kString;
            return string(v.text);
        }
        for (const std::string_view w : {"true", "false", "null"})
            if (word(w)) {
                v.kind = w == "null" ? Json::Kind::kNull : Json::Kind::kBool;
                v.text = w;
                return true;
            }
        // Takes the longest run of characters that a number may consist of, without checking their
        // order; number_field() later reads as much of it as atoll() understands. The test for
        // '\0' is needed because strchr() also finds the terminator of its own string.
        const std::size_t from = at_;
        while (at_ < s_.size() && std::strchr("+-.0123456789eE", s_[at_]) && s_[at_] != '\0') ++at_;
        v.kind = Json::Kind::kNumber;
        v.text = s_.substr(from, at_ - from);
        // No character taken means that no kind of value begins here, and the document is refused.
        return at_ > from;
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

// A missing field and one of another kind both read as "", which equals none of the roles and
// states that the callers compare with.
std::string string_field(const Json &object, std::string_view key) {
    const Json *v = object.get(key);
    return v && v->kind == Json::Kind::kString ? v->text : "";
}

// A number field, or fallback when it is missing or not a number ("lag":
// "unknown").
long long number_field(const Json &object, std::string_view key, long long fallback) {
    const Json *v = object.get(key);
    return v && v->kind == Json::Kind::kNumber ? std::atoll(v->text.c_str()) : fallback;
}

// Walks back from the end, one newline for each line wanted. For "a\nb\nc\n" and 2 lines: at
// starts at 5, the final newline, goes to 3 and then to 1, and the text from 2 on, "b\nc\n", is
// returned. A text with fewer lines comes back whole.
std::string last_lines(const std::string &text, std::size_t lines) {
    std::size_t at = text.size();
    // The final newline ends the last line; counted as a separator it would use up one of the
    // lines for an empty one.
    if (at > 0 && text[at - 1] == '\n') --at;
    for (std::size_t n = 0; n < lines && at > 0; ++n) {
        const std::size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) return text;
        at = nl;
    }
    return text.substr(at == 0 ? 0 : at + 1);
}

// The last lines of a log that report a failure (Patroni's ERROR and
// CRITICAL, a Python exception, PostgreSQL's FATAL and PANIC, etcd's
// errors), which the plain tail of a busy log may have scrolled past.
std::string failure_lines(const std::string &text, std::size_t lines) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        for (const char *mark : {" ERROR: ", " CRITICAL: ", "Exception",
                                 "Error: ", " FATAL: ", " PANIC: ", "\"level\":\"error\"", "\"level\":\"fatal\""})
            if (line.find(mark) != std::string::npos) {
                found.push_back(line);
                // A line that carries two marks is listed once.
                break;
            }
    std::string out;
    // Starts so that the last lines remain: 12 found and 10 wanted gives i = 2. The comparison
    // comes before the subtraction because the unsigned difference would wrap around when fewer
    // were found.
    for (std::size_t i = found.size() > lines ? found.size() - lines : 0; i < found.size(); ++i) out += found[i] + "\n";
    return out;
}

// Empty lines are dropped, so an empty query result gives an empty list and not one empty name.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

PatroniCluster &PatroniCluster::instance() {
    static PatroniCluster cluster;
    // The start runs once, in the first call, as the initialiser of a static. When it fails, later
    // calls return the same cluster with ok_ false and the reason in error_, and do not spend the
    // waiting time again.
    static const bool started = cluster.start(false);
    static_cast<void>(started);
    return cluster;
}

PatroniCluster::PatroniCluster() : owner_pid_(getpid()) {}

PatroniCluster::~PatroniCluster() {
    // A child that a test forks inherits this object and, if it exits in the ordinary way, runs
    // this destructor too. Without the comparison it would stop the cluster under its parent.
    if (getpid() == owner_pid_) tear_down();
}

// Returns false so that a caller can fail in one statement. It reads the logs from the folder, so
// it must run before tear_down() removes them. With the logs in error_, start_once() can also
// search it for the daemons' own messages.
bool PatroniCluster::fail(const std::string &why) {
    error_ = why + "\n" + log_tails();
    return false;
}

// Begins from nothing, also when a cluster is running. A port that was free when picked can be
// taken before the daemon binds it, so that one kind of failure is worth another attempt with new
// ports, three in all. start_time_ includes the attempts that failed.
bool PatroniCluster::start(bool synchronous) {
    tear_down();
    const auto began = Clock::now();
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool port_taken = false;
        if (start_once(synchronous, port_taken)) {
            start_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
            ok_ = true;
            return true;
        }
        // The reason is kept across the teardown and put back, so that callers read why the start
        // failed, whatever happens while cleaning up.
        const std::string why = error_;
        tear_down();
        error_ = why;
        if (!port_taken) break;
    }
    return false;
}

// Builds the cluster in the order in which its parts need each other: programs and folder,
// watchdog, settings, etcd, the Patronis, then the test role. On failure it leaves behind what
// already runs, and start() clears it away. port_taken is set just for the failure that new ports
// may cure.
bool PatroniCluster::start_once(bool synchronous, bool &port_taken) {
    for (const char *program : {kPatroni, kEtcd})
        if (access(program, X_OK) != 0) {
            error_ =
                std::string(program) +
                " is not installed (Debian packages patroni and etcd-server; scripts/install-deps.sh installs them)";
            return false;
        }
    // set_up() provides dir, who and bindir in programs_, which the rest of the start uses;
    // nothing before this line may rely on them.
    if (!programs_.set_up({"initdb", "pg_ctl", "postgres", "pg_basebackup", "pg_rewind", "pg_controldata"}, "dravdb-ha",
                          error_))
        return false;
    dir_ = programs_.dir;
    std::vector<std::string> pid_files;
    for (int i = 0; i < kNodes; ++i) {
        pid_files.push_back("node" + std::to_string(i) + "/patroni.pid");
        patroni_[i].pid_file = dir_ + "/" + pid_files.back();
    }
    // PostgreSQL writes these files itself, whereas the Patroni and etcd ones come from launched()
    // and are emptied by ended().
    for (int i = 0; i < kNodes; ++i) pid_files.push_back("node" + std::to_string(i) + "/data/postmaster.pid");
    pid_files.push_back("etcd.pid");
    etcd_.pid_file = dir_ + "/etcd.pid";
    // The watchdog runs before the first daemon is started, so that a test process that dies
    // during the start is covered too.
    if (!watchdog_.start(dir_, SIGKILL, pid_files, error_)) return false;

    // These are new for each attempt. The passwords go into the YAML, the conninfo and the URI
    // without escaping, so random_hex() must yield nothing that has a meaning in one of them.
    scope_ = "dravdb-" + random_hex(4);
    password_ = random_hex(16);
    admin_password_ = random_hex(16);
    replicator_password_ = random_hex(16);
    // Must come before write_configuration(), which writes the mode into bootstrap.dcs from this
    // member.
    synchronous_ = synchronous;
    if (!pick_ports()) {
        error_ = "no free TCP ports on 127.0.0.1";
        return false;
    }
    const bool started = write_configuration() && start_etcd();
    for (int i = 0; started && i < kNodes; ++i)
        if (!start_patroni(i)) return false;
    if (!started) {
        // The message to look for is the daemon's own: fail() appended the end of its log to
        // error_.
        port_taken = error_.find("already in use") != std::string::npos;
        return false;
    }

    // One node bootstraps, the others wait for it and clone it.  A Patroni
    // that exits (a bad setting, a port taken) ends the wait at once.
    int exited = -1;
    int leads = -1;
    const bool up = wait_until(
        [&] {
            for (int i = 0; i < kNodes; ++i)
                if (!alive(patroni_[i])) exited = i;
            // True ends the wait early and does not mean success here; the chain of conditions
            // after the wait finds out which of the outcomes it was.
            if (exited >= 0 || !alive(etcd_)) return true;
            // leads keeps the leader of the last round, and the connection below is made to that
            // node.
            leads = leader();
            /* Streaming, and running as Patroni tells it, which may say
             * "creating replica" a moment longer. */
            return leads >= 0 && streaming().size() == kNodes - 1 && replicas().size() == kNodes - 1;
        },
        kStartWait, 100ms);
    std::string why;
    if (exited >= 0) why = "the Patroni of " + name(exited) + " exited";
    else if (!alive(etcd_)) why = "etcd exited";
    else if (!up)
        why =
            "no leader with two streaming replicas within " + std::to_string(kStartWait.count()) + " s: " + describe();
    if (!why.empty()) {
        fail(why);
        // PostgreSQL reports a taken port as "could not bind", and its log goes into patroni.log,
        // whose tail is in error_ by now.
        port_taken =
            error_.find("already in use") != std::string::npos || error_.find("could not bind") != std::string::npos;
        return false;
    }

    // A host that is an absolute path makes libpq use the Unix socket in that folder, where the
    // port number selects the node. The database is "postgres" because the tests' own is created
    // just below.
    PgConnPtr admin = pg_connect({{"host", dir_},
                                  {"port", std::to_string(pg_port_[leads])},
                                  {"user", admin_},
                                  {"dbname", "postgres"},
                                  {"connect_timeout", "5"}});
    const std::string err = create_login_role(admin.get(), user_, password_, dbname_, false);
    if (!err.empty()) return fail("cannot create the test role and database on the leader: " + err);
    // The role and its database are on every node before a test logs in.
    if (!wait_replayed(kStreamWait)) return fail("the replicas do not replay the test role: " + describe());
    // That both replicas stream says nothing about which one commits wait for, so synchronous mode
    // is awaited separately.
    if (synchronous && !wait_synchronous(true, kLeaderWait))
        return fail("synchronous mode has no synchronous standby: " + describe());
    return true;
}

// Picks the ports together, before anything starts, since the settings of the nodes name them.
// With three nodes that makes 8: the first three for PostgreSQL, the next three for the REST APIs,
// then etcd's client port and its peer port.
bool PatroniCluster::pick_ports() {
    std::vector<int> ports;
    for (int tries = 0; ports.size() < 2 * kNodes + 2 && tries < 100; ++tries) {
        const int p = free_port();
        if (p == 0) return false;
        // free_port() may name a port that is already in the list; it is skipped, and the 100
        // tries keep the loop from running on for ever.
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    if (ports.size() < 2 * kNodes + 2) return false;
    for (int i = 0; i < kNodes; ++i) {
        pg_port_[i] = ports[i];
        rest_port_[i] = ports[kNodes + i];
    }
    etcd_client_port_ = ports[2 * kNodes];
    etcd_peer_port_ = ports[2 * kNodes + 1];
    return true;
}

// Patroni writes postgresql.conf (including dravdb.conf first, then its
// own settings and those kept in etcd) and pg_hba.conf of each node itself.
bool PatroniCluster::write_configuration() {
    std::string hba;
    // Each access rule becomes one item of the YAML list under pg_hba. The added rule is for
    // replication, since in pg_hba.conf a rule for "all" databases does not cover replication
    // connections.
    for (const std::string &line :
         split_lines(access_rules(admin_, true) + "host replication " + replicator_ + " 127.0.0.1/32 scram-sha-256\n"))
        hba += "  - " + line + "\n";
    if (!write_file(dir_ + "/dravdb.conf", base_settings(dir_), programs_.who))
        return fail("cannot write " + dir_ + "/dravdb.conf");
    for (int i = 0; i < kNodes; ++i) {
        std::error_code ec;
        fs::create_directory(node_dir(i), ec);
        // The folder is made by the test process; when the daemons run as another user it must be
        // handed over, or that node's Patroni could not create its data there.
        if (ec || (programs_.who.active && chown(node_dir(i).c_str(), programs_.who.uid, programs_.who.gid) != 0))
            return fail("cannot make " + node_dir(i));
        std::ostringstream y;
        // Nodes differ in name, ports and paths; the rest must agree. The bootstrap part counts
        // when the cluster is first created, and later changes go through PATCH /config.
        // primary_start_timeout 0 asks for a failover after a crash instead of a restart. The two
        // remove_data_directory settings let a node that cannot be rewound be cloned again.
        // PostgreSQL wants min_wal_size to be at least two segments: 4 MB is enough with segments
        // of 1 MB, but would be refused with the usual 16 MB.
        y << "scope: " << scope_ << "\n"
          << "namespace: /dravdb/\n"
          << "name: " << name(i) << "\n"
          << "log:\n  level: INFO\n"
          << "restapi:\n  listen: 127.0.0.1:" << rest_port_[i] << "\n  connect_address: 127.0.0.1:" << rest_port_[i]
          << "\n"
          << "etcd3:\n  hosts: 127.0.0.1:" << etcd_client_port_ << "\n"
          << "watchdog:\n  mode: 'off'\n"
          << "bootstrap:\n  dcs:\n"
          << "    ttl: " << kTtl << "\n"
          << "    loop_wait: " << kLoopWait << "\n"
          << "    retry_timeout: " << kRetryTimeout << "\n"
          << "    primary_start_timeout: 0\n"
          << "    synchronous_mode: " << (synchronous_ ? "true" : "false") << "\n"
          << "    postgresql:\n      use_pg_rewind: true\n      use_slots: true\n      parameters:\n"
          << kClusterParameters << "  initdb:\n  - encoding: UTF8\n  - locale: C\n  - wal-segsize: '1'\n"
          << "postgresql:\n"
          << "  listen: 127.0.0.1:" << pg_port_[i] << "\n  connect_address: 127.0.0.1:" << pg_port_[i] << "\n"
          << "  data_dir: " << data_dir(i) << "\n"
          << "  bin_dir: " << programs_.bindir << "\n"
          << "  pgpass: " << node_dir(i) << "/pgpass\n"
          << "  custom_conf: " << dir_ << "/dravdb.conf\n"
          << "  use_unix_socket: true\n"
          << "  remove_data_directory_on_rewind_failure: true\n"
          << "  remove_data_directory_on_diverged_timelines: true\n"
          << "  basebackup:\n  - checkpoint: fast\n"
          << "  authentication:\n"
          << "    superuser:\n      username: " << admin_ << "\n      password: '" << admin_password_ << "'\n"
          << "    replication:\n      username: " << replicator_ << "\n      password: '" << replicator_password_
          << "'\n"
          << "  parameters:\n    unix_socket_directories: '" << dir_ << "'\n"
          << "  pg_hba:\n"
          << hba;
        if (!write_file(node_dir(i) + "/patroni.yml", y.str(), programs_.who))
            return fail("cannot write " + node_dir(i) + "/patroni.yml");
    }
    return true;
}

// One member elects itself; a short election timeout makes that quick,
// and etcd's shortest lease (1.5 election timeouts) stays far below kTtl.
bool PatroniCluster::start_etcd() {
    const std::string client = "http://127.0.0.1:" + std::to_string(etcd_client_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(etcd_peer_port_);
    // The entry in --initial-cluster must repeat the member's name and its advertised peer URL, or
    // etcd refuses to start. The election timeout, 500 ms, is ten heartbeats of 50 ms; etcd
    // demands at least five. The v2 API can be off because patroni.yml configures Patroni with an
    // etcd3 section.
    const std::vector<std::string> argv = {kEtcd,
                                           "--name",
                                           "etcd0",
                                           "--data-dir",
                                           dir_ + "/etcd",
                                           "--listen-client-urls",
                                           client,
                                           "--advertise-client-urls",
                                           client,
                                           "--listen-peer-urls",
                                           peer,
                                           "--initial-advertise-peer-urls",
                                           peer,
                                           "--initial-cluster",
                                           "etcd0=" + peer,
                                           "--initial-cluster-state",
                                           "new",
                                           "--initial-cluster-token",
                                           scope_,
                                           "--heartbeat-interval",
                                           "50",
                                           "--election-timeout",
                                           "500",
                                           "--enable-v2=false",
                                           "--logger",
                                           "zap",
                                           "--log-outputs",
                                           "stderr"};
    const pid_t pid = spawn(argv, daemon_environment(dir_), dir_, dir_ + "/etcd.log", programs_.who);
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    // Recorded before the wait, so that the watchdog and tear_down() know the process even if it
    // never answers.
    launched(etcd_, pid);
    bool exited = false;
    const bool up = wait_until(
        [&] {
            // An exit ends the wait at once; exited then keeps it apart from a healthy answer, as
            // both make the condition true.
            exited = !alive(etcd_);
            if (exited) return true;
            const HttpReply r = http(etcd_client_port_, "GET", "/health", "", 1s);
            // etcd writes its health as a string, {"health":"true"}, hence the quotes in the
            // search.
            return r.status == 200 && r.body.find("\"true\"") != std::string::npos;
        },
        15s, 50ms);
    if (up && !exited) return true;
    return fail(exited ? "etcd exited" : "etcd does not answer GET /health within 15 s");
}

// More than a question: it collects a child that has exited and then marks it as ended, so that no
// zombie stays and a stale pid is not used. A process stopped with SIGSTOP counts as alive,
// because waitpid() is not asked about stops. An interrupted call settles nothing, and the process
// is taken as alive until the next one.
bool PatroniCluster::alive(Process &p) {
    if (p.pid <= 0) return false;
    int status;
    const pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    ended(p);
    return false;
}

// The pid file is for the watchdog, which has no other way to learn of processes started after it.
void PatroniCluster::launched(Process &p, pid_t pid) {
    p.pid = pid;
    p.frozen = false;
    write_file(p.pid_file, std::to_string(pid) + "\n", programs_.who);
}

// A pid that the watchdog found in the file after the process ended might
// be another process's by then.
void PatroniCluster::ended(Process &p) {
    // An empty dir_ means there is no folder to write into.
    if (p.pid > 0 && !dir_.empty()) write_file(p.pid_file, "", programs_.who);
    // With -1 in it the pid must not reach kill(), where -1 addresses every process the caller may
    // signal. That is why the methods that send signals ask alive() first.
    p.pid = -1;
    p.frozen = false;
}

bool PatroniCluster::patroni_running(int node) { return alive(patroni_[node]); }

// Returns as soon as the process is forked: a Patroni that then exits is noticed by a later
// alive(). One that runs already, even frozen, is left as it is. The data folder is not touched,
// so a killed node comes back with its old data.
bool PatroniCluster::start_patroni(int node) {
    if (alive(patroni_[node])) return true;
    const std::vector<std::string> argv = {kPatroni, node_dir(node) + "/patroni.yml"};
    const pid_t pid =
        spawn(argv, daemon_environment(dir_), node_dir(node), node_dir(node) + "/patroni.log", programs_.who);
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    launched(patroni_[node], pid);
    return true;
}

// Patroni and what it runs for the moment (pg_rewind, pg_basebackup) make
// one process group; its PostgreSQL runs in a session of its own.
bool PatroniCluster::kill_patroni(int node) {
    Process &p = patroni_[node];
    if (!alive(p)) return false;
    // The call for the group fails if the child has not reached its setpgid() yet; then the
    // process itself is killed. SIGKILL also ends a frozen Patroni, so no SIGCONT is needed.
    if (kill(-p.pid, SIGKILL) != 0) kill(p.pid, SIGKILL);
    reap(p.pid);
    // Comes after reap(): until the child is collected its pid cannot be given to another process,
    // so the pid file stays true up to that moment.
    ended(p);
    return true;
}

pid_t PatroniCluster::postmaster_pid(int node) const {
    if (dir_.empty()) return 0;
    // The first line of postmaster.pid is the pid and atoi() stops at its end; text without a
    // leading number gives 0, read as no server.
    const pid_t pid = std::atoi(read_file(data_dir(node) + "/postmaster.pid").c_str());
    if (pid <= 0) return 0;
    // The file outlives a killed postmaster, and its pid may be another
    // process's by now.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename() == "postgres" ? pid : 0;
}

// The postmaster is not a child of the tests, so it cannot be waited for: true means that the
// signal was sent, and the process may exist for a moment longer.
bool PatroniCluster::kill_postgres(int node) {
    const pid_t pid = postmaster_pid(node);
    return pid > 0 && kill(pid, SIGKILL) == 0;
}

// Patroni goes first, so that it cannot react to the loss of its PostgreSQL. The two results are
// taken in separate statements because "||" between the calls would skip the second kill after a
// successful first.
bool PatroniCluster::kill_node(int node) {
    const bool patroni = kill_patroni(node);
    const bool postgres = kill_postgres(node);
    return patroni || postgres;
}

// Stops the Patroni process alone; its PostgreSQL goes on serving. The flag lets members() and
// leader() pass the node over instead of waiting for a time-out in each call.
bool PatroniCluster::freeze_patroni(int node) {
    Process &p = patroni_[node];
    if (!alive(p) || kill(p.pid, SIGSTOP) != 0) return false;
    p.frozen = true;
    return true;
}

bool PatroniCluster::thaw_patroni(int node) {
    Process &p = patroni_[node];
    if (!alive(p) || kill(p.pid, SIGCONT) != 0) return false;
    p.frozen = false;
    return true;
}

// A stopped etcd keeps its sockets open, so the Patronis meet silence and time-outs, where a
// killed one would have their connections refused.
bool PatroniCluster::freeze_etcd() {
    if (!alive(etcd_) || kill(etcd_.pid, SIGSTOP) != 0) return false;
    etcd_.frozen = true;
    return true;
}

bool PatroniCluster::thaw_etcd() {
    if (!alive(etcd_) || kill(etcd_.pid, SIGCONT) != 0) return false;
    etcd_.frozen = false;
    return true;
}

// The reverse of name(), with -1 for a name that belongs to no node here. The parameter hides the
// method of that name, hence this->.
int PatroniCluster::node_of(const std::string &name) const {
    for (int i = 0; i < kNodes; ++i)
        if (name == this->name(i)) return i;
    return -1;
}

// Asks the nodes in order and takes the first usable list, which is that Patroni's view of the
// whole cluster. An empty result means that no node gave one. A Patroni that is silent without
// being marked frozen costs kRestTimeout before the next is tried.
std::vector<PatroniCluster::Member> PatroniCluster::members() {
    for (int i = 0; i < kNodes; ++i) {
        // A frozen Patroni takes the connection and never answers.
        if (!alive(patroni_[i]) || patroni_[i].frozen) continue;
        const HttpReply r = http(rest_port_[i], "GET", "/cluster", "", kRestTimeout);
        if (r.status != 200) continue;
        const std::optional<Json> doc = JsonReader(r.body).document();
        const Json *list = doc ? doc->get("members") : nullptr;
        if (!list || list->kind != Json::Kind::kArray) continue;
        std::vector<Member> out;
        for (const Json &m : list->items) {
            Member member;
            member.name = string_field(m, "name");
            member.node = node_of(member.name);
            member.role = string_field(m, "role");
            member.state = string_field(m, "state");
            // A missing timeline becomes 0 and an unknown lag -1, the values that describe()
            // leaves out.
            member.timeline = static_cast<int>(number_field(m, "timeline", 0));
            member.lag = number_field(m, "lag", -1);
            out.push_back(std::move(member));
        }
        return out;
    }
    return {};
}

// A node counts as leader when three sources agree: the member list, its own REST API and its
// PostgreSQL. During a failover they can differ for a while, and then the answer is -1. The
// waiting methods call this again and again, so -1 means "not now" rather than an error.
int PatroniCluster::leader() {
    int found = -1;
    for (const Member &m : members()) {
        if (m.role != "leader") continue;
        // Two leaders in the list, an unknown name or a state other than running leave the matter
        // undecided.
        if (found >= 0 || m.node < 0 || m.state != "running") return -1;
        found = m.node;
    }
    if (found < 0 || patroni_[found].frozen) return -1;
    if (http(rest_port_[found], "GET", "/primary", "", kRestTimeout).status != 200) return -1;
    // query() returns an error as text, which is not "f", so a server that cannot be asked is no
    // leader either.
    return query(found, "SELECT pg_is_in_recovery()") == "f" ? found : -1;
}

std::vector<int> PatroniCluster::replicas() {
    std::vector<int> out;
    for (const Member &m : members())
        if (m.node >= 0 && m.state == "running" && (m.role == "replica" || m.role == "sync_standby"))
            out.push_back(m.node);
    // In ascending order, because wait_streaming() compares the list with one that it builds by
    // counting up.
    std::sort(out.begin(), out.end());
    return out;
}

int PatroniCluster::sync_standby() {
    for (const Member &m : members())
        if (m.node >= 0 && m.role == "sync_standby" && m.state == "running") return m.node;
    return -1;
}

// The leader's PostgreSQL is asked here, whereas replicas() gives Patroni's view. A standby is
// recognised by its application_name, which must be its member name. The rows come sorted by name,
// and wait_streaming() needs that to be the order of the node numbers as well.
std::vector<int> PatroniCluster::streaming() {
    const int l = leader();
    std::vector<int> out;
    if (l < 0) return out;
    const std::string rows =
        query(l, "SELECT application_name FROM pg_stat_replication WHERE state = 'streaming' ORDER BY 1");
    if (rows.rfind("ERROR: ", 0) == 0) return out;
    for (const std::string &name : split_lines(rows))
        if (const int n = node_of(name); n >= 0 && n != l) out.push_back(n);
    return out;
}

// One phrase for each member, for error messages: a leader "a" on timeline 2 with no lag given and
// a replica "b" with lag 0 read "a leader running tl 2, b replica running tl 2 lag 0".
std::string PatroniCluster::describe() {
    const std::vector<Member> list = members();
    if (list.empty()) return "no Patroni answers GET /cluster";
    std::string out;
    for (const Member &m : list) {
        out += (out.empty() ? "" : ", ") + m.name + " " + m.role + " " + m.state;
        if (m.timeline > 0) out += " tl " + std::to_string(m.timeline);
        if (m.lag >= 0) out += " lag " + std::to_string(m.lag);
    }
    return out;
}

// Asks the node whatever its state, unlike members(): a frozen or dead one gives status 0, the
// frozen one after the full kRestTimeout.
int PatroniCluster::rest_get(int node, const std::string &path, std::string *body) {
    HttpReply r = http(rest_port_[node], "GET", path, "", kRestTimeout);
    if (body) *body = std::move(r.body);
    return r.status;
}

int PatroniCluster::switchover(int candidate) {
    const int from = leader();
    if (from < 0) {
        fail("no leader to switch over from: " + describe());
        return -1;
    }
    if (candidate < 0) {
        // In synchronous mode the synchronous standby is the one that Patroni accepts as a
        // candidate; otherwise the first streaming replica will do.
        if (synchronous_) candidate = sync_standby();
        else if (const std::vector<int> s = streaming(); !s.empty()) candidate = s.front();
    }
    if (candidate < 0 || candidate == from) {
        fail("no replica to switch over to: " + describe());
        return -1;
    }
    // Naming the leader as well makes Patroni refuse the request if the leadership has moved since
    // leader() was asked.
    const std::string body = "{\"leader\": \"" + name(from) + "\", \"candidate\": \"" + name(candidate) + "\"}";
    // Patroni answers once the candidate has taken over, or failed to.
    const HttpReply r = http(rest_port_[from], "POST", "/switchover", body, 30s);
    if (r.status != 200) {
        fail("POST /switchover from " + name(from) + " to " + name(candidate) + " answered " +
             std::to_string(r.status) + ": " + r.body);
        return -1;
    }
    // Status 200 is not the end of it: leader() must also find the new primary consistently
    // reported. The old leader is excluded, so an outdated member list cannot satisfy the wait.
    const int to = wait_for_leader(kLeaderWait, from);
    if (to != candidate) {
        fail("after the switchover to " + name(candidate) + " the leader is " + (to < 0 ? "nobody" : name(to)) + ": " +
             describe());
        return -1;
    }
    return to;
}

// Requires Patroni's view and the leader's PostgreSQL to agree. For "off" no standby may be named
// and none may be other than async; for "on" the very standby that Patroni names must be streaming
// as sync. An error text from query() matches none of the expected values, so a failed query means
// "not yet".
bool PatroniCluster::wait_synchronous(bool on, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            const int l = leader();
            if (l < 0) return false;
            if (!on)
                return sync_standby() < 0 && query(l, "SHOW synchronous_standby_names").empty() &&
                       query(l, "SELECT count(*) FROM pg_stat_replication WHERE sync_state <> 'async'") == "0";
            const int s = sync_standby();
            return s >= 0 && query(l, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync' AND "
                                      "state = 'streaming' AND application_name = '" +
                                          name(s) + "'") == "1";
        },
        timeout, 100ms);
}

bool PatroniCluster::set_synchronous(bool on) {
    // Set first, even if the change then fails: ensure_healthy() holds the cluster to the mode
    // that was asked for last.
    synchronous_ = on;
    // With a timeout of 0 this is a look at the present state, which saves a request when the mode
    // is already right.
    if (wait_synchronous(on, 0ms)) return true;
    const int l = leader();
    if (l < 0) return fail("no leader to change synchronous_mode on: " + describe());
    const std::string body = std::string("{\"synchronous_mode\": ") + (on ? "true" : "false") + "}";
    // PATCH changes the one key named in the body and leaves the rest of the shared settings. They
    // reach the nodes through etcd, so asking the leader is enough, but they take effect with a
    // delay, hence the wait below.
    const HttpReply r = http(rest_port_[l], "PATCH", "/config", body, kRestTimeout);
    if (r.status != 200) return fail("PATCH /config answered " + std::to_string(r.status) + ": " + r.body);
    if (wait_synchronous(on, kLeaderWait)) return true;
    return fail(std::string("synchronous mode did not turn ") + (on ? "on" : "off") + ": " + describe());
}

// Returns the node, or -1 when the time runs out; found tells the two apart, so the result of
// wait_until() is not needed. Passing -1 as other_than excludes nobody, since negative answers are
// turned away before.
int PatroniCluster::wait_for_leader(std::chrono::milliseconds timeout, int other_than) {
    int found = -1;
    wait_until(
        [&] {
            const int l = leader();
            if (l < 0 || l == other_than) return false;
            found = l;
            return true;
        },
        timeout, 100ms);
    return found;
}

bool PatroniCluster::wait_streaming(std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            const int l = leader();
            if (l < 0) return false;
            // Worked out in each round, as the leader may change during the wait. With three nodes
            // and node 1 leading, {0, 2} is expected; if the Patroni of node 2 has exited, {0} is,
            // and the wait then lasts until node 2 no longer streams.
            std::vector<int> expected;
            for (int i = 0; i < kNodes; ++i)
                if (i != l && alive(patroni_[i])) expected.push_back(i);
            /* Patroni may still say "creating replica" of one that streams
             * already: both must say so. */
            return streaming() == expected && replicas() == expected;
        },
        timeout, 100ms);
}

// The position is read once, so what was written before the call is waited for and later writes
// are not. The list of replicas is also fixed at the start: one that does not stream then is not
// waited for, and with none the result is true at once. One that drops out later makes its query
// fail and the wait run on.
bool PatroniCluster::wait_replayed(std::chrono::milliseconds timeout) {
    const int l = leader();
    if (l < 0) return false;
    const std::string lsn = query(l, "SELECT pg_current_wal_lsn()");
    if (lsn.empty() || lsn.rfind("ERROR: ", 0) == 0) return false;
    const std::vector<int> nodes = streaming();
    return wait_until(
        [&] {
            for (const int n : nodes)
                if (query(n, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn") != "t") return false;
            return true;
        },
        timeout, 50ms);
}

// A cluster that does not heal within these waits stays broken: the tests
// after it fail at once with the same reason rather than wait again.
bool PatroniCluster::ensure_healthy() {
    if (!ok_) return false;
    // etcd comes first: without it the Patronis can neither elect nor confirm a leader.
    if (etcd_.frozen) thaw_etcd();
    bool healthy = true;
    for (int i = 0; i < kNodes && healthy; ++i) {
        if (patroni_[i].frozen) thaw_patroni(i);
        // Starting Patroni is enough for a killed node, since Patroni brings up its PostgreSQL and
        // rejoins it to the leader.
        healthy = alive(patroni_[i]) || start_patroni(i);
    }
    if (healthy && wait_for_leader(kLeaderWait) < 0) healthy = fail("no leader: " + describe());
    if (healthy && !wait_streaming(kStreamWait))
        healthy = fail("not every replica streams from the leader: " + describe());
    if (healthy && !wait_synchronous(synchronous_, kLeaderWait))
        healthy = fail(std::string("synchronous mode is not ") + (synchronous_ ? "on" : "off") + ": " + describe());
    // Once false it stays so until start() succeeds again, and error_ keeps the reason.
    ok_ = healthy;
    return healthy;
}

// Opens a connection of its own for each call, so it holds nothing across a failover. An error
// comes back as text in place of the rows; callers compare with the exact value they want or look
// for "ERROR: ". The connect and statement limits, 3 s and 20 s, keep a server that hangs from
// holding up the loops that call this.
std::string PatroniCluster::query(int node, const std::string &sql, bool as_user, const std::string &db) {
    PgConnPtr c = pg_connect({{"host", dir_},
                              {"port", std::to_string(pg_port_[node])},
                              {"user", as_user ? user_ : admin_},
                              {"password", as_user ? password_ : ""},
                              {"dbname", db.empty() ? (as_user ? dbname_ : "postgres") : db},
                              {"connect_timeout", "3"},
                              {"options", "-c statement_timeout=20000"}});
    std::string rows;
    const std::string err = pg_exec(c.get(), sql, &rows);
    return err.empty() ? rows : err;
}

// For each log the failures come before the plain tail, and a line may appear in both. Without a
// folder there is nothing to read, and the result is empty.
std::string PatroniCluster::log_tails(std::size_t lines) const {
    if (dir_.empty()) return "";
    std::string out;
    const auto add = [&](const std::string &title, const std::string &text) {
        const std::string failures = failure_lines(text, 10);
        if (!failures.empty()) out += "--- " + title + ", the last failures:\n" + failures;
        out += "--- " + title + ", the last lines:\n" + last_lines(text, lines) + "\n";
    };
    add("etcd.log", read_file(dir_ + "/etcd.log"));
    for (int i = 0; i < kNodes; ++i) add(name(i) + "/patroni.log", read_file(node_dir(i) + "/patroni.log"));
    return out;
}

// The host and port lists pair up by position, so both must have one entry per node, although the
// hosts are equal. libpq tries them in order; extra can carry a setting such as
// target_session_attrs to choose among the servers. Values are not quoted and so must contain no
// blanks.
std::string PatroniCluster::conninfo(const std::string &extra) const {
    std::string hosts, ports;
    for (int i = 0; i < kNodes; ++i) {
        hosts += (i ? "," : "") + std::string("127.0.0.1");
        ports += (i ? "," : "") + std::to_string(pg_port_[i]);
    }
    return "host=" + hosts + " port=" + ports + " user=" + user_ + " password=" + password_ + " dbname=" + dbname_ +
           (extra.empty() ? "" : " " + extra);
}

// The same servers as in conninfo(), but here each port stands beside its host, as in
// "h:5001,h:5002,h:5003". Several params must already be joined with "&".
std::string PatroniCluster::uri(const std::string &params) const {
    std::string hosts;
    for (int i = 0; i < kNodes; ++i) hosts += (i ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(pg_port_[i]);
    return "postgresql://" + user_ + ":" + password_ + "@" + hosts + "/" + dbname_ +
           (params.empty() ? "" : "?" + params);
}

// Takes down whatever exists, also a cluster that is half started, and may be called again. The
// Patronis go first, so that none restarts or promotes a PostgreSQL while the servers are being
// stopped. "immediate" skips the shutdown checkpoint, which would be wasted on data about to be
// deleted.
void PatroniCluster::tear_down() {
    ok_ = false;
    for (int i = 0; i < kNodes; ++i) kill_patroni(i);
    for (int i = 0; i < kNodes; ++i)
        if (postmaster_pid(i) > 0) programs_.pg_ctl(data_dir(i), "stop", "immediate");
    if (alive(etcd_)) {
        // A stopped process does not act on SIGTERM until it is continued, so a frozen etcd would
        // otherwise sit out the five seconds.
        kill(etcd_.pid, SIGCONT);
        kill(etcd_.pid, SIGTERM);
        // alive() collects etcd and marks it as ended once it exits, so reap() and ended() are
        // called just for the one that had to be killed.
        if (!wait_until([&] { return !alive(etcd_); }, 5s, 10ms)) {
            kill(etcd_.pid, SIGKILL);
            reap(etcd_.pid);
            ended(etcd_);
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        // From here on an empty dir_ tells postmaster_pid(), log_tails() and ended() that there
        // are no files.
        dir_.clear();
    }
    // Last, so that the watchdog still covers a test process that dies in the middle of the
    // teardown.
    watchdog_.finish();
}

// Puts a section into the results file, in place of an older one with the same heading, so that
// repeated runs do not pile up. The section's first line is its heading, and the search for the
// next section expects headings to begin with "## ". Without the environment variable nothing is
// written.
void write_ha_results_section(const std::string &section) {
    const char *path = std::getenv("DRAVDB_HA_RESULTS");
    if (!path || !*path) return;
    const std::string heading = section.substr(0, section.find('\n'));
    std::string text;
    {
        // The inner block closes the file before it is opened again for writing. A file that does
        // not exist reads as empty.
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    // The newline belongs to the search, so that a heading is not found as the beginning of a
    // longer one.
    const std::size_t at = text.find(heading + "\n");
    if (at == std::string::npos) {
        if (text.empty()) text = "# High availability on a Patroni cluster\n";
        text += "\n" + section;
    } else {
        // The search starts at the newline that ends the heading, so a section without a body
        // works too. In "# T\n\n## A\nx\n\n## B\n" section A is at 5 and the next newline before
        // "## " at 12; 12 + 1 - 5 = 8 characters are replaced, and the added newline restores the
        // blank line before B.
        const std::size_t next = text.find("\n## ", at + heading.size());
        text.replace(at, next == std::string::npos ? text.size() - at : next + 1 - at,
                     section + (next == std::string::npos ? "" : "\n"));
    }
    std::ofstream(path) << text;
}

}  // namespace dravdb_test
