// SPDX-License-Identifier: MIT
// The allocation-failure sweep: one call under test runs again and again
// with its 1st, 2nd, 3rd ... allocation failing (its own, the engine's,
// libpq's), until a run needs no failure.  Every suite that fails
// allocations in turn goes through sweep(), so that what counts as a leak,
// when a sweep ends and how its size is reported is decided here alone.
#pragma once

#include <functional>
#include <string>

#include "capture.h"

namespace dravdb_test {

// One line of a figure that a run reports.  The fixed "figure: " prefix
// lets a CI log be searched for all of them at once.
void figure(const std::string &text);

// Arms the allocator so that the n-th allocation from now fails, and says
// afterwards whether it did.  Everything between the construction and
// hit() is the call under test; nothing of the test itself may allocate
// there.
class Armed {
public:
    explicit Armed(long n) { alloc::fail_nth(n); }
    ~Armed() { alloc::disarm(); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
    // Disarms and tells whether the armed failure happened.
    bool hit() {
        alloc::disarm();
        return alloc::triggered();
    }
};

// Runs attempt(n) for n = 1, 2, ...: each attempt makes the n-th allocation
// of the call under test fail (an Armed around the call), checks what the
// call documents for that case, gives back everything it made and returns
// whether the failure happened.  No block may be left live by an attempt
// (where live blocks are counted): engines cache per connection, so an
// attempt opens and closes its own connection unless the call keeps
// nothing on it.  The sweep ends with the first attempt in which no
// allocation failed, which must be a full success (the attempt checks
// that), or with the first attempt whose checks failed.  Returns the
// number of failure points swept, and reports it as the figure
// "alloc sweep: <family>: N failure points".
long sweep(const std::string &family, const std::function<bool(long n)> &attempt);

// The failure points of every sweep this process has run.
long swept_total();

}  // namespace dravdb_test
