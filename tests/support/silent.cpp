// SPDX-License-Identifier: MIT
// The silent path of silent.h: two network namespaces joined by a veth
// pair, made and removed with iproute2's ip, and a proxy thread that
// forwards between the clients it accepts there and the target.
#include "silent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <tuple>
#include <vector>

#include "pgtools.h"

namespace dravdb_test {
namespace {

namespace fs = std::filesystem;

// Where ip netns keeps one file per named namespace; opening such a file gives the descriptor that
// setns takes.
constexpr const char *kNamespaces = "/run/netns";
// The process id follows directly after this prefix in each name, and remove_stale() reads it from
// there.
constexpr const char *kPrefix = "dravdb-silent-";

// Returns an absolute path because run_program uses execv, which does not search PATH.
std::string find_ip() {
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Splits at white space and knows no quoting, so no single argument of an ip command may contain a
// space.
std::vector<std::string> words(const std::string &args) {
    std::istringstream in(args);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Resetting fd to -1 makes a second call harmless.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

// A failure does not throw: the object is complete, error_ is never empty after it, and the
// destructor removes whatever set_up() had made by then.
SilentPath::SilentPath(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
    if (!set_up() && error_.empty()) error_ = "the silent path could not be made";
}

SilentPath::~SilentPath() {
    // The thread must be gone before the descriptors are closed, since forward() polls the
    // listener and the pipe; a number closed too early could be reused for something else.
    if (thread_.joinable()) {
        const char stop = 's';
        (void)!write(wake_[1], &stop, 1);
        thread_.join();
    }
    close_fd(listener_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    close_fd(client_ns_);
    close_fd(proxy_ns_);
    // Only namespaces that were really added are deleted, and their veth ends go with them. dir_
    // is removed last, because ip() runs in it and writes its output there.
    if (made_[0]) ip("netns del " + name_ + "client");
    if (made_[1]) ip("netns del " + name_ + "proxy");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Needs ip_ and dir_ to be set. On failure error_ holds the command and what it printed, so
// callers simply return false.
bool SilentPath::ip(const std::string &args) {
    std::vector<std::string> argv = words(args);
    argv.insert(argv.begin(), ip_);
    const std::string out = dir_ + "/ip.out";
    if (run_program(argv, dir_, out, Identity{}, std::chrono::seconds(10)) == 0) return true;
    error_ = "ip " + args + " failed: " + read_file(out);
    return false;
}

/* Namespaces of this kind whose process is gone. */
void SilentPath::remove_stale() {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(kNamespaces, ec)) {
        const std::string name = entry.path().filename();
        if (name.rfind(kPrefix, 0) != 0) continue;
        // For "dravdb-silent-4242-0-client" atoi starts after the prefix and stops at the next
        // hyphen, which gives 4242.
        const pid_t pid = std::atoi(name.c_str() + std::strlen(kPrefix));
        // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves that
        // it is gone; on any other error the namespace is left alone, as it may belong to tests
        // still running.
        if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
        const std::string ip = find_ip();
        if (ip.empty()) return;
        std::error_code ignored;
        const std::string dir = fs::temp_directory_path(ignored);
        run_program({ip, "netns", "del", name}, dir, "/dev/null", Identity{}, std::chrono::seconds(10));
    }
}

bool SilentPath::set_up() {
    if (geteuid() != 0) {
        error_ = "a silent network path takes root: it is made of network namespaces";
        return false;
    }
    ip_ = find_ip();
    if (ip_.empty()) {
        error_ = "iproute2's ip is not installed";
        return false;
    }
    dir_ = make_private_dir("dravdb-silent", Identity{}, error_);
    if (dir_.empty()) return false;
    remove_stale();
    static std::atomic<int> serial{0};
    // The serial number keeps several paths of one process apart: the first in process 4242 gets
    // "dravdb-silent-4242-0-", the second "dravdb-silent-4242-1-".
    name_ = kPrefix + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-";
    if (!ip("netns add " + name_ + "client")) return false;
    // Set right after the namespace is added, so that a failure in a later step still has it
    // deleted by the destructor.
    made_[0] = true;
    if (!ip("netns add " + name_ + "proxy")) return false;
    made_[1] = true;
    // Each end of the pair is created directly inside its namespace, so the fixed names dv0 and
    // dv1 do not collide between paths. A /30 network has exactly two host addresses, one for each
    // end.
    if (!ip("link add dv0 netns " + name_ + "client type veth peer name dv1 netns " + name_ + "proxy") ||
        !ip("-n " + name_ + "client addr add " + kClientAddress + "/30 dev dv0") ||
        !ip("-n " + name_ + "proxy addr add " + kProxyAddress + "/30 dev dv1") ||
        !ip("-n " + name_ + "client link set dv0 up") || !ip("-n " + name_ + "proxy link set dv1 up"))
        return false;
    client_ns_ = open((std::string(kNamespaces) + "/" + name_ + "client").c_str(), O_RDONLY | O_CLOEXEC);
    proxy_ns_ = open((std::string(kNamespaces) + "/" + name_ + "proxy").c_str(), O_RDONLY | O_CLOEXEC);
    if (client_ns_ < 0 || proxy_ns_ < 0) {
        error_ = std::string("cannot open the namespaces: ") + std::strerror(errno);
        return false;
    }

    // The listener is made inside the proxy's namespace; the thread that
    // accepts on it stays in the test's own, where its upstream
    // connections are made.
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread alone, hence thread-self in the path above. home must be open
    // before the move, as it is the way back.
    if (home < 0 || setns(proxy_ns_, CLONE_NEWNET) != 0) {
        error_ = std::string("cannot enter the proxy's namespace: ") + std::strerror(errno);
        if (home >= 0) close(home);
        return false;
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, kProxyAddress, &addr.sin_addr);
    // sin_port is still 0, so the kernel picks the port, which getsockname reads below. A socket
    // stays in the namespace it was created in, so the listener keeps working after the thread has
    // gone home.
    const bool listening = listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                           listen(listener_, 16) == 0;
    // Saved at once, because setns and close below may change errno.
    const int listen_errno = errno;
    const bool home_again = setns(home, CLONE_NEWNET) == 0;
    close(home);
    if (!home_again) {
        // A thread stuck in the wrong namespace would mislead every test
        // after this one.
        std::abort();
    }
    if (!listening) {
        error_ = std::string("cannot listen in the proxy's namespace: ") + std::strerror(listen_errno);
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe must exist before the thread starts, since forward() polls it from its first round.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { forward(); });
    return true;
}

// silent_ is set before the byte is written, so the thread, once woken, sees it when it builds its
// next poll list. Taking the link down then drops packets without a FIN or RST, so neither end of
// a connection is told.
bool SilentPath::silence() {
    silent_ = true;
    const char wake = 'w';
    (void)!write(wake_[1], &wake, 1);
    return ip("-n " + name_ + "proxy link set dv1 down");
}

/* Accepts clients, connects each to the target and forwards both ways
 * until the path goes silent; then only waits to be ended, its sockets
 * left open. */
void SilentPath::forward() {
    struct Pair {
        int client, server;
    };
    std::vector<Pair> pairs;
    for (;;) {
        // Built anew each round: entry 0 is the pipe, entry 1 the listener, and pair k has its
        // client at 2 + 2k and its server at 3 + 2k, so pair 1 sits at 4 and 5.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        if (!silent_) {
            fds.push_back({listener_, POLLIN, 0});
            for (const Pair &p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) {
            char c = 0;
            // An 's' from the destructor ends the thread. A 'w' from silence() only restarts the
            // loop, so that the next list leaves out the listener and the pairs.
            if (read(wake_[0], &c, 1) == 1 && c == 's') break;
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(target_port_));
            inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr);
            // The connect blocks, so forwarding for the other pairs pauses until it is done. If
            // any step fails, the client is closed and sees its connection end.
            if (client >= 0 && server >= 0 && connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                pairs.push_back({client, server});
            } else {
                if (client >= 0) close(client);
                if (server >= 0) close(server);
            }
            // pairs may have grown and no longer matches fds, so the data waits for the next
            // round.
            continue;
        }
        std::vector<Pair> kept;
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            const pollfd &from_client = fds[2 + 2 * k], &from_server = fds[3 + 2 * k];
            bool open = true;
            for (const auto &[in, out, fd] : {std::tuple{from_client, pairs[k].server, pairs[k].client},
                                              std::tuple{from_server, pairs[k].client, pairs[k].server}}) {
                // A hangup or an error is read as well: read then returns 0 or -1, which is how
                // the end of a connection is noticed.
                if (!open || !(in.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[16384];
                const ssize_t n = read(fd, buf, sizeof buf);
                // The end of one direction ends the whole pair; a half-closed connection is not
                // kept up.
                open = n > 0;
                // write may take less than it is given: if 10000 of 16384 bytes go out, the next
                // turn sends the remaining 6384.
                for (ssize_t done = 0; open && done < n;) {
                    const ssize_t w = write(out, buf + done, static_cast<std::size_t>(n - done));
                    open = w > 0;
                    done += w > 0 ? w : 0;
                }
            }
            if (open) {
                kept.push_back(pairs[k]);
            } else {
                close(pairs[k].client);
                close(pairs[k].server);
            }
        }
        pairs.swap(kept);
    }
    // The sockets of a silenced path stay open until here; closing them earlier would end the
    // target's connections too soon.
    for (const Pair &p : pairs) {
        close(p.client);
        close(p.server);
    }
}

// Sockets that this thread opens while the object lives belong to the client's namespace and stay
// there afterwards. Other threads are not moved, so the object must be destroyed on the thread
// that made it.
SilentPath::Entered::Entered(const SilentPath &path) {
    /* Not entered (a path that is not ok()): fn runs where the thread is,
     * and its connects find no route to the proxy. */
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ >= 0 && (path.client_ns_ < 0 || setns(path.client_ns_, CLONE_NEWNET) != 0)) close_fd(home_);
}

SilentPath::Entered::~Entered() {
    // home_ is -1 when the thread was never moved, and then there is nothing to undo.
    if (home_ < 0) return;
    if (setns(home_, CLONE_NEWNET) != 0) std::abort();
    close(home_);
}

}  // namespace dravdb_test
