/*
 * dravdb: the command-line client.  Runs SQL on an SQLite file or a
 * PostgreSQL database through the library's API and prints the results
 * as an aligned table, CSV or JSON, reading rows as they come; binds
 * parameter values, expands parameter templates with the engine's
 * escaping, and loads CSV into a table.  Exit status: 0 success, 1 an
 * engine or file error, 2 a usage error.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dravdb.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char *kHelp = R"help(Usage: dravdb [OPTION...] DATABASE [SQL...]
       dravdb [OPTION...] --template TEMPLATE DATABASE [VALUE...]
       dravdb [OPTION...] --load TABLE DATABASE < FILE.csv

Runs SQL on an SQLite database file or a PostgreSQL database and prints
the results, or loads CSV into a table.

DATABASE is an SQLite file when it begins with '/', when it is written
./NAME or ../NAME, or when it names an existing file (relative paths are
taken from the current folder).  It is a URI when it begins with file:
(SQLite; mode=ro|rw|rwc|memory, busy_timeout=MS), postgresql:// or
postgres://.  Any other name is a PostgreSQL database name or connection
string.

Each SQL argument is one statement.  Without SQL arguments, statements are
read from standard input, and each runs as soon as the line that ends it
is read: a statement ends with a ';' that ends it for the engine, and a
line may hold several statements, or a comment after the ';'.  A ';'
inside a string, a quoted name or a comment does not end one, nor one
inside an SQLite CREATE TRIGGER ... END, or a PostgreSQL dollar quote
($$...$$), parentheses or BEGIN ATOMIC ... END function body.  Text
left at the end without a ';' runs too; text that is only comments is
skipped.  Statements run in order and the first that fails stops the run.

Options come before DATABASE; -p and --param-null may also come after it.
  -h, --host HOST           PostgreSQL host name or socket folder
  -U, --user USER           PostgreSQL user name (default: PGUSER, else
                            the login name, as libpq has it)
  -W, --password            ask for the password without echo (standard
                            input must be a terminal)
      --create              DATABASE is an SQLite file; create it if missing
  -p, --param VALUE         bind VALUE to the next placeholder: the first
                            -p to $1, the second to $2, ...
      --param-null          bind NULL to the next placeholder
      --csv                 print CSV: a header line, then one line per row;
                            NULL is an empty field, an empty text is "";
                            values are written as they are (RFC 4180 quotes)
      --json                print each result as a JSON array of objects;
                            values are strings, NULL is null; each byte
                            that is not valid UTF-8 becomes U+FFFD (\ufffd)
      --null TEXT           show NULL as TEXT in the table (default: empty);
                            with --load, the unquoted TEXT is NULL
      --limit N             at most N rows of each query (N >= 1)
      --offset N            skip the first N rows of each query
  -1, --single-transaction  run everything in one transaction; roll back
                            when a statement fails
      --template TEMPLATE   expand TEMPLATE with the VALUEs, one per tag in
                            order, and run the result
      --print               with --template: print the SQL, run nothing
      --load TABLE          load the CSV on standard input into TABLE
      --help                show this help
      --version             show the version

Bound parameters: the values of -p and --param-null, in the order given,
are bound to $1 ... $n of each statement that has placeholders; they are
never written into the SQL text.  A statement without placeholders runs
without them, and one whose number of placeholders is not the number of
values fails.  After DATABASE, -p VALUE, -pVALUE, --param VALUE,
--param=VALUE and --param-null may stand anywhere among the SQL, up to a
'--' argument, after which everything is SQL.

Template tags: '@DRAV:VAR' a string, escaped for a quoted literal;
'@DRAV:LVAR' a string, escaped for a quoted LIKE pattern; @DRAV:INT an
integer in the range of int; @DRAV:LLINT an integer in the range of long
long; @DRAV:NEVAR text inserted unchanged.  Write a negative VALUE as is
(-5): with --template nothing after DATABASE is read as an option.
--template does not go with -p or --param-null.

The password is never read from the command line: it comes from
DRAVDB_PASSWORD, else PGPASSWORD, or from the prompt of -W.  For a
PostgreSQL URI, -h, -U and the password fill in what the URI leaves out;
what the URI says itself wins.

Rows are read one at a time as the engine hands them out, so that --csv
and --json print results of any size in constant memory.  The table is
printed in batches of 1000 rows, each aligned on its own widths, with one
header at the top and the row count at the end.  An empty result still
names its columns.  A binary value (SQLite BLOB, PostgreSQL bytea) is
printed as its bytes.

--limit and --offset apply to statements that begin with SELECT, WITH,
VALUES or TABLE and have no placeholders; the engine appends its LIMIT
and OFFSET clauses, and the result is read whole.  (So there an empty
SQLite result names no columns, and PostgreSQL prints bytea as its \x...
text.)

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

/* A wrong command line: reported with a hint, exit status 2. */
struct UsageError {
    std::string message;
};

/* A failure that is not the user's syntax: exit status 1. */
struct RunError {
    std::string message;
};

/* --help and --version: the text to print, and nothing else to do. */
struct Done {
    std::string text;
};

enum class Format { Table, Csv, Json };

