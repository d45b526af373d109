/* SPDX-License-Identifier: MIT */
/*
 * dravdb/log.hpp: the library's log lines in the program's hands.  The
 * handler is the whole process's (DRAVDBSetLogHandler): set_log_handler()
 * hands every line to a callable from then on, reset_log_handler() gives
 * them back to the system log, and a LogHandler does the one for as long
 * as it lives and the other when it goes.
 */
#ifndef DRAVDB_LOG_HPP
#define DRAVDB_LOG_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "dravdb.h"

namespace dravdb {

namespace detail {

using LogFunction = std::function<void(int priority, std::string_view line)>;

/* The callable that the library calls now, if it is one of this layer's.
 * Never destroyed: a line may still be logged while the program exits. */
struct LogState {
    std::mutex lock;                /* one change at a time, the C call and the callable's end together */
    LogFunction *current = nullptr; /* installed, and owned here */
};
inline LogState &log_state() {
    static LogState *state = new LogState;
    return *state;
}

/* What the library calls; whatever the callable throws stops here. */
inline void call_log(void *ctx, int priority, const char *line) noexcept {
    try {
        (*static_cast<LogFunction *>(ctx))(priority, line);
    } catch (...) {
    }
}

/* Makes fresh the handler (null: the system log again) and destroys the
 * one before, which no thread is in any more once the C call returned. */
inline void install_log(std::unique_ptr<LogFunction> fresh) {
    LogState &state = log_state();
    std::lock_guard<std::mutex> g(state.lock);
    DRAVDBSetLogHandler(fresh ? call_log : nullptr, fresh.get());
    delete std::exchange(state.current, fresh.release());
}

}  // namespace detail

/*
 * From now on every log line of the library goes to fn(priority, line)
 * instead of the system log, for the whole process: the same texts and
 * priorities (LOG_ERR) that syslog would get, line valid during the call
 * only.  fn may be called from several threads at once, and may call the
 * library (a line that logs comes back to it); whatever it throws is
 * dropped.  When this returns, the handler it replaced is no longer
 * running in any thread and has been destroyed.  Thread-safe, but not to
 * be called from inside a log handler, whose callable it would destroy.
 */
template <class F>
requires std::invocable<F &, int, std::string_view>
void set_log_handler(F fn) { detail::install_log(std::make_unique<detail::LogFunction>(std::move(fn))); }

/* The system log again; the handler is no longer running when this returns. */
inline void reset_log_handler() { detail::install_log(nullptr); }

/*
 * The log handler for a scope: set when this is made, the system log
 * again when it goes (not an earlier handler: there is one handler per
 * process, not a stack of them).
 */
class LogHandler {
public:
    template <class F>
    requires std::invocable<F &, int, std::string_view>
    explicit LogHandler(F fn) { set_log_handler(std::move(fn)); }
    LogHandler(const LogHandler &) = delete;
    LogHandler &operator=(const LogHandler &) = delete;
    ~LogHandler() { reset_log_handler(); }
};

}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_LOG_HPP */
