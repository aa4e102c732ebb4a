// The SmartConfig step on the simulated radio, driven by the manager as the
// firmware runs it: the MCU's provisioning request, promiscuous reception,
// channel hopping until the phone's frames lock a sender, the credentials
// stored and handed over to the login machine, which joins the router.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/net_link.h"
#include "connection/ap_config.h"
#include "connection/auth.h"
#include "connection/connection.h"
#include "connection/internal/kelvarn_sc.h"
#include "connection/internal/smart_config.h"
#include "host/board_ctl.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host/uart_ctl.h"
#include "host/wifi_ctl.h"
#include "host_fixture.h"
#include "plat/wifi_drv.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "sc_frames.h"
#include "serial/com_input.h"
#include "storage/db.h"
#include "uart.h"

// Frames that reach the radio just before the channel changes (armed by a test).
std::vector<sc_test::Bytes> g_before_hop;

// The list is swapped out before anything is sent, so the frames go on the air once, at the first
// channel change after arming. An empty g_before_hop afterwards tells the test that a hop has
// taken place.
void air_before_hop(int) {
    std::vector<sc_test::Bytes> frames;
    frames.swap(g_before_hop);
    for (const sc_test::Bytes &f : frames) jyb_host_wifi_air_frame(f.data(), f.size(), -50);
}

namespace {

using namespace sc_test;

constexpr int kRouterChannel = 6;

// Runs the real manager against simulated flash, UART, radio and clock. Time moves only when a
// test calls pass(), so channel hops and timeouts fall at repeatable moments.
class Step : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(jyb_host_flash_open_temp(), 0);
        jyb_host_uart_use_memory();
        ASSERT_EQ(OPP_DSCtrl_Config(), 0);
        ASSERT_EQ(OPP_COM_Config(), 0);
        jyb_host_ap_t ap{};
        // Name, password and BSSID match the defaults of Send and kRouter. The decoded credentials
        // can therefore be used to join this access point; changing one side alone breaks the
        // login part of the tests.
        ap.ssid = "HomeNet-10";
        std::memcpy(ap.bssid, kRouter.data(), 6);
        ap.security = 3;
        ap.password = "pw-4711-xy";
        ap.channel = kRouterChannel;
        ap.rssi = -50;
        ASSERT_EQ(jyb_host_wifi_add_ap(&ap), 0);
        jyb_host::console_capture_begin();
    }
    void TearDown() override {
        // Collects what is left and starts a new capture, which the next line closes, so capture
        // is off before the base fixture tears down.
        console();
        jyb_host::console_capture_end();
        HostTest::TearDown();
    }
    // One manager pass, then the board's timers, then the clock moves on.
    void pass(uint32_t ms = 50) {
        // The timers are polled on both sides of the clock step: first for those already due after
        // the manager ran, then for those that fall due within the ms just added. Without the
        // second poll a hop would show up one pass late.
        OPP_Manager_Loop();
        jyb_host_gtimer_poll();
        jyb_host_clock_advance(ms);
        jyb_host_gtimer_poll();
    }
    int channel() { return jyb_host_wifi_state().channel; }
    std::string console() {
        // Capturing ends and restarts at each call while the text is added to console_. A test can
        // thus call this several times and still search everything printed since SetUp.
        console_ += jyb_host::console_capture_end();
        jyb_host::console_capture_begin();
        return console_;
    }
    // The phone's frames on the air, one every 2 ms, a manager pass every 50 ms;
    // the channels the radio listened on, pass by pass.
    std::vector<int> air(const std::vector<Bytes> &frames) {
        std::vector<int> channels;
        for (size_t i = 0; i < frames.size(); ++i) {
            jyb_host_wifi_air_frame(frames[i].data(), frames[i].size(), -50);
            // 25 frames at 2 ms make the 50 ms of one pass. The channel is noted before the pass,
            // so the entry is the one these 25 frames were sent on; a last group of fewer than 25
            // frames gets neither an entry nor a pass.
            if (i % 25 == 24) {
                channels.push_back(channel());
                pass();
            }
        }
        return channels;
    }
    // Two passes are needed: after the first the decoder exists, and only after the second is the
    // radio listening and hopping. Frames aired between them would be too early.
    void request_provisioning() {
        Connection_Config(TYPE_SC_AP);  // as the MCU's 0x64 does
        pass();                         // reset, SmartConfig step: decoder
        pass();                         // promiscuous reception, channel 1, hopping
    }
    std::string console_;
};

