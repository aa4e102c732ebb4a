// The host radio's own controls that the adaptation does not reach: scenario
// files and promiscuous frames per channel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal/wifi.h"
#include "host/wifi_ctl.h"
#include "host_fixture.h"

namespace {

// Each test starts with an empty temporary scenario file and a reset radio. The radio is reset
// again before the base teardown, so no network or promiscuous setting reaches the next test.
class HostRadio : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        jyb_host_wifi_reset();
        // mkstemp replaces the X's in place, so the template must be a writable array. Only the
        // name is kept, and write() reopens the file by path.
        char tmpl[] = "/tmp/jyb-air-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override {
        std::remove(path_.c_str());
        jyb_host_wifi_reset();
        HostTest::TearDown();
    }
    // Mode "w" truncates, so each call replaces the previous scenario. The loop over bad texts
    // relies on that.
    void write(const std::string &text) {
        FILE *f = std::fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string path_;
};

TEST_F(HostRadio, ScenarioFileFillsTheAir) {
    write("# two networks\n"
          "ap Office 0a:00:00:00:00:07 3 office-key-1 7 -50\n"
          "\n"
          "ap Guest 0a:00:00:00:00:02 0 - 2 -80\n");
    // The result counts networks: the comment line and the blank line are skipped, which leaves 2.
    ASSERT_EQ(jyb_host_wifi_load_scenario(path_.c_str()), 2);
    char office[] = "Office", key[] = "office-key-1", guest[] = "Guest";
    ASSERT_EQ(HAL_WIFI_ConnectedRouter(office, key), 0);
    EXPECT_EQ(jyb_host_wifi_state().join_scan_channel, 7);
    // The signal comes back as a small level, not the number in the file: -50 reads as 6, and -80
    // below as 2.
    EXPECT_EQ(HAL_WIFI_GetRssi(), 6);
    ASSERT_EQ(HAL_WIFI_ConnectedRouter(guest, nullptr), 0);
    EXPECT_EQ(HAL_WIFI_GetRssi(), 2);
}

TEST_F(HostRadio, BadScenarioAddsNothing) {
    const char *bad[] = {
        "ap Office 0a:00:00:00:00:07 3 key 7\n",              // a field missing
        "ap Office 0a:00:00:00:00 3 key 7 -50\n",             // short BSSID
        "ap Office 0a:00:00:00:00:07 3 key 15 -50\n",         // no such channel
        "ap Ok 0a:00:00:00:00:01 0 - 1 -50\nstation x\n",     // unknown kind after a good line
    };
    for (const char *text : bad) {
        write(text);
        EXPECT_EQ(jyb_host_wifi_load_scenario(path_.c_str()), -1) << text;
        char ok[] = "Ok";
        // Only the last text defines Ok, on a valid line. Failing to join it shows that a later
        // bad line discards the earlier good ones too.
        EXPECT_NE(HAL_WIFI_ConnectedRouter(ok, nullptr), 0) << text;
    }
    EXPECT_EQ(jyb_host_wifi_load_scenario("/nonexistent/air"), -1);
}

std::vector<std::pair<unsigned, int8_t>> g_frames;

// The callback has no user pointer, so it records into a global that the test must clear first.
void on_frame(unsigned char *, unsigned int len, void *info) {
    g_frames.emplace_back(len, static_cast<ieee80211_frame_info_t *>(info)->rssi);
}

TEST_F(HostRadio, PromiscuousFramesReachTheCallbackOnTheirChannelOnly) {
    g_frames.clear();
    const uint8_t frame[24] = {0x08, 0x02};
    EXPECT_EQ(jyb_host_wifi_inject_frame(1, frame, sizeof frame, -40), 0);  // reception off
    wifi_enter_promisc_mode();
    ASSERT_EQ(wifi_set_promisc(RTW_PROMISC_ENABLE_2, on_frame, 1), 0);
    ASSERT_EQ(wifi_set_channel(6), 0);
    EXPECT_EQ(jyb_host_wifi_inject_frame(1, frame, sizeof frame, -40), 0);
    // The result is 1 when the frame was delivered and 0 when it was not. This frame alone carries
    // -41, so the final check can tell which one arrived.
    EXPECT_EQ(jyb_host_wifi_inject_frame(6, frame, sizeof frame, -41), 1);
    int ch = 0;
    EXPECT_EQ(wifi_get_channel(&ch), 0);
    EXPECT_EQ(ch, 6);
    EXPECT_EQ(wifi_set_channel(15), -1);
    ASSERT_EQ(wifi_set_promisc(RTW_PROMISC_DISABLE, nullptr, 0), 0);
    EXPECT_EQ(jyb_host_wifi_inject_frame(6, frame, sizeof frame, -40), 0);
    ASSERT_EQ(g_frames.size(), 1u);
    EXPECT_EQ(g_frames[0].first, sizeof frame);
    EXPECT_EQ(g_frames[0].second, -41);
}

}  // namespace
