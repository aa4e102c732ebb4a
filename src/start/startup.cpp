/*
 * Brings the device up: system, log and Wi-Fi are opened first, then every row of a constant table
 * is turned into a task and configured. Each task body repeats the same cycle for good, sleeping
 * one period and then making one pass through its modules. The work therefore runs in short polled
 * steps, and a module that blocks holds up whatever shares its task.
 */
#include "start/startup.h"

#include "cloud/net_link.h"
#include "core/error.h"
#include "core/log.h"
#include "core/os.h"
#include "hal/wifi.h"
#include "jyb/board.h"
#include "logger.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "serial/com_input.h"

extern "C" const T_ThreadParams s_MyThreadTbl[THREAD_TBL_ROWS] = {
    {OPP_Manager_Config, TaskCode_Manager, "Mgr", 1, 2048},
    {TaskConfig_Transfer, TaskCode_Transfer, "Transfer", 1, 2048},
    {OPP_DSCtrl_Config, TaskCode_DSCtrl, "DsCtrl", 1, 2048},
};

namespace jyb {

// A null function stops the walk with an error, though tasks of earlier rows exist by then. A
// failed creation is only logged and does not change the result.
int thread_config(const T_ThreadParams *tbl, size_t rows) {
    for (size_t i = 0; i < rows; ++i) {
        const T_ThreadParams &row = tbl[i];
        if (row.pfTaskCode == nullptr || row.pfTaskConfig == nullptr) return fail(JYB_EINVAL);
        if (HAL_OS_CreatTask(row.pfTaskCode, row.pName, row.usStackDepth, row.Priotiry, nullptr) != 0) {
            log_printf("\n\r%s xTaskCreate failed\r\n", "Thread_Config");
            continue;  // no configuration for a task that does not exist
        }
        row.pfTaskConfig();
    }
    return ok();
}

}  // namespace jyb

extern "C" int Thread_Config(void) { return jyb::thread_config(s_MyThreadTbl, THREAD_TBL_ROWS); }

extern "C" void QYS_SrvStart(void) {
    HAL_SYS_Open();
    LOG_Open();
    HAL_Wifi_Open();
    if (Thread_Config() == 0) return;
    jyb::log_printf("\n\r[fault]QYS_SrvStart start fail\r\n");
    // Reached only when a table row lacks a function; the caller never gets control back.
    for (;;) {
    }
}

extern "C" int TaskConfig_Transfer(void) {
    OPP_COM_Config();
    OPP_NET_Config();
    return jyb::ok();
}

extern "C" void TaskCode_Manager(void *) {
    for (;;) {
        vTaskDelay(jyb::kTaskPeriodMs);
        OPP_Manager_Loop();
    }
}

extern "C" void TaskCode_Transfer(void *) {
    for (;;) {
        vTaskDelay(jyb::kTaskPeriodMs);
        OPP_COM_Loop();
        OPP_NET_Loop();
    }
}

extern "C" void TaskCode_DSCtrl(void *) {
    for (;;) {
        vTaskDelay(jyb::kTaskPeriodMs);
        OPP_DSCtrl_Loop();
    }
}