TEST_F(Step, EveryShapeOfBothEncodingsThroughTheAirToTheLogin) {
    // The login machine goes on to network time and keeps its sockets (the
    // common reset gives them back); the decoder's memory is checked below too.
    for (bool multicast : {true, false})
        for (bool qos : {false, true})
            for (bool protect : {false, true}) {
                SCOPED_TRACE(testing::Message() << "multicast " << multicast << " qos " << qos << " protected " << protect);
                // An older name is stored first, so finding HomeNet-10 later proves that this
                // round wrote it and not the round before.
                DB_Set_RouterSSID(reinterpret_cast<uint8_t *>(const_cast<char *>("Old")), 3);
                request_provisioning();
                ASSERT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_ENABLE_2);
                EXPECT_EQ(channel(), 1);
                EXPECT_EQ(jyb::smart_config_hopping(), 1);
                EXPECT_EQ(DB_Get_systemState(), SYS_STATE_NETCFG);

                Send s;
                s.multicast = multicast;
                s.qos = qos;
                s.protect = protect;
                // The router's frames are delivered on its own channel alone, so the rounds sent
                // while the step hops from 1 to 5 are lost. The repetitions must outlast those
                // hops and still leave enough for a complete decode on channel 6.
                s.rounds = 150;
                const std::vector<int> heard = air(frames(s));

                // Hopped 1, 2, ... up to the router's channel, then stayed there.
                ASSERT_FALSE(heard.empty());
                // Splits the list at the first pass on channel 6: all entries before it must be
                // lower, all from there on must be 6. A hop after the lock would put another
                // number into the second part.
                const auto at_router = std::find(heard.begin(), heard.end(), kRouterChannel);
                ASSERT_NE(at_router, heard.end());
                for (auto it = heard.begin(); it != at_router; ++it) EXPECT_LT(*it, kRouterChannel);
                EXPECT_TRUE(std::all_of(at_router, heard.end(), [](int c) { return c == kRouterChannel; }));
                EXPECT_EQ(jyb::smart_config_hopping(), 0);

                EXPECT_STREQ(DB_Get_RouterSSID(), "HomeNet-10");
                EXPECT_STREQ(DB_Get_RouterPWD(), "pw-4711-xy");
                EXPECT_EQ(jyb::sc_decoder_state(), nullptr) << "released by the callback";
                EXPECT_GE(Connection_Get_BindStatus(), BIND_STATUS_COMPLETE);
                // The credentials are stored while frames are still arriving, but joining is the
                // login machine's work and takes further manager passes. Four are enough to go
                // from COMPLETE or later to SUCCESS.
                for (int i = 0; i < 4; ++i) pass();
                EXPECT_EQ(Connection_Get_BindStatus(), BIND_STATUS_SUCCESS);
                EXPECT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_DISABLE);
                EXPECT_EQ(jyb_host_gtimer_state(TIMER2).running, 0) << "no provisioning timeout after the hand-over";
                const jyb_host_wifi_state_t w = jyb_host_wifi_state();
                EXPECT_TRUE(w.joined) << "the login machine joined the router";
                EXPECT_STREQ(w.ssid, "HomeNet-10");
                // The password pw-4711-xy has 10 characters, so a cut or padded copy would show
                // here.
                EXPECT_EQ(w.join_password_len, 10);
                // Puts the manager back to idle so that the next of the eight combinations starts
                // from a fresh request instead of a running login.
                OPP_Manager_SetState(FSM_MGR_Idle);
            }
    const std::string text = console();
    EXPECT_NE(text.find("FSM_SmartConfig_Init OK\r\n"), std::string::npos);
    EXPECT_NE(text.find("####kelvarn_sc_getResult:ret = 0\r\n"), std::string::npos);
    EXPECT_NE(text.find("[SC_STATUS_COMPLETE]ssid=HomeNet-10,pwd="), std::string::npos);
    EXPECT_EQ(text.find("pw-4711-xy"), std::string::npos) << "the password never reaches the console";
}

