/* SPDX-License-Identifier: MIT */
/*
 * DATABASE and the connect of the dravdb command.  Which engine a name
 * means, and whether it is a URI, is asked of the library; the command
 * adds only its own rule for relative paths.  libpq reads -h, -p and -U
 * as its defaults.  The password never comes
 * from the command line: from DRAVDB_PASSWORD, PGPASSWORD or a prompt
 * without echo, and its copies are wiped once the connect is made.
 */
#include "connect.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "errors.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

/* ---- The database name ------------------------------------------------- */

/* The engine of database files: the one that the library gives a path. */
int file_engine() { return DRAVDBEngineOfName("/"); }

/* What the library makes of a connection string: 1 it holds a password
 * (or another secret), 0 none, -1 libpq cannot parse it. */
int secret_in(const std::string &name) {
    int secret = 0;
    dravdb::detail::CString shown(DRAVDBRedactConnInfo(name.c_str(), &secret));
    if (!shown) throw RunError{"out of memory"};
    return secret;
}

void refuse_secret(const std::string &name) {
    switch (secret_in(name)) {
    case 1: throw UsageError{"DATABASE must not carry a password: use DRAVDB_PASSWORD, PGPASSWORD or -W"};
    case -1: throw UsageError{"DATABASE is not a connection string that libpq can parse"};
    default: break;
    }
}

/*
 * Whether a file name is an SQLite URI (file:), to be opened with
 * DRAVDBConnectURI, rather than a path.  DRAVDBConnect chooses the engine
 * by the first byte alone, and one byte is never a URI: a name that
 * DRAVDBEngineOfName gives to the file engine although its first byte
 * would not is one by its scheme.
 */
bool is_file_uri(const std::string &name) { return DRAVDBEngineOfName(name.substr(0, 1).c_str()) != file_engine(); }

/*
 * Whether libpq reads name as a URI (postgresql://), which --create must
 * not take for a file name.  DRAVDBRedactConnInfo rewrites every
 * connection string while it gives a plain name back as it is; before its
 * first '=' a name holds no key=value pair, so that part is rewritten
 * only when the name is a URI.  (A name such as postgres:x=1 is none.)
 */
bool is_server_uri(const std::string &name) {
    const std::string head = name.substr(0, name.find('='));
    dravdb::detail::CString shown(DRAVDBRedactConnInfo(head.c_str(), nullptr));
    if (!shown) throw RunError{"out of memory"};
    return head != shown.get();
}

/* ---- The password ------------------------------------------------------- */

struct termios g_saved_tty;
volatile sig_atomic_t g_tty_changed = 0;

void restore_tty_and_die(int sig) {
    if (g_tty_changed) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string prompt_password() {
    if (!isatty(STDIN_FILENO)) throw UsageError{"-W asks on a terminal, but standard input is none"};
    if (tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) throw RunError{std::string("terminal: ") + std::strerror(errno)};
    struct termios quiet = g_saved_tty;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    signal(SIGINT, restore_tty_and_die);
    signal(SIGTERM, restore_tty_and_die);
    g_tty_changed = 1;
    // Echo goes off before the prompt shows, so that a password typed the
    // moment it appears is neither echoed nor thrown away by the flush
    // (which drops only what was typed before there was a prompt).
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        int err = errno;
        g_tty_changed = 0;
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        throw RunError{std::string("terminal: ") + std::strerror(err)};
    }
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    std::string pw;
    std::getline(std::cin, pw);
    // TCSADRAIN, not TCSAFLUSH: statements typed ahead after the password
    // are kept for reading.
    tcsetattr(STDIN_FILENO, TCSADRAIN, &g_saved_tty);
    g_tty_changed = 0;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    std::fputs("\n", stderr);
    return pw;
}

std::optional<std::string> password(const Options &o) {
    if (o.prompt) return prompt_password();
    for (const char *var : {"DRAVDB_PASSWORD", "PGPASSWORD"})
        if (const char *p = std::getenv(var)) return std::string(p);
    return std::nullopt;
}

/* Wipes a secret before its memory goes back to the allocator. */
void wipe(std::string &s) {
    volatile char *p = s.data();
    for (std::size_t k = 0; k < s.size(); ++k) p[k] = 0;
    s.clear();
}

/* ---- Connecting --------------------------------------------------------- */

