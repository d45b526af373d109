// SPDX-License-Identifier: MIT
// The programs of examples/, run as a user runs them, on both engines: an
// SQLite file named by a file: URI, and the test server's database by a
// postgresql:// URI whose host, user and password come from libpq's
// environment.  What each program wrote is checked through the library.
// Every run has a deadline: a program that hangs is killed and fails.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"

extern char **environ;

namespace {

using dravdb_test::EngineTest;

struct Outcome {
    int status = -1;  // the exit status, 128 + signal, or -1 when it could not run
    std::string out, err;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

class Examples : public EngineTest {
protected:
    // The name that the programs take: a URI for either engine.
    std::string database() const { return sqlite() ? "file:" + login_.dbname : "postgresql:///" + login_.dbname; }

    // Runs an example with no input, its output into files of the test's
    // folder.  PostgreSQL's host, user and password reach it through
    // libpq's environment (the port is already there), never its
    // arguments.
    Outcome run(const std::string &example, const std::vector<std::string> &args) const {
        const std::string program = DRAVDB_EXAMPLES_DIR "/" + example;
        const std::string out = dir_.file(example + ".out"), err = dir_.file(example + ".err");
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("PGHOST=") && !entry.starts_with("PGUSER=") && !entry.starts_with("PGPASSWORD="))
                env.emplace_back(entry);
        }
        if (!sqlite()) {
            env.push_back("PGHOST=" + login_.host);
            env.push_back("PGUSER=" + login_.user);
            env.push_back("PGPASSWORD=" + login_.password);
        }
        std::vector<char *> argv{const_cast<char *>(program.c_str())}, envp;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&files);
        Outcome o;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << program << ": " << std::strerror(spawned);
            return o;
        }
        // Far more than any example needs; only a hang reaches it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                ADD_FAILURE() << example << " did not finish in time and was killed";
                return o;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        o.out = read_file(out);
        o.err = read_file(err);
        return o;
    }

    void make_member_table() {
        exec("DROP TABLE IF EXISTS member");
        exec("CREATE TABLE member (id INTEGER NOT NULL, name TEXT, note TEXT)");
    }
};

// Eight threads through a pool of four connections: every thread's rows
// are there, each once (the primary key would refuse a second).
TEST_P(Examples, PoolThreadsWriteEveryRowOnce) {
    const Outcome o = run("pool_threads", {database()});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("800 rows from 8 threads over 4 connections"), std::string::npos) << o.out;
    EXPECT_EQ(column("SELECT count(*) FROM pool_example"), std::vector<std::string>{"800"});
    EXPECT_EQ(column("SELECT count(*) FROM (SELECT worker FROM pool_example GROUP BY worker "
                     "HAVING count(*) = 100 AND min(n) = 1 AND max(n) = 100) AS complete"),
              std::vector<std::string>{"8"});
}

// What bulk_csv loads, stream_to_file writes back byte for byte: quoted
// separators, quotes and line breaks, SQL NULL apart from the empty text,
// UTF-8, blanks kept.
TEST_P(Examples, BulkLoadThenStreamGivesTheFileBack) {
    make_member_table();
    const std::string csv = "id,name,note\n"
                            "1,\"Tea, green\",\n"
                            "2,\"O'Brien \"\"the elder\"\"\",\"\"\n"
                            "3,\"two\nlines\", padded \n"
                            "4,Zoë 東京,\"\"\"\"\n";
    const std::string in = dir_.file("member.csv"), out = dir_.file("copy.csv");
    write_file(in, csv);

    const Outcome load = run("bulk_csv", {database(), "member", in});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.out, "(4 rows loaded)\n");
    EXPECT_EQ(column("SELECT id FROM member WHERE note IS NULL"), std::vector<std::string>{"1"});
    EXPECT_EQ(column("SELECT id FROM member WHERE note = '' ORDER BY id"), std::vector<std::string>{"2"});
    EXPECT_EQ(column("SELECT name FROM member WHERE id = 2"), std::vector<std::string>{"O'Brien \"the elder\""});
    EXPECT_EQ(column("SELECT note FROM member WHERE id = 3"), std::vector<std::string>{" padded "});

    const Outcome stream = run("stream_to_file", {database(), "SELECT id, name, note FROM member ORDER BY id", out});
    ASSERT_EQ(stream.status, 0) << stream.err;
    EXPECT_EQ(stream.out, "stream_to_file: 4 rows written to " + out + "\n");
    EXPECT_EQ(read_file(out), csv);
    EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

