/* SPDX-License-Identifier: MIT */
/*
 * dravdb/result.hpp: rows and results.  Result owns a C result handle and
 * hands out its rows; Row reads a field by position or by name
 * (ColumnName), as text or converted to a C++ type.
 */
#ifndef DRAVDB_RESULT_HPP
#define DRAVDB_RESULT_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <charconv>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravdb.h"
#include "dravdb/error.hpp"
#include "dravdb/traits.hpp"
#include "dravdb/values.hpp"

namespace dravdb {

namespace detail {

/* A column name in a message, cut to a few dozen bytes (SQLite names an
 * unnamed column after its expression, which may hold any literal), never
 * inside a UTF-8 character. */
inline std::string shown_column(std::string_view name) {
    constexpr std::size_t kMax = 40;
    if (name.size() <= kMax) return cat({"\"", name, "\""});
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return cat({"\"", name.substr(0, cut), "...\""});
}

}  // namespace detail

/*
 * A column name for a by-name read: a const char*, a std::string or a
 * std::string_view (copied, for its NUL).  The column it finds is the one
 * that DRAVDBFieldIndex finds, by the engine's own rule, as for every C
 * by-name call.  Made only where a by-name call is written.
 */
class ColumnName {
public:
    ColumnName(const char *name) noexcept : given_(name) {}
    ColumnName(const std::string &name) noexcept : given_(name.c_str()), size_(name.size()) { find_nul(); }
    ColumnName(std::string_view name) : copy_(name), given_(copy_.c_str()), size_(copy_.size()) { find_nul(); }
    ColumnName(const ColumnName &) = delete;
    ColumnName &operator=(const ColumnName &) = delete;

    /* The name for the C call; null (no column) for a name holding a NUL,
     * which no column name can. */
    const char *c_str() const noexcept { return nul_ ? nullptr : given_; }
    /* The name as given, for messages. */
    std::string_view text() const noexcept {
        if (!given_) return "(null)";
        return size_ == std::string_view::npos ? std::string_view(given_) : std::string_view(given_, size_);
    }

private:
    void find_nul() noexcept { nul_ = text().find('\0') != std::string_view::npos; }

    std::string copy_;
    const char *given_;
    std::size_t size_ = std::string_view::npos;  // npos: up to the NUL
    bool nul_ = false;
};

class Result;
class Stream;

/*
 * One row of a Result, valid while the Result lives (a row of a Stream:
 * until the stream moves on).  Field texts are borrowed from it; an SQL
 * NULL reads as "" through operator[] and as no value through get().
 * Columns are given by position (from 0) or by name.
 */
class Row {
public:
    /* Field by column position; throws Error when out of range. */
    std::string_view operator[](int column) const {
        const char *v = DRAVDBFetchFieldByIndex(res_, row_, column);
        if (!v) throw no_column(column);
        return v;
    }
    /* Field by column name; throws Error when there is no such column. */
    std::string_view operator[](const ColumnName &name) const { return (*this)[index_of(name)]; }

    /* Whether the field is SQL NULL. */
    bool is_null(int column) const {
        int n = DRAVDBFieldIsNull(res_, row_, column);
        if (n < 0) throw no_column(column);
        return n == 1;
    }
    bool is_null(const ColumnName &name) const { return is_null(index_of(name)); }

    /* The field, or nullopt for SQL NULL. */
    std::optional<std::string_view> get(int column) const {
        if (is_null(column)) return std::nullopt;
        return (*this)[column];
    }
    std::optional<std::string_view> get(const ColumnName &name) const { return get(index_of(name)); }

