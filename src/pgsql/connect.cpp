/* SPDX-License-Identifier: MIT */
/*
 * The PostgreSQL backend's connect worker (connect.h).  libpq's blocking
 * connects give a failure only as text in the server's language; polled,
 * with the verbose form of errors set before the server can answer, every
 * error a server sends begins with its SQLSTATE ("FATAL:  28P01: ...").
 * The worker watches what libpq adds to its message and which host it is
 * at after each poll, so that each host's failure is known by its code,
 * or, without one, as libpq's own (nothing listening, a timeout,
 * target_session_attrs not met), and never by its wording.  It also keeps
 * connect_timeout, which libpq leaves to whoever polls.
 */
#include "connect.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "uri.h"

namespace dravdb::pgsql {

bool ConnectParams::add(const char *keyword, const char *value) noexcept {
    if (n_ == kMax) return false;
    keywords_[n_] = keyword;
    values_[n_] = value;
    ++n_;
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTimeoutText[] = "timeout expired\n";

/* Whether trying a connect again may succeed after a failure with code:
 * a connection exception (libpq's own failures are 08001), a server that
 * is starting, stopping or restarting, too many connections. */
bool retryable_code(std::string_view code) {
    return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03" || code == "53300";
}

/*
 * The SQLSTATE with which a server's error begins text, in libpq's verbose
 * form: the severity (a word in the server's language), a colon, two
 * blanks, five digits or capitals, a colon.  false when text does not begin
 * so (a text of libpq's own).
 */
bool server_code(const char *text, char code[6]) {
    const char *colon = std::strpbrk(text, ":\n");
    if (!colon || *colon != ':' || colon == text || colon[1] != ' ' || colon[2] != ' ') return false;
    const char *c = colon + 3;
    for (int i = 0; i < 5; ++i)
        if (!((c[i] >= '0' && c[i] <= '9') || (c[i] >= 'A' && c[i] <= 'Z'))) return false;
    if (c[5] != ':') return false;
    std::memcpy(code, c, 5);
    code[5] = '\0';
    return true;
}

/* Whether line is the verbose form's "LABEL:  function, file:line". */
bool is_location(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    const std::size_t label = line.find(":  ");
    if (label == std::string_view::npos || label == 0) return false;
    std::string_view rest = line.substr(label + 3);
    const std::size_t comma = rest.find(", ");
    if (comma == std::string_view::npos || comma == 0) return false;
    for (char c : rest.substr(0, comma))
        if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    rest.remove_prefix(comma + 2);
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
    if (rest.substr(0, colon).find(' ') != std::string_view::npos) return false;
    for (char c : rest.substr(colon + 1))
        if (c < '0' || c > '9') return false;
    return true;
}

/*
 * A server's error of libpq's message, which begins at error, in libpq's
 * default form, appended to out: the SQLSTATE that the verbose form puts
 * after the severity taken out, and the line of the server's source
 * location that it puts last dropped.  Both are found by their shape,
 * never by their words (the labels are in the client's or the server's
 * language): the code where server_code finds it, the location as a label,
 * two blanks, a function name, a comma, a blank, a file and a line number.
 */
void append_default_form(std::string &out, std::string_view error) {
    const std::size_t colon = error.find(':');
    constexpr std::size_t kCode = 3 + 5 + 2; /* ":  " "CODE" ": " */
    out.append(error.substr(0, colon + 3));
    error.remove_prefix(colon + kCode);
    while (!error.empty()) {
        const std::size_t end = error.find('\n');
        const std::string_view line = error.substr(0, end == std::string_view::npos ? error.size() : end + 1);
        error.remove_prefix(line.size());
        if (!is_location(line)) out.append(line);
    }
}

/* The host and address libpq is at: its host and port entry (the same
 * pointers while it stays at one entry) and the address it tries. */
struct Place {
    const char *host = nullptr;
    const char *port = nullptr;
    char addr[64] = "";

    static Place of(const PGconn *conn) {
        Place p;
        p.host = PQhost(conn);
        p.port = PQport(conn);
        const char *a = PQhostaddr(conn);
        std::strncpy(p.addr, a ? a : "", sizeof p.addr - 1);
        return p;
    }
    bool same(const Place &o) const { return host == o.host && port == o.port && std::strcmp(addr, o.addr) == 0; }
};

struct OptionsFree {
    void operator()(PQconninfoOption *o) const noexcept { PQconninfoFree(o); }
};
using unique_options = std::unique_ptr<PQconninfoOption, OptionsFree>;

/* The value libpq has in effect for keyword, or null. */
const char *option(const PQconninfoOption *options, const char *keyword) {
    for (const PQconninfoOption *o = options; o && o->keyword; ++o)
        if (std::strcmp(o->keyword, keyword) == 0) return o->val;
    return nullptr;
}

std::vector<std::string_view> split(const char *list) {
    std::vector<std::string_view> out;
    std::string_view rest = list ? list : "";
    if (rest.empty()) return out;
    for (;;) {
        const std::size_t comma = rest.find(',');
        out.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        rest.remove_prefix(comma + 1);
    }
}

/*
 * The hosts of a connect as libpq has them in effect (from the string, the
 * URI, the arguments or PGHOST, PGHOSTADDR, PGPORT): the host, hostaddr
 * and port lists, one entry per host, the port list possibly of one entry
 * for all.  The texts are those of the options it was read from.
 */
class HostList {
public:
    explicit HostList(const PQconninfoOption *options)
        : hosts_(split(option(options, "host"))), addrs_(split(option(options, "hostaddr"))),
          ports_(split(option(options, "port"))) {}

    int count() const { return static_cast<int>(std::max(hosts_.size(), addrs_.size())); }

    /* The first entry at or after from that libpq reports as host and
     * port, or -1. */
    int find(const char *host, const char *port, int from) const {
        for (int i = from; i < count(); ++i)
            if (host_is(i, host) && port_is(i, port)) return i;
        return -1;
    }

    /* The entries from `from` on as the host, hostaddr and port values of a
     * new connect, into params, the texts kept in room; false when they
     * cannot be written so (an empty host list, no room). */
    bool write_from(int from, ConnectParams &params, std::string room[3]) const {
        room[0] = join(hosts_, from);
        room[1] = join(addrs_, from);
        room[2] = ports_.size() > 1 ? join(ports_, from) : std::string(ports_.empty() ? "" : ports_[0]);
        if (room[0].empty() && room[1].empty()) return false; /* libpq would read it as none */
        return params.add("host", room[0].c_str()) && params.add("hostaddr", room[1].c_str()) &&
               params.add("port", room[2].c_str());
    }

private:
    static std::string_view at(const std::vector<std::string_view> &v, int i) {
        return static_cast<std::size_t>(i) < v.size() ? v[static_cast<std::size_t>(i)] : std::string_view();
    }
    /* libpq reports an entry by its host, else its address, else the
     * default socket folder. */
    bool host_is(int i, std::string_view host) const {
        const std::string_view h = at(hosts_, i), a = at(addrs_, i);
        return h.empty() ? (a.empty() || a == host) : h == host;
    }
    bool port_is(int i, std::string_view port) const {
        const std::string_view p = ports_.size() > 1 ? at(ports_, i) : at(ports_, 0);
        return p.empty() || p == port;
    }
    static std::string join(const std::vector<std::string_view> &v, int from) {
        std::string out;
        for (std::size_t i = static_cast<std::size_t>(from); i < v.size(); ++i) {
            if (i > static_cast<std::size_t>(from)) out += ',';
            out.append(v[i]);
        }
        return out;
    }

    std::vector<std::string_view> hosts_, addrs_, ports_;
};

/* connect_timeout as libpq reads it: seconds, 0 for none, at least 2;
 * false for a value that is not a whole number. */
bool read_timeout(const char *text, int *seconds) {
    *seconds = 0;
    if (!text) return true;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || n != static_cast<int>(n)) return false;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) ++end;
    if (*end != '\0') return false;
    *seconds = n <= 0 ? 0 : n < 2 ? 2 : static_cast<int>(n);
    return true;
}

