// SPDX-License-Identifier: MIT
// A TCP proxy in front of a server that a test can cut off without a word:
// from then on nothing passes, nothing is acknowledged and nothing closes,
// as when a cable is pulled or a firewall drops every packet.
//
// A proxy on the test's own network stack could only stop forwarding: its
// kernel would still acknowledge what the client sends and answer the
// client's keepalive probes, and the client would never notice.  So the
// proxy listens in a network namespace of its own, joined by a veth pair
// to a second one where the client's sockets are made (client()), and
// silence() takes the proxy's end of the link down: the client's packets
// are dropped, and the proxy stops forwarding.  Its upstream connections
// are made in the test's own namespace, where the server is.
//
// The namespaces are named dravdb-silent-<pid>-<n>-{client,proxy}; they go
// with the object, and a later object removes those of processes that died
// without removing theirs.  Making them takes root (CAP_NET_ADMIN,
// CAP_SYS_ADMIN) and iproute2's ip: without them ok() is false, with the
// reason in error().
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace dravdb_test {

class SilentPath {
public:
    // A proxy to target_host:target_port, an address of the test's own
    // network (127.0.0.1 for the test server).
    SilentPath(std::string target_host, int target_port);
    ~SilentPath();
    SilentPath(const SilentPath &) = delete;
    SilentPath &operator=(const SilentPath &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    // Where the client reaches the proxy, from the client's namespace only.
    std::string host() const { return kProxyAddress; }
    int port() const { return port_; }

    // Runs fn in the calling thread moved into the client's namespace, and
    // moves it back: the sockets that fn makes (a libpq connect's) live
    // there, and go over the link, for as long as they are open.
    template <class F> auto client(F &&fn) {
        const Entered entered(*this);
        return std::forward<F>(fn)();
    }

    // From now on the path is silent.  false with error() when the link
    // cannot be taken down.
    bool silence();

private:
    static constexpr const char *kClientAddress = "10.219.0.1";
    static constexpr const char *kProxyAddress = "10.219.0.2";

    // The calling thread inside the client's namespace for its lifetime.
    class Entered {
    public:
        explicit Entered(const SilentPath &path);
        ~Entered();
        Entered(const Entered &) = delete;
        Entered &operator=(const Entered &) = delete;

    private:
        int home_ = -1;  // the thread's own namespace, to go back to
    };

    bool set_up();
    bool ip(const std::string &args);
    void forward();
    static void remove_stale();

    std::string target_host_;
    int target_port_;
    std::string error_;
    std::string name_;  // the namespaces' common prefix
    std::string ip_;    // the ip program
    std::string dir_;   // for the ip program's output
    int client_ns_ = -1, proxy_ns_ = -1;
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};  // ends forward()
    std::atomic<bool> silent_{false};
    bool made_[2] = {false, false};  // the client's and the proxy's namespace exist
    std::thread thread_;
};

}  // namespace dravdb_test
