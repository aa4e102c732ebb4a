// Shared pieces of the socket tests: loopback peers on host sockets, free
// ports, descriptor and heap accounting, console capture.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/console_ctl.h"
#include "host_fixture.h"
#include "host/kernel_ctl.h"
#include "host/net_ctl.h"

namespace nettest {

inline int open_fds() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port nobody listens on right now (the kernel's pick for a throwaway socket).
inline uint16_t free_port(int type = SOCK_STREAM) {
    int s = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A host socket bound to 127.0.0.1:port (0 = any port); listening for TCP.
inline int peer_bound(int type, uint16_t port) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    if (type == SOCK_STREAM) listen(s, 8);
    return s;
}

inline uint16_t port_of(int s) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

inline int peer_connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads what arrives within `ms` of real time (the data is normally there at
// once; the bound only keeps a broken test from hanging on a loaded machine).
inline std::string peer_read(int s, int ms = 10000) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    char buf[2048];
    ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// True once `fd` has something to read; loopback traffic is there at once or
// nearly, the bound only keeps a broken test from hanging.
inline bool wait_readable(int fd, int ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// True when the peer has closed (EOF) within `ms`.
inline bool peer_sees_eof(int s, int ms = 10000) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(s, &c, 1, MSG_DONTWAIT) == 0;
}

// On the host kernel with the manual clock (heap checked by the base), with
// descriptors back where they were and the console captured.
class NetTest : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        jyb_host_net_set_open(0);
        fds_ = open_fds();
        jyb_host::console_capture_begin();
    }
    void TearDown() override {
        log_ += jyb_host::console_capture_end();
        HostTest::TearDown();
        EXPECT_EQ(open_fds(), fds_) << "socket left open";
    }
    // Everything printed so far.
    const std::string &log() {
        log_ += jyb_host::console_capture_end();
        jyb_host::console_capture_begin();
        return log_;
    }
    bool logged(const std::string &text) { return log().find(text) != std::string::npos; }

    int fds_ = 0;
    std::string log_;
};

}  // namespace nettest
