// SPDX-License-Identifier: MIT
#include "common.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "pgserver.h"

// Prepares the databases the benchmarks run against, and times the legs that compete over them. A
// SQLite file in a temporary folder and tables on a PostgreSQL server are filled from the same
// computed cell values, so both engines hold equal data. Each side is built by a function-local
// static on first use, then shared: a SQLite failure throws, while a PostgreSQL failure is kept as
// text and turned into a skipped benchmark. Legs run in a rotating order, and child programs are
// spawned with their output drained. CPU pinning is decided once, then lifted and restored by a
// scoped object.
extern char **environ;

#ifndef DRAVDB_BENCH_PEERS
#define DRAVDB_BENCH_PEERS "none"
#endif

namespace dravdb_bench {
namespace {

// Each step is reversible modulo 2^64, so two different inputs cannot give the same result. The
// tables depend on it being a pure function: the same cell must come out alike for both databases
// and in every run.
std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The temporary folder of the SQLite file; removed with the process.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp overwrites the six X in place, so it needs this writable string and not a
        // literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "dravdb-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// SQLITE_DONE passes too, so that the step of an INSERT can be checked here as well as exec and
// prepare. A step that returns SQLITE_ROW would count as a failure.
void sqlite_ok(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Begins no transaction of its own. The callers wrap it in BEGIN and COMMIT, without which SQLite
// would commit each inserted row separately.
void fill_sqlite(sqlite3 *db, Shape s) {
    std::string create = "CREATE TABLE " + table_name(s) + " (";
    std::string insert = "INSERT INTO " + table_name(s) + " VALUES (";
    for (int c = 0; c < s.columns; ++c) {
        // For two columns this builds "c0 TEXT, c1 TEXT", beside "?, ?" for the INSERT.
        create += (c ? ", c" : "c") + std::to_string(c) + " TEXT";
        insert += c ? ", ?" : "?";
    }
    create += ")";
    insert += ")";
    sqlite_ok(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db, "create");
    sqlite3_stmt *st = nullptr;
    sqlite_ok(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db, "prepare insert");
    std::string scratch;
    for (int r = 0; r < s.rows; ++r) {
        for (int c = 0; c < s.columns; ++c) {
            const char *v = cell_value(r, c, scratch);
            // SQLITE_TRANSIENT makes SQLite copy the text: v points into scratch, which the next
            // cell overwrites before the row is stepped. Parameters count from 1, hence c + 1.
            if (v) sqlite3_bind_text(st, c + 1, v, -1, SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, c + 1);
        }
        sqlite_ok(sqlite3_step(st), db, "insert");
        // A reset keeps the old bindings. That does no harm because the next row binds every
        // parameter again, NULLs included.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

constexpr int kPointRows = 10000;
constexpr int kPointRowsSmoke = 500;

void exec_sqlite(sqlite3 *db, const std::string &sql) {
    sqlite_ok(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, sql.c_str());
}

// points, inserts, load4 and load4i (see common.h).
void fill_sqlite_extra(sqlite3 *db, bool all) {
    exec_sqlite(db, "CREATE TABLE points (id INTEGER PRIMARY KEY, c0 TEXT, c1 TEXT, c2 TEXT, c3 TEXT)");
    sqlite3_stmt *st = nullptr;
    sqlite_ok(sqlite3_prepare_v2(db, "INSERT INTO points VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr), db, "prepare");
    std::string scratch;
    // The row number is the id, so the ids run from 0 to point_rows() - 1 without gaps. It takes
    // parameter 1, which moves column c to parameter c + 2.
    for (int r = 0; r < point_rows(); ++r) {
        sqlite3_bind_int(st, 1, r);
        for (int c = 0; c < 4; ++c) {
            const char *v = cell_value(r, c, scratch);
            if (v) sqlite3_bind_text(st, c + 2, v, -1, SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, c + 2);
        }
        sqlite_ok(sqlite3_step(st), db, "insert");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // The WAL file asks for points alone; the main file gets the empty tables for the insert and
    // load benchmarks too.
    if (!all) return;
    exec_sqlite(db, "CREATE TABLE inserts (id INTEGER PRIMARY KEY, c0 TEXT, c1 TEXT, c2 TEXT)");
    exec_sqlite(db, "CREATE TABLE load4 (c0 TEXT, c1 TEXT, c2 TEXT, c3 TEXT)");
    exec_sqlite(db, "CREATE TABLE load4i (c0 INTEGER, c1 INTEGER, c2 INTEGER, c3 INTEGER)");
}

// The CPUs this process may use, in order.
std::vector<int> allowed_cpus() {
    // Ascending order comes from the scan below, and Pinning picks by position in it. A failed
    // query gives an empty list, which Pinning takes as too few CPUs.
    cpu_set_t set;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

// Replaces the whole affinity mask by one CPU. A pid of 0 means the caller itself.
bool pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// With DRAVDB_BENCH_PIN set, the benchmark runs on one CPU and the
// PostgreSQL server on another (its backends inherit the postmaster's
// setting): a client and a server that the scheduler moves about make
// the round trips, and so every PostgreSQL ratio, vary far more than the
// differences being measured.  CPU 0 is left to the system.
struct Pinning {
    // Either both are CPU numbers or both are -1, which means pinning is off; the other functions
    // test just one of them.
    int client = -1, server = -1;
    std::vector<int> before;  // the CPUs allowed before pinning
    Pinning() {
        const char *v = std::getenv("DRAVDB_BENCH_PIN");
        // Unset, empty and "0" all leave pinning off.
        if (!v || !*v || std::string(v) == "0") return;
        std::vector<int> cpus = allowed_cpus();
        // Three CPUs are needed because the first allowed one is passed over. With 4, 5 and 6
        // allowed, the client gets 5 and the server 6.
        if (cpus.size() < 3) return;
        before = cpus;
        client = cpus[1];
        server = cpus[2];
        // If the client cannot be pinned, the server is not either, so a half-pinned setup is not
        // reported as pinned.
        if (!pin(0, client)) client = server = -1;
    }
};

// The first call does the pinning as a side effect of building the static; later calls only read
// the outcome.
Pinning &pinning() {
    static Pinning p;
    return p;
}

// Like pin, but for a whole set; Unpinned uses it to give back the CPUs saved in Pinning::before.
bool allow(pid_t pid, const std::vector<int> &cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// Must run before the benchmarks connect, since a backend takes its affinity from the postmaster
// when it is forked. The postmaster's pid is the first line of postmaster.pid; if it cannot be
// read, the server stays where it was.
void pin_server(const std::string &socket_dir) {
    if (pinning().server < 0) return;
    std::ifstream pidfile(socket_dir + "/data/postmaster.pid");
    long pid = 0;
    if (pidfile >> pid && pid > 0) pin(static_cast<pid_t>(pid), pinning().server);
}

std::vector<Shape> all_shapes() {
    std::vector<Shape> out = shapes();
    Shape m = memory_shape();
    bool have = false;
    // The full list already holds 100000x16, so nothing is added there; the smoke list lacks
    // 200x16 and gains it. A duplicate would make the second CREATE TABLE in SQLite fail.
    for (Shape s : out) have = have || (s.rows == m.rows && s.columns == m.columns);
    if (!have) out.push_back(m);
    return out;
}

struct SqliteFixture {
    // Owns the directory for the whole process. The WAL database, the COPY file and the files of
    // run_child are put in it too, and go with it at exit.
    TempFolder folder;
    std::string path;
    SqliteFixture() {
        path = folder.path() + "/" + sqlite_file_name();
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
        // One transaction covers all the tables, so the load does not pay for a commit per row.
        sqlite_ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (Shape s : all_shapes()) fill_sqlite(db, s);
        fill_sqlite_extra(db, true);
        sqlite_ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);
    }
};

SqliteFixture &sqlite_fixture() {
    static SqliteFixture fixture;
    return fixture;
}

// The constructor reports failure through ok and error instead of throwing. The static therefore
// counts as built, and a missing server is not tried again by each benchmark.
struct PgFixture {
    bool ok = false;
    std::string error;
    PgParams params;

    // Returns an empty string on success, for commands and queries alike. The message is copied
    // because libpq reuses its buffer at the next call on the connection.
    static std::string exec(PGconn *c, const std::string &sql) {
        PGresult *r = PQexec(c, sql.c_str());
        ExecStatusType st = PQresultStatus(r);
        std::string err = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ? "" : PQerrorMessage(c);
        PQclear(r);
        return err;
    }

    // Replaces any table of that name, so a server that still holds one from before is no
    // obstacle. On failure the reason is left in error.
    bool copy_in(PGconn *c, Shape s) {
        std::string create = "CREATE TABLE " + table_name(s) + " (";
        for (int k = 0; k < s.columns; ++k) create += (k ? ", c" : "c") + std::to_string(k) + " text";
        create += ")";
        if (!(error = exec(c, "DROP TABLE IF EXISTS " + table_name(s))).empty()) return false;
        if (!(error = exec(c, create)).empty()) return false;
        PGresult *r = PQexec(c, ("COPY " + table_name(s) + " FROM STDIN").c_str());
        bool copying = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!copying) {
            error = PQerrorMessage(c);
            return false;
        }
        std::string line, scratch;
        for (int row = 0; row < s.rows; ++row) {
            line.clear();
            for (int k = 0; k < s.columns; ++k) {
                if (k) line += '\t';
                const char *v = cell_value(row, k, scratch);
                // COPY's text format writes NULL as \N. The values need no escaping, because
                // cell_value yields only lowercase letters and digits, no tab, newline or
                // backslash.
                line += v ? v : "\\N";
            }
            line += '\n';
            if (PQputCopyData(c, line.data(), static_cast<int>(line.size())) != 1) {
                error = PQerrorMessage(c);
                return false;
            }
        }
        // A null message ends the COPY normally; a text here would make the server abort it.
        if (PQputCopyEnd(c, nullptr) != 1) {
            error = PQerrorMessage(c);
            return false;
        }
        // The first result tells whether the server accepted the rows. The rest must be read until
        // null before the connection takes another command.
        r = PQgetResult(c);
        bool done = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!done) error = PQerrorMessage(c);
        PQclear(r);
        while ((r = PQgetResult(c))) PQclear(r);
        return done;
    }

    PgFixture() {
        auto &server = dravdb_test::PgServer::instance();
        if (!server.ok()) {
            error = "no PostgreSQL server: " + server.error();
            return;
        }
        params = {server.socket_dir(), server.port(), server.user(), server.password(), server.dbname()};
        // Comes before the connections below, so that their backends already start on the server's
        // CPU.
        pin_server(server.socket_dir());
        // The throwaway server logs every statement for the tests; a
        // benchmark wants a server as it runs in use, so that goes.
        if (!server.admin_user().empty()) {
            std::string admin = "host='" + params.host + "' port=" + std::to_string(params.port) +
                                " user=" + server.admin_user() + " dbname=postgres";
            PGconn *c = PQconnectdb(admin.c_str());
            if (PQstatus(c) == CONNECTION_OK) {
                // ALTER SYSTEM is refused inside a transaction block, so each statement is sent
                // alone. The settings take effect at the reload. Errors are ignored: logging would
                // then stay on, but the benchmarks can still run.
                exec(c, "ALTER SYSTEM SET log_statement = 'none'");
                exec(c, "ALTER SYSTEM SET log_connections = off");
                exec(c, "ALTER SYSTEM SET log_disconnections = off");
                exec(c, "SELECT pg_reload_conf()");
            }
            PQfinish(c);
        }
        // Uses pg_conninfo_for(params) and not pg_conninfo(), which would call pg_fixture() while
        // that static is still being built, and re-entering its initialisation is undefined.
        PGconn *c = PQconnectdb(pg_conninfo_for(params).c_str());
        if (PQstatus(c) != CONNECTION_OK) {
            error = std::string("cannot connect: ") + PQerrorMessage(c);
            PQfinish(c);
            return;
        }
        ok = true;
        for (Shape s : all_shapes())
            if (!copy_in(c, s)) {
                ok = false;
                break;
            }
        // After a failed copy_in the connection may still be in the middle of a COPY, so nothing
        // more is sent on it and it is just closed.
        if (ok) ok = extra_tables(c);
        // Gives the planner statistics and does the clean-up work of a fresh load now, so that the
        // first timed query does not carry it. A failure here is not fatal.
        if (ok)
            for (Shape s : all_shapes()) exec(c, "VACUUM ANALYZE " + table_name(s));
        PQfinish(c);
    }

    // points, inserts and load4 (see common.h).
    bool extra_tables(PGconn *c) {
        for (const char *sql : {"DROP TABLE IF EXISTS points, inserts, load4",
                                "CREATE TABLE points (id integer PRIMARY KEY, c0 text, c1 text, c2 text, c3 text)",
                                "CREATE TABLE inserts (id integer PRIMARY KEY, c0 text, c1 text, c2 text)",
                                "CREATE TABLE load4 (c0 text, c1 text, c2 text, c3 text)"})
            if (!(error = exec(c, sql)).empty()) return false;
        PGresult *r = PQexec(c, "COPY points FROM STDIN");
        const bool copying = PQresultStatus(r) == PGRES_COPY_IN;
        PQclear(r);
        if (!copying) {
            error = PQerrorMessage(c);
            return false;
        }
        // The whole table goes out as one buffer. A row takes at most 105 bytes (four digits of
        // id, four tabs with 24 characters, a newline), so 10000 rows come to about 1 MB, well
        // within the int length.
        std::string data, scratch;
        for (int row = 0; row < point_rows(); ++row) {
            data += std::to_string(row);
            for (int k = 0; k < 4; ++k) {
                const char *v = cell_value(row, k, scratch);
                data += '\t';
                data += v ? v : "\\N";
            }
            data += '\n';
        }
        if (PQputCopyData(c, data.data(), static_cast<int>(data.size())) != 1 || PQputCopyEnd(c, nullptr) != 1) {
            error = PQerrorMessage(c);
            return false;
        }
        bool done = true;
        // Reads to the null result even after an error, which leaves the connection ready for the
        // VACUUM below.
        while ((r = PQgetResult(c))) {
            if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                done = false;
                error = PQerrorMessage(c);
            }
            PQclear(r);
        }
        if (done) exec(c, "VACUUM ANALYZE points");
        return done;
    }

    // The quotes keep a value that is empty or contains spaces in one piece when libpq parses the
    // string.
    static std::string pg_conninfo_for(const PgParams &p) {
        return "host='" + p.host + "' port=" + std::to_string(p.port) + " user='" + p.user + "' password='" +
               p.password + "' dbname='" + p.dbname + "'";
    }
};

// Calling this for the first time loads all the tables, so it should happen outside any timed
// section.
PgFixture &pg_fixture() {
    static PgFixture fixture;
    return fixture;
}

}  // namespace

bool smoke() {
    const char *v = std::getenv("DRAVDB_BENCH_SMOKE");
    return v && *v && std::string(v) != "0";
}

// Fixed at the first call, so the tables created and the benchmarks that read them agree on the
// shapes.
const std::vector<Shape> &shapes() {
    static const std::vector<Shape> list =
        smoke() ? std::vector<Shape>{{50, 4}, {50, 16}}
                : std::vector<Shape>{{1000, 4}, {1000, 16}, {10000, 4}, {10000, 16}, {100000, 4}, {100000, 16}};
    return list;
}

Shape memory_shape() { return smoke() ? Shape{200, 16} : Shape{100000, 16}; }

// {1000, 4} gives "t1000x4". The name alone identifies a shape in both databases, and needs no
// quoting in SQL.
std::string table_name(Shape s) {
    std::string name = "t";
    name += std::to_string(s.rows) + "x" + std::to_string(s.columns);
    return name;
}

std::string select_all(Shape s) { return "SELECT * FROM " + table_name(s); }

std::vector<std::string> column_names(int columns) {
    std::vector<std::string> out;
    for (int c = 0; c < columns; ++c) out.push_back(std::string("c").append(std::to_string(c)));
    return out;
}

// The pointers go into the strings of names, which must outlive the result and stay unchanged.
std::vector<const char *> name_pointers(const std::vector<std::string> &names) {
    std::vector<const char *> out;
    for (const auto &n : names) out.push_back(n.c_str());
    return out;
}

// Returns null for about one cell in ten, otherwise a text of 1 to 24 characters held in scratch.
// The pointer is good only until scratch is next changed, so a caller that keeps a value must copy
// it.
const char *cell_value(int row, int column, std::string &scratch) {
    // Row and column occupy separate bits as long as the column is below 2^20, so no two cells
    // share a hash. Row 3, column 2 hashes 3145728 ^ 2 = 3145730.
    std::uint64_t h = mix((static_cast<std::uint64_t>(row) << 20) ^ static_cast<std::uint64_t>(column));
    if (h % 10 == 0) return nullptr;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const int length = 1 + static_cast<int>((h >> 8) % 24);
    scratch.clear();
    std::uint64_t bits = mix(h);
    for (int i = 0; i < length; ++i) {
        // Each character uses up a factor of 36, and 64 bits hold about twelve of them (36^12 is
        // about 4.7e18). Mixing again at characters 9 and 19 refills the value before it runs down
        // to zero.
        if (i % 10 == 9) bits = mix(bits);
        scratch += alphabet[bits % 36];
        bits /= 36;
    }
    return scratch.c_str();
}

std::string sqlite_file_name() { return "bench.db"; }
const std::string &sqlite_path() { return sqlite_fixture().path; }
const std::string &sqlite_dir() { return sqlite_fixture().folder.path(); }

// Call this before using pg_params() or pg_conninfo(), whose values mean something only when it
// returns true. With a state it also marks the benchmark as skipped; with null it only answers.
bool pg_ready(benchmark::State *state) {
    PgFixture &f = pg_fixture();
    if (!f.ok && state) state->SkipWithError(f.error.c_str());
    return f.ok;
}

const PgParams &pg_params() { return pg_fixture().params; }

std::string pg_conninfo() { return PgFixture::pg_conninfo_for(pg_params()); }

std::string pg_conninfo(const PgParams &p) { return PgFixture::pg_conninfo_for(p); }

int point_rows() { return smoke() ? kPointRowsSmoke : kPointRows; }

const char *point_select_prefix() { return "SELECT c0, c1, c2, c3 FROM points WHERE id = "; }

std::string text_value(int row, int column) {
    std::string scratch;
    const char *v = cell_value(row, column, scratch);
    // "-" stands for NULL and cannot be mistaken for a value, as the alphabet of cell_value does
    // not contain it.
    return v ? std::string(v) : std::string("-");
}

// Creates the table of a shape outside the usual list, and leaves an existing one as it is.
// Exceptions from the SQLite helpers end up in *error, so callers have just the return value to
// test.
bool ensure_table(Shape s, bool pg, std::string *error) {
    const std::string name = table_name(s);
    try {
        if (!pg) {
            sqlite3 *db = nullptr;
            if (sqlite3_open_v2(sqlite_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
                *error = "cannot open " + sqlite_path();
                // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle
                // must be closed as well.
                sqlite3_close(db);
                return false;
            }
            std::unique_ptr<sqlite3, int (*)(sqlite3 *)> guard(db, sqlite3_close);
            sqlite3_stmt *st = nullptr;
            sqlite_ok(sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &st, nullptr), db,
                      "prepare");
            sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            const bool have = sqlite3_step(st) == SQLITE_ROW;
            sqlite3_finalize(st);
            if (have) return true;
            exec_sqlite(db, "BEGIN");
            fill_sqlite(db, s);
            exec_sqlite(db, "COMMIT");
            return true;
        }
        if (!pg_ready()) {
            *error = pg_fixture().error;
            return false;
        }
        PGconn *c = PQconnectdb(pg_conninfo().c_str());
        std::unique_ptr<PGconn, void (*)(PGconn *)> guard(c, PQfinish);
        if (PQstatus(c) != CONNECTION_OK) {
            *error = PQerrorMessage(c);
            return false;
        }
        // to_regclass gives NULL for an unknown table where a direct cast would raise an error, so
        // the query answers 't' or 'f' in either case.
        PGresult *r = PQexec(c, ("SELECT to_regclass('" + name + "') IS NOT NULL").c_str());
        const bool have = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "t";
        PQclear(r);
        if (have) return true;
        // copy_in writes its message into the shared fixture, but ok stays true: a failure for
        // this one shape does not disable the other PostgreSQL benchmarks.
        PgFixture &f = pg_fixture();
        if (!f.copy_in(c, s)) {
            *error = f.error;
            return false;
        }
        PgFixture::exec(c, "VACUUM ANALYZE " + name);
        return true;
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
}

const std::string &sqlite_wal_path() {
    static const std::string path = [] {
        const std::string p = sqlite_dir() + "/wal.db";
        sqlite3 *db = nullptr;
        if (sqlite3_open(p.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + p);
        // WAL mode is recorded in the database file, so later connections find it without asking.
        // It has to be set before BEGIN, since the mode cannot change within a transaction.
        exec_sqlite(db, "PRAGMA journal_mode=WAL");
        exec_sqlite(db, "BEGIN");
        fill_sqlite_extra(db, false);
        exec_sqlite(db, "COMMIT");
        sqlite3_close(db);
        return p;
    }();
    return path;
}

void run_legs(benchmark::State &state, const std::vector<Leg> &legs) {
    using clock = std::chrono::steady_clock;
    // Indexed by a leg's place in legs, not by the order of running, so the rotation does not mix
    // up the sums.
    std::vector<double> total(legs.size(), 0.0);
    // Carried over from one repetition to the next: a repetition is often
    // a single iteration, and each must start with another leg.
    static std::size_t turn = 0;
    std::string error;
    auto fail = [&](const Leg &leg) { state.SkipWithError((leg.name + ": " + error).c_str()); };
    for (auto _ : state) {
        for (std::size_t i = 0; i < legs.size(); ++i) {
            // With three legs and turn 1 the order is 1, 2, 0. No leg is then favoured by
            // regularly running first or after the same state of the caches.
            const Leg &leg = legs[(i + turn) % legs.size()];
            state.PauseTiming();
            const bool ready = !leg.setup || leg.setup(&error);
            // Resumed before the result is looked at, so that each pause is matched even when the
            // function returns early.
            state.ResumeTiming();
            if (!ready) return fail(leg);
            const auto start = clock::now();
            const bool ok = leg.cycle(&error);
            // Each leg is clocked separately here, because the benchmark's own timer only sees the
            // sum of all legs.
            total[(i + turn) % legs.size()] += std::chrono::duration<double>(clock::now() - start).count();
            if (!ok) return fail(leg);
            state.PauseTiming();
            const bool done = !leg.teardown || leg.teardown(&error);
            state.ResumeTiming();
            if (!done) return fail(leg);
        }
        ++turn;
    }
    const double n = static_cast<double>(state.iterations());
    // Mean seconds per iteration, under "t_" and the leg's name. After a failed leg this is not
    // reached, so a skipped benchmark carries no partial times.
    for (std::size_t k = 0; k < legs.size(); ++k) state.counters["t_" + legs[k].name] = n > 0 ? total[k] / n : 0.0;
}

std::string find_program(const std::string &name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    long best = -1;
    std::string found;
    // With the error_code, a missing directory gives an empty loop instead of an exception, and
    // the search goes on to PATH.
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const fs::path candidate = entry.path() / "bin" / name;
        // Compared as numbers: 16 beats 9, which a comparison of the names as text would get
        // wrong. A name that does not start with a number counts as 0.
        const long major = std::strtol(entry.path().filename().c_str(), nullptr, 10);
        if (major > best && access(candidate.c_str(), X_OK) == 0) {
            best = major;
            found = candidate.string();
        }
    }
    if (!found.empty()) return found;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // "/bin::/usr/bin" is cut at 0, 5 and 6; the empty entry at 5 is skipped by end > start. After
    // the last entry start is size() + 1, which ends the loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// argv[0] must be a path, since posix_spawn does not search PATH. The child's standard output is
// counted and thrown away, its input is /dev/null, and failures come back in the result's ok and
// error.
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &rss_launcher) {
    ChildRun out;
    const std::string rss_path = sqlite_dir() + "/child.rss";
    std::vector<std::string> env_text;
    for (char **e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const std::string &add : env) env_text.push_back(add);
    std::vector<char *> envp, args;
    // Pointers are taken only once env_text is complete, because growing the vector could move the
    // strings they point into. The same order is kept for argv_text and args.
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = argv;
    // The launcher becomes the program that is started, with the file for its figure as first
    // argument and the real command after it.
    if (!rss_launcher.empty()) argv_text.insert(argv_text.begin(), {rss_launcher, rss_path});
    for (std::string &a : argv_text) args.push_back(a.data());
    args.push_back(nullptr);

    const std::string err_path = sqlite_dir() + "/child.stderr";
    int pipe_fd[2];
    // O_CLOEXEC closes both original ends in the child at exec. Only the copy made as descriptor 1
    // survives, so the pipe reaches its end once the child's output is closed.
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) {
        out.error = "pipe failed";
        return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    // Errors go to a file, emptied for each run, so that the parent has a single pipe to read and
    // cannot block on a second one.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to be closed, or the read loop below would wait for an end of
    // file that cannot come.
    close(pipe_fd[1]);
    if (rc != 0) {
        close(pipe_fd[0]);
        out.error = "cannot start " + argv_text[0];
        return out;
    }
    static char buffer[1 << 16];
    for (;;) {
        // Drained before waiting for the child: one that writes more than the pipe holds would
        // block, and wait4 would not return.
        const ssize_t n = read(pipe_fd[0], buffer, sizeof buffer);
        if (n > 0) {
            out.out_bytes += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(pipe_fd[0]);
    int status = 0;
    rusage usage{};
    // Starts again when a signal interrupts the wait. wait4 is used for the resource usage it
    // returns together with the status.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.max_rss_kib = usage.ru_maxrss;
    out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (out.ok && !rss_launcher.empty()) {
        std::ifstream rss(rss_path);
        // Replaces the figure from wait4 by the one the launcher wrote. If no number can be read
        // the run counts as failed, so a wrong peak is not reported.
        if (!(rss >> out.max_rss_kib)) {
            out.ok = false;
            out.error = "no peak from " + rss_launcher;
            return out;
        }
    }
    if (!out.ok) {
        std::ifstream err(err_path);
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        if (text.size() > 300) text.resize(300);
        out.error = argv[0] + " exited with status " + std::to_string(status) + ": " + text;
    }
    return out;
}

// SkipWithError does not leave the benchmark function, so the caller has to return when this gives
// false.
bool check(benchmark::State &state, bool ok, const std::string &message) {
    if (!ok) state.SkipWithError(message.c_str());
    return ok;
}

std::string peers_found() { return DRAVDB_BENCH_PEERS; }

std::string pinned_cpus() {
    const Pinning &p = pinning();
    if (p.client < 0) return "no";
    return "benchmark on CPU " + std::to_string(p.client) + ", PostgreSQL server on CPU " + std::to_string(p.server);
}

// Does nothing when pinning is off. Otherwise the caller may use all its former CPUs until the
// destructor runs.
Unpinned::Unpinned() {
    if (pinning().client >= 0) allow(0, pinning().before);
}

void Unpinned::unpin(pid_t pid) {
    // Only processes whose mask was really changed are remembered, so the destructor pins no
    // others.
    if (pinning().client >= 0 && allow(pid, pinning().before)) pids_.push_back(pid);
}

Unpinned::~Unpinned() {
    if (pinning().client < 0) return;
    pin(0, pinning().client);
    // The remembered processes go back to the server's CPU, while the benchmark itself returns to
    // the client's.
    for (pid_t pid : pids_) pin(pid, pinning().server);
}

}  // namespace dravdb_bench
