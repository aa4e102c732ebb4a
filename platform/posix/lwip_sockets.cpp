// Host lwIP sockets: the firmware's lwip_* calls on Linux sockets.
//
// Socket numbers are the host's descriptors. Every host descriptor is kept in
// O_NONBLOCK mode; the stack's blocking mode lives in a table here, and a call
// on a blocking socket waits in short slices (a look, then one kernel tick of
// sleep) so that a task waiting in a socket call still ends when it is deleted
// and a test on the manual clock sees it as blocked.
//
// Traffic stays on loopback unless the guard is opened (host/net_ctl.h).

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_ctl.h"
#include "host/net_ctl.h"
#include "plat/console.h"
#include "plat/kernel.h"
#include "plat/lwip_sockets.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;  // host order

struct Net {
    std::mutex mu;
    bool env_read = false;
    bool open = false;
    std::set<int> nonblocking;             // sockets the firmware made non-blocking
    std::map<uint32_t, uint32_t> aliases;  // network order -> network order
    std::map<uint16_t, uint16_t> port_aliases;  // host order -> host order, loopback destinations only
    std::map<std::string, std::pair<int, int>> faults;  // call -> (errno, count)
    std::atomic<bool> any_faults{false};                 // faults is not empty (read without the lock)
    std::atomic<uint64_t> refused{0}, os_connects{0}, os_sends{0}, os_binds{0}, lookups{0};
    std::atomic<uint64_t> closes{0}, closed_in_call{0}, holding{0};
    std::map<int, uint64_t> close_gen;  // socket -> closes of that number (while calls are held)
};

void default_aliases(Net &n) {
    n.aliases.clear();
    n.port_aliases.clear();
    n.aliases[htonl(0xFFFFFFFFu)] = htonl(kLoopback);
    n.aliases[htonl(0xC0A82B01u)] = htonl(kLoopback);  // 192.168.43.1, the soft AP's own address
}

Net &net() {
    static Net *n = [] {
        auto *fresh = new Net;  // never destroyed: tasks may outlive static destruction
        default_aliases(*fresh);
        return fresh;
    }();
    return *n;
}

void read_env_locked(Net &n) {
    if (n.env_read) return;
    n.env_read = true;
    const char *v = std::getenv("JYB_NET");
    n.open = v != nullptr && std::strcmp(v, "open") == 0;
}

bool guard_open() {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    read_env_locked(n);
    return n.open;
}

// An injected failure for `call`: sets errno and returns true.
bool injected(const char *call) {
    Net &n = net();
    if (!n.any_faults.load()) return false;  // the common case, and the fuzz targets' every call
    std::lock_guard<std::mutex> lk(n.mu);
    auto it = n.faults.find(call);
    if (it == n.faults.end() || it->second.second <= 0) return false;
    errno = it->second.first;
    if (--it->second.second == 0) n.faults.erase(it);
    n.any_faults = !n.faults.empty();
    return true;
}

bool is_loopback(uint32_t addr_net) { return (ntohl(addr_net) >> 24) == 127u; }

std::string dotted(uint32_t addr_net) {
    char buf[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = addr_net;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

int refuse(const char *call, uint32_t addr_net) {
    net().refused++;
    rtl_printf("[host net] %s to %s refused: traffic stays on loopback (JYB_NET=open lifts this)\r\n", call,
               dotted(addr_net).c_str());
    errno = EACCES;
    return -1;
}

// The address a connect or send may reach: loopback as is, an alias mapped, and
// anything else only while the guard is open. False when refused.
bool route(uint32_t addr_net, uint32_t *out) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    read_env_locked(n);
    auto it = n.aliases.find(addr_net);
    if (it != n.aliases.end()) {
        *out = it->second;
        return true;
    }
    *out = addr_net;
    return is_loopback(addr_net) || n.open;
}

// A loopback destination port a test has redirected (servers that must not
// take a well-known port on a shared machine).
void route_port(sockaddr_in *to) {
    if (!is_loopback(to->sin_addr.s_addr)) return;
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    auto it = n.port_aliases.find(ntohs(to->sin_port));
    if (it != n.port_aliases.end()) to->sin_port = htons(it->second);
}

// The other way for replies: a datagram from a redirected port shows the port
// the firmware sent to, as a real address translation would.
void unroute_port(sockaddr_in *from) {
    if (!is_loopback(from->sin_addr.s_addr)) return;
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    for (const auto &alias : n.port_aliases) {
        if (alias.second == ntohs(from->sin_port)) {
            from->sin_port = htons(alias.first);
            return;
        }
    }
}

bool stack_nonblocking(int s) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    return n.nonblocking.count(s) != 0;
}

