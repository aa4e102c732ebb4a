// The progress broadcast to the app, the credentials entry and the results
// handed over by the cloud side.
#include <cjson/cJSON.h>
#include <errno.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud_ref.h"
#include "connection/auth.h"
#include "host/kernel_ctl.h"
#include "host/net_ctl.h"
#include "login_fixture.h"
#include "routing/manager.h"
#include "storage/db.h"

namespace login_test {
namespace {

using jyb_test::Json;

// Starts in the login state, one of those that produce a message, so silence in a test comes from
// timing or an injected failure and not from the state. The callback registered by the open call
// is what each manager pass then runs.
class Broadcast : public LoginTest {
protected:
    void SetUp() override {
        LoginTest::SetUp();
        DB_Set_systemState(SYS_STATE_LOGIN);
        ASSERT_EQ(Auth_LocalBroadcast_Open(), 0);
    }
    // The callback pointer in the manager's handle doubles as the sign that the broadcast is
    // active.
    bool registered() { return OPP_Manager_GetGandle()->BroadcastFunc == &NetCfgResultBroadcast; }
    // One manager pass (the callback runs at its end) and what the app got.
    std::vector<std::string> step() {
        pass();
        return broadcasts();
    }
    // Calls until the next message goes out (at most 40 calls); its text.
    std::string next_message() {
        // Messages are 38 passes apart, so 40 calls cover a full interval from any point in it. An
        // empty string means that none came.
        for (int i = 0; i < 40; ++i) {
            std::vector<std::string> got = step();
            if (!got.empty()) return got.front();
        }
        return {};
    }
};

// Pass 1 opens the socket and messages follow on passes 2, 40, 78 and so on, the sixtieth on 2 +
// 38 * 59 = 2244. Only every second tick sends, so the 120th tick on pass 2263 is silent and pass
// 2264 closes.
TEST_F(Broadcast, SixtyMessagesEveryThirtyEightPassesThenTheSocketClosesAndTheCallbackGoes) {
    EXPECT_TRUE(step().empty()) << "the first pass only opens the socket";
    EXPECT_EQ(count("Netconfig broadcast opened.\r\n"), 1);
    std::vector<int> at;
    std::vector<std::string> texts;
    // Starts at 1 because the opening pass was already made by the step() above.
    int passes = 1;
    // The limit of 3000 lies well above the expected 2264 passes and ends the loop if the callback
    // is not removed.
    while (registered() && passes < 3000) {
        ++passes;
        for (const std::string &m : step()) {
            at.push_back(passes);
            texts.push_back(m);
        }
    }
    // Asserted rather than expected, as the loop below describes exactly these sixty messages.
    ASSERT_EQ(at.size(), 60u);
    for (size_t i = 0; i < at.size(); ++i) {
        EXPECT_EQ(at[i], 2 + 38 * static_cast<int>(i)) << i;
        Json m(texts[i]);
        ASSERT_NE(m.p, nullptr) << texts[i];
        EXPECT_EQ(cJSON_GetNumberValue(m["sequence"]), static_cast<double>(i));
    }
    // 120 ticks 19 passes apart from pass 2, then one pass that closes.
    EXPECT_EQ(passes, 2 + 19 * 119 + 1);
    EXPECT_EQ(count("Netconfig broadcast closed."), 1);
    EXPECT_EQ(count("Netconfig broadcast...\r\n"), 60);
    EXPECT_TRUE(step().empty());
}

// Checks the full text of each message, including the order of its members. The login state is
// repeated at the end: seven messages went out before the two silent states, so it must carry
// sequence 7.
TEST_F(Broadcast, StepAndResultFollowTheSystemStateAndNothingIsSentBeforeTheJoin) {
    struct Case {
        sys_state_e state;
        int step, result;  // step -1: no message
    } cases[] = {
        {SYS_STATE_ROUTER_LINK, 1, 0}, {SYS_STATE_TIME_ASYN, 1, 0}, {SYS_STATE_LOGIN, 2, 2},
        {SYS_STATE_LOGIN_FAULT, 2, 1}, {SYS_STATE_LINK, 3, 2},      {SYS_STATE_LINK_FAULT, 3, 1},
        {SYS_STATE_NORMAL, 5, 0},      {SYS_STATE_IDLE, -1, 0},     {SYS_STATE_NETCFG, -1, 0},
        {SYS_STATE_LOGIN, 2, 2},
    };
    step();  // open
    int seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        DB_Set_systemState(c.state);
        // Two ticks hold one message: 38 passes.
        std::vector<std::string> got;
        // A silent state uses up all 38 passes, exactly one message interval, so the next case
        // begins on a message tick without further alignment.
        for (int i = 0; i < 38 && got.empty(); ++i) got = step();
        if (c.step < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        const std::string expected = "{\"step\":" + std::to_string(c.step) + ",\"result\":" + std::to_string(c.result) +
                                     ",\"sequence\":" + std::to_string(seq++) + ",\"deviceId\":\"" + kDevId +
                                     "\",\"MAC\":\"02:4A:59:42:00:01\"}";
        EXPECT_EQ(got[0], expected) << "a skipped message uses no sequence number";
        // Align with the next message tick.
        for (int i = 0; i < 37; ++i) ASSERT_TRUE(step().empty());
    }
}

TEST_F(Broadcast, ASocketThatCannotBeOpenedIsTriedAgainOnTheNextPass) {
    // Makes the next two socket calls fail, so the first two passes open nothing and the third
    // succeeds. The callback must stay registered meanwhile, or there would be no further try.
    jyb_host_net_fail("lwip_socket", EMFILE, 2);
    EXPECT_TRUE(step().empty());
    EXPECT_TRUE(step().empty());
    EXPECT_EQ(count("Netconfig broadcast opened."), 0);
    EXPECT_TRUE(registered());
    EXPECT_TRUE(step().empty());
    EXPECT_EQ(count("Netconfig broadcast opened."), 1);
    Json first(next_message());
    EXPECT_EQ(cJSON_GetNumberValue(first["sequence"]), 0);
}

// Calls the callback directly instead of through a manager pass, so that the allocation numbers
// count only what the callback itself requests.
TEST_F(Broadcast, AMessageWithoutMemoryIsSkippedAndTheNextCarriesItsSequence) {
    NetCfgResultBroadcast();  // open
    for (unsigned nth : {1u, 2u}) {  // the builder's record, then its buffer
        SCOPED_TRACE(nth);
        const uint64_t failures = jyb_host_heap_stats().failures;
        jyb_host_heap_fail_nth(nth, 1);
        NetCfgResultBroadcast();  // a message tick
        // Disarmed at once, so that the checks and the silent calls that follow allocate normally.
        jyb_host_heap_fail_nth(0, 0);
        EXPECT_EQ(jyb_host_heap_stats().failures, failures + 1);
        EXPECT_TRUE(broadcasts().empty());
        // With the failed tick before them, these 37 calls complete an interval, so the next call
        // is a message tick again. Counting the opening as call 1, the failures fall on calls 2
        // and 40 and the message on call 78 still has sequence 0.
        for (int i = 0; i < 37; ++i) NetCfgResultBroadcast();
    }
    NetCfgResultBroadcast();
    std::vector<std::string> got = broadcasts();
    ASSERT_EQ(got.size(), 1u);
    Json m(got[0]);
    EXPECT_EQ(cJSON_GetNumberValue(m["sequence"]), 0);
    EXPECT_EQ(count("[malloc] Error"), 2);
}

// Two messages go out first, so the counter has moved past zero and the restart has something to
// set back.
TEST_F(Broadcast, ANewStartClosesTheBroadcastAndCountsFromZeroAgain) {
    ASSERT_FALSE(next_message().empty());
    ASSERT_FALSE(next_message().empty());
    Connection_Auth_Init();
    EXPECT_FALSE(registered());
    EXPECT_EQ(count("Netconfig broadcast closed by others."), 1);
    EXPECT_TRUE(step().empty());

    Auth_LocalBroadcast_Open();
    Json m(next_message());
    ASSERT_NE(m.p, nullptr);
    EXPECT_EQ(cJSON_GetNumberValue(m["sequence"]), 0);
    EXPECT_EQ(count("\"sequence\":0"), 2) << "the first message after each start is shown";
}

// The rows build on each other: each one expects the values left by those before it, so they
// cannot be reordered or removed singly. Name and password are judged separately, up to 31 and 63
// characters, and the call returns 0 even when it stores neither.
TEST_F(LoginTest, RouterCredentialsAreStoredOnlyWithinTheirBounds) {
    const std::string s31(31, 's'), s32(32, 'S'), p63(63, 'p'), p64(64, 'P');
    struct Case {
        const char *ssid;
        int ssid_len;
        const char *pwd;
        int pwd_len;
        std::string want_ssid, want_pwd;
    } cases[] = {
        {"Cafe", 4, "latte-pass", 10, "Cafe", "latte-pass"},
        {s31.c_str(), 31, p63.c_str(), 63, s31, p63},
        {s32.c_str(), 32, p64.c_str(), 64, s31, p63},  // one byte too long: both kept
        {"X", 1, "", 0, "X", p63},                     // an empty password keeps the stored one
        {nullptr, 3, nullptr, 3, "X", p63},
        {"Lab", 0, "pw", -1, "X", p63},
        {"Lab", 3, "Y", 1, "Lab", "Y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want_ssid);
        EXPECT_EQ(Connection_Set_RouterInfo(const_cast<char *>(c.ssid), c.ssid_len, const_cast<char *>(c.pwd),
                                            c.pwd_len),
                  0);
        EXPECT_EQ(std::string(DB_Get_RouterSSID()), c.want_ssid);
        EXPECT_EQ(std::string(DB_Get_RouterPWD()), c.want_pwd);
    }
}

}  // namespace
}  // namespace login_test
