// SPDX-License-Identifier: MIT
// The throwaway PostgreSQL server of the tests (interface in pgserver.h).
//
// Layout of the temporary folder, which is also the socket folder:
//   data/         the cluster (initdb), with our settings in data/dravdb.conf
//                 (the port goes on the command line, pg_ctl -o)
//   server.log    everything the server logs (pg_ctl -l)
//   *.out         output of the last initdb / pg_ctl run, for error()
// When the tests run as root, the folder belongs to the "postgres" user and
// every server program runs as that user; root still reaches the socket
// and the log.  A watchdog (pgtools.h), started with the server, stops the
// postmaster (SIGQUIT, an immediate shutdown) and removes the folder when
// this process ends without tearing the server down (a crash, a kill).
#include "pgserver.h"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace dravdb_test {
namespace {

constexpr const char *kAdmin = "dravdb_admin";

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

PgConnPtr connect_to(const std::string &host, int port, const std::string &user, const std::string &password,
                     const std::string &dbname) {
    return pg_connect({{"host", host},
                       {"port", port > 0 ? std::to_string(port) : ""},
                       {"user", user},
                       {"password", password},
                       {"dbname", dbname}});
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

PgServer &PgServer::instance() {
    static PgServer server;
    return server;
}

PgServer::PgServer() : owner_pid_(getpid()) {
    if (!env("DRAVDB_TEST_PGHOST").empty()) set_up_external();
    else if (!set_up_managed()) tear_down();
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
        error_ =
            "cannot create the database " + own + " on the server named by DRAVDB_TEST_PG* (the role needs CREATEDB)";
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
    // Only the owner (and root) may reach the socket: the admin logs in
    // without a password.
    if (!programs_.set_up({"initdb", "pg_ctl", "postgres"}, "dravdb-pg", error_)) return false;
    dir_ = programs_.dir;
    socket_dir_ = dir_;
    admin_ = kAdmin;
    if (!watchdog_.start(dir_, SIGQUIT, {"data/postmaster.pid"}, error_)) return false;

    if (!programs_.initdb(data_dir(), kAdmin, error_)) return false;
    const std::string settings = base_settings(dir_) + "synchronous_commit = off\n"
                                                       "full_page_writes = off\n"
                                                       "log_statement = 'all'\n";
    if (!programs_.configure(data_dir(), access_rules(kAdmin), settings, error_)) return false;
    port_ = 0;
    if (!programs_.start(data_dir(), log_path(), port_, "", true, error_)) return false;
    running_ = true;

    PgConnPtr admin = connect_to(dir_, port_, kAdmin, "", "postgres");
    password_ = random_hex(16);
    const std::string err = create_login_role(admin.get(), user_, password_, dbname_, true);
    if (!err.empty()) {
        error_ = "cannot create the test role and database: " + err;
        return false;
    }
    ok_ = true;
    return true;
}

// The port goes on the command line, also on a restart: the server keeps
// the one that the tests (and PGPORT) know.
bool PgServer::pg_ctl(const char *action, const char *mode) {
    if (!managed_ || dir_.empty()) return false;
    return programs_.pg_ctl(data_dir(), action, mode, log_path(), "-p " + std::to_string(port_));
}

bool PgServer::stop() {
    if (!managed_ || !running_) return false;
    if (!pg_ctl("stop", "fast")) return false;
    running_ = false;
    return true;
}

bool PgServer::start() {
    if (!managed_ || running_) return false;
    std::string error;
    running_ = programs_.start(data_dir(), log_path(), port_, "", false, error);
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
    watchdog_.finish();
}

std::string PgServer::query(const std::string &sql) {
    PgConnPtr c = connect_to(socket_dir_, port_, user_, password_, dbname_);
    std::string rows;
    const std::string err = pg_exec(c.get(), sql, &rows);
    return err.empty() ? rows : err;
}

bool PgServer::create_database(const std::string &name) {
    // Managed: the admin creates it for the test role.  External: the test
    // role needs CREATEDB.
    PgConnPtr c = managed_ ? connect_to(socket_dir_, port_, admin_, "", "postgres")
                           : connect_to(socket_dir_, port_, user_, password_, dbname_);
    if (!c || PQstatus(c.get()) != CONNECTION_OK) return false;
    char *literal = PQescapeLiteral(c.get(), name.c_str(), name.size());
    char *ident = PQescapeIdentifier(c.get(), name.c_str(), name.size());
    std::string rows;
    std::string err = literal && ident
                          ? pg_exec(c.get(), std::string("SELECT 1 FROM pg_database WHERE datname = ") + literal, &rows)
                          : "ERROR: no memory";
    if (err.empty() && rows.empty())
        err = pg_exec(c.get(), std::string("CREATE DATABASE ") + ident + (managed_ ? " OWNER " + user_ : ""));
    PQfreemem(literal);
    PQfreemem(ident);
    return err.empty();
}

std::string PgServer::server_log() const { return managed_ && !dir_.empty() ? read_file(log_path()) : ""; }

}  // namespace dravdb_test
