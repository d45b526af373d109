/*
 * dravdb.hpp: the C++ face of dravdb, header-only, over the C calls of
 * dravdb.h.  It adds ownership (RAII handles), exceptions and parameter
 * templates whose tags are checked against their arguments when the
 * program is compiled.  Exceptions are thrown here, in the caller's code;
 * none passes through the library.
 *
 *     dravdb::Database db("/srv/app.db");
 *     dravdb::Transaction tx(db);
 *     db.execute("INSERT INTO member VALUES (@DRAV:INT, '@DRAV:VAR')", 7, name);
 *     tx.commit();
 *     for (auto row : db.execute("SELECT id, name FROM member"))
 *         std::cout << row["id"] << ' ' << row.get("name").value_or("NULL") << '\n';
 *
 * Requires C++20.  Handles follow the C rules: one thread at a time per
 * connection, and the persistent handle is shared by the whole process.
 */
#ifndef DRAVDB_HPP
#define DRAVDB_HPP

#include <array>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravdb.h"

namespace dravdb {

/* The two engines; the values are the C database types. */
enum class Engine : int { sqlite = DRAVDB_SQLITE, pgsql = DRAVDB_PGSQL };

/* Every failure of this API: the engine's message, or what went wrong. */
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* Host, user and password for a connection; null leaves each to the engine
 * (SQLite ignores all three). */
struct Login {
    const char *host = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
};

/* ---- Template tags ------------------------------------------------------ */

/* The five tags, in the order in which the library tries them. */
enum class Tag { Var, LVar, Int, LLInt, NEVar };

/* The text of a tag, such as "@DRAV:INT". */
constexpr std::string_view tag_text(Tag tag) noexcept {
    constexpr std::string_view texts[] = {"@DRAV:VAR", "@DRAV:LVAR", "@DRAV:INT", "@DRAV:LLINT", "@DRAV:NEVAR"};
    return texts[static_cast<int>(tag)];
}

/* The tag that begins at text[pos] by the library's rule (tags tried in
 * order, each compared over its own length), or none. */
constexpr std::optional<Tag> tag_at(std::string_view text, std::size_t pos) noexcept {
    if (pos >= text.size() || text[pos] != '@') return std::nullopt;
    for (Tag tag : {Tag::Var, Tag::LVar, Tag::Int, Tag::LLInt, Tag::NEVar})
        if (text.substr(pos, tag_text(tag).size()) == tag_text(tag)) return tag;
    return std::nullopt;
}

/* Text for a NEVAR tag, which the library inserts without any escaping;
 * the wrapper keeps that visible where the value is passed. */
class Unescaped {
public:
    explicit Unescaped(std::string text) : text_(std::move(text)) {}
    /* The text as given. */
    const std::string &text() const noexcept { return text_; }

private:
    std::string text_;
};

/* Marks text (a column name, an ORDER BY list) for a NEVAR tag. */
inline Unescaped unescaped(std::string text) { return Unescaped(std::move(text)); }

/* Template text known only at run time; see Template. */
class RuntimeTemplate {
public:
    explicit RuntimeTemplate(std::string text) : text_(std::move(text)) {}
    /* The text as given. */
    const std::string &text() const noexcept { return text_; }

private:
    std::string text_;
};

/* Wraps template text that is not a compile-time constant; its tags are
 * checked against the arguments when the call runs (dravdb::Error). */
inline RuntimeTemplate runtime_template(std::string text) { return RuntimeTemplate(std::move(text)); }

namespace detail {

/* The C types that the tags read; other types are chosen by their range. */
template <class T> inline constexpr bool is_string_like_v =
    std::is_same_v<T, const char *> || std::is_same_v<T, char *> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::string_view>;

/* Integers in the arithmetic sense: no bool, no character types (which
 * would insert a code instead of a letter). */
template <class T> inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class T, class Target> constexpr bool fits() {
    if constexpr (!is_integer_v<T>) {
        return false;
    } else {
        return std::cmp_greater_equal(std::numeric_limits<T>::min(), std::numeric_limits<Target>::min()) &&
               std::cmp_less_equal(std::numeric_limits<T>::max(), std::numeric_limits<Target>::max());
    }
}

constexpr unsigned bit(Tag tag) { return 1u << static_cast<int>(tag); }

/* The tags that accept an argument of type T (as passed, before decay). */
template <class T> constexpr unsigned accepted_tags() {
    using D = std::decay_t<T>;
    if constexpr (is_string_like_v<D>) return bit(Tag::Var) | bit(Tag::LVar);
    else if constexpr (std::is_same_v<D, Unescaped>) return bit(Tag::NEVar);
    else if constexpr (fits<D, int>()) return bit(Tag::Int) | bit(Tag::LLInt);
    else if constexpr (fits<D, long long>()) return bit(Tag::LLInt);
    else return 0;
}

/* An argument that the C call passes as an int: one that fits INT. */
template <class T> inline constexpr bool passed_as_int_v = fits<std::decay_t<T>, int>();

/* The tags of a template in order with their byte offsets, read by the
 * library's rule; at most N are kept, all are counted. */
template <std::size_t N> struct Scan {
    std::array<Tag, N> tags{};
    std::array<std::size_t, N> offsets{};
    std::size_t count = 0;
};

template <std::size_t N> constexpr Scan<N> scan(std::string_view text) {
    Scan<N> s;
    for (std::size_t i = 0; i < text.size();) {
        if (auto tag = tag_at(text, i)) {
            if (s.count < N) {
                s.tags[s.count] = *tag;
                s.offsets[s.count] = i;
            }
            ++s.count;
            i += tag_text(*tag).size();
        } else {
            ++i;
        }
    }
    return s;
}

}  // namespace detail

/*
 * Compile-time diagnostics of Template.  Each is deliberately not constexpr:
 * calling one while a template is checked stops the compilation, and the
 * compiler's message names the function, the argument's position (counted
 * from 1) and its type.
 */
namespace template_check {
inline void the_template_has_more_tags_than_arguments() {}
inline void the_template_has_fewer_tags_than_arguments() {}
inline void the_template_text_must_end_in_a_NUL() {}
template <std::size_t Argument, class Type> void VAR_and_LVAR_tags_take_a_string() {}
template <std::size_t Argument, class Type> void INT_tag_takes_an_integer_type_that_fits_int() {}
template <std::size_t Argument, class Type> void LLINT_tag_takes_an_integer_type_that_fits_long_long() {}
template <std::size_t Argument, class Type> void NEVAR_tag_takes_only_dravdb_unescaped_text() {}
}  // namespace template_check

/*
 * BasicTemplate<Args...>: template text checked against the argument types
 * Args, as std::format_string checks a format.  Built implicitly from a
 * compile-time string, it checks there, so that a wrong tag count or a
 * wrong argument type does not compile; built from runtime_template(), it
 * checks when the call runs and throws dravdb::Error.  Use it through the
 * alias Template<Args...> as a parameter only: it refers to its text.
 *
 * Tags and what they take: VAR, LVAR a string (const char*, std::string,
 * std::string_view; a null const char* counts as empty); INT an integer
 * type whose range fits int; LLINT one whose range fits long long; NEVAR
 * only dravdb::unescaped(...).  bool and character types are no integers.
 */
template <class... Args> class BasicTemplate {
    static constexpr std::size_t N = sizeof...(Args);

public:
    template <class S>
        requires std::convertible_to<const S &, std::string_view>
    consteval BasicTemplate(const S &text) : text_(text) {
        // The library reads the text up to its NUL, so that is all there is.
        if (auto nul = text_.find('\0'); nul != std::string_view::npos) text_ = text_.substr(0, nul);
        else if (text_.data()[text_.size()] != '\0')
            template_check::the_template_text_must_end_in_a_NUL();  // pass a string literal
        auto s = detail::scan<N>(text_);
        if (s.count > N) template_check::the_template_has_more_tags_than_arguments();   // one argument per tag
        if (s.count < N) template_check::the_template_has_fewer_tags_than_arguments();  // one argument per tag
        tags_ = s.tags;
        offsets_ = s.offsets;
        [&]<std::size_t... I>(std::index_sequence<I...>) { (check_at_compile_time<I, Args>(tags_[I]), ...); }(
            std::make_index_sequence<N>());
    }

    /* The runtime form: the same checks, reported by dravdb::Error. */
    BasicTemplate(const RuntimeTemplate &text) : text_(text.text()) {
        if (auto nul = text_.find('\0'); nul != std::string_view::npos) text_ = text_.substr(0, nul);
        auto s = detail::scan<N>(text_);
        if (s.count != N)
            throw Error("template has " + std::to_string(s.count) + (s.count == 1 ? " tag" : " tags") + " but " +
                        std::to_string(N) + (N == 1 ? " argument was" : " arguments were") + " given");
        tags_ = s.tags;
        offsets_ = s.offsets;
        [&]<std::size_t... I>(std::index_sequence<I...>) { (check_at_run_time<Args>(I, tags_[I]), ...); }(
            std::make_index_sequence<N>());
    }

    /* The template text, NUL-terminated in its storage. */
    constexpr std::string_view text() const noexcept { return text_; }
    /* The tag that argument i (from 0) fills. */
    constexpr Tag tag(std::size_t i) const noexcept { return tags_[i]; }
    /* The byte offset of that tag in the text. */
    constexpr std::size_t offset(std::size_t i) const noexcept { return offsets_[i]; }

private:
    template <std::size_t I, class T> static constexpr void check_at_compile_time(Tag tag) {
        using Shown = std::remove_reference_t<T>;
        if (detail::accepted_tags<T>() & detail::bit(tag)) return;
        switch (tag) {
        case Tag::Var:
        case Tag::LVar:
            template_check::VAR_and_LVAR_tags_take_a_string<I + 1, Shown>();  // const char*, std::string, std::string_view
            break;
        case Tag::Int:
            template_check::INT_tag_takes_an_integer_type_that_fits_int<I + 1, Shown>();  // cast it, or use LLINT
            break;
        case Tag::LLInt:
            template_check::LLINT_tag_takes_an_integer_type_that_fits_long_long<I + 1, Shown>();
            break;
        case Tag::NEVar:
            template_check::NEVAR_tag_takes_only_dravdb_unescaped_text<I + 1, Shown>();  // dravdb::unescaped("...")
            break;
        }
    }

    template <class T> static void check_at_run_time(std::size_t i, Tag tag) {
        if (detail::accepted_tags<T>() & detail::bit(tag)) return;
        const char *want = "";
        switch (tag) {
        case Tag::Var:
        case Tag::LVar: want = "a string"; break;
        case Tag::Int: want = "an integer type that fits int"; break;
        case Tag::LLInt: want = "an integer type that fits long long"; break;
        case Tag::NEVar: want = "dravdb::unescaped(...) text"; break;
        }
        throw Error("template argument " + std::to_string(i + 1) + " is not " + want + ", as " +
                    std::string(tag_text(tag)) + " needs");
    }

    std::string_view text_;
    std::array<Tag, N> tags_{};
    std::array<std::size_t, N> offsets_{};
};

/* The checked template type of calls taking arguments Args; see BasicTemplate. */
template <class... Args> using Template = BasicTemplate<std::type_identity_t<Args>...>;

namespace detail {

/* One argument converted to the C type its tag reads.  A string_view is
 * copied, since the library needs a NUL. */
template <class T, class = void> struct CArg;

template <class T> struct CArg<T, std::enable_if_t<is_string_like_v<std::decay_t<T>>>> {
    using D = std::decay_t<T>;
    explicit CArg(const T &v) {
        if constexpr (std::is_same_v<D, std::string_view>) {
            copy_.assign(v.data(), v.size());
            p_ = copy_.c_str();
        } else if constexpr (std::is_same_v<D, std::string>) {
            p_ = v.c_str();
        } else {
            p_ = v;
        }
    }
    const char *get() const noexcept { return p_; }
    const char *p_ = nullptr;
    std::string copy_;
};

template <class T> struct CArg<T, std::enable_if_t<std::is_same_v<std::decay_t<T>, Unescaped>>> {
    explicit CArg(const T &v) : p_(v.text().c_str()) {}
    const char *get() const noexcept { return p_; }
    const char *p_;
};

template <class T> struct CArg<T, std::enable_if_t<is_integer_v<std::decay_t<T>>>> {
    // Integers that fit int always travel as int (see expand_c).
    using C = std::conditional_t<passed_as_int_v<T>, int, long long>;
    explicit CArg(const T &v) : v_(static_cast<C>(v)) {}
    C get() const noexcept { return v_; }
    C v_;
};

struct FreeChars {
    void operator()(char *p) const noexcept { std::free(p); }
};

/*
 * The one C call.  Each argument's C type follows from its C++ type, since
 * a C variadic call needs its types fixed where it is written.  An int-sized
 * argument under an LLINT tag is the only case where the two disagree; the
 * text then gets INT in that place, which formats the same value into the
 * same digits, so the expansion is unchanged.
 */
template <class... Args> std::string expand_c(int dbtype, const BasicTemplate<Args...> &tmpl, const Args &...args) {
    std::string_view text = tmpl.text();
    std::string narrowed;
    constexpr bool any_int = (passed_as_int_v<Args> || ... || false);
    if constexpr (any_int) {
        std::size_t i = 0, from = 0;
        auto note = [&]<class T>(std::type_identity<T>) {
            if (passed_as_int_v<T> && tmpl.tag(i) == Tag::LLInt) {
                narrowed.append(text.substr(from, tmpl.offset(i) - from));
                narrowed.append(tag_text(Tag::Int));
                from = tmpl.offset(i) + tag_text(Tag::LLInt).size();
            }
            ++i;
        };
        (note(std::type_identity<Args>{}), ...);
        if (from != 0) {
            narrowed.append(text.substr(from));
            text = narrowed;
        }
    }
    std::unique_ptr<char, FreeChars> out(DRAVDBEscapeStringEX3(dbtype, text.data(), CArg<Args>(args).get()...));
    if (!out) throw Error("template expansion failed: out of memory");
    return std::string(out.get());
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

/* Column lookup shared by Result and Row: one rule for every by-name call,
 * so that a field and its NULL test always mean the same column. */
inline int column_index(DRAVDBResult *res, std::string_view name) noexcept {
    int n = DRAVDBNumFields(res), folded = -1;
    for (int i = 0; i < n; ++i) {
        const char *c = DRAVDBFieldName(res, i);
        if (!c) continue;
        std::string_view cv(c);
        if (cv == name) return i;
        if (folded < 0 && cv.size() == name.size()) {
            bool same = true;
            for (std::size_t k = 0; k < cv.size() && same; ++k) same = ascii_lower(cv[k]) == ascii_lower(name[k]);
            if (same) folded = i;
        }
    }
    return folded;
}

inline std::string trimmed(const char *msg) {
    std::string s = msg && *msg ? msg : "unknown error";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace detail

/* Expands a template for an engine, escaping each value as that engine
 * needs; the SQL text that results. */
template <class... Args> std::string expand(Engine engine, Template<Args...> tmpl, Args &&...args) {
    return detail::expand_c<Args...>(static_cast<int>(engine), tmpl, args...);
}

/* ---- Results ------------------------------------------------------------ */

class Result;

/* One row of a Result, valid while the Result lives.  Field texts are
 * borrowed from it; an SQL NULL reads as "" through operator[] and as no
 * value through get(). */
class Row {
public:
    /* Field by column position; throws Error when out of range. */
    std::string_view operator[](int column) const {
        const char *v = DRAVDBFetchFieldByIndex(res_, row_, column);
        if (!v) throw Error("no column " + std::to_string(column) + " in the result");
        return v;
    }
    /* Field by column name (see Result::column_index); throws Error when
     * there is no such column. */
    std::string_view operator[](const char *name) const { return (*this)[index_of(name)]; }
    std::string_view operator[](const std::string &name) const { return (*this)[index_of(name.c_str())]; }

    /* Whether the field is SQL NULL. */
    bool is_null(int column) const {
        int n = DRAVDBFieldIsNull(res_, row_, column);
        if (n < 0) throw Error("no column " + std::to_string(column) + " in the result");
        return n == 1;
    }
    bool is_null(const char *name) const { return is_null(index_of(name)); }
    bool is_null(const std::string &name) const { return is_null(index_of(name.c_str())); }

    /* The field, or nullopt for SQL NULL. */
    std::optional<std::string_view> get(int column) const {
        if (is_null(column)) return std::nullopt;
        return (*this)[column];
    }
    std::optional<std::string_view> get(const char *name) const { return get(index_of(name)); }
    std::optional<std::string_view> get(const std::string &name) const { return get(index_of(name.c_str())); }

    /* The row's index in its result, from 0. */
    int index() const noexcept { return row_; }
    /* The number of columns. */
    int size() const noexcept { return DRAVDBNumFields(res_); }

private:
    friend class Result;
    Row(DRAVDBResult *res, int row) noexcept : res_(res), row_(row) {}
    int index_of(const char *name) const;

    DRAVDBResult *res_;
    int row_;
};

/* A statement's result, freed with the object.  Move-only.  It stays
 * readable after its Database is closed.  Rows and columns count from 0. */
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
    /* The name of a column; throws Error when out of range. */
    std::string_view column_name(int column) const {
        const char *n = DRAVDBFieldName(res_, column);
        if (!n) throw Error("no column " + std::to_string(column) + " in the result");
        return n;
    }
    /* All column names, in order. */
    std::vector<std::string_view> column_names() const {
        std::vector<std::string_view> names;
        for (int i = 0, n = columns(); i < n; ++i) names.push_back(column_name(i));
        return names;
    }
    /* The first column of exactly that name, else the first whose name
     * matches ignoring ASCII case; -1 for none. */
    int column_index(std::string_view name) const noexcept { return detail::column_index(res_, name); }

    /* A row by index; throws Error when out of range. */
    Row operator[](int row) const {
        if (row < 0 || row >= size()) throw Error("no row " + std::to_string(row) + " in the result");
        return Row(res_, row);
    }
    iterator begin() const noexcept { return iterator(res_, 0); }
    iterator end() const noexcept { return iterator(res_, size()); }

    /* Rows changed by the statement, read when it had run (for SQLite the
     * engine's count of its last INSERT, UPDATE or DELETE). */
    long long affected_rows() const noexcept { return affected_; }

    /* The C result handle, still owned by this object. */
    DRAVDBResult *native_handle() const noexcept { return res_; }
    /* Gives up the C result handle; the caller frees it with DRAVDBFreeResult. */
    DRAVDBResult *release() noexcept { return std::exchange(res_, nullptr); }

private:
    DRAVDBResult *res_ = nullptr;
    long long affected_ = 0;
};

inline int Row::index_of(const char *name) const {
    int i = detail::column_index(res_, name ? name : "");
    if (i < 0) throw Error(std::string("no column named ") + (name ? name : "(null)") + " in the result");
    return i;
}

/* ---- Databases ---------------------------------------------------------- */

/*
 * A connection.  A name beginning with '/' is an SQLite file (which must
 * exist), any other name a PostgreSQL database.  Move-only; closes its
 * connection when destroyed, except for the persistent handle, which the
 * library owns and which this object only views.
 */
class Database {
public:
    /* No connection, as after close(). */
    Database() noexcept = default;
    /* Opens a plain connection; throws Error when the engine refuses (the
     * engine writes the reason to the system log). */
    explicit Database(const std::string &dbname, const Login &login = {})
        : db_(DRAVDBConnect(login.host, login.user, login.password, dbname.c_str())), owned_(true) {
        if (!db_) throw Error("cannot connect to " + shown_name(dbname));
    }

    /* The process-wide persistent connection, opened or reused by the
     * engine; the object does not close it.  Every persistent connect
     * rewrites the one handle that all such objects view. */
    static Database persistent(const std::string &dbname, const Login &login = {}) {
        DRAVDBHandle *h = DRAVDBPConnect(login.host, login.user, login.password, dbname.c_str());
        if (!h) throw Error("cannot connect to " + shown_name(dbname));
        return Database(h, false);
    }

    /* A name that libpq reads as a connection string ('=' or a URI) may
     * carry a password, so messages do not repeat it. */
    static std::string shown_name(const std::string &dbname) {
        bool conninfo = dbname.find('=') != std::string::npos || dbname.find("://") != std::string::npos;
        return conninfo ? std::string("the database of the connection string") : dbname;
    }

    /* Takes a C handle; owned: close it when destroyed. */
    Database(DRAVDBHandle *db, bool owned) noexcept : db_(db), owned_(owned) {}
    Database(Database &&o) noexcept : db_(std::exchange(o.db_, nullptr)), owned_(o.owned_) {}
    Database &operator=(Database &&o) noexcept {
        if (this != &o) {
            if (owned_) DRAVDBClose(db_);
            db_ = std::exchange(o.db_, nullptr);
            owned_ = o.owned_;
        }
        return *this;
    }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() {
        if (owned_) DRAVDBClose(db_);
    }

    /* Closes the connection now, the persistent one too; later calls throw. */
    void close() noexcept { DRAVDBClose(std::exchange(db_, nullptr)); }
    /* Whether the object holds a connection. */
    bool is_open() const noexcept { return db_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }

    /* The engine behind the connection. */
    Engine engine() const { return static_cast<Engine>(DRAVDBDatabaseTypeGet(live())); }
    /* The engine's own connection: sqlite3* or PGconn*. */
    void *native_connection() const { return DRAVDBInternalDBHdlGet(live()); }
    /* The C handle, still owned as before. */
    DRAVDBHandle *native_handle() const noexcept { return db_; }
    /* The engine's text for the last call on the connection. */
    std::string last_error() const { return detail::trimmed(DRAVDBErrorGet(live())); }

    /* Runs one statement (SQLite also runs several) and returns its result;
     * throws Error with the engine's message. */
    Result execute(const char *sql) {
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecute(live(), sql, &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db_, res));
    }
    Result execute(const std::string &sql) { return execute(sql.c_str()); }
    Result execute(std::string_view sql) { return execute(std::string(sql)); }

    /* Runs a query with a row limit (0 or below: none) and an offset
     * (below 0: none) added by the engine; sql must not end in ';'. */
    Result select_limit(const char *sql, int limit, int offset = -1) {
        DRAVDBResult *res = nullptr;
        if (DRAVDBSelectLimit(live(), sql, limit, offset, &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db_, res));
    }
    Result select_limit(const std::string &sql, int limit, int offset = -1) {
        return select_limit(sql.c_str(), limit, offset);
    }

    /* Expands a template with this connection's escaping. */
    template <class... Args> std::string expand(Template<Args...> tmpl, Args &&...args) const {
        return detail::expand_c<Args...>(DRAVDBDatabaseTypeGet(live()), tmpl, args...);
    }
    /* Expands a template and runs the text. */
    template <class... Args> Result execute(Template<Args...> tmpl, Args &&...args) {
        return execute(expand<Args...>(tmpl, std::forward<Args>(args)...));
    }

    /* The plain transaction calls; Transaction wraps them. */
    void begin() {
        if (DRAVDBTransBegin(live()) < 0) fail();
    }
    void commit() {
        if (DRAVDBTransCommit(live()) < 0) fail();
    }
    void rollback() {
        if (DRAVDBTransRollback(live()) < 0) fail();
    }

private:
    DRAVDBHandle *live() const {
        if (!db_) throw Error("the database is closed");
        return db_;
    }
    [[noreturn]] void fail() const { throw Error(last_error()); }

    DRAVDBHandle *db_ = nullptr;
    bool owned_ = false;
};

/* A transaction on a Database, rolled back when destroyed unless committed
 * or rolled back before.  Move-only; it must end before its Database closes
 * (moving the Database is fine). */
class Transaction {
public:
    /* Begins; throws Error when the engine refuses. */
    explicit Transaction(Database &db) : db_(db.native_handle()) { db.begin(); }
    Transaction(Transaction &&o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction &operator=(Transaction &&) = delete;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() {
        if (db_) DRAVDBTransRollback(db_);
    }

    /* Commits; on failure throws Error and stays open, so that the
     * destructor rolls back. */
    void commit() {
        if (DRAVDBTransCommit(handle()) < 0) throw Error(detail::trimmed(DRAVDBErrorGet(db_)));
        db_ = nullptr;
    }
    /* Rolls back now; throws Error when the engine refuses. */
    void rollback() {
        DRAVDBHandle *db = std::exchange(db_, nullptr);
        if (!db) throw Error("the transaction has ended");
        if (DRAVDBTransRollback(db) < 0) throw Error(detail::trimmed(DRAVDBErrorGet(db)));
    }
    /* Whether neither commit() nor rollback() has ended it. */
    bool is_active() const noexcept { return db_ != nullptr; }

private:
    DRAVDBHandle *handle() const {
        if (!db_) throw Error("the transaction has ended");
        return db_;
    }
    DRAVDBHandle *db_;
};

}  // namespace dravdb

#endif /* DRAVDB_HPP */
