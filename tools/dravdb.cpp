/*
 * dravdb: the command-line client.  Runs SQL on an SQLite file or a
 * PostgreSQL database through the library's C++ API and prints the results
 * as an aligned table, CSV or JSON; also expands parameter templates with
 * the engine's escaping.  Exit status: 0 success, 1 an engine or file
 * error, 2 a usage error.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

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

constexpr const char *kHelp = R"(Usage: dravdb [OPTION...] DATABASE [SQL...]
       dravdb [OPTION...] --template TEMPLATE DATABASE [VALUE...]

Runs SQL on an SQLite database file or a PostgreSQL database and prints
the results.

DATABASE is an SQLite file when it begins with '/', when it is written
./NAME or ../NAME, or when it names an existing file (relative paths are
taken from the current folder); any other name is a PostgreSQL database.

Each SQL argument is one statement.  Without SQL arguments, statements are
read from standard input, and each runs as soon as it is complete: a
statement ends with a ';' at the end of a line, when that ';' ends it for
the engine.  A ';' inside a string, a quoted name or a comment does not,
nor one inside an SQLite CREATE TRIGGER ... END, or a PostgreSQL dollar
quote ($$...$$), parentheses or BEGIN ATOMIC ... END function body.  Text
left at the end without a ';' runs too; text that is only comments is
skipped.  Statements run in order and the first that fails stops the run.

Options come before DATABASE; everything after it is SQL or a VALUE.
  -h, --host HOST           PostgreSQL host name or socket folder
  -U, --user USER           PostgreSQL user name
  -W, --password            ask for the password without echo (standard
                            input must be a terminal)
      --create              DATABASE is an SQLite file; create it if missing
      --csv                 print CSV: a header line, then one line per row;
                            NULL is an empty field, an empty text is "";
                            values are written as they are (RFC 4180 quotes)
      --json                print each result as a JSON array of objects;
                            values are strings, NULL is null; each byte
                            that is not valid UTF-8 becomes U+FFFD (\ufffd)
      --null TEXT           show NULL as TEXT in the table (default: empty)
      --limit N             at most N rows of each query (N >= 1)
      --offset N            skip the first N rows of each query
  -1, --single-transaction  run everything in one transaction; roll back
                            when a statement fails
      --template TEMPLATE   expand TEMPLATE with the VALUEs, one per tag in
                            order, and run the result
      --print               with --template: print the SQL, run nothing
      --help                show this help
      --version             show the version

Template tags: '@DRAV:VAR' a string, escaped for a quoted literal;
'@DRAV:LVAR' a string, escaped for a quoted LIKE pattern; @DRAV:INT an
integer in the range of int; @DRAV:LLINT an integer in the range of long
long; @DRAV:NEVAR text inserted unchanged.  Write a negative VALUE as is
(-5): nothing after DATABASE is read as an option.

The password is never read from the command line: it comes from
DRAVDB_PASSWORD, else PGPASSWORD, or from the prompt of -W.

--limit and --offset apply to statements that begin with SELECT, WITH,
VALUES or TABLE; the engine appends its LIMIT and OFFSET clauses.

The table escapes what would move the cursor or break a row: line feed,
carriage return and tab show as \n \r \t, other control characters as
\xHH (ESC as \x1b) or \u00HH (U+0080 to U+009F), and bytes that are not
valid UTF-8 as \xHH.  Use --csv or --json for the exact values.

Exit status: 0 on success, 1 when the engine or a file reports an error
or the output cannot be written, 2 for a usage error.
)";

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
    int limit = 0;   // 0: no limit, as the library counts it
    int offset = -1; // below 0: no offset
    bool single = false;
    std::optional<std::string> tmpl;
    bool print = false;
    std::string database;
    std::vector<std::string> operands;  // SQL, or template values
};

template <class Int> std::optional<Int> parse_int(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

/* Options end at the first operand (DATABASE), so that values after it
 * may begin with '-', as negative numbers do. */