TEST_F(Step, TimeoutStopsHoppingAndReleasesTheDecoder) {
    // Taken before the request, so the comparison at the end covers the decoder and whatever else
    // the step allocated on its way to the timeout.
    const size_t heap = jyb_host_heap_stats().bytes_in_use;
    Connection_Config(TYPE_SC);
    pass();
    pass();
    ASSERT_NE(jyb::sc_decoder_state(), nullptr);
    // Half a start pattern on the router's channel: nothing locks.
    Send s;
    std::vector<Bytes> partial = frames(s);
    // Two frames are one short of the three that suffice for a lock in
    // LockDuringAHopKeepsTheLockedChannel, so hopping goes on although the sender is heard again
    // and again.
    partial.resize(2);
    std::vector<int> seen;
    // 1200 passes of 50 ms are 60 s of simulated time. The loop ends early once the decoder is
    // released, which is how the timeout shows itself here.
    for (int i = 0; i < 1200; ++i) {  // a minute of passes
        for (const Bytes &f : partial) jyb_host_wifi_air_frame(f.data(), f.size(), -50);
        if (i < 30) seen.push_back(channel());
        pass();
        if (jyb::sc_decoder_state() == nullptr) break;
    }
    // Every channel 1 to 13 in turn, then 1 again.
    std::vector<int> order;
    // Several passes go by on one channel, so runs are folded: 1, 1, 1, 2, 2 becomes 1, 2.
    for (int c : seen)
        if (order.empty() || order.back() != c) order.push_back(c);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 8), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    pass();
    EXPECT_NE(console().find("SC NetConfig timeout\r\n"), std::string::npos);
    EXPECT_EQ(jyb::smart_config_hopping(), 0);
    EXPECT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_DISABLE);
    EXPECT_EQ(jyb::sc_decoder_state(), nullptr);
    EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap);
    // Twenty more passes are one second of simulated time, in which a hop timer left running would
    // have moved the channel.
    const int ch = channel();
    for (int i = 0; i < 20; ++i) pass();
    EXPECT_EQ(channel(), ch) << "no more hopping";
}

TEST_F(Step, HoppingWrapsFrom13To1) {
    request_provisioning();
    std::vector<int> order{channel()};
    for (int i = 0; i < 60; ++i) {
        pass();
        if (order.back() != channel()) order.push_back(channel());
    }
    ASSERT_GE(order.size(), 14u);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 15),
              (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 2}));
}

TEST_F(Step, LockDuringAHopKeepsTheLockedChannel) {
    request_provisioning();
    // The bound of 40 passes, 2 s, keeps a step that has stopped hopping from hanging the test;
    // the assertion below then reports it.
    for (int i = 0; i < 40 && channel() != kRouterChannel; ++i) pass();
    ASSERT_EQ(channel(), kRouterChannel);
    // The phone's start frames are heard while the step is changing channel.
    Send s;
    std::vector<Bytes> start = frames(s);
    start.resize(3);
    // The frames are armed while the radio is on channel 6 and go out from inside the next channel
    // change. The lock thus happens after the step has decided to leave, and the step has to undo
    // its own move.
    g_before_hop = start;
    jyb_host_wifi_on_channel_change(air_before_hop);
    // Runs until a hop has taken the frames, at most eight passes.
    for (int i = 0; i < 8 && !g_before_hop.empty(); ++i) pass();
    ASSERT_TRUE(g_before_hop.empty());
    EXPECT_EQ(jyb::smart_config_hopping(), 0);
    EXPECT_EQ(jyb::sc_decoder_state()->multicast.state, SC_STEP_LOCKED);
    EXPECT_EQ(channel(), kRouterChannel) << "back on the channel the sender was locked on";
    for (int i = 0; i < 10; ++i) pass();
    EXPECT_EQ(channel(), kRouterChannel);
}

