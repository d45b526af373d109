/* SPDX-License-Identifier: MIT */
/*
 * The input of the dravdb command.  Statements of a script (standard
 * input, a -f file, a -c text) run as soon as they are complete, cut by
 * the engine's own rule (DRAVDBStatementComplete), each with the line on
 * which it begins, and with nothing sent for a text of only comments (the
 * lexer header's test), so that results show while input is still typed.
 * CSV (RFC 4180) is read record by record into one bulk load, in constant
 * memory whatever its size.
 */
#include "input.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "dravdb_lexer.hpp"
#include "errors.hpp"

namespace cli {
namespace {

/* Lines of a stream, with a buffer that POSIX getline grows. */
class LineReader {
public:
    explicit LineReader(std::FILE *f) : f_(f) {}
    ~LineReader() { std::free(buf_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    /* The next line with its '\n', or none at the end of the input;
     * name is the stream's in messages. */
    std::optional<std::string_view> next(const std::string &name) {
        errno = 0;
        ssize_t n = ::getline(&buf_, &size_, f_);
        if (n >= 0) return std::string_view(buf_, static_cast<std::size_t>(n));
        if (std::ferror(f_) || errno == ENOMEM) throw RunError{name + ": " + std::strerror(errno ? errno : EIO)};
        return std::nullopt;
    }

private:
    std::FILE *f_;
    char *buf_ = nullptr;
    std::size_t size_ = 0;
};

/* True when s holds nothing but blanks and comments, which an engine would
 * refuse as an empty query.  Read up to a NUL, as the library reads the
 * text whose end it finds. */
bool only_comments(int dbtype, const std::string &s) {
    return dravdb::sql::only_blanks_and_comments(dbtype, s.c_str());
}

/* A field of a CSV record: its text, and whether it was written in quotes. */
struct CsvField {
    std::string text;
    bool quoted = false;
};

/*
 * Reads RFC 4180 records from a stream, one at a time: fields separated by
 * ',', records ending with LF, CRLF or the end of the input, and a field
 * in double quotes holding anything, '"' written "".  A quote inside an
 * unquoted field, text after a closing quote, a quoted field that does not
 * end and a NUL byte (values are text) are refused with their line.
 */
class CsvReader {
public:
    explicit CsvReader(std::FILE *f) : f_(f) {}

    /* Reads the next record; false at the end of the input. */
    bool next() {
        if (peek() == EOF) return false;
        line_of_record_ = line_;
        count_ = 0;
        for (;;) {
            if (count_ == fields_.size()) fields_.emplace_back();
            CsvField &f = fields_[count_++];
            f.text.clear();
            f.quoted = peek() == '"';
            int c;
            if (f.quoted) {
                get();
                const long long first_line = line_;
                while (true) {
                    c = get();
                    if (c == EOF) fail(first_line, "a quoted field does not end");
                    if (c == '"') {
                        if (peek() != '"') break;
                        get();
                    } else if (c == '\0') {
                        fail(line_, "a NUL byte in a field");
                    }
                    f.text += static_cast<char>(c);
                }
                c = get();
                if (c == ',') continue;
                if (ends_record(c)) return true;
                fail(line_, "text after the closing quote of a field");
            }
            while ((c = get()) != ',') {
                if (ends_record(c)) return true;
                if (c == '"') fail(line_, "a quote inside an unquoted field (quote the whole field)");
                if (c == '\0') fail(line_, "a NUL byte in a field");
                f.text += static_cast<char>(c);
            }
        }
    }

    std::size_t size() const { return count_; }
    const CsvField &operator[](std::size_t i) const { return fields_[i]; }
    /* The line on which the last record began, from 1. */
    long long line() const { return line_of_record_; }

private:
    [[noreturn]] static void fail(long long line, const char *why) {
        throw RunError{"standard input, line " + std::to_string(line) + ": " + why};
    }

    bool ends_record(int c) {
        if (c == EOF || c == '\n') return true;
        if (c != '\r' || (peek() != '\n' && peek() != EOF)) return false;
        get();
        return true;
    }

    int peek() {
        if (pos_ == len_) {
            pos_ = 0;
            len_ = std::fread(buf_, 1, sizeof buf_, f_);
            if (len_ == 0 && std::ferror(f_)) throw RunError{std::string("standard input: ") + std::strerror(errno)};
            if (len_ == 0) return EOF;
        }
        return static_cast<unsigned char>(buf_[pos_]);
    }

    int get() {
        const int c = peek();
        if (c != EOF) ++pos_;
        if (c == '\n') ++line_;
        return c;
    }

    std::FILE *f_;
    char buf_[64 * 1024];
    std::size_t pos_ = 0, len_ = 0;
    long long line_ = 1, line_of_record_ = 1;
    std::vector<CsvField> fields_;  // kept between records, for their room
    std::size_t count_ = 0;
};

}  // namespace

std::string trim_statement(std::string_view s) {
    auto cut = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == ';'; };
    while (!s.empty() && cut(s.back())) s.remove_suffix(1);
    while (!s.empty() && cut(s.front())) s.remove_prefix(1);
    return std::string(s);
}

namespace {

/*
 * Statements of a script, line by line.  On every line that holds a ';'
 * the text so far is cut at each ';' that the engine's lexer says ends a
 * statement (DRAVDBStatementComplete of the text up to it), so that a ';'
 * inside a literal, a quoted name, a comment, a PostgreSQL dollar quote or
 * an SQLite trigger body does not, and a line may hold several
 * statements, or a comment after its ';'.  Running as the statements come
 * shows results while input is still typed, and lets a setting made on
 * the way (PostgreSQL's standard_conforming_strings) apply to the text
 * after it: the end of the next statement is looked for only once the one
 * before it ran.  What is left at the end runs too, unless it is only
 * comments.  Each statement goes with the line on which it begins: that
 * of its first word (past blanks, comments and parentheses), else of its
 * first byte that is no blank.
 */
class Splitter {
public:
    Splitter(int dbtype, const RunStatement &run) : dbtype_(dbtype), run_(run) {}

