// Failures on the way to service: each is retried with the counts and waits
// the login machine promises, and none leaves memory or sockets behind.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "../hal/net_fixture.h"
#include "cloud/net_link.h"
#include "connection/auth.h"
#include "connection/internal/ntp.h"
#include "hal/wifi.h"
#include "host/kernel_ctl.h"
#include "host/net_ctl.h"
#include "host/wifi_ctl.h"
#include "plat/wifi_drv.h"
#include "login_fixture.h"
#include "routing/manager.h"
#include "storage/db.h"

namespace login_test {
namespace {

// Network time, login and link all take the pass that opens the step and the
// pass that acts: a wait of W ms between two attempts shows as W + 100 ms.
constexpr uint32_t kStepPasses = 100;

class LoginRetry : public LoginTest {
protected:
    // From stored credentials to the first login request sent.
    void reach_first_request() {
        reach_login_step();
        first_ = next_connection(login_, 1000);
        ASSERT_NE(first_, UINT32_MAX);
    }
    // The time of the pass that logs `text` next, or UINT32_MAX after max_ms.
    uint32_t when_logged(const std::string &text, uint32_t max_ms) {
        const int before = count(text);
        const uint32_t until = now() + max_ms;
        while (now() < until) {
            const uint32_t t = now();
            pass();
            if (count(text) > before) return t;
        }
        return UINT32_MAX;
    }
    // Takes the login request waiting at the server and leaves it unanswered.
    void ignore_login() {
        Request r;
        ASSERT_TRUE(login_.take_request(&r, std::string(kPin, 16), std::string(kPin + 16, 16)));
        EXPECT_EQ(r.code, 1002);
    }

    uint32_t first_ = 0;
};

TEST_F(LoginRetry, AFailedJoinIsLoggedAndTriedAgainOnEveryPass) {
    jyb_host_wifi_fail_join(RTW_INVALID_KEY, 2);
    OPP_Manager_SetState(FSM_MGR_Connection);
    pass();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(pass(), -1);
        EXPECT_EQ(DB_Get_systemState(), SYS_STATE_ROUTER_LINK);
        EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_ROUTER_JOINED, 0);
    }
    EXPECT_EQ(count("[OPP AUTH] Connect router failed!!!\r\n"), 2);
    EXPECT_EQ(count("DB_Get_systemState()=0\r\n"), 1);
    EXPECT_EQ(count("DB_Get_systemState()=2\r\n"), 1) << "the state before the second try";
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_ROUTER_JOINED, WIFI_STATUS_ROUTER_JOINED);
    EXPECT_EQ(jyb_host_wifi_state().connects, 3u);
}

TEST_F(LoginRetry, WithoutTheTimeThereIsNoLoginAndEveryPassReportsIt) {
    OPP_Manager_SetState(FSM_MGR_Connection);
    pass();
    pass();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pass(), -1);  // open, send, two reads, send, read
    EXPECT_EQ(count("FSM_Auth_SynTime :ntp failed!\r\n"), 6);
    EXPECT_EQ(count("get NTP time failed \r\n"), 6);
    EXPECT_FALSE(login_.connection_waiting());
    ASSERT_TRUE(ntp_answer());
    EXPECT_EQ(pass(), 0);
    EXPECT_NE(next_connection(login_, 1000), UINT32_MAX);
}

TEST_F(LoginRetry, RefusedOrUnansweredLoginsBackOffSixtySecondsThreeTimesThenTenMinutes) {
    reach_first_request();
    ASSERT_TRUE(login_answer(5));
    EXPECT_EQ(count("[Connection_SetAuthResult] Login failed!\r\n"), 1);

    // A refusal is not retried at once: the request times out after 10 s first.
    EXPECT_EQ(when_logged("Login timeout...\r\n", 20000), first_ + 10000);
    uint32_t last = first_;
    for (uint32_t backoff : {60000u, 60000u, 60000u, 600000u, 600000u}) {
        SCOPED_TRACE(backoff);
        const uint32_t at = next_connection(login_, 700000, 1000);
        ASSERT_NE(at, UINT32_MAX);
        // Stepped a second at a time here: within a second of the promised time.
        EXPECT_GE(at, last + 10000 + backoff);
        EXPECT_LE(at, last + 10000 + backoff + 3000);
        EXPECT_FALSE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN);
        ignore_login();
        last = at;
    }

    // A login that succeeds resets the count: the next back-off is short again.
    ASSERT_NE(next_connection(login_, 700000, 1000), UINT32_MAX);
    ASSERT_TRUE(login_answer(0));
    pass();
    ASSERT_NE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
    Connection_Auth_SetState(FSM_Auth_Login);  // as after a lost link
    pass();
    const uint32_t start = now() - 50;  // the pass that began the back-off
    EXPECT_EQ(next_connection(login_, 700000), start + 60000 + 50);
}

