// Helpers for the SQLite tests of bound parameters, prepared statements,
// streams and bulk loads: a database handle on a real file, values with
// their lengths as the calls take them, and reads of a field's exact bytes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "tempdir.h"

namespace sqlite_params {

// One value of a call: text, bytes (binary), or SQL NULL.
struct Value {
    std::optional<std::string> bytes;
    bool binary = false;
};
inline Value text(std::string s) { return {std::move(s), false}; }
inline Value blob(std::string s) { return {std::move(s), true}; }
inline Value null() { return {std::nullopt, false}; }

// The values and lengths arrays of one call.
class Values {
public:
    Values(std::initializer_list<Value> vs) : vs_(vs) { link(); }
    explicit Values(std::vector<Value> vs) : vs_(std::move(vs)) { link(); }
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;
    int n() const { return static_cast<int>(vs_.size()); }
    const char *const *values() const { return values_.data(); }
    const int *lengths() const { return lengths_.data(); }

private:
    void link() {
        for (const auto &v : vs_) {
            values_.push_back(v.bytes ? v.bytes->c_str() : nullptr);
            lengths_.push_back(v.binary ? static_cast<int>(v.bytes->size()) : -1);
        }
    }
    std::vector<Value> vs_;
    std::vector<const char *> values_;
    std::vector<int> lengths_;
};

// A field's bytes as FieldLength counts them, or nullopt for SQL NULL.
// Every value must be followed by a NUL.
inline std::optional<std::string> field(DRAVDBResult *r, int row, int column) {
    const int is_null = DRAVDBFieldIsNull(r, row, column);
    EXPECT_GE(is_null, 0) << "row " << row << ", column " << column << " out of range";
    if (is_null != 0) return std::nullopt;
    const char *v = DRAVDBFetchFieldByIndex(r, row, column);
    const int n = DRAVDBFieldLength(r, row, column);
    if (!v || n < 0) {
        ADD_FAILURE() << "no text for row " << row << ", column " << column;
        return std::nullopt;
    }
    EXPECT_EQ(v[n], '\0') << "the value is not followed by a NUL";
    return std::string(v, static_cast<std::size_t>(n));
}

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
    int run(const std::string &sql, const Values &v, DRAVDBResult **res = nullptr) {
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