/*
 * An environment variable that libpq reads as a default, set for one
 * connect and put back after it.  The text set is wiped when it goes (it
 * may be the password): putenv uses this object's own copy.
 */
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string *value) : name_(name) {
        if (!value) return;
        if (const char *old = std::getenv(name)) old_ = old;
        entry_ = std::string(name) + "=" + *value;
        if (::putenv(entry_.data()) != 0) throw RunError{"out of memory"};
        set_ = true;
    }
    ~ScopedEnv() {
        if (!set_) return;
        ::unsetenv(name_);
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
            wipe(*old_);
        }
        wipe(entry_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::string entry_;
    std::optional<std::string> old_;
    bool set_ = false;
};

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
}

}  // namespace

Target resolve(const Options &o) {
    const std::string &d = o.database;
    if (d.empty()) throw UsageError{"DATABASE is empty"};
    const int engine = DRAVDBEngineOfName(d.c_str());
    Target t{d, engine, engine == file_engine(), false};
    if (t.file) {
        t.uri = is_file_uri(d);
        if (t.uri && o.create) throw UsageError{"--create does not go with a file: URI: write mode=rwc in it"};
    } else if (o.create && is_server_uri(d)) {
        throw UsageError{"--create makes an SQLite file, not a PostgreSQL database"};
    } else {
        const bool path_form = d.starts_with("./") || d.starts_with("../") || d == "." || d == "..";
        std::error_code ec;
        if (o.create || path_form || fs::is_regular_file(d, ec)) {
            // The library opens a file by its absolute path.
            t.name = fs::absolute(d).lexically_normal().string();
            t.engine = DRAVDBEngineOfName(t.name.c_str());
            t.file = t.engine == file_engine();
        }
    }
    if (t.file && (o.have_host || o.have_port || o.have_user)) {
        const char *given = o.have_host ? "-h" : o.have_port ? "-p" : "-U";
        throw UsageError{std::string(given) + " is for PostgreSQL, but " + t.name + " is an SQLite database"};
    }
    if (!t.file) refuse_secret(d);
    return t;
}

void ensure_file(const Target &t, bool create) {
    struct stat st;
    if (::stat(t.name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw RunError{t.name + ": is a folder, not a database file"};
        return;
    }
    if (errno != ENOENT) throw RunError{t.name + ": " + std::strerror(errno)};
    if (!create) throw RunError{t.name + ": no such file (--create makes a new database)"};
    // An empty file is an empty SQLite database.
    int fd = ::open(t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw RunError{t.name + ": cannot create: " + std::strerror(errno)};
    if (fd >= 0) ::close(fd);
}

/*
 * A file goes to DRAVDBConnect by its path or to DRAVDBConnectURI by its
 * URI.  Every PostgreSQL name, plain, connection string or URI, goes to
 * DRAVDBConnect with an empty user, which leaves the user to libpq: -h, -p
 * and -U reach libpq as the defaults it takes from its environment
 * (PGHOST, PGPORT, PGUSER), so that what a connection string or URI says
 * itself wins, as with psql, and libpq, not the command, reads them.  The
 * password is the connect's own argument: a name that holds one is
 * refused before.  A failure shows the library's reason.
 */
dravdb::Database connect(const Target &t, const Options &o) {
    std::optional<std::string> pw = t.file ? std::nullopt : password(o);
    struct Wipe {
        std::optional<std::string> &secret;
        ~Wipe() {
            if (secret) wipe(*secret);
        }
    } wiped{pw};
    DRAVDBHandle *h = nullptr;
    if (t.uri) {
        h = DRAVDBConnectURI(t.name.c_str());
    } else if (t.file) {
        h = DRAVDBConnect(nullptr, nullptr, nullptr, t.name.c_str());
    } else {
        ScopedEnv host("PGHOST", o.have_host ? &o.host : nullptr);
        ScopedEnv port("PGPORT", o.have_port ? &o.port : nullptr);
        ScopedEnv user("PGUSER", o.have_user ? &o.user : nullptr);
        h = DRAVDBConnect(nullptr, "", pw ? pw->c_str() : nullptr, t.name.c_str());
    }
    if (h) return dravdb::Database(h, true);
    const std::string why = trimmed(DRAVDBConnectErrorGet());
    // SQLite's reason begins with the file's name already.
    if (t.file) throw RunError{why.empty() ? "cannot open " + t.name : why};
    throw RunError{"cannot connect to " + dravdb::Database::shown_name(t.name) + (why.empty() ? "" : ": " + why)};
}

}  // namespace cli
