/* SPDX-License-Identifier: MIT */
/*
 * dravdb/notify.hpp: what the server says to a session beside the results
 * of its statements, as the C++ layer hands it on: a notification with its
 * own copies of the texts (Database::wait_notification), and the holder of
 * a notice handler that a Database keeps alive while it is set
 * (Database::set_notice_handler).
 */
#ifndef DRAVDB_NOTIFY_HPP
#define DRAVDB_NOTIFY_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <functional>
#include <string>
#include <string_view>

#include "dravdb.h"

namespace dravdb {

/* A notification (PostgreSQL's NOTIFY) on a channel that the session
 * listens to (LISTEN). */
struct Notification {
    std::string channel; /* as the server has the name */
    std::string payload; /* "" when NOTIFY gave none */
    int pid = 0;         /* the server process of the session that sent it */
};

namespace detail {

struct FreeNotification {
    void operator()(DRAVDBNotification *n) const noexcept { DRAVDBNotificationFree(n); }
};

/* A notice handler as the C call takes it: the callable, and the function
 * that the library calls with it.  Whatever the callable throws stops
 * here, since it cannot pass through the library. */
struct NoticeHandler {
    std::function<void(std::string_view sqlstate, std::string_view message)> fn;

    static void call(void *ctx, const char *sqlstate, const char *message) noexcept {
        try {
            static_cast<NoticeHandler *>(ctx)->fn(sqlstate, message);
        } catch (...) {
        }
    }
};

}  // namespace detail
}  // namespace dravdb

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_NOTIFY_HPP */
