// The host air's feeds for running programs: raw 802.11 frames from UDP
// datagrams and from a pcap file replayed at its spacing on the kernel clock,
// each heard on the channel of the access point it names (or everywhere).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/wifi_ctl.h"
#include "host_fixture.h"
#include "plat/wifi_drv.h"

namespace {

// The feed thread writes both values through on_frame while the test thread reads them, hence the
// atomics. The count runs from the zero set in SetUp; the length is that of the latest frame.
std::atomic<int> g_heard{0};
std::atomic<unsigned> g_last_len{0};

// The length is stored before the count is raised, so a test that has seen the count reach n
// through heard(n) also finds the length of the nth frame. The other order would let it read the
// length of the frame before.
void on_frame(unsigned char *, unsigned int len, void *) {
    g_last_len = len;
    g_heard.fetch_add(1);
}

// Waits (bounded, real time) for the feed thread to hand over `n` frames in all.
bool heard(int n) {
    // Up to 2000 sleeps of 1 ms, so a feed that delivers nothing fails the test instead of hanging
    // it. The total counts from SetUp: heard(2) after heard(1) waits for one more frame.
    for (int i = 0; i < 2000 && g_heard.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_heard.load() >= n;
}

// Builds a zero-filled data frame of `len` bytes. `len` must be at least 10, because address 1
// fills bytes 4 to 9. Tests give their frames different lengths so that g_last_len tells which one
// arrived.
std::vector<uint8_t> data_frame(uint8_t bssid_last, size_t len) {
    std::vector<uint8_t> f(len, 0);
    f[0] = 0x08;
    f[1] = 0x01;  // ToDS: address 1 is the BSSID
    const uint8_t bssid[6] = {0x0A, 0, 0, 0, 0, bssid_last};
    std::memcpy(&f[4], bssid, 6);
    return f;
}

class AirFeed : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        jyb_host_wifi_reset();
        // The access point's BSSID ends in 6 and it sits on channel 6, so data_frame(6, ...) is
        // its traffic, while data_frame(7, ...) names no access point that is set up here.
        jyb_host_ap_t ap{"Home", {0x0A, 0, 0, 0, 0, 6}, 3, "secret-pw", 6, -40};
        ASSERT_EQ(jyb_host_wifi_add_ap(&ap), 0);
        wifi_enter_promisc_mode();
        ASSERT_EQ(wifi_set_promisc(RTW_PROMISC_ENABLE_2, on_frame, 1), 0);
        // Cleared last, so that each test counts its own frames from zero.
        g_heard = 0;
    }
    void TearDown() override {
        wifi_set_promisc(RTW_PROMISC_DISABLE, nullptr, 0);
        jyb_host_wifi_reset();
        HostTest::TearDown();
    }
};

TEST_F(AirFeed, FramesOnTheChannelOfTheirAccessPoint) {
    const auto home = data_frame(6, 40), elsewhere = data_frame(7, 40);
    struct Case {
        int channel;
        int home, elsewhere;  // delivered
    };
    // On channel 6 both frames are delivered. On channels 1 and 13 the home frame gives 0, but the
    // one with an unknown BSSID still gives 1.
    for (const Case c : {Case{6, 1, 1}, Case{1, 0, 1}, Case{13, 0, 1}}) {
        ASSERT_EQ(wifi_set_channel(c.channel), 0);
        EXPECT_EQ(jyb_host_wifi_air_frame(home.data(), home.size(), -40), c.home) << c.channel;
        EXPECT_EQ(jyb_host_wifi_air_frame(elsewhere.data(), elsewhere.size(), -40), c.elsewhere) << c.channel;
    }
    // A frame too short to name a BSSID is heard everywhere; nothing while reception is off.
    const uint8_t stub[10] = {0x08, 0x01};
    EXPECT_EQ(jyb_host_wifi_air_frame(stub, sizeof stub, -40), 1);
    EXPECT_EQ(g_last_len.load(), sizeof stub) << "the frame's own length, as the chip reports it";
    ASSERT_EQ(wifi_set_promisc(RTW_PROMISC_DISABLE, nullptr, 0), 0);
    // This frame was heard on each channel tried above, so the 0 comes from reception being off
    // and not from the channel.
    EXPECT_EQ(jyb_host_wifi_air_frame(elsewhere.data(), elsewhere.size(), -40), 0);
}

