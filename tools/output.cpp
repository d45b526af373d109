/* SPDX-License-Identifier: MIT */
/*
 * Standard output and the printer of the dravdb command.  Values are
 * written as the rows are read: CSV and JSON rows at once, table rows in
 * batches of kTableBatch, each aligned on its own widths, so that a result
 * of any size prints in bounded memory, as psql does with FETCH_COUNT.
 * The table shows each value in a form that cannot move the cursor, and
 * numbers right-aligned; CSV writes the exact values; JSON the exact
 * values too, each as the JSON value it is by the column's type.
 */
#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "errors.hpp"
#include "input.hpp"
#include "width.hpp"

namespace cli {
namespace {

/* Output that does not arrive (a full disk, a broken pipe whose signal is
 * ignored) fails the run like an engine error: every write, every flush
 * and the final close are checked. */
[[noreturn]] void output_failed(int err) {
    throw RunError{std::string("standard output: ") + std::strerror(err ? err : EIO)};
}

}  // namespace

void write_out(std::string_view s) {
    if (s.empty()) return;
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size()) output_failed(errno);
}

void flush_out() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) output_failed(errno);
}

/* A file system may report a failed write only when the file is closed. */
void close_out() {
    flush_out();
    errno = 0;
    if (std::fclose(stdout) != 0) output_failed(errno);
}

namespace {

/* The length of the UTF-8 sequence at s[i] when it is a valid one (RFC
 * 3629: shortest form, no surrogates, at most U+10FFFF), else 0. */
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    auto tail = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
    const unsigned c = byte(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
    if (c == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return tail(1) && tail(2) ? 3 : 0;
    if (c == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
    if (c == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
    return 0;
}

void append_hex(std::string &out, const char *form, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, form, value);
    out += buf;
}

}  // namespace

/*
 * The one escaping of everything the command shows a person that came from
 * its input, a file name, the database or the server: values, column names
 * and messages, on standard output and standard error alike.  In the spirit
 * of psql's aligned format, no text may move the cursor, colour the
 * terminal or break a row or a message.  Line feed, carriage return and tab
 * show as \n \r \t, the other C0 controls and DEL as \xHH, the C1
 * controls (U+0080 to U+009F) as \u00HH, and each byte that is not part of
 * valid UTF-8 as \xHH.  A backslash stays as it is: the text is for
 * reading, --csv and --json give the exact values.  Returns s itself when
 * it needs nothing, else the shown form in buf.
 */
std::string_view shown(std::string_view s, std::string &buf) {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7F) ++i;
    if (i == s.size()) return s;
    buf.assign(s.substr(0, i));
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = utf8_length(s, i);
        if (len == 1 && c >= 0x20 && c != 0x7F) {
            buf += static_cast<char>(c);
        } else if (len <= 1) {
            switch (c) {
            case '\n': buf += "\\n"; break;
            case '\r': buf += "\\r"; break;
            case '\t': buf += "\\t"; break;
            default: append_hex(buf, "\\x%02x", c);
            }
        } else if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            append_hex(buf, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
        } else {
            buf.append(s.substr(i, len));
        }
        i += len ? len : 1;
    }
    return buf;
}

