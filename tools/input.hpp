/* SPDX-License-Identifier: MIT */
/*
 * What the dravdb command reads: statements, from its arguments, from -c
 * texts, or as they come from a file or standard input, each cut where its
 * engine says it ends; the first word that tells what a statement does;
 * and CSV on standard input, loaded into a table.
 */
#ifndef DRAVDB_TOOLS_INPUT_HPP
#define DRAVDB_TOOLS_INPUT_HPP

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "dravdb.hpp"
#include "options.hpp"

namespace cli {

/* Blanks and ';' cut from both ends. */
std::string trim_statement(std::string_view s);

/* Runs a statement read from a script: its text, and the line of the
 * script on which it begins (from 1). */
using RunStatement = std::function<void(const std::string &sql, long long line)>;

/* Reads statements from in and runs each as soon as the line that ends it
 * for the engine dbtype is read; see input.cpp.  name is the stream's in
 * messages ("standard input"). */
void read_statements(std::FILE *in, const std::string &name, int dbtype, const RunStatement &run);

/* Runs the statements of text, cut as read_statements cuts them. */
void split_statements(std::string_view text, int dbtype, const RunStatement &run);

/* The statement's first word for the engine dbtype, in upper case: its
 * letters up to the first byte that is none; empty when it does not begin
 * with one. */
std::string statement_word(int dbtype, std::string_view sql);

/* What the first word tells of a statement: one that gives rows, one that
 * takes a LIMIT and OFFSET, one that changes rows. */
bool is_query(const std::string &word);
bool takes_limit(const std::string &word);
bool changes_rows(const std::string &word);

/* Loads the CSV on standard input into table, all of it or nothing; the
 * rows loaded. */
long long load_csv(dravdb::Database &db, const std::string &table, const Options &o);

}  // namespace cli

#endif /* DRAVDB_TOOLS_INPUT_HPP */