void set_stack_nonblocking(int s, bool on) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    if (on) {
        n.nonblocking.insert(s);
    } else {
        n.nonblocking.erase(s);
    }
}

// Fresh host descriptors: close-on-exec and never blocking in the host.
int adopt(int fd) {
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    set_stack_nonblocking(fd, false);  // a new socket blocks, as in the stack
    return fd;
}

bool from_stack_addr(const lwip_sockaddr *name, lwip_socklen_t namelen, sockaddr_in *out) {
    if (name == nullptr || namelen < sizeof(lwip_sockaddr_in)) return false;
    lwip_sockaddr_in in;
    std::memcpy(&in, name, sizeof in);
    if (in.sin_family != LWIP_AF_INET) return false;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = in.sin_port;
    out->sin_addr.s_addr = in.sin_addr.s_addr;
    return true;
}

void to_stack_addr(const sockaddr_in &in, lwip_sockaddr *out, lwip_socklen_t *outlen) {
    if (out == nullptr || outlen == nullptr) return;
    lwip_sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = LWIP_AF_INET;
    s.sin_port = in.sin_port;
    s.sin_addr.s_addr = in.sin_addr.s_addr;
    size_t n = *outlen < sizeof s ? *outlen : sizeof s;
    std::memcpy(out, &s, n);
    *outlen = sizeof s;
}

// Waits until the host reports one of the polled events (or an error) on any
// of `fds`, or until the time-out (null: none). Returns poll's count, 0 at the
// time-out. Once the scheduler runs (or the clock is manual) time is kernel
// time: the first look waits a little real time, which lets loopback handshakes
// finish without touching the clock, and after that the wait sleeps one tick at
// a time, where a deleted task ends and the manual clock sees a blocked task.
// Before that, it waits real time.
int wait_slices(std::vector<pollfd> &fds, const uint32_t *timeout_ms) {
    const bool kernel_time =
        xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED || jyb_host_clock_mode() == JYB_CLOCK_MANUAL;
    const TickType_t tick_deadline = xTaskGetTickCount() + (timeout_ms ? *timeout_ms : 0u);
    const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms ? *timeout_ms : 0u);
    for (int slice = 0;; ++slice) {
        int r = poll(fds.data(), fds.size(), (slice == 0 || !kernel_time) ? 10 : 0);
        if (r != 0) return r;
        if (timeout_ms) {
            bool over = kernel_time ? static_cast<int32_t>(xTaskGetTickCount() - tick_deadline) >= 0
                                    : std::chrono::steady_clock::now() >= real_deadline;
            if (over) return 0;
        }
        if (kernel_time) vTaskDelay(1);
    }
}