    /*
     * The field converted to T:
     *   - an integer type: the whole text a number in T's range;
     *   - double: the engine's value (DRAVDBFetchFieldDouble: an SQLite
     *     REAL of query(), Statement::execute() and stream() with all 17
     *     digits, where its text has 15); float and long double from the
     *     text; also nan, inf and infinity in any case, as PostgreSQL and
     *     SQLite print them;
     *   - bool: 1 or 0 as SQLite gives it, t or f as PostgreSQL does;
     *   - Numeric: a decimal, its text exactly as the engine gives it;
     *   - std::chrono::sys_days: a DATE's ISO text, YYYY-MM-DD;
     *   - Timestamp (std::chrono::sys_time<std::chrono::microseconds>): a
     *     TIMESTAMP's or TIMESTAMPTZ's ISO text, as UTC: YYYY-MM-DD, then
     *     HH:MM:SS with up to six digits of fraction (after a blank or a
     *     T), then the offset that PostgreSQL writes (+05:30, -08, +00; Z;
     *     none: UTC); a date alone is its midnight; PostgreSQL's " BC" is
     *     taken (its DateStyle must be ISO, the default);
     *   - std::string, or std::string_view (borrowed, as operator[] gives
     *     it);
     *   - the bytes of the field as std::vector<std::byte> or
     *     std::vector<unsigned char> (NULs included; a binary value is its
     *     bytes in results of query(), Statement::execute() and stream(),
     *     while execute() gives what the engine prints, such as
     *     PostgreSQL's \x hex text);
     *   - std::vector of any type above but std::string_view and the bytes:
     *     a one-dimensional PostgreSQL array ({1,2,3}, quoted elements
     *     unquoted), each element read as that type; a NULL element throws
     *     unless the element type is std::optional, which reads it as
     *     nullopt.
     * SQL NULL throws, unless T is std::optional of one of these, which
     * then reads as nullopt.  A text that does not convert throws Error
     * naming the column (and the element), never the text.
     */
    template <class T> T get(int column) const { return read<T>(column, nullptr); }
    template <class T> T get(const ColumnName &name) const { return read<T>(index_of(name), &name); }

    /* The row's index in its result, from 0. */
    int index() const noexcept { return row_; }
    /* The number of columns. */
    int size() const noexcept { return DRAVDBNumFields(res_); }

private:
    friend class Result;
    friend class Stream;
    Row(DRAVDBResult *res, int row) noexcept : res_(res), row_(row) {}

    int index_of(const ColumnName &name) const {
        int i = DRAVDBFieldIndex(res_, name.c_str());
        if (i < 0) throw Error(detail::cat({"no column named ", detail::shown_column(name.text()), " in the result"}));
        return i;
    }
    static Error no_column(int column) {
        return Error(detail::cat({"no column ", std::to_string(column), " in the result"}));
    }

    template <class T> T read(int column, const ColumnName *name) const {
        using Value = typename detail::optional_value<T>::type;
        if constexpr (!std::is_void_v<Value>) {
            if (is_null(column)) return std::nullopt;
            return read_value<Value>(column, name);
        } else {
            if (is_null(column)) refuse(column, name, "is NULL");
            return read_value<T>(column, name);
        }
    }

    /* A double is the engine's where it keeps one; when the library reads
     * none, the text says why. */
    template <class T> T read_value(int column, const ColumnName *name) const {
        if constexpr (std::is_same_v<T, double>) {
            double value = 0;
            if (DRAVDBFetchFieldDouble(res_, row_, column, &value) == 0) return value;
        }
        return convert<T>(field<T>(column), column, name);
    }

    /* The field as text, or for a read of bytes all its bytes, NULs
     * included (DRAVDBFieldLength). */
    template <class T> std::string_view field(int column) const {
        if constexpr (detail::is_byte_vector_v<T>) {
            const char *p = DRAVDBFetchFieldByIndex(res_, row_, column);
            const int n = DRAVDBFieldLength(res_, row_, column);
            if (!p || n < 0) throw no_column(column);
            return std::string_view(p, static_cast<std::size_t>(n));
        } else {
            return (*this)[column];
        }
    }

