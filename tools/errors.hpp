/* SPDX-License-Identifier: MIT */
/*
 * How a run of the dravdb command ends early, by exit status: a wrong
 * command line (2, with a hint), any other failure (1), and --help or
 * --version (0, with the text to print).  Each is thrown where it is
 * found and turned into its output and status by main().
 */
#ifndef DRAVDB_TOOLS_ERRORS_HPP
#define DRAVDB_TOOLS_ERRORS_HPP

#include <string>

namespace cli {

/* A wrong command line: reported with a hint, exit status 2. */
struct UsageError {
    std::string message;
};

/* A failure that is not the user's syntax: exit status 1.  One of a
 * statement read from a file says where, as FILE:LINE, which the message
 * follows as psql has it ("dravdb:FILE:LINE: message"). */
struct RunError {
    std::string message;
    std::string where = {};  // FILE:LINE of the statement, or empty
};

/* --help and --version: the text to print, and nothing else to do. */
struct Done {
    std::string text;
};

}  // namespace cli

#endif /* DRAVDB_TOOLS_ERRORS_HPP */