/*
 * The verdict on the hosts of one connect, kept across its polls.  What
 * libpq adds to its message during a poll belongs to the attempt it was at
 * before the poll; a server's error begins what it adds.  An attempt ends
 * when libpq moves to another host or address, or the connect ends: with
 * the server's code when a server sent one, else as libpq's own failure
 * (08001).
 */
class Verdict {
public:
    explicit Verdict(const PGconn *conn) : at_(Place::of(conn)), seen_(std::strlen(PQerrorMessage(conn))) {}

    /* After a poll (or the start): what libpq added, and where it is now. */
    void polled(const PGconn *conn) {
        const char *msg = PQerrorMessage(conn);
        const std::size_t len = std::strlen(msg);
        if (len < seen_) { /* libpq began its message anew */
            seen_ = 0;
            errors_.clear();
        }
        char code[6];
        if (len > seen_ && server_code(msg + seen_, code)) {
            if (!code_[0]) std::memcpy(code_, code, 6);
            errors_.push_back(seen_);
        }
        seen_ = len;
        const Place now = Place::of(conn);
        if (now.same(at_)) return;
        end_attempt();
        at_ = now;
    }
    /* Hosts before this connect's first have failed already (libpq gave
     * up on them before the first poll, or their time ran out): failures
     * of libpq's own, worth another try. */
    void moved_past_hosts() {
        std::memcpy(last_, "08001", 6);
        retryable_ = true;
    }
    /* The attempt under way ended: conn failed, or its time ran out. */
    void end_attempt(const PGconn *conn = nullptr) {
        /* libpq stops at a server that asks for a password none gave. */
        if (!code_[0] && conn && PQconnectionNeedsPassword(conn)) std::memcpy(code_, "28P01", 6);
        const char *code = code_[0] ? code_ : "08001";
        std::memcpy(last_, code, 6);
        retryable_ = retryable_ || retryable_code(code);
        code_[0] = '\0';
    }
    const Place &place() const { return at_; }
    const char *last() const { return last_; }
    /* msg, conn's message, in libpq's default form of errors: each
     * server's error that began an addition to it rewritten (it keeps its
     * text otherwise). */
    std::string default_form(const char *msg) const {
        const std::string_view text(msg);
        std::string out;
        std::size_t from = 0;
        for (std::size_t k = 0; k < errors_.size(); ++k) {
            const std::size_t at = errors_[k];
            const std::size_t next = k + 1 < errors_.size() ? errors_[k + 1] : text.size();
            if (at < from || next > text.size() || at > next) return std::string(text); /* not as recorded */
            out.append(text.substr(from, at - from));
            append_default_form(out, text.substr(at, next - at));
            from = next;
        }
        out.append(text.substr(from));
        return out;
    }
    bool retryable() const { return retryable_; }

private:
    Place at_;
    std::size_t seen_;
    char code_[6] = "";               /* the server's code for the attempt under way */
    std::vector<std::size_t> errors_; /* where in libpq's message each server's error begins */
    char last_[6] = "08001";
    bool retryable_ = false;
};

