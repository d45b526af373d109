/* SPDX-License-Identifier: MIT */
/*
 * dravdb/checks.hpp: text checked against its arguments while the program
 * compiles.  A parameter template (Template<Args...>) has its tags checked
 * against the types of its arguments; a statement (Sql<Args...>, SqlText)
 * has its placeholders and statements counted by the library's own lexer
 * (dravdb_lexer.hpp).  Text known only at run time is marked with
 * runtime_template() or runtime_sql() and checked when the call runs.  A
 * failed check at compile time calls a function whose name says what is
 * wrong (template_check::..., statement_check::...).
 */
#ifndef DRAVDB_CHECKS_HPP
#define DRAVDB_CHECKS_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <array>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dravdb.h"
#include "dravdb_lexer.hpp"
#include "dravdb/error.hpp"
#include "dravdb/traits.hpp"

namespace dravdb {

/* ---- Parameter templates ---------------------------------------------- */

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

/* ---- Statement text ---------------------------------------------------- */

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

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_CHECKS_HPP */
