// The host UART driver over real lines: a tty (a pty pair made by the test), a
// pty made by the driver, and a loopback TCP connection. Each byte reaches the
// callback from the driver's reader thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <vector>

#include "host/uart_ctl.h"
#include "serial_fixture.h"
#include "uart.h"

namespace {

using serial_test::Bytes;
using serial_test::wait_until;

// Guards g_rx, which the driver's reader thread appends to while the test thread clears or copies
// it.
std::mutex g_mu;
Bytes g_rx;  // what the callback received

void on_byte(uint8_t b) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_rx.push_back(b);
}

// Returns a copy made under the lock, so a test can compare it at leisure while the reader thread
// goes on appending.
Bytes received() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_rx;
}

// Valid settings for UART0 in both directions. They are returned by value, so a test can change
// one field without affecting the next user.
T_UartParams mcu_settings() {
    return T_UartParams{H_UART_ID_0,       921600,           H_UART_WORDLENGTH_8B, H_UART_STOPBITS_1,
                        H_UART_PARITY_NO, H_UART_MODE_TX_RX, H_UART_IT_RXNE,       H_UART_HWCONTROL_NONE};
}

// A write may accept only part of the buffer, so the loop goes on from the first byte not yet
// taken. ASSERT_GT needs a void function and leaves only this helper, not the calling test.
void write_all(int fd, const Bytes &b) {
    size_t at = 0;
    while (at < b.size()) {
        const ssize_t w = ::write(fd, b.data() + at, b.size() - at);
        ASSERT_GT(w, 0);
        at += static_cast<size_t>(w);
    }
}

// Reads exactly n bytes, waiting (bounded) for each arrival.
Bytes read_n(int fd, size_t n) {
    Bytes out;
    while (out.size() < n) {
        pollfd pf{fd, POLLIN, 0};
        // The 10 second limit applies to each arrival, not to the whole read. On a timeout, an
        // error or the end of the stream the caller gets fewer than n bytes, and its comparison
        // fails.
        if (poll(&pf, 1, 10000) <= 0) break;
        uint8_t buf[512];
        // The cap leaves anything beyond n on the line for a later read. With n = 600 and 512
        // bytes already read, it asks for 88.
        const ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Line settings belong to the terminal and not to a descriptor, so any descriptor open on the same
// tty shows what the driver set. The cleared flags mean no line buffering, echo, signal keys,
// CR/LF translation or XON/XOFF handling on output.
void expect_mcu_line(int fd) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B921600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IXON | ISTRIP), 0u);
}

// The standard fixes the output of mt19937 for a given seed, so a failing run can be repeated with
// the same bytes.
Bytes pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Random bytes both ways between the peer's end and UART0 (empty callback log at start).
void exchange(int peer, size_t in_n, size_t out_n, unsigned seed) {
    const Bytes in = pattern(in_n, seed);
    write_all(peer, in);
    // The count is compared with the size of this one transfer, so the port must be freshly
    // opened. Bytes counted earlier would end the wait too soon.
    ASSERT_TRUE(wait_until([&] { return jyb_host_uart_rx_count(H_UART_ID_0) >= in.size(); }));
    EXPECT_EQ(received(), in);
    // A different seed keeps the two directions apart, so echoed input cannot pass for output. The
    // length is cast to 16 bits below, which limits out_n to 65535.
    Bytes out = pattern(out_n, seed + 1);
    ASSERT_EQ(HAL_UART_Write(H_UART_ID_0, out.data(), static_cast<uint16_t>(out.size()), 0), 0);
    EXPECT_EQ(read_n(peer, out.size()), out);
}

class UartThreads : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lk(g_mu);
        // The log is global and would otherwise carry bytes over from the test before.
        g_rx.clear();
    }
    // Also runs after a failed assertion, when ports may still be open. Both are closed before the
    // driver goes back to its memory line, so the next test does not inherit a tty, pty or TCP
    // setting.
    void TearDown() override {
        HAL_UART_Close(H_UART_ID_0);
        HAL_UART_Close(H_UART_ID_2);
        jyb_host_uart_use_memory();
    }
};

