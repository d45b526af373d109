/* SPDX-License-Identifier: MIT */
/*
 * dravdb: the command-line client.  Runs SQL on an SQLite file or a
 * PostgreSQL database through the library's API and prints the results
 * as an aligned table, CSV or JSON, reading rows as they come; binds
 * parameter values, expands parameter templates with the engine's
 * escaping, and loads CSV into a table.  Exit status: 0 success, 1 an
 * engine or file error, 2 a usage error.
 *
 * This file runs the statements; the others read the command line
 * (options), statements and CSV (input), print (output, rows) and open
 * the database (connect).  The code names no engine: it asks the library
 * which engine a name means, and hands the engine's type code to the calls
 * and scanners that differ by engine.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connect.hpp"
#include "dravdb.hpp"
#include "errors.hpp"
#include "input.hpp"
#include "options.hpp"
#include "output.hpp"
#include "rows.hpp"

namespace cli {
namespace {

/*
 * Expands the command line's template by the library: it tells which tag
 * each value fills, the INT and LLINT values are parsed from their text,
 * and the library writes and escapes every value, for the connection when
 * there is one (db may be null for a file, whose escaping needs none).
 */
std::string expand_template(int dbtype, DRAVDBHandle *db, const std::string &tmpl,
                            const std::vector<std::string> &values) {
    const int n = DRAVDBTemplateTags(tmpl.c_str(), nullptr, 0);
    if (n < 0 || static_cast<std::size_t>(n) != values.size())
        throw UsageError{"the template has " + std::to_string(n) + (n == 1 ? " tag" : " tags") + " but " +
                         std::to_string(values.size()) + (values.size() == 1 ? " value was" : " values were") +
                         " given"};
    std::vector<int> tags(values.size());
    DRAVDBTemplateTags(tmpl.c_str(), tags.data(), n);
    std::vector<DRAVDBTemplateValue> args(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const char *tag = grgDravParamList[tags[i]];
        const bool is_int = std::strcmp(tag, "@DRAV:INT") == 0;
        if (!is_int && std::strcmp(tag, "@DRAV:LLINT") != 0) {
            args[i].text = values[i].c_str();
            continue;
        }
        std::optional<long long> num;
        if (is_int) {
            if (auto x = parse_int<int>(values[i])) num = *x;
        } else {
            num = parse_int<long long>(values[i]);
        }
        if (!num)
            throw UsageError{"value " + std::to_string(i + 1) + " for " + tag +
                             " must be a whole number in the range of " + (is_int ? "int" : "long long") + ", not '" +
                             values[i] + "'"};
        args[i].number = *num;
    }
    dravdb::detail::CString out(db ? DRAVDBExpandTemplate(db, tmpl.c_str(), n, args.data())
                                   : DRAVDBExpandTemplateEX2(dbtype, tmpl.c_str(), n, args.data()));
    if (!out) throw RunError{std::string("template expansion failed: ") + (db ? DRAVDBErrorGet(db) : "out of memory")};
    return out.get();
}

/* The library's count of a statement's placeholders: n of $1 ... $n
 * (PostgreSQL: read from the text, without a word to the server). */
int placeholders(DRAVDBHandle *db, const std::string &sql) {
    const int n = DRAVDBParamCount(db, sql.c_str());
    if (n < 0) throw dravdb::Error(db);
    return n;
}

/* Opens -f's FILE ("-": standard input); closes it when done. */
class ScriptFile {
public:
    explicit ScriptFile(const std::string &name)
        : f_(name == "-" ? stdin : std::fopen(name.c_str(), "re")), name_(name == "-" ? "<stdin>" : name) {
        if (!f_) throw RunError{name + ": " + std::strerror(errno)};
    }
    ~ScriptFile() {
        if (f_ != stdin) std::fclose(f_);
    }
    ScriptFile(const ScriptFile &) = delete;
    ScriptFile &operator=(const ScriptFile &) = delete;

    std::FILE *stream() const { return f_; }
    /* The name that locations give. */
    const std::string &name() const { return name_; }

private:
    std::FILE *f_;
    std::string name_;
};