TEST_F(Step, NewRequestWhileListeningStartsAfresh) {
    request_provisioning();
    Send s;
    std::vector<Bytes> start = frames(s);
    start.resize(3);
    // The channel is set by hand instead of waiting for the hops; the three start frames then lock
    // without a manager pass in between.
    wifi_set_channel(kRouterChannel);
    for (const Bytes &f : start) jyb_host_wifi_air_frame(f.data(), f.size(), -50);
    ASSERT_EQ(jyb::sc_decoder_state()->multicast.state, SC_STEP_LOCKED);
    Connection_Config(TYPE_SC_AP);
    // The first pass after the new request clears the lock, the second turns reception and hopping
    // on again. The state is checked between the two, before a frame could change it.
    pass();
    EXPECT_EQ(jyb::sc_decoder_state()->multicast.state, SC_STEP_INIT) << "cleared";
    pass();
    EXPECT_EQ(jyb::smart_config_hopping(), 1);
    EXPECT_EQ(jyb_host_wifi_state().promisc, RTW_PROMISC_ENABLE_2);
    s.rounds = 2;
    wifi_set_channel(kRouterChannel);
    // No manager pass follows the frames, yet the name is in the database: decoding and storing
    // happen within the reception of the last frame needed.
    for (const Bytes &f : frames(s)) jyb_host_wifi_air_frame(f.data(), f.size(), -50);
    EXPECT_STREQ(DB_Get_RouterSSID(), "HomeNet-10");
}

TEST_F(Step, DecoderWithoutMemoryIsReportedAndRetried) {
    Connection_Config(TYPE_SC);
    // Armed after the request, so that the failure meets the first allocation of the coming pass.
    // It fails once, which lets the next pass succeed without a new request.
    jyb_host_heap_fail_nth(1, 1);
    pass();
    EXPECT_NE(console().find("Connection_SmartConfig_Loop(): malloc error1"), std::string::npos);
    EXPECT_EQ(jyb::sc_decoder_state(), nullptr);
    pass();
    EXPECT_NE(jyb::sc_decoder_state(), nullptr);
    EXPECT_NE(console().find("FSM_SmartConfig_Init OK\r\n"), std::string::npos);
}

TEST_F(Step, UnknownStepStateIsReported) {
    Connection_Config(TYPE_SC);
    pass();
    // Forces a value that is no real step, to reach the branch for unknown states.
    Connection_SC_SetState(FSM_SmartConfig_MAX);
    pass();
    EXPECT_NE(console().find("SmartConfig into failed!!!"), std::string::npos);
}

TEST_F(Step, FramesAfterTheResultFindNoDecoder) {
    request_provisioning();
    Send s;
    s.rounds = 1;
    const std::vector<Bytes> f = frames(s);
    ASSERT_EQ(jyb_host_wifi_set_rssi("HomeNet-10", -40), 0);
    // Heard on every channel when sent to a BSSID the air does not know.
    Bytes elsewhere = f[0];
    // Frame control and duration take the first four bytes, so index 4 starts the receiver
    // address, which is the BSSID in a frame sent to the access point. Changing 0x0A to 0x0B makes
    // it an address the simulated air has no channel for.
    elsewhere[4] = 0x0B;
    int delivered = 0;
    for (int c = 1; c <= 13; ++c) {
        wifi_set_channel(c);
        delivered += jyb_host_wifi_air_frame(elsewhere.data(), elsewhere.size(), -50);
    }
    EXPECT_EQ(delivered, 13);
    wifi_set_channel(kRouterChannel);
    // One complete round on the right channel is enough for the result, and the decoder is
    // released during reception, before a manager pass runs.
    for (const Bytes &b : f) jyb_host_wifi_air_frame(b.data(), b.size(), -50);
    ASSERT_EQ(jyb::sc_decoder_state(), nullptr);
    Bytes again = f.back();
    // Called directly, as a late frame would reach the parser after the release. It has to report
    // the missing decoder rather than use its state.
    EXPECT_EQ(kelvarn_sc_parse(again.data(), static_cast<int32_t>(again.size()) + 4), SC_STATUS_NOTINIT);
    wifi_set_channel(1);
    EXPECT_EQ(jyb_host_wifi_air_frame(again.data(), again.size(), -50), 0) << "the router's frames only on its channel";
}

}  // namespace
