/* SPDX-License-Identifier: MIT */
/*
 * The command line of dravdb.  Every option is one row of kOptions: its
 * letter, its long name, the name of its value, what it sets and its
 * lines of the help, which is written from the same table.  One loop
 * reads the options before DATABASE, getopt_long style (clusters of
 * letters, -hHOST, --name=VALUE); after DATABASE only --param and
 * --param-null are read, up to a "--".  The short options are psql's
 * where psql has them.  The checks that concern several options follow
 * the loop.
 */
#include "options.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dravdb.h"
#include "errors.hpp"

namespace cli {
namespace {

constexpr std::string_view kHelpHead = R"help(Usage: dravdb [OPTION...] DATABASE [SQL...]
       dravdb [OPTION...] -d DATABASE [SQL...]
       dravdb [OPTION...] --template TEMPLATE DATABASE [VALUE...]
       dravdb [OPTION...] --load TABLE DATABASE < FILE.csv

Runs SQL on an SQLite database file or a PostgreSQL database and prints
the results, or loads CSV into a table.

DATABASE is an SQLite file when it begins with '/', when it is written
./NAME or ../NAME, or when it names an existing file (relative paths are
taken from the current folder).  It is a URI when it begins with file:
(SQLite; mode=ro|rw|rwc|memory, busy_timeout=MS), postgresql:// or
postgres://.  Any other name is a PostgreSQL database name or connection
string.  With -d, DATABASE is -d's, and every argument is SQL.

Each SQL argument is one statement.  -c COMMAND and -f FILE run first, in
the order given, and their text may hold several statements, cut as on
standard input.  Without SQL arguments, -c or -f, statements are read
from standard input, and each runs as soon as the line that ends it is
read: a statement ends with a ';' that ends it for the engine, and a line
may hold several statements, or a comment after the ';'.  A ';' inside a
string, a quoted name or a comment does not end one, nor one inside an
SQLite CREATE TRIGGER ... END, or a PostgreSQL dollar quote ($$...$$),
parentheses or BEGIN ATOMIC ... END function body.  Text left at the end
without a ';' runs too; text that is only comments is skipped.
Statements run in order and the first that fails stops the run; when it
was read from a file or standard input, its error begins with
dravdb:FILE:LINE: (<stdin> for standard input), LINE being the line on
which the statement begins.

Options come before DATABASE; after it only --param and --param-null are
read.
)help";

constexpr std::string_view kHelpTail = R"help(
Bound parameters: the values of --param and --param-null, in the order
given, are bound to $1 ... $n of each statement that has placeholders;
they are never written into the SQL text.  A statement without
placeholders runs without them, and one whose number of placeholders is
not the number of values fails.  --param VALUE, --param=VALUE and
--param-null may stand before DATABASE, or anywhere among the SQL after
it, up to a '--' argument, after which everything is SQL.

Template tags: '@DRAV:VAR' a string, escaped for a quoted literal;
'@DRAV:LVAR' a string, escaped for a quoted LIKE pattern; @DRAV:INT an
integer in the range of int; @DRAV:LLINT an integer in the range of long
long; @DRAV:NEVAR text inserted unchanged.  Write a negative VALUE as is
(-5): with --template nothing after DATABASE is read as an option.
--template does not go with --param, --param-null, -c or -f.

The password is never read from the command line: it comes from
DRAVDB_PASSWORD, else PGPASSWORD, or from the prompt of -W.  For
PostgreSQL, -h, -p and -U reach libpq as the defaults it takes from its
environment (PGHOST, PGPORT, PGUSER): what a URI or connection string
says itself wins, as with psql.  They do not go with an SQLite database.

Rows are read one at a time as the engine hands them out, so that --csv
and --json print results of any size in constant memory.  The table is
printed in batches of 1000 rows, each aligned on its own widths, with one
header at the top and the row count at the end.  An empty result still
names its columns.  A binary value (SQLite BLOB, PostgreSQL bytea) is
printed as its bytes in the table and CSV.  As in psql, the table centres each column's name
and right-aligns numbers (columns of an integer, floating-point or
decimal type), the rest left-aligned.

--json writes a value of such a column as a JSON number when its text is
one: an integer as its digits, a decimal as the engine prints it (3.70),
a floating-point value in the shortest form that reads back as the
engine's double; NaN and infinities, and what is no number, are strings.
A boolean is true or false (SQLite: 1 and 0 of a BOOL column), NULL is
null, a binary value \x and its bytes in lower-case hex, as PostgreSQL
prints a bytea; everything else is a string.  A column's type is the
engine's: SQLite's is the declared type, else the first row's value, so
in an expression's column the values that read as numbers are numbers
when the first row holds a number, and strings when it does not.

--limit and --offset apply to statements that begin with SELECT, WITH,
VALUES or TABLE and have no placeholders; the engine appends its LIMIT
and OFFSET clauses, and the result is read whole.  (So there an empty
SQLite result names no columns, PostgreSQL prints bytea as its \x...
text, and a binary value is what the engine prints, in JSON too.)

--load TABLE reads CSV (RFC 4180) from standard input: a header line
naming the columns (as they are written, each quoted as an identifier),
then one record per row.  Fields are separated by ',', records end with
LF or CRLF, and a field in double quotes may hold ',', line breaks and
'"' (written "").  An unquoted empty field is NULL and a quoted one ("")
the empty text; with --null TEXT the unquoted TEXT is NULL instead.  All
rows load or none: a record whose number of fields is not the header's,
or a row that the engine refuses, loads nothing (exit status 1, with the
line or the row).  The count is printed as "(N rows loaded)".

The table escapes what would move the cursor or break a row: line feed,
carriage return and tab show as \n \r \t, other control characters as
\xHH (ESC as \x1b) or \u00HH (U+0080 to U+009F), and bytes that are not
valid UTF-8 as \xHH.  Use --csv or --json for the exact values.

Exit status: 0 on success, 1 when the engine or a file reports an error
or the output cannot be written, 2 for a usage error.
)help";

