/*
 * Checks how the firmware's tasks are created from a table and set running. The loader goes
 * through the rows in order, creates the task and then calls the row's configuration function; a
 * failed creation skips that row, while a missing function ends the run with an error. Most of
 * this is tested with a small table of its own, whose functions note their order in a shared list
 * that each such test clears first. The last tests start the real table and use the simulated
 * scheduler and clock to count the delays each task has completed.
 */
#include "start/startup.h"

#include <string>
#include <vector>

#include "core/error.h"
#include "host/board_ctl.h"
#include "host/console_ctl.h"
#include "host_fixture.h"
#include "plat/kernel.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"

namespace {

class StartupTest : public jyb_test::HostTest {};

TEST_F(StartupTest, TaskTableHasTheThreeTasks) {
    struct Row { const char *name; pThreadConfigFunc config; pThreadFunc code; };
    const Row expected[] = {
        {"Mgr", OPP_Manager_Config, TaskCode_Manager},
        {"Transfer", TaskConfig_Transfer, TaskCode_Transfer},
        {"DsCtrl", OPP_DSCtrl_Config, TaskCode_DSCtrl},
    };
    // Compares row by row, so the order is part of the check: tasks are created and configured in
    // table order.
    for (int i = 0; i < THREAD_TBL_ROWS; ++i) {
        EXPECT_STREQ(s_MyThreadTbl[i].pName, expected[i].name);
        EXPECT_EQ(s_MyThreadTbl[i].pfTaskConfig, expected[i].config) << expected[i].name;
        EXPECT_EQ(s_MyThreadTbl[i].pfTaskCode, expected[i].code) << expected[i].name;
        EXPECT_EQ(s_MyThreadTbl[i].Priotiry, 1u);
        EXPECT_EQ(s_MyThreadTbl[i].usStackDepth, 2048);
    }
}

// A table of test tasks whose configuration functions record their order.
std::vector<int> g_configured;
int config0() { g_configured.push_back(0); return 0; }
int config1() { g_configured.push_back(1); return -5; }  // results are ignored
int config2() { g_configured.push_back(2); return 0; }
void parked_task(void *) {
    for (;;) vTaskDelay(1000);
}

// Priorities and stack depths differ from row to row, so a value taken from the wrong row or
// passed in the wrong place is noticed.
const T_ThreadParams kTestTable[] = {
    {config0, parked_task, "T0", 2, 512},
    {config1, parked_task, "T1", 3, 768},
    {config2, parked_task, "T2", 4, 1024},
};

TEST_F(StartupTest, CreatesEachTaskThenCallsItsConfiguration) {
    g_configured.clear();
    // The result is 0 although config1 returns -5, and T2 is still configured after it.
    EXPECT_EQ(jyb::thread_config(kTestTable, 3), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(g_configured, (std::vector<int>{0, 1, 2}));
    for (const T_ThreadParams &row : kTestTable) {
        jyb_task_info_t info = jyb_host_task_info(row.pName);
        EXPECT_TRUE(info.exists) << row.pName;
        EXPECT_EQ(info.priority, row.Priotiry);
        EXPECT_EQ(info.stack_depth, row.usStackDepth);
    }
}

TEST_F(StartupTest, FailedCreationSkipsOnlyThatRow) {
    g_configured.clear();
    // Only the creation of T1 fails. Its configuration must then be left out as well, which is why
    // the list is 0, 2, but the call still returns 0 and T2 follows as usual.
    jyb_host_fail_task_create("T1", 1);
    jyb_host::console_capture_begin();
    EXPECT_EQ(jyb::thread_config(kTestTable, 3), 0);
    EXPECT_EQ(jyb_host::console_capture_end(), "\n\rT1 xTaskCreate failed\r\n\n\rThread_Config xTaskCreate failed\r\n");
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(g_configured, (std::vector<int>{0, 2}));
    EXPECT_FALSE(jyb_host_task_info("T1").exists);
    EXPECT_EQ(jyb_host_task_count(), 2);
}

TEST_F(StartupTest, RowWithoutFunctionStopsTheTable) {
    g_configured.clear();
    const T_ThreadParams broken[] = {
        {config0, parked_task, "T0", 1, 512},
        {nullptr, parked_task, "T1", 1, 512},
        {config2, parked_task, "T2", 1, 512},
    };
    // The row without a configuration function stops the run at T1: T0 was already configured and
    // stays so, T2 is not reached. Unlike a failed creation this is returned as -22.
    EXPECT_EQ(jyb::thread_config(broken, 3), -22);
    EXPECT_EQ(jyb::last_error(), 22);
    EXPECT_EQ(g_configured, (std::vector<int>{0}));
    EXPECT_FALSE(jyb_host_task_info("T2").exists);

    // A missing task function is refused in the same way as a missing configuration function.
    const T_ThreadParams no_code[] = {{config0, nullptr, "T0", 1, 512}};
    EXPECT_EQ(jyb::thread_config(no_code, 1), -22);
}

class StartupThreads : public jyb_test::HostTest {};

TEST_F(StartupThreads, StartsTheThreeTasksWhichFirstPassAfter50Ms) {
    // Clears the board's counters, so that the one JTAG call counted below comes from this start.
    jyb_host_board_reset_state();
    QYS_SrvStart();
    EXPECT_EQ(jyb_host_board_state().jtag_off_calls, 1);
    EXPECT_EQ(jyb_host_task_count(), 3);
    const char *names[] = {"Mgr", "Transfer", "DsCtrl"};
    ASSERT_NE(OPP_DSCtrl_GetHandle()->pCommDsIn, nullptr) << "DsCtrl's configuration ran";

    // Starting the service creates the tasks; they run once the scheduler is started, so the 50 ms
    // are counted from here.
    jyb_host_scheduler_start();
    jyb_host_clock_advance(49);
    for (const char *n : names) EXPECT_EQ(jyb_host_task_info(n).delays_done, 0u) << n << " passed too early";
    jyb_host_clock_advance(1);
    for (const char *n : names) EXPECT_EQ(jyb_host_task_info(n).delays_done, 1u) << n;
    // 49 + 1 + 100 = 150 ms in all, which is three delays of 50 ms.
    jyb_host_clock_advance(100);
    for (const char *n : names) EXPECT_EQ(jyb_host_task_info(n).delays_done, 3u) << n << " runs every 50 ms";
}

TEST_F(StartupThreads, StartupGoesOnWithoutAFailedTask) {
    jyb_host_fail_task_create("Transfer", 1);
    jyb_host::console_capture_begin();
    QYS_SrvStart();  // returns normally
    std::string out = jyb_host::console_capture_end();
    EXPECT_NE(out.find("\n\rTransfer xTaskCreate failed\r\n"), std::string::npos);
    EXPECT_NE(out.find("\n\rThread_Config xTaskCreate failed\r\n"), std::string::npos);
    EXPECT_TRUE(jyb_host_task_info("Mgr").exists);
    EXPECT_TRUE(jyb_host_task_info("DsCtrl").exists);
    EXPECT_FALSE(jyb_host_task_info("Transfer").exists);
    // The two remaining tasks must also run, not just exist: one completed delay after 50 ms shows
    // it.
    jyb_host_scheduler_start();
    jyb_host_clock_advance(50);
    EXPECT_EQ(jyb_host_task_info("Mgr").delays_done, 1u);
    EXPECT_EQ(jyb_host_task_info("DsCtrl").delays_done, 1u);
}

}  // namespace
