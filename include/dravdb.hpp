/*
 * dravdb.hpp: the C++ face of dravdb, header-only, over the C calls of
 * dravdb.h.  It adds ownership (RAII handles), exceptions, typed reads,
 * bound arguments whose number is checked against a literal statement's
 * placeholders when the program is compiled (by the library's own lexer,
 * dravdb_lexer.hpp), and parameter templates whose tags are checked
 * against their arguments likewise.  Every rule of the library (which
 * column a name finds, how a value is written into SQL, what of a
 * connection string may be shown) is the C calls' own.  Exceptions are
 * thrown here, in the caller's code; none passes through the library.
 *
 *     dravdb::Database db("/srv/app.db");
 *     dravdb::Transaction tx(db);
 *     db.query("INSERT INTO member VALUES ($1, $2)", 7, name);
 *     tx.commit();
 *     for (auto row : db.query("SELECT id, name FROM member WHERE id > $1", 0))
 *         std::cout << row.get<std::int64_t>("id") << ' ' << row.get("name").value_or("NULL") << '\n';
 *
 * Requires C++20.  Handles follow the C rules: one thread at a time per
 * connection, and the persistent handle is shared by the whole process.
 */
#ifndef DRAVDB_HPP
#define DRAVDB_HPP

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "dravdb.h"
#include "dravdb_lexer.hpp"

namespace dravdb {

/* The two engines; the values are the C database types. */
enum class Engine : int { sqlite = DRAVDB_SQLITE, pgsql = DRAVDB_PGSQL };

/* Every failure of this API: the engine's message, or what went wrong. */
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /* A failure of a statement on db: the library's reason, with the
     * connection's SQLSTATE and whether a retry of the transaction may
     * succeed. */
    explicit Error(DRAVDBHandle *db);

    /* The SQLSTATE of the failure ("" when it was not a statement's). */
    const std::string &sqlstate() const noexcept { return sqlstate_; }
    /* Running the whole transaction again may succeed (DRAVDBErrorRetryable). */
    bool retryable() const noexcept { return retryable_; }

private:
    std::string sqlstate_;
    bool retryable_ = false;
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

/* The parts joined, for messages.  (Written with append, not operator+ on
 * a literal: GCC 12 reports a false -Wrestrict for that in optimised code,
 * which a program built with -Werror would take from this header.) */
inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (std::string_view p : parts) out.append(p);
    return out;
}

/* The C types that the tags read; other types are chosen by their range. */
template <class T> inline constexpr bool is_string_like_v =
    std::is_same_v<T, const char *> || std::is_same_v<T, char *> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::string_view>;

/* Integers in the arithmetic sense: no bool, no character types (which
 * would insert a code instead of a letter). */
template <class T> inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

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

/* The tags of a template in order, read by the library's rule; at most N
 * are kept, all are counted. */
template <std::size_t N> struct Scan {
    std::array<Tag, N> tags{};
    std::size_t count = 0;
};