/* Where the help lines of the options begin. */
constexpr std::size_t kHelpColumn = 28;

/* The options so far, and what the checks after the loop need besides. */
struct ParseState {
    Options o;
    bool csv = false, json = false;  // --csv, --json given
};

/* One option.  A row with a value name takes a value: the next argument,
 * or what follows its '=' or its letter; a row without one is a flag. */
struct OptionRow {
    char letter = 0;                                              // the short form, 0 for none
    std::string_view name = {};                                   // the long form, without "--"
    std::string_view value = {};                                  // the value's name in the help; empty: a flag
    bool among_sql = false;                                       // also read after DATABASE (--param, --param-null)
    void (*set)(ParseState &, std::string_view value) = nullptr;  // a flag's value is empty
    std::string_view help = {};                                   // its lines of the help, '\n' between them
};

std::string help_text();

int number(std::string_view opt, std::string_view text, int least) {
    auto v = parse_int<int>(text);
    if (!v || *v < least)
        throw UsageError{"option " + std::string(opt) + " needs a whole number of at least " + std::to_string(least) +
                         ", not '" + std::string(text) + "'"};
    return *v;
}

void add_param(ParseState &s, std::optional<std::string> v) {
    s.o.params.push_back(std::move(v));
    s.o.have_params = true;
}

