// The manager's state machine and the application's API.
#include <cstring>
#include <string>

#include "core/error.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "jyb/jyb.h"
#include "routing/manager.h"
#include "routing_fixture.h"
#include "storage/db.h"
#include "storage/store.h"

namespace routing_test {
namespace {

// The callbacks are plain functions with no context argument, so what they see is kept in
// file-level variables. These outlive a test, which is why SetUp clears them. Each received buffer
// is copied, so a test can compare it after the call has returned.
std::vector<Bytes> g_received;
void on_receive(uint8_t *buf, uint16_t len) { g_received.emplace_back(buf, buf + len); }
int g_broadcasts = 0;
void on_broadcast() { g_broadcasts++; }

class ManagerTest : public RoutingTest {
protected:
    void SetUp() override {
        RoutingTest::SetUp();
        g_received.clear();
        g_broadcasts = 0;
    }
    // "Transfer" has nothing to do for injected frames; "DsCtrl" makes one pass.
    void pass() { OPP_DSCtrl_Loop(); }
};

// Configuring the manager drops callbacks set earlier, so an application has to register after
// OPP_Manager_Config. The same request is made twice: once with the early registrations, when
// nothing is recorded, and once after registering again.
TEST_F(ManagerTest, CallbacksRegisteredBeforeConfigurationAreCleared) {
    OPP_RegisterRecvCallback(reinterpret_cast<void *>(on_receive));
    OPP_Manager_RegisterBroadcastCallback(reinterpret_cast<void *>(on_broadcast));
    ASSERT_EQ(OPP_Manager_Config(), 0);
    EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_Idle) << "a fresh device is not bound";
    OPP_Connection_Config(0);
    pass();
    EXPECT_TRUE(g_received.empty());
    OPP_Manager_Loop();
    EXPECT_EQ(g_broadcasts, 0);

    // Only this second answer is recorded. Code 0x65 is 101, the answer to request 100, and result
    // 0 means that the request was accepted.
    OPP_RegisterRecvCallback(reinterpret_cast<void *>(on_receive));
    OPP_Connection_Config(0);
    pass();
    ASSERT_EQ(g_received.size(), 1u);
    auto f = parse_frames(g_received[0]);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 0x65);
    EXPECT_EQ(f[0].result, 0);
    EXPECT_EQ(net_config().size(), 2u) << "both requests started configuration";
}

// OPP_Write only queues a request; the answer appears when a routing pass handles it. Query 0x62
// is answered by 0x63, with the stored status as its single data byte.
TEST_F(ManagerTest, WrittenStatusQueryIsAnsweredOnTheUartAndTheCallback) {
    OPP_RegisterRecvCallback(reinterpret_cast<void *>(on_receive));
    DB_Set_WifiStatus(0x20);
    OPP_Write(0x62, 0, nullptr, 0);
    EXPECT_EQ(count(ctrl_->pCommDsIn), 1u);
    // Reading leaves the record at the head of the queue, so the pass below still finds it and
    // answers it.
    P_DSParam rec = DS_Read(&ctrl_->pCommDsIn);
    EXPECT_EQ(rec->From, FROM_MODULE);
    EXPECT_EQ(rec->To, TO_UNKOWN);
    pass();
    Bytes uart = uart_written();
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0], uart) << "the callback gets exactly what the MCU gets";
    auto f = parse_frames(uart);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, 0x63);
    EXPECT_EQ(f[0].data, Bytes{0x20});
}

TEST_F(ManagerTest, WriteCarriesDataAndFailsCleanly) {
    uint8_t data[] = {7, 8, 9};
    OPP_Write(0x07D6, 2, data, 3);
    P_DSParam rec = DS_Read(&ctrl_->pCommDsIn);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(Bytes(rec->pBuffer, rec->pBuffer + rec->BufferLen), frame(0x07D6, 2, {7, 8, 9}));
    // Reading did not remove the record. It is deleted by hand so that the zero counts below speak
    // for the failing calls alone.
    DS_DeleteFirstPos(&ctrl_->pCommDsIn);

    // Makes an allocation inside OPP_Write fail. The function returns no status here, so the log
    // and the empty queue are the evidence.
    jyb_host_heap_fail_nth(1, 1);
    jyb_host::console_capture_begin();
    OPP_Write(0x62, 0, nullptr, 0);
    std::string log = jyb_host::console_capture_end();
    EXPECT_NE(log.find("[malloc] Error at line"), std::string::npos);
    EXPECT_NE(log.find("in func OPP_Write!!!"), std::string::npos);
    EXPECT_EQ(count(ctrl_->pCommDsIn), 0u);

    // Two kinds of bad length: a negative one, and a positive one with no data to go with it.
    OPP_Write(0x62, 0, nullptr, -1);
    OPP_Write(0x62, 0, nullptr, 4);
    EXPECT_EQ(count(ctrl_->pCommDsIn), 0u) << "bad lengths queue nothing";
}

// Each row gives a target state and the exact calls expected on the way there. Setting the current
// state again calls nothing, and going from service back to network setup calls only the setup
// entry function, with no exit call for service.
TEST_F(ManagerTest, StateChangesCallTheEntryAndExitFunctionsOnce) {
    ASSERT_EQ(OPP_Manager_Config(), 0);
    struct Step { T_ManagerFsm to; std::vector<std::string> calls; } steps[] = {
        {FSM_MGR_Connection, {"OPP_Connection_Init"}},
        {FSM_MGR_Connection, {}},
        {FSM_MGR_SvrActive, {"OPP_Connection_DeInit", "OPP_ServiceActive_Init"}},
        {FSM_MGR_SvrActive, {}},
        {FSM_MGR_Connection, {"OPP_Connection_Init"}},
    };
    // The rows depend on their order, because each starts in the state that the previous one left.
    // The recorder is cleared per row so that earlier calls do not count.
    for (const Step &s : steps) {
        jyb_fake::clear();
        EXPECT_EQ(OPP_Manager_SetState(s.to), 0);
        EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, s.to);
        EXPECT_EQ(entry_calls(), s.calls) << "to " << s.to;
    }
}

