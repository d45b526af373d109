/*
 * Internal helpers shared by the library's source files: the log macro and
 * small RAII guards.  Nothing here is exported.
 */
#ifndef DRAVDB_INTERNAL_H
#define DRAVDB_INTERNAL_H

#include <syslog.h>
#include <cstdlib>
#include <memory>

/*
 * Log one failure line at LOG_ERR with the "%s (%d) " prefix: the logging
 * source file's own name and the line of the logging statement.
 */
#define DRAVDB_LOG(fmt, ...) syslog(LOG_ERR, "%s (%d) " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace dravdb {

/* printf's %s must never see a null pointer. */
inline const char *or_null(const char *s) { return s ? s : "(null)"; }

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T> using unique_malloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace dravdb

#endif
