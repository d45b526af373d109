/* SPDX-License-Identifier: MIT */
/*
 * What DATABASE names and how the dravdb command opens it: the library's
 * rule for the engine a name means (DRAVDBEngineOfName), the command's own
 * rule on top of it (a relative path or the name of an existing file is a
 * database file, made absolute), the password, and the connect.
 */
#ifndef DRAVDB_TOOLS_CONNECT_HPP
#define DRAVDB_TOOLS_CONNECT_HPP

#include <string>

#include "dravdb.hpp"
#include "options.hpp"

namespace cli {

/* DATABASE as the library is to open it. */
struct Target {
    std::string name;  // what the library is given
    int engine;        // its type code, DRAVDBEngineOfName(name)
    bool file;         // a database file, by path or URI: no server, no login
    bool uri;          // a file: URI, opened with DRAVDBConnectURI
};

/* What DATABASE names; throws UsageError for a name that cannot be used. */
Target resolve(const Options &o);

/* Makes sure that a file target is a file, creating an empty one when
 * create is set and it is missing; RunError otherwise. */
void ensure_file(const Target &t, bool create);

/* Opens the database, after asking for the password when -W says so;
 * RunError with the library's reason when it cannot. */
dravdb::Database connect(const Target &t, const Options &o);

}  // namespace cli

#endif /* DRAVDB_TOOLS_CONNECT_HPP */
