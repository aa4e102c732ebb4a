// The host port's lwip_* calls: the loopback guard, select, and blocking calls
// made by tasks.
#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "plat/kernel.h"
#include "plat/lwip_sockets.h"

namespace {

// Builds an lwip address from dotted text and a port in host byte order; the rest stays zero.
lwip_sockaddr_in stack_addr(const char *ip, uint16_t port) {
    lwip_sockaddr_in a{};
    a.sin_len = sizeof a;
    a.sin_family = LWIP_AF_INET;
    a.sin_port = lwip_htons(port);
    a.sin_addr.s_addr = ipaddr_addr(ip);
    return a;
}

// Casts without copying, so the address object must live until the call that takes it returns.
const lwip_sockaddr *sa(const lwip_sockaddr_in &a) { return reinterpret_cast<const lwip_sockaddr *>(&a); }

class HostNet : public nettest::NetTest {};

}  // namespace

// Each refusal must show three ways: the call returns -1, the counters of host connects and sends
// stay put, and the refused counter goes up. The unchanged host counters prove that the guard
// acted first.
TEST_F(HostNet, GuardRefusesEveryWayOutBeforeTheHostCall) {
    int tcp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, 0);
    int udp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    const lwip_sockaddr_in outside[] = {stack_addr("192.0.2.1", 80), stack_addr("0.0.0.0", 80),
                                        stack_addr("198.51.100.7", 53)};
    for (const lwip_sockaddr_in &to : outside) {
        const jyb_host_net_stats_t before = jyb_host_net_stats();
        errno = 0;
        EXPECT_EQ(lwip_connect(tcp, sa(to), sizeof to), -1);
        EXPECT_EQ(errno, EACCES);
        EXPECT_EQ(lwip_connect(udp, sa(to), sizeof to), -1);
        EXPECT_EQ(lwip_sendto(udp, "x", 1, 0, sa(to), sizeof to), -1);
        EXPECT_EQ(lwip_bind(udp, sa(to), sizeof to), to.sin_addr.s_addr == 0 ? 0 : -1);  // any binds loopback
        const jyb_host_net_stats_t after = jyb_host_net_stats();
        EXPECT_EQ(after.os_connects, before.os_connects);
        EXPECT_EQ(after.os_sends, before.os_sends);
        EXPECT_EQ(after.refused, before.refused + (to.sin_addr.s_addr == 0 ? 3 : 4));
    }
    EXPECT_TRUE(logged("[host net] connect to 192.0.2.1 refused"));
    EXPECT_TRUE(logged("[host net] bind to 198.51.100.7 refused"));
    lwip_close(tcp);
    lwip_close(udp);
}

TEST_F(HostNet, AliasesLandOnLoopback) {
    int listener = nettest::peer_bound(SOCK_DGRAM, 0);
    const uint16_t port = nettest::port_of(listener);
    int udp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
    // Each datagram carries the address it was sent to, so the read on the loopback listener shows
    // which alias delivered it.
    for (const char *ip : {"255.255.255.255", "192.168.43.1"}) {
        lwip_sockaddr_in to = stack_addr(ip, port);
        EXPECT_EQ(lwip_sendto(udp, ip, std::strlen(ip), 0, sa(to), sizeof to), (int)std::strlen(ip));
        EXPECT_EQ(nettest::peer_read(listener), ip);
    }
    // An alias of one's own: the address a simulated router gives the module.
    EXPECT_EQ(jyb_host_net_set_alias("192.0.2.100", "127.0.0.1"), 0);
    EXPECT_EQ(jyb_host_net_set_alias("192.0.2.100", "198.51.100.1"), -1);  // only to loopback
    EXPECT_EQ(jyb_host_net_set_alias("nonsense", "127.0.0.1"), -1);
    lwip_sockaddr_in to = stack_addr("192.0.2.100", port);
    EXPECT_EQ(lwip_sendto(udp, "own", 3, 0, sa(to), sizeof to), 3);
    EXPECT_EQ(nettest::peer_read(listener), "own");
    jyb_host_net_reset_aliases();
    // Without the alias, the same address that worked two calls earlier is refused again.
    EXPECT_EQ(lwip_sendto(udp, "own", 3, 0, sa(to), sizeof to), -1);

    // The soft AP's own address can be bound: it is loopback here.
    int tcp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, 0);
    lwip_sockaddr_in ap = stack_addr("192.168.43.1", nettest::free_port());
    EXPECT_EQ(lwip_bind(tcp, sa(ap), sizeof ap), 0);
    lwip_close(tcp);
    lwip_close(udp);
    close(listener);
}

