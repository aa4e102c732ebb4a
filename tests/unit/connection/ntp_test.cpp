// The network time exchange against a responder in the test and against a
// real NTP server (chronyd on loopback, when the machine has it).
#include "connection/internal/ntp.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "../hal/net_fixture.h"
#include "cloud/session.h"
#include "core/error.h"
#include "jyb/settings.h"

extern char **environ;

namespace {

using Bytes = std::string;

const Bytes kRequest = Bytes("\xE3\x00\x06\xFA", 4) + Bytes(44, '\0');

// A reply of `len` bytes (at least 48 are laid out) with the given transmit seconds.
Bytes reply(uint32_t transmit_seconds, size_t len = 48) {
    Bytes r(len < 48 ? 48 : len, '\x5A');
    r[0] = '\x24';  // LI 0, VN 4, mode 4 (server)
    for (int i = 0; i < 4; ++i) r[40 + i] = static_cast<char>(transmit_seconds >> (24 - 8 * i));
    r.resize(len);
    return r;
}

class Responder;

class NetworkTime : public nettest::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        mark();
    }

    // From here on, clock_sets() and closes() count afresh.
    void mark() {
        log_mark_ = log().size();
        closes_mark_ = jyb_host_net_stats().closes;
    }
    // Times the session clock was set since the mark (each set logs its tick).
    int clock_sets() {
        const std::string &all = log();
        int n = 0;
        for (size_t at = all.find(kClockSet, log_mark_); at != std::string::npos; at = all.find(kClockSet, at + 1)) n++;
        return n;
    }
    // Sockets closed since the mark.
    uint64_t closes() { return jyb_host_net_stats().closes - closes_mark_; }

    // Points the library's server port at a loopback socket of the test.
    void serve_at(uint16_t port) { ASSERT_EQ(jyb_host_net_set_port_alias(JYB_NTP_SERVER_PORT, port), 0); }

    int call(int expected_error) {
        int r = NTP_GetTimeStamp();
        EXPECT_EQ(jyb::last_error(), expected_error);
        return r;
    }

    void expect_reply_sets_clock(Responder &server);

    static constexpr const char *kClockSet = "[SET] Get Tick: ";
    size_t log_mark_ = 0;
    uint64_t closes_mark_ = 0;
};

// The in-test server: takes requests and answers what a test tells it to.
class Responder {
public:
    Responder() : fd_(nettest::peer_bound(SOCK_DGRAM, 0)) {}
    ~Responder() { close(fd_); }
    uint16_t port() const { return nettest::port_of(fd_); }

    // The next request, or "" when none is waiting.
    Bytes take_request() {
        char buf[512];
        from_len_ = sizeof from_;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from_), &from_len_);
        return n > 0 ? Bytes(buf, static_cast<size_t>(n)) : Bytes();
    }
    void answer(const Bytes &b) {
        ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from_), from_len_),
                  static_cast<ssize_t>(b.size()));
    }

private:
    int fd_;
    sockaddr_in from_{};
    socklen_t from_len_ = sizeof from_;
};

// The server's own answer (the 0xE0000000 example) ends the exchange and sets the clock once.
void NetworkTime::expect_reply_sets_clock(Responder &server) {
    server.answer(reply(0xE0000000u));
    EXPECT_EQ(NTP_GetTimeStamp(), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(clock_sets(), 1);
    EXPECT_EQ(get_timestamp(), 1549107584u);
}

}  // namespace

TEST_F(NetworkTime, TheRequestIsAClientMessageOfVersionFour) {
    uint8_t *msg = reinterpret_cast<uint8_t *>(1);
    uint32_t len = 7;
    get_ntp_cli_dgram(&msg, &len);
    EXPECT_EQ(msg, nullptr);  // none yet; the length is left alone
    EXPECT_EQ(len, 7u);

    ASSERT_EQ(ntp_cli_dgram_init(), 0);
    get_ntp_cli_dgram(&msg, &len);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(len, 48u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(msg), len), kRequest);

    // A second build refills the same buffer.
    uint8_t *first = msg;
    std::memset(msg, 0x77, 48);
    ASSERT_EQ(ntp_cli_dgram_init(), 0);
    get_ntp_cli_dgram(&msg, &len);
    EXPECT_EQ(msg, first);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(msg), len), kRequest);

    uint8_t *untouched = nullptr;
    get_ntp_cli_dgram(&untouched, nullptr);
    EXPECT_EQ(untouched, nullptr);

    ntp_cli_dgram_deinit();
    ntp_cli_dgram_deinit();
    get_ntp_cli_dgram(&msg, &len);
    EXPECT_EQ(msg, nullptr);
}

