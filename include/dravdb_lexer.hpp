/* SPDX-License-Identifier: MIT */
/*
 * dravdb_lexer.hpp: the PostgreSQL statement lexer of dravdb, header-only,
 * constexpr and allocation-free.  The library counts the $n placeholders
 * and the statements of a text with pg_scan before anything is sent, and
 * dravdb.hpp runs the same scan over a literal statement while the program
 * compiles, so that both apply one rule.
 *
 * It is as much of the server's scanner as it takes to know where string
 * literals, quoted identifiers, dollar quotes and comments begin and end,
 * so that a ';', a '$1' or a word is seen only where the server sees one.
 * The rules are those of PostgreSQL's scan.l:
 *   'it''s'          a literal; '' is a quote inside it.  Whether a
 *                    backslash escapes in it is standard_conforming_strings
 *                    (off: it does), given to the lexer as a flag;
 *   E'it\'s'         a literal with backslash escapes, whatever the flag;
 *   B'..' X'..' U&'..' N'..'
 *                    bit, hex, Unicode and national literals (the first
 *                    three never take backslash escapes, N'' as plain '');
 *   'a'<newline>'b'  one literal continued after blanks holding a newline,
 *                    with the escape rule of its first part;
 *   "a""b" U&"a"     quoted identifiers;
 *   $$..$$ $tag$..$tag$
 *                    dollar quotes; a tag is [A-Za-z_\x80-\xff] followed by
 *                    [A-Za-z0-9_\x80-\xff]*, compared byte for byte; a '$'
 *                    inside a word (a$b) is part of the word;
 *   $1               a parameter placeholder, not a quote;
 *   -- ..            a comment to the end of the line;
 *   / * .. * /       a comment, nested.
 * Any byte from 0x80 up is a letter.  Bytes are taken one by one, which is
 * right for UTF-8 and for every other server-side encoding, whose
 * characters of several bytes hold none that reads as ASCII.  The
 * client-only encodings SJIS, BIG5, GBK, GB18030, UHC and JOHAB have
 * characters whose later bytes may read as a backslash, a quote or a
 * semicolon: for a text in one of them the lexer is given a CharLength
 * (libpq's PQmblen with the client encoding), so that a character is
 * stepped over whole wherever one may stand.
 *
 * Nothing here allocates or throws: tokens are views into the text.
 * Requires C++20.
 *
 * At the end, the little that a client needs of SQLite's text (where its
 * first word stands, whether a text is nothing but blanks and comments)
 * and, keyed by the engine's type code, the scanner of either engine, so
 * that a client that runs text on both picks one in one place.
 */
#ifndef DRAVDB_LEXER_HPP
#define DRAVDB_LEXER_HPP

#include <cstddef>
#include <limits>
#include <string_view>

#include "dravdb.h"

namespace dravdb::sql {

enum class PgTokenKind {
    Blank,        /* spaces, tabs, line breaks */
    Comment,      /* -- to the line end, or a nested block comment */
    String,       /* a literal of any prefix, continuations included */
    QuotedName,   /* "..." or U&"..." */
    DollarString, /* $$...$$ or $tag$...$tag$ */
    Param,        /* $n */
    Word,         /* a keyword or an unquoted identifier */
    Number,       /* a numeric constant (with any letters glued to it) */
    Semicolon,    /* ; */
    Other,        /* any other single byte: operators, ( ) , . : ... */
};

struct PgToken {
    PgTokenKind kind = PgTokenKind::Other;
    std::string_view text;     /* the token's bytes in the scanned text */
    bool unterminated = false; /* a literal, name, dollar quote or block comment that the text ends inside */
    int param = 0;             /* for Param: n, at most INT_MAX */
};

/*
 * How the characters of a text are delimited: length(p, encoding) gives the
 * bytes of the character that begins at p, as libpq's PQmblen does (its
 * signature).  It is asked only at a byte from 0x80 up with at least one
 * byte after it in the text (PQmblen reads no further than the second);
 * a length past the end of the text ends the character there.  A null
 * length (the default, and what a text known at compile time gets) takes
 * every byte as a character.
 */
struct CharLength {
    int (*length)(const char *p, int encoding) = nullptr;
    int encoding = 0;
};

namespace lex {

constexpr bool is_letter(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}
constexpr bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
/* What may follow the first letter of a word; a dollar tag takes no '$'. */
constexpr bool is_word_byte(unsigned char c) noexcept { return is_letter(c) || is_digit(c) || c == '$'; }
constexpr bool is_tag_byte(unsigned char c) noexcept { return is_letter(c) || is_digit(c); }
constexpr bool is_space(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool word_is(std::string_view word, std::string_view lower_case) noexcept {
    if (word.size() != lower_case.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(word[i]) != lower_case[i]) return false;
    return true;
}

}  // namespace lex

/* Hands out the tokens of a text one by one, in order; their texts cover
 * the whole text without gaps. */
class PgLexer {
public:
    constexpr PgLexer(std::string_view sql, bool standard_strings, CharLength chars = {}) noexcept
        : sql_(sql), standard_(standard_strings), chars_(chars) {}