TEST_F(ManagerTest, EachPassRunsTheStateLoopThenTheStoreAndBroadcast) {
    ASSERT_EQ(OPP_Manager_Config(), 0);
    OPP_Manager_RegisterBroadcastCallback(reinterpret_cast<void *>(on_broadcast));
    // Both state loops now answer -5, so the 0 returned in the idle state shows that neither
    // result was used.
    set_loop_result(-5);
    EXPECT_EQ(OPP_Manager_Loop(), 0) << "idle runs no state loop";
    EXPECT_TRUE(entry_calls().empty());
    OPP_Manager_SetState(FSM_MGR_Connection);
    // Entering the state has itself recorded an init call; clearing leaves only what the pass
    // does.
    jyb_fake::clear();
    EXPECT_EQ(OPP_Manager_Loop(), -5);
    EXPECT_EQ(jyb_fake::names({"connection_run_requests", "OPP_Connection_Loop"}),
              (std::vector<std::string>{"connection_run_requests", "OPP_Connection_Loop"}))
        << "configuration requests are carried out before the step";
    OPP_Manager_SetState(FSM_MGR_SvrActive);
    jyb_fake::clear();
    EXPECT_EQ(OPP_Manager_Loop(), -5);
    EXPECT_EQ(entry_calls(), std::vector<std::string>{"OPP_ServiceActive_Loop"});
    // One broadcast for each of the three passes so far: idle, network setup and service. A state
    // loop that returns -5 does not stop the broadcast.
    EXPECT_EQ(g_broadcasts, 3);
    // The store runs on every pass: a requested save reaches flash on the next one.
    DB_Set_LoginPort(4321);
    OPP_Store_Save();
    // The baseline is taken after the save was requested, so a higher count can only come from the
    // pass that follows.
    uint64_t before = jyb_host_flash_stats().programs;
    OPP_Manager_Loop();
    EXPECT_GT(jyb_host_flash_stats().programs, before);
}

TEST_F(ManagerTest, BoundDeviceEntersNetworkSetupAtConfiguration) {
    // A bound record in flash: the manager starts in network setup.
    DB_Set_BindFlag(1);
    OPP_Store_Save();
    // The save is only a request until the store loop runs. It has to run before the database is
    // reset, or the flag would not be in flash to be loaded again.
    OPP_Store_Loop();
    jyb::db_reset();
    jyb_fake::clear();
    ASSERT_EQ(OPP_Manager_Config(), 0);
    EXPECT_EQ(DB_Get_BindFlag(), 1);
    EXPECT_EQ(OPP_Manager_GetGandle()->Fsm, FSM_MGR_Connection);
}

TEST_F(ManagerTest, TheApplicationsClockIsBroughtUpToDateBeforeItIsRead) {
    jyb_fake::set_result("get_timestamp", 1700000123);
    EXPECT_EQ(OPP_GetTimestamp(), 1700000123u);
    // The order matters: reading the clock before advancing it would return a stale time.
    EXPECT_EQ(jyb_fake::names({"timestamp_increase", "get_timestamp"}),
              (std::vector<std::string>{"timestamp_increase", "get_timestamp"}));
}

// The accepted lengths are 34 for the device ID, 32 for the PIN and 16 for the KXUP value.
TEST_F(ManagerTest, ConfigurationCallsSetWhatIsValid) {
    const std::string id(34, 'I'), pin(32, 'N'), kxup(16, 'X');
    OPP_BaseInfoConfig(id.c_str(), pin.c_str(), kxup.c_str());
    EXPECT_EQ(DB_Get_DeviceID(), id);
    EXPECT_EQ(DB_Get_PINCode(), pin);
    EXPECT_EQ(DB_Get_KXUP(), kxup);
    // The ID is one character short and the KXUP value one too long, so both keep their earlier
    // contents. The null PIN is passed over.
    OPP_BaseInfoConfig(std::string(33, 'i').c_str(), nullptr, std::string(17, 'x').c_str());
    EXPECT_EQ(DB_Get_DeviceID(), id) << "wrong lengths are refused silently";
    EXPECT_EQ(DB_Get_KXUP(), kxup);

    OPP_ServerInfoConfig("127.0.0.1", 9100);
    EXPECT_STREQ(DB_Get_LoginHost(), "127.0.0.1");
    EXPECT_EQ(DB_Get_LoginPort(), 9100);
    OPP_ServerInfoConfig(nullptr, 1234);
    EXPECT_EQ(DB_Get_LoginPort(), 9100) << "a null host changes neither host nor port";

    // Setting the version changes the database at once, but flash is written only when the store
    // loop runs. The counter is therefore compared across both calls.
    uint64_t before = jyb_host_flash_stats().programs;
    OPP_ModualInfoConfig(nullptr, "1.2.3");
    EXPECT_STREQ(DB_Get_DeviceFwVer(), "1.2.3");
    OPP_Store_Loop();
    EXPECT_GT(jyb_host_flash_stats().programs, before) << "the version asks for a save";
    // A null version leaves the stored one as it was.
    OPP_ModualInfoConfig("model", nullptr);
    EXPECT_STREQ(DB_Get_DeviceFwVer(), "1.2.3");
}

}  // namespace
}  // namespace routing_test