TEST_F(NetworkTime, AnExchangeTakesThreeCallsAndSetsTheClock) {
    Responder server;
    serve_at(server.port());

    EXPECT_EQ(call(1), -1);  // open
    ASSERT_NE(s_pNTPSocHandle, nullptr);
    EXPECT_EQ(server.take_request(), "");
    EXPECT_EQ(call(1), -1);  // send
    EXPECT_TRUE(logged("[NTP] Request len = 48\r\n"));
    ASSERT_EQ(server.take_request(), kRequest);

    server.answer(reply(0xE0000000u));
    EXPECT_EQ(call(0), 0);
    EXPECT_EQ(clock_sets(), 1);
    EXPECT_EQ(get_timestamp(), 1549107584u);
    EXPECT_TRUE(logged("[NTP] Get timestamp 1549107584\r\n"));
    EXPECT_EQ(s_pNTPSocHandle, nullptr);
    uint8_t *msg = nullptr;
    uint32_t len = 0;
    get_ntp_cli_dgram(&msg, &len);
    EXPECT_EQ(msg, nullptr);  // the request is freed
    EXPECT_EQ(closes(), 1u);

    // The next exchange opens a new socket instead of reading the closed one.
    EXPECT_EQ(call(1), -1);
    EXPECT_NE(s_pNTPSocHandle, nullptr);
    EXPECT_EQ(server.take_request(), "");
}

TEST_F(NetworkTime, RepliesWithoutATransmitTimeDoNotEndTheExchange) {
    struct Case {
        const char *name;
        Bytes bytes;
        bool accepted;
        uint32_t timestamp;
    } cases[] = {
        {"exactly 48 bytes", reply(0xE0000000u), true, 1549107584u},
        {"longer: bytes after 48 ignored", reply(3913056000u, 100), true, 1704067200u},
        {"longer than a read", reply(3913056000u, 300), true, 1704067200u},
        {"seconds wrap below 1970", reply(1u), true, 2085978497u},
        {"47 bytes", reply(3913056000u, 47), false, 0},
        {"one byte", Bytes("\x24", 1), false, 0},
        {"zero transmit time", reply(0u), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        const uint32_t clock_before = get_timestamp();
        Responder server;
        serve_at(server.port());
        call(1);
        call(1);
        ASSERT_EQ(server.take_request(), kRequest);
        server.answer(c.bytes);
        if (c.accepted) {
            EXPECT_EQ(call(0), 0);
            EXPECT_EQ(clock_sets(), 1);
            EXPECT_EQ(get_timestamp(), c.timestamp);
            EXPECT_EQ(s_pNTPSocHandle, nullptr);
            continue;
        }
        // Taken as no answer: the socket stays, and a proper reply still ends it.
        EXPECT_EQ(call(1), -1);
        EXPECT_EQ(clock_sets(), 0);
        EXPECT_EQ(get_timestamp(), clock_before);
        EXPECT_NE(s_pNTPSocHandle, nullptr);
        expect_reply_sets_clock(server);
    }
}

TEST_F(NetworkTime, OnlyTheServerAskedMaySetTheClock) {
    Responder server;
    serve_at(server.port());
    call(1);
    call(1);
    ASSERT_EQ(server.take_request(), kRequest);

    // Another loopback sender answers first, straight to the module's socket.
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(getsockname(s_pNTPSocHandle->tSocParams.fd, reinterpret_cast<sockaddr *>(&mine), &len), 0);
    int stranger = nettest::peer_bound(SOCK_DGRAM, 0);
    const Bytes forged = reply(3913056000u);
    ASSERT_EQ(sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&mine), len),
              static_cast<ssize_t>(forged.size()));
    close(stranger);
    EXPECT_EQ(call(1), -1);
    EXPECT_TRUE(logged("[NTP] Reply from another sender ignored\r\n"));
    EXPECT_EQ(clock_sets(), 0);
    EXPECT_EQ(get_timestamp(), 0u);
    ASSERT_NE(s_pNTPSocHandle, nullptr);

    // The server's own answer still ends the exchange, and a resend would reach it.
    expect_reply_sets_clock(server);
}

TEST_F(NetworkTime, TwoEmptyReadsSendTheRequestAgainOnTheSameSocket) {
    Responder server;
    serve_at(server.port());
    call(1);
    call(1);
    ASSERT_EQ(server.take_request(), kRequest);
    P_SocketHandle sock = s_pNTPSocHandle;
    EXPECT_EQ(call(1), -1);  // first read: nothing
    EXPECT_EQ(call(1), -1);  // second read: nothing
    EXPECT_EQ(server.take_request(), "");
    EXPECT_EQ(call(1), -1);  // sent again
    EXPECT_EQ(server.take_request(), kRequest);
    EXPECT_EQ(s_pNTPSocHandle, sock);
    EXPECT_EQ(closes(), 0u);
    server.answer(reply(0xE0000000u));
    EXPECT_EQ(call(0), 0);
}