struct Options {
    std::string host, user;
    bool have_host = false, have_user = false;
    bool prompt = false;
    bool create = false;
    Format format = Format::Table;
    std::string null_text;
    bool have_null = false;
    int limit = 0;    // 0: no limit, as the library counts it
    int offset = -1;  // below 0: no offset
    bool single = false;
    std::optional<std::string> tmpl;
    bool print = false;
    std::optional<std::string> load;                 // --load TABLE
    std::vector<std::optional<std::string>> params;  // -p and --param-null in order; none: NULL
    bool have_params = false;
    std::string database;
    std::vector<std::string> operands;  // SQL, or template values
};

template <class Int> std::optional<Int> parse_int(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

/*
 * Options end at the first operand (DATABASE), so that template values
 * after it may begin with '-', as negative numbers do.  The parameter
 * options are the exception: no SQL statement is written "-p" or
 * "--param...", so after DATABASE they are still read as options (up to a
 * "--"), which lets the values follow the statement they are for.
 */
Options parse(int argc, char **argv) {
    Options o;
    bool have_csv = false, have_json = false;
    bool options_done = false;
    int i = 1;
    auto value = [&](std::string_view opt, std::optional<std::string_view> attached) -> std::string {
        if (attached) return std::string(*attached);
        if (i + 1 >= argc) throw UsageError{"option " + std::string(opt) + " needs a value"};
        return argv[++i];
    };
    auto number = [&](std::string_view opt, const std::string &text, int least) {
        auto v = parse_int<int>(text);
        if (!v || *v < least)
            throw UsageError{"option " + std::string(opt) + " needs a whole number of at least " +
                             std::to_string(least) + ", not '" + text + "'"};
        return *v;
    };
    auto param = [&](std::optional<std::string> v) {
        o.params.push_back(std::move(v));
        o.have_params = true;
    };
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            options_done = true;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        if (a.starts_with("--")) {
            std::string_view name = a.substr(2);
            std::optional<std::string_view> attached;
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                attached = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            std::string opt = "--" + std::string(name);
            auto flag = [&] {
                if (attached) throw UsageError{"option " + opt + " takes no value"};
            };
            if (name == "help") {
                throw Done{kHelp};
            } else if (name == "version") {
                throw Done{std::string("dravdb " DRAVDB_VERSION_STRING " (library ") + DRAVDBVersionGet() + ")\n"};
            } else if (name == "host") {
                o.host = value(opt, attached);
                o.have_host = true;
            } else if (name == "user") {
                o.user = value(opt, attached);
                o.have_user = true;
            } else if (name == "password") {
                flag();
                o.prompt = true;
            } else if (name == "create") {
                flag();
                o.create = true;
            } else if (name == "param") {
                param(value(opt, attached));
            } else if (name == "param-null") {
                flag();
                param(std::nullopt);
            } else if (name == "csv") {
                flag();
                have_csv = true;
                o.format = Format::Csv;
            } else if (name == "json") {
                flag();
                have_json = true;
                o.format = Format::Json;
            } else if (name == "null") {
                o.null_text = value(opt, attached);
                o.have_null = true;
            } else if (name == "limit") {
                o.limit = number(opt, value(opt, attached), 1);
            } else if (name == "offset") {
                o.offset = number(opt, value(opt, attached), 0);
            } else if (name == "single-transaction") {
                flag();
                o.single = true;
            } else if (name == "template") {
                o.tmpl = value(opt, attached);
            } else if (name == "print") {
                flag();
                o.print = true;
            } else if (name == "load") {
                o.load = value(opt, attached);
            } else {
                throw UsageError{"unknown option " + opt};
            }
            continue;
        }
        // A cluster of short options: -1W, -hHOST, -h HOST, -pVALUE.
        for (std::size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            std::optional<std::string_view> rest;
            if (k + 1 < a.size()) rest = a.substr(k + 1);
            if (c == 'h' || c == 'U') {
                std::string v = value(std::string("-") + c, rest);
                (c == 'h' ? o.host : o.user) = v;
                (c == 'h' ? o.have_host : o.have_user) = true;
                break;
            } else if (c == 'p') {
                param(value("-p", rest));
                break;
            } else if (c == 'W') {
                o.prompt = true;
            } else if (c == '1') {
                o.single = true;
            } else {
                throw UsageError{std::string("unknown option -") + c};
            }
        }
    }
    if (have_csv && have_json) throw UsageError{"choose one of --csv and --json"};
    if (o.print && !o.tmpl) throw UsageError{"--print works with --template only"};
    if (i >= argc) throw UsageError{"no DATABASE given"};
    o.database = argv[i++];
    if (o.tmpl) {
        for (; i < argc; ++i) o.operands.emplace_back(argv[i]);
    } else {
        for (; i < argc; ++i) {
            std::string_view a = argv[i];
            if (!options_done) {
                if (a == "--") {
                    options_done = true;
                    continue;
                }
                if (a == "--param" || a == "-p") {
                    param(value(a, std::nullopt));
                    continue;
                }
                if (a.starts_with("--param=") || (a.starts_with("-p") && a.size() > 2)) {
                    param(std::string(a.substr(a[1] == '-' ? 8 : 2)));
                    continue;
                }
                if (a == "--param-null") {
                    param(std::nullopt);
                    continue;
                }
                // Any other option written here would run as SQL (a
                // comment, which the engines answer oddly); say where it
                // belongs.
                if (a.starts_with("--") && a.find_first_of(" \t\n") == std::string_view::npos && a.size() > 2)
                    throw UsageError{"option " + std::string(a) + " must come before DATABASE"};
            }
            o.operands.emplace_back(a);
        }
    }
    if (o.tmpl && o.have_params) throw UsageError{"--template does not go with -p or --param-null"};
    if (o.load) {
        const char *other = o.tmpl          ? "--template"
                            : o.have_params ? "-p and --param-null"
                            : have_csv      ? "--csv"
                            : have_json     ? "--json"
                            : o.limit > 0   ? "--limit"
                            : o.offset >= 0 ? "--offset"
                                            : nullptr;
        if (other) throw UsageError{std::string("--load does not go with ") + other};
        if (!o.operands.empty()) throw UsageError{"--load reads its rows from standard input: give no SQL"};
    }
    return o;
}

