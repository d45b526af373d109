#include "common.h"

#include <libpq-fe.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "pgserver.h"

#ifndef DRAVDB_BENCH_PEERS
#define DRAVDB_BENCH_PEERS "none"
#endif

namespace dravdb_bench {
namespace {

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
        std::string tmpl = (std::filesystem::temp_directory_path() / "dravdb-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

void sqlite_ok(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void fill_sqlite(sqlite3 *db, Shape s) {
    std::string create = "CREATE TABLE " + table_name(s) + " (";
    std::string insert = "INSERT INTO " + table_name(s) + " VALUES (";
    for (int c = 0; c < s.columns; ++c) {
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
            if (v)
                sqlite3_bind_text(st, c + 1, v, -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, c + 1);
        }
        sqlite_ok(sqlite3_step(st), db, "insert");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

// The CPUs this process may use, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    return out;
}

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
    int client = -1, server = -1;
    Pinning() {
        const char *v = std::getenv("DRAVDB_BENCH_PIN");
        if (!v || !*v || std::string(v) == "0") return;
        std::vector<int> cpus = allowed_cpus();
        if (cpus.size() < 3) return;
        client = cpus[1];
        server = cpus[2];
        if (!pin(0, client)) client = server = -1;
    }
};

Pinning &pinning() {
    static Pinning p;
    return p;
}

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
    for (Shape s : out) have = have || (s.rows == m.rows && s.columns == m.columns);
    if (!have) out.push_back(m);
    return out;
}

struct SqliteFixture {
    TempFolder folder;
    std::string path;
    SqliteFixture() {
        path = folder.path() + "/" + sqlite_file_name();
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
        sqlite_ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (Shape s : all_shapes()) fill_sqlite(db, s);
        sqlite_ok(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        sqlite3_close(db);
    }
};

SqliteFixture &sqlite_fixture() {
    static SqliteFixture fixture;
    return fixture;
}

struct PgFixture {
    bool ok = false;
    std::string error;
    PgParams params;

    static std::string exec(PGconn *c, const std::string &sql) {
        PGresult *r = PQexec(c, sql.c_str());
        ExecStatusType st = PQresultStatus(r);
        std::string err = (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ? "" : PQerrorMessage(c);
        PQclear(r);
        return err;
    }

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
                line += v ? v : "\\N";
            }
            line += '\n';
            if (PQputCopyData(c, line.data(), static_cast<int>(line.size())) != 1) {
                error = PQerrorMessage(c);
                return false;
            }
        }
        if (PQputCopyEnd(c, nullptr) != 1) {
            error = PQerrorMessage(c);
            return false;
        }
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
        pin_server(server.socket_dir());
        // The throwaway server logs every statement for the tests; a
        // benchmark wants a server as it runs in use, so that goes.
        if (!server.admin_user().empty()) {
            std::string admin = "host='" + params.host + "' port=" + std::to_string(params.port) + " user=" +
                                server.admin_user() + " dbname=postgres";
            PGconn *c = PQconnectdb(admin.c_str());
            if (PQstatus(c) == CONNECTION_OK) {
                exec(c, "ALTER SYSTEM SET log_statement = 'none'");
                exec(c, "ALTER SYSTEM SET log_connections = off");
                exec(c, "ALTER SYSTEM SET log_disconnections = off");
                exec(c, "SELECT pg_reload_conf()");
            }
            PQfinish(c);
        }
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
        if (ok)
            for (Shape s : all_shapes()) exec(c, "VACUUM ANALYZE " + table_name(s));
        PQfinish(c);
    }

    static std::string pg_conninfo_for(const PgParams &p) {
        return "host='" + p.host + "' port=" + std::to_string(p.port) + " user='" + p.user + "' password='" +
               p.password + "' dbname='" + p.dbname + "'";
    }
};

PgFixture &pg_fixture() {
    static PgFixture fixture;
    return fixture;
}

}  // namespace

bool smoke() {
    const char *v = std::getenv("DRAVDB_BENCH_SMOKE");
    return v && *v && std::string(v) != "0";
}

const std::vector<Shape> &shapes() {
    static const std::vector<Shape> list = smoke()
                                               ? std::vector<Shape>{{50, 4}, {50, 16}}
                                               : std::vector<Shape>{{1000, 4},   {1000, 16},   {10000, 4},
                                                                    {10000, 16}, {100000, 4}, {100000, 16}};
    return list;
}

Shape memory_shape() { return smoke() ? Shape{200, 16} : Shape{100000, 16}; }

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

std::vector<const char *> name_pointers(const std::vector<std::string> &names) {
    std::vector<const char *> out;
    for (const auto &n : names) out.push_back(n.c_str());
    return out;
}

const char *cell_value(int row, int column, std::string &scratch) {
    std::uint64_t h = mix((static_cast<std::uint64_t>(row) << 20) ^ static_cast<std::uint64_t>(column));
    if (h % 10 == 0) return nullptr;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const int length = 1 + static_cast<int>((h >> 8) % 24);
    scratch.clear();
    std::uint64_t bits = mix(h);
    for (int i = 0; i < length; ++i) {
        if (i % 10 == 9) bits = mix(bits);
        scratch += alphabet[bits % 36];
        bits /= 36;
    }
    return scratch.c_str();
}

std::string sqlite_file_name() { return "bench.db"; }
const std::string &sqlite_path() { return sqlite_fixture().path; }
const std::string &sqlite_dir() { return sqlite_fixture().folder.path(); }

bool pg_ready(benchmark::State *state) {
    PgFixture &f = pg_fixture();
    if (!f.ok && state) state->SkipWithError(f.error.c_str());
    return f.ok;
}

const PgParams &pg_params() { return pg_fixture().params; }

std::string pg_conninfo() { return PgFixture::pg_conninfo_for(pg_params()); }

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

}  // namespace dravdb_bench
