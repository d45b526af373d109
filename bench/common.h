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

#include <cstdint>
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
// A libpq keyword/value connection string for pg_params().
std::string pg_conninfo();

// The checksum every case feeds; kept in a global so that nothing is
// optimised away.
inline void touch(const char *text, std::uint64_t &sum) {
    if (text) sum += static_cast<unsigned char>(text[0]);
}

// Fails the benchmark with message (and stops its loop) unless ok.
bool check(benchmark::State &state, bool ok, const std::string &message);

// Peer libraries found when the benchmarks were configured, for the
// report's context line.
std::string peers_found();

// Pins the process to a CPU of its own when DRAVDB_BENCH_PIN is set (the
// PostgreSQL server gets another); says what was done, or "no".
std::string pinned_cpus();

}  // namespace dravdb_bench
