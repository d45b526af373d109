// SPDX-License-Identifier: MIT
// Shared by the benchmark programs: the sizes to run, the data every query
// case reads, the SQLite file and the PostgreSQL tables that hold it, and a
// few helpers for reading fields the same way in every case.
//
// Every query case runs the same cycle on the same table: SELECT * on R
// rows of C text columns (about one value in ten NULL), every field read as
// text, the result freed.  "Read" means: fetch the field's text and add its
// first byte to a checksum, so that every case touches every value once.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravdb_bench {

// Table shapes and run lengths.  DRAVDB_BENCH_SMOKE=1 in the environment
// picks tiny tables, so that a run only proves that every case still works.
struct Shape {
    int rows;
    int columns;
};
bool smoke();
const std::vector<Shape> &shapes();
// The shape of the memory comparison.
Shape memory_shape();

// "t<rows>x<columns>", the table of that shape in both engines.
std::string table_name(Shape s);
// "SELECT * FROM t<rows>x<columns>".
std::string select_all(Shape s);
// "c0" ... "c<columns-1>": the column names, for the by-name cases.
std::vector<std::string> column_names(int columns);
// Pointers to the strings of names, as a caller's array of literals would be.
std::vector<const char *> name_pointers(const std::vector<std::string> &names);

// The value of row r, column c, or null for SQL NULL: deterministic, 1 to
// 24 bytes of letters and digits.
const char *cell_value(int row, int column, std::string &scratch);

// An absolute path to an SQLite file holding every table of shapes() and
// memory_shape(), made on first use in a temporary folder that is removed
// at exit.
const std::string &sqlite_path();
// The folder of sqlite_path().
const std::string &sqlite_dir();
// The file's name inside sqlite_dir().
std::string sqlite_file_name();

// The throwaway PostgreSQL server with the same tables, started on first
// use.  Returns false (and sets the benchmark's error) when there is none.
struct PgParams {
    std::string host;  // the socket folder
    int port;
    std::string user;
    std::string password;
    std::string dbname;
};
bool pg_ready(benchmark::State *state = nullptr);
const PgParams &pg_params();
// A libpq keyword/value connection string for pg_params(), or for p.
std::string pg_conninfo();
std::string pg_conninfo(const PgParams &p);

// The checksum every case feeds; kept in a global so that nothing is
// optimised away.
inline void touch(const char *text, std::uint64_t &sum) {
    if (text) sum += static_cast<unsigned char>(text[0]);
}

// Fails the benchmark with message (and stops its loop) unless ok.
bool check(benchmark::State &state, bool ok, const std::string &message);

// ---- Tables of the newer cases ---------------------------------------------
//
// Both engines hold, besides the shapes above:
//   points   id integer primary key, c0 ... c3 text: point_rows() rows,
//            c<k> of row id being cell_value(id, k); the point SELECTs
//   inserts  id integer primary key, c0 ... c2 text, empty; every case
//            inserts into it inside a transaction that it rolls back
//   load4    c0 ... c3 text, no key: the bulk loads' target
//   load4i   (SQLite only) c0 ... c3 integer, no key: the target of the
//            loads of integers
int point_rows();
constexpr int kInsertColumns = 3;
// "SELECT c0, c1, c2, c3 FROM points WHERE id = " (a number follows).
const char *point_select_prefix();
// Makes the table of shape s (as the shapes above) in both the SQLite file
// and the PostgreSQL server when it is not there yet; for the large tables
// that only some programs read.  False with the reason in *error.
bool ensure_table(Shape s, bool pg, std::string *error);
// An SQLite file in WAL mode holding points alone, for many readers at
// once; made on first use beside sqlite_path().
const std::string &sqlite_wal_path();

// A text value that is never null: cell_value, or "-" where that is null
// (a template cannot write NULL, so the insert cases never bind it).
std::string text_value(int row, int column);

// ---- Legs: several ways of doing the same work, timed side by side -------
//
// Every iteration runs each leg once, in an order that rotates from one
// iteration (and repetition) to the next: setup untimed, cycle timed,
// teardown untimed.  Counter "t_<name>" is the leg's mean seconds per
// iteration, so that report.py can take the ratio of any two legs within
// each repetition (then the median over the repetitions): legs that run
// back to back see the same machine, where separate cases seconds apart
// see its drift.  A leg whose function is empty skips that step; any step
// returning false fails the case with the leg's name and *error.
struct Leg {
    std::string name;
    std::function<bool(std::string *error)> cycle;
    std::function<bool(std::string *error)> setup = {};
    std::function<bool(std::string *error)> teardown = {};
};
void run_legs(benchmark::State &state, const std::vector<Leg> &legs);

// ---- Other programs ---------------------------------------------------------

// The program's path: for psql and the other PostgreSQL client programs the
// newest /usr/lib/postgresql/*/bin one (Debian's /usr/bin/psql is a Perl
// wrapper that would be timed too), else the first on PATH; "" if none.
std::string find_program(const std::string &name);

// One run of a program, its standard output read (and counted) by this
// process through a pipe, its standard error kept for the message.
struct ChildRun {
    bool ok = false;          // started and exited with status 0
    std::string error;        // why not: the status and its standard error
    double seconds = 0;       // from start to exit
    long max_rss_kib = 0;     // the child's peak resident set (getrusage), see rss_launcher
    long long out_bytes = 0;  // bytes written to standard output
};
// env holds NAME=value entries added to this process's environment.  With
// rss_launcher (the path of dravdb_bench_rss) the program runs under it and
// max_rss_kib is the program's own peak; without, max_rss_kib is what
// wait4 reports, which after exec still holds this process's resident set.
ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                   const std::string &rss_launcher = "");

// Peer libraries found when the benchmarks were configured, for the
// report's context line.
std::string peers_found();

// Pins the process to a CPU of its own when DRAVDB_BENCH_PIN is set (the
// PostgreSQL server gets another); says what was done, or "no".
std::string pinned_cpus();
// While it lives, the calling thread (and every thread it starts) may run
// on every CPU the process had before pinning; so may the processes named
// by unpin() (PostgreSQL backends, which inherit the server's pinning).
// The multi-threaded cases need this: one CPU would serialise them.
class Unpinned {
public:
    Unpinned();
    ~Unpinned();
    Unpinned(const Unpinned &) = delete;
    Unpinned &operator=(const Unpinned &) = delete;
    void unpin(pid_t pid);

private:
    std::vector<pid_t> pids_;
};

}  // namespace dravdb_bench
