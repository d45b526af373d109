// SPDX-License-Identifier: MIT
// Interposed syslog, allocator and sqlite3_mprintf for the tests.
#include "capture.h"

#include <sqlite3.h>
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

// The allocator underneath the hooks: glibc's own, or AddressSanitizer's
// when the tests run under it, so that it still sees every block.  This
// file itself is built without instrumentation, so the build says which.
#if defined(__SANITIZE_ADDRESS__) || defined(DRAVDB_TEST_ASAN)
#define REAL(name) __interceptor_##name
#else
#define REAL(name) __libc_##name
#endif
extern "C" {
void *REAL(malloc)(size_t);
void *REAL(calloc)(size_t, size_t);
void *REAL(realloc)(void *, size_t);
void REAL(free)(void *);
}

namespace dravdb_test {
namespace {

std::mutex log_mutex;
std::vector<LogLine> &log_lines() {
    static std::vector<LogLine> lines;
    return lines;
}

// Set while a log line is being stored: the capture's own allocations are
// never the ones an armed test fails (they would throw through the library).
thread_local bool in_capture = false;

void capture(int priority, const char *fmt, va_list ap) {
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(log_mutex);
    in_capture = true;
    log_lines().push_back({priority, buf});
    in_capture = false;
}

std::atomic<long> n_allocs{0};
std::atomic<long> n_live{0};
std::atomic<long> fail_at{0};  // allocation number that fails; 0 = off
std::atomic<bool> fail_rest{false};
std::atomic<bool> did_fail{false};

constexpr std::size_t kMaxEvents = 1 << 14;
alloc::Event event_log[kMaxEvents];
std::atomic<std::size_t> n_events{0};
std::atomic<bool> recording{false};
thread_local bool in_hook = false;

void note(char op, void *ptr, void *old, std::size_t size) {
    if (!recording.load(std::memory_order_relaxed) || in_hook) return;
    std::size_t i = n_events.fetch_add(1);
    if (i < kMaxEvents) event_log[i] = {op, ptr, old, size};
}

// Decides whether this allocation fails.
bool should_fail() {
    if (in_capture) return false;
    long n = n_allocs.fetch_add(1) + 1;
    long at = fail_at.load();
    if (at == 0 || n < at) return false;
    if (n == at || fail_rest.load()) {
        did_fail = true;
        return true;
    }
    return false;
}

std::atomic<int> mprintf_fail{0};
std::atomic<long> mprintf_calls{0};

}  // namespace

std::vector<LogLine> take_logs() {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<LogLine> out;
    out.swap(log_lines());
    return out;
}

void clear_logs() { take_logs(); }

std::vector<std::string> take_log_texts() {
    std::vector<std::string> out;
    for (auto &l : take_logs()) out.push_back(l.text);
    return out;
}

namespace alloc {
void fail_nth(long n) {
    did_fail = false;
    fail_rest = false;
    fail_at = n ? n_allocs.load() + n : 0;
}
void fail_from(long n) {
    fail_nth(n);
    fail_rest = n != 0;
}
void disarm() {
    fail_at = 0;
    fail_rest = false;
}
bool triggered() { return did_fail; }
long count() { return n_allocs; }
#if defined(__SANITIZE_ADDRESS__) || defined(DRAVDB_TEST_ASAN)
// The sanitizer's own interceptors (strdup, getaddrinfo, ...) allocate
// without passing through malloc() here, so counts of live blocks would be
// wrong; its leak checker watches every block instead.
long live() { return 0; }
bool counts_live() { return false; }
#else
long live() { return n_live; }
bool counts_live() { return true; }
#endif
void record(bool on) {
    if (on) n_events = 0;
    recording = on;
}
std::vector<Event> events() {
    bool was = recording.exchange(false);
    std::size_t n = std::min(n_events.load(), kMaxEvents);
    std::vector<Event> out(event_log, event_log + n);
    recording = was;
    return out;
}
}  // namespace alloc

namespace mprintf {
void fail_next(int n) { mprintf_fail = n; }
long count() { return mprintf_calls; }
}  // namespace mprintf

}  // namespace dravdb_test

using namespace dravdb_test;

extern "C" {

void vsyslog(int priority, const char *fmt, va_list ap) { capture(priority, fmt, ap); }

void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int, const char *fmt, va_list ap) { capture(priority, fmt, ap); }

void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    capture(priority, fmt, ap);
    va_end(ap);
}

void *malloc(size_t size) {
    if (should_fail()) return nullptr;
    void *p = REAL(malloc)(size);
    if (p) ++n_live;
    note('m', p, nullptr, size);
    return p;
}

void *calloc(size_t n, size_t size) {
    if (should_fail()) return nullptr;
    void *p = REAL(calloc)(n, size);
    if (p) ++n_live;
    note('c', p, nullptr, n * size);
    return p;
}

void *realloc(void *old, size_t size) {
    if (should_fail()) return nullptr;
    void *p = REAL(realloc)(old, size);
    if (p && !old) ++n_live;
    if (!p && old && size == 0) --n_live;
    note('r', p, old, size);
    return p;
}

void free(void *p) {
    if (p) --n_live;
    note('f', p, nullptr, 0);
    REAL(free)(p);
}

char *sqlite3_mprintf(const char *fmt, ...) {
    ++mprintf_calls;
    int left = mprintf_fail.load();
    if (left > 0) {
        mprintf_fail = left - 1;
        return nullptr;
    }
    va_list ap;
    va_start(ap, fmt);
    char *s = sqlite3_vmprintf(fmt, ap);
    va_end(ap);
    return s;
}

}  // extern "C"