TEST_F(UartThreads, SettingsAreChecked) {
    struct Case {
        const char *what;
        // Breaks one field of otherwise valid settings, so a refusal can only come from that
        // field. The lambdas capture nothing and therefore convert to plain function pointers.
        void (*spoil)(T_UartParams &);
    };
    const Case cases[] = {
        {"port id", [](T_UartParams &p) { p.ID = H_UART_ID_MAX; }},
        {"baud rate", [](T_UartParams &p) { p.BaudRate = 12345; }},
        {"word length", [](T_UartParams &p) { p.WordLength = H_UART_WORDLENGTH_MAX; }},
        {"stop bits", [](T_UartParams &p) { p.StopBits = H_UART_STOPBITS_MAX; }},
        {"parity", [](T_UartParams &p) { p.Parity = H_UART_PARITY_MAX; }},
        {"mode", [](T_UartParams &p) { p.Mode = static_cast<E_UartMode>(0); }},
        {"interrupts", [](T_UartParams &p) { p.IT = H_UART_IT_MAX; }},
        {"flow control", [](T_UartParams &p) { p.HwFlowCtl = H_UART_HWCONTROL_MAX; }},
    };
    jyb_host_uart_use_pty();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        T_UartParams p = mcu_settings();
        c.spoil(p);
        EXPECT_EQ(HAL_UART_Open(&p, on_byte), -22);
        EXPECT_EQ(jyb_host_uart_is_open(H_UART_ID_0), 0);
    }
    T_UartParams p = mcu_settings();
    EXPECT_EQ(HAL_UART_Open(nullptr, on_byte), -22);
    EXPECT_EQ(HAL_UART_Open(&p, nullptr), -22);  // receiving needs a callback
    uint8_t b = 0;
    EXPECT_EQ(HAL_UART_Write(H_UART_ID_0, &b, 1, 0), -22);  // not open
    EXPECT_EQ(HAL_UART_Write(H_UART_ID_MAX, &b, 1, 0), -22);
}

