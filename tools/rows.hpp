/* SPDX-License-Identifier: MIT */
/*
 * The rows of one statement as the dravdb command prints them, whichever
 * call made them: a stream of DRAVDBExecuteStream or a whole result of
 * DRAVDBSelectLimit.  DRAVDBFetchRow hands out the rows of both one at a
 * time, so one walk serves both, and the printer holds no row but the one
 * it reads.
 */
#ifndef DRAVDB_TOOLS_ROWS_HPP
#define DRAVDB_TOOLS_ROWS_HPP

#include <optional>
#include <string_view>
#include <utility>

#include "dravdb.hpp"
#include "errors.hpp"

namespace cli {

/* What a binary field (SQLite BLOB, PostgreSQL bytea) reads as: its bytes
 * in a stream, what the engine prints in a whole result of
 * DRAVDBSelectLimit (PostgreSQL's \x... text). */
enum class Binary { bytes, printed };

class Rows {
public:
    /* The rows of result, made on db. */
    Rows(DRAVDBHandle *db, dravdb::Result result, Binary binary) noexcept
        : db_(db), result_(std::move(result)), res_(result_.native_handle()), binary_(binary) {}

    /* The number of columns, known before the first row. */
    int columns() const noexcept { return DRAVDBNumFields(res_); }

    /* The type of a column's values, a DRAVDB_VALUE_ code, known before
     * the first row (DRAVDBFieldType); -1 when the result tells none. */
    int column_type(int column) const noexcept { return DRAVDBFieldType(res_, column); }

    Binary binary() const noexcept { return binary_; }

    std::string_view column_name(int column) const {
        const char *name = DRAVDBFieldName(res_, column);
        if (!name) throw RunError{"out of memory"};
        return name;
    }

    /* Moves to the next row; false after the last.  A stream that fails
     * part-way throws the library's reason. */
    bool next() {
        const int rc = DRAVDBFetchRow(res_, &row_);
        if (rc == -2) throw dravdb::Error(db_);
        return rc == 0;
    }

    /* Reads the rows that are left; their number. */
    long long skip() {
        long long n = 0;
        while (next()) ++n;
        return n;
    }

    /* A field of the row read: its bytes (a binary value's count as the
     * library gives it, NULs included), or none for SQL NULL. */
    std::optional<std::string_view> field(int column) const {
        const int null = DRAVDBFieldIsNull(res_, row_, column);
        const char *text = DRAVDBFetchFieldByIndex(res_, row_, column);
        if (null < 0 || !text) throw RunError{"out of memory"};  // the engine could not write the value as text
        if (null == 1) return std::nullopt;
        const int length = DRAVDBFieldLength(res_, row_, column);
        return length >= 0 ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view(text);
    }

    /* A field of the row read as the engine's double (an SQLite REAL of a
     * stream with all its digits, where its text has 15), or none when the
     * library reads no number there. */
    std::optional<double> real(int column) const noexcept {
        double value = 0;
        if (DRAVDBFetchFieldDouble(res_, row_, column, &value) != 0) return std::nullopt;
        return value;
    }

    /* Rows changed by the statement: for a stream, once its rows are read. */
    long long affected() const noexcept { return DRAVDBAffectedRows(db_, res_); }

private:
    DRAVDBHandle *db_;
    dravdb::Result result_;  // owns the handle: a stream's is a result handle too
    DRAVDBResult *res_;
    Binary binary_;  // what a binary field reads as
    int row_ = 0;    // the row read
};

}  // namespace cli

#endif /* DRAVDB_TOOLS_ROWS_HPP */