int run(const Options &o) {
    const Target t = resolve(o);
    const int dbtype = t.engine;
    // A file's escaping needs no connection, so --print does not even need
    // the file.
    if (o.tmpl && o.print && t.file) {
        write_out(expand_template(dbtype, nullptr, *o.tmpl, o.operands) + "\n");
        return 0;
    }
    if (t.file && !t.uri) ensure_file(t, o.create);
    // Connect first: a -W prompt comes before statements are read from the
    // terminal, and a server's escaping follows its settings (libpq's
    // connection-free escaping takes them from the last connection made).
    dravdb::Database db = connect(t, o);
    DRAVDBHandle *h = db.native_handle();
    if (o.tmpl && o.print) {
        write_out(expand_template(dbtype, h, *o.tmpl, o.operands) + "\n");
        return 0;
    }
    std::vector<std::string> statements;
    if (o.tmpl) {
        statements.push_back(expand_template(dbtype, h, *o.tmpl, o.operands));
    } else {
        for (const auto &s : o.operands)
            if (auto st = trim_statement(s); !st.empty()) statements.push_back(st);
    }
    std::vector<const char *> values;
    for (const auto &p : o.params) values.push_back(p ? p->c_str() : nullptr);
    Printer printer(o);
    auto execute = [&](const std::string &sql) {
        // The statement's own refusals are the library's kind of failure,
        // so that a file's statement reports them with its place.
        if (sql.find('\0') != std::string::npos) throw dravdb::Error("the SQL text holds a NUL byte");
        const std::string word = statement_word(dbtype, sql);
        const bool limited = (o.limit > 0 || o.offset >= 0) && takes_limit(word);
        // The values go to the statements that have placeholders; one with
        // a wrong number of them is refused by the library, with its
        // reason.
        const int n = limited || !values.empty() ? placeholders(h, sql) : 0;
        if (limited) {
            if (n > 0) throw dravdb::Error("--limit and --offset do not apply to a statement with placeholders");
            // The engine appends its clauses to the text: a trailing "--"
            // comment would swallow them without a line break before them.
            Rows rows(h,
                      sql.find("--") != std::string::npos ? db.select_limit(sql + "\n", o.limit, o.offset)
                                                          : db.select_limit(sql, o.limit, o.offset),
                      Binary::printed);
            printer.print(rows, word);
            return;
        }
        const int nvalues = n > 0 ? static_cast<int>(values.size()) : 0;
        DRAVDBResult *res = nullptr;
        if (DRAVDBExecuteStream(h, sql.c_str(), nvalues, nvalues ? values.data() : nullptr, nullptr, &res) < 0)
            throw dravdb::Error(h);
        Rows rows(h, dravdb::Result(res), Binary::bytes);
        printer.print(rows, word);
    };
    // A statement of a file fails with its place; the output's own
    // failures are not the statement's and keep none.
    auto execute_at = [&](const std::string *file, const std::string &sql, long long line) {
        try {
            execute(sql);
        } catch (const dravdb::Error &e) {
            std::fflush(stdout);
            throw RunError{e.what(), file ? *file + ":" + std::to_string(line) : ""};
        }
    };
    auto run_file = [&](std::FILE *in, const std::string &name) {
        read_statements(in, name == "<stdin>" ? "standard input" : name, dbtype,
                        [&](const std::string &sql, long long line) { execute_at(&name, sql, line); });
    };
    try {
        if (o.load) {
            long long n = 0;
            {
                std::optional<dravdb::Transaction> tx;
                if (o.single) tx.emplace(db);
                n = load_csv(db, *o.load, o);
                if (tx) tx->commit();
            }
            if (!o.quiet) write_out("(" + std::to_string(n) + (n == 1 ? " row" : " rows") + " loaded)\n");
            return 0;
        }
        std::optional<dravdb::Transaction> tx;
        if (o.single) tx.emplace(db);
        for (const Script &script : o.scripts) {
            if (!script.file) {
                split_statements(script.text, dbtype,
                                 [&](const std::string &sql, long long line) { execute_at(nullptr, sql, line); });
                continue;
            }
            const ScriptFile file(script.text);
            run_file(file.stream(), file.name());
        }
        for (const auto &sql : statements) execute(sql);
        if (!o.tmpl && o.operands.empty() && o.scripts.empty()) run_file(stdin, "<stdin>");
        if (tx) tx->commit();
    } catch (const dravdb::Error &e) {
        std::fflush(stdout);
        throw RunError{e.what()};
    }
    return 0;
}

/* Writes "dravdb: MESSAGE" and then after to standard error.  The message
 * may carry what came from the input, a file name, the database or the
 * server, so it is shown as the table shows a value. */
void report(std::string_view message, const char *after = "\n", std::string_view where = {}) noexcept {
    try {
        std::string buf, place;
        const std::string_view text = shown(message, buf);
        if (!where.empty()) {
            // "dravdb:FILE:LINE: message", as psql names a script's line.
            std::string at;
            place = ":" + std::string(shown(where, at)) + ":";
        }
        std::fprintf(stderr, "dravdb%s %.*s%s", place.empty() ? ":" : place.c_str(), static_cast<int>(text.size()),
                     text.data(), after);
    } catch (...) {
        std::fprintf(stderr, "dravdb: out of memory%s", after); /* nothing unshown */
    }
}

}  // namespace
}  // namespace cli

int main(int argc, char **argv) {
    using namespace cli;
    try {
        try {
            run(parse(argc, argv));
        } catch (const Done &done) {
            write_out(done.text);
        }
        close_out();
        return 0;
    } catch (const UsageError &e) {
        report(e.message, "\nTry 'dravdb --help' for more information.\n");
        return 2;
    } catch (const RunError &e) {
        report(e.message, "\n", e.where);
        return 1;
    } catch (const std::exception &e) {
        report(e.what()); /* dravdb::Error among them */
        return 1;
    }
}
