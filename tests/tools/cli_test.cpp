// SPDX-License-Identifier: MIT
// The dravdb command, run end to end as a separate process: output forms,
// statements from arguments and standard input, bound parameters, streamed
// results, bulk loads, templates, URIs, exit statuses, write errors, and
// the password, which never shows in the output.  Every run has a
// deadline: a command that hangs is killed and the test fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dravdb.h"
#include "pgserver.h"
#include "tempdir.h"

using dravdb_test::PgServer;
using dravdb_test::TempDir;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
    long peak_rss_kib = 0;  // the command's peak resident memory, as last seen while it ran
};

struct Call {
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> env;  // added to (or, empty value: removed from) the environment
    std::string cwd;
    std::string stdout_path = {};  // standard output goes to this file instead of a pipe
    bool stdout_closed = false;    // standard output is a pipe whose reading end is closed at once
    std::string program = DRAVDB_CLI_PATH;
};

using Clock = std::chrono::steady_clock;
// Far more than any run needs; only a hanging command reaches it.
constexpr auto kRunTimeout = std::chrono::seconds(60);

int poll_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

// Waits for the child until the deadline, then kills it: a test can never
// hang on a command.  The exit status, 128 + signal, or -1 after a kill.
int reap(pid_t pid, Clock::time_point deadline) {
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            ADD_FAILURE() << "the command did not finish in time and was killed";
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The peak resident memory (KiB) of the program that pid runs, from
// /proc; 0 while pid has not yet become that program.  The peak is that of
// the program alone: the kernel starts it afresh at the exec, whereas the
// rusage figures of a child also count the test's own memory, which the
// child shares between its fork and its exec.
long peak_rss_kib(pid_t pid, const std::string &program) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, name;
    long peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("Name:\t", 0) == 0) name = line.substr(6);
        else if (line.rfind("VmHWM:", 0) == 0) peak = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return name == std::filesystem::path(program).filename().string().substr(0, 15) ? peak : 0;
}