    /* text as T; element, when not 0, is the number (from 1) of the array
     * element that text is, for messages. */
    template <class T> static T convert(std::string_view text, int column, const ColumnName *name, int element = 0) {
        static_assert(detail::is_field_type_v<T>,
                      "Row::get<T> reads an integer type, a floating-point type, bool, std::string, "
                      "std::string_view, dravdb::Numeric, std::chrono::sys_days, dravdb::Timestamp, "
                      "std::vector<std::byte>, std::vector<unsigned char>, a std::vector of one of these for an "
                      "array (not of std::string_view or bytes), or std::optional of one");
        if constexpr (detail::is_byte_vector_v<T>) {
            const auto *bytes = reinterpret_cast<const typename T::value_type *>(text.data());
            return T(bytes, bytes + text.size());
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            return text;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return std::string(text);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (text == "1" || text == "t") return true;
            if (text == "0" || text == "f") return false;
            refuse(column, name, "is not a boolean (1 or 0, t or f)", element);
        } else if constexpr (std::is_same_v<T, Numeric>) {
            if (!detail::is_decimal(text)) refuse(column, name, "is not a decimal number", element);
            return Numeric(std::string(text));
        } else if constexpr (std::is_same_v<T, std::chrono::sys_days>) {
            if (const auto date = detail::read_date(text)) return *date;
            refuse(column, name, "is not a date in ISO form (YYYY-MM-DD)", element);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
            if (const auto at = detail::read_timestamp(text)) return *at;
            refuse(column, name, "is not a timestamp in ISO form (YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM]])", element);
        } else if constexpr (detail::is_array_field<T>()) {
            return convert_array<T>(text, column, name);
        } else {
            T value{};
            const char *end = text.data() + text.size();
            auto [stop, ec] = std::from_chars(text.data(), end, value);
            if constexpr (std::is_unsigned_v<T>) {
                // from_chars reads no sign for an unsigned type: a negative
                // integer is one out of range, not one that is no integer.
                if (ec == std::errc::invalid_argument && text.starts_with('-')) {
                    long long negative = 0;
                    auto [at, signed_ec] = std::from_chars(text.data(), end, negative);
                    if (at == end && signed_ec != std::errc::invalid_argument) {
                        ec = std::errc::result_out_of_range;
                        stop = end;
                    }
                }
            }
            if (ec == std::errc::invalid_argument || stop != end)
                refuse(column, name, std::is_floating_point_v<T> ? "is not a number" : "is not an integer", element);
            if (ec == std::errc::result_out_of_range)
                refuse(column, name, "is out of range for the type read", element);
            return value;
        }
    }

    /* A one-dimensional PostgreSQL array's elements, each read as the
     * vector's element type. */
    template <class T> static T convert_array(std::string_view text, int column, const ColumnName *name) {
        using E = typename T::value_type;
        using Value = typename detail::optional_value<E>::type;
        T out;
        std::string scratch;
        int k = 0;
        const bool whole = detail::read_array(text, scratch, [&](std::string_view element, bool null) {
            ++k;
            if constexpr (!std::is_void_v<Value>) {
                if (null) out.emplace_back(std::nullopt);
                else out.emplace_back(convert<Value>(element, column, name, k));
            } else {
                if (null) refuse(column, name, "is NULL (read the array as std::vector<std::optional<...>>)", k);
                out.push_back(convert<E>(element, column, name, k));
            }
        });
        if (!whole) refuse(column, name, "is not a one-dimensional array ({...})");
        return out;
    }

    [[noreturn]] static void refuse(int column, const ColumnName *name, const char *why, int element = 0) {
        const std::string where = name ? detail::shown_column(name->text()) : std::to_string(column);
        if (element > 0) throw Error(detail::cat({"column ", where, ": element ", std::to_string(element), " ", why}));
        throw Error(detail::cat({"column ", where, " ", why}));
    }

    DRAVDBResult *res_;
    int row_;
};

/*
 * A statement's result, freed with the object.  Move-only.  It stays
 * readable after its Database is closed.  Rows and columns count from 0.
 *
 * Rows and names are borrowed from the object, so they are handed out only
 * by a Result that lives on: reading rows of a temporary, as in
 * db.execute(...)[0], does not compile (keep the Result in a variable).
 * for (auto row : db.execute(...)) is fine: the loop keeps it alive.
 */
class Result {
public:
    /* Iterates the rows in order; does not touch the C row cursor. */
    class iterator {
    public:
        using iterator_concept = std::forward_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Row;

        iterator() = default;
        Row operator*() const noexcept { return Row(res_, row_); }
        iterator &operator++() noexcept {
            ++row_;
            return *this;
        }
        iterator operator++(int) noexcept {
            iterator old = *this;
            ++row_;
            return old;
        }
        bool operator==(const iterator &o) const noexcept { return res_ == o.res_ && row_ == o.row_; }