TEST_F(LoginRetry, AServerIntervalReplacesBothBackOffsAndZeroRestoresThem) {
    Connection_SetAuthInterval(5000);
    reach_first_request();
    ignore_login();
    uint32_t at = next_connection(login_, 700000);
    EXPECT_EQ(at, first_ + 10000 + 5000 + kStepPasses);
    ignore_login();
    for (int i = 0; i < 4; ++i) {  // well past three: still the server's interval
        const uint32_t next = next_connection(login_, 700000);
        EXPECT_EQ(next, at + 10000 + 5000 + kStepPasses);
        ignore_login();
        at = next;
    }
    Connection_SetAuthInterval(0);
    // Back to the built-in back-off, from its first step: the server's interval used none.
    const uint32_t next = next_connection(login_, 700000);
    EXPECT_EQ(next, at + 10000 + 60000 + kStepPasses);
}

TEST_F(LoginRetry, AnAnswerThatComesWhenNoRequestIsOutstandingDoesNotLogIn) {
    reach_first_request();
    ignore_login();
    ASSERT_NE(when_logged("Login timeout...\r\n", 20000), UINT32_MAX);
    pass();  // back-off begins
    Connection_SetAuthResult(1003, 0, nullptr);  // late, for the request given up
    run_for(30000, 1000);
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
    EXPECT_EQ(Connection_Get_AuthSocketState(), 0);
    // The next request is really sent, and only its own answer counts.
    ASSERT_NE(next_connection(login_, 60000), UINT32_MAX);
    pass();
    EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
    ASSERT_TRUE(login_answer(0));
    pass();
    EXPECT_NE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
}

TEST_F(LoginRetry, AnUnreachableLoginServerIsTriedSilentlyOnEveryPass) {
    DB_Set_LoginPort(nettest::free_port());
    reach_login_step();
    pass();  // login: at once
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(), 0);
    EXPECT_EQ(Connection_Get_AuthSocketState(), 0);
    EXPECT_EQ(Connection_IsFirstLogin(), 1) << "no request has gone out";
    DB_Set_LoginPort(login_.port());
    EXPECT_NE(next_connection(login_, 100), UINT32_MAX);
}