TEST_F(AirFeed, UdpDatagramsAreFrames) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The bind asked for port 0, so the kernel picked one. getsockname writes it back into `a`,
    // which is also the destination of the sends below.
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &al), 0);
    close(s);  // a free port for the feed
    const uint16_t port = ntohs(a.sin_port);
    ASSERT_EQ(jyb_host_wifi_feed_udp(port), 0);
    EXPECT_EQ(jyb_host_wifi_feed_udp(port), -1) << "taken";
    ASSERT_EQ(wifi_set_channel(6), 0);
    // A baseline for the feed's own count, which also takes in frames that the current channel
    // does not hear.
    const uint64_t taken = jyb_host_wifi_feed_frames();
    s = socket(AF_INET, SOCK_DGRAM, 0);
    const auto home = data_frame(6, 77), other_channel = data_frame(7, 33);
    ASSERT_EQ(sendto(s, home.data(), home.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 77);
    ASSERT_TRUE(heard(1));
    EXPECT_EQ(g_last_len.load(), 77u);
    // On channel 2 only the 33-byte frame gets through, so the total becomes 2 and not 3.
    ASSERT_EQ(wifi_set_channel(2), 0);
    ASSERT_EQ(sendto(s, home.data(), home.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 77);
    ASSERT_EQ(sendto(s, other_channel.data(), other_channel.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 33);
    ASSERT_TRUE(heard(2));
    EXPECT_EQ(g_last_len.load(), 33u) << "the router's frame was on channel 6";
    close(s);
    // All three datagrams count as taken, the unheard one included. The feed runs on its own
    // thread, so the count is polled for a bounded time.
    for (int i = 0; i < 2000 && jyb_host_wifi_feed_frames() < taken + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(jyb_host_wifi_feed_frames(), taken + 3);
}

// Appends `v` with its lowest byte first, whatever the host's byte order: 105 becomes 69 00 00 00
// in hex.
void le32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes a capture to a new temporary file and returns its path; the caller removes the file. Each
// frame comes with its time in milliseconds, and the default link type 105 means raw 802.11.
std::string write_pcap(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &frames, uint32_t link = 105) {
    std::vector<uint8_t> b;
    le32(b, 0xA1B2C3D4u);
    b.insert(b.end(), {2, 0, 4, 0});
    le32(b, 0);
    le32(b, 0);
    le32(b, 65535);
    le32(b, link);
    for (const auto &[ms, f] : frames) {
        // The time is split into seconds and microseconds: 1400 ms becomes 1 and 400000.
        le32(b, ms / 1000);
        le32(b, (ms % 1000) * 1000);
        le32(b, static_cast<uint32_t>(f.size()));
        le32(b, static_cast<uint32_t>(f.size()));
        b.insert(b.end(), f.begin(), f.end());
    }
    // mkstemp replaces the X's in place, so the path has to be a writable array.
    char path[] = "/tmp/jyb-air-pcap-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
    return path;
}

TEST_F(AirFeed, PcapReplayKeepsItsSpacingOnTheKernelClock) {
    ASSERT_EQ(wifi_set_channel(6), 0);
    const std::string bad = write_pcap({{0, data_frame(6, 30)}}, 1);  // Ethernet, not 802.11
    EXPECT_EQ(jyb_host_wifi_feed_pcap(bad.c_str(), 1), -1);
    EXPECT_EQ(jyb_host_wifi_feed_pcap("/nonexistent.pcap", 1), -1);
    std::remove(bad.c_str());

    // The stamps start at 1000 ms, yet the first frame is expected before the clock moves: only
    // the gaps of 100 and 300 ms count. Lengths 30, 31 and 32 tell the frames apart.
    const std::string path = write_pcap({{1000, data_frame(6, 30)}, {1100, data_frame(6, 31)}, {1400, data_frame(6, 32)}});
    ASSERT_EQ(jyb_host_wifi_feed_pcap(path.c_str(), 1), 0);
    ASSERT_TRUE(heard(1));
    EXPECT_EQ(g_last_len.load(), 30u);
    jyb_host_clock_advance(100);
    ASSERT_TRUE(heard(2));
    EXPECT_EQ(g_last_len.load(), 31u);
    EXPECT_EQ(g_heard.load(), 2) << "the third frame is 300 ms later on the clock";
    jyb_host_clock_advance(300);
    ASSERT_TRUE(heard(3));
    EXPECT_EQ(g_last_len.load(), 32u);
    std::remove(path.c_str());
}

}  // namespace
