// SPDX-License-Identifier: MIT
// Reads of a statement's answer through the library itself, for the
// checks of suites that look at what a connection sees.
#pragma once

#include <string>

#include "dravdb.h"

namespace dravdb_test {

// The first column of the first row of sql; "(no row)" without one, and
// a text starting with "ERROR: " when the statement fails.
inline std::string scalar(DRAVDBHandle *db, const std::string &sql) {
    DRAVDBResult *r = nullptr;
    if (DRAVDBExecute(db, sql.c_str(), &r) != 0) return std::string("ERROR: ") + DRAVDBErrorGet(db);
    const char *v = DRAVDBNumRows(r) > 0 ? DRAVDBFetchFieldByIndex(r, 0, 0) : nullptr;
    std::string out = v ? v : "(no row)";
    DRAVDBFreeResult(r);
    return out;
}

inline bool contains(const std::string &haystack, const std::string &needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace dravdb_test