int wait_one(int s, short events) {
    std::vector<pollfd> p{{s, events, 0}};
    int r = wait_slices(p, nullptr);
    if (r > 0 && (p[0].revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return r;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

int host_flags(int flags) { return ((flags & LWIP_MSG_PEEK) ? MSG_PEEK : 0) | MSG_DONTWAIT; }

// Sends once, or (blocking socket) until every byte went or an error came.
int send_all(int s, const void *data, size_t size, int flags, const sockaddr_in *to) {
    const bool blocking = !stack_nonblocking(s) && !(flags & LWIP_MSG_DONTWAIT);
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    for (;;) {
        net().os_sends++;
        ssize_t n = to ? sendto(s, p + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(to), sizeof *to)
                       : send(s, p + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            if (done >= size || !blocking || to) return static_cast<int>(done);
            continue;
        }
        if (!blocking || !would_block(errno)) return done > 0 ? static_cast<int>(done) : -1;
        if (wait_one(s, POLLOUT) < 0) return done > 0 ? static_cast<int>(done) : -1;
    }
}

int recv_any(int s, void *mem, size_t len, int flags, sockaddr_in *from) {
    const bool blocking = !stack_nonblocking(s) && !(flags & LWIP_MSG_DONTWAIT);
    for (;;) {
        socklen_t fl = sizeof *from;
        ssize_t n = from ? recvfrom(s, mem, len, host_flags(flags), reinterpret_cast<sockaddr *>(from), &fl)
                         : recv(s, mem, len, host_flags(flags));
        if (n >= 0) return static_cast<int>(n);
        if (!blocking || !would_block(errno)) return -1;
        if (wait_one(s, POLLIN) < 0) return -1;
    }
}

// ------------------------------------------------------- held reads and writes

std::atomic<bool> g_hold{false};

// Around one read or write while holding is on: first waits (at most a few
// milliseconds of real time) for a close of any socket, then, once the call is
// done, counts it when its own socket was closed meanwhile.
class HeldCall {
public:
    explicit HeldCall(int s) : s_(s) {
        if (!g_hold.load()) return;
        active_ = true;
        Net &n = net();
        {
            std::lock_guard<std::mutex> lk(n.mu);
            gen_ = n.close_gen[s];
        }
        const uint64_t closes = n.closes.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        n.holding++;
        while (n.closes.load() == closes && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        n.holding--;
    }
    ~HeldCall() {
        if (!active_) return;
        Net &n = net();
        std::lock_guard<std::mutex> lk(n.mu);
        if (n.close_gen[s_] != gen_) n.closed_in_call++;
    }
    HeldCall(const HeldCall &) = delete;
    HeldCall &operator=(const HeldCall &) = delete;

private:
    int s_;
    bool active_ = false;
    uint64_t gen_ = 0;
};

// ------------------------------------------------------------ in-memory peer
//
// A TCP peer that lives in this process: connects to its address succeed at
// once, without the host, and each connection reads the same answer from its
// start. The sockets stay host sockets (never connected), so their numbers
// and their close are the host's.

struct PeerConn {
    sockaddr_in to{};  // where the firmware connected
    size_t pos = 0;    // answer bytes read so far
    size_t reads = 0;  // reads made, the index into the read sizes
};

struct Peer {
    std::mutex mu;
    bool set = false;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // host order; 0: every port
    std::string answer;
    std::string sizes;
    std::string sent;
    std::map<int, PeerConn> conns;
    std::atomic<bool> any_set{false};
    std::atomic<int> open{0};  // conns.size(), read without the lock
};

Peer &peer() {
    static Peer *p = new Peer;  // never destroyed, as the sockets' table
    return *p;
}

// True when the connect of `s` to `to` went to the peer (and succeeded there).
bool peer_connect(int s, const sockaddr_in &to) {
    Peer &p = peer();
    if (!p.any_set.load()) return false;
    std::lock_guard<std::mutex> lk(p.mu);
    if (!p.set || to.sin_addr.s_addr != p.addr || (p.port != 0 && ntohs(to.sin_port) != p.port)) return false;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    PeerConn c;
    c.to = to;
    p.conns[s] = c;
    p.open = static_cast<int>(p.conns.size());
    return true;
}

// A send on a peer connection: all of it is taken. False when `s` is none.
bool peer_send(int s, const void *data, size_t size, int *result) {
    Peer &p = peer();
    if (p.open.load() == 0) return false;
    std::lock_guard<std::mutex> lk(p.mu);
    if (p.conns.find(s) == p.conns.end()) return false;
    p.sent.append(static_cast<const char *>(data), size);
    *result = static_cast<int>(size);
    return true;
}

// A read on a peer connection, as the read sizes say. False when `s` is none.
bool peer_recv(int s, void *mem, size_t len, int flags, sockaddr_in *from, int *result) {
    Peer &p = peer();
    if (p.open.load() == 0) return false;
    const bool blocking = !stack_nonblocking(s) && !(flags & LWIP_MSG_DONTWAIT);
    std::lock_guard<std::mutex> lk(p.mu);
    auto it = p.conns.find(s);
    if (it == p.conns.end()) return false;
    PeerConn &c = it->second;
    if (from != nullptr) *from = c.to;
    size_t reads = c.reads;
    size_t size = static_cast<size_t>(-1);  // no sizes: whatever fits
    if (!p.sizes.empty()) {
        // A blocking socket waits for the next piece: it skips the reads that find nothing.
        for (size_t tries = 0; tries < p.sizes.size(); ++tries) {
            size = static_cast<uint8_t>(p.sizes[reads++ % p.sizes.size()]);
            if (size != 0 || !blocking) break;
        }
    }
    const bool peek = (flags & LWIP_MSG_PEEK) != 0;
    if (!peek) c.reads = reads;
    if (size == 0) {
        errno = EWOULDBLOCK;
        *result = -1;
        return true;
    }
    // (A peer replaced under an open connection may have a shorter answer.)
    size_t n = c.pos < p.answer.size() ? p.answer.size() - c.pos : 0;
    if (n > size) n = size;
    if (n > len) n = len;
    if (n != 0) std::memcpy(mem, p.answer.data() + c.pos, n);
    if (!peek) c.pos += n;
    *result = static_cast<int>(n);  // 0 once the whole answer was read: the peer closed
    return true;
}

void peer_forget(int s) {
    Peer &p = peer();
    if (p.open.load() == 0) return;
    std::lock_guard<std::mutex> lk(p.mu);
    p.conns.erase(s);
    p.open = static_cast<int>(p.conns.size());
}

}  // namespace

// ------------------------------------------------------------------ sockets

extern "C" int lwip_socket(int domain, int type, int protocol) {
    if (injected("lwip_socket")) return -1;
    if (domain != LWIP_AF_INET || (type != LWIP_SOCK_STREAM && type != LWIP_SOCK_DGRAM)) {
        errno = EINVAL;
        return -1;
    }
    int host_type = (type == LWIP_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    return adopt(socket(AF_INET, host_type, protocol));
}

extern "C" int lwip_setsockopt(int s, int level, int optname, const void *optval, lwip_socklen_t optlen) {
    if (injected("lwip_setsockopt")) return -1;
    if (level != LWIP_SOL_SOCKET || optval == nullptr || optlen < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    int host_opt = 0;
    switch (optname) {
    case LWIP_SO_REUSEADDR: host_opt = SO_REUSEADDR; break;
    case LWIP_SO_BROADCAST: host_opt = SO_BROADCAST; break;
    case LWIP_SO_KEEPALIVE: host_opt = SO_KEEPALIVE; break;
    default: errno = ENOPROTOOPT; return -1;
    }
    int v = 0;
    std::memcpy(&v, optval, sizeof v);
    return setsockopt(s, SOL_SOCKET, host_opt, &v, sizeof v) == 0 ? 0 : -1;
}

extern "C" int lwip_ioctl(int s, long cmd, void *argp) {
    if (injected("lwip_ioctl")) return -1;
    if (cmd != LWIP_FIONBIO || argp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (fcntl(s, F_GETFD) < 0) return -1;  // EBADF
    int v = 0;
    std::memcpy(&v, argp, sizeof v);
    set_stack_nonblocking(s, v != 0);
    return 0;
}

namespace {
std::atomic<uint32_t> g_next_connect_ms{0};
}

extern "C" void jyb_host_net_next_connect_takes(uint32_t ms) { g_next_connect_ms.store(ms); }

extern "C" int lwip_connect(int s, const lwip_sockaddr *name, lwip_socklen_t namelen) {
    if (injected("lwip_connect")) return -1;
    if (const uint32_t ms = g_next_connect_ms.exchange(0)) jyb_host_clock_advance(ms);
    sockaddr_in to;
    if (!from_stack_addr(name, namelen, &to)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t dest = 0;
    if (!route(to.sin_addr.s_addr, &dest)) return refuse("connect", to.sin_addr.s_addr);
    to.sin_addr.s_addr = dest;
    route_port(&to);
    if (peer_connect(s, to)) return 0;
    net().os_connects++;
    if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    if (stack_nonblocking(s)) return -1;  // EINPROGRESS, as the stack reports it
    if (wait_one(s, POLLOUT) < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" int lwip_bind(int s, const lwip_sockaddr *name, lwip_socklen_t namelen) {
    if (injected("lwip_bind")) return -1;
    sockaddr_in at;
    if (!from_stack_addr(name, namelen, &at)) {
        errno = EINVAL;
        return -1;
    }
    // A server on any address would listen on every interface of the host.
    if (at.sin_addr.s_addr == htonl(INADDR_ANY) && !guard_open()) {
        at.sin_addr.s_addr = htonl(kLoopback);
    } else {
        uint32_t local = 0;
        if (!route(at.sin_addr.s_addr, &local)) return refuse("bind", at.sin_addr.s_addr);
        at.sin_addr.s_addr = local;
    }
    net().os_binds++;
    return bind(s, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0 ? 0 : -1;
}

extern "C" int lwip_listen(int s, int backlog) {
    if (injected("lwip_listen")) return -1;
    return listen(s, backlog) == 0 ? 0 : -1;
}

extern "C" int lwip_accept(int s, lwip_sockaddr *addr, lwip_socklen_t *addrlen) {
    if (injected("lwip_accept")) return -1;
    const bool blocking = !stack_nonblocking(s);
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(s, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (adopt(fd) < 0) return -1;
            to_stack_addr(peer, addr, addrlen);
            return fd;
        }
        if (!blocking || !would_block(errno)) return -1;
        if (wait_one(s, POLLIN) < 0) return -1;
    }
}

extern "C" int lwip_select(int maxfdp1, lwip_fd_set *readset, lwip_fd_set *writeset, lwip_fd_set *exceptset,
                           lwip_timeval *timeout) {
    if (injected("lwip_select")) return -1;
    if (maxfdp1 < 0 || maxfdp1 > LWIP_FD_SETSIZE || (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pollfd> fds;
    for (int i = 0; i < maxfdp1; ++i) {
        short ev = 0;
        if (readset && LWIP_FD_ISSET(i, readset)) ev |= POLLIN;
        if (writeset && LWIP_FD_ISSET(i, writeset)) ev |= POLLOUT;
        if (exceptset && LWIP_FD_ISSET(i, exceptset)) ev |= POLLPRI;
        if (ev) fds.push_back({i, ev, 0});
    }
    int r = 0;
    if (timeout && timeout->tv_sec == 0 && timeout->tv_usec == 0) {
        r = poll(fds.data(), fds.size(), 0);
    } else {
        uint32_t ms = 0;
        if (timeout) {
            uint64_t total = static_cast<uint64_t>(timeout->tv_sec) * 1000u + static_cast<uint64_t>(timeout->tv_usec) / 1000u;
            ms = static_cast<uint32_t>(total > 0x7FFFFFFFu ? 0x7FFFFFFFu : total);
        }
        r = wait_slices(fds, timeout ? &ms : nullptr);
    }
    if (r < 0) return -1;
    for (auto &p : fds) {
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    if (readset) LWIP_FD_ZERO(readset);
    if (writeset) LWIP_FD_ZERO(writeset);
    if (exceptset) LWIP_FD_ZERO(exceptset);
    int ready = 0;
    for (auto &p : fds) {
        bool any = false;
        // A hang-up or error makes a socket readable: the read reports it.
        if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) { LWIP_FD_SET(p.fd, readset); any = true; }
        if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR))) { LWIP_FD_SET(p.fd, writeset); any = true; }
        if ((p.events & POLLPRI) && (p.revents & POLLPRI)) { LWIP_FD_SET(p.fd, exceptset); any = true; }
        if (any) ready++;
    }
    return ready;
}

extern "C" int lwip_send(int s, const void *dataptr, size_t size, int flags) {
    if (injected("lwip_send")) return -1;
    HeldCall held(s);
    int r = 0;
    if (peer_send(s, dataptr, size, &r)) return r;
    return send_all(s, dataptr, size, flags, nullptr);
}

extern "C" int lwip_sendto(int s, const void *dataptr, size_t size, int flags, const lwip_sockaddr *to,
                           lwip_socklen_t tolen) {
    if (injected("lwip_sendto")) return -1;
    HeldCall held(s);
    int r = 0;
    if (peer_send(s, dataptr, size, &r)) return r;  // a connected stream: the address does not matter
    if (to == nullptr) return send_all(s, dataptr, size, flags, nullptr);
    sockaddr_in dest;
    if (!from_stack_addr(to, tolen, &dest)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t mapped = 0;
    if (!route(dest.sin_addr.s_addr, &mapped)) return refuse("sendto", dest.sin_addr.s_addr);
    dest.sin_addr.s_addr = mapped;
    route_port(&dest);
    return send_all(s, dataptr, size, flags, &dest);
}

extern "C" int lwip_recv(int s, void *mem, size_t len, int flags) {
    if (injected("lwip_recv")) return -1;
    HeldCall held(s);
    int r = 0;
    if (peer_recv(s, mem, len, flags, nullptr, &r)) return r;
    return recv_any(s, mem, len, flags, nullptr);
}

extern "C" int lwip_recvfrom(int s, void *mem, size_t len, int flags, lwip_sockaddr *from, lwip_socklen_t *fromlen) {
    if (injected("lwip_recvfrom")) return -1;
    HeldCall held(s);
    sockaddr_in sender{};
    int n = 0;
    if (peer_recv(s, mem, len, flags, &sender, &n)) {
        if (n >= 0) to_stack_addr(sender, from, fromlen);
        return n;
    }
    n = recv_any(s, mem, len, flags, &sender);
    if (n >= 0) {
        unroute_port(&sender);
        to_stack_addr(sender, from, fromlen);
    }
    return n;
}

// An injected failure still closes: it stands for a stack whose close reports
// an error after it has let the socket go.
extern "C" int lwip_close(int s) {
    const bool fail = injected("lwip_close");
    const int cause = errno;
    Net &n = net();
    n.closes++;
    {
        std::lock_guard<std::mutex> lk(n.mu);
        if (g_hold.load()) n.close_gen[s]++;
        n.nonblocking.erase(s);
    }
    peer_forget(s);
    const int r = close(s);
    if (fail) {
        errno = cause;
        return -1;
    }
    return r == 0 ? 0 : -1;
}

// ------------------------------------------------------------- names, bytes

extern "C" lwip_hostent *lwip_gethostbyname(const char *name) {
    // The stack keeps one result; each task thread gets its own here.
    thread_local in_addr addr;
    thread_local char *addr_list[2];
    thread_local char *no_aliases[1];
    thread_local char name_buf[256];
    thread_local lwip_hostent ent;
    if (name == nullptr) return nullptr;

    in_addr found{};
    if (std::strcmp(name, "localhost") == 0) {
        found.s_addr = htonl(kLoopback);
    } else if (inet_pton(AF_INET, name, &found) != 1) {
        if (!guard_open()) {
            net().refused++;
            rtl_printf("[host net] lookup of \"%s\" refused: only localhost and dotted texts resolve (JYB_NET=open lifts this)\r\n",
                       name);
            return nullptr;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        net().lookups++;
        if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return nullptr;
        found = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    addr = found;
    std::snprintf(name_buf, sizeof name_buf, "%s", name);
    addr_list[0] = reinterpret_cast<char *>(&addr);
    addr_list[1] = nullptr;
    no_aliases[0] = nullptr;
    ent.h_name = name_buf;
    ent.h_aliases = no_aliases;
    ent.h_addrtype = LWIP_AF_INET;
    ent.h_length = 4;
    ent.h_addr_list = addr_list;
    return &ent;
}

extern "C" uint16_t lwip_htons(uint16_t x) { return htons(x); }
extern "C" uint16_t lwip_ntohs(uint16_t x) { return ntohs(x); }
extern "C" uint32_t lwip_htonl(uint32_t x) { return htonl(x); }
extern "C" uint32_t lwip_ntohl(uint32_t x) { return ntohl(x); }

extern "C" uint32_t ipaddr_addr(const char *cp) {
    in_addr a{};
    if (cp == nullptr || inet_aton(cp, &a) == 0) return IPADDR_NONE;
    return a.s_addr;
}

extern "C" char *ipaddr_ntoa(const ip_addr_t *addr) {
    thread_local char buf[INET_ADDRSTRLEN];  // the stack's static buffer, per task thread here
    in_addr a{};
    a.s_addr = addr ? addr->addr : 0;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// ------------------------------------------------------------ host controls

extern "C" void jyb_host_net_set_open(int open) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    n.env_read = true;
    n.open = open != 0;
}

extern "C" int jyb_host_net_is_open(void) { return guard_open() ? 1 : 0; }

extern "C" void jyb_host_net_from_env(void) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    n.env_read = false;
    read_env_locked(n);
}

extern "C" int jyb_host_net_set_alias(const char *from, const char *to) {
    in_addr f{}, t{};
    if (from == nullptr || to == nullptr || inet_pton(AF_INET, from, &f) != 1 || inet_pton(AF_INET, to, &t) != 1 ||
        !is_loopback(t.s_addr))
        return -1;
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    n.aliases[f.s_addr] = t.s_addr;
    return 0;
}

extern "C" int jyb_host_net_set_port_alias(uint16_t from, uint16_t to) {
    if (from == 0 || to == 0) return -1;
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    n.port_aliases[from] = to;
    return 0;
}

extern "C" void jyb_host_net_reset_aliases(void) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    default_aliases(n);
}

extern "C" jyb_host_net_stats_t jyb_host_net_stats(void) {
    Net &n = net();
    jyb_host_net_stats_t st{};
    st.refused = n.refused.load();
    st.os_connects = n.os_connects.load();
    st.os_sends = n.os_sends.load();
    st.os_binds = n.os_binds.load();
    st.lookups = n.lookups.load();
    st.closes = n.closes.load();
    st.closed_in_call = n.closed_in_call.load();
    st.holding = n.holding.load();
    return st;
}

extern "C" void jyb_host_net_fail(const char *call, int err, int count) {
    Net &n = net();
    std::lock_guard<std::mutex> lk(n.mu);
    if (call == nullptr) {
        n.faults.clear();
        n.any_faults = false;
        return;
    }
    if (count <= 0) {
        n.faults.erase(call);
    } else {
        n.faults[call] = {err, count};
    }
    n.any_faults = !n.faults.empty();
}

extern "C" void jyb_host_net_hold_io(int on) { g_hold.store(on != 0); }

extern "C" int jyb_host_net_peer(const char *addr, uint16_t port, const uint8_t *answer, size_t len,
                                 const uint8_t *sizes, size_t nsizes) {
    in_addr a{};
    if (addr == nullptr || inet_pton(AF_INET, addr, &a) != 1 || !is_loopback(a.s_addr) ||
        (answer == nullptr && len != 0) || (sizes == nullptr && nsizes != 0))
        return -1;
    Peer &p = peer();
    std::lock_guard<std::mutex> lk(p.mu);
    p.addr = a.s_addr;
    p.port = port;
    p.answer.clear();
    p.sizes.clear();
    if (len != 0) p.answer.assign(reinterpret_cast<const char *>(answer), len);
    if (nsizes != 0) p.sizes.assign(reinterpret_cast<const char *>(sizes), nsizes);
    p.sent.clear();
    p.set = true;
    p.any_set = true;
    return 0;
}

extern "C" void jyb_host_net_peer_clear(void) {
    Peer &p = peer();
    std::lock_guard<std::mutex> lk(p.mu);
    p.set = false;
    p.any_set = false;
    p.answer.clear();
    p.sizes.clear();
    p.sent.clear();
    p.conns.clear();
    p.open = 0;
}

extern "C" int jyb_host_net_peer_connections(void) { return peer().open.load(); }

extern "C" size_t jyb_host_net_peer_sent(uint8_t *buf, size_t cap) {
    Peer &p = peer();
    std::lock_guard<std::mutex> lk(p.mu);
    const size_t n = p.sent.size() < cap ? p.sent.size() : cap;
    if (n != 0 && buf != nullptr) std::memcpy(buf, p.sent.data(), n);
    return p.sent.size();
}