    /* The next token into *token; false at the end of the text. */
    constexpr bool next(PgToken &token) noexcept;

    /* Where the next token begins. */
    constexpr std::size_t offset() const noexcept { return pos_; }

private:
    constexpr std::size_t string_end(std::size_t open_quote, bool backslash_escapes, bool &unterminated) const noexcept;
    constexpr std::size_t continuation(std::size_t after_close) const noexcept;
    /* Where the character that begins at i ends (i + 1 past the text). */
    constexpr std::size_t past_char(std::size_t i) const noexcept;

    std::string_view sql_;
    std::size_t pos_ = 0;
    bool standard_;
    CharLength chars_;
};

constexpr std::size_t PgLexer::past_char(std::size_t i) const noexcept {
    const std::size_t n = sql_.size();
    if (!chars_.length || i + 1 >= n || static_cast<unsigned char>(sql_[i]) < 0x80) return i + 1;
    const int k = chars_.length(sql_.data() + i, chars_.encoding);
    if (k <= 1) return i + 1;
    return static_cast<std::size_t>(k) >= n - i ? n : i + static_cast<std::size_t>(k);
}

/* The end of a '...' literal whose opening quote is at open_quote, past
 * any continuation parts. */
constexpr std::size_t PgLexer::string_end(std::size_t open_quote, bool backslash_escapes,
                                          bool &unterminated) const noexcept {
    const std::size_t n = sql_.size();
    std::size_t i = open_quote + 1;
    while (i < n) {
        const char c = sql_[i];
        if (c == '\\' && backslash_escapes) {
            i = past_char(i + 1);  // the escaped character, whole
        } else if (c != '\'') {
            i = past_char(i);
        } else if (i + 1 < n && sql_[i + 1] == '\'') {
            i += 2;
        } else {
            const std::size_t next_quote = continuation(i + 1);
            if (next_quote == std::string_view::npos) return i + 1;
            i = next_quote + 1;
        }
    }
    unterminated = true;
    return n;
}

/*
 * scan.l's quotecontinue: after a closing quote, blanks and "--" comments
 * that hold at least one line break, then a quote, continue the literal.
 * The position of that quote, or npos.
 */
constexpr std::size_t PgLexer::continuation(std::size_t i) const noexcept {
    const std::size_t n = sql_.size();
    auto skip_line_comment = [&] {
        while (i < n && sql_[i] != '\n' && sql_[i] != '\r') ++i;
    };
    while (i < n) {
        const char c = sql_[i];
        if (c == ' ' || c == '\t' || c == '\f') {
            ++i;
        } else if (c == '-' && i + 1 < n && sql_[i + 1] == '-') {
            skip_line_comment();
        } else {
            break;
        }
    }
    if (i >= n || (sql_[i] != '\n' && sql_[i] != '\r')) return std::string_view::npos;
    ++i;
    while (i < n) {
        if (lex::is_space(static_cast<unsigned char>(sql_[i]))) {
            ++i;
        } else if (sql_[i] == '-' && i + 1 < n && sql_[i + 1] == '-') {
            skip_line_comment();
            if (i >= n) return std::string_view::npos;  // the comment needs its line break
            ++i;
        } else {
            break;
        }
    }
    return i < n && sql_[i] == '\'' ? i : std::string_view::npos;
}

constexpr bool PgLexer::next(PgToken &token) noexcept {
    using namespace lex;
    const std::size_t n = sql_.size();
    if (pos_ >= n) return false;
    const std::size_t start = pos_;
    auto at = [&](std::size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(sql_[i]) : 0; };
    const unsigned char c = at(start);
    token = PgToken{};
    std::size_t end = start + 1;

    auto literal = [&](std::size_t open_quote, bool backslash_escapes) {
        token.kind = PgTokenKind::String;
        end = string_end(open_quote, backslash_escapes, token.unterminated);
    };
    auto quoted_name = [&](std::size_t open_quote) {
        token.kind = PgTokenKind::QuotedName;
        for (std::size_t i = open_quote + 1;;) {
            if (i >= n) {
                token.unterminated = true;
                end = n;
                return;
            }
            if (sql_[i] != '"') {
                i = past_char(i);
                continue;
            }
            if (at(i + 1) != '"') {
                end = i + 1;
                return;
            }
            i += 2;
        }
    };
    // The bytes of a word from end on: ASCII word bytes, and characters
    // from 0x80 up taken whole.
    auto word_rest = [&] {
        while (end < n) {
            if (at(end) >= 0x80) end = past_char(end);
            else if (is_word_byte(at(end))) ++end;
            else break;
        }
    };

    if (is_space(c)) {
        token.kind = PgTokenKind::Blank;
        while (end < n && is_space(at(end))) ++end;
    } else if (c == '-' && at(start + 1) == '-') {
        token.kind = PgTokenKind::Comment;
        while (end < n && at(end) != '\n' && at(end) != '\r') ++end;
    } else if (c == '/' && at(start + 1) == '*') {
        token.kind = PgTokenKind::Comment;
        int depth = 1;
        std::size_t i = start + 2;
        while (depth > 0 && i < n) {
            if (at(i) == '/' && at(i + 1) == '*') {
                ++depth;
                i += 2;
            } else if (at(i) == '*' && at(i + 1) == '/') {
                --depth;
                i += 2;
            } else {
                i = past_char(i);
            }
        }
        token.unterminated = depth > 0;
        end = i;
    } else if (c == '\'') {
        literal(start, !standard_);
    } else if ((c == 'E' || c == 'e') && at(start + 1) == '\'') {
        literal(start + 1, true);
    } else if ((c == 'B' || c == 'b' || c == 'X' || c == 'x') && at(start + 1) == '\'') {
        literal(start + 1, false);
    } else if ((c == 'N' || c == 'n') && at(start + 1) == '\'') {
        literal(start + 1, !standard_);
    } else if ((c == 'U' || c == 'u') && at(start + 1) == '&' && at(start + 2) == '\'') {
        literal(start + 2, false);
    } else if ((c == 'U' || c == 'u') && at(start + 1) == '&' && at(start + 2) == '"') {
        quoted_name(start + 2);
    } else if (c == '"') {
        quoted_name(start);
    } else if (is_letter(c)) {
        token.kind = PgTokenKind::Word;
        end = past_char(start);
        word_rest();
    } else if (is_digit(c)) {
        // Digits, points and underscores, and then a word glued to them
        // (1e5, 0x1F, 10abc): that word, like any, may hold a '$'.
        token.kind = PgTokenKind::Number;
        while (end < n && (is_digit(at(end)) || at(end) == '.' || at(end) == '_')) ++end;
        if (is_letter(at(end))) word_rest();
    } else if (c == ';') {
        token.kind = PgTokenKind::Semicolon;
    } else if (c == '$' && is_digit(at(start + 1))) {
        token.kind = PgTokenKind::Param;
        constexpr long long kMax = std::numeric_limits<int>::max();
        long long value = 0;
        while (end < n && is_digit(at(end))) {
            if (value <= kMax) value = value * 10 + (at(end) - '0');
            ++end;
        }
        token.param = static_cast<int>(value > kMax ? kMax : value);
    } else if (c == '$') {
        // $$ or $tag$ opens a dollar quote; a '$' with a tag but no closing
        // '$' is a lone '$' (and the tag then a word), as in scan.l.
        std::size_t i = start + 1;
        if (is_letter(at(i)))
            while (i < n && is_tag_byte(at(i))) i = at(i) >= 0x80 ? past_char(i) : i + 1;
        if (at(i) == '$') {
            const std::string_view delimiter = sql_.substr(start, i + 1 - start);
            token.kind = PgTokenKind::DollarString;
            const std::size_t close = sql_.find(delimiter, i + 1);
            token.unterminated = close == std::string_view::npos;
            end = token.unterminated ? n : close + delimiter.size();
        } else {
            token.kind = PgTokenKind::Other;
        }
    } else {
        token.kind = PgTokenKind::Other;
    }

    if (end > n) end = n;  // a backslash as the last byte of a literal
    token.text = sql_.substr(start, end - start);
    pos_ = end;
    return true;
}

/* What one pass over a text finds outside literals, identifiers and
 * comments.  Statements are split as psql splits them: a ';' ends one only
 * outside parentheses and outside the BEGIN ... END body of CREATE
 * [OR REPLACE] FUNCTION | PROCEDURE, so that a rule's (a; b) action and a
 * BEGIN ATOMIC body stay inside their statement. */
struct PgScan {
    int max_param = 0;         /* highest $n; 0 when there is none */
    int statements = 0;        /* statements holding a token other than ';' */
    bool complete = false;     /* a statement-ending ';' comes last, only blanks and comments after it */
    bool unterminated = false; /* the text ends inside a literal, name, dollar quote or block comment */
};

/*
 * psql ends a statement at a ';' outside parentheses and outside the body
 * of an SQL-standard function (CREATE [OR REPLACE] FUNCTION | PROCEDURE
 * ... BEGIN ATOMIC ... END), whose statements end in ';' too.  It finds
 * such a body by the first letters of the statement's first four words
 * (only CREATE, OR, REPLACE, FUNCTION and PROCEDURE are noted) and then
 * counts BEGIN, CASE (inside a BEGIN: it ends with END too) and END.
 */
constexpr PgScan pg_scan(std::string_view sql, bool standard_strings, CharLength chars = {}) noexcept {
    PgScan scan;
    PgLexer lexer(sql, standard_strings, chars);
    PgToken token;
    int parens = 0;
    int begins = 0;
    int words = 0;           // unquoted words of the statement so far
    char initial[4] = {};    // their first letters, for the words that matter
    bool has_token = false;  // the statement holds something besides ';'
    bool after_end = false;  // only blanks and comments since a statement-ending ';'
    constexpr std::string_view noted_words[] = {"create", "function", "procedure", "or", "replace"};

    while (lexer.next(token)) {
        if (token.unterminated) scan.unterminated = true;
        switch (token.kind) {
        case PgTokenKind::Blank:
        case PgTokenKind::Comment: continue;
        case PgTokenKind::Semicolon:
            if (parens == 0 && begins == 0) {
                if (has_token) ++scan.statements;
                has_token = false;
                after_end = true;
                words = 0;
                continue;
            }
            break;
        case PgTokenKind::Param:
            if (token.param > scan.max_param) scan.max_param = token.param;
            break;
        case PgTokenKind::Other:
            if (token.text == "(") {
                ++parens;
            } else if (token.text == ")" && parens > 0) {
                --parens;
            }
            break;
        case PgTokenKind::Word: {
            if (words == 0)
                for (char &letter : initial) letter = 0;
            if (words < 4)
                for (std::string_view noted : noted_words)
                    if (lex::word_is(token.text, noted)) initial[words] = noted[0];
            ++words;
            const bool defines_routine =
                initial[0] == 'c' &&
                (initial[1] == 'f' || initial[1] == 'p' ||
                 (initial[1] == 'o' && initial[2] == 'r' && (initial[3] == 'f' || initial[3] == 'p')));
            if (defines_routine && parens == 0) {
                if (lex::word_is(token.text, "begin")) {
                    ++begins;
                } else if (lex::word_is(token.text, "case")) {
                    if (begins > 0) ++begins;
                } else if (lex::word_is(token.text, "end")) {
                    if (begins > 0) --begins;
                }
            }
            break;
        }
        default: break;
        }
        has_token = true;
        after_end = false;
    }
    if (has_token) ++scan.statements;
    scan.complete = after_end && !scan.unterminated;
    return scan;
}

/* The first word of a statement, past blanks, comments and opening
 * parentheses, as it stands in the text; empty when the statement begins
 * with anything else. */
constexpr std::string_view pg_first_word(std::string_view sql, bool standard_strings, CharLength chars = {}) noexcept {
    PgLexer lexer(sql, standard_strings, chars);
    PgToken token;
    while (lexer.next(token)) {
        if (token.kind == PgTokenKind::Blank || token.kind == PgTokenKind::Comment || token.text == "(") continue;
        return token.kind == PgTokenKind::Word ? token.text : std::string_view{};
    }
    return {};
}

/* True when sql holds nothing but blanks and comments (or nothing), each
 * comment ended: a text that the server would refuse as an empty query. */
constexpr bool pg_only_blanks_and_comments(std::string_view sql) noexcept {
    PgLexer lexer(sql, true);  // no literal can stand in such a text
    PgToken token;
    while (lexer.next(token))
        if ((token.kind != PgTokenKind::Blank && token.kind != PgTokenKind::Comment) || token.unterminated)
            return false;
    return true;
}

/* ---- SQLite ------------------------------------------------------------- */

namespace lex {

/* SQLite's blanks, those of its tokenizer and of sqlite3_complete: a
 * vertical tab is none (the tokenizer refuses it). */
constexpr bool is_sqlite_blank(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/*
 * Where the blanks and comments of sql that begin at pos end (and with
 * parens the opening parentheses among them): the position of the first
 * other byte, sql.size() when there is none, npos inside a block comment
 * that does not end.  SQLite's comments do not nest: "--" runs to the
 * line feed, a block comment to the first star-slash.
 */
constexpr std::size_t sqlite_skip(std::string_view sql, std::size_t pos, bool parens) noexcept {
    const std::size_t n = sql.size();
    while (pos < n) {
        const auto c = static_cast<unsigned char>(sql[pos]);
        if (is_sqlite_blank(c) || (parens && c == '(')) {
            ++pos;
        } else if (c == '-' && pos + 1 < n && sql[pos + 1] == '-') {
            pos = sql.find('\n', pos + 2);
            if (pos == std::string_view::npos) return n;
        } else if (c == '/' && pos + 1 < n && sql[pos + 1] == '*') {
            pos = sql.find("*/", pos + 2);
            if (pos == std::string_view::npos) return std::string_view::npos;
            pos += 2;
        } else {
            break;
        }
    }
    return pos;
}

}  // namespace lex

/* The first word of an SQLite statement, past blanks, comments and
 * opening parentheses, as it stands in the text (a keyword or an unquoted
 * name: a letter, '_' or a byte from 0x80 up, then those, digits and '$');
 * empty when the statement begins with anything else. */
constexpr std::string_view sqlite_first_word(std::string_view sql) noexcept {
    const std::size_t start = lex::sqlite_skip(sql, 0, true);
    if (start >= sql.size() || !lex::is_letter(static_cast<unsigned char>(sql[start]))) return {};
    std::size_t end = start + 1;
    while (end < sql.size() && lex::is_word_byte(static_cast<unsigned char>(sql[end]))) ++end;
    return sql.substr(start, end - start);
}

/* True when sql holds nothing but SQLite blanks and comments (or nothing),
 * each block comment ended, as sqlite3_complete reads them: a text that
 * runs no statement. */
constexpr bool sqlite_only_blanks_and_comments(std::string_view sql) noexcept {
    return lex::sqlite_skip(sql, 0, false) == sql.size();
}

/* ---- Either engine, by its type code -------------------------------------- */

/* The first word of a statement for the engine dbtype (DRAVDB_SQLITE,
 * DRAVDB_PGSQL), as sqlite_first_word and pg_first_word find it; empty for
 * an unknown type.  PostgreSQL's string setting does not matter here: the
 * first token that is no blank, comment or '(' ends the search. */
constexpr std::string_view first_word(int dbtype, std::string_view sql) noexcept {
    switch (dbtype) {
    case DRAVDB_SQLITE: return sqlite_first_word(sql);
    case DRAVDB_PGSQL: return pg_first_word(sql, true);
    default: return {};
    }
}

/* True when sql holds nothing but blanks and comments for the engine dbtype
 * (DRAVDB_SQLITE, DRAVDB_PGSQL), which the engine would not run as a
 * statement; false for an unknown type.  Where a text holds one of them, a
 * ';' before it ends a statement for DRAVDBStatementComplete and the text
 * itself ends none. */
constexpr bool only_blanks_and_comments(int dbtype, std::string_view sql) noexcept {
    switch (dbtype) {
    case DRAVDB_SQLITE: return sqlite_only_blanks_and_comments(sql);
    case DRAVDB_PGSQL: return pg_only_blanks_and_comments(sql);
    default: return false;
    }
}

}  // namespace dravdb::sql

#endif /* DRAVDB_LEXER_HPP */
