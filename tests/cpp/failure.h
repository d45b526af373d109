// SPDX-License-Identifier: MIT
// What the C++ suites ask of a call that should fail: the message of the
// dravdb::Error it throws.
#pragma once

#include <functional>
#include <string>

#include "dravdb.hpp"

namespace dravdb_test {

// The message of the Error that run throws, or a note that it threw none.
inline std::string failure_of(const std::function<void()> &run) {
    try {
        run();
    } catch (const dravdb::Error &e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace dravdb_test