    /* Takes the next line, with its '\n' (one is added when it has none). */
    void line(std::string_view line) {
        text_ += line;
        if (text_.back() != '\n') text_ += '\n';
        if (line.find(';') != std::string_view::npos) run_complete();
    }

    /* Runs what is left. */
    void finish() { run_text(text_); }

private:
    void run_text(std::string_view sql) {
        std::string s = trim_statement(sql);
        if (s.empty() || only_comments(dbtype_, s)) return;
        std::string_view word = dravdb::sql::first_word(dbtype_, sql);
        std::size_t begins =
            word.empty() ? sql.find_first_not_of(" \t\n\r\f\v;") : static_cast<std::size_t>(word.data() - sql.data());
        const std::size_t offset = static_cast<std::size_t>(sql.data() - text_.data());
        run_(s, line_ + lines_in(text_.substr(0, offset + begins)));
    }

    void run_complete() {
        std::size_t start = 0;  // where the statement not yet run begins
        for (std::size_t semi; (semi = text_.find(';', scanned_)) != std::string::npos;) {
            scanned_ = semi + 1;
            // The lexer's state at a ';' depends only on the text before
            // it, so the shortest head that it calls complete is the
            // statement.
            const std::string head = text_.substr(start, semi + 1 - start);
            if (DRAVDBStatementComplete(dbtype_, head.c_str()) != 1) continue;
            run_text(std::string_view(text_).substr(start, head.size()));
            start = semi + 1;
        }
        if (start == 0) return;
        line_ += lines_in(std::string_view(text_).substr(0, start));
        text_.erase(0, start);
        scanned_ -= start;
        // A comment after the last ';' belongs to the statements before it.
        if (only_comments(dbtype_, text_)) {
            line_ += lines_in(text_);
            text_.clear();
            scanned_ = 0;
        }
    }

    static long long lines_in(std::string_view s) {
        return static_cast<long long>(std::count(s.begin(), s.end(), '\n'));
    }

    int dbtype_;
    const RunStatement &run_;
    std::string text_;         // read and not yet run
    std::size_t scanned_ = 0;  // no ';' of text_ before this ends a statement
    long long line_ = 1;       // the line on which text_ begins
};

}  // namespace

void read_statements(std::FILE *in, const std::string &name, int dbtype, const RunStatement &run) {
    Splitter statements(dbtype, run);
    LineReader lines(in);
    while (auto line = lines.next(name)) statements.line(*line);
    statements.finish();
}

void split_statements(std::string_view text, int dbtype, const RunStatement &run) {
    Splitter statements(dbtype, run);
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1);
        statements.line(text.substr(0, end + 1));
        text.remove_prefix(end + 1);
    }
    statements.finish();
}

std::string statement_word(int dbtype, std::string_view sql) {
    std::string w;
    for (char c : dravdb::sql::first_word(dbtype, sql)) {
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return w;
}

bool is_query(const std::string &w) {
    return w == "SELECT" || w == "WITH" || w == "VALUES" || w == "TABLE" || w == "PRAGMA" || w == "EXPLAIN" ||
           w == "SHOW";
}

bool takes_limit(const std::string &w) { return w == "SELECT" || w == "WITH" || w == "VALUES" || w == "TABLE"; }

bool changes_rows(const std::string &w) {
    return w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "REPLACE" || w == "MERGE";
}

/*
 * One bulk load, row by row as the records are read: all of it, or (the
 * load aborted at the first record that is refused) nothing.  An unquoted
 * empty field is NULL, or with --null the unquoted TEXT.
 */
long long load_csv(dravdb::Database &db, const std::string &table, const Options &o) {
    auto in = std::make_unique<CsvReader>(stdin);  // its buffer is large for the stack
    if (!in->next()) throw RunError{"standard input: no header line naming the columns"};
    const std::size_t n = in->size();
    std::vector<std::string> names(n);
    for (std::size_t i = 0; i < n; ++i) names[i] = (*in)[i].text;
    dravdb::BulkLoad load(db, table, names);
    auto is_null = [&](const CsvField &f) {
        return !f.quoted && (o.have_null ? f.text == o.null_text : f.text.empty());
    };
    std::vector<const char *> values(n);
    while (in->next()) {
        if (in->size() != n)
            throw RunError{"standard input, line " + std::to_string(in->line()) + ": " + std::to_string(in->size()) +
                           (in->size() == 1 ? " field" : " fields") + ", but the header names " + std::to_string(n) +
                           (n == 1 ? " column" : " columns") + "; nothing was loaded"};
        for (std::size_t i = 0; i < n; ++i) values[i] = is_null((*in)[i]) ? nullptr : (*in)[i].text.c_str();
        load.row(values);
    }
    return load.end();
}

}  // namespace cli