namespace {

/* Display width in terminal columns, the same in every locale. */
std::size_t width(std::string_view s) { return display_width(s); }

/* The columns whose values are numbers, which the table right-aligns and
 * JSON may write as numbers. */
bool numeric_type(int type) {
    return type == DRAVDB_VALUE_INTEGER || type == DRAVDB_VALUE_REAL || type == DRAVDB_VALUE_NUMERIC;
}

void csv_field(std::string &out, std::string_view s, bool null) {
    if (null) return;
    if (!s.empty() && s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

/* A JSON string is UTF-8: each byte that is not part of valid UTF-8
 * becomes U+FFFD (written \ufffd), so that every parser reads the output;
 * valid text, 4-byte sequences included, passes unchanged. */
void json_string(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (const std::size_t len = utf8_length(s, i); len != 1) {
            if (len == 0) {
                out += "\\ufffd";
            } else {
                out.append(s.substr(i, len));
                i += len - 1;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

/* A decimal as JSON writes a number and as PostgreSQL prints a numeric:
 * an optional '-', digits without a needless leading zero, an optional
 * fraction, no exponent. */
bool plain_decimal(std::string_view s) {
    std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    const std::size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first || (s[first] == '0' && i - first > 1)) return false;
    if (i < s.size() && s[i] == '.') {
        const std::size_t point = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == point) return false;
    }
    return i == s.size();
}

template <class Number> void append_number(std::string &out, Number n) {
    char buf[32];  // the longest double, -2.2250738585072014e-308, is 24
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

/*
 * Writes text, a field of a column of numbers, as the JSON number it is,
 * or returns false when it is none (the caller writes it as a string).
 * The library tells a column's type, not a value's storage class, so each
 * text is read strictly: an SQLite column may hold a text, and an
 * expression's column takes the type of its first row.  An integer is
 * written as its digits.  Any other number is written in the shortest
 * text that reads back as the engine's own double (DRAVDBFetchFieldDouble,
 * all the digits of an SQLite REAL where its text has 15); NaN and the
 * infinities are no JSON numbers.  An exact decimal (PostgreSQL's numeric,
 * 3.70) keeps its text, which a double cannot: the plain decimal that
 * reads as the engine's double, or lies beyond a double's range, is the
 * engine's text, not a rounding of it.
 */
bool json_number(std::string &out, std::string_view text, int type, const Rows &rows, int column) {
    const char *begin = text.data(), *end = begin + text.size();
    long long whole = 0;
    // -0 is a negative zero (PostgreSQL prints a float8 so), which an
    // integer would lose.
    if (auto [stop, ec] = std::from_chars(begin, end, whole);
        ec == std::errc() && stop == end && (whole != 0 || text[0] != '-')) {
        append_number(out, whole);
        return true;
    }
    double parsed = 0;
    const auto [stop, ec] = std::from_chars(begin, end, parsed);
    if (stop != end || ec == std::errc::invalid_argument) return false;
    const std::optional<double> engine = rows.real(column);
    if (type == DRAVDB_VALUE_NUMERIC && plain_decimal(text) &&
        (ec == std::errc::result_out_of_range || (engine && *engine == parsed))) {
        out += text;
        return true;
    }
    if (ec != std::errc()) return false;
    const double value = engine ? *engine : parsed;
    if (!std::isfinite(value)) return false;
    append_number(out, value);
    return true;
}

/* Bytes as the hex text that PostgreSQL prints for a bytea, "\x0aff". */
void json_hex(std::string &out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\"\\\\x";
    for (const char b : bytes) {
        const auto c = static_cast<unsigned char>(b);
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    out += '"';
}

/*
 * A field as JSON: a number of a column of numbers when it is one (see
 * json_number), true or false for a boolean column's 1 or t, 0 or f, the
 * hex text of a binary value read as its bytes, else a string; a binary
 * value that the engine printed is that text already.
 */
void json_value(std::string &out, std::string_view text, int type, const Rows &rows, int column) {
    if (numeric_type(type) && json_number(out, text, type, rows, column)) return;
    if (type == DRAVDB_VALUE_BOOLEAN) {
        if (text == "t" || text == "1") {
            out += "true";
            return;
        }
        if (text == "f" || text == "0") {
            out += "false";
            return;
        }
    }
    if (type == DRAVDB_VALUE_BLOB && rows.binary() == Binary::bytes) json_hex(out, text);
    else json_string(out, text);
}

/* Rows of the table held before they are printed: the widths of a batch
 * are those of its own rows, so that a result of any size is printed in
 * bounded memory, as psql does with FETCH_COUNT. */
constexpr std::size_t kTableBatch = 1000;

/* Output is handed to stdio in pieces of about this size. */
constexpr std::size_t kOutputChunk = 64 * 1024;

}  // namespace

void Printer::print(Rows &rows, const std::string &word) {
    const int ncol = rows.columns();
    const bool shows = ncol > 0 || is_query(word) || (o_.format == Format::Table && changes_rows(word) && !o_.quiet);
    if (!shows) {
        rows.skip();
        return;
    }
    const bool printed_before = any_;
    try {
        if (o_.format == Format::Json) {
            json(rows, ncol);
        } else {
            if (any_ && (o_.format == Format::Table || ncol > 0)) out_ += '\n';
            if (o_.format == Format::Table) table(rows, ncol, word);
            else csv(rows, ncol);
        }
    } catch (...) {
        // What was read is printed as far as it goes; the failure is what
        // gets reported.
        try {
            emit_batch();
            write_out(out_);
            flush_out();
        } catch (const RunError &) {
        }
        out_.clear();
        throw;
    }
    any_ = printed_before || !out_.empty() || wrote_;
    wrote_ = false;
    write_out(out_);
    out_.clear();
    flush_out();
}

/* Hands the output so far to stdio once it has grown. */
void Printer::spill() {
    if (out_.size() < kOutputChunk) return;
    write_out(out_);
    out_.clear();
    wrote_ = true;
}

void Printer::table(Rows &rows, int ncol, const std::string &word) {
    if (ncol == 0) {
        // A statement without columns: a query that gave none, or a
        // command whose count of changed rows is shown.
        rows.skip();
        if (is_query(word)) {
            out_ += "(0 rows)\n";
        } else {
            const long long n = rows.affected();
            // Appended piece by piece: GCC 12 warns falsely (-Wrestrict)
            // about operator+ on a literal in optimised builds.
            out_ += '(';
            out_ += std::to_string(n);
            out_ += n == 1 ? " row affected)\n" : " rows affected)\n";
        }
        return;
    }
    ncol_ = static_cast<std::size_t>(ncol);
    header_.assign(ncol_, std::string());
    right_.assign(ncol_, false);
    for (std::size_t c = 0; c < ncol_; ++c) {
        header_[c] = shown(rows.column_name(static_cast<int>(c)), buf_);
        right_[c] = numeric_type(rows.column_type(static_cast<int>(c)));
    }
    header_done_ = false;
    rows_ = 0;
    long long n = 0;
    for (; rows.next(); ++n) {
        // Room for a batch grows with its rows: a short result of many
        // columns needs no more.
        if (cells_.size() < (rows_ + 1) * ncol_) cells_.resize((rows_ + 1) * ncol_);
        std::string *cells = &cells_[rows_ * ncol_];
        for (std::size_t c = 0; c < ncol_; ++c) {
            const auto v = rows.field(static_cast<int>(c));
            cells[c].assign(shown(v ? *v : std::string_view(o_.null_text), buf_));
        }
        if (++rows_ == kTableBatch) emit_batch();
    }
    emit_batch();
    ncol_ = 0;
    out_ += '(';
    out_ += std::to_string(n);
    out_ += n == 1 ? " row)\n" : " rows)\n";
}

/* Prints the rows held, aligned on their widths and the header's, after
 * the header when it has not been printed yet.  As psql does, a name is
 * centred over its column and the numbers are right-aligned, the rest
 * left-aligned; no line ends in blanks. */
void Printer::emit_batch() {
    if (ncol_ == 0 || (header_done_ && rows_ == 0)) return;
    widths_.assign(ncol_, 0);
    for (std::size_t c = 0; c < ncol_; ++c) widths_[c] = width(header_[c]);
    for (std::size_t r = 0; r < rows_; ++r)
        for (std::size_t c = 0; c < ncol_; ++c) widths_[c] = std::max(widths_[c], width(cells_[r * ncol_ + c]));
    auto line = [&](const std::string *cells, bool header) {
        for (std::size_t c = 0; c < ncol_; ++c) {
            out_ += c ? " | " : " ";
            const std::size_t room = widths_[c] - std::min(widths_[c], width(cells[c]));
            const std::size_t before = header ? room / 2 : right_[c] ? room : 0;
            out_.append(before, ' ');
            out_ += cells[c];
            if (c + 1 < ncol_) out_.append(room - before, ' ');
        }
        out_ += '\n';
    };
    if (!header_done_) {
        line(header_.data(), true);
        for (std::size_t c = 0; c < ncol_; ++c) {
            out_ += c ? "-+-" : "-";
            out_.append(widths_[c], '-');
        }
        out_ += "-\n";
        header_done_ = true;
    }
    for (std::size_t r = 0; r < rows_; ++r) line(&cells_[r * ncol_], false);
    rows_ = 0;
    spill();
}

void Printer::csv(Rows &rows, int ncol) {
    if (ncol == 0) {
        rows.skip();
        return;
    }
    for (int c = 0; c < ncol; ++c) {
        if (c) out_ += ',';
        csv_field(out_, rows.column_name(c), false);
    }
    out_ += '\n';
    while (rows.next()) {
        for (int c = 0; c < ncol; ++c) {
            if (c) out_ += ',';
            const auto v = rows.field(c);
            csv_field(out_, v ? *v : std::string_view(), !v);
        }
        out_ += '\n';
        spill();
    }
}

void Printer::json(Rows &rows, int ncol) {
    // The names as JSON once, with the ": " that follows each, and the
    // columns' types.
    names_.assign(static_cast<std::size_t>(ncol), std::string());
    types_.assign(static_cast<std::size_t>(ncol), 0);
    for (int c = 0; c < ncol; ++c) {
        json_string(names_[c], rows.column_name(c));
        names_[c] += ": ";
        types_[c] = rows.column_type(c);
    }
    long long n = 0;
    for (; rows.next(); ++n) {
        out_ += n ? ",\n  {" : "[\n  {";
        for (int c = 0; c < ncol; ++c) {
            if (c) out_ += ", ";
            out_ += names_[c];
            if (const auto v = rows.field(c)) json_value(out_, *v, types_[c], rows, c);
            else out_ += "null";
        }
        out_ += '}';
        spill();
    }
    out_ += n ? "\n]\n" : "[]\n";
}

}  // namespace cli
