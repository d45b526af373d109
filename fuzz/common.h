// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: reading the fuzzer's bytes, output buffers
// with canary bytes behind the size the call is given, the reference
// models of the escaping rules and of template expansion, a lexer for
// PostgreSQL string literals, and the one way a target reports a finding.
//
// The models are written from the library's documented rules, not from
// its code, so that a target compares two independent answers.  The
// PostgreSQL models describe libpq before any connection: the fuzz
// process never connects, so libpq treats backslashes in literals as
// escapes (standard_conforming_strings off) and reads bytes one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dravdb.h"

namespace fuzz {

// A finding: the message and the bytes involved, then abort, which
// libFuzzer reports as a crash and saves the input for.
[[noreturn]] inline void fail(const char *what, std::string_view detail = {}) {
    std::fprintf(stderr, "\nFINDING: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  [");
        for (unsigned char c : detail) {
            if (c >= 0x20 && c < 0x7f && c != '\\') std::fputc(c, stderr);
            else std::fprintf(stderr, "\\x%02x", c);
        }
        std::fprintf(stderr, "]\n");
    }
    std::abort();
}

inline void check(bool ok, const char *what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// The fuzzer's bytes, taken from the front.
class Reader {
public:
    Reader(const uint8_t *data, std::size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t byte() {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    // Bytes up to the next NUL (consumed) or the end: a C string never
    // holds a NUL, so the NUL separates fields.
    std::string field() {
        std::string s;
        while (n_) {
            const uint8_t c = byte();
            if (c == 0) break;
            s += static_cast<char>(c);
        }
        return s;
    }
    // Everything left, NULs dropped.
    std::string rest() {
        std::string s;
        while (n_) {
            const uint8_t c = byte();
            if (c) s += static_cast<char>(c);
        }
        return s;
    }

private:
    const uint8_t *p_;
    std::size_t n_;
};

// An output buffer of exactly `size` usable bytes followed by canary bytes;
// the heap block ends right after the canaries, so AddressSanitizer sees a
// write past them and the canaries show one past the given size.
class Out {
public:
    static constexpr std::size_t kCanary = 16;
    static constexpr char kFill = static_cast<char>(0xA5);
    explicit Out(std::size_t size) : size_(size), block_(static_cast<char *>(std::malloc(size + kCanary))) {
        std::memset(block_, kFill, size + kCanary);
    }
    ~Out() { std::free(block_); }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    char *data() { return block_; }
    int size() const { return static_cast<int>(size_); }
    // No byte past the given size was written.
    void check_canaries(const char *call) const {
        for (std::size_t i = size_; i < size_ + kCanary; ++i)
            check(block_[i] == kFill, call, "wrote past the size it was given");
    }
    // Not one byte was written.
    bool untouched() const {
        for (std::size_t i = 0; i < size_ + kCanary; ++i)
            if (block_[i] != kFill) return false;
        return true;
    }
    // The text up to the terminator, which must lie inside the size.
    std::string text(const char *call) const {
        const void *nul = std::memchr(block_, '\0', size_);
        if (!nul) fail(call, "no terminator inside the size");
        return std::string(block_, static_cast<std::size_t>(static_cast<const char *>(nul) - block_));
    }

private:
    std::size_t size_;
    char *block_;
};

// ---- Escaping models --------------------------------------------------------

// SQLite string literal: every single quote doubled (%q), nothing else.
inline std::string sqlite_literal(std::string_view v) {
    std::string o;
    for (char c : v) {
        o += c;
        if (c == '\'') o += '\'';
    }
    return o;
}

// libpq's connection-free PQescapeString before any connection: quotes and
// backslashes doubled, bytes taken one by one, stops at a NUL or `length`.
inline std::string pg_literal(std::string_view v) {
    std::string o;
    for (char c : v) {
        if (c == '\0') break;
        if (c == '\'' || c == '\\') o += c;
        o += c;
    }
    return o;
}

struct LikeEscape {
    std::string text;
    int count;  // input bytes, plus one for each % and _
};

// The LIKE escapes: a backslash doubled; % and _ get one backslash
// (SQLite) or two (PostgreSQL, for a literal in which backslash escapes).
inline LikeEscape like_escape(std::string_view v, int wildcard_backslashes) {
    LikeEscape e{{}, 0};
    for (char c : v) {
        if (c == '\\') {
            e.text += "\\\\";
            e.count += 1;
        } else if (c == '%' || c == '_') {
            e.text.append(static_cast<std::size_t>(wildcard_backslashes), '\\');
            e.text += c;
            e.count += 2;
        } else {
            e.text += c;
            e.count += 1;
        }
    }
    return e;
}

// ---- PostgreSQL literal lexer -------------------------------------------------

// Reads the string literal that starts with the quote at `at`, as the
// server does while standard_conforming_strings is off (backslash escapes
// as in E'...').  Returns the value and sets *end to the byte after the
// closing quote; nullopt when the literal never closes or holds an escape
// the server would refuse.
inline std::optional<std::string> pg_lex_literal(std::string_view sql, std::size_t at, std::size_t *end) {
    if (at >= sql.size() || sql[at] != '\'') return std::nullopt;
    std::string v;
    std::size_t i = at + 1;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    auto hex_value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto hex = [&](char c) { return hex_value(c) >= 0; };
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'') {
            if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                v += '\'';
                i += 2;
                continue;
            }
            *end = i + 1;
            return v;
        }
        if (c != '\\') {
            v += c;
            ++i;
            continue;
        }
        if (i + 1 >= sql.size()) return std::nullopt;
        const char e = sql[i + 1];
        i += 2;
        switch (e) {
        case 'b': v += '\b'; break;
        case 'f': v += '\f'; break;
        case 'n': v += '\n'; break;
        case 'r': v += '\r'; break;
        case 't': v += '\t'; break;
        case 'u':
        case 'U': return std::nullopt;  // Unicode escapes: an escaper never makes them
        case 'x':
            if (i < sql.size() && hex(sql[i])) {
                int n = 0, k = 0;
                while (k < 2 && i < sql.size() && hex(sql[i])) {
                    n = n * 16 + hex_value(sql[i]);
                    ++i;
                    ++k;
                }
                v += static_cast<char>(n);
            } else {
                v += 'x';
            }
            break;
        default:
            if (octal(e)) {
                int n = e - '0', k = 1;
                while (k < 3 && i < sql.size() && octal(sql[i])) {
                    n = n * 8 + (sql[i] - '0');
                    ++i;
                    ++k;
                }
                v += static_cast<char>(n & 0xFF);
            } else {
                v += e;
            }
        }
    }
    return std::nullopt;
}