/* ---- Standard output ---------------------------------------------------- */

/* Output that does not arrive (a full disk, a broken pipe whose signal is
 * ignored) fails the run like an engine error: every write, every flush
 * and the final close are checked. */
[[noreturn]] void output_failed(int err) {
    throw RunError{std::string("standard output: ") + std::strerror(err ? err : EIO)};
}

void write_out(std::string_view s) {
    if (s.empty()) return;
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) output_failed(errno);
}

void flush_out() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) output_failed(errno);
}

/* A file system may report a failed write only when the file is closed. */
void close_out() {
    flush_out();
    errno = 0;
    if (std::fclose(stdout) != 0) output_failed(errno);
}

/* ---- The database name ------------------------------------------------- */

struct FreeChars {
    void operator()(char *p) const noexcept { std::free(p); }
};

struct Target {
    std::string name;  // what the library is given
    bool sqlite;
    bool uri;  // opened with DRAVDBConnectURI
};

/* What the library makes of a PostgreSQL database name: 1 a connection
 * string or URI that holds a password (or another secret), 0 none, -1 one
 * that libpq cannot parse. */
int secret_in(const std::string &name) {
    int secret = 0;
    std::unique_ptr<char, FreeChars> shown(DRAVDBRedactConnInfo(name.c_str(), &secret));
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

Target resolve(const Options &o) {
    const std::string &d = o.database;
    if (d.empty()) throw UsageError{"DATABASE is empty"};
    // The prefixes that DRAVDBConnectURI takes; it tells the engine.
    if (d.starts_with("file:")) {
        if (o.create) throw UsageError{"--create does not go with a file: URI: write mode=rwc in it"};
        return {d, true, true};
    }
    if (d.starts_with("postgresql://") || d.starts_with("postgres://")) {
        if (o.create) throw UsageError{"--create makes an SQLite file, not a PostgreSQL database"};
        refuse_secret(d);
        return {d, false, true};
    }
    bool path_form = d[0] == '/' || d.starts_with("./") || d.starts_with("../") || d == "." || d == "..";
    std::error_code ec;
    if (o.create || path_form || fs::is_regular_file(d, ec)) {
        // The library takes a leading '/' as "SQLite"; make the path absolute.
        std::string abs = d[0] == '/' ? d : fs::absolute(d).lexically_normal().string();
        return {abs, true, false};
    }
    refuse_secret(d);
    return {d, false, false};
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

/* ---- Password ---------------------------------------------------------- */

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

/* ---- Statements -------------------------------------------------------- */

/* Blanks and ';' cut from both ends. */
std::string trim_statement(std::string_view s) {
    auto cut = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ';'; };
    while (!s.empty() && cut(s.back())) s.remove_suffix(1);
    while (!s.empty() && cut(s.front())) s.remove_prefix(1);
    return std::string(s);
}

/*
 * True when s holds nothing but blanks and comments, which an engine
 * would refuse as an empty query.  The engine's own lexer decides what a
 * comment is: with a ';' before it such a text ends a statement (that
 * ';' is the last thing in it), and without one it ends none.
 */
bool only_comments(int dbtype, const std::string &s) {
    return DRAVDBStatementComplete(dbtype, (";\n" + s).c_str()) == 1 && DRAVDBStatementComplete(dbtype, s.c_str()) == 0;
}

/* Lines of a stream, with a buffer that POSIX getline grows. */
class LineReader {
public:
    explicit LineReader(std::FILE *f) : f_(f) {}
    ~LineReader() { std::free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    /* The next line with its '\n', or none at the end of the input. */
    std::optional<std::string_view> next() {
        errno = 0;
        ssize_t n = ::getline(&buf_, &size_, f_);
        if (n >= 0) return std::string_view(buf_, static_cast<std::size_t>(n));
        if (std::ferror(f_) || errno == ENOMEM)
            throw RunError{std::string("standard input: ") + std::strerror(errno ? errno : EIO)};
        return std::nullopt;
    }

private:
    std::FILE *f_;
    char *buf_ = nullptr;
    std::size_t size_ = 0;
};

/*
 * Reads statements from standard input and runs each as soon as it is
 * complete.  On every line that holds a ';' the text so far is cut at each
 * ';' that the engine's lexer says ends a statement (DRAVDBStatementComplete
 * of the text up to it), so that a ';' inside a literal, a quoted name, a
 * comment, a PostgreSQL dollar quote or an SQLite trigger body does not,
 * and a line may hold several statements, or a comment after its ';'.
 * Running as the statements come shows results while input is still
 * typed, and lets a setting made on the way (PostgreSQL's
 * standard_conforming_strings) apply to the text after it: the end of the
 * next statement is looked for only once the one before it ran.  What is
 * left at the end runs too, unless it is only comments.
 */
template <class Run> void read_statements(std::FILE *in, int dbtype, Run run) {
    std::string text;         // read and not yet run
    std::size_t scanned = 0;  // no ';' of text before this ends a statement
    auto run_text = [&](std::string_view sql) {
        std::string s = trim_statement(sql);
        if (!s.empty() && !only_comments(dbtype, s)) run(s);
    };
    auto run_complete = [&] {
        std::size_t start = 0;  // where the statement not yet run begins
        for (std::size_t semi; (semi = text.find(';', scanned)) != std::string::npos;) {
            scanned = semi + 1;
            // The lexer's state at a ';' depends only on the text before
            // it, so the shortest head that it calls complete is the
            // statement.
            const std::string head = text.substr(start, semi + 1 - start);
            if (DRAVDBStatementComplete(dbtype, head.c_str()) != 1) continue;
            start = semi + 1;
            run_text(head);
        }
        if (start == 0) return;
        text.erase(0, start);
        scanned -= start;
        // A comment after the last ';' belongs to the statements before it.
        if (only_comments(dbtype, text)) {
            text.clear();
            scanned = 0;
        }
    };
    LineReader lines(in);
    while (auto line = lines.next()) {
        text += *line;
        if (text.back() != '\n') text += '\n';
        if (line->find(';') != std::string_view::npos) run_complete();
    }
    run_text(text);
}

/*
 * The statement's first word, upper case, past blanks, comments and '('.
 * PostgreSQL's block comments nest, so there its own lexer finds the word
 * (the string setting does not matter: the first token that is not a
 * blank, a comment or '(' ends the search); SQLite's comments do not.
 */
std::string first_word(int dbtype, std::string_view s) {
    std::size_t i = 0;
    if (dbtype == DRAVDB_PGSQL) {
        s = dravdb::sql::pg_first_word(s, true);
    } else {
        while (i < s.size()) {
            if (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '(') {
                ++i;
            } else if (s.substr(i, 2) == "--") {
                i = s.find('\n', i);
                if (i == std::string_view::npos) return "";
            } else if (s.substr(i, 2) == "/*") {
                i = s.find("*/", i + 2);
                if (i == std::string_view::npos) return "";
                i += 2;
            } else {
                break;
            }
        }
    }
    std::string w;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i])))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
    return w;
}

