/* SPDX-License-Identifier: MIT */
/*
 * The command line of the dravdb command, read into Options: the options
 * before DATABASE, DATABASE itself (or -d's), and the SQL (or the template
 * values) after it, among which --param and --param-null may stand.
 */
#ifndef DRAVDB_TOOLS_OPTIONS_HPP
#define DRAVDB_TOOLS_OPTIONS_HPP

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cli {

enum class Format { Table, Csv, Json };

/* SQL given by an option: -c's text, or the name of -f's file ("-" for
 * standard input). */
struct Script {
    bool file = false;  // -f FILE, else -c COMMAND
    std::string text;   // the statements, or the file's name
};

struct Options {
    std::string host, port, user;  // -h, -p, -U
    bool have_host = false, have_port = false, have_user = false;
    bool prompt = false;  // -W
    bool create = false;  // --create
    bool quiet = false;   // -q: no "(n rows affected)" or "(n rows loaded)" lines
    Format format = Format::Table;
    std::string null_text;
    bool have_null = false;
    int limit = 0;    // 0: no limit, as the library counts it
    int offset = -1;  // below 0: no offset
    bool single = false;
    std::optional<std::string> tmpl;
    bool print = false;
    std::optional<std::string> load;                 // --load TABLE
    std::vector<std::optional<std::string>> params;  // --param and --param-null in order; none: NULL
    bool have_params = false;
    std::vector<Script> scripts;        // -c and -f, in the order given
    std::string database;               // DATABASE, or -d's
    bool have_dbname = false;           // -d given: every operand is SQL
    std::vector<std::string> operands;  // SQL, or template values
};

/* Reads the command line; throws UsageError for a wrong one, Done for
 * --help and --version. */
Options parse(int argc, char **argv);

/* s as a whole number of type Int, nothing before or after it; none when
 * it is not one or out of range. */
template <class Int> std::optional<Int> parse_int(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace cli

#endif /* DRAVDB_TOOLS_OPTIONS_HPP */
