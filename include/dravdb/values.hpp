/* SPDX-License-Identifier: MIT */
/*
 * dravdb/values.hpp: what a field holds beyond text and numbers.
 * ValueType is a column's type as DRAVDBFieldType tells it; Numeric an
 * exact decimal, kept as the engine's text; Timestamp the instant that
 * Row::get reads a TIMESTAMP or TIMESTAMPTZ as.  The readers of the ISO
 * texts of dates and timestamps and of PostgreSQL's array texts are
 * detail: Row::get<T> is how a program uses them.
 */
#ifndef DRAVDB_VALUES_HPP
#define DRAVDB_VALUES_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dravdb.h"
#include "dravdb/error.hpp"

namespace dravdb {

/* The type of a column's values (DRAVDBFieldType; see dravdb.h for what
 * each engine gives). */
enum class ValueType : int {
    null = DRAVDB_VALUE_NULL,
    integer = DRAVDB_VALUE_INTEGER,
    real = DRAVDB_VALUE_REAL,
    numeric = DRAVDB_VALUE_NUMERIC,
    text = DRAVDB_VALUE_TEXT,
    blob = DRAVDB_VALUE_BLOB,
    boolean = DRAVDB_VALUE_BOOLEAN,
    date = DRAVDB_VALUE_DATE,
    time = DRAVDB_VALUE_TIME,
    timestamp = DRAVDB_VALUE_TIMESTAMP,
    timestamptz = DRAVDB_VALUE_TIMESTAMPTZ,
    interval = DRAVDB_VALUE_INTERVAL,
    json = DRAVDB_VALUE_JSON,
    uuid = DRAVDB_VALUE_UUID,
    array = DRAVDB_VALUE_ARRAY,
    other = DRAVDB_VALUE_OTHER,
};

/* An instant as Row::get reads a TIMESTAMP or TIMESTAMPTZ: UTC, to the
 * microsecond. */
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

namespace detail {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool equal_ignoring_case(std::string_view a, std::string_view lower) noexcept {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

/* A decimal number as the engines print one: an optional sign, digits
 * with an optional fraction (or only a fraction), an optional exponent;
 * or NaN, Infinity, -Infinity (PostgreSQL's numeric). */
constexpr bool is_decimal(std::string_view t) noexcept {
    if (t == "NaN" || t == "Infinity" || t == "-Infinity") return true;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        std::size_t exponent = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == t.size();
}

}  // namespace detail

/*
 * An exact decimal, kept as the text the engine gives: PostgreSQL's
 * numeric keeps its scale (3.70 reads "3.70"); SQLite has no decimal
 * storage class and keeps a NUMERIC column's value as an integer or a
 * REAL, whose text it reads (3.70 was stored as 3.7).  As an argument it
 * binds as its text.  Compared by text: 3.70 and 3.7 differ.
 */
class Numeric {
public:
    /* Zero. */
    Numeric() : text_("0") {}
    /* A decimal number written as the engines print one; anything else
     * throws Error. */
    explicit Numeric(std::string text) : text_(std::move(text)) {
        if (!detail::is_decimal(text_)) throw Error("a Numeric is a decimal number, as -12.50 or 1e-3");
    }

    const std::string &text() const noexcept { return text_; }