// A load that meets a bad record, or a row the engine refuses, loads
// nothing and says why; CRLF line ends, a last record without one and a
// header alone load as they should.
TEST_P(Examples, BulkLoadIsAllOrNothing) {
    struct Case {
        const char *csv;
        int status;
        const char *said;   // in the standard error, or with status 0 the output
        const char *count;  // rows in the table afterwards
    } cases[] = {
        {"id,name\r\n1,a\r\n2,b\r\n", 0, "(2 rows loaded)", "2"},
        {"id,name\n1,a\n2,b", 0, "(2 rows loaded)", "2"},  // the last record without a line end
        {"id,name\n", 0, "(0 rows loaded)", "0"},
        {"id,name\n1,a\n2,b\n3,c,extra\n", 1, "line 4: 3 fields, but the header names 2 columns; nothing was loaded",
         "0"},
        {"id,name\n1,a\n2,\"open\n", 1, "line 3: a quoted field does not end; nothing was loaded", "0"},
        {"id,name\n1,a\n2,\"b\"c\n", 1, "line 3: text after a closing quote; nothing was loaded", "0"},
        {"id,name\n1,a\n,b\n3,c\n", 1, "nothing was loaded", "0"},  // NOT NULL refused by the engine
        {"id,nope\n1,a\n", 1, "nope", "0"},                         // no such column
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.csv);
        make_member_table();
        const std::string in = dir_.file("load.csv");
        write_file(in, c.csv);
        const Outcome o = run("bulk_csv", {database(), "member", in});
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE((c.status ? o.err : o.out).find(c.said), std::string::npos) << o.out << o.err;
        EXPECT_EQ(column("SELECT count(*) FROM member"), std::vector<std::string>{c.count});
    }
}

// A query that fails part-way leaves the file that was there as it was,
// and no .part file beside it.
TEST_P(Examples, StreamThatFailsLeavesNoHalfFile) {
    const std::string out = dir_.file("rows.csv");
    write_file(out, "the old file\n");
    const std::string sql = sqlite() ? "SELECT CASE WHEN x = 3 THEN abs(-9223372036854775805 - x) ELSE x END AS v "
                                       "FROM (SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3)"
                                     : "SELECT 1 / (3 - g) AS v FROM generate_series(1, 5) AS g";
    const Outcome o = run("stream_to_file", {database(), sql, out});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(sqlite() ? "integer overflow" : "division by zero"), std::string::npos) << o.err;
    EXPECT_EQ(read_file(out), "the old file\n");
    EXPECT_FALSE(std::filesystem::exists(out + ".part"));
}

// The listener prints each notification as it comes, payloads as they
// were sent, and ends once none has come for its time; SQLite has none to
// listen for.  The notifications go out once the program says it listens.
TEST_P(Examples, ListenerPrintsWhatArrivesUntilItIsQuiet) {
    if (sqlite()) {
        const Outcome o = run("listen_notify", {database(), "orders", "1"});
        EXPECT_EQ(o.status, 1);
        EXPECT_NE(o.err.find("SQLite has no notifications"), std::string::npos) << o.err;
        return;
    }
    const std::string channel = "Orders Zoë";
    const std::vector<std::string> payloads = {"order 17 shipped", "it's \\ \"quoted\"", "東京"};
    Outcome o;
    std::thread listener([&] { o = run("listen_notify", {database(), channel, "2"}); });
    const std::string out = dir_.file("listen_notify.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(out).find("listening on") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const std::string &p : payloads) {
        const char *const values[] = {channel.c_str(), p.c_str()};
        EXPECT_EQ(DRAVDBExecuteParams(db_, "SELECT pg_notify($1, $2)", 2, values, nullptr, nullptr), 0)
            << DRAVDBErrorGet(db_);
    }
    listener.join();
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string from = " (from server process " +
                             std::to_string(PQbackendPID(static_cast<PGconn *>(DRAVDBInternalDBHdlGet(db_)))) + ")\n";
    std::string expected = "listening on " + channel + "\n";
    for (const std::string &p : payloads) expected += channel + ": " + p + from;
    expected += "(3 notifications; none for 2 s)\n";
    EXPECT_EQ(o.out, expected);
}

INSTANTIATE_TEST_SUITE_P(Engines, Examples, testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);

}  // namespace