template <std::size_t N> constexpr Scan<N> scan(std::string_view text) {
    Scan<N> s;
    for (std::size_t i = 0; i < text.size();) {
        if (auto tag = tag_at(text, i)) {
            if (s.count < N) s.tags[s.count] = *tag;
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
        [&]<std::size_t... I>(std::index_sequence<I...>) { (check_at_compile_time<I, Args>(tags_[I]), ...); }
        (std::make_index_sequence<N>());
    }

    /* The runtime form: the same checks, reported by dravdb::Error; the
     * tags are the library's own reading (DRAVDBTemplateTags). */
    BasicTemplate(const RuntimeTemplate &text) : text_(text.text()) {
        if (auto nul = text_.find('\0'); nul != std::string_view::npos) text_ = text_.substr(0, nul);
        std::array<int, N == 0 ? 1 : N> found{};
        const int count = DRAVDBTemplateTags(text.text().c_str(), found.data(), static_cast<int>(N));
        if (count != static_cast<int>(N))
            throw Error(detail::cat({"template has ", std::to_string(count), count == 1 ? " tag" : " tags", " but ",
                                     std::to_string(N), N == 1 ? " argument was" : " arguments were", " given"}));
        for (std::size_t i = 0; i < N; ++i) tags_[i] = tag_of_index(found[i]);
        [&]<std::size_t... I>(std::index_sequence<I...>) { (check_at_run_time<Args>(I, tags_[I]), ...); }
        (std::make_index_sequence<N>());
    }

    /* The template text, NUL-terminated in its storage. */
    constexpr std::string_view text() const noexcept { return text_; }
    /* The tag that argument i (from 0) fills. */
    constexpr Tag tag(std::size_t i) const noexcept { return tags_[i]; }

private:
    /* The tag whose text is grgDravParamList[index]. */
    static Tag tag_of_index(int index) noexcept {
        const std::string_view text = grgDravParamList[index];
        for (Tag tag : {Tag::Var, Tag::LVar, Tag::Int, Tag::LLInt, Tag::NEVar})
            if (tag_text(tag) == text) return tag;
        return Tag::Var; /* the library has only these five */
    }

    template <std::size_t I, class T> static constexpr void check_at_compile_time(Tag tag) {
        using Shown = std::remove_reference_t<T>;
        if (detail::accepted_tags<T>() & detail::bit(tag)) return;
        switch (tag) {
        case Tag::Var:
        case Tag::LVar:
            template_check::VAR_and_LVAR_tags_take_a_string<I + 1,
                                                            Shown>();  // const char*, std::string, std::string_view
            break;
        case Tag::Int:
            template_check::INT_tag_takes_an_integer_type_that_fits_int<I + 1, Shown>();  // cast it, or use LLINT
            break;
        case Tag::LLInt: template_check::LLINT_tag_takes_an_integer_type_that_fits_long_long<I + 1, Shown>(); break;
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
        throw Error(detail::cat(
            {"template argument ", std::to_string(i + 1), " is not ", want, ", as ", tag_text(tag), " needs"}));
    }

    std::string_view text_;
    std::array<Tag, N> tags_{};
};

/* The checked template type of calls taking arguments Args; see BasicTemplate. */
template <class... Args> using Template = BasicTemplate<std::type_identity_t<Args>...>;

namespace detail {

struct FreeChars {
    void operator()(char *p) const noexcept { std::free(p); }
};
/* A string that the C library allocated. */
using CString = std::unique_ptr<char, FreeChars>;

inline std::string trimmed(const char *msg) {
    std::string s = msg && *msg ? msg : "unknown error";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

/* Text bound for a C call as one NUL-terminated string.  A NUL inside
 * would make the library see only the text before it (and, for SQL, run
 * something else than what was written), so it is refused. */
inline std::string c_text(std::string_view text, const char *what) {
    if (text.find('\0') != std::string_view::npos) throw Error(std::string(what) + " holds a NUL byte");
    return std::string(text);
}

/*
 * The arguments of a checked template as the C array entries read them, in
 * tag order: text for VAR, LVAR and NEVAR, a number for INT and LLINT (the
 * checks made sure that each argument suits its tag).  A string_view is
 * copied, since the library needs a NUL.  The entries point into the
 * arguments and into this object, so it is neither copied nor moved.
 */
template <class... Args> class CValues {
    static constexpr std::size_t N = sizeof...(Args);

public:
    explicit CValues(const Args &...args) {
        std::size_t i = 0;
        (set(i++, args), ...);
    }
    CValues(const CValues &) = delete;
    CValues &operator=(const CValues &) = delete;

    int count() const noexcept { return static_cast<int>(N); }
    const DRAVDBTemplateValue *data() const noexcept { return N ? values_.data() : nullptr; }

private:
    template <class T> void set(std::size_t i, const T &v) {
        using D = std::decay_t<T>;
        DRAVDBTemplateValue &c = values_[i];
        if constexpr (std::is_same_v<D, std::string_view>) {
            copies_[i].assign(v.data(), v.size());
            c.text = copies_[i].c_str();
        } else if constexpr (std::is_same_v<D, std::string>) {
            c.text = v.c_str();
        } else if constexpr (std::is_same_v<D, Unescaped>) {
            c.text = v.text().c_str();
        } else if constexpr (is_string_like_v<D>) {
            c.text = v;  // a null pointer inserts nothing
        } else {
            c.number = static_cast<long long>(v);
        }
    }

    std::array<DRAVDBTemplateValue, N> values_{};
    std::array<std::string, N> copies_;
};

/* Expansion for a connection: escaped for that connection itself, the
 * reason for a failure from the connection. */
template <class... Args> CString expand_for(DRAVDBHandle *db, const BasicTemplate<Args...> &tmpl, const Args &...args) {
    const CValues<Args...> values(args...);
    CString out(DRAVDBExpandTemplate(db, tmpl.text().data(), values.count(), values.data()));
    if (!out) throw Error(db);
    return out;
}

/* Expansion for an engine, without a connection.  The C call gives no
 * reason; with the arguments checked, only memory can run out. */
template <class... Args> CString expand_for(Engine engine, const BasicTemplate<Args...> &tmpl, const Args &...args) {
    const CValues<Args...> values(args...);
    CString out(DRAVDBExpandTemplateEX2(static_cast<int>(engine), tmpl.text().data(), values.count(), values.data()));
    if (!out) throw Error("template expansion failed: out of memory");
    return out;
}

/* Why the calling thread's last connect failed, as the library says it
 * (never with a password); empty when it gives no reason. */
inline std::string connect_reason() {
    const char *why = DRAVDBConnectErrorGet();
    return why && *why ? trimmed(why) : std::string();
}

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

template <class T> inline constexpr bool always_false = false;

template <class T> struct optional_value { using type = void; };
template <class T> struct optional_value<std::optional<T>> { using type = T; };

/* The byte vectors that Row::get<T> fills with a field's bytes. */
template <class T> inline constexpr bool is_byte_vector_v =
    std::is_same_v<T, std::vector<std::byte>> || std::is_same_v<T, std::vector<unsigned char>>;

/* The types that Row::get<T> reads (and std::optional of one). */
template <class T> inline constexpr bool is_field_type_v = is_integer_v<T> || std::is_floating_point_v<T> ||
                                                           std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                                                           std::is_same_v<T, std::string_view> || is_byte_vector_v<T>;

}  // namespace detail

/* Expands a template for an engine, escaping each value as that engine
 * needs (PostgreSQL: as libpq's last connection was set up); the SQL text
 * that results. */
template <class... Args> std::string expand(Engine engine, Template<Args...> tmpl, Args &&...args) {
    return detail::expand_for<Args...>(engine, tmpl, args...).get();
}

/* ---- Statements with bound values ---------------------------------------- */

/* Statement text known only at run time, for query(), prepare() and
 * stream(); see Sql. */
class RuntimeSql {
public:
    explicit RuntimeSql(std::string text) : text_(std::move(text)) {}
    /* The text as given. */
    const std::string &text() const noexcept { return text_; }

private:
    std::string text_;
};

/* Wraps statement text that is not a compile-time constant: the library
 * checks its placeholders and statements when the call runs. */
inline RuntimeSql runtime_sql(std::string text) { return RuntimeSql(std::move(text)); }

/*
 * Compile-time diagnostics of Sql and SqlText, like those of Template: not
 * constexpr, so that calling one while a literal statement is checked
 * stops the compilation, and the compiler's message names the function
 * and, for a count, the placeholders of the text ($1 ... $n: n) and the
 * arguments given.
 */
namespace statement_check {
template <int Placeholders, int Arguments> void the_statement_has_more_placeholders_than_arguments() {}
template <int Placeholders, int Arguments> void the_statement_has_fewer_placeholders_than_arguments() {}
template <int Arguments> void the_statement_has_over_64_placeholders_more_than_arguments() {}
inline void the_text_holds_more_than_one_statement() {}
inline void the_statement_text_holds_a_NUL_byte() {}
inline void the_statement_text_must_end_in_a_NUL() {}
}  // namespace statement_check

namespace detail {

/* Up to how many placeholders past the arguments the diagnostic names the
 * count; template arguments must be constants, so each count is one
 * instantiation. */
inline constexpr int kNamedExcess = 64;

template <int Arguments> constexpr void check_placeholders(int placeholders) {
    using namespace statement_check;
    if (placeholders > Arguments + kNamedExcess)
        the_statement_has_over_64_placeholders_more_than_arguments<Arguments>();
    if (placeholders > Arguments) {
        [&]<int... E>(std::integer_sequence<int, E...>) {
            ((placeholders == Arguments + 1 + E
                  ? the_statement_has_more_placeholders_than_arguments<Arguments + 1 + E, Arguments>()
                  : void()),
             ...);
        }
        (std::make_integer_sequence<int, kNamedExcess>());
    } else if (placeholders < Arguments) {
        [&]<int... P>(std::integer_sequence<int, P...>) {
            ((placeholders == P ? the_statement_has_fewer_placeholders_than_arguments<P, Arguments>() : void()), ...);
        }
        (std::make_integer_sequence<int, Arguments>());
    }
}

/* A literal statement's text: the library reads it up to its NUL, so that
 * must be where it ends. */
template <class S> consteval std::string_view literal_statement(const S &text) {
    const std::string_view view(text);
    if constexpr (std::is_array_v<S>) {
        if (std::extent_v<S> != view.size() + 1) statement_check::the_statement_text_holds_a_NUL_byte();
    }
    if (view.find('\0') != std::string_view::npos) statement_check::the_statement_text_holds_a_NUL_byte();
    else if (view.data()[view.size()] != '\0')
        statement_check::the_statement_text_must_end_in_a_NUL();  // pass a string literal
    return view;
}

/* Run-time text goes to the library as it is, but whole: a NUL inside
 * would make it read less than what was written. */
inline std::string_view runtime_statement(const RuntimeSql &text) {
    if (text.text().find('\0') != std::string::npos) throw Error("the SQL text holds a NUL byte");
    return text.text();
}

}  // namespace detail

/*
 * BasicSql<Arguments>: statement text for a call with that many bound
 * arguments.  Built implicitly from a compile-time string, it is checked
 * while the program compiles, by the scan that the library runs before it
 * sends a text (dravdb_lexer.hpp): the highest placeholder $n must be the
 * number of arguments, and the text one statement.  Built from
 * runtime_sql(), it is checked by the library when the call runs
 * (dravdb::Error with the library's reason).  Use it through the alias
 * Sql<Args...>, as a parameter only: it refers to its text.
 *
 * The check reads the text as PostgreSQL does, with plain '...' literals
 * as standard_conforming_strings = on has them (a backslash is an ordinary
 * byte), as SQLite and PostgreSQL's default do.  So an SQLite CREATE
 * TRIGGER ... BEGIN ...; END counts as more than one statement, and a $1
 * inside SQLite's [name] or `name` as a placeholder: run such text through
 * runtime_sql() or execute_plain().
 */
template <int Arguments> class BasicSql {
public:
    template <class S>
    requires std::convertible_to<const S &, std::string_view>
    consteval BasicSql(const S &text) : text_(detail::literal_statement(text)) {
        const sql::PgScan scan = sql::pg_scan(text_, true);
        if (scan.statements > 1) statement_check::the_text_holds_more_than_one_statement();  // one a call
        detail::check_placeholders<Arguments>(scan.max_param);  // $1 ... $n take n arguments
    }
    /* The run-time form, checked by the library. */
    BasicSql(const RuntimeSql &text) : text_(detail::runtime_statement(text)) {}

    /* The text, NUL-terminated in its storage. */
    constexpr std::string_view text() const noexcept { return text_; }
    constexpr const char *c_str() const noexcept { return text_.data(); }

private:
    std::string_view text_;
};

/* The checked statement type of calls taking arguments Args; see BasicSql. */
template <class... Args> using Sql = BasicSql<static_cast<int>(sizeof...(Args))>;

/*
 * Statement text for Database::prepare: a compile-time string is checked
 * to be one statement while the program compiles (its placeholders are
 * counted when it is prepared, see Statement::param_count); runtime_sql()
 * text is checked by the library.
 */
class SqlText {
public:
    template <class S>
    requires std::convertible_to<const S &, std::string_view>
    consteval SqlText(const S &text) : text_(detail::literal_statement(text)) {
        if (sql::pg_scan(text_, true).statements > 1) statement_check::the_text_holds_more_than_one_statement();
    }
    SqlText(const RuntimeSql &text) : text_(detail::runtime_statement(text)) {}

    constexpr std::string_view text() const noexcept { return text_; }
    constexpr const char *c_str() const noexcept { return text_.data(); }

private:
    std::string_view text_;
};

namespace detail {

template <class T> inline constexpr bool is_byte_v = std::is_same_v<T, std::byte> || std::is_same_v<T, unsigned char>;

/* Containers whose bytes bind as one binary value. */
template <class T> struct is_bytes : std::false_type {};
template <class B, std::size_t E> struct is_bytes<std::span<B, E>>
    : std::bool_constant<is_byte_v<std::remove_const_t<B>>> {};
template <class B, class A> struct is_bytes<std::vector<B, A>> : std::bool_constant<is_byte_v<B>> {};
template <class T> inline constexpr bool is_bytes_v = is_bytes<T>::value;

template <class T> inline constexpr bool is_null_v =
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>;

/* The types that a statement argument may have, once decayed. */
template <class T> constexpr bool is_bindable() {
    if constexpr (is_null_v<T> || is_integer_v<T> || std::is_floating_point_v<T> || std::is_same_v<T, bool> ||
                  is_string_like_v<T> || is_bytes_v<T>) {
        return true;
    } else if constexpr (!std::is_void_v<typename optional_value<T>::type>) {
        return is_bindable<typename optional_value<T>::type>();
    } else {
        return false;
    }
}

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
                      "std::string, std::string_view), bytes (std::span<const std::byte>, std::vector<std::byte>, "
                      "std::vector<unsigned char>), std::optional of one, or nullptr; a character type is no "
                      "integer");
        lengths_[i] = -1;
        if constexpr (is_null_v<T>) {
            values_[i] = nullptr;
        } else if constexpr (!std::is_void_v<typename optional_value<T>::type>) {
            if (v) set<typename optional_value<T>::type>(i, *v);
            else values_[i] = nullptr;
        } else if constexpr (std::is_same_v<T, bool>) {
            values_[i] = v ? "1" : "0";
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

/* ---- Results ------------------------------------------------------------ */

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
     * The field converted to T: an integer type (the whole text a number
     * in T's range), a floating-point type (also nan, inf and infinity in
     * any case, as PostgreSQL and SQLite print them), bool (1 or 0 as
     * SQLite gives it, t or f as PostgreSQL does), std::string,
     * std::string_view (borrowed, as operator[] gives it), or the bytes of
     * the field as std::vector<std::byte> or std::vector<unsigned char>
     * (NULs included; a binary value is its bytes in results of query(),
     * Statement::execute() and stream(), while execute() gives what the
     * engine prints, such as PostgreSQL's \x hex text).  SQL NULL throws,
     * unless T is std::optional of one of these, which then reads as
     * nullopt.  A text that does not convert throws Error naming the column
     * (never the text).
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
            return convert<Value>(field<Value>(column), column, name);
        } else {
            if (is_null(column)) refuse(column, name, "is NULL");
            return convert<T>(field<T>(column), column, name);
        }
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

    template <class T> static T convert(std::string_view text, int column, const ColumnName *name) {
        static_assert(detail::is_field_type_v<T>,
                      "Row::get<T> reads an integer type, a floating-point type, bool, std::string, "
                      "std::string_view, std::vector<std::byte>, std::vector<unsigned char>, or std::optional "
                      "of one");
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
            refuse(column, name, "is not a boolean (1 or 0, t or f)");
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
                refuse(column, name, std::is_floating_point_v<T> ? "is not a number" : "is not an integer");
            if (ec == std::errc::result_out_of_range) refuse(column, name, "is out of range for the type read");
            return value;
        }
    }

    [[noreturn]] static void refuse(int column, const ColumnName *name, const char *why) {
        throw Error(
            detail::cat({"column ", name ? detail::shown_column(name->text()) : std::to_string(column), " ", why}));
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

/* ---- Prepared statements and streams ---------------------------------------- */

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

/* ---- Databases ---------------------------------------------------------- */

/*
 * A connection.  A name beginning with '/' is an SQLite file (which must
 * exist), any other name a PostgreSQL database.  Move-only; closes its
 * connection when destroyed, except for the persistent handle, which the
 * library owns and which this object only views.
 *
 * Statements: query(), prepare() and stream() bind their values apart
 * from the text ($1 ... $n), which is a literal checked at compile time or
 * runtime_sql().  execute() takes a checked template (a string literal,
 * whose tags must match the arguments, or none at all), or
 * runtime_template(); execute_plain() and select_limit() take SQL text as
 * it is, for text made at run time.
 */
class Database {
public:
    /* No connection, as after close(). */
    Database() noexcept = default;
    /* Opens a plain connection; throws Error when the engine refuses (the
     * engine writes the reason to the system log). */
    explicit Database(const std::string &dbname, const Login &login = {})
        : db_(DRAVDBConnect(login.host, login.user, login.password,
                            detail::c_text(dbname, "the database name").c_str())),
          owned_(true) {
        if (!db_) connect_failed(dbname);
    }

    /* The process-wide persistent connection, opened or reused by the
     * engine; the object does not close it.  Every persistent connect
     * rewrites the one handle that all such objects view. */
    static Database persistent(const std::string &dbname, const Login &login = {}) {
        DRAVDBHandle *h =
            DRAVDBPConnect(login.host, login.user, login.password, detail::c_text(dbname, "the database name").c_str());
        if (!h) connect_failed(dbname);
        return Database(h, false);
    }

    /* Opens a plain connection named by a URI (DRAVDBConnectURI: file:
     * for SQLite, postgresql:// or postgres:// for PostgreSQL); throws
     * Error with the library's reason when it cannot. */
    static Database uri(const std::string &uri) {
        DRAVDBHandle *h = DRAVDBConnectURI(detail::c_text(uri, "the URI").c_str());
        if (!h) connect_failed(uri);
        return Database(h, true);
    }

    /* dbname as messages show it: an SQLite path as given, a PostgreSQL
     * name as the library shows it (a connection string without the value
     * of any password in it). */
    static std::string shown_name(const std::string &dbname) {
        detail::CString shown(DRAVDBRedactConnInfo(dbname.c_str(), nullptr));
        return shown ? std::string(shown.get()) : std::string("(the database name)");
    }

    /* Takes a C handle; owned: close it when destroyed. */
    Database(DRAVDBHandle *db, bool owned) noexcept : db_(db), owned_(owned) {}
    Database(Database &&o) noexcept : db_(std::exchange(o.db_, nullptr)), owned_(o.owned_), link_(std::move(o.link_)) {}
    Database &operator=(Database &&o) noexcept {
        if (this != &o) {
            unlink();
            if (owned_) DRAVDBClose(db_);
            db_ = std::exchange(o.db_, nullptr);
            owned_ = o.owned_;
            link_ = std::move(o.link_);
        }
        return *this;
    }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;
    ~Database() {
        unlink();
        if (owned_) DRAVDBClose(db_);
    }

    /* Closes the connection now, the persistent one too; later calls throw. */
    void close() noexcept {
        unlink();
        DRAVDBClose(std::exchange(db_, nullptr));
    }
    /* Whether the object holds a connection. */
    bool is_open() const noexcept { return db_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }

    /* The engine behind the connection. */
    Engine engine() const { return static_cast<Engine>(DRAVDBDatabaseTypeGet(live())); }
    /* The engine's own connection: sqlite3* or PGconn*. */
    void *native_connection() const { return DRAVDBInternalDBHdlGet(live()); }
    /* The C handle, still owned as before. */
    DRAVDBHandle *native_handle() const noexcept { return db_; }
    /* The library's reason for the last call on the connection that failed. */
    std::string last_error() const { return detail::trimmed(DRAVDBErrorGet(live())); }

    /* Expands a checked template and runs it (SQLite runs every statement
     * of the text); the result, or Error with the library's reason.  A
     * string literal without tags takes no arguments. */
    template <class... Args> Result execute(Template<Args...> tmpl, Args &&...args) {
        DRAVDBHandle *db = live();
        return run(db, detail::expand_for<Args...>(db, tmpl, args...).get());
    }
    /*
     * Runs one statement with the arguments bound to $1 ... $n
     * (DRAVDBExecuteParams): nothing an argument holds is read as SQL.
     * For a literal text the number of arguments and the single statement
     * are checked at compile time (see Sql); runtime_sql(text) is checked
     * by the library.  Arguments: integer types and floating-point types
     * (written as the shortest text that reads back as the same value;
     * NaN, Infinity, -Infinity), bool (bound as 1 or 0, which PostgreSQL
     * reads as a boolean and SQLite stores as its integer), text
     * (const char*, std::string, std::string_view; one holding a NUL byte
     * throws), bytes as a binary value (std::span of std::byte or unsigned
     * char, std::vector<std::byte>, std::vector<unsigned char>: SQLite
     * BLOB, PostgreSQL bytea), and SQL NULL: nullptr, std::nullopt, an
     * empty std::optional (a full one binds its value) and a null const
     * char*.  The Result, or Error with the library's reason.
     */
    template <class... Args> Result query(Sql<Args...> sql, const Args &...args) {
        DRAVDBHandle *db = live();
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecuteParams(db, sql.c_str(), bound.count(), bound.values(), bound.lengths(), &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    /* Prepares one statement for any number of executions with new
     * values (DRAVDBPrepare); Error with the library's reason.  The
     * number of arguments is checked when it runs; prepare<Args...>()
     * checks it at compile time. */
    Statement prepare(SqlText sql) { return prepare_text(sql.c_str()); }
    /* Prepares one statement that takes arguments of the types Args, as
     * prepare() does: the placeholders of a literal text are checked
     * against them while the program compiles, e.g.
     *   auto st = db.prepare<int, std::string>("INSERT INTO t VALUES ($1, $2)");
     *   st.execute(7, "seven"); */
    template <class... Args> TypedStatement<Args...> prepare(Sql<Args...> sql) {
        return TypedStatement<Args...>(prepare_text(sql.c_str()));
    }

    /* Runs one statement with the arguments bound, as query() does, and
     * hands out its rows one at a time (DRAVDBExecuteStream). */
    template <class... Args> Stream stream(Sql<Args...> sql, const Args &...args) {
        DRAVDBHandle *db = live();
        std::shared_ptr<detail::Link> l = link();
        const detail::BoundValues<sizeof...(Args)> bound(args...);
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecuteStream(db, sql.c_str(), bound.count(), bound.values(), bound.lengths(), &res) < 0) fail();
        return Stream(res, std::move(l));
    }

    /* Runs SQL text as it is, with nothing expanded: for text made at run
     * time.  A NUL inside throws. */
    Result execute_plain(std::string_view sql) {
        DRAVDBHandle *db = live();
        return run(db, detail::c_text(sql, "the SQL text").c_str());
    }

    /* Runs a query as it is with a row limit (0 or below: none) and an
     * offset (below 0: none) added by the engine; sql must end where a
     * LIMIT clause may follow (not in ';'). */
    Result select_limit(std::string_view sql, int limit, int offset = -1) {
        DRAVDBHandle *db = live();
        DRAVDBResult *res = nullptr;
        if (DRAVDBSelectLimit(db, detail::c_text(sql, "the SQL text").c_str(), limit, offset, &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    /* Expands a checked template with this connection's escaping. */
    template <class... Args> std::string expand(Template<Args...> tmpl, Args &&...args) const {
        return detail::expand_for<Args...>(live(), tmpl, args...).get();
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
    Statement prepare_text(const char *sql) {
        DRAVDBHandle *db = live();
        std::shared_ptr<detail::Link> l = link();
        DRAVDBStatement *st = DRAVDBPrepare(db, sql);
        if (!st) fail();
        return Statement(st, std::move(l));
    }

    DRAVDBHandle *live() const {
        if (!db_) throw Error("the database is closed");
        return db_;
    }
    [[noreturn]] void fail() const { throw Error(live()); }

    /* The link that this object's statements and streams share, made with
     * the first of them. */
    std::shared_ptr<detail::Link> link() {
        if (!link_) link_ = std::make_shared<detail::Link>(detail::Link{db_});
        return link_;
    }
    /* Tells the statements and streams that the connection goes. */
    void unlink() noexcept {
        if (link_) link_->db = nullptr;
        link_.reset();
    }

    Result run(DRAVDBHandle *db, const char *sql) {
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecute(db, sql, &res) < 0) fail();
        return Result(res, DRAVDBAffectedRows(db, res));
    }

    [[noreturn]] static void connect_failed(const std::string &dbname) {
        std::string message = detail::cat({"cannot connect to ", shown_name(dbname)});
        if (std::string why = detail::connect_reason(); !why.empty()) message.append(": ").append(why);
        throw Error(message);
    }

    DRAVDBHandle *db_ = nullptr;
    bool owned_ = false;
    std::shared_ptr<detail::Link> link_;
};

/*
 * A transaction on a Database, rolled back when destroyed while it is still
 * open.  Move-only; it must end before its Database closes (moving the
 * Database is fine).
 */
class Transaction {
public:
    /* Begins; throws Error when the engine refuses. */
    explicit Transaction(Database &db) : db_(db.native_handle()) { db.begin(); }
    Transaction(Transaction &&o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
    Transaction &operator=(Transaction &&) = delete;
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() {
        if (db_ && DRAVDBTransActive(db_) == 1) DRAVDBTransRollback(db_);
    }

    /*
     * Commits; on failure throws Error with the library's reason.  A
     * transaction that the failure ended (on PostgreSQL the server rolls
     * back a transaction that a failed statement aborted) is over; one
     * still open (SQLite keeps it open when END fails) stays active, for
     * a retry or for the destructor's rollback.
     */
    void commit() {
        DRAVDBHandle *db = handle();
        if (DRAVDBTransCommit(db) == 0) {
            db_ = nullptr;
            return;
        }
        Error why(db);
        if (DRAVDBTransActive(db) != 1) db_ = nullptr;
        throw why;
    }
    /* Rolls back now; throws Error when the engine refuses. */
    void rollback() {
        DRAVDBHandle *db = std::exchange(db_, nullptr);
        if (!db) throw Error("the transaction has ended");
        if (DRAVDBTransRollback(db) < 0) throw Error(db);
    }
    /* Whether the transaction may still be open: neither commit() nor
     * rollback() has ended it. */
    bool is_active() const noexcept { return db_ != nullptr; }

private:
    DRAVDBHandle *handle() const {
        if (!db_) throw Error("the transaction has ended");
        return db_;
    }
    DRAVDBHandle *db_;
};

inline Error::Error(DRAVDBHandle *db)
    : std::runtime_error(detail::trimmed(DRAVDBErrorGet(db))), sqlstate_(DRAVDBErrorSQLState(db)),
      retryable_(DRAVDBErrorRetryable(db) == 1) {}

/* ---- Pools -------------------------------------------------------------- */

/*
 * A pool of connections for any number of threads (DRAVDBPool): at most
 * max_connections open, opened on demand, reused, handed back clean (the
 * lease's statements and streams ended, its transaction rolled back; see
 * DRAVDBPoolRelease).  Move-only; destroying it closes the resting
 * connections, and leases still out close theirs when they end.
 */
class Pool {
public:
    /* A connection of the pool for one thread, given back when the lease
     * ends.  Move-only. */
    class Lease {
    public:
        Lease(Lease &&o) noexcept : pool_(std::exchange(o.pool_, nullptr)), db_(std::move(o.db_)) {}
        Lease &operator=(Lease &&) = delete;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        ~Lease() {
            if (pool_) DRAVDBPoolRelease(pool_, db_.native_handle());
        }
        Database &operator*() noexcept { return db_; }
        Database *operator->() noexcept { return &db_; }

    private:
        friend class Pool;
        Lease(DRAVDBPool *pool, DRAVDBHandle *h) noexcept : pool_(pool), db_(h, false) {}
        DRAVDBPool *pool_;
        Database db_; /* a view: the pool owns the connection */
    };

    /* A pool for dbname (a database name, path, connection string or URI);
     * nothing is opened yet.  Throws Error without memory or for
     * max_connections below 1. */
    Pool(const std::string &dbname, int max_connections, const Login &login = {})
        : pool_(DRAVDBPoolCreate(login.host, login.user, login.password,
                                 detail::c_text(dbname, "the database name").c_str(), max_connections)) {
        if (!pool_)
            throw Error(detail::cat({"cannot make a pool of ", std::to_string(max_connections), " connections"}));
    }
    Pool(Pool &&o) noexcept : pool_(std::exchange(o.pool_, nullptr)) {}
    Pool &operator=(Pool &&) = delete;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    ~Pool() { DRAVDBPoolDestroy(pool_); }

    /* A connection within timeout; throws Error with the reason (timeout,
     * or why the connect failed). */
    Lease acquire(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
        DRAVDBHandle *h = DRAVDBPoolAcquire(pool_, static_cast<int>(ms));
        if (!h) throw Error(detail::cat({"no connection from the pool: ", detail::trimmed(DRAVDBConnectErrorGet())}));
        return Lease(pool_, h);
    }

    /*
     * Runs fn(Database &) in a transaction on a leased connection and
     * commits; returns what fn returns.  When fn or the commit fails with a
     * retryable error (a serialization failure, a deadlock, a busy SQLite
     * file, a connection lost before the commit was sent), the whole
     * transaction runs again, on a fresh lease, up to `retries` more times;
     * any other failure, and the last retryable one, is thrown.  fn must be
     * safe to run more than once.
     */
    template <class F> auto transaction(F &&fn, int retries = 3) -> std::invoke_result_t<F &, Database &> {
        for (int attempt = 0;; ++attempt) {
            try {
                Lease lease = acquire();
                Transaction tx(*lease);
                if constexpr (std::is_void_v<std::invoke_result_t<F &, Database &>>) {
                    fn(*lease);
                    tx.commit();
                    return;
                } else {
                    auto result = fn(*lease);
                    tx.commit();
                    return result;
                }
            } catch (const Error &e) {
                if (!e.retryable() || attempt >= retries) throw;
            }
        }
    }

    /* The C pool, still owned by this object. */
    DRAVDBPool *native_handle() const noexcept { return pool_; }

private:
    DRAVDBPool *pool_;
};

/* ==== Bulk loads: BulkLoad ================================================ */

/*
 * A bulk load into a table (DRAVDBBulkBegin): rows go in one at a time and
 * load all or none.  end() loads them and returns their count; a load that
 * has not ended when the object goes, or whose row was refused, loads
 * nothing (DRAVDBBulkAbort).  Failures throw Error with the library's
 * reason.  Move-only; it must end before its Database closes.
 *
 *     dravdb::BulkLoad load(db, "member", std::vector<std::string>{"id", "name"});
 *     load.row(std::vector<const char *>{"7", "Ann"});
 *     load.end();
 */
class BulkLoad {
public:
    /* Begins a load of the named columns of table (each quoted as an
     * identifier); throws Error when the engine refuses. */
    BulkLoad(Database &db, const std::string &table, std::span<const std::string> columns) : db_(db.native_handle()) {
        if (!db_) throw Error("the database is closed");
        if (columns.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw Error("a bulk load of more columns than a table can have");
        std::vector<std::string> names;
        std::vector<const char *> pointers;
        for (const std::string &c : columns) names.push_back(detail::c_text(c, "a column name"));
        for (const std::string &n : names) pointers.push_back(n.c_str());
        columns_ = static_cast<int>(columns.size());
        bulk_ = DRAVDBBulkBegin(db_, detail::c_text(table, "the table name").c_str(), columns_, pointers.data());
        if (!bulk_) throw Error(db_);
    }
    BulkLoad(BulkLoad &&o) noexcept : db_(o.db_), bulk_(std::exchange(o.bulk_, nullptr)), columns_(o.columns_) {}
    BulkLoad &operator=(BulkLoad &&) = delete;
    BulkLoad(const BulkLoad &) = delete;
    BulkLoad &operator=(const BulkLoad &) = delete;
    ~BulkLoad() { DRAVDBBulkAbort(bulk_); }

    /* Adds a row: one value per column, as DRAVDBBulkRow takes them (null
     * for SQL NULL; with lengths, those of 0 bytes and up bind as binary,
     * -1 as text).  A refused row ends the load: it throws, and so does
     * every later call. */
    void row(std::span<const char *const> values, std::span<const int> lengths = {}) {
        if (values.size() != static_cast<std::size_t>(columns_) ||
            (!lengths.empty() && lengths.size() != values.size()))
            throw Error(detail::cat({"a bulk row takes ", std::to_string(columns_), " values"}));
        if (DRAVDBBulkRow(live(), values.data(), lengths.empty() ? nullptr : lengths.data()) < 0) throw Error(db_);
    }

    /* Loads the rows; their count, or Error when nothing was loaded.  The
     * load is over either way. */
    long long end() {
        DRAVDBBulk *bulk = live();
        bulk_ = nullptr;
        const long long n = DRAVDBBulkEnd(bulk);
        if (n < 0) throw Error(db_);
        return n;
    }

    /* The C load, still owned by this object (null once it has ended). */
    DRAVDBBulk *native_handle() const noexcept { return bulk_; }

private:
    DRAVDBBulk *live() const {
        if (!bulk_) throw Error("the bulk load has ended");
        return bulk_;
    }

    DRAVDBHandle *db_;
    DRAVDBBulk *bulk_ = nullptr;
    int columns_ = 0;
};

/* ==== End of bulk loads ================================================== */

}  // namespace dravdb

#endif /* DRAVDB_HPP */
