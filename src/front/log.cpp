/* SPDX-License-Identifier: MIT */
/*
 * Where the library's log lines go: to syslog, or to the handler that a
 * program set with DRAVDBSetLogHandler, and the hand-over from one
 * handler to the next.  Every log statement of the backends comes here
 * through DRAVDB_LOG (internal.h) only while a handler is set; without one
 * it calls syslog itself, as it always has.
 *
 * A handler lives in a slot: its function, its context and the count of
 * threads inside it.  A thread that logs counts itself into the current
 * slot, checks that the slot is still the current one (else it counts
 * itself out and looks again), calls the function and counts itself out.
 * A change makes another slot current, then waits until the count of the
 * slot it replaced falls to the calling thread's own entries (a handler
 * may change the handler): a thread that counted itself in after the
 * change finds the slot no longer current and never calls its function,
 * so when the change returns nobody is in the old function or will enter
 * it.  Threads inside a handler wait for nothing, so a handler may call
 * the library, have lines logged through itself again and change the
 * handler without a deadlock.  The slots are a fixed array, so that a
 * change never allocates; a slot is free again once it is replaced and
 * its count has fallen.
 */
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "dravdb.h"
#include "internal.h"

/* One handler; the array below holds them all. */
struct dravdb::LogSlot {
    std::atomic<long> inside{0};                           /* threads counted into it (some may be on their way out) */
    std::atomic<bool> taken{false};                        /* current, or replaced and not yet left by every thread */
    void (*fn)(void *ctx, int priority, const char *line); /* written before the slot is made current */
    void *ctx;
};

namespace dravdb {

std::atomic<LogSlot *> g_log_slot{nullptr};

namespace {

/* Two would do for one change at a time; more let several changes wait at
 * once.  A change that finds none free waits for one. */
constexpr std::size_t kSlots = 8;
LogSlot g_slots[kSlots];

/* The calling thread's entries into each slot, so that a change made from
 * inside a handler does not wait for its own thread. */
thread_local long t_inside[kSlots];

/* One line as the handler gets it; a longer one is cut at a character
 * boundary (UTF-8), with room for the terminator. */
constexpr std::size_t kLineRoom = 4096;

/* Ends the text of line[0, end) after its last whole character (UTF-8). */
void cut_whole(char *line, std::size_t end) {
    std::size_t lead = end - 1;
    while (lead > 0 && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80) --lead;
    const unsigned char c = static_cast<unsigned char>(line[lead]);
    const std::size_t length = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    line[lead + length <= end ? end : lead] = '\0';
}

std::size_t index_of(const LogSlot *s) { return static_cast<std::size_t>(s - g_slots); }

LogSlot *claim_slot() {
    for (;;) {
        for (LogSlot &s : g_slots) {
            bool free = false;
            if (s.taken.compare_exchange_strong(free, true)) return &s;
        }
        std::this_thread::yield();
    }
}

/* Until no thread but the calling one is inside s. */
void wait_until_left(LogSlot *s) {
    const long own = t_inside[index_of(s)];
    for (unsigned spins = 0; s->inside.load() > own; ++spins) {
        if (spins < 64) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

/* line to the current handler, or to syslog when there is none any more. */
void deliver(int priority, const char *line) noexcept {
    for (;;) {
        LogSlot *s = g_log_slot.load();
        if (!s) {
            syslog(priority, "%s", line);
            return;
        }
        s->inside.fetch_add(1);
        if (g_log_slot.load() != s) {
            /* Replaced in the meantime: the change may already have seen
             * this slot empty, so its function must not be called. */
            s->inside.fetch_sub(1);
            continue;
        }
        long &mine = t_inside[index_of(s)];
        ++mine;
        s->fn(s->ctx, priority, line);
        --mine;
        s->inside.fetch_sub(1);
        return;
    }
}

}  // namespace

void log_to_handler(int priority, const char *fmt, ...) noexcept {
    char line[kLineRoom];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) {
        line[0] = '\0';
    } else if (static_cast<std::size_t>(n) >= sizeof line) {
        cut_whole(line, sizeof line - 1);
    }
    deliver(priority, line);
}

}  // namespace dravdb

extern "C" void DRAVDBSetLogHandler(void (*fn)(void *ctx, int priority, const char *line), void *ctx) {
    dravdb::LogSlot *fresh = nullptr;
    if (fn) {
        fresh = dravdb::claim_slot();
        fresh->fn = fn;
        fresh->ctx = ctx;
    }
    dravdb::LogSlot *old = dravdb::g_log_slot.exchange(fresh);
    if (!old) return;
    dravdb::wait_until_left(old);
    old->taken.store(false);
}