    friend bool operator==(const Numeric &, const Numeric &) = default;

private:
    std::string text_;
};

namespace detail {

/* A reader over a field's text for the forms below; every read either
 * succeeds and moves on, or fails and leaves the reader where it was. */
class TextReader {
public:
    explicit constexpr TextReader(std::string_view text) noexcept : t_(text) {}
    constexpr bool done() const noexcept { return i_ == t_.size(); }
    constexpr bool peek(char c) const noexcept { return i_ < t_.size() && t_[i_] == c; }
    constexpr bool take(char c) noexcept {
        if (!peek(c)) return false;
        ++i_;
        return true;
    }
    constexpr bool take(std::string_view word) noexcept {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    /* Whether the text goes on with word here. */
    constexpr bool at(std::string_view word) const noexcept { return t_.substr(i_, word.size()) == word; }
    /* From least to most digits (as many as there are), as a number;
     * count, when not null, gets how many were read. */
    constexpr bool digits(std::size_t least, std::size_t most, long long *out, std::size_t *count = nullptr) noexcept {
        std::size_t k = 0;
        long long v = 0;
        while (k < most && i_ + k < t_.size() && is_digit(t_[i_ + k])) v = v * 10 + (t_[i_ + k++] - '0');
        if (k < least) return false;
        i_ += k;
        *out = v;
        if (count) *count = k;
        return true;
    }
    /* Exactly n digits. */
    constexpr bool number(std::size_t n, long long *out) noexcept { return digits(n, n, out); }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

/* YYYY-MM-DD, the year of four digits or more (PostgreSQL writes more after
 * 9999; std::chrono's years end at 32767); false for anything else or a
 * day that does not exist. */
constexpr bool read_ymd(TextReader &s, std::chrono::year_month_day *out) noexcept {
    long long y = 0, m = 0, d = 0;
    if (!s.digits(4, 6, &y) || !s.take('-') || !s.number(2, &m) || !s.take('-') || !s.number(2, &d)) return false;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                           std::chrono::month(static_cast<unsigned>(m)),
                                           std::chrono::day(static_cast<unsigned>(d))};
    if (!date.ok()) return false;
    *out = date;
    return true;
}

/* PostgreSQL writes a year before year 1 as the year followed by " BC":
 * 1 BC is year 0. */
inline bool take_bc(TextReader &s, std::chrono::year_month_day *date) {
    if (!s.take(" BC")) return true;
    *date =
        std::chrono::year_month_day{std::chrono::year(1 - static_cast<int>(date->year())), date->month(), date->day()};
    return date->ok();
}

/* A DATE's ISO text: YYYY-MM-DD, then " BC" for a year before year 1. */
inline std::optional<std::chrono::sys_days> read_date(std::string_view text) {
    TextReader s(text);
    std::chrono::year_month_day date{};
    if (!read_ymd(s, &date) || !take_bc(s, &date) || !s.done()) return std::nullopt;
    return std::chrono::sys_days(date);
}

/*
 * A TIMESTAMP's or TIMESTAMPTZ's ISO text as an instant in UTC:
 * YYYY-MM-DD, then (after a blank or a T) HH:MM:SS with up to six digits
 * of fraction, then a zone: Z, or an offset of hours (+05, -08), hours
 * and minutes (+05:30) or hours, minutes and seconds, as PostgreSQL
 * writes one (none: the time is UTC), then " BC" for a year before year
 * 1.  A date alone is its midnight.
 */
inline std::optional<Timestamp> read_timestamp(std::string_view text) {
    using namespace std::chrono;
    TextReader s(text);
    year_month_day date{};
    if (!read_ymd(s, &date)) return std::nullopt;
    microseconds time{0};
    if (!s.at(" BC") && (s.take(' ') || s.take('T'))) {
        long long h = 0, m = 0, sec = 0;
        if (!s.number(2, &h) || !s.take(':') || !s.number(2, &m) || !s.take(':') || !s.number(2, &sec) || h > 23 ||
            m > 59 || sec > 59)
            return std::nullopt;
        time = hours(h) + minutes(m) + seconds(sec);
        if (s.take('.')) {
            /* A seventh digit is finer than the type holds: the text then
             * does not end where it should. */
            constexpr long long kUnit[] = {0, 100000, 10000, 1000, 100, 10, 1};
            long long f = 0;
            std::size_t n = 0;
            if (!s.digits(1, 6, &f, &n)) return std::nullopt;
            time += microseconds(f * kUnit[n]);
        }
        if (s.take('Z')) {
        } else if (s.peek('+') || s.peek('-')) {
            const bool east = s.take('+');
            if (!east) s.take('-');
            long long oh = 0, om = 0, os = 0;
            if (!s.number(2, &oh) || oh > 15) return std::nullopt;
            if (s.take(':') && (!s.number(2, &om) || om > 59 || (s.take(':') && (!s.number(2, &os) || os > 59))))
                return std::nullopt;
            const microseconds offset = hours(oh) + minutes(om) + seconds(os);
            time += east ? -offset : offset;
        }
    }
    if (!take_bc(s, &date) || !s.done()) return std::nullopt;
    return Timestamp(sys_days(date)) + time;
}

/*
 * The elements of a one-dimensional PostgreSQL array's text, {a,b,...}
 * as the server writes it: each element handed to each(element, null) in
 * order, unquoted and with its backslash escapes undone (in scratch, when
 * it has any); an unquoted NULL, in any letter case, is SQL NULL.  false
 * for any other text (an array of more dimensions, or one with bounds of
 * its own, [2:3]={...}).
 */
template <class Each> bool read_array(std::string_view text, std::string &scratch, Each each) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    const std::string_view body = text.substr(1, text.size() - 2);
    if (body.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) return true;
    std::size_t i = 0;
    for (;;) {
        while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
        if (i == body.size() || body[i] == '{') return false;
        std::string_view element;
        bool quoted = false;
        if (body[i] == '"') {
            quoted = true;
            ++i;
            scratch.clear();
            bool escaped = false;
            const std::size_t start = i;
            for (; i < body.size() && body[i] != '"'; ++i) {
                if (body[i] == '\\') {
                    if (!escaped) scratch.assign(body.substr(start, i - start));
                    escaped = true;
                    if (++i == body.size()) return false;
                    scratch.push_back(body[i]);
                } else if (escaped) {
                    scratch.push_back(body[i]);
                }
            }
            if (i == body.size()) return false;
            element = escaped ? std::string_view(scratch) : body.substr(start, i - start);
            ++i;
            while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
        } else {
            const std::size_t start = i;
            while (i < body.size() && body[i] != ',' && body[i] != '"' && body[i] != '\\' && body[i] != '{' &&
                   body[i] != '}')
                ++i;
            if (i < body.size() && body[i] != ',') return false; /* escapes and quotes inside: not the server's text */
            element = body.substr(start, i - start);
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
            if (element.empty()) return false;
        }
        each(element, !quoted && equal_ignoring_case(element, "null"));
        if (i == body.size()) return true;
        if (body[i] != ',') return false;
        ++i;
    }
}

}  // namespace detail

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_VALUES_HPP */