/* Waits until the socket is ready for what the last poll asked, or the
 * deadline (none when untimed); 1 ready, 0 timed out, -1 a failure. */
int wait_socket(const PGconn *conn, PostgresPollingStatusType asked, Clock::time_point deadline, bool timed) {
    const int fd = PQsocket(conn);
    if (fd < 0) return -1;
    pollfd p{fd, static_cast<short>(asked == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    for (;;) {
        int ms = -1;
        if (timed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            ms = left > 60000 ? 60000 : static_cast<int>(left);
        }
        const int rc = ::poll(&p, 1, ms);
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return -1;
        if (rc == 0 && timed && Clock::now() >= deadline) return 0;
    }
}

/* How one connect or reset of a connection ran. */
enum class Ran { kConnected, kFailed, kTimedOut };

/*
 * Polls conn with poll (PQconnectPoll or PQresetPoll) until it is connected,
 * has failed, or an attempt has had timeout_s seconds (0: no limit); each
 * new host or address starts its own time, as in libpq's own connects.
 */
Ran run_polls(PGconn *conn, PostgresPollingStatusType (*poll)(PGconn *), int timeout_s, Verdict &verdict) {
    const bool timed = timeout_s > 0;
    auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
    PostgresPollingStatusType asked = PGRES_POLLING_WRITING; /* libpq's first wait, after the start */
    Place at = verdict.place();
    for (;;) {
        switch (PQstatus(conn)) {
        case CONNECTION_OK: return Ran::kConnected;
        case CONNECTION_BAD: verdict.end_attempt(conn); return Ran::kFailed;
        default: break;
        }
        if (asked == PGRES_POLLING_OK) return Ran::kConnected;
        if (asked == PGRES_POLLING_FAILED) {
            verdict.end_attempt(conn);
            return Ran::kFailed;
        }
        const int ready = wait_socket(conn, asked, deadline, timed);
        if (ready == 0) return Ran::kTimedOut;
        if (ready < 0) {
            verdict.end_attempt(conn);
            return Ran::kFailed;
        }
        asked = poll(conn);
        verdict.polled(conn);
        if (!verdict.place().same(at)) {
            at = verdict.place();
            deadline = Clock::now() + std::chrono::seconds(timeout_s);
        }
    }
}

/* The verdict into out, with text after what earlier connects said. */
void fail(ConnectOutcome *out, const Verdict &verdict, const std::string &earlier, const char *tail = "") noexcept {
    out->ok = false;
    std::memcpy(out->sqlstate, verdict.last(), 6);
    out->retryable = verdict.retryable();
    try {
        out->text.assign(earlier)
            .append(out->conn ? verdict.default_form(PQerrorMessage(out->conn)) : std::string())
            .append(tail);
    } catch (...) {
        out->text.clear(); /* reason() says out of memory */
    }
}

/* A connect that failed before it reached any host: not to be tried again. */
void refuse(ConnectOutcome *out, const char *code, const char *text) noexcept {
    out->ok = false;
    std::memcpy(out->sqlstate, code, 6);
    out->retryable = false;
    try {
        out->text.assign(out->conn ? PQerrorMessage(out->conn) : "").append(text);
    } catch (...) {
        out->text.clear();
    }
}

void succeed(ConnectOutcome *out) {
    out->ok = true;
    out->sqlstate[0] = '\0';
    out->retryable = false;
    out->text.clear();
}

/* What a connect just started has in effect: its hosts and its timeout. */
struct Started {
    unique_options options;            /* libpq's options of the connection (null without memory) */
    int timeout_s = 0;                 /* connect_timeout: seconds per host or address, 0 for none */
    const char *bad_timeout = nullptr; /* its text, when it is no number */

    explicit Started(PGconn *conn) : options(PQconninfo(conn)) {
        const char *t = option(options.get(), "connect_timeout");
        if (!read_timeout(t, &timeout_s)) bad_timeout = t;
    }
};

/* A verdict that knows the hosts libpq gave up on at the start. */
Verdict verdict_at_start(const PGconn *conn, const PQconninfoOption *options) {
    Verdict v(conn);
    if (PQstatus(conn) != CONNECTION_BAD && HostList(options).find(PQhost(conn), PQport(conn), 0) > 0)
        v.moved_past_hosts();
    return v;
}

/* libpq's text for a connect_timeout that is no number. */
std::string bad_timeout_text(const char *value) {
    return std::string("invalid integer value \"") + value + "\" for connection option \"connect_timeout\"\n";
}

/*
 * The library's defaults: a call on a path that went silent (no answer,
 * no reset) fails within about 10 s with 08006, a connect to a host that
 * does not answer within connect_timeout with 08001.  A connection that
 * waits for an answer has keepalive probes sent after 5 s of silence, one
 * every 2 s; tcp_user_timeout ends it once 9 s have passed without an
 * acknowledgement, of a probe or of data sent (on Linux it overrides the
 * keepalive count).  libpq applies the keepalive settings to TCP only.
 */
struct Default {
    const char *keyword, *value;
};
constexpr Default kDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "5"},     {"keepalives_interval", "2"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "9000"}, {"connect_timeout", "10"},
};
constexpr std::size_t kDefaultCount = sizeof kDefaults / sizeof kDefaults[0];