// Runs the command with pipes for its standard streams (or a file for its
// standard output); input is fed while output is read, whatever its size.
Outcome run(const Call &c) {
    // A command that exits before reading all of its input must not take
    // the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!c.stdout_path.empty()) {
            int fd = open(c.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        for (const auto &[k, v] : c.env) v.empty() ? unsetenv(k.c_str()) : setenv(k.c_str(), v.c_str(), 1);
        if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) _exit(127);
        std::vector<char *> argv{const_cast<char *>(c.program.c_str())};
        for (const auto &a : c.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(c.program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (c.stdout_closed) {
        close(out[0]);
        out[0] = -1;
    }
    const auto deadline = Clock::now() + kRunTimeout;
    Outcome r;
    std::size_t fed = 0;
    if (c.input.empty()) {
        close(in[1]);
        in[1] = -1;
    } else {
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    auto sampled = Clock::now();
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && Clock::now() < deadline) {
        if (Clock::now() - sampled >= std::chrono::milliseconds(10)) {
            r.peak_rss_kib = std::max(r.peak_rss_kib, peak_rss_kib(pid, c.program));
            sampled = Clock::now();
        }
        if (poll(fds, 3, poll_ms(deadline)) < 0) break;
        for (int k = 0; k < 2; ++k) {
            auto &f = fds[k];
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? r.out : r.err).append(buf, n);
            } else {
                // The command is about to end: its last figure.
                if (k == 0) r.peak_rss_kib = std::max(r.peak_rss_kib, peak_rss_kib(pid, c.program));
                close(f.fd);
                f.fd = -1;
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, c.input.data() + fed, c.input.size() - fed);
            if (n > 0) fed += static_cast<std::size_t>(n);
            if (n < 0 || fed == c.input.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    for (const auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    r.status = reap(pid, deadline);
    return r;
}

Outcome run(std::vector<std::string> args, std::string input = "") {
    Call c;
    c.args = std::move(args);
    c.input = std::move(input);
    return run(c);
}

// The rows of a 200 000-row result, x and x padded to 250 digits, in the
// CSV and JSON forms.
constexpr int kManyRows = 200000;
std::string pad250(int x) {
    std::string digits = std::to_string(x);
    return std::string(250 - digits.size(), '0') + digits;
}

// A large result printed as CSV and as JSON: all of it, exact, and with a
// peak memory far below the size of the output (about 50 MB of rows; a
// command that held them would need well over twice that).  The bound is
// only a sanity check; the real figures are the benchmarks'.
void expect_streamed(const std::vector<std::string> &login, const std::map<std::string, std::string> &env,
                     const std::string &query) {
    std::string csv = "x,pad\n", json = "[\n";
    for (int x = 1; x <= kManyRows; ++x) {
        const std::string n = std::to_string(x), p = pad250(x);
        csv += n + "," + p + "\n";
        json += (x > 1 ? ",\n  {\"x\": " : "  {\"x\": ") + n + ", \"pad\": \"" + p + "\"}";
    }
    json += "\n]\n";
    for (const auto &[format, expected] : {std::pair{"--csv", &csv}, std::pair{"--json", &json}}) {
        Call c;
        c.args = login;
        c.args.insert(c.args.begin(), format);
        c.args.push_back(query);
        c.env = env;
        Outcome r = run(c);
        EXPECT_EQ(r.status, 0) << format << ": " << r.err;
        EXPECT_EQ(r.out.size(), expected->size()) << format;
        EXPECT_TRUE(r.out == *expected) << format << ": the output differs";
        EXPECT_GT(r.peak_rss_kib, 0) << format;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's runtime keeps freed memory in quarantine, so the
        // command's peak says nothing about its own use there.
        EXPECT_LT(r.peak_rss_kib, 64 * 1024) << format << ": the rows were held in memory";
#endif
    }
}

// Each line of s.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(s.substr(at, nl - at));
    if (at < s.size()) lines.push_back(s.substr(at));
    return lines;
}

// CSV that --load must take and --csv must give back byte for byte: the
// fields as the CSV output writes them (NULL unquoted and empty, the empty
// text as "", quotes only where needed), with every character that CSV
// treats specially inside the values.
const std::string kHostileCsv = "a,b,n\n"
                                "plain,,1\n"
                                "\"\",\"a,b\",2\n"
                                "\"say \"\"hi\"\"\",\"\"\"\",3\n"
                                "\"two\nlines\",\"crlf\r\ninside\",4\n"
                                ", lead and trail ,\n"
                                "Zoë ✓,\"\r\",6\n"
                                "'; DROP TABLE h; --,\\N,7\n";

// Statements from standard input, cut where the engine says a statement
// ends: several on one line, a comment after the ';', and ';'s that end
// nothing.  Each case is run on the engines it names, with --csv.
enum StdinEngines { kSqliteOnly = 1, kPgOnly = 2, kBoth = 3 };
struct StdinCase {
    const char *what;
    std::string input, out;
    int engines;
};
const StdinCase kStdinCases[] = {
    {"two statements on a line", "SELECT 1 AS a; SELECT 2 AS b;\n", "a\n1\n\nb\n2\n", kBoth},
    {"the last without its ';'", "SELECT 1 AS a; SELECT 2 AS b\n", "a\n1\n\nb\n2\n", kBoth},
    {"a comment after the ';'", "SELECT 1 AS a; -- first\nSELECT 2 AS b; /* second */\n", "a\n1\n\nb\n2\n", kBoth},
    {"a ';' inside a literal, then a second statement", "SELECT 'x;y' AS a; SELECT 2 AS b;\n", "a\nx;y\n\nb\n2\n",
     kBoth},
    {"a ';' inside a comment and a quoted name", "SELECT 1 AS \"a;\" /* ; */; SELECT 2 AS b; -- ;\n", "a;\n1\n\nb\n2\n",
     kBoth},
    {"empty statements", ";; SELECT 1 AS a;;\n;\n", "a\n1\n", kBoth},
    {"a statement over lines after one on the line", "SELECT 1 AS a; SELECT\n  2 AS b;\n", "a\n1\n\nb\n2\n", kBoth},
    {"a trigger body, then a statement on the same line",
     "CREATE TABLE tr (a); CREATE TRIGGER tg AFTER INSERT ON tr BEGIN UPDATE tr SET a = a + 1; END; "
     "INSERT INTO tr VALUES (1); SELECT a FROM tr;\n",
     "a\n2\n", kSqliteOnly},
    {"a SET applies to the literal after it on the line",
     "SET standard_conforming_strings = off; SELECT 'a\\'b;' AS v; SET standard_conforming_strings = on;\n",
     "v\na'b;\n", kPgOnly},
    {"a dollar quote, then a statement on the same line", "SELECT $$a;b$$ AS v; SELECT 2 AS w;\n", "v\na;b\n\nw\n2\n",
     kPgOnly},
};

class Cli : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.new_db("demo.db");
        Outcome r = run({db_, "CREATE TABLE t (id INTEGER, name TEXT)",
                         "INSERT INTO t VALUES (1, 'Ann'), (2, NULL), (3, ''), (4, 'a,b \"q\"'), (5, 'Zoë')"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    int count() {
        Outcome r = run({"--csv", db_, "SELECT count(*) AS n FROM t"});
        return r.status == 0 ? std::stoi(r.out.substr(r.out.find('\n') + 1)) : -1;
    }

    TempDir dir_;
    std::string db_;
};

TEST_F(Cli, OutputForms) {
    const std::string q = "SELECT id, name FROM t ORDER BY id";
    struct Case {
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {{},
         " id |  name\n"
         "----+---------\n"
         "  1 | Ann\n"
         "  2 | \n"
         "  3 | \n"
         "  4 | a,b \"q\"\n"
         "  5 | Zoë\n"
         "(5 rows)\n"},
        {{"--null", "NULL"},
         " id |  name\n"
         "----+---------\n"
         "  1 | Ann\n"
         "  2 | NULL\n"
         "  3 | \n"
         "  4 | a,b \"q\"\n"
         "  5 | Zoë\n"
         "(5 rows)\n"},
        {{"--csv"}, "id,name\n1,Ann\n2,\n3,\"\"\n4,\"a,b \"\"q\"\"\"\n5,Zoë\n"},
        {{"--json"},
         "[\n"
         "  {\"id\": 1, \"name\": \"Ann\"},\n"
         "  {\"id\": 2, \"name\": null},\n"
         "  {\"id\": 3, \"name\": \"\"},\n"
         "  {\"id\": 4, \"name\": \"a,b \\\"q\\\"\"},\n"
         "  {\"id\": 5, \"name\": \"Zoë\"}\n"
         "]\n"},
        {{"--limit", "2", "--offset", "1", "--csv"}, "id,name\n2,\n3,\"\"\n"},
        {{"--limit=1", "--csv"}, "id,name\n1,Ann\n"},
        {{"--offset", "4", "--json"}, "[\n  {\"id\": 5, \"name\": \"Zoë\"}\n]\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(db_);
        args.push_back(q);
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.options);
    }
}

TEST_F(Cli, ResultsOfSeveralStatementsAndOfCommands) {
    Outcome r = run({db_, "UPDATE t SET name = 'x' WHERE id > 3;", "SELECT id FROM t WHERE id = 1",
                     "SELECT id FROM t WHERE id > 100", "CREATE TABLE u (a)"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(2 rows affected)\n\n id\n----\n  1\n(1 row)\n\n id\n----\n(0 rows)\n");

    // JSON gives one array per query and nothing for commands; an empty
    // result is an empty array.
    r = run({"--json", db_, "DELETE FROM t WHERE id = 5", "SELECT id FROM t WHERE id < 3 ORDER BY id",
             "SELECT id FROM t WHERE id > 100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[\n  {\"id\": 1},\n  {\"id\": 2}\n]\n[]\n");
}

TEST_F(Cli, StatementsFromStandardInputEndWithASemicolon) {
    Outcome r = run({"--csv", db_},
                    "-- a comment line\n"
                    "INSERT INTO t\n"
                    "  VALUES (6, 'x;y');\n"
                    "\n"
                    "-- only a comment;\n"
                    "SELECT name FROM t\n"
                    "  WHERE id = 6;  \n"
                    "SELECT count(*) AS n FROM t");  // the last needs no ';'
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "name\nx;y\n\nn\n6\n");
}

// A ';' at a line end ends a statement only where SQLite's own lexer says
// so: not inside a comment, a literal, a quoted name or a trigger body.
TEST_F(Cli, StandardInputIsSplitBySqlitesRules) {
    Outcome r = run({"--csv", db_}, "/* retired;\n"
                                    "DELETE FROM t;\n"
                                    "*/\n"
                                    "CREATE TRIGGER named AFTER INSERT ON t BEGIN\n"
                                    "  UPDATE t SET name = 'set; by trigger' WHERE id = new.id;\n"
                                    "END;\n"
                                    "INSERT INTO t VALUES (6, 'x');\n"
                                    "SELECT name AS \"a;\n"
                                    "b\" FROM t WHERE id = 6 -- not the end;\n"
                                    "  OR name = 'it''s;\n"
                                    "';\n"
                                    "/* only a comment; */ -- left at the end;\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\"a;\nb\"\nset; by trigger\n");
    EXPECT_EQ(count(), 6);
}

TEST_F(Cli, StandardInputCases) {
    for (const StdinCase &c : kStdinCases) {
        if (!(c.engines & kSqliteOnly)) continue;
        Outcome r = run({"--csv", db_}, c.input);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// Output that cannot be written fails the run with the reason, whether the
// write fails at once (a large result) or only when the output is flushed
// or closed (a small one); a failed write stops the statements after it.
TEST_F(Cli, WriteErrorsFailTheRun) {
    const std::string many =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c";
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{db_, many}, ""},
        {{"--csv", db_, many}, ""},
        {{"--json", db_, many}, ""},
        {{db_, "SELECT 1 AS one"}, ""},
        {{"--json", db_, "SELECT 1 AS one"}, ""},
        {{db_}, "SELECT 1 AS one;\n"},
        {{db_, "DELETE FROM t WHERE id > 100"}, ""},
        {{"--template", "SELECT @DRAV:INT", "--print", db_, "7"}, ""},
        {{"--help"}, ""},
        {{"--version"}, ""},
    };
    for (const auto &c : cases) {
        Call call;
        call.args = c.args;
        call.input = c.input;
        call.stdout_path = "/dev/full";
        Outcome r = run(call);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "dravdb: standard output: No space left on device\n") << testing::PrintToString(c.args);
    }

    Call call;
    call.args = {db_};
    call.input = "SELECT id FROM t;\nINSERT INTO t VALUES (99, 'late');\n";
    call.stdout_path = "/dev/full";
    EXPECT_EQ(run(call).status, 1);
    call.args = {"-1", db_, "INSERT INTO t VALUES (98, 'rolled back')", "SELECT id FROM t"};
    call.input.clear();
    EXPECT_EQ(run(call).status, 1);
    EXPECT_EQ(count(), 5);
}

// Output into a pipe that nobody reads any more ends the command by
// SIGPIPE, with nothing on standard error, as shell pipelines expect
// (`dravdb db "SELECT ..." | head -1`).
TEST_F(Cli, AClosedPipeEndsTheRunBySigpipe) {
    const std::vector<std::vector<std::string>> cases = {
        {db_, "SELECT id FROM t"},
        {"--csv", db_, "SELECT id FROM t"},
        {"--json", db_, "SELECT id FROM t"},
        {"--help"},
    };
    for (const auto &args : cases) {
        Call call;
        call.args = args;
        call.stdout_closed = true;
        Outcome r = run(call);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    }
}

// The table shows control characters and bytes that are not UTF-8
// escaped, and aligns on the shown form; CSV gives the bytes as they are.
TEST_F(Cli, TableEscapesControlCharacters) {
    ASSERT_EQ(run({db_, "CREATE TABLE c (k INTEGER, v TEXT)",
                   "INSERT INTO c VALUES (1, CAST(x'610a62' AS TEXT)), (2, CAST(x'1b5b33316d7265641b5b306d' AS TEXT)),"
                   " (3, CAST(x'0d09017f' AS TEXT)), (4, CAST(x'c285c29bc2a0' AS TEXT)),"
                   " (5, CAST(x'ffc328c0af' AS TEXT)), (6, 'Zoë C:\\dir')"})
                  .status,
              0);
    Outcome r = run({db_, "SELECT v AS \"v\tx\", k FROM c ORDER BY k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "        v\\tx        | k\n"
                     "--------------------+---\n"
                     " a\\nb               | 1\n"
                     " \\x1b[31mred\\x1b[0m | 2\n"
                     " \\r\\t\\x01\\x7f       | 3\n"
                     " \\u0085\\u009b\u00a0      | 4\n"
                     " \\xff\\xc3(\\xc0\\xaf  | 5\n"
                     " Zoë C:\\dir         | 6\n"
                     "(6 rows)\n");

    r = run({"--csv", db_, "SELECT v FROM c WHERE k < 3 ORDER BY k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v\n\"a\nb\"\n\x1b[31mred\x1b[0m\n");
}

// The table aligns by display width, in any locale: East Asian wide and
// fullwidth characters take two columns, combining marks and zero-width
// characters none.
TEST_F(Cli, TheTableAlignsByDisplayWidth) {
    const std::string q = "SELECT '日本語' AS v, 1 AS k UNION ALL SELECT 'e\u0301', 2 UNION ALL "
                          "SELECT 'ｆｕｌｌ', 3 UNION ALL SELECT 'a\u200bb', 4 UNION ALL SELECT '😀', 5 UNION ALL "
                          "SELECT '한국', 6 UNION ALL SELECT 'abc', 7";
    const std::string expected = "    v     | k\n"
                                 "----------+---\n"
                                 " 日本語   | 1\n"
                                 " e\u0301        | 2\n"
                                 " ｆｕｌｌ | 3\n"
                                 " a\u200bb       | 4\n"
                                 " 😀       | 5\n"
                                 " 한국     | 6\n"
                                 " abc      | 7\n"
                                 "(7 rows)\n";
    for (const char *locale : {"C", "C.UTF-8", "POSIX"}) {
        Outcome r = run(Call{{db_, q}, "", {{"LC_ALL", locale}, {"LANG", locale}}, {}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << locale;
    }
}

// Numbers are right-aligned by their column's type (INTEGER, REAL and
// NUMERIC; an expression's by its first row), NULL's text with them, the
// rest left-aligned, and each name is centred over its column, as psql
// does; wide characters in another column do not move them.
TEST_F(Cli, TheTableRightAlignsNumbers) {
    ASSERT_EQ(run({db_, "CREATE TABLE n (name TEXT, i INTEGER, r REAL, d NUMERIC)",
                   "INSERT INTO n VALUES ('日本語', 7, 2.5, 3.7), ('ab', -12345, 0.125, 10), ('ｆ', NULL, NULL, NULL)"})
                  .status,
              0);
    Outcome r = run({"--null", "-", db_, "SELECT name, i, r, d, i * 2 AS twice FROM n ORDER BY rowid"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  name  |   i    |   r   |  d  | twice\n"
                     "--------+--------+-------+-----+--------\n"
                     " 日本語 |      7 |   2.5 | 3.7 |     14\n"
                     " ab     | -12345 | 0.125 |  10 | -24690\n"
                     " ｆ     |      - |     - |   - |      -\n"
                     "(3 rows)\n");
}

// JSON output is valid UTF-8 whatever the values hold: a real parser reads
// it, each byte that is not part of valid UTF-8 reads as U+FFFD, and valid
// text (4-byte sequences included) comes through unchanged.
TEST_F(Cli, JsonIsValidWhateverTheBytes) {
    std::string every_byte;
    std::string every_expected;
    for (int b = 1; b < 256; ++b) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        every_byte += hex;
        every_expected += (b > 1 ? " " : "") + std::to_string(b < 0x80 ? b : 0xFFFD);
    }
    struct Case {
        std::string hex, code_points;
    } cases[] = {
        {every_byte, every_expected},
        {"e282", "65533 65533"},                          // cut short
        {"f09f98", "65533 65533 65533"},                  // cut short
        {"c080", "65533 65533"},                          // overlong
        {"e08080", "65533 65533 65533"},                  // overlong
        {"eda080", "65533 65533 65533"},                  // a surrogate
        {"f4908080", "65533 65533 65533 65533"},          // above U+10FFFF
        {"f888808080", "65533 65533 65533 65533 65533"},  // five bytes
        {"618062", "97 65533 98"},                        // a lone continuation byte
        {"e282ace282", "8364 65533 65533"},               // valid, then cut short
        {"5a6fc3abe282acf09f9880f48fbfbfefbfbd", "90 111 235 8364 128512 1114111 65533"},
    };
    std::string sql = "SELECT '1' AS \"k\xff\"";
    std::string expected = "107 65533 = 49\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sql += ", CAST(x'" + cases[i].hex + "' AS TEXT) AS v" + std::to_string(i);
        expected += "118";
        for (char digit : std::to_string(i)) expected += " " + std::to_string(digit);
        expected += " = " + cases[i].code_points + "\n";
    }
    Outcome r = run({"--json", db_, sql + " UNION ALL " + sql});
    ASSERT_EQ(r.status, 0) << r.err;
    Call check;
    check.program = "python3";
    check.args = {"-c", "import json, sys\n"
                        "rows = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
                        "assert len(rows) == 2 and rows[0] == rows[1]\n"
                        "for k, v in rows[0].items():\n"
                        "    print(' '.join(str(ord(c)) for c in k), '=', ' '.join(str(ord(c)) for c in v))\n"};
    check.input = r.out;
    Outcome parsed = run(check);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, expected) << parsed.err;
}

// JSON writes each value as what it is: integers and REALs as numbers, a
// REAL in the shortest text that reads back as the engine's own double (17
// digits where SQLite's text has 15), a BOOL column's 1 and 0 as true and
// false, NULL as null, a BLOB as the \x hex text that PostgreSQL gives for
// a bytea, and what is no number as a string, also in a column of numbers.
// An expression's column has the type of its first row, so a number after
// a text there is a string.
TEST_F(Cli, JsonWritesEachValueAsWhatItIs) {
    ASSERT_EQ(run({db_, "CREATE TABLE j (i INTEGER, r REAL, d NUMERIC, b BOOL, x BLOB, s TEXT)",
                   "INSERT INTO j VALUES (42, 0.1, 3.70, 1, x'00ff5c22', '7'),"
                   " (-9223372036854775808, 1e300, 'n/a', 0, x'', 'x'),"
                   " (NULL, 0.1 + 0.2, 1.0 / 3, NULL, NULL, NULL), ('12abc', 9e999, -2.5, 'yes', x'0a', '')"})
                  .status,
              0);
    Outcome r = run({"--json", db_, "SELECT * FROM j ORDER BY rowid",
                     "SELECT -0.0 AS z, 1.0 / 3 AS third, 2.5e-7 AS small, 'x' AS s",
                     "WITH m(v) AS (VALUES (1), ('two'), (2.5), (NULL)) SELECT v FROM m",
                     "WITH m(v) AS (VALUES ('one'), (2)) SELECT v FROM m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[\n"
              "  {\"i\": 42, \"r\": 0.1, \"d\": 3.7, \"b\": true, \"x\": \"\\\\x00ff5c22\", \"s\": \"7\"},\n"
              "  {\"i\": -9223372036854775808, \"r\": 1e+300, \"d\": \"n/a\", \"b\": false, \"x\": \"\\\\x\", "
              "\"s\": \"x\"},\n"
              "  {\"i\": null, \"r\": 0.30000000000000004, \"d\": 0.3333333333333333, \"b\": null, \"x\": null, "
              "\"s\": null},\n"
              "  {\"i\": \"12abc\", \"r\": \"Inf\", \"d\": -2.5, \"b\": \"yes\", \"x\": \"\\\\x0a\", \"s\": \"\"}\n"
              "]\n"
              "[\n  {\"z\": -0, \"third\": 0.3333333333333333, \"small\": 2.5e-07, \"s\": \"x\"}\n]\n"
              "[\n  {\"v\": 1},\n  {\"v\": \"two\"},\n  {\"v\": 2.5},\n  {\"v\": null}\n]\n"
              "[\n  {\"v\": \"one\"},\n  {\"v\": \"2\"}\n]\n");
}

TEST_F(Cli, EngineErrorsStopTheRunWithStatusOne) {
    Outcome r = run({db_, "INSERT INTO t VALUES (7, 'kept')", "SELEC 1", "INSERT INTO t VALUES (8, 'never')"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravdb: near \"SELEC\": syntax error\n");
    EXPECT_EQ(count(), 6);

    // One transaction: the failure takes the earlier statements with it.
    r = run({"-1", db_, "INSERT INTO t VALUES (9, 'gone')", "INSERT INTO nosuch VALUES (1)"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravdb: no such table: nosuch\n");
    EXPECT_EQ(count(), 6);
    r = run({"--single-transaction", db_, "INSERT INTO t VALUES (9, 'kept')", "DELETE FROM t WHERE id = 1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(), 6);
}

TEST_F(Cli, DatabaseNamesAndCreation) {
    std::string missing = dir_.file("new.db");
    Outcome r = run({missing, "SELECT 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravdb: " + missing + ": no such file (--create makes a new database)\n");
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A relative name of an existing file, and ./NAME with --create, are
    // files in the current folder.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--csv", "demo.db", "SELECT count(*) AS n FROM t"}, "n\n5\n"},
        {{"--create", "--csv", "./new.db", "CREATE TABLE n (a)", "INSERT INTO n VALUES (1)", "SELECT a FROM n"},
         "a\n1\n"},
        {{"--csv", "new.db", "SELECT a FROM n"}, "a\n1\n"},
        {{"--create", "--csv", "sub/../other.db", "SELECT 2 AS b"}, "b\n2\n"},
        // Names that only look like URIs or connection strings.
        {{"--create", "--csv", "postgres:x=1", "SELECT 3 AS c"}, "c\n3\n"},
        {{"--create", "--csv", "FILE:y.db", "SELECT 4 AS d"}, "d\n4\n"},
    };
    std::filesystem::create_directory(dir_.path() / "sub");
    for (const auto &c : cases) {
        r = run(Call{c.args, "", {}, dir_.path().string()});
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(std::filesystem::exists(dir_.file("other.db")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("postgres:x=1")));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("FILE:y.db")));

    r = run({dir_.path().string(), "SELECT 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
}

TEST_F(Cli, TemplatesAreExpandedWithTheEnginesEscaping) {
    const std::string tmpl = "SELECT '@DRAV:VAR' AS v, @DRAV:INT AS i, @DRAV:LLINT AS l, @DRAV:NEVAR AS n";
    Outcome r = run({"--template", tmpl, "--print", db_, "O'Brien", "-5", "5000000000", "upper('x')"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "SELECT 'O''Brien' AS v, -5 AS i, 5000000000 AS l, upper('x') AS n\n");

    r = run({"--csv", "--template", tmpl, db_, "it's", "007", "-9223372036854775808", "1+1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v,i,l,n\nit's,7,-9223372036854775808,2\n");

    // The SQLite LIKE escape: the wildcards of the value match themselves.
    ASSERT_EQ(run({db_, "INSERT INTO t VALUES (10, '50%_off'), (11, '50xxoff')"}).status, 0);
    r = run({"--csv", "--template", "SELECT id FROM t WHERE name LIKE '%@DRAV:LVAR%'", db_, "%_"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "id\n10\n");
}

// Numbers go through the library, which writes a negative one after a
// minus sign with a blank: "10--5" would comment out the rest of the line
// and delete another owner's row.
TEST_F(Cli, ANegativeNumberAfterAMinusSignStartsNoComment) {
    ASSERT_EQ(run({db_, "CREATE TABLE owned (id INTEGER, owner TEXT)",
                   "INSERT INTO owned VALUES (10, 'bob'), (15, 'ann'), (10, 'ann')"})
                  .status,
              0);
    const std::string tmpl = "DELETE FROM owned WHERE id = 10-@DRAV:INT AND owner = '@DRAV:VAR'";
    Outcome r = run({"--print", "--template", tmpl, db_, "-5", "ann"});
    EXPECT_EQ(r.out, "DELETE FROM owned WHERE id = 10- -5 AND owner = 'ann'\n");
    ASSERT_EQ(run({"--template", tmpl, db_, "-5", "ann"}).status, 0);
    r = run({"--csv", db_, "SELECT id, owner FROM owned ORDER BY id, owner"});
    EXPECT_EQ(r.out, "id,owner\n10,ann\n10,bob\n");
}

TEST_F(Cli, UsageErrorsGiveStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no DATABASE given"},
        {{"--frobnicate", "x.db"}, "unknown option --frobnicate"},
        {{"-x", "x.db"}, "unknown option -x"},
        {{"--csv", "--json", "x.db"}, "choose one of --csv and --json"},
        {{"--host"}, "option --host needs a value"},
        {{"--limit", "0", "x.db"}, "option --limit needs a whole number of at least 1, not '0'"},
        {{"--limit", "5x", "x.db"}, "option --limit needs a whole number of at least 1, not '5x'"},
        {{"--offset", "-1", "x.db"}, "option --offset needs a whole number of at least 0, not '-1'"},
        {{"--print", "x.db"}, "--print works with --template only"},
        {{"--csv=yes", "x.db"}, "option --csv takes no value"},
        {{"x.db", "--csv", "SELECT 1"}, "option --csv must come before DATABASE"},
        {{"--template", "@DRAV:INT @DRAV:INT", "--print", "/x.db", "1"},
         "the template has 2 tags but 1 value was given"},
        {{"--template", "@DRAV:INT", "--print", "/x.db", "1", "2"}, "the template has 1 tag but 2 values were given"},
        {{"--template", "'@DRAV:VAR' @DRAV:INT", "--print", "/x.db", "a", "12x"},
         "value 2 for @DRAV:INT must be a whole number in the range of int, not '12x'"},
        {{"--template", "@DRAV:INT", "--print", "/x.db", "2147483648"},
         "value 1 for @DRAV:INT must be a whole number in the range of int, not '2147483648'"},
        {{"--template", "@DRAV:INT", "--print", "/x.db", " 1"},
         "value 1 for @DRAV:INT must be a whole number in the range of int, not ' 1'"},
        {{"--template", "@DRAV:LLINT", "--print", "/x.db", "9223372036854775808"},
         "value 1 for @DRAV:LLINT must be a whole number in the range of long long, not '9223372036854775808'"},
        {{"--template", "@DRAV:LLINT", "--print", "/x.db", ""},
         "value 1 for @DRAV:LLINT must be a whole number in the range of long long, not ''"},
        {{"--template", "SELECT @DRAV:INT", "--param", "1", "/x.db", "2"},
         "--template does not go with --param or --param-null"},
        {{"--param-null", "--template", "SELECT 1", "/x.db"}, "--template does not go with --param or --param-null"},
        {{"/x.db", "SELECT $1", "--param"}, "option --param needs a value"},
        {{"--param-null=1", "/x.db"}, "option --param-null takes no value"},
        {{"--load", "t", "/x.db", "SELECT 1"}, "--load reads its rows from standard input: give no SQL"},
        {{"--load", "t", "/x.db", "--param", "1"}, "--load does not go with --param and --param-null"},
        {{"--load", "t", "--json", "/x.db"}, "--load does not go with --json"},
        {{"--load", "t", "--limit", "5", "/x.db"}, "--load does not go with --limit"},
        {{"--load"}, "option --load needs a value"},
        // psql's short options: before DATABASE, and for a server only.
        {{"/x.db", "SELECT $1", "-p", "1"},
         "option -p (the port) must come before DATABASE; bind a value with --param VALUE"},
        {{"/x.db", "SELECT 1", "-c", "SELECT 2"}, "option -c must come before DATABASE"},
        {{"-h", "127.0.0.1", "/x.db", "SELECT 1"}, "-h is for PostgreSQL, but /x.db is an SQLite database"},
        {{"-p", "5432", "file:/x.db", "SELECT 1"}, "-p is for PostgreSQL, but file:/x.db is an SQLite database"},
        {{"-U", "ann", "-d", "/x.db"}, "-U is for PostgreSQL, but /x.db is an SQLite database"},
        {{"-c", "SELECT 1", "--template", "SELECT 1", "/x.db"}, "--template does not go with -c or -f"},
        {{"--load", "t", "-f", "rows.sql", "/x.db"}, "--load does not go with -c and -f"},
        {{"-d"}, "option -d needs a value"},
        {{"--create", "file:x.db", "SELECT 1"}, "--create does not go with a file: URI: write mode=rwc in it"},
        {{"--create", "postgresql://h/db", "SELECT 1"}, "--create makes an SQLite file, not a PostgreSQL database"},
        {{"--create", "postgres://h/db?port=5432", "SELECT 1"},
         "--create makes an SQLite file, not a PostgreSQL database"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "dravdb: " + c.message + "\nTry 'dravdb --help' for more information.\n")
            << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, LimitSurvivesATrailingComment) {
    Outcome r = run({"--csv", "--limit", "1", db_, "SELECT id FROM t ORDER BY id -- every row"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "id\n1\n");
}

// -c and -f run in the order given, before the SQL arguments; their text
// may hold several statements.  With -d every argument is SQL, and -f -
// reads standard input.
TEST_F(Cli, CommandsAndFilesRunInOrder) {
    { std::ofstream(dir_.file("two.sql")) << "SELECT 2 AS b;\n-- between\nSELECT 3 AS c\n"; }
    struct Case {
        std::vector<std::string> args;
        std::string input, out;
    } cases[] = {
        {{"--csv", "-c", "SELECT 1 AS a", "-f", dir_.file("two.sql"), "-c", "SELECT 4 AS d; SELECT 5 AS e", db_,
          "SELECT 6 AS f"},
         "",
         "a\n1\n\nb\n2\n\nc\n3\n\nd\n4\n\ne\n5\n\nf\n6\n"},
        {{"--csv", "-d", db_, "SELECT 1 AS a", "SELECT 2 AS b"}, "", "a\n1\n\nb\n2\n"},
        {{"--csv", "-f", "-", "-c", "SELECT 2 AS b", "-d", db_}, "SELECT 1 AS a;\n", "a\n1\n\nb\n2\n"},
        {{"--csv", "--command=SELECT $1 AS v", "--param", "x", db_}, "", "v\nx\n"},
        // Nothing read from standard input once -c gives the SQL.
        {{"--csv", "-c", "SELECT 1 AS a", db_}, "SELECT 2 AS b;\n", "a\n1\n"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    Outcome r = run({"-c", "INSERT INTO t VALUES (6, 'x')", "-f", dir_.file("nosuch.sql"), db_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravdb: " + dir_.file("nosuch.sql") + ": No such file or directory\n");
    EXPECT_EQ(count(), 6);
}

// A failing statement of a file or of standard input is reported with the
// line on which it begins, as psql does; one of the arguments or of -c
// with none.  The run stops there.
TEST_F(Cli, ScriptErrorsSayWhere) {
    const std::string script = "INSERT INTO t VALUES (6, 'a');\n"  // 1
                               "\n"                                // 2
                               "SELECT 1; -- fine\n"               // 3
                               "/* a comment\n"                    // 4
                               "   over lines */ INSERT INTO\n"    // 5
                               "  nosuch VALUES (1);\n"            // 6
                               "INSERT INTO t VALUES (7, 'never');\n";
    { std::ofstream(dir_.file("multi.sql")) << script; }
    struct Case {
        std::vector<std::string> args;
        std::string input, err;
    } cases[] = {
        {{"-f", dir_.file("multi.sql"), db_}, "", "dravdb:" + dir_.file("multi.sql") + ":5: no such table: nosuch\n"},
        {{db_}, script, "dravdb:<stdin>:5: no such table: nosuch\n"},
        {{"-f", "-", db_},
         "SELECT 1;\nSELECT $1;\n",
         "dravdb:<stdin>:2: the statement has 1 parameter but 0 values "
         "were given\n"},
        {{"--limit", "1", db_},
         "\n\n  SELECT $1",
         "dravdb:<stdin>:3: --limit and --offset do not apply to a "
         "statement with placeholders\n"},
        {{"-c", "SELECT 1; SELEC 2", db_}, "", "dravdb: near \"SELEC\": syntax error\n"},
    };
    for (const auto &c : cases) {
        Call call{c.args, c.input, {}, dir_.path().string()};
        Outcome r = run(call);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(count(), 7);  // row 6 from each of the two runs of the script, row 7 never
}

// -q leaves out the counts of changed and loaded rows, and only those.
TEST_F(Cli, QuietLeavesOutTheCounts) {
    Outcome r = run({"-q", db_, "UPDATE t SET name = 'x' WHERE id > 3", "SELECT id FROM t WHERE id = 1",
                     "DELETE FROM t WHERE id = 5", "SELECT id FROM t WHERE id > 100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, " id\n----\n  1\n(1 row)\n\n id\n----\n(0 rows)\n");
    ASSERT_EQ(run({db_, "CREATE TABLE l (a TEXT)"}).status, 0);
    r = run({"--quiet", "--load", "l", db_}, "a\nx\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Cli, HelpAndVersion) {
    Outcome r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: dravdb [OPTION...] DATABASE [SQL...]\n", 0), 0u) << r.out;
    for (const char *opt : {"--host",
                            "--user",
                            "--password",
                            "--create",
                            "--csv",
                            "--json",
                            "--limit",
                            "--offset",
                            "--single-transaction",
                            "--template",
                            "--print",
                            "DRAVDB_PASSWORD",
                            "U+FFFD",
                            "\\x1b",
                            "dollar",
                            "TRIGGER",
                            "cannot be written",
                            "--param VALUE",
                            "--param-null",
                            "--load TABLE",
                            "RFC 4180",
                            "postgresql://",
                            "file:",
                            "PGUSER",
                            "batches of 1000 rows"})
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dravdb " DRAVDB_VERSION_STRING " (library " DRAVDB_VERSION_STRING ")\n");
}

TEST_F(Cli, NoOptionTakesAPasswordAndThePromptNeedsATerminal) {
    Outcome r = run({"--password=hunter2", db_, "SELECT 1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    r = run({"-W", "nosuchdb", "SELECT 1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("standard input is none"), std::string::npos) << r.err;
}

// Values are bound, never written into the SQL: quotes and SQL in them
// are only text, NULL binds NULL, and each value goes to its $n whether
// the option stands before DATABASE, after it or after the statement.
TEST_F(Cli, BoundParametersAreValuesNotSql) {
    ASSERT_EQ(run({db_, "INSERT INTO t VALUES (6, 'O''Brien')"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--csv", db_, "SELECT id FROM t WHERE name = $1", "--param", "O'Brien"}, "id\n6\n"},
        {{"--csv", "--param", "a,b \"q\"", db_, "SELECT id FROM t WHERE name = $1"}, "id\n4\n"},
        {{"--csv", db_, "--param", "' OR '1'='1", "SELECT count(*) AS n FROM t WHERE name = $1"}, "n\n0\n"},
        {{"--csv", db_, "SELECT $2 || $1 AS v, $1 IS NULL AS n", "--param", "b", "--param=a"}, "v,n\nab,0\n"},
        {{"--csv", db_, "SELECT $1 IS NULL AS n, $2 AS v", "--param-null", "--param", ""}, "n,v\n1,\"\"\n"},
        {{"--csv", "-1", "--param", "-5", db_, "SELECT $1 + 1 AS v"}, "v\n-4\n"},
        // A statement without placeholders runs without the values.
        {{"--csv", db_, "DELETE FROM t WHERE id = $1", "SELECT count(*) AS n FROM t", "--param", "6"}, "n\n5\n"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }

    // Statements from standard input take them too.
    Outcome r = run({"--csv", db_, "--param", "7", "--param", "x;y"},
                    "INSERT INTO t VALUES ($1, $2);\nSELECT id FROM t WHERE name = $2 AND id = $1;\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "id\n7\n");
}

// The wrong number of values is the library's refusal, with its reason;
// the run stops there.  --limit cannot bind values, so it refuses such a
// statement instead of running it with them missing.
TEST_F(Cli, AWrongNumberOfValuesFailsTheStatement) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{db_, "SELECT $1, $2", "--param", "1"}, "the statement has 2 parameters but 1 value was given"},
        {{db_, "SELECT $1", "--param", "1", "--param", "2"}, "the statement has 1 parameter but 2 values were given"},
        {{db_, "INSERT INTO t VALUES (8, 'x')", "SELECT $1", "INSERT INTO t VALUES (9, 'x')"},
         "the statement has 1 parameter but 0 values were given"},
        {{db_, "SELECT ?", "--param", "1"}, "parameter ? is not of the form $1 ... $n"},
        {{"--limit", "1", db_, "SELECT id FROM t WHERE id > $1", "--param", "1"},
         "--limit and --offset do not apply to a statement with placeholders"},
        {{"--offset", "1", db_, "SELECT id FROM t WHERE id > $1"},
         "--limit and --offset do not apply to a statement with placeholders"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "dravdb: " + c.err + "\n") << testing::PrintToString(c.args);
    }
    EXPECT_EQ(count(), 6);
}

// Streams name their columns before the first row, so an empty result
// prints its header like any other.
TEST_F(Cli, AnEmptyResultNamesItsColumns) {
    const std::string q = "SELECT id, name AS \"the name\" FROM t WHERE id > 100";
    EXPECT_EQ(run({db_, q}).out, " id | the name\n----+----------\n(0 rows)\n");
    EXPECT_EQ(run({"--csv", db_, q, q}).out, "id,the name\n\nid,the name\n");
    EXPECT_EQ(run({"--json", db_, q}).out, "[]\n");
}

TEST_F(Cli, LargeResultsStreamInConstantMemory) {
    expect_streamed({db_}, {},
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                        std::to_string(kManyRows) + ") SELECT x, printf('%0250d', x) AS pad FROM c");
}

// A statement that fails after some rows: the rows that came are printed,
// then the engine's reason, exit status 1; -1 rolls back what ran before.
TEST_F(Cli, AResultThatFailsPartWayStopsTheRun) {
    const std::string q = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5) "
                          "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775807 - 1) ELSE x END AS v FROM c";
    struct Case {
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {{"--csv"}, "v\n1\n2\n"},
        {{}, "(1 row affected)\n\n v\n---\n 1\n 2\n"},
        {{"-1", "--json"}, "[\n  {\"v\": 1},\n  {\"v\": 2}"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {db_, "INSERT INTO t VALUES (6, 'x')", q, "INSERT INTO t VALUES (7, 'y')"});
        Outcome r = run(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.options);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.options);
        EXPECT_EQ(r.err, "dravdb: integer overflow\n") << testing::PrintToString(c.options);
    }
    EXPECT_EQ(count(), 7);  // one row 6 from each run without -1
}

// The table comes in batches of 1000 rows: one header, aligned on the
// first batch, then each batch aligned on its own widths (and the
// header's), and the count of all rows at the end.
TEST_F(Cli, TheTablePrintsInBatches) {
    Outcome r = run({db_, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2500) "
                          "SELECT CASE WHEN x = 1001 THEN 'wider text' WHEN x = 2001 THEN 'wide' ELSE 'a' END AS v, "
                          "x FROM c"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u + 2500u + 1u);
    EXPECT_EQ(lines[0], " v |  x");
    EXPECT_EQ(lines[1], "---+------");
    EXPECT_EQ(lines[2], " a |    1");
    EXPECT_EQ(lines[1001], " a | 1000");
    EXPECT_EQ(lines[1002], " wider text | 1001");
    EXPECT_EQ(lines[1003], " a          | 1002");
    EXPECT_EQ(lines[2001], " a          | 2000");
    EXPECT_EQ(lines[2002], " wide | 2001");
    EXPECT_EQ(lines[2501], " a    | 2500");
    EXPECT_EQ(lines[2502], "(2500 rows)");
}

// Hostile CSV loads value for value: what --csv writes, --load reads back
// to the same bytes, and CRLF line ends or a last line without one read
// the same.  With --null TEXT the unquoted TEXT is NULL and an unquoted
// empty field the empty text.
TEST_F(Cli, LoadRoundTripsHostileCsv) {
    ASSERT_EQ(run({db_, "CREATE TABLE h (a TEXT, b TEXT, n INTEGER)"}).status, 0);
    const std::string select = "SELECT a, b, n FROM h ORDER BY rowid";
    Outcome r = run({"--load", "h", db_}, kHostileCsv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(7 rows loaded)\n");
    EXPECT_EQ(run({"--csv", db_, select}).out, kHostileCsv);

    ASSERT_EQ(run({db_, "DELETE FROM h"}).status, 0);
    r = run({"--load", "h", db_}, "n,a\r\n1,\"x\r\ny\"\r\n2,\"\"\"\"\r\n,last");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(3 rows loaded)\n");
    EXPECT_EQ(run({"--csv", db_, select}).out, "a,b,n\n\"x\r\ny\",,1\n\"\"\"\",,2\nlast,,\n");

    ASSERT_EQ(run({db_, "DELETE FROM h"}).status, 0);
    r = run({"--null", "\\N", "--load", "h", db_}, "a,b,n\n\\N,\"\\N\",1\n,\"\",\\N\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(2 rows loaded)\n");
    EXPECT_EQ(run({"--csv", db_, "SELECT a IS NULL AS an, b, n IS NULL AS nn, a FROM h ORDER BY rowid"}).out,
              "an,b,nn,a\n1,\\N,0,\n0,\"\",1,\"\"\n");
}

// A load is all or nothing: a record that is not well-formed CSV or has
// the wrong number of fields (named by the line it begins on, lines in
// quoted fields counted), and a row the engine refuses (named by the
// library's row number), leave the table as it was.
TEST_F(Cli, AFailingLoadLoadsNothing) {
    ASSERT_EQ(run({db_, "CREATE TABLE k (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"}).status, 0);
    struct Case {
        std::string input, err;
    } cases[] = {
        {"id,v\n1,a\n2,\"b\nb\"\n3,c,extra\n", "standard input, line 5: 3 fields, but the header names 2 columns; "
                                               "nothing was loaded"},
        {"id,v\n1,a\n2\n", "standard input, line 3: 1 field, but the header names 2 columns; nothing was loaded"},
        {"id,v\n1,a\n2,\"open\n", "standard input, line 3: a quoted field does not end"},
        {"id,v\n1,a\n2,b\"c\n", "standard input, line 3: a quote inside an unquoted field (quote the whole field)"},
        {"id,v\n1,\"a\"b\n", "standard input, line 2: text after the closing quote of a field"},
        {std::string("id,v\n1,a\0b\n", 11), "standard input, line 2: a NUL byte in a field"},
        {"id,v\n1,a\n2,b\n3,\n4,d\n", "row 3: NOT NULL constraint failed: k.v"},
        {"id,v\n1,a\n1,b\n", "row 2: UNIQUE constraint failed: k.id"},
        {"id,nosuch\n1,a\n", "table k has no column named nosuch"},
        {"id,v,ID\n1,a,2\n", "column \"ID\" specified more than once"},
        {"", "standard input: no header line naming the columns"},
    };
    for (const auto &c : cases) {
        Outcome r = run({"--load", "k", db_}, c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.err, "dravdb: " + c.err + "\n") << c.input;
        EXPECT_EQ(r.out, "") << c.input;
        EXPECT_EQ(run({"--csv", db_, "SELECT count(*) AS n FROM k"}).out, "n\n0\n") << c.input;
    }
    // Inside -1 the load commits with the transaction.
    Outcome r = run({"-1", "--load", "k", db_}, "id,v\n1,a\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(1 row loaded)\n");
}

// Messages show what came from the input, a file name or the database as
// the table shows a value: a control sequence in a CSV header, a file name
// or a table name reaches the terminal escaped, never raw.
TEST_F(Cli, MessagesShowWhatCameFromOutsideEscaped) {
    ASSERT_EQ(run({db_, "CREATE TABLE k (id INTEGER, v TEXT)"}).status, 0);
    const std::string missing = dir_.file("x\x1b[2J.db");
    struct Case {
        std::vector<std::string> args;
        std::string input, err;
    } cases[] = {
        {{"--load", "k", db_},
         "id,a\x1b]0;TITLE\x07\x1b[2J\n1,x\n",
         "dravdb: table k has no column named a\\x1b]0;TITLE\\x07\\x1b[2J\n"},
        {{db_, "SELECT * FROM \"t\x1b[31m\r\nx\""}, "", "dravdb: no such table: t\\x1b[31m\\r\\nx\n"},
        {{missing},
         "",
         "dravdb: " + dir_.path().string() + "/x\\x1b[2J.db: no such file (--create makes a new database)\n"},
        {{"--frob\x9b"
          "2J",
          db_},
         "",
         "dravdb: unknown option --frob\\x9b2J\nTry 'dravdb --help' for more information.\n"},
    };
    for (const auto &c : cases) {
        Outcome r = run(c.args, c.input);
        EXPECT_NE(r.status, 0) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

// file: URIs open through the library's URI connect, with SQLite's modes;
// a failed open gives the engine's reason.
TEST_F(Cli, FileUris) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--csv", "file:" + db_ + "?mode=ro", "SELECT count(*) AS n FROM t"}, 0, "n\n5\n", ""},
        {{"file:" + db_ + "?mode=ro", "DELETE FROM t"}, 1, "", "dravdb: attempt to write a readonly database\n"},
        {{"--csv", "file:demo.db", "SELECT name FROM t WHERE id = 1"}, 0, "name\nAnn\n", ""},
        {{"file:new.db", "SELECT 1"}, 1, "", "dravdb: file:new.db: unable to open database file\n"},
        {{"--csv", "file:new.db?mode=rwc", "SELECT 2 AS b"}, 0, "b\n2\n", ""},
        {{"file:new.db?mode=sideways", "SELECT 1"}, 1, "", "dravdb: file:new.db: no such access mode: sideways\n"},
    };
    for (const auto &c : cases) {
        Outcome r = run(Call{c.args, "", {}, dir_.path().string()});
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(count(), 5);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("new.db")));
}

// ---- PostgreSQL ----------------------------------------------------------

class CliPg : public testing::Test {
protected:
    void SetUp() override { PG_REQUIRE(); }
    PgServer &pg() { return PgServer::instance(); }
    // Password authentication happens over TCP.
    std::vector<std::string> login() { return {"-h", pg().tcp_host(), "-U", pg().user()}; }
};

TEST_F(CliPg, RunsWithThePasswordFromTheEnvironmentOnly) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {"--json", pg().dbname(), "SELECT 1 AS one, NULL AS nothing"});
    const std::string expected = "[\n  {\"one\": 1, \"nothing\": null}\n]\n";
    for (const char *var : {"DRAVDB_PASSWORD", "PGPASSWORD"}) {
        Call c{args, "", {{"DRAVDB_PASSWORD", ""}, {"PGPASSWORD", ""}}, {}};
        c.env[var] = pg().password();
        Outcome r = run(c);
        EXPECT_EQ(r.status, 0) << var << ": " << r.err;
        EXPECT_EQ(r.out, expected) << var;
    }

    const std::string wrong = "not-the-password-4711";
    Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", wrong}, {"PGPASSWORD", ""}}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot connect to " + pg().dbname()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(wrong), std::string::npos);

    // The PostgreSQL flavour of templates and of errors.
    args = login();
    args.insert(args.end(), {"--csv", "--template", "SELECT '@DRAV:VAR' AS v, @DRAV:LLINT AS l", pg().dbname(), "it's",
                             "-5000000000"});
    r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v,l\nit's,-5000000000\n");
    args = login();
    args.insert(args.end(), {pg().dbname(), "SELECT nosuch FROM nowhere"});
    r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("relation \"nowhere\" does not exist"), std::string::npos) << r.err;

    // Templates are expanded for the server's string setting (on here): a
    // backslash stays one backslash, and a LIKE value's % is literal.
    args = login();
    args.insert(args.end(), {"--csv", "--template",
                             "SELECT length('@DRAV:VAR') AS n, 'x50%y' LIKE '%@DRAV:LVAR%' AS hit, "
                             "'x50zy' LIKE '%@DRAV:LVAR%' AS miss",
                             pg().dbname(), "a\\b", "50%", "50%"});
    r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "n,hit,miss\n3,t,f\n");
}

// Standard input split by the PostgreSQL lexer: dollar-quoted and BEGIN
// ATOMIC bodies, nested comments, E'' literals and quoted names keep their
// ';'.  Statements run as they come, so a SET of standard_conforming_strings
// decides how the lines after it are split.  A last text of only comments
// is not sent (the server would refuse it as an empty query).
TEST_F(CliPg, StandardInputIsSplitByPostgresqlRules) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {"--csv", pg().dbname()});
    Call c;
    c.args = args;
    c.env = {{"DRAVDB_PASSWORD", pg().password()}};
    c.input = "CREATE OR REPLACE FUNCTION split_f() RETURNS text LANGUAGE plpgsql AS $body$\n"
              "BEGIN\n"
              "  RETURN 'body; ' || $$quoted;$$;\n"
              "END;\n"
              "$body$;\n"
              "CREATE OR REPLACE FUNCTION split_g(a int) RETURNS int LANGUAGE sql\n"
              "BEGIN ATOMIC\n"
              "  SELECT a + 1;\n"
              "END;\n"
              "/* retired;\n"
              "DROP FUNCTION split_f;\n"
              "/* nested; */ still retired;\n"
              "*/\n"
              "SELECT split_f() AS f, split_g(1) AS g, E'it\\'s;' AS e, \"x;\".v AS \"q;\"\n"
              "  FROM (VALUES (1)) AS \"x;\"(v);\n"
              "SET standard_conforming_strings = off;\n"
              "SELECT 'back\\';slash' AS b;\n"
              "SET standard_conforming_strings = on;\n"
              "SELECT 'C:\\' AS path;\n"
              "-- nothing but a comment;\n";
    Outcome r = run(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "f,g,e,q;\nbody; quoted;,2,it's;,1\n\nb\nback';slash\n\npath\nC:\\\n");
}

TEST_F(CliPg, StandardInputCases) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {"--csv", pg().dbname()});
    for (const StdinCase &c : kStdinCases) {
        if (!(c.engines & kPgOnly)) continue;
        Outcome r = run(Call{args, c.input, {{"DRAVDB_PASSWORD", pg().password()}}, {}});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// --limit finds the first word past PostgreSQL's nested block comments.
TEST_F(CliPg, LimitFindsTheFirstWordPastNestedComments) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {"--csv", "--limit", "1", pg().dbname(),
                             "/* a /* b */ c */ (SELECT x FROM generate_series(1, 3) AS g(x) ORDER BY x)"});
    Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "x\n1\n");
}

// What holds a password is libpq's reading of the name, as the library
// parses it: every spelling is refused, and a name that merely contains the
// word is not.
TEST_F(CliPg, ADatabaseNameMayNotCarryAPassword) {
    for (std::string name : {"postgresql://u:hunter2@127.0.0.1/db", "host=127.0.0.1 password=hunter2 dbname=x",
                             "postgres://u@127.0.0.1/db?password=hunter2", "host=127.0.0.1 password=\\ hunter2",
                             "host=127.0.0.1 sslpassword=hunter2", "postgresql://127.0.0.1/db?pass%77ord=hunter2",
                             "postgresql://u:hun#ter2@127.0.0.1/db", "postgresql://u:hunter2@[127.0.0.1/db"}) {
        Outcome r = run({name, "SELECT 1"});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hun"), std::string::npos) << r.err;
    }
    // No password in it: connects (and fails only for the unknown database).
    Outcome r = run({"-h", pg().socket_dir(), "-U", pg().user(), "host=" + pg().socket_dir() + " dbname=password_vault",
                     "SELECT 1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("password_vault"), std::string::npos) << r.err;
}

// Values bound on PostgreSQL: the server takes each value's type from its
// place, quotes and backslashes stay text, NULL is NULL, and every
// statement with placeholders takes all of the values; a wrong number of
// them is refused before anything reaches the server.
TEST_F(CliPg, BoundParameters) {
    std::vector<std::string> args = login();
    args.insert(args.end(),
                {"--csv", pg().dbname(), "SELECT $1::text AS v, $2 + 1 AS i, $3::text IS NULL AS n, $4::text AS z",
                 "--param", "it's \\ \"x\"", "--param", "41", "--param-null", "--param", "Zoë",
                 "SELECT length($1::text) + length($4::text) AS l, $2::int * 2 AS d, $3::int AS nothing"});
    Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "v,i,n,z\n\"it's \\ \"\"x\"\"\",42,t,Zoë\n\nl,d,nothing\n13,82,\n");

    args = login();
    args.insert(args.end(), {pg().dbname(), "SELECT $1, $2", "--param", "1"});
    r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dravdb: the statement has 2 parameters but 1 value was given\n");
}

TEST_F(CliPg, AnEmptyResultNamesItsColumns) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {pg().dbname(), "SELECT 1 AS id, 'x' AS \"the name\" WHERE false"});
    Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, " id | the name\n----+----------\n(0 rows)\n");
    args.insert(args.begin(), "--csv");
    r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.out, "id,the name\n");
}

TEST_F(CliPg, LargeResultsStreamInConstantMemory) {
    std::vector<std::string> args = login();
    args.push_back(pg().dbname());
    expect_streamed(args, {{"DRAVDB_PASSWORD", pg().password()}},
                    "SELECT x, lpad(x::text, 250, '0') AS pad FROM generate_series(1, " + std::to_string(kManyRows) +
                        ") AS g(x)");
}

// COPY takes the same hostile CSV back byte for byte, into a table named
// with its schema; a failing load, whether the CSV or the server refuses
// it, loads nothing.
TEST_F(CliPg, LoadRoundTripsAndFailsWhole) {
    const std::map<std::string, std::string> env = {{"DRAVDB_PASSWORD", pg().password()}};
    auto with_login = [&](std::vector<std::string> rest) {
        std::vector<std::string> args = login();
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    };
    ASSERT_EQ(run(Call{with_login({pg().dbname(), "DROP TABLE IF EXISTS cli_hostile, cli_strict",
                                   "CREATE TABLE cli_hostile (id serial, a text, b text, n int)",
                                   "CREATE TABLE cli_strict (id int PRIMARY KEY, v text NOT NULL)"}),
                       "",
                       env,
                       {}})
                  .status,
              0);
    Outcome r = run(Call{with_login({"--load", "public.cli_hostile", pg().dbname()}), kHostileCsv, env, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(7 rows loaded)\n");
    r = run(Call{with_login({"--csv", pg().dbname(), "SELECT a, b, n FROM cli_hostile ORDER BY id"}), "", env, {}});
    EXPECT_EQ(r.out, kHostileCsv);

    struct Case {
        std::string input, err;
    } cases[] = {
        {"id,v\n1,a\n2,b\n3,\n4,d\n", "dravdb: row 3: null value in column \"v\""},
        {"id,v\n1,a\n1,b\n", "dravdb: row 2: duplicate key value violates unique constraint"},
        {"id,v\n1,a\n2,b,c\n", "dravdb: standard input, line 3: 3 fields, but the header names 2 columns"},
        {"id,w\n1,a\n", "column \"w\" of relation \"cli_strict\" does not exist"},
        {"id,v,id\n1,a,2\n", "column \"id\" specified more than once"},
    };
    for (const auto &c : cases) {
        r = run(Call{with_login({"--load", "cli_strict", pg().dbname()}), c.input, env, {}});
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        r = run(Call{with_login({"--csv", pg().dbname(), "SELECT count(*) AS n FROM cli_strict"}), "", env, {}});
        EXPECT_EQ(r.out, "n\n0\n") << c.input;
    }
}

// The server's messages are shown escaped too: its error about a table
// named with a control sequence is one line, with nothing raw in it.
TEST_F(CliPg, ServerMessagesAreShownEscaped) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {pg().dbname(), "SELECT * FROM \"x\x1b[2J\""});
    Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("relation \"x\\x1b[2J\" does not exist"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// A PostgreSQL URI opens through the library's URI connect: -h, -U and the
// password fill in what it leaves out, its own values win (load_balance_hosts
// too), and a failure gives libpq's reason without the password.
TEST_F(CliPg, Uris) {
    const std::string at = pg().tcp_host() + ":" + std::to_string(pg().port());
    const std::string user = pg().user(), db = pg().dbname();
    const std::string q = "SELECT current_user AS u";
    const std::map<std::string, std::string> env = {
        {"DRAVDB_PASSWORD", pg().password()}, {"PGPASSWORD", ""}, {"PGUSER", ""}, {"PGHOST", ""}};
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {{"--csv", "postgresql://" + user + "@" + at + "/" + db, q}, env},
        {{"--csv", "-U", user, "postgres://" + at + "/" + db, q}, env},
        {{"--csv", "-h", pg().tcp_host(), "-U", user, "postgresql:///" + db + "?port=" + std::to_string(pg().port()),
          q},
         env},
        {{"--csv", "-U", "cli_nosuch_user", "postgresql://" + user + "@" + at + "/" + db, q}, env},
        {{"--csv", "postgresql://" + user + "@" + at + "/" + db, q},
         {{"DRAVDB_PASSWORD", ""}, {"PGPASSWORD", pg().password()}, {"PGUSER", ""}}},
        // load_balance_hosts, which libpq 15 refuses, is the library's.
        {{"--csv", "postgresql://" + user + "@" + at + "," + at + "/" + db + "?load_balance_hosts=random", q}, env},
    };
    for (const auto &c : cases) {
        Outcome r = run(Call{c.args, "", c.env, {}});
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, "u\n" + user + "\n") << testing::PrintToString(c.args);
    }

    Outcome r = run(Call{{"postgresql://" + user + "@" + at + "/cli_nosuchdb", q}, "", env, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("dravdb: cannot connect to ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("database \"cli_nosuchdb\" does not exist"), std::string::npos) << r.err;
    const std::string wrong = "not-the-password-4711";
    r = run(Call{{"postgresql://" + user + "@" + at + "/" + db, q}, "", {{"DRAVDB_PASSWORD", wrong}}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("password authentication failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
}

// psql's -h, -p, -U and -d: the port reaches libpq, so a wrong one fails
// as psql fails, whatever PGPORT says; a URI's or connection string's own
// port wins over -p, and -p over PGPORT.
TEST_F(CliPg, PsqlsConnectionOptions) {
    const std::string port = std::to_string(pg().port());
    const std::string q = "SELECT inet_server_port() AS port";
    const std::map<std::string, std::string> env = {{"DRAVDB_PASSWORD", pg().password()}, {"PGPORT", "1"}};
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    } cases[] = {
        {{"--csv", "-h", pg().tcp_host(), "-p", port, "-U", pg().user(), "-d", pg().dbname(), q}, env},
        {{"--csv", "-h", pg().tcp_host(), "--port=" + port, "-U", pg().user(), "-c", q, pg().dbname()}, env},
        {{"--csv", "-p", "1", "-U", pg().user(), "postgresql://" + pg().tcp_host() + ":" + port + "/" + pg().dbname(),
          q},
         env},
        {{"--csv", "-p", "1", "-U", pg().user(),
          "host=" + pg().tcp_host() + " port=" + port + " dbname=" + pg().dbname(), q},
         env},
        {{"--csv", "-h", pg().tcp_host(), "-U", pg().user(), pg().dbname(), q},
         {{"DRAVDB_PASSWORD", pg().password()}, {"PGPORT", port}}},
    };
    for (const auto &c : cases) {
        Outcome r = run(Call{c.args, "", c.env, {}});
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, "port\n" + port + "\n") << testing::PrintToString(c.args);
    }
    // The issue's case: PGPORT names the server, -p another port.
    Outcome r = run(Call{{"-h", pg().tcp_host(), "-p", "1", "-U", pg().user(), pg().dbname(), q},
                         "",
                         {{"DRAVDB_PASSWORD", pg().password()}, {"PGPORT", port}},
                         {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("dravdb: cannot connect to " + pg().dbname() + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("port 1 failed"), std::string::npos) << r.err;
}

// A name that is taken for a PostgreSQL database but looks like an SQLite
// file's says how to name the file.
TEST_F(CliPg, AFileNameTakenForADatabaseSaysHowToNameTheFile) {
    Outcome r = run(Call{{"-h", pg().socket_dir(), "-U", pg().user(), "app.db", "SELECT 1"},
                         "",
                         {{"DRAVDB_PASSWORD", pg().password()}},
                         {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("database \"app.db\" does not exist; app.db looks like an SQLite file: name it by its "
                         "absolute path, or as the URI file:app.db"),
              std::string::npos)
        << r.err;
}

// A script's failing statement says where on PostgreSQL too.
TEST_F(CliPg, ScriptErrorsSayWhere) {
    std::vector<std::string> args = login();
    args.push_back(pg().dbname());
    Outcome r = run(Call{args,
                         "SELECT 1;\nSELECT $$a;\nb$$;\n\n  SELECT nosuch\n  FROM nowhere;\n",
                         {{"DRAVDB_PASSWORD", pg().password()}},
                         {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("dravdb:<stdin>:5: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("relation \"nowhere\" does not exist"), std::string::npos) << r.err;
}

// The table right-aligns PostgreSQL's numbers (integer, float and numeric
// types) and centres the names, as psql does.
TEST_F(CliPg, TheTableRightAlignsNumbers) {
    std::vector<std::string> args = login();
    args.insert(args.end(),
                {"--null", "-", pg().dbname(),
                 "SELECT * FROM (VALUES ('日本語', 7, 2.5::float8, 3.70::numeric, true),"
                 " ('ab', -12345, 0.125, 10, false), ('ｆ', NULL, NULL, NULL, NULL)) AS n(name, i, r, d, b)"});
    Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  name  |   i    |   r   |  d   | b\n"
                     "--------+--------+-------+------+---\n"
                     " 日本語 |      7 |   2.5 | 3.70 | t\n"
                     " ab     | -12345 | 0.125 |   10 | f\n"
                     " ｆ     |      - |     - |    - | -\n"
                     "(3 rows)\n");
}

// JSON on PostgreSQL: the integer, float and numeric types are numbers, a
// numeric with the digits the server gives (3.70), a float in the shortest
// text of its double, NaN and the infinities strings; booleans true and
// false, NULL null, a bytea its \x hex text.  A whole result (--limit)
// reads the same.
TEST_F(CliPg, JsonWritesEachValueAsWhatItIs) {
    const std::string q =
        "SELECT 42 AS i, 9223372036854775807::int8 AS big, 0.1::float8 AS r, 1e300::float8 AS e, '-0'::float8 AS z,"
        " 0.1::float4 AS f4, 3.70::numeric AS d, 123456789012345678901234567890.5 AS wide, 'NaN'::float8 AS nan,"
        " 'Infinity'::float8 AS inf, '-Infinity'::numeric AS ninf, 'NaN'::numeric AS nnan, true AS t, false AS f,"
        " NULL::int AS n, '\\x00ff5c22'::bytea AS x, '7'::text AS s";
    const std::string expected =
        "[\n  {\"i\": 42, \"big\": 9223372036854775807, \"r\": 0.1, \"e\": 1e+300, \"z\": -0, \"f4\": 0.1, "
        "\"d\": 3.70, \"wide\": 123456789012345678901234567890.5, \"nan\": \"NaN\", \"inf\": \"Infinity\", "
        "\"ninf\": \"-Infinity\", \"nnan\": \"NaN\", \"t\": true, \"f\": false, \"n\": null, "
        "\"x\": \"\\\\x00ff5c22\", \"s\": \"7\"}\n]\n";
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--limit", "5"}}) {
        std::vector<std::string> args = login();
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--json", pg().dbname(), q});
        Outcome r = run(Call{args, "", {{"DRAVDB_PASSWORD", pg().password()}}, {}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << testing::PrintToString(options);
    }
}

// Without -U, libpq chooses the user as for psql: PGUSER, else the login
// name; a connection string's own user= is kept.
TEST_F(CliPg, WithoutAUserLibpqChoosesIt) {
    const std::string q = "SELECT current_user AS u";
    const std::string expected = "u\n" + pg().user() + "\n";
    Outcome r = run(Call{{"-h", pg().tcp_host(), "--csv", pg().dbname(), q},
                         "",
                         {{"DRAVDB_PASSWORD", pg().password()}, {"PGUSER", pg().user()}},
                         {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    r = run(Call{{"--csv", "host=" + pg().tcp_host() + " user=" + pg().user() + " dbname=" + pg().dbname(), q},
                 "",
                 {{"DRAVDB_PASSWORD", pg().password()}, {"PGUSER", ""}},
                 {}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);

    const passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    const std::string name = me->pw_name;
    r = run(Call{{"-h", pg().tcp_host(), "--csv", pg().dbname(), q},
                 "",
                 {{"DRAVDB_PASSWORD", pg().password()}, {"PGUSER", ""}},
                 {}});
    // The login name has no role on the test server unless one was made.
    if (r.status == 0) EXPECT_EQ(r.out, "u\n" + name + "\n");
    else EXPECT_NE(r.err.find("user \"" + name + "\""), std::string::npos) << r.err;
}

// A command on a pseudo-terminal (its standard input and output, and its
// standard error unless err_fd is given), killed when the test ends early.
class PtyChild {
public:
    PtyChild(const std::vector<std::string> &args, int err_fd = -1) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ != 0) return;
        if (err_fd >= 0) dup2(err_fd, 2);
        signal(SIGPIPE, SIG_DFL);
        unsetenv("DRAVDB_PASSWORD");
        unsetenv("PGPASSWORD");
        std::vector<char *> argv{const_cast<char *>(DRAVDB_CLI_PATH)};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(DRAVDB_CLI_PATH, argv.data());
        _exit(127);
    }
    ~PtyChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }
    PtyChild(const PtyChild &) = delete;
    PtyChild &operator=(const PtyChild &) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    int master() const { return master_; }
    // The exit status, after the terminal's output up to the command's end
    // has been read into seen.
    int finish(std::string &seen) {
        read_until(master_, seen, "", deadline_);
        int status = reap(pid_, deadline_);
        pid_ = -1;
        return status;
    }
    Clock::time_point deadline() const { return deadline_; }

    // Reads fd into seen until it holds what (with what empty: until the
    // fd ends), the fd ends or the deadline passes; whether what came.
    static bool read_until(int fd, std::string &seen, std::string_view what, Clock::time_point deadline) {
        while (what.empty() || seen.find(what) == std::string::npos) {
            if (Clock::now() >= deadline) return false;
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, poll_ms(deadline));
            if (rc < 0) return false;
            if (rc == 0) continue;
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return what.empty();  // a terminal reads EIO once the command has closed it
            seen.append(buf, n);
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    Clock::time_point deadline_ = Clock::now() + kRunTimeout;
};

// Typed on a terminal, a statement with a comment after its ';' runs as
// soon as its line is read, not when the input ends.
TEST(CliTerminal, AStatementRunsOnceItsLineIsTyped) {
    TempDir dir;
    const std::string db = dir.new_db("tty.db");
    PtyChild child({"--csv", db});
    ASSERT_TRUE(child.started());
    const std::string typed = "SELECT 'now' AS s; -- a note\n";
    ASSERT_EQ(write(child.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string seen;
    EXPECT_TRUE(PtyChild::read_until(child.master(), seen, "s\r\nnow\r\n", Clock::now() + std::chrono::seconds(20)))
        << seen;
    ASSERT_EQ(write(child.master(), "\x04", 1), 1);  // the end of the input
    EXPECT_EQ(child.finish(seen), 0) << seen;
}

// -W on a terminal: the password typed the moment the prompt appears is
// not echoed, is read, and never appears in anything the command writes.
TEST_F(CliPg, PromptReadsThePasswordWithoutEcho) {
    std::vector<std::string> args = login();
    args.insert(args.end(), {"-W", "--csv", pg().dbname(), "SELECT 'in' AS status"});
    PtyChild child(args);
    ASSERT_TRUE(child.started());
    std::string seen;
    ASSERT_TRUE(PtyChild::read_until(child.master(), seen, "Password: ", child.deadline())) << seen;
    std::string typed = pg().password() + "\n";
    ASSERT_EQ(write(child.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    int status = child.finish(seen);
    EXPECT_EQ(status, 0) << seen;
    EXPECT_NE(seen.find("status\r\nin\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(pg().password()), std::string::npos) << seen;
}

// Echo is off before the prompt is written.  The prompt goes to a full
// pipe here, so the command is held inside that write until the test
// reads it; the terminal's settings (which the pty master reports) must
// already be quiet then, and a password typed at that moment is kept.
TEST_F(CliPg, EchoIsOffBeforeThePromptIsWritten) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    fcntl(err[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, '.');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(err[1], page.data(), page.size())) > 0;) filled += static_cast<std::size_t>(n);
    while (write(err[1], ".", 1) == 1) ++filled;
    fcntl(err[1], F_SETFL, 0);

    std::vector<std::string> args = login();
    args.insert(args.end(), {"-W", "--csv", pg().dbname(), "SELECT 'in' AS status"});
    PtyChild child(args, err[1]);
    close(err[1]);
    ASSERT_TRUE(child.started());
    bool quiet = false;
    for (auto until = Clock::now() + std::chrono::seconds(20); !quiet && Clock::now() < until; usleep(2000)) {
        termios t{};
        quiet = tcgetattr(child.master(), &t) == 0 && !(t.c_lflag & ECHO);
    }
    ASSERT_TRUE(quiet) << "echo was still on while the command was writing its prompt";
    std::string typed = pg().password() + "\n";
    ASSERT_EQ(write(child.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    std::string errors;
    EXPECT_TRUE(PtyChild::read_until(err[0], errors, "Password: ", child.deadline()));
    EXPECT_EQ(errors.find("Password: "), filled) << "the prompt was not the command's first output";
    std::string seen;
    int status = child.finish(seen);
    PtyChild::read_until(err[0], errors, "", child.deadline());
    close(err[0]);
    EXPECT_EQ(status, 0) << seen << errors.substr(filled);
    EXPECT_EQ(seen, "status\r\nin\r\n");
    EXPECT_EQ(errors.substr(filled), "Password: \n");
}

}  // namespace
