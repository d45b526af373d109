// SPDX-License-Identifier: MIT
// Values as the calls with bound values take them (DRAVDBExecuteParams,
// DRAVDBExecuteStream, DRAVDBStatementExecute, DRAVDBBulkRow): a values
// array and a lengths array built from a list of texts, byte strings and
// NULLs; and a field read back as its exact bytes, so that a test compares
// what it bound with what came back.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dravdb.h"

namespace dravdb_test {

// One value: text (length -1), bytes (binary: their length), or SQL NULL.
struct Value {
    std::optional<std::string> bytes;  // nullopt: SQL NULL
    bool binary = false;               // sent with its byte count
};
inline Value text(std::string s) { return {std::move(s), false}; }
inline Value blob(std::string s) { return {std::move(s), true}; }
inline Value null() { return {std::nullopt, false}; }
// NULL in a binary place: length 0, which the calls ignore for a NULL.
inline Value null_blob() { return {std::nullopt, true}; }

// The values and lengths arrays of one call.  They point into the values
// kept here, so a Bound is not copied.
class Bound {
public:
    Bound(std::initializer_list<Value> vs) : kept_(vs) { link(); }
    explicit Bound(std::vector<Value> vs) : kept_(std::move(vs)) { link(); }
    Bound(const Bound &) = delete;
    Bound &operator=(const Bound &) = delete;

    int n() const { return static_cast<int>(kept_.size()); }
    const char *const *values() const { return values_.data(); }
    const int *lengths() const { return lengths_.data(); }

private:
    void link() {
        values_.reserve(kept_.size());
        lengths_.reserve(kept_.size());
        for (const Value &v : kept_) {
            values_.push_back(v.bytes ? v.bytes->c_str() : nullptr);
            lengths_.push_back(!v.binary ? -1 : v.bytes ? static_cast<int>(v.bytes->size()) : 0);
        }
    }
    std::vector<Value> kept_;
    std::vector<const char *> values_;
    std::vector<int> lengths_;
};

// A field's bytes as DRAVDBFieldLength counts them, or nullopt for SQL
// NULL.  A field outside the result fails the test; every value must be
// followed by a NUL.
inline std::optional<std::string> field(DRAVDBResult *r, int row, int column) {
    const int is_null = DRAVDBFieldIsNull(r, row, column);
    if (is_null == 1) return std::nullopt;
    const char *v = DRAVDBFetchFieldByIndex(r, row, column);
    const int n = DRAVDBFieldLength(r, row, column);
    if (is_null < 0 || !v || n < 0) {
        ADD_FAILURE() << "no field at row " << row << ", column " << column;
        return std::string("<out of range>");
    }
    EXPECT_EQ(v[n], '\0') << "the value is not followed by a NUL";
    return std::string(v, static_cast<std::size_t>(n));
}

}  // namespace dravdb_test
