// SPDX-License-Identifier: MIT
#include "sweep.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace dravdb_test {

namespace {

long g_total = 0;

// OpenSSL keeps the last errors of each thread, with copies of their source
// file and function names, until someone clears them; libpq leaves them
// there after a digest that ran out of memory.  They are the SSL library's
// per-thread state, not blocks the call lost, so each attempt starts and
// ends with an empty queue.  libcrypto comes with libpq: found at run time.
void clear_ssl_errors() {
    using Clear = void (*)();
    static const Clear clear = reinterpret_cast<Clear>(dlsym(RTLD_DEFAULT, "ERR_clear_error"));
    if (clear) clear();
}

}  // namespace

void figure(const std::string &text) {
    std::printf("figure: %s\n", text.c_str());
    std::fflush(stdout);
}

long swept_total() { return g_total; }

long sweep(const std::string &family, const std::function<bool(long)> &attempt) {
    constexpr long kLimit = 100000;
    AllocGuard guard;
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    // Blocks an attempt leaves live; log lines it caused belong to the
    // capture, not to the library.
    auto run = [&](long n, bool *hit) {
        clear_logs();
        clear_ssl_errors();
        const long before = alloc::live();
        *hit = attempt(n);
        alloc::disarm();
        clear_logs();
        clear_ssl_errors();
        return alloc::live() - before;
    };
    long n = 1;
    for (;; ++n) {
        if (n > kLimit) {
            ADD_FAILURE() << family << ": still failing allocations after " << kLimit << " points";
            return n - 1;
        }
        const int failures_before = result->total_part_count();
        bool hit = false;
        long left = run(n, &hit);
        // A failure can make the C library or an engine fill a process-wide
        // cache that a normal run had filled already (glibc reloads its
        // name-service modules after a failed load): that happens once.  A
        // leak happens again on the same failure point.  A failed check
        // keeps a record of its own, so only a clean attempt tells.
        if (result->total_part_count() == failures_before && left != 0 && alloc::counts_live()) {
            bool again = false;
            left = run(n, &again);
            EXPECT_EQ(left, 0) << family << ": blocks left behind when allocation " << n << " failed";
        }
        if (result->total_part_count() != failures_before) {
            ADD_FAILURE() << family << ": stopped at failure point " << n;
            return n - 1;
        }
        if (!hit) break;
    }
    g_total += n - 1;
    figure("alloc sweep: " + family + ": " + std::to_string(n - 1) + " failure points");
    return n - 1;
}

}  // namespace dravdb_test
