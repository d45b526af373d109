// SPDX-License-Identifier: MIT
// One table of awkward values, shared by the escaping suites and the bound
// parameter suites of both engines: each must come back from the real
// engine byte for byte.
#pragma once

#include <string>
#include <vector>

namespace dravdb_test {

struct AwkwardValue {
    const char *what;
    std::string bytes;
    bool valid_utf8;  // a UTF8 PostgreSQL database refuses the others
};

// Empty, quotes, backslashes, control characters, bytes above 0x7f, valid
// and broken UTF-8, at signs and tags, LIKE wildcards, placeholders, long
// runs.  No value holds a NUL.
const std::vector<AwkwardValue> &awkward_values();

}  // namespace dravdb_test
