// SPDX-License-Identifier: MIT
// Test support: in-process capture of the library's log lines, and an
// interposed allocator that can fail chosen allocations and record what
// was allocated.  Both work because the test executable defines syslog(),
// malloc() and friends, and the dynamic linker binds the library's calls
// to the executable's definitions.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dravdb_test {

struct LogLine {
    int priority;
    std::string text;
};

// Every line logged since the last call (or start), in order; clears them.
std::vector<LogLine> take_logs();
void clear_logs();
// The texts alone, for comparisons.
std::vector<std::string> take_log_texts();

namespace alloc {

// Make the n-th allocation (malloc, calloc or realloc) from now fail;
// n = 1 fails the next one.  n = 0 disarms.
void fail_nth(long n);
// Fail every allocation from the n-th on, until disarm().
void fail_from(long n);
void disarm();
// True when an armed failure has triggered since the last fail_nth/fail_from.
bool triggered();
// Allocations seen since the process started (malloc, calloc, realloc).
long count();
// Live blocks: allocations minus frees of non-null pointers.  Compare the
// values before and after a call to find leaks.  Always 0 in sanitizer
// builds, where LeakSanitizer checks every block at exit.
long live();
// False where live() is always 0.
bool counts_live();

// Recording of allocation events, for checking buffer sizes.
struct Event {
    char op;           // 'm' malloc, 'c' calloc, 'r' realloc, 'f' free
    void *ptr;         // result (or the freed pointer)
    void *old;         // realloc's input
    std::size_t size;  // requested size
};
void record(bool on);
// The events recorded since record(true), oldest first.
std::vector<Event> events();

}  // namespace alloc

namespace mprintf {
// Make the library's next n sqlite3_mprintf calls return NULL (0 disarms).
void fail_next(int n);
// sqlite3_mprintf calls seen.
long count();
}  // namespace mprintf

// RAII: disarms the allocator and stops recording when it goes out of scope.
struct AllocGuard {
    AllocGuard() = default;
    AllocGuard(const AllocGuard &) = delete;
    AllocGuard &operator=(const AllocGuard &) = delete;
    ~AllocGuard() {
        alloc::disarm();
        alloc::record(false);
        mprintf::fail_next(0);
    }
};

}  // namespace dravdb_test
