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

#include <array>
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
#include <sstream>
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
read from standard input: a statement ends with a ';' at the end of a line.
Statements run in order and the first that fails stops the run.

Options come before DATABASE; everything after it is SQL or a VALUE.
  -h, --host HOST           PostgreSQL host name or socket folder
  -U, --user USER           PostgreSQL user name
  -W, --password            ask for the password without echo (standard
                            input must be a terminal)
      --create              DATABASE is an SQLite file; create it if missing
      --csv                 print CSV: a header line, then one line per row;
                            NULL is an empty field, an empty text is ""
      --json                print each result as a JSON array of objects;
                            values are strings, NULL is null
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

Exit status: 0 on success, 1 when the engine or a file reports an error,
2 for a usage error.
)";

/* A wrong command line: reported with a hint, exit status 2. */
struct UsageError {
    std::string message;
};

/* A failure that is not the user's syntax: exit status 1. */
struct RunError {
    std::string message;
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
                std::fputs(kHelp, stdout);
                std::exit(0);
            } else if (name == "version") {
                std::printf("dravdb %s (library %s)\n", DRAVDB_VERSION_STRING, DRAVDBVersionGet());
                std::exit(0);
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

/* ---- The database name ------------------------------------------------- */

struct Target {
    std::string name;  // what the library is given
    bool sqlite;
};

/* A database name that libpq would read as a connection string holding a
 * password: "password=..." among key=value pairs, "?password=" in a URI, or
 * a URI's user:password@. */
bool carries_password(std::string_view d) {
    bool uri = d.starts_with("postgresql://") || d.starts_with("postgres://");
    if (uri) {
        std::size_t start = d.find("//") + 2;
        std::size_t end = std::min(d.find_first_of("/?#", start), d.size());
        std::string_view authority = d.substr(start, end - start);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
        return d.find("password=") != std::string_view::npos;
    }
    return d.find('=') != std::string_view::npos && d.find("password") != std::string_view::npos;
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
    if (carries_password(d))
        throw UsageError{"DATABASE must not carry a password: use DRAVDB_PASSWORD, PGPASSWORD or -W"};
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
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    g_tty_changed = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string pw;
    std::getline(std::cin, pw);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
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

std::string trim_statement(std::string s) {
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
    std::size_t b = 0;
    while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    return s.substr(b);
}

/* True when nothing but blanks and "--" comment lines is left. */
bool only_comments(std::string_view s) {
    std::istringstream in{std::string(s)};
    std::string line;
    while (std::getline(in, line)) {
        std::size_t b = line.find_first_not_of(" \t\r");
        if (b != std::string::npos && line.compare(b, 2, "--") != 0) return false;
    }
    return true;
}

std::vector<std::string> read_statements(std::istream &in) {
    std::vector<std::string> out;
    std::string cur, line;
    auto flush = [&] {
        std::string s = trim_statement(cur);
        if (!s.empty() && !only_comments(s)) out.push_back(s);
        cur.clear();
    };
    while (std::getline(in, line)) {
        cur += line;
        cur += '\n';
        std::size_t e = line.find_last_not_of(" \t\r");
        if (e != std::string::npos && line[e] == ';') flush();
    }
    flush();
    return out;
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
    std::vector<std::size_t> w(ncol);
    for (int c = 0; c < ncol; ++c) w[c] = width(r.column_name(c));
    for (auto row : r)
        for (int c = 0; c < ncol; ++c) w[c] = std::max(w[c], width(row.is_null(c) ? o.null_text : row[c]));
    auto line = [&](auto cell) {
        for (int c = 0; c < ncol; ++c) {
            out += c ? " | " : " ";
            if (c + 1 < ncol) {
                pad(out, cell(c), w[c]);
            } else {
                out += cell(c);  // no blanks at the end of a line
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

void json_string(std::string &out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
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
        std::fwrite(out.data(), 1, out.size(), stdout);
    }

private:
    const Options &o_;
    bool any_ = false;
};

/* ---- Templates ---------------------------------------------------------- */

struct FreeChars {
    void operator()(char *p) const noexcept { std::free(p); }
};

template <std::size_t... I>
char *call_expand(int dbtype, const char *tmpl, const char *const *v, std::index_sequence<I...>) {
    return DRAVDBEscapeStringEX3(dbtype, tmpl, v[I]...);
}

constexpr std::size_t kMaxValues = 100;
using Expander = char *(*)(int, const char *, const char *const *);

template <std::size_t... N> constexpr std::array<Expander, sizeof...(N)> expanders(std::index_sequence<N...>) {
    return {[](int dbtype, const char *tmpl, const char *const *v) {
        return call_expand(dbtype, tmpl, v, std::make_index_sequence<N>());
    }...};
}

/*
 * Expands the command line's template.  Every value arrives as text, and a
 * C variadic call needs its argument types fixed where it is written, so
 * each INT and LLINT value is checked and parsed here, written back in
 * decimal and handed over as NEVAR text: the digits the library would have
 * formatted, without escaping, which digits never need.
 */
std::string expand_template(int dbtype, const std::string &tmpl, const std::vector<std::string> &values) {
    std::string_view t = tmpl;
    std::string text;
    std::vector<std::string> numbers;
    numbers.reserve(values.size());
    std::vector<const char *> args;
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.size();) {
        auto tag = dravdb::tag_at(t, i);
        if (!tag) {
            text += t[i++];
            continue;
        }
        i += dravdb::tag_text(*tag).size();
        if (n++ >= values.size()) continue;  // counted, reported below
        const std::string &v = values[n - 1];
        if (*tag == dravdb::Tag::Int || *tag == dravdb::Tag::LLInt) {
            bool is_int = *tag == dravdb::Tag::Int;
            std::optional<long long> num;
            if (is_int) {
                if (auto x = parse_int<int>(v)) num = *x;
            } else {
                num = parse_int<long long>(v);
            }
            if (!num)
                throw UsageError{"value " + std::to_string(n) + " for " + std::string(dravdb::tag_text(*tag)) +
                                 " must be a whole number in the range of " + (is_int ? "int" : "long long") +
                                 ", not '" + v + "'"};
            numbers.push_back(std::to_string(*num));
            text += dravdb::tag_text(dravdb::Tag::NEVar);
            args.push_back(numbers.back().c_str());
        } else {
            text += dravdb::tag_text(*tag);
            args.push_back(v.c_str());
        }
    }
    if (n != values.size())
        throw UsageError{"the template has " + std::to_string(n) + (n == 1 ? " tag" : " tags") + " but " +
                         std::to_string(values.size()) + (values.size() == 1 ? " value was" : " values were") +
                         " given"};
    if (n > kMaxValues) throw UsageError{"a template takes at most " + std::to_string(kMaxValues) + " values"};
    static constexpr auto table = expanders(std::make_index_sequence<kMaxValues + 1>());
    std::unique_ptr<char, FreeChars> out(table[n](dbtype, text.c_str(), args.data()));
    if (!out) throw RunError{"template expansion failed: out of memory"};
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
        std::printf("%s\n", expand_template(dbtype, *o.tmpl, o.operands).c_str());
        return 0;
    }
    if (t.sqlite) ensure_file(t, o.create);
    // Connect first: a -W prompt comes before statements are read from the
    // terminal, and PostgreSQL escaping follows the settings of the server
    // it is for (libpq's connection-free escaping takes them from the last
    // connection made).
    dravdb::Database db = connect(t, o);
    if (o.tmpl && o.print) {
        std::printf("%s\n", expand_template(dbtype, *o.tmpl, o.operands).c_str());
        return 0;
    }
    std::vector<std::string> statements;
    if (o.tmpl) {
        statements.push_back(expand_template(dbtype, *o.tmpl, o.operands));
    } else if (!o.operands.empty()) {
        for (const auto &s : o.operands)
            if (auto st = trim_statement(s); !st.empty()) statements.push_back(st);
    } else {
        statements = read_statements(std::cin);
    }
    Printer printer(o);
    try {
        std::optional<dravdb::Transaction> tx;
        if (o.single) tx.emplace(db);
        for (const auto &sql : statements) {
            bool limited = (o.limit > 0 || o.offset >= 0) && takes_limit(first_word(sql));
            // The engine appends its clauses to the text: a trailing "--"
            // comment would swallow them without a line break before them.
            dravdb::Result r = !limited ? db.execute_plain(sql)
                               : sql.find("--") != std::string::npos ? db.select_limit(sql + "\n", o.limit, o.offset)
                                                                     : db.select_limit(sql, o.limit, o.offset);
            printer.print(r, sql);
        }
        if (tx) tx->commit();
    } catch (const dravdb::Error &e) {
        std::fflush(stdout);
        throw RunError{e.what()};
    }
    if (std::fflush(stdout) != 0) throw RunError{std::string("standard output: ") + std::strerror(errno)};
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        Options o = parse(argc, argv);
        return run(o);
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