Options parse(int argc, char **argv) {
    Options o;
    bool have_csv = false, have_json = false;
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
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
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
            } else {
                throw UsageError{"unknown option " + opt};
            }
            continue;
        }
        // A cluster of short options: -1W, -hHOST, -h HOST.
        for (std::size_t k = 1; k < a.size(); ++k) {
            char c = a[k];
            std::optional<std::string_view> rest;
            if (k + 1 < a.size()) rest = a.substr(k + 1);
            if (c == 'h' || c == 'U') {
                std::string v = value(std::string("-") + c, rest);
                (c == 'h' ? o.host : o.user) = v;
                (c == 'h' ? o.have_host : o.have_user) = true;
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
    for (; i < argc; ++i) o.operands.emplace_back(argv[i]);
    if (!o.tmpl) {
        // An option written after DATABASE would otherwise run as SQL (a
        // comment, which the engines answer oddly); say where it belongs.
        for (const auto &s : o.operands)
            if (s.starts_with("--") && s.find_first_of(" \t\n") == std::string::npos && s.size() > 2)
                throw UsageError{"option " + s + " must come before DATABASE"};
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

Target resolve(const Options &o) {
    const std::string &d = o.database;
    if (d.empty()) throw UsageError{"DATABASE is empty"};
    bool path_form = d[0] == '/' || d.starts_with("./") || d.starts_with("../") || d == "." || d == "..";
    std::error_code ec;
    if (o.create || path_form || fs::is_regular_file(d, ec)) {
        // The library takes a leading '/' as "SQLite"; make the path absolute.
        std::string abs = d[0] == '/' ? d : fs::absolute(d).lexically_normal().string();
        return {abs, true};
    }
    switch (secret_in(d)) {
    case 1: throw UsageError{"DATABASE must not carry a password: use DRAVDB_PASSWORD, PGPASSWORD or -W"};
    case -1: throw UsageError{"DATABASE is not a connection string that libpq can parse"};
    default: break;
    }
    return {d, false};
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
 * complete.  A line that ends in ';' ends the text so far only when the
 * engine's lexer says that ';' ends a statement, so that a ';' inside a
 * literal, a quoted name, a comment, a PostgreSQL dollar quote or an
 * SQLite trigger body does not.  Running as the statements come shows
 * results while input is still typed, and lets a setting made on the way
 * (PostgreSQL's standard_conforming_strings) apply to the lines after it.
 * What is left at the end runs too, unless it is only comments.
 */
template <class Run> void read_statements(std::FILE *in, int dbtype, Run run) {
    std::string text;
    auto finish = [&] {
        std::string s = trim_statement(text);
        text.clear();
        if (!s.empty() && !only_comments(dbtype, s)) run(s);
    };
    LineReader lines(in);
    while (auto line = lines.next()) {
        text += *line;
        if (text.back() != '\n') text += '\n';
        std::size_t e = line->find_last_not_of(" \t\r\n");
        if (e != std::string_view::npos && (*line)[e] == ';' && DRAVDBStatementComplete(dbtype, text.c_str()) == 1)
            finish();
    }
    finish();
}

/* The statement's first word, upper case, past blanks, comments and '('. */
std::string first_word(std::string_view s) {
    std::size_t i = 0;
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

void print_table(std::string &out, const dravdb::Result &r, const Options &o, const std::string &word) {
    int ncol = r.columns();
    if (ncol == 0) {
        // SQLite names no columns when no row came back.
        if (is_query(word)) out += "(0 rows)\n";
        else if (changes_rows(word))
            out += "(" + std::to_string(r.affected_rows()) + (r.affected_rows() == 1 ? " row" : " rows") +
                   " affected)\n";
        return;
    }
    // Widths are those of the shown forms; every cell is shown again when
    // it is printed rather than kept, which would double the result.
    std::string buf;
    std::vector<std::size_t> w(ncol);
    for (int c = 0; c < ncol; ++c) w[c] = width(shown(r.column_name(c), buf));
    for (auto row : r)
        for (int c = 0; c < ncol; ++c)
            w[c] = std::max(w[c], width(shown(row.is_null(c) ? std::string_view(o.null_text) : row[c], buf)));
    auto line = [&](auto cell) {
        for (int c = 0; c < ncol; ++c) {
            out += c ? " | " : " ";
            std::string_view text = shown(cell(c), buf);
            if (c + 1 < ncol) {
                pad(out, text, w[c]);
            } else {
                out += text;  // no blanks at the end of a line
            }
        }
        out += '\n';
    };
    line([&](int c) { return r.column_name(c); });
    for (int c = 0; c < ncol; ++c) {
        out += c ? "-+-" : "-";
        out.append(w[c], '-');
    }
    out += "-\n";
    for (auto row : r) line([&](int c) { return row.is_null(c) ? std::string_view(o.null_text) : row[c]; });
    int n = r.size();
    out += "(" + std::to_string(n) + (n == 1 ? " row)\n" : " rows)\n");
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

void print_csv(std::string &out, const dravdb::Result &r) {
    int ncol = r.columns();
    if (ncol == 0) return;
    for (int c = 0; c < ncol; ++c) {
        if (c) out += ',';
        csv_field(out, r.column_name(c), false);
    }
    out += '\n';
    for (auto row : r) {
        for (int c = 0; c < ncol; ++c) {
            if (c) out += ',';
            csv_field(out, row[c], row.is_null(c));
        }
        out += '\n';
    }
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

void print_json(std::string &out, const dravdb::Result &r) {
    int ncol = r.columns();
    if (r.size() == 0) {
        out += "[]\n";
        return;
    }
    out += "[\n";
    for (auto row : r) {
        out += row.index() ? ",\n  {" : "  {";
        for (int c = 0; c < ncol; ++c) {
            if (c) out += ", ";
            json_string(out, r.column_name(c));
            out += ": ";
            if (row.is_null(c)) out += "null";
            else json_string(out, row[c]);
        }
        out += '}';
    }
    out += "\n]\n";
}

/* Prints one statement's result; results are separated by a blank line
 * in the table and CSV forms. */
class Printer {
public:
    explicit Printer(const Options &o) : o_(o) {}

    void print(const dravdb::Result &r, const std::string &sql) {
        std::string word = first_word(sql);
        bool shows = r.columns() > 0 || is_query(word) || (o_.format == Format::Table && changes_rows(word));
        if (!shows) return;
        std::string out;
        if (o_.format == Format::Json) {
            print_json(out, r);
        } else {
            if (any_ && o_.format == Format::Table) out += '\n';
            if (any_ && o_.format == Format::Csv && r.columns() > 0) out += '\n';
            if (o_.format == Format::Table) print_table(out, r, o_, word);
            else print_csv(out, r);
        }
        any_ = any_ || !out.empty();
        // Flushed per statement: results show while input is still read,
        // and a failed write stops the run before the next statement.
        write_out(out);
        flush_out();
    }

private:
    const Options &o_;
    bool any_ = false;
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
                             " must be a whole number in the range of " + (is_int ? "int" : "long long") +
                             ", not '" + values[i] + "'"};
        args[i].number = *num;
    }
    std::unique_ptr<char, FreeChars> out(
        db ? DRAVDBExpandTemplate(db, tmpl.c_str(), n, args.data())
           : DRAVDBExpandTemplateEX2(dbtype, tmpl.c_str(), n, args.data()));
    if (!out)
        throw RunError{std::string("template expansion failed: ") + (db ? DRAVDBErrorGet(db) : "out of memory")};
    return out.get();
}

/* ---- Running ------------------------------------------------------------ */

/* Connect failures are explained only in the library's log lines; show
 * them on stderr too while connecting (they never hold a password). */
dravdb::Database connect(const Target &t, const Options &o) {
    std::optional<std::string> pw = t.sqlite ? std::nullopt : password(o);
    dravdb::Login login{o.have_host ? o.host.c_str() : nullptr, o.have_user ? o.user.c_str() : nullptr,
                        pw ? pw->c_str() : nullptr};
    openlog("dravdb", LOG_PERROR, LOG_USER);
    std::optional<dravdb::Database> db;
    std::string failure;
    try {
        db.emplace(t.name, login);
    } catch (const dravdb::Error &e) {
        failure = e.what();
    }
    openlog("dravdb", 0, LOG_USER);
    if (pw) wipe(*pw);
    if (!db) throw RunError{failure};
    return std::move(*db);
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
    if (t.sqlite) ensure_file(t, o.create);
    // Connect first: a -W prompt comes before statements are read from the
    // terminal, and PostgreSQL escaping follows the settings of the server
    // it is for (libpq's connection-free escaping takes them from the last
    // connection made).
    dravdb::Database db = connect(t, o);
    if (o.tmpl && o.print) {
        write_out(expand_template(dbtype, db.native_handle(), *o.tmpl, o.operands) + "\n");
        return 0;
    }
    std::vector<std::string> statements;
    if (o.tmpl) {
        statements.push_back(expand_template(dbtype, db.native_handle(), *o.tmpl, o.operands));
    } else {
        for (const auto &s : o.operands)
            if (auto st = trim_statement(s); !st.empty()) statements.push_back(st);
    }
    Printer printer(o);
    auto execute = [&](const std::string &sql) {
        bool limited = (o.limit > 0 || o.offset >= 0) && takes_limit(first_word(sql));
        // The engine appends its clauses to the text: a trailing "--"
        // comment would swallow them without a line break before them.
        dravdb::Result r = !limited ? db.execute_plain(sql)
                           : sql.find("--") != std::string::npos ? db.select_limit(sql + "\n", o.limit, o.offset)
                                                                 : db.select_limit(sql, o.limit, o.offset);
        printer.print(r, sql);
    };
    try {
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
