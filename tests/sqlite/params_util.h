// SPDX-License-Identifier: MIT
// Helpers for the SQLite tests of bound parameters, prepared statements,
// streams and bulk loads: a database handle on a real file; the values
// with their lengths and the reads of a field's exact bytes come from the
// test support (bound.h).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "bound.h"
#include "capture.h"
#include "dravdb.h"
#include "tempdir.h"

namespace sqlite_params {

using dravdb_test::blob;
using dravdb_test::Bound;
using dravdb_test::field;
using dravdb_test::null;
using dravdb_test::text;
using dravdb_test::Value;

// A real database file and a handle on it; no call may log.
class ParamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dravdb_test::clear_logs();
        path_ = dir_.new_db();
        db_ = DRAVDBConnect(nullptr, nullptr, nullptr, path_.c_str());
        ASSERT_NE(db_, nullptr) << DRAVDBConnectErrorGet();
        native_ = static_cast<sqlite3 *>(DRAVDBInternalDBHdlGet(db_));
    }
    void TearDown() override {
        if (db_) DRAVDBClose(db_);
        const auto logs = dravdb_test::take_log_texts();
        EXPECT_TRUE(logs.empty()) << "logged: " << logs.front();
    }

    void exec(const std::string &sql) { ASSERT_EQ(DRAVDBExecute(db_, sql.c_str(), nullptr), 0) << DRAVDBErrorGet(db_); }

    // Column 0 of row 0, or "(none)" without a row, "(null)" for NULL.
    std::string scalar(const std::string &sql) {
        DRAVDBResult *r = nullptr;
        if (DRAVDBExecute(db_, sql.c_str(), &r) != 0) return "ERROR: " + std::string(DRAVDBErrorGet(db_));
        std::string out = DRAVDBNumRows(r) < 1         ? "(none)"
                          : DRAVDBFieldIsNull(r, 0, 0) ? "(null)"
                                                       : DRAVDBFetchFieldByIndex(r, 0, 0);
        DRAVDBFreeResult(r);
        return out;
    }
    long long count(const std::string &table) { return std::stoll(scalar("SELECT count(*) FROM " + table)); }
    std::string error() const { return DRAVDBErrorGet(db_); }

    // Runs sql with the values; the result (free it) through res when given.
    int run(const std::string &sql, const Bound &v, DRAVDBResult **res = nullptr) {
        return DRAVDBExecuteParams(db_, sql.c_str(), v.n(), v.values(), v.lengths(), res);
    }

    // Whether another connection gets the file's exclusive lock at once:
    // no statement of ours holds a lock on it.
    bool file_is_free() const {
        sqlite3 *other = nullptr;
        bool free = sqlite3_open_v2(path_.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(other);
        return free;
    }

    dravdb_test::TempDir dir_;
    std::string path_;
    DRAVDBHandle *db_ = nullptr;
    sqlite3 *native_ = nullptr;
};

}  // namespace sqlite_params
