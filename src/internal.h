/* SPDX-License-Identifier: MIT */
/*
 * Internal helpers shared by the library's source files: the log macros and
 * small RAII guards.  Nothing here is exported.
 */
#ifndef DRAVDB_INTERNAL_H
#define DRAVDB_INTERNAL_H

#include <syslog.h>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace dravdb {

/* The program's log handler while one is set, else null (front/log.cpp). */
struct LogSlot;
extern std::atomic<LogSlot *> g_log_slot;
/* Whether a log line goes to the program's handler: the one load that a
 * line costs beyond syslog while none is set. */
inline bool log_handled() noexcept { return g_log_slot.load(std::memory_order_relaxed) != nullptr; }
/* Formats the line once, into a bounded buffer on the stack, and hands it
 * to the handler (to syslog when it was removed in the meantime). */
[[gnu::format(printf, 2, 3)]] void log_to_handler(int priority, const char *fmt, ...) noexcept;

}  // namespace dravdb

/*
 * Log one failure line at LOG_ERR as it is written, to the program's
 * handler or, without one, straight to syslog.  Every log statement of the
 * library goes through this one.
 */
#define DRAVDB_LOG_TEXT(fmt, ...)                                                                                      \
    (dravdb::log_handled() ? dravdb::log_to_handler(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)                           \
                           : syslog(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__))

/*
 * Log one failure line with the "%s (%d) " prefix: the logging source
 * file's own name and the line of the logging statement.
 */
#define DRAVDB_LOG(fmt, ...) DRAVDB_LOG_TEXT("%s (%d) " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace dravdb {

/* printf's %s must never see a null pointer. */
inline const char *or_null(const char *s) { return s ? s : "(null)"; }

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T> using unique_malloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace dravdb

#endif
