// The serial input path on a real pty set up as the MCU link (raw, 921600 8N1):
// a peer writes frames back to back with noise between them, split at random
// points; the test thread runs the receive passes as the "Transfer" task would.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "host/uart_ctl.h"
#include "logger.h"
#include "serial/com_input.h"
#include "serial_fixture.h"

namespace {

using serial_test::Bytes;
using serial_test::frame;
using serial_test::wait_until;

class ComInputThreads : public serial_test::QueuesFixture {
protected:
    void SetUp() override {
        QueuesFixture::SetUp();
        LOG_SetEnabled(0);  // one debug line per frame would swamp the output
        jyb_host_uart_use_pty();
        OPP_COM_Config();
        ASSERT_EQ(jyb_host_uart_is_open(H_UART_ID_0), 1);
        char path[128];
        ASSERT_GT(jyb_host_uart_pty_path(H_UART_ID_0, path, sizeof path), 0);
        peer_ = ::open(path, O_RDWR | O_NOCTTY);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        HAL_UART_Close(H_UART_ID_0);
        if (peer_ >= 0) ::close(peer_);
        if (OPP_COM_GetHandle()->PreDc != nullptr) DC_Close(&OPP_COM_GetHandle()->PreDc);
        jyb_host_uart_use_memory();
        LOG_SetEnabled(1);
        QueuesFixture::TearDown();
    }
    void send(const uint8_t *p, size_t n) {
        const uint64_t target = jyb_host_uart_rx_count(H_UART_ID_0) + n;
        while (n > 0) {
            const ssize_t w = ::write(peer_, p, n);
            ASSERT_GT(w, 0);
            p += w;
            n -= static_cast<size_t>(w);
        }
        ASSERT_TRUE(wait_until([&] { return jyb_host_uart_rx_count(H_UART_ID_0) >= target; }));
    }
    static uint16_t cached() { return jyb::dc_count(OPP_COM_GetHandle()->PreDc); }

    int peer_ = -1;
};

TEST_F(ComInputThreads, TheLinkIsRaw921600_8N1) {
    termios t{};
    ASSERT_EQ(tcgetattr(peer_, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B921600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST_F(ComInputThreads, EveryFrameArrivesByteExactOnePerPass) {
    std::mt19937 rng(20261216);
    // Frames of every size class, from empty to the largest, with noise between them.
    std::vector<Bytes> frames;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        size_t n;
        switch (rng() % 8) {
        case 0: n = 0; break;
        case 1: n = 1024; break;
        case 2: n = 250 + rng() % 775; break;
        default: n = rng() % 120; break;
        }
        Bytes data(n);
        for (auto &b : data) b = static_cast<uint8_t>(rng());  // 0x5A inside frames is fine
        frames.push_back(frame(static_cast<uint16_t>(rng()), static_cast<uint8_t>(rng()), data));
        for (unsigned k = rng() % 6; k > 0; --k) {
            uint8_t noise;
            do noise = static_cast<uint8_t>(rng());
            while (noise == 0x5A);
            stream.push_back(noise);
        }
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }

    size_t sent = 0, got = 0, passes = 0;
    while (got < frames.size() && passes < 100000) {
        // The peer keeps within what the cache can hold until the next pass.
        const size_t room = (COM_RX_CACHE_SIZE - 1) - cached();
        if (sent < stream.size() && room > 0) {
            const size_t chunk = std::min(stream.size() - sent, 1 + rng() % room);
            send(stream.data() + sent, chunk);
            if (HasFatalFailure()) return;
            sent += chunk;
            if (rng() % 3 == 0) continue;  // sometimes two writes between passes
        }
        OPP_COM_Loop();
        ++passes;
        ASSERT_LE(DS_Count(in_queue()), 1u) << "more than one frame on pass " << passes;
        int8_t from = -1, to = -1;
        const Bytes r = take(in_queue(), &from, &to);
        if (r.empty()) continue;
        ASSERT_EQ(r, frames[got]) << "frame " << got;
        EXPECT_EQ(from, FROM_MCU);
        EXPECT_EQ(to, TO_UNKOWN);
        ++got;
    }
    EXPECT_EQ(got, frames.size());
    EXPECT_EQ(sent, stream.size());
    EXPECT_EQ(cached(), 0);
    EXPECT_EQ(OPP_COM_GetHandle()->Frame.Step, COM_FRAME_STEP_NONE);
}

TEST_F(ComInputThreads, FramesForTheMcuReachThePeer) {
    uint8_t status = 0x70;
    OPP_DSCtrl_Pack(0x63, 0, &status, 1, FROM_MODULE, TO_MCU);
    Bytes big(1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i ^ 0x0A);  // includes 0x0A, 0x0D
    OPP_DSCtrl_Pack(0x2005, 0, big.data(), static_cast<int>(big.size()), FROM_CLOUD, TO_MCU);
    Bytes expected = frame(0x63, 0, {0x70});
    const Bytes second = frame(0x2005, 0, big);
    expected.insert(expected.end(), second.begin(), second.end());

    while (P_DSParam r = DS_Read(out_queue())) {
        EXPECT_EQ(OPP_COM_Write(r), 0);
        DS_DeleteFirstPos(out_queue());
    }
    Bytes seen;
    while (seen.size() < expected.size()) {
        pollfd pf{peer_, POLLIN, 0};
        ASSERT_GT(poll(&pf, 1, 10000), 0);
        uint8_t buf[512];
        const ssize_t n = ::read(peer_, buf, sizeof buf);
        ASSERT_GT(n, 0);
        seen.insert(seen.end(), buf, buf + n);
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(ComInputThreads, ReconfiguringWhileBytesArriveIsSafe) {
    // More than the cache holds, still on its way when the link is set up again.
    Bytes burst(4096);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(::write(peer_, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    OPP_COM_Config();
    ::close(peer_);
    char path[128];
    ASSERT_GT(jyb_host_uart_pty_path(H_UART_ID_0, path, sizeof path), 0);
    peer_ = ::open(path, O_RDWR | O_NOCTTY);
    ASSERT_GE(peer_, 0);
    // The new link starts clean.
    EXPECT_EQ(cached(), 0);
    const Bytes f = frame(0x2006, 0, {1, 2, 3});
    send(f.data(), f.size());
    OPP_COM_Loop();
    EXPECT_EQ(take(in_queue()), f);
}

}  // namespace

// The cache between the UART callback and the frame checker, with both sides
// running flat out in their own threads.
TEST(DataCacheThreads, OneWriterOneReaderLoseNothingWhileThereIsRoom) {
    const size_t heap_start = jyb_host_heap_stats().bytes_in_use;
    P_DcHandle dc = DC_Open(64);
    ASSERT_NE(dc, nullptr);
    constexpr uint32_t kBytes = 200000;
    std::atomic<uint32_t> dropped{0};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kBytes; ++i) {
            // Like a peer that keeps within the cache: wait for room instead of overrunning it.
            while (jyb::dc_count(dc) == 63) std::this_thread::yield();
            if (DC_Write(dc, static_cast<uint8_t>(i * 31)) != 0) dropped++;
        }
    });
    uint32_t n = 0;
    bool in_order = true;
    while (n < kBytes && in_order) {
        uint8_t b;
        if (DC_Read(dc, &b) == 0) {
            in_order = b == static_cast<uint8_t>(n * 31);
            ++n;
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_TRUE(in_order) << "at byte " << n;
    EXPECT_EQ(dropped.load(), 0u);
    EXPECT_EQ(n, kBytes);
    DC_Close(&dc);
    EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap_start);
}