TEST_F(UartThreads, TtyIsOpenedRawAtTheSettingsRate) {
    // A pty pair stands in for a serial adapter: its slave is the tty path.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char path[128];
    ASSERT_EQ(ptsname_r(master, path, sizeof path), 0);

    jyb_host_uart_use_tty(path);
    T_UartParams p = mcu_settings();
    ASSERT_EQ(HAL_UART_Open(&p, on_byte), 0);
    // A second descriptor on the same path reads the line settings without going through the
    // driver.
    int probe = ::open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    expect_mcu_line(probe);
    ::close(probe);

    // Every byte value passes unchanged both ways (no CR/LF or flow-control translation).
    const Bytes all = [] { Bytes b(256); for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>(i); return b; }();
    write_all(master, all);
    ASSERT_TRUE(wait_until([] { return jyb_host_uart_rx_count(H_UART_ID_0) >= 256; }));
    EXPECT_EQ(received(), all);
    Bytes out = all;
    ASSERT_EQ(HAL_UART_Write(H_UART_ID_0, out.data(), static_cast<uint16_t>(out.size()), 0), 0);
    EXPECT_EQ(read_n(master, all.size()), all);

    // Other framing reaches the line too (a pty keeps no parity, so that is left out).
    p.StopBits = H_UART_STOPBITS_2;
    p.BaudRate = 115200;
    // The port is still open here. Opening it again must succeed and apply the new rate and stop
    // bits to the same tty.
    ASSERT_EQ(HAL_UART_Open(&p, on_byte), 0);
    probe = ::open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(probe, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    ::close(probe);
    HAL_UART_Close(H_UART_ID_0);
    ::close(master);

    jyb_host_uart_use_tty("/nonexistent/tty");
    // A path that cannot be opened gives a different code from the -22 for bad settings, and the
    // port stays closed.
    EXPECT_EQ(HAL_UART_Open(&p, on_byte), -101);
    EXPECT_EQ(jyb_host_uart_is_open(H_UART_ID_0), 0);
}

TEST_F(UartThreads, PtyIsSetUpForThePeer) {
    jyb_host_uart_use_pty();
    T_UartParams p = mcu_settings();
    ASSERT_EQ(HAL_UART_Open(&p, on_byte), 0);
    char path[128];
    ASSERT_GT(jyb_host_uart_pty_path(H_UART_ID_0, path, sizeof path), 0);
    // Three bytes cannot hold the path, so the call fails instead of returning a cut-off name.
    EXPECT_EQ(jyb_host_uart_pty_path(H_UART_ID_0, path, 3), -1);
    int peer = ::open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    expect_mcu_line(peer);

    exchange(peer, 3000, 2000, 1);

    // The peer may go away and come back: the port keeps its line.
    ::close(peer);
    peer = ::open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    write_all(peer, Bytes{1, 2, 3});
    // The count goes on from the 3000 bytes of the exchange, because the port was not reopened
    // when the peer came back.
    ASSERT_TRUE(wait_until([] { return jyb_host_uart_rx_count(H_UART_ID_0) >= 3000 + 3; }));
    ::close(peer);
}

TEST_F(UartThreads, TcpToALoopbackPort) {
    int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(srv, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port number is still zero, which lets the kernel pick a free one. getsockname reads it
    // back below.
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Listening must start before the port is opened. The kernel completes the connection from the
    // backlog, so HAL_UART_Open can return before this same thread reaches accept.
    ASSERT_EQ(::listen(srv, 1), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    const uint16_t port = ntohs(a.sin_port);

    jyb_host_uart_use_tcp(port);
    T_UartParams p = mcu_settings();
    ASSERT_EQ(HAL_UART_Open(&p, on_byte), 0);
    int peer = ::accept(srv, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    exchange(peer, 5000, 1500, 3);

    // The peer hangs up: the port stays open and writes fail instead of raising SIGPIPE.
    ::close(peer);
    uint8_t b = 0;
    // The first writes after the hang-up may still succeed, because the kernel takes the bytes
    // before it learns that the peer is gone. The write is therefore repeated until the error
    // appears.
    EXPECT_TRUE(wait_until([&] { return HAL_UART_Write(H_UART_ID_0, &b, 1, 0) == -70; }));
    EXPECT_EQ(jyb_host_uart_is_open(H_UART_ID_0), 1);
    HAL_UART_Close(H_UART_ID_0);
    ::close(srv);
    EXPECT_EQ(HAL_UART_Open(&p, on_byte), -101);  // nobody listens any more
}

TEST_F(UartThreads, ModeLimitsTheDirections) {
    jyb_host_uart_use_pty();
    T_UartParams p = mcu_settings();
    p.Mode = H_UART_MODE_RX;
    ASSERT_EQ(HAL_UART_Open(&p, on_byte), 0);
    uint8_t b = 0x5A;
    EXPECT_EQ(HAL_UART_Write(H_UART_ID_0, &b, 1, 0), -22);
    p.Mode = H_UART_MODE_TX;
    // The port goes from receive-only to send-only without a close in between. The same null
    // callback is refused when the mode includes receiving.
    ASSERT_EQ(HAL_UART_Open(&p, nullptr), 0);  // no callback needed to send only
    EXPECT_EQ(HAL_UART_Write(H_UART_ID_0, &b, 1, 0), 0);
}

TEST_F(UartThreads, ClosingStopsTheReaderEveryTime) {
    jyb_host_uart_use_pty();
    T_UartParams p = mcu_settings();
    char path[128];
    // Transfers grow from 64 to 103 bytes. Even rounds close after every byte has been counted, so
    // the two kinds of round cover a quiet reader and a busy one.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(HAL_UART_Open(&p, on_byte), 0);
        // The path is fetched again in each round, since it is no longer available once the port
        // is closed.
        ASSERT_GT(jyb_host_uart_pty_path(H_UART_ID_0, path, sizeof path), 0);
        int peer = ::open(path, O_RDWR | O_NOCTTY);
        ASSERT_GE(peer, 0);
        const Bytes in = pattern(64 + round, static_cast<unsigned>(round));
        write_all(peer, in);
        if (round % 2 == 0) {
            ASSERT_TRUE(wait_until([&] { return jyb_host_uart_rx_count(H_UART_ID_0) >= in.size(); }));
        }
        // Odd rounds close while bytes may still be on their way.
        ASSERT_EQ(HAL_UART_Close(H_UART_ID_0), 0);
        ::close(peer);
        EXPECT_EQ(jyb_host_uart_is_open(H_UART_ID_0), 0);
        EXPECT_EQ(jyb_host_uart_pty_path(H_UART_ID_0, path, sizeof path), -1);
    }
    EXPECT_EQ(HAL_UART_Close(H_UART_ID_0), 0);  // closing a closed port is harmless
}

TEST_F(UartThreads, TwoPortsRunSideBySide) {
    jyb_host_uart_use_pty();
    T_UartParams p0 = mcu_settings();
    T_UartParams p2 = mcu_settings();
    p2.ID = H_UART_ID_2;
    // Port 2 only sends, so it needs no callback and nothing from it can get into the shared log.
    p2.Mode = H_UART_MODE_TX;
    ASSERT_EQ(HAL_UART_Open(&p0, on_byte), 0);
    ASSERT_EQ(HAL_UART_Open(&p2, nullptr), 0);
    char path0[128], path2[128];
    ASSERT_GT(jyb_host_uart_pty_path(H_UART_ID_0, path0, sizeof path0), 0);
    ASSERT_GT(jyb_host_uart_pty_path(H_UART_ID_2, path2, sizeof path2), 0);
    EXPECT_STRNE(path0, path2);
    int peer2 = ::open(path2, O_RDWR | O_NOCTTY);
    ASSERT_GE(peer2, 0);
    Bytes out{0xA1, 0xA2};
    ASSERT_EQ(HAL_UART_Write(H_UART_ID_2, out.data(), 2, 0), 0);
    // The bytes are read from port 2's own pty, which shows that the write followed the port id
    // while UART0 was open too.
    EXPECT_EQ(read_n(peer2, 2), out);
    ::close(peer2);
}

}  // namespace
