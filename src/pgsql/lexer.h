/*
 * A lexer for PostgreSQL statement text: as much of the server's scanner
 * as it takes to know where string literals, quoted identifiers, dollar
 * quotes and comments begin and end, so that a ';', a '$1' or a word is
 * seen only where the server sees one.  It is a file of its own because
 * several callers need those boundaries: the test whether a text ends a
 * statement, and the search for parameter placeholders.
 *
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
 * Bytes are taken as they come (any byte from 0x80 up is a letter), which
 * is right for UTF-8 and for every other server-side encoding.
 *
 * Nothing here allocates or throws: tokens are views into the text.
 */
#ifndef DRAVDB_PGSQL_LEXER_H
#define DRAVDB_PGSQL_LEXER_H

#include <cstddef>
#include <string_view>

namespace dravdb {

enum class PgTokenKind {
    Blank,         /* spaces, tabs, line breaks */
    Comment,       /* -- to the line end, or a nested block comment */
    String,        /* a literal of any prefix, continuations included */
    QuotedName,    /* "..." or U&"..." */
    DollarString,  /* $$...$$ or $tag$...$tag$ */
    Param,         /* $n */
    Word,          /* a keyword or an unquoted identifier */
    Number,        /* a numeric constant (with any letters glued to it) */
    Semicolon,     /* ; */
    Other,         /* any other single byte: operators, ( ) , . : ... */
};

struct PgToken {
    PgTokenKind kind = PgTokenKind::Other;
    std::string_view text;      /* the token's bytes in the scanned text */
    bool unterminated = false;  /* a literal, name, dollar quote or block comment that the text ends inside */
    int param = 0;              /* for Param: n, at most INT_MAX */
};

/* Hands out the tokens of a text one by one, in order; their texts cover
 * the whole text without gaps. */
class PgLexer {
public:
    PgLexer(std::string_view sql, bool standard_strings) noexcept : sql_(sql), standard_(standard_strings) {}

    /* The next token into *token; false at the end of the text. */
    bool next(PgToken &token) noexcept;

    /* Where the next token begins. */
    std::size_t offset() const noexcept { return pos_; }

private:
    std::size_t string_end(std::size_t open_quote, bool backslash_escapes, bool &unterminated) const noexcept;
    std::size_t continuation(std::size_t after_close) const noexcept;

    std::string_view sql_;
    std::size_t pos_ = 0;
    bool standard_;
};

/* What one pass over a text finds outside literals, identifiers and
 * comments.  Statements are split as psql splits them: a ';' ends one only
 * outside parentheses and outside the BEGIN ... END body of CREATE
 * [OR REPLACE] FUNCTION | PROCEDURE, so that a rule's (a; b) action and a
 * BEGIN ATOMIC body stay inside their statement. */
struct PgScan {
    int max_param = 0;          /* highest $n; 0 when there is none */
    int statements = 0;         /* statements holding a token other than ';' */
    bool complete = false;      /* a statement-ending ';' comes last, only blanks and comments after it */
    bool unterminated = false;  /* the text ends inside a literal, name, dollar quote or block comment */
};

PgScan pg_scan(std::string_view sql, bool standard_strings) noexcept;

}  // namespace dravdb

#endif