/* The environment variables of the defaults' keywords, as libpq names
 * them (PQconndefaults); "" for a keyword that has none. */
struct DefaultVariables {
    std::string names[kDefaultCount];
};

const DefaultVariables &default_variables() {
    static const DefaultVariables vars = [] {
        DefaultVariables v;
        unique_options all(PQconndefaults());
        for (std::size_t k = 0; k < kDefaultCount; ++k)
            for (const PQconninfoOption *o = all.get(); o && o->keyword; ++o)
                if (std::strcmp(o->keyword, kDefaults[k].keyword) == 0 && o->envvar) v.names[k] = o->envvar;
        return v;
    }();
    return vars;
}

/* An environment variable's value, null when unset or empty (libpq reads
 * an empty one as none). */
const char *variable(const char *name) {
    const char *v = std::getenv(name);
    return v && *v ? v : nullptr;
}

const char *or_variable(const char *value, const char *name) { return value && *value ? value : variable(name); }

constexpr char kReadOnlySession[] = "-c default_transaction_read_only=on";

}  // namespace

ConnectSpec::ConnectSpec(const char *host, const char *user, const char *password, const char *dbname,
                         const PoolAsk *pool) noexcept {
    try {
        build(host, user, password, dbname, pool);
    } catch (...) {
        refusal_ = "out of memory";
    }
}