    private:
        friend class Result;
        iterator(DRAVDBResult *res, int row) noexcept : res_(res), row_(row) {}
        DRAVDBResult *res_ = nullptr;
        int row_ = 0;
    };

    /* An empty result, as left by a move. */
    Result() noexcept = default;
    /* Takes ownership of a C result handle (may be null); affected rows as
     * the caller counted them. */
    explicit Result(DRAVDBResult *res, long long affected = 0) noexcept : res_(res), affected_(affected) {}
    Result(Result &&o) noexcept : res_(std::exchange(o.res_, nullptr)), affected_(o.affected_) {}
    Result &operator=(Result &&o) noexcept {
        if (this != &o) {
            DRAVDBFreeResult(res_);
            res_ = std::exchange(o.res_, nullptr);
            affected_ = o.affected_;
        }
        return *this;
    }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    ~Result() { DRAVDBFreeResult(res_); }

    /* The number of rows. */
    int size() const noexcept { return DRAVDBNumRows(res_); }
    bool empty() const noexcept { return size() == 0; }
    /* The number of columns (SQLite reports none for a result without rows). */
    int columns() const noexcept { return DRAVDBNumFields(res_); }
    /* The column that a by-name read finds (see ColumnName); -1 for none. */
    int column_index(const ColumnName &name) const noexcept { return DRAVDBFieldIndex(res_, name.c_str()); }
    /* The type of a column's values (DRAVDBFieldType); throws Error when
     * out of range. */
    ValueType column_type(int column) const {
        const int type = DRAVDBFieldType(res_, column);
        if (type < 0) throw Error(detail::cat({"no column ", std::to_string(column), " in the result"}));
        return static_cast<ValueType>(type);
    }

    /* The name of a column; throws Error when out of range. */
    std::string_view column_name(int column) const & {
        const char *n = DRAVDBFieldName(res_, column);
        if (!n) throw Error(detail::cat({"no column ", std::to_string(column), " in the result"}));
        return n;
    }
    /* All column names, in order. */
    std::vector<std::string_view> column_names() const & {
        std::vector<std::string_view> names;
        for (int i = 0, n = columns(); i < n; ++i) names.push_back(column_name(i));
        return names;
    }
    /* A row by index; throws Error when out of range. */
    Row operator[](int row) const & {
        if (row < 0 || row >= size()) throw Error(detail::cat({"no row ", std::to_string(row), " in the result"}));
        return Row(res_, row);
    }
    iterator begin() const &noexcept { return iterator(res_, 0); }
    iterator end() const &noexcept { return iterator(res_, size()); }

    // The same on a temporary would hand out views of rows that are freed
    // at the end of the statement.
    template <class Keep = void> std::string_view column_name(int) const && { return kept<Keep>(), std::string_view(); }
    template <class Keep = void> std::vector<std::string_view> column_names() const && {
        return kept<Keep>(), std::vector<std::string_view>();
    }
    template <class Keep = void> Row operator[](int) const && { return kept<Keep>(), Row(nullptr, 0); }
    template <class Keep = void> iterator begin() const && { return kept<Keep>(), iterator(); }
    template <class Keep = void> iterator end() const && { return kept<Keep>(), iterator(); }

    /* Rows changed by the statement, read when it had run (for SQLite the
     * engine's count of its last INSERT, UPDATE or DELETE). */
    long long affected_rows() const noexcept { return affected_; }

    /* The C result handle, still owned by this object. */
    DRAVDBResult *native_handle() const noexcept { return res_; }
    /* Gives up the C result handle; the caller frees it with DRAVDBFreeResult. */
    DRAVDBResult *release() noexcept { return std::exchange(res_, nullptr); }

private:
    template <class Keep> static void kept() {
        static_assert(detail::always_false<Keep>,
                      "rows and column names of a temporary dravdb::Result are freed at the end of the "
                      "statement: keep the Result in a variable and read it there");
    }

    DRAVDBResult *res_ = nullptr;
    long long affected_ = 0;
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_RESULT_HPP */