TEST_F(LoginRetry, OnlyTheLoginAndLinkResultsCountAndEachIsLogged) {
    reach_first_request();
    ignore_login();
    struct Case {
        int32_t code;
        uint32_t result;
        const char *line;
    } cases[] = {
        {1005, 0, "[Connection_SetAuthResult] Link success!\r\n"},  // not what the login waits for
        {1005, 4, "[Connection_SetAuthResult] Link failed!\r\n"},
        {1001, 0, "[OPP 9.1 L1] CMD error\r\n"},
        {2007, 0, "[OPP 9.1 L1] CMD error\r\n"},
        {1003, 6, "[Connection_SetAuthResult] Login failed!\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const int before = count(c.line);
        EXPECT_EQ(Connection_SetAuthResult(c.code, c.result, nullptr), 0);
        EXPECT_EQ(count(c.line), before + 1);
        pass();
        EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
        EXPECT_EQ(Connection_Get_AuthSocketState(), 1);
    }
    EXPECT_EQ(Connection_SetAuthResult(1003, 0, nullptr), 0);
    EXPECT_EQ(count("[Connection_SetAuthResult] Login success\r\n"), 1);
    pass();
    EXPECT_NE(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
}

// Every allocation of the pass that sends a request fails in turn: the module
// gets there all the same, through its retries, and gives every byte back.
TEST_F(LoginRetry, AllocationFailuresWhileSendingTheRequestsEndInServiceAllTheSame) {
    ASSERT_EQ(HAL_WIFI_ConnectedRouter(const_cast<char *>(kSsid), const_cast<char *>(kPassword)), 0);
    DB_Set_BindFlag(1);  // joined and bound: each round starts at the login
    const std::string key(kPin, 16), iv(kPin + 16, 16);
    for (bool link : {false, true}) {
        int hits = 0;
        for (unsigned nth = 1; nth < 100; ++nth) {
            SCOPED_TRACE(testing::Message() << (link ? "link" : "login") << " request, allocation " << nth);
            OPP_Manager_SetState(FSM_MGR_Idle);
            jyb::connection_auth_reset();
            OPP_Manager_SetState(FSM_MGR_Connection);
            pass();  // router: joined already
            pass();  // login: at once
            if (link) {
                pass();
                ASSERT_TRUE(login_answer(0));
                pass();
            }
            const uint64_t failures = jyb_host_heap_stats().failures;
            jyb_host_heap_fail_nth(nth, 1);
            pass();
            jyb_host_heap_fail_nth(0, 0);
            const bool hit = jyb_host_heap_stats().failures > failures;
            // Whatever reached the servers on that pass is dropped unread.
            while (login_.connection_waiting()) login_.drop_connection();
            while (link_.connection_waiting()) link_.drop_connection();
            if (!hit) {
                OPP_NET_ClientClose();
                break;
            }
            ++hits;
            // The next login: at once when the socket could not be opened,
            // else after the request's (or the link's) time-out and the back-off.
            ASSERT_NE(next_connection(login_, 10000 + 60000 + 5000, 500), UINT32_MAX);
            // A link the module retried meanwhile belongs to the session given up.
            while (link_.connection_waiting()) link_.drop_connection();
            ASSERT_TRUE(login_answer(0));
            pass();
            ASSERT_NE(next_connection(link_, 1000), UINT32_MAX);
            ASSERT_TRUE(link_answer(0));
            pass();
            ASSERT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_SvrActive);
            OPP_NET_ClientClose();
        }
        EXPECT_GE(hits, 3) << (link ? "link" : "login");
    }
}

struct LinkCase {
    const char *name;
    bool reachable;  // the link server the login named listens
    int answer;      // -1 none, else the link answer's result
};

class LinkRetry : public LoginRetry, public ::testing::WithParamInterface<LinkCase> {};

// Without a link answer within 10 s of the request (or, when the link server
// cannot be reached, 10 s of the login) the session is given up: a new login
// follows after the back-off, instead of waiting for ever.
TEST_P(LinkRetry, NoLinkWithinTenSecondsLeadsToANewLoginAfterTheBackOff) {
    const LinkCase &c = GetParam();
    if (!c.reachable) link_port_ = nettest::free_port();
    reach_link_step();
    const uint32_t logged_in = now() - 50;  // the pass that saw the login succeed
    const uint32_t start = c.reachable ? now() : logged_in;  // the request's pass, or the login's
    pass();
    if (c.reachable) {
        EXPECT_EQ(Connection_Get_AuthSocketState(), 2);
        if (c.answer >= 0) {
            ASSERT_TRUE(link_answer(static_cast<uint32_t>(c.answer)));
            EXPECT_EQ(count("[Connection_SetAuthResult] Link failed!\r\n"), 1);
        } else {
            Request r;
            ASSERT_TRUE(link_.take_request(&r, kNewKey, kNewKey));  // and left unanswered
        }
    } else {
        EXPECT_EQ(count("Open SvrSocket Failed!!!\r\n"), 1);
    }
    const uint32_t out = when_logged("Link timeout...\r\n", 20000);
    EXPECT_EQ(out, start + 10000);
    if (c.reachable) {
        EXPECT_GT(count("Wait Link Ack....!!!"), 150) << "logged on each pass of the wait";
    } else {
        EXPECT_GT(count("Open SvrSocket Failed!!!\r\n"), 150) << "tried on each pass";
    }
    EXPECT_EQ(DB_Get_WifiStatus() & (WIFI_STATUS_LOGGED_IN | WIFI_STATUS_LINK_UP), 0);
    EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_Connection);
    EXPECT_EQ(DB_Get_BindFlag(), 0);

    const uint32_t again = next_connection(login_, 120000);
    EXPECT_EQ(again, out + 50 + 60000 + 50);
    link_port_ = 0;
    ASSERT_TRUE(login_answer(0));
    pass();
    pass();
    ASSERT_TRUE(link_answer(0));
    pass();
    EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_SvrActive);
}

// The link server takes 9.5 s to accept the connection: the answer still has
// its 10 s from the request, and without one the session ends 10 s after it.
class SlowLinkConnect : public LoginRetry {
protected:
    void run(bool answered) {
        reach_link_step();
        jyb_host_net_next_connect_takes(9500);
        const uint32_t before = now();
        pass();  // the link opens and the request goes
        EXPECT_GE(now() - before, 9500u) << "the link's connect took the time";
        const uint32_t sent = before + 9500;
        EXPECT_EQ(Connection_Get_AuthSocketState(), 2);
        Request r;
        ASSERT_TRUE(link_.take_request(&r, kNewKey, kNewKey));
        if (answered) {
            while (now() < sent + 9000) pass();
            link_.send(server_frame(1005, server_inner(r.sequence, "\"result\":0"), kNewKey, kNewKey));
            ASSERT_TRUE(deliver_answer());
            pass();
            EXPECT_EQ(count("Link timeout...\r\n"), 0);
            EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_SvrActive);
            EXPECT_EQ(DB_Get_BindFlag(), 1);
        } else {
            EXPECT_EQ(when_logged("Link timeout...\r\n", 20000), sent + 10000);
            EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_LOGGED_IN, 0);
        }
    }
};

TEST_F(SlowLinkConnect, AnswerNineSecondsAfterTheRequestIsTaken) { run(true); }
TEST_F(SlowLinkConnect, NoAnswerEndsTheSessionTenSecondsAfterTheRequest) { run(false); }

INSTANTIATE_TEST_SUITE_P(, LinkRetry,
                         ::testing::Values(LinkCase{"NoAnswer", true, -1}, LinkCase{"Refused", true, 7},
                                           LinkCase{"Unreachable", false, -1}),
                         [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace login_test