int ConnectSpec::entry_of(int reached) const noexcept {
    if (reached < 0 || order_.empty()) return reached;
    return static_cast<std::size_t>(reached) < order_.size() ? order_[static_cast<std::size_t>(reached)] : -1;
}

void ConnectSpec::build(const char *host, const char *user, const char *password, const char *dbname,
                        const PoolAsk *pool) {
    Balance balance;
    const char *balance_value = nullptr;
    if (take_balance(dbname, &balance)) {
        dbname_ = std::move(balance.rest);
        balance_value = balance.value.c_str();
    } else {
        dbname_ = dbname ? dbname : "";
        balance_value = variable("PGLOADBALANCEHOSTS");
    }
    if (balance_value && std::strcmp(balance_value, "disable") != 0 && std::strcmp(balance_value, "random") != 0) {
        refusal_text_ = std::string("invalid load_balance_hosts value: \"") + balance_value + "\"\n";
        refusal_ = refusal_text_.c_str();
        return;
    }
    const bool random = balance_value && std::strcmp(balance_value, "random") == 0;

    /* What the string itself says (libpq parses it again at the connect:
     * a string it cannot parse is left to it to refuse). */
    unique_options parsed;
    bool unparsable = false;
    if (dbname && (dbname_.find('=') != std::string::npos || dbname_.starts_with("postgresql://") ||
                   dbname_.starts_with("postgres://"))) {
        char *error = nullptr;
        parsed.reset(PQconninfoParse(dbname_.c_str(), &error));
        PQfreemem(error);
        unparsable = !parsed;
    }
    /* A service file fills only what nothing else set: with one named,
     * the library sets nothing of its own that the file may set. */
    const bool service = or_variable(option(parsed.get(), "service"), "PGSERVICE") != nullptr;

    /* The defaults go before dbname, whose string overrides them. */
    const DefaultVariables &vars = default_variables();
    for (std::size_t k = 0; k < kDefaultCount && !service; ++k)
        if (vars.names[k].empty() || !variable(vars.names[k].c_str()))
            params_.add(kDefaults[k].keyword, kDefaults[k].value);
    params_.add("dbname", dbname ? dbname_.c_str() : nullptr);
    params_.add("host", host);
    params_.add("user", user);
    params_.add("password", password);
    if (unparsable) return;

    const char *target = or_variable(option(parsed.get(), "target_session_attrs"), "PGTARGETSESSIONATTRS");
    if (!service && !(pool && pool->standby_only) && target && std::strcmp(target, "standby") == 0) {
        const char *options = or_variable(option(parsed.get(), "options"), "PGOPTIONS");
        options_ = options ? std::string(options) + " " + kReadOnlySession : kReadOnlySession;
        params_.add("options", options_.c_str());
    }
    if ((random || pool) && reorder(host, option(parsed.get(), "host"), option(parsed.get(), "hostaddr"),
                                    option(parsed.get(), "port"), random, pool)) {
        if (!lists_[0].empty()) params_.add("host", lists_[0].c_str());
        if (!lists_[1].empty()) params_.add("hostaddr", lists_[1].c_str());
        if (!lists_[2].empty()) params_.add("port", lists_[2].c_str());
    }
    if (pool && pool->standby_only) params_.add("target_session_attrs", "standby");
}

