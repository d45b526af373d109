// SPDX-License-Identifier: MIT
// The library's log lines in the program's hands (DRAVDBSetLogHandler):
// while a handler is set it gets exactly the lines and priorities that
// syslog would (the same texts, the same redaction) and syslog gets none;
// removed, syslog gets them again; and when a change returns, no thread is
// in the old handler or enters it.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "dravdb.h"
#include "engine.h"

using dravdb_test::EngineTest;
using dravdb_test::LogLine;
using dravdb_test::take_logs;

namespace {

// What a handler was given, kept for the test to read.
struct Collected {
    std::mutex lock;
    std::vector<LogLine> lines;
    std::vector<LogLine> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(lines, {});
    }
};

void collect(void *ctx, int priority, const char *line) {
    auto *c = static_cast<Collected *>(ctx);
    std::lock_guard<std::mutex> g(c->lock);
    c->lines.push_back({priority, line});
}

// The handler goes when the test does, whatever it asserted.
struct HandlerGuard {
    ~HandlerGuard() { DRAVDBSetLogHandler(nullptr, nullptr); }
};

// A refusal that logs, cheap and in the caller's thread: the LIKE escape
// given no room (each engine's "  Bad parameters." line).
void log_bad_parameters(int type) {
    char out[1];
    EXPECT_EQ(DRAVDBEscapeBackslashEX2(type, out, 0, "x"), 0);
}

bool same(const std::vector<LogLine> &a, const std::vector<LogLine> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].priority != b[i].priority || a[i].text != b[i].text) return false;
    return true;
}

std::string shown(const std::vector<LogLine> &lines) {
    std::string s;
    for (const LogLine &l : lines) s += "[" + std::to_string(l.priority) + "] " + l.text + "\n";
    return s;
}

class LogHandler : public EngineTest {};

// Each way the engine logs, run three times: to syslog, to the handler,
// to syslog again; the handler's lines are syslog's, byte for byte.
TEST_P(LogHandler, TakesTheLinesSyslogWouldGetThenGivesThemBack) {
    const std::string missing = dir_.file("missing.db");
    struct Case {
        const char *what;
        std::function<void()> provoke;
    };
    std::vector<Case> cases = {
        {"a refused escape", [&] { log_bad_parameters(engine().type); }},
        {"a failed connect with a password",
         [&] {
             const std::string name = sqlite() ? missing : login_.dbname;
             EXPECT_EQ(DRAVDBConnect(login_.h(), "nobody_here", "hunter2-secret", name.c_str()), nullptr);
         }},
    };
    if (!sqlite()) {
        // Failed statements: the first line of the error, and only the kind
        // where that line could quote a value.
        cases.push_back(
            {"a failed statement", [&] { EXPECT_LT(DRAVDBExecute(db_, "SELECT * FROM nowhere", nullptr), 0); }});
        cases.push_back(
            {"a syntax error", [&] { EXPECT_LT(DRAVDBExecute(db_, "SELEC 'hunter2-secret'", nullptr), 0); }});
    }
    HandlerGuard guard;
    Collected got;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        take_logs();
        c.provoke();
        const std::vector<LogLine> reference = take_logs();
        ASSERT_FALSE(reference.empty());
        for (const LogLine &l : reference) {
            EXPECT_EQ(l.priority, LOG_ERR);
            EXPECT_EQ(l.text.find("hunter2"), std::string::npos) << l.text;
        }

        DRAVDBSetLogHandler(collect, &got);
        c.provoke();
        EXPECT_TRUE(take_logs().empty()) << "syslog got a line while a handler was set";
        const std::vector<LogLine> handled = got.take();
        EXPECT_TRUE(same(handled, reference)) << "handler:\n" << shown(handled) << "syslog:\n" << shown(reference);

        DRAVDBSetLogHandler(nullptr, nullptr);
        c.provoke();
        EXPECT_TRUE(got.take().empty()) << "the removed handler got a line";
        EXPECT_TRUE(same(take_logs(), reference));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LogHandler, testing::ValuesIn(dravdb_test::all_engines()),
                         dravdb_test::engine_test_name);

// A handler may call the library: a line that the call logs comes back to
// it in the same thread; and it may change the handler from inside, which
// returns at once instead of waiting for the thread it runs in.
TEST(LogHandlerInside, LogsAgainAndChangesTheHandler) {
    HandlerGuard guard;
    struct State {
        int depth = 0, deepest = 0, calls = 0;
        Collected next;
    } state;
    DRAVDBSetLogHandler(
        [](void *ctx, int, const char *) {
            auto *s = static_cast<State *>(ctx);
            ++s->calls;
            s->deepest = std::max(s->deepest, ++s->depth);
            if (s->depth == 1) log_bad_parameters(DRAVDB_SQLITE);
            if (s->calls == 2) DRAVDBSetLogHandler(collect, &s->next);
            --s->depth;
        },
        &state);
    log_bad_parameters(DRAVDB_SQLITE);
    EXPECT_EQ(state.calls, 2);
    EXPECT_EQ(state.deepest, 2);
    log_bad_parameters(DRAVDB_SQLITE);
    EXPECT_EQ(state.calls, 2) << "the replaced handler was called";
    EXPECT_EQ(state.next.take().size(), 1u);
    EXPECT_TRUE(take_logs().empty());
}

// Threads log all the time while the handler is replaced and removed over
// and over.  Each handler stays a while inside, so that a change has
// threads to wait for; once a change has returned, the handler it replaced
// must never run again, not even the end of a call begun before it.
TEST(LogHandlerChange, NoThreadIsInTheOldHandlerAfterTheChangeReturns) {
    struct Handler {
        std::atomic<bool> replaced{false};
        std::atomic<long> calls{0}, late{0};
    };
    HandlerGuard guard;
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&] {
            while (!stop.load()) {
                log_bad_parameters(DRAVDB_SQLITE);
                std::this_thread::yield();
            }
        });
    const auto enter = [](void *ctx, int, const char *) {
        auto *h = static_cast<Handler *>(ctx);
        if (h->replaced.load()) ++h->late;
        ++h->calls;
        for (int i = 0; i < 200; ++i) std::this_thread::yield();
        if (h->replaced.load()) ++h->late;
    };
    std::vector<std::unique_ptr<Handler>> handlers;
    Handler *current = nullptr;
    for (int round = 0; round < 200; ++round) {
        handlers.push_back(std::make_unique<Handler>());
        Handler *next = handlers.back().get();
        DRAVDBSetLogHandler(enter, next);
        if (current) current->replaced = true;
        // Until some thread is inside the new one (bounded: the loggers
        // never stop while the test runs).
        for (int spin = 0; next->calls.load() == 0 && spin < 1000000; ++spin) std::this_thread::yield();
        if (round % 4 == 3) {
            DRAVDBSetLogHandler(nullptr, nullptr);
            next->replaced = true;
            current = nullptr;
        } else {
            current = next;
        }
    }
    DRAVDBSetLogHandler(nullptr, nullptr);
    if (current) current->replaced = true;
    stop = true;
    for (std::thread &t : loggers) t.join();
    long late = 0, entered = 0;
    for (const auto &h : handlers) {
        late += h->late;
        entered += h->calls > 0 ? 1 : 0;
    }
    EXPECT_EQ(late, 0) << "a handler ran after the change that replaced it had returned";
    EXPECT_EQ(entered, static_cast<long>(handlers.size()));
    take_logs();
}

}  // namespace