bool is_query(const std::string &w) {
    return w == "SELECT" || w == "WITH" || w == "VALUES" || w == "TABLE" || w == "PRAGMA" || w == "EXPLAIN" ||
           w == "SHOW";
}

bool takes_limit(const std::string &w) { return w == "SELECT" || w == "WITH" || w == "VALUES" || w == "TABLE"; }

bool changes_rows(const std::string &w) {
    return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE" || w == "MERGE";
}

/* ---- Output ------------------------------------------------------------ */

/* The length of the UTF-8 sequence at s[i] when it is a valid one (RFC
 * 3629: shortest form, no surrogates, at most U+10FFFF), else 0. */
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
    const unsigned c = byte(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
    if (c == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (c == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (c == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
    return 0;
}

void append_hex(std::string &out, const char *form, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
}

/*
 * A text as the table shows it, in the spirit of psql's aligned format: no
 * value may move the cursor, colour the terminal or break a row.  Line
 * feed, carriage return and tab show as \n \r \t, the other C0 controls
 * and DEL as \xHH, the C1 controls (U+0080 to U+009F) as \u00HH, and each
 * byte that is not part of valid UTF-8 as \xHH.  A backslash stays as it
 * is: the table is for reading, --csv and --json give the exact values.
 * Returns s itself when it needs nothing, else the shown form in buf.
 */
std::string_view shown(std::string_view s, std::string &buf) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7F) ++i;
    if (i == s.size()) return s;
    buf.assign(s.substr(0, i));
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = utf8_length(s, i);
        if (len == 1 && c >= 0x20 && c != 0x7F) {
            buf += static_cast<char>(c);
        } else if (len <= 1) {
            switch (c) {
            case '\n': buf += "\\n"; break;
            case '\r': buf += "\\r"; break;
            case '\t': buf += "\\t"; break;
            default: append_hex(buf, "\\x%02x", c);
            }
        } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            append_hex(buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
        } else {
            buf.append(s.substr(i, len));
        }
        i += len ? len : 1;
    }
    return buf;
}

