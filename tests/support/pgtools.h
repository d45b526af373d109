// SPDX-License-Identifier: MIT
// What the throwaway PostgreSQL servers of the tests (pgserver.h: one
// server; pgcluster.h: a primary and a standby) and the PgBouncer in front
// of them (pgbouncer.h) are made of: free ports, the unprivileged user
// that the server programs run as when the tests run as root, finding and
// running those programs with a time limit, initdb and pg_ctl with the
// project's settings, the watchdog that cleans up after a crash, and short
// libpq sessions for setting up roles.
#pragma once

#include <libpq-fe.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "owned.h"

namespace dravdb_test {

// A loopback TCP port that nobody listens on right now (the kernel picks
// it), or 0.
int free_port();

// Polls until done() is true, at most timeout; whether it became true.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// A user that a child process turns into before it runs a program.
struct Identity {
    bool active = false;  // false: the child stays who this process is
    uid_t uid = 0;
    gid_t gid = 0;
    // Turns the calling process into the user; system calls only, so that
    // a child may call it between fork and exec.
    bool become() const;
};

// initdb, postgres and pgbouncer refuse to run as root; this is the user
// they run as when the tests do.
inline constexpr const char *kServerUser = "postgres";

// Running as root: the user `name`, or nullopt when there is none.
// Otherwise an inactive Identity: nobody to turn into.
std::optional<Identity> unprivileged(const char *name = kServerUser);

std::string read_file(const std::string &path);
// Writes text into path (appends with append), owned by who.
bool write_file(const std::string &path, const std::string &text, const Identity &who, bool append = false);
std::string random_hex(std::size_t bytes);

// A new folder <tmp>/<prefix>-XXXXXX, mode 0700 and owned by who: only
// who and root reach what is inside (sockets on which a superuser logs in
// without a password, password files).  <tmp> is $TMPDIR when it is short
// and we are not root, else /tmp: socket paths must stay below about 100
// bytes.  "" with *error set when it cannot be made.
std::string make_private_dir(const std::string &prefix, const Identity &who, std::string &error);

// Cleans up after this process when it ends without doing so itself (a
// crash, a kill): a small shell holds the read end of a pipe, and when the
// pipe reaches EOF without a "done" line first, it sends `signal` to the
// process named on the first line of each pid file (paths inside dir),
// waits up to 10 s for each to end, and removes dir.  It runs in a session
// of its own, so that a ^C to the tests does not end it first.
class Watchdog {
public:
    Watchdog() = default;
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // Start it before anything runs that it may have to clean up.
    bool start(const std::string &dir, int signal, const std::vector<std::string> &pid_files, std::string &error);
    // The owner has cleaned up: the watchdog leaves without doing anything.
    // Only in the process that started it, so that a forked child of the
    // tests that ends does not call it off.
    void finish();

private:
    pid_t pid_ = 0;
    int fd_ = -1;  // the pipe's write end
    pid_t owner_ = 0;
};

// The time limit of every run of a server program (initdb, pg_ctl,
// pg_basebackup, pg_rewind), and how long pg_ctl waits for the server
// inside it.
inline constexpr std::chrono::seconds kProgramTimeout{60};
inline constexpr std::chrono::seconds kPgCtlWait{30};

// Runs argv[0] (an absolute path) in folder cwd as who, with stdin from
// /dev/null and stdout and stderr into out_path, in a process group of its
// own so that a run past its time can be ended with whatever it started
// (pg_ctl puts the postmaster in a session of its own, out of reach of
// that).  The exit status, or -1 when it did not exit normally or ran
// longer than timeout (then a line saying so ends out_path).
int run_program(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out_path,
                const Identity &who, std::chrono::seconds timeout = kProgramTimeout);

// The folder of the server programs: the newest
// /usr/lib/postgresql/<major>/bin (Debian's layout, outside PATH) that
// holds every one of programs, else pg_config --bindir's, else the first
// folder along PATH that holds them; "" when there is none.
std::string find_server_programs(std::initializer_list<const char *> programs);

// The settings every test server runs with, whatever else it sets (later
// lines of the same setting win): loopback TCP and a socket in
// socket_dir, no fsync, no autovacuum, SCRAM passwords, and a log on
// stderr (pg_ctl -l) whose lines begin "<time> [<backend pid>] " and that
// shows every connection and disconnection.
std::string base_settings(const std::string &socket_dir);
// pg_hba.conf of a test server: admin logs in over the socket without a
// password (also for replication, with replication), every other role
// gives its password, over the socket and over TCP.
std::string access_rules(const std::string &admin, bool replication = false);

// The server programs of one folder of clusters, and how they run: every
// run works in dir, leaves its output in dir/<name>.out, runs as who and
// is bounded by kProgramTimeout.
struct ServerPrograms {
    std::string bindir;
    std::string dir;
    Identity who;

    // Finds programs (find_server_programs), who runs them (unprivileged)
    // and makes their folder (make_private_dir, with prefix); false with
    // *error when any of it fails.
    bool set_up(std::initializer_list<const char *> programs, const std::string &prefix, std::string &error);

    int run(const std::string &program, const std::vector<std::string> &args, const std::string &out_name) const;
    std::string output(const std::string &out_name) const { return read_file(dir + "/" + out_name); }

    // initdb of a new cluster in data: superuser admin, UTF8, locale C,
    // no sync to disk.
    bool initdb(const std::string &data, const std::string &admin, std::string &error) const;
    // The cluster's configuration: pg_hba.conf becomes hba, and settings
    // go into dravdb.conf, which postgresql.conf includes; all owned by who
    // (pg_rewind rewrites them as the server user).
    bool configure(const std::string &data, const std::string &hba, const std::string &settings,
                   std::string &error) const;
    // pg_ctl action ("start", "stop", "restart", "promote") of the cluster
    // in data, waiting for it at most kPgCtlWait; mode is -m (or null).
    // start and restart log to log and give the server options (-o);
    // the other actions leave both out.
    bool pg_ctl(const std::string &data, const char *action, const char *mode, const std::string &log = "",
                const std::string &options = "") const;
    // pg_ctl start with the server on port (-p, before options); when port
    // is 0, or another process takes it before the server binds it and
    // may_move allows, on another free port, at most five tries.  false
    // with *error (pg_ctl's output and what the server logged).
    bool start(const std::string &data, const std::string &log, int &port, const std::string &options, bool may_move,
               std::string &error) const;
};

// libpq pieces for setting servers up and looking at them (PgConnPtr:
// owned.h).
// A connection with the given keywords and values (empty values are left
// out); notices are dropped.  Check PQstatus: it may have failed.
PgConnPtr pg_connect(std::initializer_list<std::pair<const char *, std::string>> params);
// libpq's last error of c without its trailing newline.
std::string pg_error(const PGconn *c);
// Runs sql on c: "" on success, else "ERROR: ..." (also when c is null or
// not connected).  With rows: the first column of the rows, one per line
// with none after the last ("" for no rows; SQL NULL reads as "").
std::string pg_exec(PGconn *c, const std::string &sql, std::string *rows = nullptr);
// Creates the login role user with password, with CREATEDB when createdb,
// and the database dbname owned by it, over the superuser connection
// admin.  The password reaches the server only as a SCRAM verifier, so it
// shows in no statement log.  "" or the error.
std::string create_login_role(PGconn *admin, const std::string &user, const std::string &password,
                              const std::string &dbname, bool createdb);

}  // namespace dravdb_test
