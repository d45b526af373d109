/* SPDX-License-Identifier: MIT */
/*
 * Escaping rules that both engines share, written once: the LIKE-pattern
 * escape of an already literal-escaped value, the split of a quoted
 * condition around its literal, and the joining of LIMIT/OFFSET clauses to
 * a statement.  The engines supply what differs (how many backslashes a
 * wildcard needs, how characters are delimited, how a literal is escaped)
 * and write their own log lines, which name the engine's source file.
 */
#ifndef DRAVDB_COMMON_ESCAPING_H
#define DRAVDB_COMMON_ESCAPING_H

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace dravdb {

/* Byte strings whose every byte is a character (SQLite's UTF-8 never has
 * an ASCII byte inside a character). */
struct ByteChars {
    std::size_t operator()(const char *) const noexcept { return 1; }
};

/* The room that like_escape() needs for in, terminator included; the
 * input's length in bytes goes to *bytes. */
template <class CharLen>
std::size_t like_room(const char *in, std::size_t wildcard_escapes, const CharLen &char_len, std::size_t *bytes) {
    std::size_t needed = 1, n = 0;
    for (const char *p = in; *p;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c & 0x80) {
            const std::size_t k = std::max<std::size_t>(char_len(p), 1);
            for (std::size_t i = 0; i < k && *p; ++i, ++p, ++n) ++needed;
            continue;
        }
        needed += c == '\\' ? 2 : (c == '%' || c == '_') ? wildcard_escapes + 1 : 1;
        ++n;
        ++p;
    }
    *bytes = n;
    return needed;
}

/*
 * Escapes in, a value already escaped for its string literal, for use
 * inside a LIKE pattern whose escape character is the backslash: every
 * backslash doubled, `wildcard_escapes` backslashes before each % and _.
 * Characters of more than one byte (char_len of their first byte, which has
 * the high bit set) are copied whole, so that a trailing byte that looks
 * like a backslash or a wildcard is never escaped inside its character.
 *
 * Refuses (returns false, writes nothing) a null argument or a size that,
 * taken as unsigned, is below 2 * strlen(in) + 1 or below the room the
 * output needs.  Otherwise writes while the count stays below size (as a
 * signed int: a negative size writes only the terminator) and stores the
 * count: the input bytes plus one for each % and _.
 */
template <class CharLen> bool like_escape(char *out, int size, const char *in, std::size_t wildcard_escapes,
                                          const CharLen &char_len, int *count) {
    if (!out || !in) return false;
    std::size_t bytes = 0;
    const std::size_t needed = like_room(in, wildcard_escapes, char_len, &bytes);
    const std::size_t room = static_cast<unsigned int>(size);
    if (room < 2 * bytes + 1 || room < needed) return false;
    int n = 0;
    char *o = out;
    for (const char *p = in; *p && n < size;) {
        const char c = *p;
        if (static_cast<unsigned char>(c) & 0x80) {
            const std::size_t k = std::max<std::size_t>(char_len(p), 1);
            for (std::size_t i = 0; i < k && *p; ++i, ++n) *o++ = *p++;
        } else if (c == '\\') {
            *o++ = '\\';
            *o++ = '\\';
            ++n;
            ++p;
        } else if (c == '%' || c == '_') {
            for (std::size_t i = 0; i < wildcard_escapes; ++i) *o++ = '\\';
            *o++ = c;
            n += 2;
            ++p;
        } else {
            *o++ = c;
            ++n;
            ++p;
        }
    }
    *o = '\0';
    *count = n;
    return true;
}

/* What escape_condition() did. */
enum class Condition {
    kEscaped,   /* the literal was escaped: the engine returns 0 */
    kUnchanged, /* copied whole: no quote, or an empty literal the engine copies */
    kLoneQuote, /* one quote only: nothing written; the engine logs */
    kNoMemory,  /* the literal could not be prepared: nothing written */
    kFailed,    /* the literal escaping failed after the text before it was written */
};

/*
 * Copies the condition in to out, escaping as one literal everything
 * strictly between its first and its last single quote.  out holds
 * 2 * strlen(in) + 1 bytes.  copy_empty: an empty literal ('') is copied
 * whole rather than escaped.  The engine's literal escaping comes as
 *   bool prepare(const char *inner, std::size_t length)  -- before anything is written
 *   long long write(char *at, std::size_t room)          -- bytes written, terminated; < 0 fails
 */
template <class Literal> Condition escape_condition(const char *in, char *out, bool copy_empty, Literal &literal) {
    const std::string_view text(in);
    const std::size_t first = text.find('\'');
    const std::size_t last = text.rfind('\'');
    if (first != std::string_view::npos && last == first) return Condition::kLoneQuote;
    if (first == std::string_view::npos || (copy_empty && last == first + 1)) {
        std::memcpy(out, in, text.size() + 1);
        return Condition::kUnchanged;
    }
    const std::size_t head = first + 1;
    if (!literal.prepare(in + head, last - head)) return Condition::kNoMemory;
    std::memcpy(out, in, head);
    const long long written = literal.write(out + head, 2 * text.size() + 1 - head);
    if (written < 0) return Condition::kFailed;
    std::memcpy(out + head + static_cast<std::size_t>(written), in + last, text.size() - last + 1);
    return Condition::kEscaped;
}

/* sql followed by the clauses, in a new block of exactly their length + 1
 * (free it), or null without memory. */
inline char *join_clauses(const char *sql, std::initializer_list<std::string_view> clauses) {
    const std::string_view head(sql);
    std::size_t total = head.size() + 1;
    for (auto c : clauses) total += c.size();
    auto *text = static_cast<char *>(std::malloc(total));
    if (!text) return nullptr;
    char *end = static_cast<char *>(std::memcpy(text, head.data(), head.size())) + head.size();
    for (auto c : clauses) end = static_cast<char *>(std::memcpy(end, c.data(), c.size())) + c.size();
    *end = '\0';
    return text;
}

/* The bytes of name written as an SQL identifier (no terminator). */
inline std::size_t identifier_room(std::string_view name) {
    std::size_t room = name.size() + 2;
    for (char c : name) room += c == '"';
    return room;
}

/* Writes name as an SQL identifier at o: between double quotes, each "
 * doubled.  Returns the end (no terminator written). */
inline char *put_identifier(char *o, std::string_view name) {
    *o++ = '"';
    for (char c : name) {
        if (c == '"') *o++ = '"';
        *o++ = c;
    }
    *o++ = '"';
    return o;
}

/* name as an SQL identifier in a new string (free it), or null without
 * memory. */
inline char *quote_identifier(const char *name) {
    const std::string_view n(name);
    auto *out = static_cast<char *>(std::malloc(identifier_room(n) + 1));
    if (!out) return nullptr;
    *put_identifier(out, n) = '\0';
    return out;
}

/* A table name as a bulk load takes it: "table" or "schema.table", split
 * at the last '.', each part to be quoted as an identifier. */
struct TableName {
    std::string_view schema; /* empty when there is none */
    std::string_view table;
    bool qualified;
};
inline TableName split_table(std::string_view whole) {
    const std::size_t dot = whole.rfind('.');
    if (dot == std::string_view::npos) return {{}, whole, false};
    return {whole.substr(0, dot), whole.substr(dot + 1), true};
}

}  // namespace dravdb

#endif