/* Display width in characters: UTF-8 continuation bytes take no column. */
std::size_t width(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

void pad(std::string &out, std::string_view s, std::size_t w) {
    out += s;
    out.append(w - std::min(w, width(s)), ' ');
}

void csv_field(std::string &out, std::string_view s, bool null) {
    if (null) return;
    if (!s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

/* A JSON string is UTF-8: each byte that is not part of valid UTF-8
 * becomes U+FFFD (written \ufffd), so that every parser reads the output;
 * valid text, 4-byte sequences included, passes unchanged. */
void json_string(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (const std::size_t len = utf8_length(s, i); len != 1) {
            if (len == 0) {
                out += "\\ufffd";
            } else {
                out.append(s.substr(i, len));
                i += len - 1;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

/* ---- Results ------------------------------------------------------------ */

struct FreeResult {
    void operator()(DRAVDBResult *r) const noexcept { DRAVDBFreeResult(r); }
};
/* A result handle: a stream, or a whole result of DRAVDBSelectLimit. */
using ResultPtr = std::unique_ptr<DRAVDBResult, FreeResult>;

/* A field of the row being read: its bytes (a binary value's count as the
 * library gives it, NULs included), or none for SQL NULL. */
std::optional<std::string_view> field(DRAVDBResult *res, int row, int column) {
    const int null = DRAVDBFieldIsNull(res, row, column);
    const char *text = DRAVDBFetchFieldByIndex(res, row, column);
    if (null < 0 || !text) throw RunError{"out of memory"};  // the engine could not write the value as text
    if (null == 1) return std::nullopt;
    const int length = DRAVDBFieldLength(res, row, column);
    return length >= 0 ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view(text);
}

std::string_view column_name(DRAVDBResult *res, int column) {
    const char *name = DRAVDBFieldName(res, column);
    if (!name) throw RunError{"out of memory"};
    return name;
}

/* Moves to each row of res in turn and calls each(row); a stream that
 * fails part-way throws the library's reason.  The number of rows. */
template <class Each> long long for_each_row(DRAVDBHandle *db, DRAVDBResult *res, Each each) {
    long long n = 0;
    int row = 0, rc;
    while ((rc = DRAVDBFetchRow(res, &row)) == 0) {
        each(row);
        ++n;
    }
    if (rc == -2) throw dravdb::Error(db);
    return n;
}

/* Rows of the table held before they are printed: the widths of a batch
 * are those of its own rows, so that a result of any size is printed in
 * bounded memory, as psql does with FETCH_COUNT. */
constexpr std::size_t kTableBatch = 1000;

/* Output is handed to stdio in pieces of about this size. */
constexpr std::size_t kOutputChunk = 64 * 1024;

/*
 * Prints one statement's result as its rows come; results are separated
 * by a blank line in the table and CSV forms.  Output is written in
 * pieces while the rows are read and flushed at the end of each
 * statement, so that results show while input is still read and a failed
 * write stops the run before the next statement.  When the stream fails
 * part-way, what was read is printed before the failure is reported.
 */
class Printer {
public:
    Printer(const Options &o, int dbtype) : o_(o), dbtype_(dbtype) {}

    void print(DRAVDBHandle *db, DRAVDBResult *res, const std::string &sql) {
        const std::string word = first_word(dbtype_, sql);
        const int ncol = DRAVDBNumFields(res);
        const bool shows = ncol > 0 || is_query(word) || (o_.format == Format::Table && changes_rows(word));
        if (!shows) {
            for_each_row(db, res, [](int) {});
            return;
        }
        const bool printed_before = any_;
        try {
            if (o_.format == Format::Json) {
                json(db, res, ncol);
            } else {
                if (any_ && (o_.format == Format::Table || ncol > 0)) out_ += '\n';
                if (o_.format == Format::Table) table(db, res, ncol, word);
                else csv(db, res, ncol);
            }
        } catch (...) {
            // What was read is printed as far as it goes; the failure is
            // what gets reported.
            try {
                emit_batch();
                write_out(out_);
                flush_out();
            } catch (const RunError &) {
            }
            out_.clear();
            throw;
        }
        any_ = printed_before || !out_.empty() || wrote_;
        wrote_ = false;
        write_out(out_);
        out_.clear();
        flush_out();
    }

private:
    /* Hands the output so far to stdio once it has grown. */
    void spill() {
        if (out_.size() < kOutputChunk) return;
        write_out(out_);
        out_.clear();
        wrote_ = true;
    }

    void table(DRAVDBHandle *db, DRAVDBResult *res, int ncol, const std::string &word) {
        if (ncol == 0) {
            // A statement without columns: a query that gave none, or a
            // command whose count of changed rows is shown.
            for_each_row(db, res, [](int) {});
            if (is_query(word)) {
                out_ += "(0 rows)\n";
            } else {
                const long long n = DRAVDBAffectedRows(db, res);
                out_ += "(" + std::to_string(n) + (n == 1 ? " row" : " rows") + " affected)\n";
            }
            return;
        }
        ncol_ = static_cast<std::size_t>(ncol);
        header_.assign(ncol_, std::string());
        for (std::size_t c = 0; c < ncol_; ++c) header_[c] = shown(column_name(res, static_cast<int>(c)), buf_);
        header_done_ = false;
        rows_ = 0;
        const long long n = for_each_row(db, res, [&](int row) {
            // Room for a batch grows with its rows: a short result of many
            // columns needs no more.
            if (cells_.size() < (rows_ + 1) * ncol_) cells_.resize((rows_ + 1) * ncol_);
            std::string *cells = &cells_[rows_ * ncol_];
            for (std::size_t c = 0; c < ncol_; ++c) {
                const auto v = field(res, row, static_cast<int>(c));
                cells[c].assign(shown(v ? *v : std::string_view(o_.null_text), buf_));
            }
            if (++rows_ == kTableBatch) emit_batch();
        });
        emit_batch();
        ncol_ = 0;
        out_ += "(" + std::to_string(n) + (n == 1 ? " row)\n" : " rows)\n");
    }

    /* Prints the rows held, aligned on their widths and the header's,
     * after the header when it has not been printed yet. */
    void emit_batch() {
        if (ncol_ == 0 || (header_done_ && rows_ == 0)) return;
        widths_.assign(ncol_, 0);
        for (std::size_t c = 0; c < ncol_; ++c) widths_[c] = width(header_[c]);
        for (std::size_t r = 0; r < rows_; ++r)
            for (std::size_t c = 0; c < ncol_; ++c) widths_[c] = std::max(widths_[c], width(cells_[r * ncol_ + c]));
        auto line = [&](const std::string *cells) {
            for (std::size_t c = 0; c < ncol_; ++c) {
                out_ += c ? " | " : " ";
                if (c + 1 < ncol_) pad(out_, cells[c], widths_[c]);
                else out_ += cells[c];  // no blanks at the end of a line
            }
            out_ += '\n';
        };
        if (!header_done_) {
            line(header_.data());
            for (std::size_t c = 0; c < ncol_; ++c) {
                out_ += c ? "-+-" : "-";
                out_.append(widths_[c], '-');
            }
            out_ += "-\n";
            header_done_ = true;
        }
        for (std::size_t r = 0; r < rows_; ++r) line(&cells_[r * ncol_]);
        rows_ = 0;
        spill();
    }

    void csv(DRAVDBHandle *db, DRAVDBResult *res, int ncol) {
        if (ncol == 0) {
            for_each_row(db, res, [](int) {});
            return;
        }
        for (int c = 0; c < ncol; ++c) {
            if (c) out_ += ',';
            csv_field(out_, column_name(res, c), false);
        }
        out_ += '\n';
        for_each_row(db, res, [&](int row) {
            for (int c = 0; c < ncol; ++c) {
                if (c) out_ += ',';
                const auto v = field(res, row, c);
                csv_field(out_, v ? *v : std::string_view(), !v);
            }
            out_ += '\n';
            spill();
        });
    }

    void json(DRAVDBHandle *db, DRAVDBResult *res, int ncol) {
        // The names as JSON once, with the ": " that follows each.
        names_.assign(static_cast<std::size_t>(ncol), std::string());
        for (int c = 0; c < ncol; ++c) {
            json_string(names_[c], column_name(res, c));
            names_[c] += ": ";
        }
        bool first = true;
        const long long n = for_each_row(db, res, [&](int row) {
            out_ += first ? "[\n  {" : ",\n  {";
            first = false;
            for (int c = 0; c < ncol; ++c) {
                if (c) out_ += ", ";
                out_ += names_[c];
                if (const auto v = field(res, row, c)) json_string(out_, *v);
                else out_ += "null";
            }
            out_ += '}';
            spill();
        });
        out_ += n ? "\n]\n" : "[]\n";
    }

    const Options &o_;
    int dbtype_;
    bool any_ = false;    // a result has been printed
    bool wrote_ = false;  // this result's output has been handed on in part
    std::string out_;
    std::string buf_;
    // The table's batch: shown names, and rows_ rows of shown cells.
    std::size_t ncol_ = 0, rows_ = 0;
    bool header_done_ = false;
    std::vector<std::string> header_, cells_;
    std::vector<std::size_t> widths_;
    std::vector<std::string> names_;
};

/* ---- Templates ---------------------------------------------------------- */

/*
 * Expands the command line's template by the library: it tells which tag
 * each value fills, the INT and LLINT values are parsed from their text,
 * and the library writes and escapes every value, for the connection when
 * there is one (db may be null: SQLite escapes without one).
 */
std::string expand_template(int dbtype, DRAVDBHandle *db, const std::string &tmpl,
                            const std::vector<std::string> &values) {
    const int n = DRAVDBTemplateTags(tmpl.c_str(), nullptr, 0);
    if (n < 0 || static_cast<std::size_t>(n) != values.size())
        throw UsageError{"the template has " + std::to_string(n) + (n == 1 ? " tag" : " tags") + " but " +
                         std::to_string(values.size()) + (values.size() == 1 ? " value was" : " values were") +
                         " given"};
    std::vector<int> tags(values.size());
    DRAVDBTemplateTags(tmpl.c_str(), tags.data(), n);
    std::vector<DRAVDBTemplateValue> args(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char *tag = grgDravParamList[tags[i]];
        const bool is_int = std::strcmp(tag, "@DRAV:INT") == 0;
        if (!is_int && std::strcmp(tag, "@DRAV:LLINT") != 0) {
            args[i].text = values[i].c_str();
            continue;
        }
        std::optional<long long> num;
        if (is_int) {
            if (auto x = parse_int<int>(values[i])) num = *x;
        } else {
            num = parse_int<long long>(values[i]);
        }
        if (!num)
            throw UsageError{"value " + std::to_string(i + 1) + " for " + tag +
                             " must be a whole number in the range of " + (is_int ? "int" : "long long") + ", not '" +
                             values[i] + "'"};
        args[i].number = *num;
    }
    std::unique_ptr<char, FreeChars> out(db ? DRAVDBExpandTemplate(db, tmpl.c_str(), n, args.data())
                                            : DRAVDBExpandTemplateEX2(dbtype, tmpl.c_str(), n, args.data()));
    if (!out) throw RunError{std::string("template expansion failed: ") + (db ? DRAVDBErrorGet(db) : "out of memory")};
    return out.get();
}

/* ---- CSV input ---------------------------------------------------------- */

/* A field of a CSV record: its text, and whether it was written in quotes. */
struct CsvField {
    std::string text;
    bool quoted = false;
};

/*
 * Reads RFC 4180 records from a stream, one at a time: fields separated by
 * ',', records ending with LF, CRLF or the end of the input, and a field
 * in double quotes holding anything, '"' written "".  A quote inside an
 * unquoted field, text after a closing quote, a quoted field that does not
 * end and a NUL byte (values are text) are refused with their line.
 */
class CsvReader {
public:
    explicit CsvReader(std::FILE *f) : f_(f) {}

    /* Reads the next record; false at the end of the input. */
    bool next() {
        if (peek() == EOF) return false;
        line_of_record_ = line_;
        count_ = 0;
        for (;;) {
            if (count_ == fields_.size()) fields_.emplace_back();
            CsvField &f = fields_[count_++];
            f.text.clear();
            f.quoted = peek() == '"';
            int c;
            if (f.quoted) {
                get();
                const long long first_line = line_;
                while (true) {
                    c = get();
                    if (c == EOF) fail(first_line, "a quoted field does not end");
                    if (c == '"') {
                        if (peek() != '"') break;
                        get();
                    } else if (c == '\0') {
                        fail(line_, "a NUL byte in a field");
                    }
                    f.text += static_cast<char>(c);
                }
                c = get();
                if (c == ',') continue;
                if (ends_record(c)) return true;
                fail(line_, "text after the closing quote of a field");
            }
            while ((c = get()) != ',') {
                if (ends_record(c)) return true;
                if (c == '"') fail(line_, "a quote inside an unquoted field (quote the whole field)");
                if (c == '\0') fail(line_, "a NUL byte in a field");
                f.text += static_cast<char>(c);
            }
        }
    }

    std::size_t size() const { return count_; }
    const CsvField &operator[](std::size_t i) const { return fields_[i]; }
    /* The line on which the last record began, from 1. */
    long long line() const { return line_of_record_; }

private:
    [[noreturn]] static void fail(long long line, const char *why) {
        throw RunError{"standard input, line " + std::to_string(line) + ": " + why};
    }

    bool ends_record(int c) {
        if (c == EOF || c == '\n') return true;
        if (c != '\r' || (peek() != '\n' && peek() != EOF)) return false;
        get();
        return true;
    }

    int peek() {
        if (pos_ == len_) {
            pos_ = 0;
            len_ = std::fread(buf_, 1, sizeof buf_, f_);
            if (len_ == 0 && std::ferror(f_)) throw RunError{std::string("standard input: ") + std::strerror(errno)};
            if (len_ == 0) return EOF;
        }
        return static_cast<unsigned char>(buf_[pos_]);
    }

    int get() {
        const int c = peek();
        if (c != EOF) ++pos_;
        if (c == '\n') ++line_;
        return c;
    }

    std::FILE *f_;
    char buf_[64 * 1024];
    std::size_t pos_ = 0, len_ = 0;
    long long line_ = 1, line_of_record_ = 1;
    std::vector<CsvField> fields_;  // kept between records, for their room
    std::size_t count_ = 0;
};

struct AbortBulk {
    void operator()(DRAVDBBulk *b) const noexcept { DRAVDBBulkAbort(b); }
};

/*
 * Loads the CSV on standard input into table through one bulk load, row
 * by row as the records are read: all of it, or (the load aborted at the
 * first record that is refused) nothing.  The rows loaded.
 */
long long load_csv(DRAVDBHandle *db, const std::string &table, const Options &o) {
    auto in = std::make_unique<CsvReader>(stdin);
    if (!in->next()) throw RunError{"standard input: no header line naming the columns"};
    const std::size_t n = in->size();
    std::vector<std::string> names(n);
    std::vector<const char *> columns(n);
    for (std::size_t i = 0; i < n; ++i) {
        names[i] = (*in)[i].text;
        columns[i] = names[i].c_str();
    }
    std::unique_ptr<DRAVDBBulk, AbortBulk> load(
        DRAVDBBulkBegin(db, table.c_str(), static_cast<int>(n), columns.data()));
    if (!load) throw dravdb::Error(db);
    auto is_null = [&](const CsvField &f) {
        return !f.quoted && (o.have_null ? f.text == o.null_text : f.text.empty());
    };
    std::vector<const char *> values(n);
    while (in->next()) {
        if (in->size() != n)
            throw RunError{"standard input, line " + std::to_string(in->line()) + ": " + std::to_string(in->size()) +
                           (in->size() == 1 ? " field" : " fields") + ", but the header names " + std::to_string(n) +
                           (n == 1 ? " column" : " columns") + "; nothing was loaded"};
        for (std::size_t i = 0; i < n; ++i) values[i] = is_null((*in)[i]) ? nullptr : (*in)[i].text.c_str();
        if (DRAVDBBulkRow(load.get(), values.data(), nullptr) < 0) throw dravdb::Error(db);
    }
    const long long loaded = DRAVDBBulkEnd(load.release());
    if (loaded < 0) throw dravdb::Error(db);
    return loaded;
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

/*
 * Opens the database.  A URI goes to DRAVDBConnectURI, which reads nothing
 * but the URI: for PostgreSQL, -h, -U and the password reach libpq as the
 * defaults it takes from its environment (PGHOST, PGUSER, PGPASSWORD), so
 * that what the URI says itself wins, as with psql.  Any other name goes
 * to DRAVDBConnect.  Either way a failure shows the library's reason.
 */
dravdb::Database connect(const Target &t, const Options &o) {
    std::optional<std::string> pw = t.sqlite ? std::nullopt : password(o);
    struct Wipe {
        std::optional<std::string> &secret;
        ~Wipe() {
            if (secret) wipe(*secret);
        }
    } wiped{pw};
    if (t.uri) {
        DRAVDBHandle *h = nullptr;
        {
            ScopedEnv host("PGHOST", !t.sqlite && o.have_host ? &o.host : nullptr);
            ScopedEnv user("PGUSER", !t.sqlite && o.have_user ? &o.user : nullptr);
            ScopedEnv secret("PGPASSWORD", pw ? &*pw : nullptr);
            h = DRAVDBConnectURI(t.name.c_str());
        }
        if (h) return dravdb::Database(h, true);
        const std::string why = trimmed(DRAVDBConnectErrorGet());
        // SQLite's reason begins with the file's name already.
        if (t.sqlite) throw RunError{why.empty() ? "cannot open " + t.name : why};
        throw RunError{"cannot connect to " + dravdb::Database::shown_name(t.name) + (why.empty() ? "" : ": " + why)};
    }
    // Without -U the user is libpq's choice (PGUSER, else the login name),
    // as for psql: libpq takes an empty user name for none.
    dravdb::Login login{o.have_host ? o.host.c_str() : nullptr,
                        o.have_user ? o.user.c_str()
                        : t.sqlite  ? nullptr
                                    : "",
                        pw ? pw->c_str() : nullptr};
    try {
        return dravdb::Database(t.name, login);
    } catch (const dravdb::Error &e) {
        throw RunError{e.what()};
    }
}

/* ---- Running ------------------------------------------------------------ */

/* The library's count of a statement's placeholders: n of $1 ... $n
 * (PostgreSQL: read from the text, without a word to the server). */
int placeholders(DRAVDBHandle *db, const std::string &sql) {
    const int n = DRAVDBParamCount(db, sql.c_str());
    if (n < 0) throw dravdb::Error(db);
    return n;
}

int run(const Options &o) {
    Target t = resolve(o);
    const int dbtype = t.sqlite ? DRAVDB_SQLITE : DRAVDB_PGSQL;
    // SQLite escaping needs no connection, so --print does not even need
    // the file.
    if (o.tmpl && o.print && t.sqlite) {
        write_out(expand_template(dbtype, nullptr, *o.tmpl, o.operands) + "\n");
        return 0;
    }
    if (t.sqlite && !t.uri) ensure_file(t, o.create);
    // Connect first: a -W prompt comes before statements are read from the
    // terminal, and PostgreSQL escaping follows the settings of the server
    // it is for (libpq's connection-free escaping takes them from the last
    // connection made).
    dravdb::Database db = connect(t, o);
    DRAVDBHandle *h = db.native_handle();
    if (o.tmpl && o.print) {
        write_out(expand_template(dbtype, h, *o.tmpl, o.operands) + "\n");
        return 0;
    }
    std::vector<std::string> statements;
    if (o.tmpl) {
        statements.push_back(expand_template(dbtype, h, *o.tmpl, o.operands));
    } else {
        for (const auto &s : o.operands)
            if (auto st = trim_statement(s); !st.empty()) statements.push_back(st);
    }
    std::vector<const char *> values;
    for (const auto &p : o.params) values.push_back(p ? p->c_str() : nullptr);
    Printer printer(o, dbtype);
    auto execute = [&](const std::string &sql) {
        if (sql.find('\0') != std::string::npos) throw RunError{"the SQL text holds a NUL byte"};
        const bool limited = (o.limit > 0 || o.offset >= 0) && takes_limit(first_word(dbtype, sql));
        // The values go to the statements that have placeholders; one with
        // a wrong number of them is refused by the library, with its
        // reason.
        const int n = limited || !values.empty() ? placeholders(h, sql) : 0;
        if (limited) {
            if (n > 0) throw RunError{"--limit and --offset do not apply to a statement with placeholders"};
            // The engine appends its clauses to the text: a trailing "--"
            // comment would swallow them without a line break before them.
            dravdb::Result r = sql.find("--") != std::string::npos ? db.select_limit(sql + "\n", o.limit, o.offset)
                                                                   : db.select_limit(sql, o.limit, o.offset);
            printer.print(h, r.native_handle(), sql);
            return;
        }
        const int nvalues = n > 0 ? static_cast<int>(values.size()) : 0;
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecuteStream(h, sql.c_str(), nvalues, nvalues ? values.data() : nullptr, nullptr, &res) < 0)
            throw dravdb::Error(h);
        ResultPtr rows(res);
        printer.print(h, res, sql);
    };
    try {
        if (o.load) {
            long long n = 0;
            {
                std::optional<dravdb::Transaction> tx;
                if (o.single) tx.emplace(db);
                n = load_csv(h, *o.load, o);
                if (tx) tx->commit();
            }
            write_out("(" + std::to_string(n) + (n == 1 ? " row" : " rows") + " loaded)\n");
            return 0;
        }
        std::optional<dravdb::Transaction> tx;
        if (o.single) tx.emplace(db);
        if (o.tmpl || !o.operands.empty()) {
            for (const auto &sql : statements) execute(sql);
        } else {
            read_statements(stdin, dbtype, execute);
        }
        if (tx) tx->commit();
    } catch (const dravdb::Error &e) {
        std::fflush(stdout);
        throw RunError{e.what()};
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        try {
            run(parse(argc, argv));
        } catch (const Done &done) {
            write_out(done.text);
        }
        close_out();
        return 0;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "dravdb: %s\nTry 'dravdb --help' for more information.\n", e.message.c_str());
        return 2;
    } catch (const RunError &e) {
        std::fprintf(stderr, "dravdb: %s\n", e.message.c_str());
        return 1;
    } catch (const dravdb::Error &e) {
        std::fprintf(stderr, "dravdb: %s\n", e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dravdb: %s\n", e.what());
        return 1;
    }
}