/*
 * The host, hostaddr and port lists in effect, each where libpq takes it
 * (the host argument, then the string, then the environment), reordered
 * together into lists_: shuffled, or begun at the pool's place (at a random
 * place for its first connect with random).  false when there is nothing
 * to reorder: one entry, lists whose lengths libpq would refuse, the order
 * unchanged.
 */
bool ConnectSpec::reorder(const char *host, const char *string_host, const char *string_addr, const char *string_port,
                          bool random, const PoolAsk *pool) {
    const std::vector<std::string_view> hosts = split(or_variable(host && *host ? host : string_host, "PGHOST"));
    const std::vector<std::string_view> addrs = split(or_variable(string_addr, "PGHOSTADDR"));
    const std::vector<std::string_view> ports = split(or_variable(string_port, "PGPORT"));
    const std::size_t n = std::max(hosts.size(), addrs.size());
    if (n < 2 || (!hosts.empty() && hosts.size() != n) || (!addrs.empty() && addrs.size() != n) ||
        (ports.size() > 1 && ports.size() != n))
        return false;
    order_.resize(n);
    thread_local std::minstd_rand rng(std::random_device{}());
    if (pool && (pool->place >= 0 || random)) {
        const std::size_t start = pool->place >= 0 ? static_cast<std::size_t>(pool->place) % n : rng() % n;
        for (std::size_t k = 0; k < n; ++k) order_[k] = static_cast<int>((start + k) % n);
    } else if (random) {
        /* Fisher and Yates, by hand: std::shuffle's instance would be
         * exported with the namespace std's visibility. */
        for (std::size_t k = 0; k < n; ++k) order_[k] = static_cast<int>(k);
        for (std::size_t k = n - 1; k > 0; --k) std::swap(order_[k], order_[rng() % (k + 1)]);
    } else {
        order_.clear();
        return false;
    }
    auto join = [&](const std::vector<std::string_view> &v, std::string &out) {
        if (v.size() != n) return;
        for (std::size_t k = 0; k < n; ++k) {
            if (k) out += ',';
            out.append(v[static_cast<std::size_t>(order_[k])]);
        }
    };
    join(hosts, lists_[0]);
    join(addrs, lists_[1]);
    join(ports, lists_[2]);
    return true;
}

