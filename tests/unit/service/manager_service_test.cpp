// The service as the manager runs it: entered with the manager's service
// state, left when the link is given up, and fed by the session's answers
// from another task.
#include <atomic>
#include <thread>

#include "cloud/session.h"
#include "routing/manager.h"
#include "routing/msg_codes.h"
#include "service/service_active.h"
#include "service_fixture.h"

namespace service_test {
namespace {

using Times = std::vector<uint32_t>;

class ManagerService : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        loop_ = OPP_Manager_Loop;
    }
    void TearDown() override {
        OPP_Manager_SetState(FSM_MGR_Idle);
        ServiceTest::TearDown();
    }
};

TEST_F(ManagerService, RunsInTheServiceStateUntilTheLinkIsGivenUpAndStartsOverOnReturn) {
    OPP_Manager_SetState(FSM_MGR_Idle);
    ASSERT_EQ(OPP_Manager_SetState(FSM_MGR_SvrActive), 0);
    EXPECT_EQ(pass(), -1) << "the manager passes the service loop's result on (nothing announced)";
    run_until(200000);
    EXPECT_EQ(times_of("1000"), (Times{0, 30000, 60000, 90000, 120000}));
    EXPECT_EQ(times_of("reconnect 4"), Times{130000});
    EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_Connection);

    // Back in service after a new login: announced again, counting from zero.
    ASSERT_EQ(OPP_Manager_SetState(FSM_MGR_SvrActive), 0);
    pass();
    run_until(330000);
    EXPECT_EQ(times_of("4010"), (Times{0, 200000}));
    EXPECT_EQ(times_of("reconnect 4"), (Times{130000, 330000}));
}

TEST_F(ManagerService, AnswersFromTheSessionKeepTheLink) {
    // The session hands the cloud's answers on as the receiving task gets them.
    ASSERT_EQ(OPP_Manager_SetState(FSM_MGR_SvrActive), 0);
    pass();
    run_until(300000, 1000, [this] {
        if (just_sent(MSG_HEARTBEAT)) server_command_ack(MSG_HEARTBEAT_ACK, 0, nullptr);
    });
    set_heartBeat(45);
    run_until(400000, 1000, [this] {
        if (just_sent(MSG_HEARTBEAT)) server_command_ack(MSG_HEARTBEAT_ACK, 0, nullptr);
    });
    EXPECT_TRUE(times_of("reconnect 4").empty());
    EXPECT_EQ(times_of("1000").size(), 11u + 2u);  // every 30 s to 300 s, then 345 s and 390 s
    EXPECT_EQ(times_of("1000").back(), 390000u);
}

class ServiceThreads : public ServiceTest {};

// Answers and period changes arrive from the data-stream task while the manager
// task counts: nothing is lost or torn (also run under the thread sanitizer).
TEST_F(ServiceThreads, AnswersFromAnotherTask) {
    enter();
    std::atomic<bool> stop{false};
    std::atomic<unsigned> rounds{0};
    std::thread dsctrl([&] {
        while (!stop.load()) {
            OPP_ServiceActive_SvrResult(MSG_HEARTBEAT_ACK, 0, nullptr);
            OPP_ServiceActive_SetHeartbeat(40);
            rounds.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // At least one round of the other task between two passes of this one.
    run_until(400000, 1000, [&] {
        const unsigned seen = rounds.load();
        while (rounds.load() == seen) std::this_thread::yield();
    });
    stop = true;
    dsctrl.join();
    EXPECT_TRUE(times_of("reconnect 4").empty());
    EXPECT_EQ(times_of("1000").back(), 400000u) << "every 40 s";
}

}  // namespace
}  // namespace service_test