TEST_F(HostNet, GuardOpensOnlyWhenAskedTo) {
    const char *old = getenv("JYB_NET");
    // Copied, because the pointer from getenv may no longer be valid once setenv has run. `old` is
    // afterwards only tested for null, to tell an unset variable from an empty one.
    std::string saved = old ? old : "";
    // Only the exact text "open" opens the guard; the empty value, the upper-case one and an unset
    // variable all leave it closed.
    struct Case {
        const char *value;
        int open;
    } cases[] = {{"open", 1}, {"closed", 0}, {"", 0}, {"OPEN", 0}, {nullptr, 0}};
    for (const Case &c : cases) {
        if (c.value) {
            setenv("JYB_NET", c.value, 1);
        } else {
            unsetenv("JYB_NET");
        }
        // The variable takes effect through this call, so it is made again after each change.
        jyb_host_net_from_env();
        EXPECT_EQ(jyb_host_net_is_open(), c.open) << (c.value ? c.value : "(unset)");
    }
    if (old) {
        setenv("JYB_NET", saved.c_str(), 1);
    } else {
        unsetenv("JYB_NET");
    }
    jyb_host_net_set_open(1);
    EXPECT_EQ(jyb_host_net_is_open(), 1);
    // The guard ends up closed, whatever the environment holds.
    jyb_host_net_set_open(0);
    EXPECT_EQ(jyb_host_net_is_open(), 0);
}

