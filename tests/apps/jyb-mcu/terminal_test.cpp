// jyb-mcu on a real terminal (a pty): typed commands reach the line as frames,
// frames from the line are shown decoded, noise is counted and skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "device_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
// Bounds every wait; a passing run never comes near it.
constexpr auto kPatience = std::chrono::seconds(20);

// Binding with port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed again so that the program under test can listen there.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

// Runs the program as a child and plays both of its partners: the user through the pty in term_,
// and the module through the TCP connection in line_.
class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = free_port();
        const std::string p = std::to_string(port_);
        // The child gets the pty as its standard input, output and error; the parent keeps the
        // other end in term_.
        pid_ = forkpty(&term_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execl(JYB_MCU_EXE, JYB_MCU_EXE, "--listen", p.c_str(), "--profile", JYB_SAMPLE_PROFILE,
                  static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit leaves at once, so the forked copy of the test
            // runner does not go on to run tests or exit handlers.
            _exit(127);
        }
        // The program has to be listening before the connect below, or the connection would be
        // refused.
        ASSERT_TRUE(screen_shows("waiting for the module"));
        line_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(line_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Waiting here means the program has taken up the connection before a test types or sends
        // anything.
        ASSERT_TRUE(screen_shows("line up"));
    }
    void TearDown() override {
        if (line_ >= 0) close(line_);
        // A return of 0 means the child is still running, so it is killed and then reaped. The
        // checks on -1 let this work after a SetUp that stopped halfway.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (term_ >= 0) close(term_);
    }

    void type(const std::string &keys) { ASSERT_EQ(write(term_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads the terminal until `text` has appeared after the last match.
    bool screen_shows(const std::string &text) {
        const auto until = Clock::now() + kPatience;
        for (;;) {
            // The search runs over all text kept so far from seen_ on, so a text split between two
            // reads is still found.
            const auto at = screen_.find(text, seen_);
            if (at != std::string::npos) {
                // Moving past the match makes successive calls follow the order on the screen: one
                // piece of output cannot satisfy two waits, and anything before a match can no
                // longer be found.
                seen_ = at + text.size();
                return true;
            }
            // The wait is worked out again on each turn, so many small reads cannot stretch the
            // total beyond kPatience.
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (left <= 0) return false;
            pollfd p{term_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[512];
            const ssize_t n = read(term_, buf, sizeof buf);
            // Once the child has gone and its side of the pty is closed, the read fails and the
            // wait ends early.
            if (n <= 0) return false;
            screen_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The next frame jyb-mcu writes to the line.
    std::optional<jyb_peer::DeviceFrame> next_frame() {
        const auto until = Clock::now() + kPatience;
        // One read can bring several frames. The extra ones stay in pending_ for later calls, and
        // the line is read only when none are left.
        while (pending_.empty()) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (left <= 0) return std::nullopt;
            pollfd p{line_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = read(line_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            reader_.feed(buf, static_cast<std::size_t>(n), pending_);
        }
        auto f = pending_.front();
        pending_.erase(pending_.begin());
        return f;
    }

    void send_line(const jyb_peer::Bytes &b) { ASSERT_EQ(write(line_, b.data(), b.size()), ssize_t(b.size())); }

    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int term_ = -1, line_ = -1;
    std::string screen_;
    std::size_t seen_ = 0;
    // Kept for the whole test, so a frame split between reads is completed by the next one and the
    // counters add up over all input.
    jyb_peer::FrameReader reader_;
    std::vector<jyb_peer::DeviceFrame> pending_;
};

}  // namespace

TEST_F(Terminal, TypedCommandsBecomeFramesAndFramesAreShownByName) {
    ASSERT_TRUE(screen_shows("mcu> "));
    type("set watts 1500\n");
    auto f = next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 2006);
    // 1500 is 05 DC. The report also carries power and mode, which are still zero.
    EXPECT_EQ(f->data, (jyb_peer::Bytes{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x01, 0x02, 0x05, 0xDC, 0x03, 0x02,
                                        0x01, 0x00}));
    EXPECT_TRUE(screen_shows("watts=1500"));

    // Noise and a frame with a broken CRC, then a control: only the control counts.
    jyb_peer::Bytes bad = jyb_peer::encode_frame(2005, 0, {0x00, 0x00, 0x01, 0x00, 0x01, 0x01}).value();
    // Inverting the last byte spoils the CRC while the length and content stay valid, so the CRC
    // check alone has to reject the frame.
    bad[bad.size() - 1] ^= 0xFF;
    // 13 37 is plain noise, while 5A 00 opens a frame whose length is finished by the 01 of the
    // next write.
    send_line({0x13, 0x37, 0x5A, 0x00});
    send_line({0x01});  // a length of 1 is no frame
    send_line(bad);
    send_line(jyb_peer::encode_frame(2005, 0, {0x00, 0x00, 0x01, 0x00, 0x01, 0x01}).value());
    f = next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 2004);
    EXPECT_EQ(f->result, 0);
    EXPECT_TRUE(screen_shows("<- 2005 control result 0: serial 0: power=true"));
    // The control turned power on, so a report follows its answer. Had the broken copy been
    // accepted too, a second 2004 would turn up where the reply to status is awaited below.
    f = next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 2006);

    type("status\n");
    f = next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 0x62);
    EXPECT_TRUE(screen_shows("1 bad CRC, 1 bad length"));
    // 0x78 has four bits set, and the screen shows one name for each.
    send_line(jyb_peer::encode_frame(0x63, 0, {0x78}).value());
    EXPECT_TRUE(screen_shows("0x78 (profile,logged-in,router,link)"));

    type("bogus\n");
    EXPECT_TRUE(screen_shows("unknown command bogus"));
    type("quit\n");
    // Stays -1 if the child never exits, which WIFEXITED rejects. The loop below waits for a text
    // that is not expected, so that the terminal keeps being drained while the program shuts down.
    int status = -1;
    const auto until = Clock::now() + kPatience;
    while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < until) screen_shows("\x01never");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child is already reaped, so TearDown must not wait for or kill this pid again.
    pid_ = -1;
}

TEST_F(Terminal, NoiseCommandsDisturbTheLineWithoutAGoodFrameLost) {
    ASSERT_TRUE(screen_shows("mcu> "));
    // Each kind of noise, then a status query: the only frames on the line are
    // the split one and the query; the rest is noise, a bad CRC and bad lengths.
    type("noise garbage 300\nnoise badcrc\nnoise badlen\nnoise split\nstatus\n");
    ASSERT_TRUE(screen_shows("noise split: 5 bytes sent"));
    // The split frame and the status query have the same code. TCP keeps the order, so when the
    // second one arrives all the noise before it has gone through reader_ and the counters below
    // are complete.
    for (int i = 0; i < 2; ++i) {
        auto f = next_frame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->code, 0x62);
    }
    EXPECT_EQ(reader_.frames(), 2u);
    EXPECT_EQ(reader_.bad_crc(), 1u);
    EXPECT_EQ(reader_.bad_length(), 2u);
    // A lower bound: the 300 garbage bytes must be in it, and other skipped bytes may add to them.
    EXPECT_GE(reader_.noise_bytes(), 300u);
    type("noise garbage 0\n");
    EXPECT_TRUE(screen_shows("usage: noise garbage N"));
    type("cut 1\n");
    EXPECT_TRUE(screen_shows("usage: cut SECONDS")) << "a TCP line is not cut";
}
