// Plain sockets and address texts, against real loopback peers.
#include <errno.h>

#include <cstring>

#include "core/error.h"
#include "hal/socket.h"
#include "net_fixture.h"


namespace {

// Puts the first group in the top byte and then converts to network order, the form the socket
// layer stores. For example 127, 0, 0, 1 makes 0x7F000001 before lwip_htonl.
uint32_t net_order(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return lwip_htonl((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d);
}

std::string to_text(const lwip_sockaddr_in &a) {
    return std::string(HAL_Socket_Convert2IpString(a.sin_addr.s_addr)) + ":" + std::to_string(lwip_ntohs(a.sin_port));
}

// Reads until something (or an end) arrives; loopback delivery takes a moment.
int read_soon(P_SocketHandle h, uint8_t *buf, uint32_t size) {
    // Only a negative result is retried. A result of 0, meaning an end of stream or an empty
    // datagram, ends the loop just as data does. After 100 tries, roughly 100 ms, the last
    // negative value is returned.
    int n = -1;
    for (int i = 0; i < 100 && n < 0; ++i) {
        n = HAL_Socket_Read(h, buf, size);
        if (n < 0) usleep(1000);
    }
    return n;
}

// The base captures the console and compares the number of open descriptors at teardown, so each
// test must close its handles and its peers. The captured log accumulates over a test, and
// logged() also finds text from earlier steps.
class Socket : public nettest::NetTest {};

}  // namespace

// ---------------------------------------------------------------- addresses

TEST(SocketAddress, IsIpStringScansFourGroups) {
    struct Case {
        const char *text;
        uint8_t expected;
    } cases[] = {
        {"192.168.1.1", 1}, {"1.2.3.4567", 1},   {"1..2.3", 0},      {"1.2.3", 0},     {nullptr, 0},
        {"", 0},            {"1.2.3.", 0},       {".1.2.3", 0},      {"1234.1.1.1", 0}, {"1.2.3.4.5", 0},
        {"localhost", 0},   {"1.2.3.4:80", 1},   {"999.999.999.999", 1}, {"1.2.3.4x", 1}, {"1.2.3.x", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(HAL_Socket_IsIpString(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(SocketAddress, ConvertsBetweenTextAndAddress) {
    struct Case {
        const char *text;
        uint32_t addr;
    } cases[] = {
        {"127.0.0.1", net_order(127, 0, 0, 1)},
        {"192.168.1.10", net_order(192, 168, 1, 10)},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", 0},
    };
    for (const Case &c : cases) {
        // Each pair is checked in both directions, so the text must come back exactly as it went
        // in.
        EXPECT_EQ(HAL_Socket_Conver2Ipaddr(c.text), c.addr) << c.text;
        EXPECT_STREQ(HAL_Socket_Convert2IpString(c.addr), c.text);
    }
    EXPECT_EQ(HAL_Socket_Conver2Ipaddr(nullptr), 0u);
    EXPECT_EQ(HAL_Socket_Conver2Ipaddr("not an address"), IPADDR_NONE);
}

// A numeric text is converted directly, and a null name gives 0, the same result as a refused
// name.
TEST_F(Socket, ResolvesLocalhostAndRefusesOtherNamesWithoutALookup) {
    EXPECT_EQ(HAL_Socket_gethostbyname("localhost"), net_order(127, 0, 0, 1));
    EXPECT_EQ(HAL_Socket_gethostbyname("10.1.2.3"), net_order(10, 1, 2, 3));
    EXPECT_EQ(HAL_Socket_gethostbyname(nullptr), 0u);

    // The counters are compared as differences around one call: refused grows by one while lookups
    // stays put, which shows that the name never reached the host's resolver.
    jyb_host_net_stats_t before = jyb_host_net_stats();
    EXPECT_EQ(HAL_Socket_gethostbyname("name.invalid"), 0u);
    jyb_host_net_stats_t after = jyb_host_net_stats();
    EXPECT_EQ(after.refused, before.refused + 1);
    EXPECT_EQ(after.lookups, before.lookups);
    EXPECT_TRUE(logged("lookup of \"name.invalid\" refused"));
}

// ---------------------------------------------------------------- TCP

TEST_F(Socket, TcpClientAndServerExchangeBytes) {
    // The port was free when probed and its socket is closed again, so the server can bind it. The
    // same number then appears in the expected log lines of both ends.
    const uint16_t port = nettest::free_port();
    P_SocketHandle server = HAL_Socket_Open("127.0.0.1", port, SOCKET_SERVER, SOCKET_TCP);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->tSocParams.isServer, SOCKET_SERVER);
    EXPECT_EQ(server->tSocParams.SocketType, SOCKET_TCP);
    EXPECT_EQ(server->Next, nullptr);
    EXPECT_EQ(to_text(server->tSocParams.To), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(logged("[TCP] Local ip: 127.0.0.1, Local port: " + std::to_string(port) + "\r\n"));

    // The listening socket is non-blocking: no client yet means would-block.
    EXPECT_LT(lwip_accept(server->tSocParams.fd, nullptr, nullptr), 0);
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN);

    // A host name is resolved first, then connected.
    P_SocketHandle client = HAL_Socket_Open("localhost", port, SOCKET_CLIENT, SOCKET_TCP);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(logged("[socket] Pre ip: 127.0.0.1, port: " + std::to_string(port) + "\r\n"));
    EXPECT_TRUE(logged("[TCP] Remote ip: 127.0.0.1, Remote port: " + std::to_string(port) + "\r\n"));
    EXPECT_TRUE(logged("[HAL_Socket_Open] pInsert = "));
    EXPECT_EQ(jyb::last_error(), 0);

    // The listener does not block, so the accept is repeated for up to about 100 ms until the
    // client's connection is in the queue.
    int conn = -1;
    for (int i = 0; i < 100 && conn < 0; ++i) {
        conn = lwip_accept(server->tSocParams.fd, nullptr, nullptr);
        if (conn < 0) usleep(1000);
    }
    ASSERT_GE(conn, 0);

    uint8_t buf[64];
    // Nothing sent yet: the client's read does not block and reports nothing.
    EXPECT_LT(HAL_Socket_Read(client, buf, sizeof buf), 0);
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN);

    uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(HAL_Socket_Write(client, hello, sizeof hello), 5);
    // The zeroed buffer is longer than the message, so the five received bytes are followed by a
    // terminator and can be compared as a string.
    char got[16] = {};
    EXPECT_EQ(lwip_recv(conn, got, sizeof got, 0), 5);  // the accepted socket blocks until data is there
    EXPECT_STREQ(got, "hello");

    EXPECT_EQ(lwip_send(conn, "world!", 6, 0), 6);
    int n = read_soon(client, buf, sizeof buf);
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::memcmp(buf, "world!", 6), 0);

    // The peer closes: the next read gives 0 and says so.
    EXPECT_EQ(lwip_close(conn), 0);
    n = read_soon(client, buf, sizeof buf);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(logged("[TCP Recv] ####Closed by server!####\r\n"));

    // The descriptor is copied first because closing the handle frees its record, and the expected
    // log line needs the number afterwards.
    const int fd = client->tSocParams.fd;
    EXPECT_EQ(HAL_Socket_Close(client), 0);
    EXPECT_TRUE(logged("\r\n[HAL_Socket_Close] close = 0, fd = " + std::to_string(fd) + ", type = 1\r\n"));
    EXPECT_EQ(HAL_Socket_Close(server), 0);
}

TEST_F(Socket, TcpClientFailsWhenNobodyListens) {
    // The probe socket is closed again before the open, so nothing listens there and loopback
    // refuses the connection at once. The log shows the host's errno, whereas last_error holds the
    // project's own code.
    const uint16_t port = nettest::free_port();
    EXPECT_EQ(HAL_Socket_Open("127.0.0.1", port, SOCKET_CLIENT, SOCKET_TCP), nullptr);
    EXPECT_TRUE(logged("connect error: " + std::to_string(ECONNREFUSED) + "\r\n"));
    EXPECT_EQ(jyb::last_error(), JYB_ECONN);
}

TEST_F(Socket, TcpServerFailsOnAPortInUse) {
    // The peer stays open during the attempt. It is listening, so a second bind to the port fails
    // on Linux even though the peer was opened with SO_REUSEADDR.
    int taken = nettest::peer_bound(SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    EXPECT_EQ(HAL_Socket_Open("127.0.0.1", nettest::port_of(taken), SOCKET_SERVER, SOCKET_TCP), nullptr);
    EXPECT_TRUE(logged("bind error: " + std::to_string(EADDRINUSE) + "\n"));
    close(taken);
}

// Every way an open can fail leaves nothing allocated and no socket open.
TEST_F(Socket, OpenFailuresLogAndLeaveNothingBehind) {
    // Each row names the arguments, an optional stack call that is made to fail and the text
    // expected in the log. Injected failures use EMFILE, which is 24 on Linux, hence the 24 in
    // those texts; the 22 in the last row is EINVAL from the bind itself.
    struct Case {
        const char *host;
        E_SocketIs is;
        E_SocketType type;
        const char *inject;  // lwip_* call made to fail, or null
        const char *log;
    } cases[] = {
        {"127.0.0.1", SOCKET_CLIENT, SOCKET_TCP, "lwip_socket", "socket error: 24\n"},
        {"127.0.0.1", SOCKET_CLIENT, SOCKET_UDP, "lwip_socket", "udp socket: 24\n"},
        {nullptr, SOCKET_CLIENT, SOCKET_TCP, nullptr, "[socket] Not found remote ipstring!!!\r\n"},
        {nullptr, SOCKET_CLIENT, SOCKET_UDP, nullptr, "[socket] Not found ipstring!!!\r\n"},
        {"127.0.0.1", IS_MAX, SOCKET_TCP, nullptr, "SOCKET_TCP\xef\xbc\x9aIsServer unclear\r\n"},
        {"127.0.0.1", IS_MAX, SOCKET_UDP, nullptr, "SOCKET_UDP: IsServer unclear\r\n"},
        {"127.0.0.1", SOCKET_CLIENT, SOCKET_MAX, nullptr, "isServer is NULL\r\n"},
        {"127.0.0.1", SOCKET_SERVER, SOCKET_TCP, "lwip_listen", "listen error: 24\n"},
        {"127.0.0.1", SOCKET_SERVER, SOCKET_UDP, "lwip_bind", "bind: 24\n"},
        // A text that only looks like an address is not taken as the broadcast address.
        {"999.1.1.1", SOCKET_CLIENT, SOCKET_TCP, nullptr, "[socket] Not found remote ipstring!!!\r\n"},
        {"1.2.3.4567", SOCKET_CLIENT, SOCKET_UDP, nullptr, "[socket] Not found ipstring!!!\r\n"},
        {"192.168.1.1:80", SOCKET_SERVER, SOCKET_TCP, nullptr, "bind error: 22\n"},
    };
    const uint16_t port = nettest::free_port();
    // All rows share one fixture, so a leak in any of them shows up in the descriptor count at
    // teardown. The trace names the row when a check fails.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        // Arms one failure of the named call. Rows without a name fail because of their arguments
        // alone.
        if (c.inject) jyb_host_net_fail(c.inject, EMFILE, 1);
        const jyb_host_net_stats_t before = jyb_host_net_stats();
        EXPECT_EQ(HAL_Socket_Open(c.host, port, c.is, c.type), nullptr);
        EXPECT_TRUE(logged(c.log));
        EXPECT_EQ(jyb_host_net_stats().os_connects, before.os_connects);
        EXPECT_EQ(jyb_host_net_stats().os_sends, before.os_sends);
        EXPECT_NE(jyb::last_error(), 0);
        // Clears the injection, so that one left unused by this row cannot hit the next.
        jyb_host_net_fail(nullptr, 0, 0);
    }
}

TEST_F(Socket, OpenSurvivesOptionFailures) {
    const uint16_t port = nettest::free_port(SOCK_DGRAM);
    // Two failures cover both options that the open sets, address reuse and broadcast; ENOPROTOOPT
    // is 92 on Linux. All three problems are only logged, and the handle is still returned.
    jyb_host_net_fail("lwip_setsockopt", ENOPROTOOPT, 2);
    jyb_host_net_fail("lwip_ioctl", EINVAL, 1);
    P_SocketHandle h = HAL_Socket_Open("127.0.0.1", port, SOCKET_CLIENT, SOCKET_UDP);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(logged("[setsockopt] SO_REUSEADDR err(92)!!!\r\n"));
    EXPECT_TRUE(logged("[setsockopt] SO_BROADCAST err(92)!!!\r\n"));
    EXPECT_TRUE(logged("[ioctlsocket] Set Nonblock failed!!!\r\n"));
    EXPECT_EQ(HAL_Socket_Close(h), 0);
}

TEST_F(Socket, OpenFailsCleanlyWhenTheRecordCannotBeAllocated) {
    // Makes the first allocation fail, which is the one for the handle's record. The open must
    // then report the lack of memory and return null.
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(HAL_Socket_Open("127.0.0.1", 80, SOCKET_CLIENT, SOCKET_TCP), nullptr);
    EXPECT_TRUE(logged("in func HAL_Socket_Open!!!\r\n"));
    EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
}

TEST_F(Socket, NullHandlesAreRejected) {
    uint8_t b[4] = {};
    EXPECT_EQ(HAL_Socket_Close(nullptr), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    EXPECT_EQ(HAL_Socket_Write(nullptr, b, sizeof b), -22);
    EXPECT_EQ(jyb::last_error(), 22);
    // Write and read both set 22. Without this reset the last check would pass on the value that
    // the write left behind.
    jyb::set_error(0);
    EXPECT_EQ(HAL_Socket_Read(nullptr, b, sizeof b), -22);
    EXPECT_EQ(jyb::last_error(), 22);
}

TEST_F(Socket, ACloseTheStackRefusesIsReportedWithItsCause) {
    // The peer is a plain host socket outside the wrapped stack, so it can observe whether the
    // connection really ends.
    int listener = nettest::peer_bound(SOCK_STREAM, 0);
    P_SocketHandle h = HAL_Socket_Open("127.0.0.1", nettest::port_of(listener), SOCKET_CLIENT, SOCKET_TCP);
    ASSERT_NE(h, nullptr);
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    const int fd = h->tSocParams.fd;
    // The stack's close reports -1 with EIO once. The log keeps the raw -1, while the caller gets
    // the negated cause and last_error the positive one.
    jyb_host_net_fail("lwip_close", EIO, 1);
    EXPECT_EQ(HAL_Socket_Close(h), -EIO);
    EXPECT_EQ(jyb::last_error(), EIO);
    EXPECT_TRUE(logged("\r\n[HAL_Socket_Close] close = -1, fd = " + std::to_string(fd) + ", type = 1\r\n"));
    // The socket and the record are gone all the same (the fixture checks the heap and descriptors).
    EXPECT_TRUE(nettest::peer_sees_eof(conn));
    close(conn);
    close(listener);
}

TEST_F(Socket, TcpWriteToAClosedPeerFails) {
    int listener = nettest::peer_bound(SOCK_STREAM, 0);
    P_SocketHandle client = HAL_Socket_Open("127.0.0.1", nettest::port_of(listener), SOCKET_CLIENT, SOCKET_TCP);
    ASSERT_NE(client, nullptr);
    int conn = accept(listener, nullptr, nullptr);
    // Close with unread data pending makes the host reset the connection.
    uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(HAL_Socket_Write(client, data, sizeof data), 3);
    // Gives the three bytes time to reach the peer, so that its close finds them unread.
    usleep(10000);
    close(conn);
    close(listener);
    int r = 0;
    // A write may still succeed before the reset has arrived, so it is repeated until one fails,
    // at most 100 times.
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = HAL_Socket_Write(client, data, sizeof data);
        usleep(1000);
    }
    EXPECT_EQ(r, -1);
    // Only the start of the message is compared, because the errno can differ with the moment at
    // which the reset is noticed.
    EXPECT_TRUE(logged("[TCP Send] failed errno: "));
    EXPECT_EQ(HAL_Socket_Close(client), 0);
}

// ---------------------------------------------------------------- UDP

TEST_F(Socket, UdpReadRedirectsTheNextWriteToTheSender) {
    const uint16_t port = nettest::free_port(SOCK_DGRAM);
    P_SocketHandle server = HAL_Socket_Open("127.0.0.1", port, SOCKET_SERVER, SOCKET_UDP);
    ASSERT_NE(server, nullptr);
    uint8_t buf[64];

    // Non-blocking from the start; a read that finds nothing keeps To.
    EXPECT_LT(HAL_Socket_Read(server, buf, sizeof buf), 0);
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN);
    // Until a datagram arrives, To still holds the address given to the open, here the server's
    // own.
    EXPECT_EQ(to_text(server->tSocParams.To), "127.0.0.1:" + std::to_string(port));

    // Two senders: the reply goes to whichever wrote last.
    int a = nettest::peer_bound(SOCK_DGRAM, 0);
    int b = nettest::peer_bound(SOCK_DGRAM, 0);
    sockaddr_in to = nettest::loopback(port);
    // Each round reads one datagram, checks that To moved to its sender and replies without naming
    // a destination. The second round shows that the target follows the newest sender rather than
    // staying with the first.
    for (int peer : {a, b}) {
        ASSERT_EQ(sendto(peer, "ping", 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 4);
        int n = read_soon(server, buf, sizeof buf);
        ASSERT_EQ(n, 4);
        EXPECT_EQ(to_text(server->tSocParams.To), "127.0.0.1:" + std::to_string(nettest::port_of(peer)));
        uint8_t pong[] = {'p', 'o', 'n', 'g'};
        EXPECT_EQ(HAL_Socket_Write(server, pong, sizeof pong), 4);
        EXPECT_EQ(nettest::peer_read(peer), "pong");
    }
    EXPECT_TRUE(logged("[UDP Send] send length = 4.\r\n"));
    // Peer a has already consumed its own reply, so nothing more is expected. The wait is 20 ms
    // because the default of ten seconds would be spent in full.
    EXPECT_EQ(nettest::peer_read(a, 20), "");  // the second reply went to b only

    // An empty datagram reads as 0, reported like a close.
    ASSERT_EQ(sendto(a, "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    // read_soon stops at 0, so the empty datagram is told apart from having no data, which is
    // negative. On UDP a 0 does not end the socket's use, despite the logged text.
    int n = read_soon(server, buf, sizeof buf);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(logged("[UDP Recv] ####Closed by server!####\r\n"));
    close(a);
    close(b);
    EXPECT_EQ(HAL_Socket_Close(server), 0);
}

TEST_F(Socket, UdpClientToTheBroadcastAddressReachesLoopback) {
    int listener = nettest::peer_bound(SOCK_DGRAM, 0);
    const uint16_t port = nettest::port_of(listener);
    P_SocketHandle h = HAL_Socket_Open(HAL_Socket_Convert2IpString(0xFFFFFFFFu), port, SOCKET_CLIENT, SOCKET_UDP);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(to_text(h->tSocParams.To), "255.255.255.255:" + std::to_string(port));
    uint8_t msg[] = {'h', 'i'};
    EXPECT_EQ(HAL_Socket_Write(h, msg, sizeof msg), 2);
    EXPECT_EQ(nettest::peer_read(listener), "hi");
    EXPECT_EQ(HAL_Socket_Close(h), 0);
    close(listener);
}

TEST_F(Socket, UdpServerWithoutAddressBindsLoopbackOnly) {
    const uint16_t port = nettest::free_port(SOCK_DGRAM);
    P_SocketHandle h = HAL_Socket_Open(nullptr, port, SOCKET_SERVER, SOCKET_UDP);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(to_text(h->tSocParams.To), "0.0.0.0:" + std::to_string(port));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(h->tSocParams.fd, reinterpret_cast<sockaddr *>(&bound), &len);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(HAL_Socket_Close(h), 0);
}

// ---------------------------------------------------------------- the guard

// No test sends outside loopback: the guard refuses before the host's call,
// which the counters prove.
TEST_F(Socket, GuardRefusesATcpConnectOutsideLoopback) {
    // Refused must grow by exactly one while os_connects stays the same. The caller sees an
    // ordinary connect error with EACCES and gets no handle.
    const jyb_host_net_stats_t before = jyb_host_net_stats();
    EXPECT_EQ(HAL_Socket_Open("192.0.2.10", 80, SOCKET_CLIENT, SOCKET_TCP), nullptr);
    const jyb_host_net_stats_t after = jyb_host_net_stats();
    EXPECT_EQ(after.refused, before.refused + 1);
    EXPECT_EQ(after.os_connects, before.os_connects);
    EXPECT_TRUE(logged("[host net] connect to 192.0.2.10 refused"));
    EXPECT_TRUE(logged("connect error: " + std::to_string(EACCES) + "\r\n"));
}

TEST_F(Socket, GuardRefusesAUdpSendOutsideLoopback) {
    P_SocketHandle h = HAL_Socket_Open("192.0.2.10", 9, SOCKET_CLIENT, SOCKET_UDP);
    ASSERT_NE(h, nullptr);  // a UDP client makes no connect
    // The snapshot is taken after the open, so the differences below belong to the write alone.
    const jyb_host_net_stats_t before = jyb_host_net_stats();
    uint8_t msg[] = {1};
    // The refusal surfaces as a failed send of -1, and the handle remains valid and must still be
    // closed.
    EXPECT_EQ(HAL_Socket_Write(h, msg, sizeof msg), -1);
    const jyb_host_net_stats_t after = jyb_host_net_stats();
    EXPECT_EQ(after.refused, before.refused + 1);
    EXPECT_EQ(after.os_sends, before.os_sends);
    EXPECT_TRUE(logged("[host net] sendto to 192.0.2.10 refused"));
    EXPECT_TRUE(logged("[UDP Send] failed errno: " + std::to_string(EACCES) + "!\r\n"));
    EXPECT_EQ(HAL_Socket_Close(h), 0);
}