// A LIKE pattern with backslash as its escape character, read as literal
// text; nullopt when it holds an unescaped % or _ (the pattern would match
// more than one text) or ends in a lone backslash (the server refuses it).
inline std::optional<std::string> like_literal(std::string_view pattern) {
    std::string v;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' || c == '_') return std::nullopt;
        if (c == '\\') {
            if (++i >= pattern.size()) return std::nullopt;
            v += pattern[i];
        } else {
            v += c;
        }
    }
    return v;
}

// ---- Template model -------------------------------------------------------------

enum TagKind { kVar, kLvar, kInt, kLlint, kNevar };
inline constexpr const char *kTags[] = {"@DRAV:VAR", "@DRAV:LVAR", "@DRAV:INT", "@DRAV:LLINT", "@DRAV:NEVAR"};

// One value of a template: a string (null allowed), an int or a long long.
struct Value {
    TagKind kind;
    const char *text;  // VAR, LVAR, NEVAR; may be null
    int i;
    long long ll;
};

// The tag that begins at `at` (compared over the tag's own length, stopping
// at the template's end), or -1.
inline int tag_at(const char *at) {
    for (int t = 0; t < 5; ++t)
        if (std::strncmp(at, kTags[t], std::strlen(kTags[t])) == 0) return t;
    return -1;
}

// The tags of a template in order, and where the text after the last one
// that fits in `max_tags` ends (the template is cut there).
inline std::vector<TagKind> scan_tags(const std::string &tmpl, std::size_t max_tags, std::size_t *cut) {
    std::vector<TagKind> tags;
    *cut = tmpl.size();
    for (std::size_t i = 0; i < tmpl.size();) {
        const int t = tmpl[i] == '@' ? tag_at(tmpl.c_str() + i) : -1;
        if (t < 0) {
            ++i;
            continue;
        }
        if (tags.size() == max_tags) {
            *cut = i;
            break;
        }
        tags.push_back(static_cast<TagKind>(t));
        i += std::strlen(kTags[t]);
    }
    return tags;
}

// The expansion the documented rules give.
inline std::string expand_model(bool sqlite, const std::string &tmpl, const std::vector<Value> &values) {
    std::string out;
    std::size_t next = 0;
    bool quote_seen = false, lvar_pending = false;
    for (std::size_t i = 0; i < tmpl.size();) {
        const char c = tmpl[i];
        if (sqlite && c == '\'') {
            out += c;
            if (quote_seen && lvar_pending) {
                out += " escape '\\'";
                lvar_pending = false;
            }
            quote_seen = true;
            ++i;
            continue;
        }
        const int t = c == '@' ? tag_at(tmpl.c_str() + i) : -1;
        if (t < 0) {
            out += c;
            ++i;
            continue;
        }
        const Value &v = values[next++];
        i += std::strlen(kTags[t]);
        switch (t) {
        case kInt:
        case kLlint: {
            // A negative number after a minus sign gets a blank first, so
            // that the two never read as "--", a comment.
            const std::string digits = t == kInt ? std::to_string(v.i) : std::to_string(v.ll);
            if (digits[0] == '-' && !out.empty() && out.back() == '-') out += ' ';
            out += digits;
            break;
        }
        case kNevar:
            if (v.text) out += v.text;
            break;
        case kVar:
        case kLvar: {
            if (t == kLvar) lvar_pending = true;
            const std::string s = v.text ? v.text : "";
            const std::string lit = sqlite ? sqlite_literal(s) : pg_literal(s);
            out += t == kVar ? lit : like_escape(lit, sqlite ? 1 : 2).text;
            break;
        }
        }
    }
    return out;
}

}  // namespace fuzz