TEST_F(NetworkTime, FailedStepsAreRetriedByTheNextCall) {
    Responder server;
    serve_at(server.port());

    jyb_host_net_fail("lwip_socket", EMFILE, 1);
    EXPECT_EQ(call(1), -1);
    EXPECT_EQ(s_pNTPSocHandle, nullptr);
    EXPECT_EQ(call(1), -1);  // open again
    ASSERT_NE(s_pNTPSocHandle, nullptr);

    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(call(1), -1);
    EXPECT_TRUE(logged("[malloc] Error at line 69 in func ntp_cli_dgram_init!!!\r\n"));
    EXPECT_EQ(server.take_request(), "");

    jyb_host_net_fail("lwip_sendto", ENOBUFS, 1);
    EXPECT_EQ(call(1), -1);
    EXPECT_EQ(server.take_request(), "");

    EXPECT_EQ(call(1), -1);  // sent at last
    EXPECT_EQ(server.take_request(), kRequest);
    server.answer(reply(0xE0000000u));
    EXPECT_EQ(call(0), 0);
}

// ------------------------------------------------------------ chronyd

namespace {

constexpr const char *kChronyd = "/usr/sbin/chronyd";

// chronyd serving its own clock on a loopback port, without touching the
// system clock, with every file in a directory of its own.
class Chrony {
public:
    bool start(uint16_t port, std::string *why) {
        char tmpl[] = "/tmp/jyb-chrony-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            *why = "no temporary directory";
            return false;
        }
        dir_ = tmpl;
        std::ofstream(dir_ + "/chrony.conf") << "port " << port << "\n"
                                             << "bindaddress 127.0.0.1\n"
                                             << "local stratum 8\n"
                                             << "allow 127.0.0.1\n"
                                             << "cmdport 0\n"
                                             << "bindcmdaddress /\n"
                                             << "pidfile " << dir_ << "/chronyd.pid\n"
                                             << "driftfile " << dir_ << "/chrony.drift\n";
        const passwd *pw = getpwuid(getuid());
        std::string user = pw ? pw->pw_name : "root";
        std::string conf = dir_ + "/chrony.conf";
        std::string log = dir_ + "/chronyd.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const char *argv[] = {kChronyd, "-x", "-d", "-u", user.c_str(), "-f", conf.c_str(), nullptr};
        int rc = posix_spawn(&pid_, kChronyd, &fa, nullptr, const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            pid_ = -1;
            *why = std::string("cannot start chronyd: ") + strerror(rc);
            return false;
        }
        return true;
    }
    ~Chrony() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            for (const char *f : {"/chrony.conf", "/chronyd.pid", "/chrony.drift", "/chronyd.log"})
                unlink((dir_ + f).c_str());
            rmdir(dir_.c_str());
        }
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string log() const {
        std::ifstream in(dir_ + "/chronyd.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    pid_t pid_ = -1;
    std::string dir_;
};

// Asks the server once from a plain host socket; true when it answered.
bool answers(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = nettest::loopback(port);
    sendto(s, kRequest.data(), kRequest.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    bool ok = nettest::wait_readable(s, 200);
    close(s);
    return ok;
}

}  // namespace

TEST_F(NetworkTime, AnExchangeWithChronydSetsTheClockToItsTime) {
    if (access(kChronyd, X_OK) != 0) GTEST_SKIP() << kChronyd << " is not installed";
    const uint16_t port = nettest::free_port(SOCK_DGRAM);
    Chrony chrony;
    std::string why;
    ASSERT_TRUE(chrony.start(port, &why)) << why;
    // It serves once it has read its configuration; give it up to 20 s.
    bool up = false;
    for (int i = 0; i < 100 && !up && chrony.running(); ++i) up = answers(port);
    ASSERT_TRUE(up) << "chronyd did not answer:\n" << chrony.log();
    serve_at(port);

    EXPECT_EQ(call(1), -1);
    EXPECT_EQ(call(1), -1);
    ASSERT_NE(s_pNTPSocHandle, nullptr);
    // The reply comes from another process: wait for it, then the third call reads it.
    ASSERT_TRUE(nettest::wait_readable(s_pNTPSocHandle->tSocParams.fd));
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(call(0), 0);
    EXPECT_EQ(clock_sets(), 1);
    uint32_t got = get_timestamp();
    EXPECT_LE(now > got ? now - got : got - now, 2u) << "chronyd serves the host's clock";
}
