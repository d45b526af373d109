// A PgBouncer for the failover tests, in front of one node of the pair.
#pragma once

#include <sys/types.h>

#include <string>

namespace failover {

// PgBouncer on a free loopback port, with its configuration, password
// file and log in a folder of its own inside the pair's (so that the
// pair's watchdog removes it after a crash), run as "postgres" when the
// tests run as root (it refuses root).  Ends with the object, and with the
// test process however that ends.
class Bouncer {
public:
    struct Config {
        int server_port = 0;  // the node behind it (over the pair's socket folder)
        std::string pool_mode = "transaction";
        std::string databases;  // [databases] lines; default: the test database on the node
        std::string extra;      // more [pgbouncer] settings, one per line
    };
    explicit Bouncer(const Config &config);
    ~Bouncer();
    Bouncer(const Bouncer &) = delete;
    Bouncer &operator=(const Bouncer &) = delete;

    // "" when it runs, else why not.
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    std::string log() const;
    // Rewrites the configuration and has PgBouncer read it again (SIGHUP,
    // as RELOAD does); waits until it has.  What a failover manager does
    // to point the pooler at a new primary.
    bool reconfigure(const Config &config);

private:
    bool start(const Config &config);
    bool write_ini(const Config &config);

    std::string dir_, error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The settings of a PgBouncer whose server may go away: a failed server
// login is retried after 0.2 s instead of 15 s (in between new clients are
// refused at once rather than queued), and a client queued for a server
// that does not come gives up after 1 s instead of 120 s.
inline constexpr const char *kFailFast = "server_login_retry = 0.2\n"
                                         "query_wait_timeout = 1\n"
                                         "server_connect_timeout = 1\n";

}  // namespace failover