TEST_F(HostNet, SelectReportsReadySocketsAndTimesOut) {
    int listener = nettest::peer_bound(SOCK_DGRAM, 0);
    int udp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
    lwip_sockaddr_in me = stack_addr("127.0.0.1", nettest::free_port(SOCK_DGRAM));
    ASSERT_EQ(lwip_bind(udp, sa(me), sizeof me), 0);
    // LWIP_FD_SET may only be used with numbers below the set size; a larger one would write
    // outside the set.
    ASSERT_LT(udp, LWIP_FD_SETSIZE);

    lwip_fd_set rd, wr;
    LWIP_FD_ZERO(&rd);
    LWIP_FD_SET(udp, &rd);
    // A zero time-out makes select a poll: nothing has been sent yet, so it returns 0 at once.
    lwip_timeval now{0, 0};
    EXPECT_EQ(lwip_select(udp + 1, &rd, nullptr, nullptr, &now), 0);

    sockaddr_in to = nettest::loopback(lwip_ntohs(me.sin_port));
    ASSERT_EQ(sendto(listener, "r", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    // select rewrites the sets it is given, so they are filled again before each call.
    LWIP_FD_ZERO(&rd);
    LWIP_FD_SET(udp, &rd);
    LWIP_FD_ZERO(&wr);
    LWIP_FD_SET(udp, &wr);
    lwip_timeval wait{1, 0};
    // The socket is both readable and writable, yet the expected result is 1.
    EXPECT_EQ(lwip_select(udp + 1, &rd, &wr, nullptr, &wait), 1);
    EXPECT_TRUE(LWIP_FD_ISSET(udp, &rd));
    EXPECT_TRUE(LWIP_FD_ISSET(udp, &wr));

    // A time-out counts on the kernel clock: on the manual clock it costs no real time.
    char c;
    // Takes the datagram away; otherwise the socket would still be readable and the time-out would
    // never run.
    ASSERT_EQ(lwip_recv(udp, &c, 1, 0), 1);
    LWIP_FD_ZERO(&rd);
    LWIP_FD_SET(udp, &rd);
    lwip_timeval thirty{30, 0};
    const TickType_t start = xTaskGetTickCount();
    EXPECT_EQ(lwip_select(udp + 1, &rd, nullptr, nullptr, &thirty), 0);
    EXPECT_GE(xTaskGetTickCount() - start, 30000u);

    // One past the largest allowed count is refused with EINVAL.
    EXPECT_EQ(lwip_select(LWIP_FD_SETSIZE + 1, &rd, nullptr, nullptr, &now), -1);
    EXPECT_EQ(errno, EINVAL);
    lwip_close(udp);
    close(listener);
}

namespace {

// A stream socket connected to 127.0.0.1:port; -1 when the connect failed.
int stack_connect(uint16_t port, bool nonblocking = true) {
    // Connects while the socket is still blocking and switches the mode afterwards, so the
    // connect's result is final and not "in progress". On failure the socket is closed here; on
    // success the caller owns it.
    int s = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, 0);
    lwip_sockaddr_in to = stack_addr("127.0.0.1", port);
    if (lwip_connect(s, sa(to), sizeof to) != 0) {
        lwip_close(s);
        return -1;
    }
    int on = nonblocking ? 1 : 0;
    lwip_ioctl(s, LWIP_FIONBIO, &on);
    return s;
}

}  // namespace

TEST_F(HostNet, InMemoryPeerAnswersEachConnectionInReadsOfTheGivenSizes) {
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\nbody";
    // The sizes are used in turn and start over at the end; a 0 stands for a read that finds no
    // data.
    const uint8_t sizes[] = {3, 0, 5};
    // With port 0 the peer takes the connects to both 8080 and 80 below.
    ASSERT_EQ(jyb_host_net_peer("127.0.0.1", 0, reinterpret_cast<const uint8_t *>(answer.data()), answer.size(), sizes,
                                sizeof sizes),
              0);
    const jyb_host_net_stats_t before = jyb_host_net_stats();
    int s = stack_connect(8080);
    ASSERT_GE(s, 0);
    EXPECT_EQ(jyb_host_net_stats().os_connects, before.os_connects) << "the host was asked to connect";
    EXPECT_EQ(jyb_host_net_peer_connections(), 1);
    EXPECT_EQ(lwip_send(s, "GET /", 5, 0), 5);
    EXPECT_EQ(lwip_send(s, " x", 2, 0), 2);

    // Reads of 3, nothing, 5, 3, ... (the last cut at the end), then the peer's close.
    std::string got;
    std::vector<int> results;
    char buf[64];
    // Ten reads are enough for the 23 bytes and the end; the limit of 16 keeps a peer that never
    // closes from looping forever.
    for (int i = 0; i < 16; ++i) {
        errno = 0;
        const int n = lwip_recv(s, buf, sizeof buf, 0);
        results.push_back(n);
        if (n < 0) {
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        if (n == 0) break;
    }
    EXPECT_EQ(got, answer);
    // The data reads add up to 23: 3+5+3+5+3 is 19, which leaves 4 for a read that could have
    // given 5. Each -1 is the 0 in the sizes, and the final 0 is the peer's close.
    EXPECT_EQ(results, (std::vector<int>{3, -1, 5, 3, -1, 5, 3, -1, 4, 0}));
    // The tenth read used the size 3, so the next one meets the 0 and gives -1, and the one after
    // it meets the 5 and reports the end again.
    EXPECT_EQ(lwip_recv(s, buf, 2, 0), -1);  // the read sizes go on cycling
    EXPECT_EQ(lwip_recv(s, buf, 2, 0), 0);

    // A second connection (a blocking one skips the empty reads) reads from the start; a read
    // never gives more than asked.
    int blocking = stack_connect(80, false);
    ASSERT_GE(blocking, 0);
    EXPECT_EQ(jyb_host_net_peer_connections(), 2);
    // A peek uses up neither data nor a read size. The 2-byte read after it still gets "HT" and
    // spends the size 3; the 0 is then skipped and the 5 gives "TP/1.".
    EXPECT_EQ(lwip_recv(blocking, buf, 2, LWIP_MSG_PEEK), 2);
    EXPECT_EQ(lwip_recv(blocking, buf, 2, 0), 2);
    EXPECT_EQ(std::string(buf, 2), "HT");
    EXPECT_EQ(lwip_recv(blocking, buf, sizeof buf, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "TP/1.");

    uint8_t sent[4];
    // The result is the full count sent, 5 + 2 = 7, even though only the first 4 bytes fit the
    // buffer.
    EXPECT_EQ(jyb_host_net_peer_sent(sent, sizeof sent), 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sent), 4), "GET ");
    EXPECT_EQ(lwip_close(s), 0);
    EXPECT_EQ(lwip_close(blocking), 0);
    EXPECT_EQ(jyb_host_net_peer_connections(), 0);
}

TEST_F(HostNet, InMemoryPeerTakesOnlyConnectsToItsAddressAndPort) {
    const uint8_t answer[] = {'o', 'k'};
    EXPECT_EQ(jyb_host_net_peer("192.0.2.1", 80, answer, sizeof answer, nullptr, 0), -1);  // loopback only
    EXPECT_EQ(jyb_host_net_peer("localhost", 80, answer, sizeof answer, nullptr, 0), -1);  // an address text
    const uint16_t port = nettest::free_port();
    ASSERT_EQ(jyb_host_net_peer("127.0.0.1", port, answer, sizeof answer, nullptr, 0), 0);
    // A neighbouring port; at 65535 it steps down, as adding one would wrap to 0.
    const uint16_t other = port == 65535 ? port - 1 : port + 1;
    EXPECT_EQ(stack_connect(other), -1) << "nobody listens on the other port";

    int s = stack_connect(port);
    ASSERT_GE(s, 0);
    char buf[8];
    EXPECT_EQ(lwip_recv(s, buf, sizeof buf, 0), 2);  // no read sizes: as much as fits
    EXPECT_EQ(lwip_recv(s, buf, sizeof buf, 0), 0);
    // Cleared, its connection is a plain socket again, connected to nothing.
    jyb_host_net_peer_clear();
    EXPECT_EQ(jyb_host_net_peer_connections(), 0);
    EXPECT_EQ(lwip_recv(s, buf, sizeof buf, 0), -1);
    // Clearing the peer does not close the socket, so its descriptor still has to be given back
    // here.
    EXPECT_EQ(lwip_close(s), 0);
    EXPECT_EQ(stack_connect(port), -1);

    // A datagram socket is not taken.
    ASSERT_EQ(jyb_host_net_peer("127.0.0.1", 0, answer, sizeof answer, nullptr, 0), 0);
    int udp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
    lwip_sockaddr_in to = stack_addr("127.0.0.1", port);
    // Connecting a datagram socket only sets its destination, so it succeeds with nobody there.
    // The connection count of 0 shows that the peer stayed out of it.
    EXPECT_EQ(lwip_connect(udp, sa(to), sizeof to), 0);
    EXPECT_EQ(jyb_host_net_peer_connections(), 0);
    lwip_close(udp);
}

TEST_F(HostNet, AFailedCloseStillClosesAndReportsItsCause) {
    int listener = nettest::peer_bound(SOCK_STREAM, 0);
    int s = stack_connect(nettest::port_of(listener));
    ASSERT_GE(s, 0);
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    const uint64_t closes = jyb_host_net_stats().closes;
    // Set up only now, so that the single failure hits the close under test.
    jyb_host_net_fail("lwip_close", EIO, 1);
    errno = 0;
    EXPECT_EQ(lwip_close(s), -1);
    EXPECT_EQ(errno, EIO);
    // End of file at the other end proves that the connection is gone despite the -1, so a caller
    // must not close the number a second time.
    EXPECT_TRUE(nettest::peer_sees_eof(conn));
    EXPECT_EQ(jyb_host_net_stats().closes, closes + 1);
    close(conn);
    close(listener);
}

TEST_F(HostNet, AHeldReadCountsASocketClosedUnderIt) {
    int listener = nettest::peer_bound(SOCK_DGRAM, 0);
    int udp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
    int on = 1;
    // Non-blocking, so a read without data returns -1 after the hold instead of waiting for a
    // datagram.
    ASSERT_EQ(lwip_ioctl(udp, LWIP_FIONBIO, &on), 0);
    jyb_host_net_hold_io(1);

    // Held without a close: it goes on after the hold, and nothing is counted.
    const jyb_host_net_stats_t before = jyb_host_net_stats();
    char c;
    EXPECT_EQ(lwip_recv(udp, &c, 1, 0), -1);
    EXPECT_EQ(jyb_host_net_stats().closed_in_call, before.closed_in_call);

    // Closed while another thread's read holds on it: counted.
    std::atomic<int> got{-2};
    std::thread reader([&] { got = lwip_recv(udp, &c, 1, 0); });
    // Waits until the reader is inside the hold. If the close came earlier, the read would simply
    // start on a closed socket, which is not the case being counted. The loop is bounded, and the
    // assertion after it catches a reader that never got there.
    for (int i = 0; i < 10000000 && jyb_host_net_stats().holding == 0; ++i) std::this_thread::yield();
    ASSERT_EQ(jyb_host_net_stats().holding, 1u);
    lwip_close(udp);
    // Joined before the checks, so the result and the counters are final.
    reader.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_EQ(jyb_host_net_stats().closed_in_call, before.closed_in_call + 1);
    EXPECT_EQ(jyb_host_net_stats().holding, 0u);
    close(listener);
}

TEST_F(HostNet, IoctlAndOptionsCheckTheirArguments) {
    int s = lwip_socket(LWIP_AF_INET, LWIP_SOCK_STREAM, 0);
    int on = 1;
    EXPECT_EQ(lwip_ioctl(s, LWIP_FIONBIO, nullptr), -1);
    EXPECT_EQ(lwip_ioctl(s, 0x1234, &on), -1);
    EXPECT_EQ(lwip_setsockopt(s, LWIP_SOL_SOCKET, 0x7777, &on, sizeof on), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    // The length of 1 is less than the int this option needs.
    EXPECT_EQ(lwip_setsockopt(s, LWIP_SOL_SOCKET, LWIP_SO_REUSEADDR, &on, 1), -1);  // too short
    EXPECT_EQ(lwip_socket(LWIP_AF_INET, 99, 0), -1);
    lwip_close(s);
    // The arguments are valid this time, so the error can only come from the closed descriptor.
    EXPECT_EQ(lwip_ioctl(s, LWIP_FIONBIO, &on), -1);
    EXPECT_EQ(errno, EBADF);
}

// ------------------------------------------------------------ tasks

namespace {

// These pass the socket to the reader task and its result back to the test. A result of -2 means
// that the read has not returned.
std::atomic<int> g_task_sock{-1};
std::atomic<int> g_task_got{-2};

void blocking_reader(void *) {
    char buf[16];
    g_task_got = lwip_recv(g_task_sock, buf, sizeof buf, 0);
    // A kernel task must not return from its function, so it keeps sleeping until it is deleted.
    for (;;) vTaskDelay(1000);
}

class HostNetThreads : public nettest::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        // Started after the base set-up, so that the tasks a test creates can run.
        jyb_host_scheduler_start();
    }
};

}  // namespace