/* In the order of the help. */
constexpr OptionRow kOptions[] = {
    {.letter = 'h',
     .name = "host",
     .value = "HOST",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.host = v;
             s.o.have_host = true;
         },
     .help = "PostgreSQL host name or socket folder"},
    {.letter = 'p',
     .name = "port",
     .value = "PORT",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.port = v;
             s.o.have_port = true;
         },
     .help = "PostgreSQL port (default: PGPORT, else 5432)"},
    {.letter = 'U',
     .name = "user",
     .value = "USER",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.user = v;
             s.o.have_user = true;
         },
     .help = "PostgreSQL user name (default: PGUSER, else\n"
             "the login name, as libpq has it)"},
    {.letter = 'W',
     .name = "password",
     .set = [](ParseState &s, std::string_view) { s.o.prompt = true; },
     .help = "ask for the password without echo (standard\n"
             "input must be a terminal)"},
    {.letter = 'd',
     .name = "dbname",
     .value = "DBNAME",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.database = v;
             s.o.have_dbname = true;
         },
     .help = "the DATABASE; every argument is then SQL"},
    {.name = "create",
     .set = [](ParseState &s, std::string_view) { s.o.create = true; },
     .help = "DATABASE is an SQLite file; create it if missing"},
    {.letter = 'c',
     .name = "command",
     .value = "COMMAND",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.scripts.push_back({false, std::string(v)});
         },
     .help = "run the statements of COMMAND (repeatable)"},
    {.letter = 'f',
     .name = "file",
     .value = "FILE",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.scripts.push_back({true, std::string(v)});
         },
     .help = "run the statements of FILE, - for standard\n"
             "input (repeatable)"},
    {.name = "param",
     .value = "VALUE",
     .among_sql = true,
     .set = [](ParseState &s, std::string_view v) { add_param(s, std::string(v)); },
     .help = "bind VALUE to the next placeholder: the first\n"
             "--param to $1, the second to $2, ..."},
    {.name = "param-null",
     .among_sql = true,
     .set = [](ParseState &s, std::string_view) { add_param(s, std::nullopt); },
     .help = "bind NULL to the next placeholder"},
    {.letter = '1',
     .name = "single-transaction",
     .set = [](ParseState &s, std::string_view) { s.o.single = true; },
     .help = "run everything in one transaction; roll back\n"
             "when a statement fails"},
    {.letter = 'q',
     .name = "quiet",
     .set = [](ParseState &s, std::string_view) { s.o.quiet = true; },
     .help = "print no \"(N rows affected)\" or \"(N rows\n"
             "loaded)\" lines"},
    {.name = "csv",
     .set =
         [](ParseState &s, std::string_view) {
             s.csv = true;
             s.o.format = Format::Csv;
         },
     .help = "print CSV: a header line, then one line per row;\n"
             "NULL is an empty field, an empty text is \"\";\n"
             "values are written as they are (RFC 4180 quotes)"},
    {.name = "json",
     .set =
         [](ParseState &s, std::string_view) {
             s.json = true;
             s.o.format = Format::Json;
         },
     .help = "print each result as a JSON array of objects:\n"
             "numbers, true and false, null, a binary value\n"
             "as \\x hex text, the rest strings; each byte\n"
             "that is not valid UTF-8 becomes U+FFFD (\\ufffd)"},
    {.name = "null",
     .value = "TEXT",
     .set =
         [](ParseState &s, std::string_view v) {
             s.o.null_text = v;
             s.o.have_null = true;
         },
     .help = "show NULL as TEXT in the table (default: empty);\n"
             "with --load, the unquoted TEXT is NULL"},
    {.name = "limit",
     .value = "N",
     .set = [](ParseState &s, std::string_view v) { s.o.limit = number("--limit", v, 1); },
     .help = "at most N rows of each query (N >= 1)"},
    {.name = "offset",
     .value = "N",
     .set = [](ParseState &s, std::string_view v) { s.o.offset = number("--offset", v, 0); },
     .help = "skip the first N rows of each query"},
    {.name = "template",
     .value = "TEMPLATE",
     .set = [](ParseState &s, std::string_view v) { s.o.tmpl = std::string(v); },
     .help = "expand TEMPLATE with the VALUEs, one per tag in\n"
             "order, and run the result"},
    {.name = "print",
     .set = [](ParseState &s, std::string_view) { s.o.print = true; },
     .help = "with --template: print the SQL, run nothing"},
    {.name = "load",
     .value = "TABLE",
     .set = [](ParseState &s, std::string_view v) { s.o.load = std::string(v); },
     .help = "load the CSV on standard input into TABLE"},
    {.name = "help", .set = [](ParseState &, std::string_view) { throw Done{help_text()}; }, .help = "show this help"},
    {.name = "version",
     .set =
         [](ParseState &, std::string_view) {
             throw Done{std::string("dravdb " DRAVDB_VERSION_STRING " (library ") + DRAVDBVersionGet() + ")\n"};
         },
     .help = "show the version"},
};

const OptionRow *find_letter(char letter) {
    for (const OptionRow &row : kOptions)
        if (row.letter && row.letter == letter) return &row;
    return nullptr;
}

const OptionRow *find_name(std::string_view name) {
    for (const OptionRow &row : kOptions)
        if (row.name == name) return &row;
    return nullptr;
}

/* The help: each option's forms, then its lines from kHelpColumn on. */
std::string help_text() {
    std::string out(kHelpHead);
    for (const OptionRow &row : kOptions) {
        const std::size_t start = out.size();
        out += row.letter ? std::string("  -") + row.letter + ", --" : std::string("      --");
        out += row.name;
        if (!row.value.empty()) out.append(" ").append(row.value);
        out.append(kHelpColumn - std::min(kHelpColumn - 2, out.size() - start), ' ');
        for (std::string_view rest = row.help;;) {
            const std::size_t end = rest.find('\n');
            out.append(rest.substr(0, end)).append("\n");
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            out.append(kHelpColumn, ' ');
        }
    }
    out += kHelpTail;
    return out;
}

/* Reads argv in order into a ParseState: the options, DATABASE, the
 * operands. */
class Reader {
public:
    Reader(int argc, char **argv) : argc_(argc), argv_(argv) {}

    /* The options before DATABASE, up to the first operand or past a
     * "--". */
    void options() {
        for (; i_ < argc_; ++i_) {
            std::string_view a = argv_[i_];
            if (a == "--") {
                ++i_;
                options_done_ = true;
                return;
            }
            if (a.size() < 2 || a[0] != '-') return;
            if (a.starts_with("--")) {
                long_option(a.substr(2));
                continue;
            }
            // A cluster of letters: -1W, -hHOST, -h HOST, -pVALUE.
            for (std::size_t k = 1; k < a.size(); ++k) {
                const OptionRow *row = find_letter(a[k]);
                if (!row) throw UsageError{std::string("unknown option -") + a[k]};
                if (letter_option(*row, a, k)) break;
            }
        }
    }

