// SPDX-License-Identifier: MIT
// Helpers for the SQLite backend tests: a fixture with a real database file
// in a temporary folder, log-line checks, and a statement tracer on the
// native handle.
#pragma once

#include <gtest/gtest.h>
#include <regex.h>
#include <sqlite3.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "tempdir.h"

namespace sqlite_test {

// Checks one captured line: LOG_ERR, the "sqlite.cpp (LINE) " prefix, then
// exactly `text`.  Returns the line number, or -1 when the shape is wrong.
// POSIX regex rather than std::regex: GCC 12 warns inside the latter when
// the tests are built with the sanitizers.
inline int expect_line(const dravdb_test::LogLine &line, const std::string &text) {
    EXPECT_EQ(line.priority, LOG_ERR) << line.text;
    regex_t prefix;
    if (regcomp(&prefix, "^sqlite\\.cpp \\(([0-9]+)\\) ", REG_EXTENDED) != 0) {
        ADD_FAILURE() << "bad pattern";
        return -1;
    }
    regmatch_t m[2];
    bool found = regexec(&prefix, line.text.c_str(), 2, m, 0) == 0;
    regfree(&prefix);
    if (!found) {
        ADD_FAILURE() << "no file-and-line prefix: \"" << line.text << "\"";
        return -1;
    }
    EXPECT_EQ(line.text.substr(static_cast<std::size_t>(m[0].rm_eo)), text) << "whole line: \"" << line.text << "\"";
    return std::stoi(
        line.text.substr(static_cast<std::size_t>(m[1].rm_so), static_cast<std::size_t>(m[1].rm_eo - m[1].rm_so)));
}

// Takes the captured lines and checks that there is exactly one, with
// `text` after the prefix; returns its source line number.
inline int expect_one_log(const std::string &text) {
    auto lines = dravdb_test::take_logs();
    if (lines.size() != 1) {
        ADD_FAILURE() << "expected one log line, got " << lines.size();
        for (auto &l : lines) ADD_FAILURE() << "  " << l.text;
        return -1;
    }
    return expect_line(lines[0], text);
}

inline void expect_no_log() {
    auto lines = dravdb_test::take_log_texts();
    EXPECT_TRUE(lines.empty()) << "unexpected log line: " << (lines.empty() ? "" : lines[0]);
}

// Allocations made while running f, less those the log capture makes for
// the lines f logs.  The capture's own cost is measured on a refused
// statement, which logs one line and allocates nothing.
template <typename F> long allocations_besides_logging(F f) {
    dravdb_test::clear_logs();
    long start = dravdb_test::alloc::count();
    SQLITEExecute(nullptr, "SELECT 1", nullptr);
    long per_line = dravdb_test::alloc::count() - start;
    dravdb_test::clear_logs();

    start = dravdb_test::alloc::count();
    f();
    long made = dravdb_test::alloc::count() - start;
    auto lines = dravdb_test::take_logs();
    return made - per_line * static_cast<long>(lines.size());
}

// Records the text of every statement the engine starts on a connection.
class Tracer {
public:
    explicit Tracer(void *native) : db_(static_cast<sqlite3 *>(native)) {
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &Tracer::hook, this);
    }
    ~Tracer() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
    Tracer(const Tracer &) = delete;
    Tracer &operator=(const Tracer &) = delete;
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(statements_);
        return out;
    }

private:
    static int hook(unsigned, void *self, void *, void *sql) {
        static_cast<Tracer *>(self)->statements_.push_back(static_cast<const char *>(sql));
        return 0;
    }
    sqlite3 *db_;
    std::vector<std::string> statements_;
};

// A temporary database file and a plain connection to it.  The persistent
// slot is emptied after every test, whatever the test did with it.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        dravdb_test::clear_logs();
        path_ = dir_.new_db();
        conn_ = SQLITEConnect(nullptr, nullptr, nullptr, path_.c_str());
        ASSERT_NE(conn_, nullptr);
    }
    void TearDown() override {
        SQLITEClose(conn_);
        if (gpSQLITEDBConnect) SQLITEClose(gpSQLITEDBConnect);
        dravdb_test::clear_logs();
    }

    // Runs sql that must succeed, keeping no result.
    void exec(const std::string &sql) {
        ASSERT_EQ(SQLITEExecute(conn_, sql.c_str(), nullptr), 0) << SQLITEErrorGet(conn_);
    }

    // Runs sql that must succeed and returns its result (free it).
    void *query(const std::string &sql) {
        void *res = nullptr;
        EXPECT_EQ(SQLITEExecute(conn_, sql.c_str(), &res), 0) << SQLITEErrorGet(conn_);
        return res;
    }

    // Column 0 of every row, read by position.
    static std::vector<std::string> first_column(void *res) {
        std::vector<std::string> out;
        for (int r = 0; r < SQLITENumRows(res); ++r) out.push_back(SQLITEFetchFieldByIndex(res, r, 0));
        return out;
    }

    dravdb_test::TempDir dir_;
    std::string path_;
    void *conn_ = nullptr;
};

}  // namespace sqlite_test
