/* SPDX-License-Identifier: MIT */
/*
 * The output of the dravdb command: standard output, every write of which
 * is checked, and the printer, which writes each statement's rows as an
 * aligned table, CSV or JSON while they are read.
 */
#ifndef DRAVDB_TOOLS_OUTPUT_HPP
#define DRAVDB_TOOLS_OUTPUT_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "rows.hpp"

namespace cli {

/* A text as the command shows it (the table's values and names, and every
 * message): nothing in it can move the cursor, colour the terminal or
 * break a line.  s itself when it needs nothing, else its shown form in
 * buf. */
std::string_view shown(std::string_view s, std::string &buf);

/* Writes to standard output, flushes it, and closes it at the end; a
 * failure of any throws RunError. */
void write_out(std::string_view s);
void flush_out();
void close_out();

/*
 * Prints one statement's result as its rows come; results are separated
 * by a blank line in the table and CSV forms.  Output is written in
 * pieces while the rows are read and flushed at the end of each
 * statement, so that results show while input is still read and a failed
 * write stops the run before the next statement.  When the stream fails
 * part-way, what was read is printed before the failure is reported.
 */
class Printer {
public:
    explicit Printer(const Options &o) : o_(o) {}

    /* Prints rows, the result of a statement whose first word is word (see
     * statement_word): a statement without columns shows a count in the
     * table when it is a query or changes rows, and nothing otherwise. */
    void print(Rows &rows, const std::string &word);

private:
    void spill();
    void table(Rows &rows, int ncol, const std::string &word);
    void emit_batch();
    void csv(Rows &rows, int ncol);
    void json(Rows &rows, int ncol);

    const Options &o_;
    bool any_ = false;    // a result has been printed
    bool wrote_ = false;  // this result's output has been handed on in part
    std::string out_;
    std::string buf_;
    // The table's batch: shown names, and rows_ rows of shown cells.
    std::size_t ncol_ = 0, rows_ = 0;
    bool header_done_ = false;
    std::vector<std::string> header_, cells_;
    std::vector<std::size_t> widths_;
    std::vector<bool> right_;         // the table's columns of numbers, right-aligned
    std::vector<std::string> names_;  // JSON: the names, written once
    std::vector<int> types_;          // JSON: the columns' DRAVDB_VALUE_ codes
};

}  // namespace cli

#endif /* DRAVDB_TOOLS_OUTPUT_HPP */
