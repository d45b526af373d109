/* SPDX-License-Identifier: MIT */
/*
 * dravdb/statement.hpp: statements with bound values.  The arguments of a
 * call become the value arrays of the C calls here (detail::BoundValues);
 * Statement and TypedStatement are prepared statements, and Stream hands
 * out the rows of a statement one at a time.
 */
#ifndef DRAVDB_STATEMENT_HPP
#define DRAVDB_STATEMENT_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "dravdb.h"
#include "dravdb/error.hpp"
#include "dravdb/result.hpp"
#include "dravdb/traits.hpp"
#include "dravdb/values.hpp"

namespace dravdb {

/* ---- Bound values ----------------------------------------------------- */

namespace detail {

/*
 * The arguments of a statement as the C calls take them: values[i] the
 * text or bytes of argument i, or null for SQL NULL; lengths[i] -1 for
 * text, the byte count for binary.  Numbers are written as text here, in
 * the shortest form that reads back as the same value; bool as 1 or 0,
 * which both engines read as true and false.  The entries point into the
 * arguments and into this object, so it is neither copied nor moved.
 */
template <std::size_t N> class BoundValues {
public:
    template <class... Args> explicit BoundValues(const Args &...args) {
        static_assert(sizeof...(Args) == N);
        std::size_t i = 0;
        (set<std::decay_t<const Args &>>(i++, args), ...);
    }
    BoundValues(const BoundValues &) = delete;
    BoundValues &operator=(const BoundValues &) = delete;

    static constexpr int count() noexcept { return static_cast<int>(N); }
    const char *const *values() const noexcept { return N ? values_.data() : nullptr; }
    const int *lengths() const noexcept { return N ? lengths_.data() : nullptr; }

private:
    template <class T> void set(std::size_t i, const T &v) {
        static_assert(is_bindable<T>(),
                      "a statement argument is an integer, a floating-point number, bool, text (const char*, "
                      "std::string, std::string_view), dravdb::Numeric, bytes (std::span<const std::byte>, "
                      "std::vector<std::byte>, std::vector<unsigned char>), std::optional of one, or nullptr; a "
                      "character type is no integer");
        lengths_[i] = -1;
        if constexpr (is_null_v<T>) {
            values_[i] = nullptr;
        } else if constexpr (!std::is_void_v<typename optional_value<T>::type>) {
            if (v) set<typename optional_value<T>::type>(i, *v);
            else values_[i] = nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
            values_[i] = v ? "1" : "0";
        } else if constexpr (std::is_same_v<T, Numeric>) {
            values_[i] = v.text().c_str();
        } else if constexpr (is_integer_v<T> || std::is_floating_point_v<T>) {
            values_[i] = number(i, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            whole_text(i, v);
            values_[i] = v.c_str();
        } else if constexpr (std::is_same_v<T, std::string_view>) {
            whole_text(i, v);
            values_[i] = copies_[i].assign(v).c_str();
        } else if constexpr (is_string_like_v<T>) {
            values_[i] = v;  // a null pointer binds NULL
        } else if constexpr (is_bytes_v<T>) {
            if (v.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
                throw Error(cat({"statement argument ", std::to_string(i + 1), " holds more bytes than a value can"}));
            values_[i] = v.empty() ? "" : reinterpret_cast<const char *>(v.data());
            lengths_[i] = static_cast<int>(v.size());
        }
    }

    template <class T> const char *number(std::size_t i, T v) {
        if constexpr (std::is_floating_point_v<T>) {
            // The spellings PostgreSQL reads and prints; SQLite keeps them as
            // text, which Row::get reads back as the same value.
            if (std::isnan(v)) return "NaN";
            if (std::isinf(v)) return std::signbit(v) ? "-Infinity" : "Infinity";
        }
        char *first = digits_[i].data();
        const auto [end, ec] = std::to_chars(first, first + kDigits - 1, v);  // no precision: the shortest exact form
        if (ec != std::errc()) throw Error(cat({"statement argument ", std::to_string(i + 1), " cannot be written"}));
        *end = '\0';
        return first;
    }

    /* The library reads text up to its NUL: bytes after one would be lost. */
    static void whole_text(std::size_t i, std::string_view text) {
        if (text.find('\0') != std::string_view::npos)
            throw Error(cat({"statement argument ", std::to_string(i + 1),
                             " holds a NUL byte: text ends at one; bind bytes as std::span<const std::byte>"}));
    }

    /* Room for the longest shortest form: a long double in scientific form. */
    static constexpr std::size_t kDigits = 48;

    std::array<const char *, N> values_{};
    std::array<int, N> lengths_{};
    std::array<std::array<char, kDigits>, N> digits_;
    std::array<std::string, N> copies_;
};

}  // namespace detail

/* ---- Prepared statements and streams ---------------------------------- */

namespace detail {

/* What a Statement or a Stream knows of the Database it came from: the
 * connection while the Database holds it, null once the Database has
 * closed or ended (the C handle may then be freed). */
struct Link {
    DRAVDBHandle *db;
};

/* The link's connection; Error naming what when the Database is gone. */
inline DRAVDBHandle *linked(const std::shared_ptr<Link> &link, const char *what) {
    if (!link) throw Error(cat({what, " is empty (moved from or default-made)"}));
    if (!link->db) throw Error(cat({what, "'s database is closed"}));
    return link->db;
}

}  // namespace detail

/*
 * A statement prepared on a connection (DRAVDBPrepare), run any number of
 * times with new values; execute() binds its arguments as query() does
 * and returns the Result.  The number of arguments is checked by the
 * library when it runs (see param_count()), failures throw Error with the
 * library's reason.  Move-only; freed with the object (PostgreSQL:
 * deallocated on the server).  Once its Database has closed, ended or
 * been moved into, executing throws "the statement's database is closed".
 * A statement on a connection leased from a Pool ends with its lease: the
 * release takes the engine's side of it (finalized, deallocated on the
 * server), so that the object may outlive the lease and be destroyed
 * later, in any thread, without touching the connection that by then
 * serves another lease.
 */
class Statement {
public:
    /* No statement, as after a move. */
    Statement() noexcept = default;
    Statement(Statement &&o) noexcept : st_(std::exchange(o.st_, nullptr)), link_(std::move(o.link_)) {}
    Statement &operator=(Statement &&o) noexcept {
        if (this != &o) {
            DRAVDBStatementFree(st_);
            st_ = std::exchange(o.st_, nullptr);
            link_ = std::move(o.link_);
        }
        return *this;
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement() { DRAVDBStatementFree(st_); }

    /* The highest placeholder $n of the text: the arguments execute()
     * takes; -1 for no statement. */
    int param_count() const noexcept { return DRAVDBStatementParamCount(st_); }

    /* Runs the statement with the arguments bound (the types query()
     * takes); the Result, or Error with the library's reason. */
    template <class... Args> Result execute(const Args &...args) {
        DRAVDBHandle *db = detail::linked(link_, "the statement");
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        DRAVDBResult *res = nullptr;
        if (DRAVDBStatementExecute(st_, bound.count(), bound.values(), bound.lengths(), &res) < 0) throw Error(db);
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    /* Whether the object holds a statement. */
    explicit operator bool() const noexcept { return st_ != nullptr; }
    /* The C statement, still owned by this object. */
    DRAVDBStatement *native_handle() const noexcept { return st_; }

private:
    friend class Database;
    Statement(DRAVDBStatement *st, std::shared_ptr<detail::Link> link) noexcept : st_(st), link_(std::move(link)) {}

    DRAVDBStatement *st_ = nullptr;
    std::shared_ptr<detail::Link> link_;
};

namespace detail {
/* To{from} is well-formed: a list-initialisation, which refuses narrowing
 * (no integer cut to a smaller type, no double to an integer or bool). */
template <class To, class From>
concept list_initializable_from = requires(const From &from) {
    To{from};
};
/* From converts to To implicitly and without narrowing. */
template <class From, class To>
concept converts_to = std::convertible_to<const From &, To> && list_initializable_from<To, From>;
}  // namespace detail

/*
 * A prepared statement whose argument types are part of its type, from
 * Database::prepare<Args...>(sql): the placeholders of a literal text are
 * checked against Args while the program compiles (see Sql), and execute()
 * takes that many arguments, each converted to its Args type implicitly and
 * without narrowing (a long long for an int is refused).  Otherwise a
 * Statement.
 */
template <class... Args> class TypedStatement {
public:
    TypedStatement() noexcept = default;
    explicit TypedStatement(Statement st) noexcept : st_(std::move(st)) {}

    int param_count() const noexcept { return st_.param_count(); }
    template <class... Given> Result execute(const Given &...args) {
        if constexpr (sizeof...(Given) != sizeof...(Args)) {
            static_assert(sizeof...(Given) == sizeof...(Args),
                          "execute() takes as many arguments as the statement was prepared for");
        } else {
            static_assert((detail::converts_to<Given, Args> && ...),
                          "execute() takes arguments that convert to the types the statement was prepared for, "
                          "without narrowing");
            return st_.execute(static_cast<const Args &>(args)...);
        }
    }
    explicit operator bool() const noexcept { return static_cast<bool>(st_); }
    DRAVDBStatement *native_handle() const noexcept { return st_.native_handle(); }

private:
    Statement st_;
};

/*
 * The rows of a statement one at a time, in constant memory
 * (DRAVDBExecuteStream): an input range, read once, whose Row is valid
 * only until the next row is fetched.  The columns are known before the
 * first row.  A statement that fails part-way throws Error with the
 * library's reason from the iterator's ++ (or from begin()).  Move-only;
 * freeing it early gives up the rest.  On PostgreSQL no other statement
 * runs on the connection until the stream has reached its end or is
 * freed, and closing the Database ends the stream: its next row throws.
 */
class Stream {
public:
    class iterator {
    public:
        using iterator_concept = std::input_iterator_tag;
        using iterator_category = std::input_iterator_tag;
        using value_type = Row;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Row;

        iterator() = default;
        Row operator*() const noexcept { return s_->current(); }
        iterator &operator++() {
            s_->fetch();
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &it, std::default_sentinel_t) noexcept { return !it.s_ || it.s_->done(); }

    private:
        friend class Stream;
        explicit iterator(Stream *s) noexcept : s_(s) {}
        Stream *s_ = nullptr;
    };

    /* No stream, as after a move. */
    Stream() noexcept = default;
    Stream(Stream &&o) noexcept
        : res_(std::exchange(o.res_, nullptr)), link_(std::move(o.link_)), row_(o.row_), started_(o.started_),
          done_(std::exchange(o.done_, true)) {}
    Stream &operator=(Stream &&o) noexcept {
        if (this != &o) {
            DRAVDBFreeResult(res_);
            res_ = std::exchange(o.res_, nullptr);
            link_ = std::move(o.link_);
            row_ = o.row_;
            started_ = o.started_;
            done_ = std::exchange(o.done_, true);
        }
        return *this;
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    ~Stream() { DRAVDBFreeResult(res_); }

    /* Fetches the first row on its first call; later calls continue
     * where the stream stands. */
    iterator begin() & {
        if (!started_) fetch();
        return iterator(this);
    }
    std::default_sentinel_t end() const &noexcept { return {}; }
    // A temporary stream would be freed while its rows are read.
    template <class Keep = void> iterator begin() && { return kept<Keep>(), iterator(); }

    /* The number of columns, known before the first row. */
    int columns() const noexcept { return DRAVDBNumFields(res_); }
    /* The column that a by-name read finds; -1 for none. */
    int column_index(const ColumnName &name) const noexcept { return DRAVDBFieldIndex(res_, name.c_str()); }
    /* The type of a column's values, known before the first row; throws
     * Error when out of range. */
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
    /* Whether the stream is over: its last row read, or failed. */
    bool done() const noexcept { return done_; }

    /* The C result handle, still owned by this object. */
    DRAVDBResult *native_handle() const noexcept { return res_; }

private:
    friend class Database;
    Stream(DRAVDBResult *res, std::shared_ptr<detail::Link> link) noexcept
        : res_(res), link_(std::move(link)), done_(false) {}

    Row current() const noexcept { return Row(res_, row_); }

    void fetch() {
        started_ = true;
        if (done_) return;
        int row = 0;
        const int rc = DRAVDBFetchRow(res_, &row);
        if (rc == 0) {
            row_ = row;
            return;
        }
        done_ = true;
        if (rc == -2) throw Error(detail::linked(link_, "the stream"));
    }

    template <class Keep> static void kept() {
        static_assert(detail::always_false<Keep>,
                      "the rows of a temporary dravdb::Stream are freed at the end of the statement: keep the "
                      "Stream in a variable, or loop over it directly");
    }

    DRAVDBResult *res_ = nullptr;
    std::shared_ptr<detail::Link> link_;
    int row_ = -1;
    bool started_ = false;
    bool done_ = true;
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_STATEMENT_HPP */
