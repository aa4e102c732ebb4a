// Start-up: the task table and the task bodies.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*pThreadConfigFunc)(void);
typedef void (*pThreadFunc)(void *);

typedef struct {
    pThreadConfigFunc pfTaskConfig; /* called once, right after the task was created */
    pThreadFunc pfTaskCode;         /* the task's body; never returns */
    const char *pName;
    uint32_t Priotiry;
    uint16_t usStackDepth; /* in stack words */
} T_ThreadParams, *P_ThreadParams;

#define THREAD_TBL_ROWS 3
extern const T_ThreadParams s_MyThreadTbl[THREAD_TBL_ROWS];

void QYS_SrvStart(void);
int Thread_Config(void);
int TaskConfig_Transfer(void);
void TaskCode_Manager(void *arg);
void TaskCode_Transfer(void *arg);
void TaskCode_DSCtrl(void *arg);

#ifdef __cplusplus
}
#endif

namespace jyb {
// Creates the tasks of `tbl` and runs each row's configuration function.
int thread_config(const T_ThreadParams *tbl, size_t rows);
// Period of every task loop: sleep, then one pass.
inline constexpr uint32_t kTaskPeriodMs = 50;
}  // namespace jyb