    /* The operands after DATABASE: all of them for a template (whose
     * values may begin with '-'), else SQL among which --param and
     * --param-null are read, up to a "--".  No SQL statement is written
     * "--param...", so that the values may follow the statement they are
     * for. */
    void operands() {
        for (; i_ < argc_; ++i_) {
            std::string_view a = argv_[i_];
            if (!s_.o.tmpl && !options_done_) {
                if (a == "--") {
                    options_done_ = true;
                    continue;
                }
                if (among_sql(a)) continue;
                refuse_misplaced(a);
            }
            s_.o.operands.emplace_back(a);
        }
    }

    /* DATABASE, the next argument. */
    void database() {
        if (i_ >= argc_) throw UsageError{"no DATABASE given"};
        s_.o.database = argv_[i_++];
    }

    ParseState &state() { return s_; }

private:
    /* An option's value: attached (after its '=' or its letter), else the
     * next argument. */
    std::string_view value(const std::string &opt, std::optional<std::string_view> attached) {
        if (attached) return *attached;
        if (i_ + 1 >= argc_) throw UsageError{"option " + opt + " needs a value"};
        return argv_[++i_];
    }

    /* --name or --name=VALUE, written without its "--". */
    void long_option(std::string_view body) {
        std::string_view name = body;
        std::optional<std::string_view> given;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            given = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const std::string opt = "--" + std::string(name);
        const OptionRow *row = find_name(name);
        if (!row) throw UsageError{"unknown option " + opt};
        if (!row->value.empty()) {
            row->set(s_, value(opt, given));
            return;
        }
        // Set before the value is refused: --help and --version end the
        // run whatever follows their '='.
        row->set(s_, {});
        if (given) throw UsageError{"option " + opt + " takes no value"};
    }

    /* The option of the letter a[k]: a flag, or one that takes the rest of
     * a as its value, else the next argument.  Whether it took the rest. */
    bool letter_option(const OptionRow &row, std::string_view a, std::size_t k) {
        if (row.value.empty()) {
            row.set(s_, {});
            return false;
        }
        std::optional<std::string_view> rest;
        if (k + 1 < a.size()) rest = a.substr(k + 1);
        row.set(s_, value(std::string("-") + a[k], rest));
        return true;
    }

    /* Reads a among the SQL when it is an option that may stand there:
     * its long form (a flag's without '='). */
    bool among_sql(std::string_view a) {
        if (!a.starts_with("--")) return false;
        const std::string_view body = a.substr(2);
        const std::size_t eq = body.find('=');
        const OptionRow *row = find_name(body.substr(0, eq));
        if (!row || !row->among_sql || (row->value.empty() && eq != std::string_view::npos)) return false;
        long_option(body);
        return true;
    }

    /* Any other option written after DATABASE would run as SQL (a comment,
     * or a syntax error), or, for -p, which bound a value before it was the
     * port, quietly mean something else: say where it belongs. */
    static void refuse_misplaced(std::string_view a) {
        if (a.size() < 2 || a[0] != '-' || a.find_first_of(" \t\n") != std::string_view::npos) return;
        if (a.starts_with("--")) {
            if (a.size() > 2) throw UsageError{"option " + std::string(a) + " must come before DATABASE"};
            return;
        }
        if (a[1] == 'p')
            throw UsageError{"option -p (the port) must come before DATABASE; bind a value with --param VALUE"};
        if (find_letter(a[1])) throw UsageError{"option -" + std::string(1, a[1]) + " must come before DATABASE"};
    }

    int argc_;
    char **argv_;
    int i_ = 1;
    bool options_done_ = false;  // a "--" has been read
    ParseState s_;
};

}  // namespace

Options parse(int argc, char **argv) {
    Reader r(argc, argv);
    r.options();
    ParseState &s = r.state();
    Options &o = s.o;
    if (s.csv && s.json) throw UsageError{"choose one of --csv and --json"};
    if (o.print && !o.tmpl) throw UsageError{"--print works with --template only"};
    if (!o.have_dbname) r.database();
    r.operands();
    if (o.tmpl && o.have_params) throw UsageError{"--template does not go with --param or --param-null"};
    if (o.tmpl && !o.scripts.empty()) throw UsageError{"--template does not go with -c or -f"};
    if (o.load) {
        const char *other = o.tmpl               ? "--template"
                            : o.have_params      ? "--param and --param-null"
                            : !o.scripts.empty() ? "-c and -f"
                            : s.csv              ? "--csv"
                            : s.json             ? "--json"
                            : o.limit > 0        ? "--limit"
                            : o.offset >= 0      ? "--offset"
                                                 : nullptr;
        if (other) throw UsageError{std::string("--load does not go with ") + other};
        if (!o.operands.empty()) throw UsageError{"--load reads its rows from standard input: give no SQL"};
    }
    return o;
}

}  // namespace cli