void connect_polled(const ConnectSpec &request, ConnectOutcome *out) noexcept {
    *out = ConnectOutcome{};
    if (request.refusal()) {
        refuse(out, std::strcmp(request.refusal(), "out of memory") == 0 ? "HY001" : "08001", request.refusal());
        return;
    }
    const ConnectParams &params = request.params();
    std::string earlier;    /* what the connects given up for their time said */
    bool restarted = false; /* after hosts whose time ran out */
    ConnectParams tried = params;
    std::string rest[3]; /* the hosts not tried yet, for the next connect */
    int skipped = 0;     /* entries of the first connect's list that the restarts left behind */
    try {
        for (;;) {
            out->conn = PQconnectStartParams(tried.keywords(), tried.values(), 1);
            if (!out->conn) {
                refuse(out, "HY001", "out of memory");
                return;
            }
            /* Before the server can answer: the start only opened a socket. */
            PQsetErrorVerbosity(out->conn, PQERRORS_VERBOSE);
            const Started started(out->conn);
            Verdict verdict = verdict_at_start(out->conn, started.options.get());
            if (restarted) verdict.moved_past_hosts();
            if (PQstatus(out->conn) != CONNECTION_BAD && started.bad_timeout) {
                refuse(out, "08001", bad_timeout_text(started.bad_timeout).c_str());
                return;
            }
            const Ran ran = run_polls(out->conn, PQconnectPoll, started.timeout_s, verdict);
            if (ran == Ran::kConnected) {
                PQsetErrorVerbosity(out->conn, PQERRORS_DEFAULT);
                succeed(out);
                const int at = HostList(started.options.get()).find(PQhost(out->conn), PQport(out->conn), 0);
                out->entry = request.entry_of(at < 0 ? -1 : skipped + at);
                return;
            }
            if (ran == Ran::kFailed) {
                fail(out, verdict, earlier);
                return;
            }
            /* Out of time at one host: as libpq does, on to the next one, in
             * a connect of its own over the hosts after it. */
            verdict.end_attempt();
            const HostList hosts(started.options.get());
            const int at = hosts.find(PQhost(out->conn), PQport(out->conn), 0);
            ConnectParams next = params;
            if (at < 0 || at + 1 >= hosts.count() || !hosts.write_from(at + 1, next, rest)) {
                fail(out, verdict, earlier, kTimeoutText);
                return;
            }
            earlier.append(verdict.default_form(PQerrorMessage(out->conn))).append(kTimeoutText);
            PQfinish(out->conn);
            out->conn = nullptr;
            tried = next;
            restarted = true;
            skipped += at + 1;
        }
    } catch (...) {
        /* No memory for the host lists or the texts: the connect ends where
         * it is. */
        out->ok = false;
        std::memcpy(out->sqlstate, "HY001", 6);
        out->retryable = false;
        out->text.clear();
    }
}

bool reset_polled(PGconn *conn, ConnectOutcome *out) noexcept {
    *out = ConnectOutcome{};
    out->conn = conn;
    const PGVerbosity before = PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
    Ran ran = Ran::kFailed;
    std::string tail;
    try {
        const bool began = PQresetStart(conn) != 0;
        const Started started(conn);
        Verdict verdict = verdict_at_start(conn, started.options.get());
        if (!began) {
            verdict.end_attempt(conn);
        } else {
            ran = run_polls(conn, PQresetPoll, started.timeout_s, verdict);
            if (ran == Ran::kTimedOut) {
                verdict.end_attempt();
                tail = kTimeoutText;
            }
        }
        PQsetErrorVerbosity(conn, before);
        if (ran == Ran::kConnected) {
            succeed(out);
            return true;
        }
        fail(out, verdict, std::string(), tail.c_str());
    } catch (...) {
        PQsetErrorVerbosity(conn, before);
        std::memcpy(out->sqlstate, "HY001", 6);
        out->text.clear();
    }
    return false;
}

}  // namespace dravdb::pgsql