// A task in a blocking read counts as blocked: the manual clock goes on without
// waiting for it, it gets its data at the next tick, and it ends when deleted.
TEST_F(HostNetThreads, BlockingReadInATaskWakesOnDataAndStopsOnDelete) {
    int listener = nettest::peer_bound(SOCK_DGRAM, 0);
    int udp = lwip_socket(LWIP_AF_INET, LWIP_SOCK_DGRAM, 0);
    lwip_sockaddr_in me = stack_addr("127.0.0.1", nettest::free_port(SOCK_DGRAM));
    ASSERT_EQ(lwip_bind(udp, sa(me), sizeof me), 0);
    g_task_sock = udp;
    g_task_got = -2;
    ASSERT_EQ(xTaskGenericCreate(blocking_reader, "reader", 1024, nullptr, 1, nullptr, nullptr, nullptr), pdPASS);
    jyb_host_clock_advance(50);
    // The system counts as idle although the reader sits in lwip_recv, and the -2 below confirms
    // that the read is still waiting.
    EXPECT_EQ(jyb_host_wait_idle(1000), 1);
    EXPECT_EQ(g_task_got, -2);

    sockaddr_in to = nettest::loopback(lwip_ntohs(me.sin_port));
    ASSERT_EQ(sendto(listener, "data", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
    // The datagram alone does not prompt the check; the clock moves two ticks so that the reader
    // can pick it up and store 4.
    jyb_host_clock_advance(2);
    EXPECT_EQ(g_task_got, 4);

    // A second reader waits for good and is stopped by the reset (TearDown).
    g_task_got = -2;
    ASSERT_EQ(xTaskGenericCreate(blocking_reader, "reader2", 1024, nullptr, 1, nullptr, nullptr, nullptr), pdPASS);
    jyb_host_clock_advance(100);
    EXPECT_EQ(g_task_got, -2);
    // The reset must end both readers, one asleep and one still in its read, and report 0. The
    // socket is closed only after that, when no task uses it any more.
    EXPECT_EQ(jyb_host_kernel_reset(), 0);
    lwip_close(udp);
    close(listener);
}
