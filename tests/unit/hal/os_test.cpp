/*
 * Checks the thin task, tick and semaphore layer over the host kernel, first from the test thread
 * alone and then with competing tasks and threads. Most tests move a manual clock by hand, so a
 * sleeping task wakes only when the test advances the tick; two switch to the real clock because
 * plain threads have to make progress. Semaphores are passed as the address of a variable: the
 * first take creates the object and stores it there, and give and clear then use the stored
 * handle. Failures are injected into the kernel before the call under test, and console output is
 * captured around it to compare the exact text.
 */
#include "core/os.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "host/console_ctl.h"
#include "host_fixture.h"
#include "logger.h"

namespace {

class OsLayerTest : public jyb_test::HostTest {};

// A FreeRTOS task function must not return, so it sleeps in an endless loop.
void idle_task(void *) {
    for (;;) vTaskDelay(1000);
}

TEST_F(OsLayerTest, CreatedTaskHasItsNameAndSettings) {
    TaskHandle_t h = nullptr;
    ASSERT_EQ(HAL_OS_CreatTask(idle_task, "Worker", 1024, 3, &h), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(HAL_OS_GetTaskName(h), "Worker");
    jyb_task_info_t info = jyb_host_task_info("Worker");
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.priority, 3u);
    EXPECT_EQ(info.stack_depth, 1024);
}

TEST_F(OsLayerTest, FailedCreationLogsAndSetsIndicatorToOne) {
    // Arms a single creation failure for this task name. The last check then confirms that no
    // half-made task is left under it.
    jyb_host_fail_task_create("Worker", 1);
    jyb_host::console_capture_begin();
    EXPECT_EQ(HAL_OS_CreatTask(idle_task, "Worker", 1024, 1, nullptr), -1);
    EXPECT_EQ(jyb_host::console_capture_end(), "\n\rWorker xTaskCreate failed\r\n");
    EXPECT_EQ(jyb::last_error(), 1);
    EXPECT_FALSE(jyb_host_task_info("Worker").exists);
}

TEST_F(OsLayerTest, TickWrapsOnlyAtTheTop) {
    // Starts two ticks below the wrap: one step gives 4294967295, the next gives 0, and five more
    // give 5. Code that compares ticks must therefore use unsigned differences.
    jyb_host_clock_set_tick(0xFFFFFFFEu);
    EXPECT_EQ(HAL_OS_GetSysTick(), 0xFFFFFFFEu);
    jyb_host_clock_advance(1);
    EXPECT_EQ(HAL_OS_GetSysTick(), 4294967295u);
    jyb_host_clock_advance(1);
    EXPECT_EQ(HAL_OS_GetSysTick(), 0u);
    jyb_host_clock_advance(5);
    EXPECT_EQ(HAL_OS_GetSysTick(), 5u);
}

TEST_F(OsLayerTest, SchedulerStateFollowsTheKernel) {
    EXPECT_EQ(HAL_OS_IsSchedulerStart(), 0);
    jyb_host_scheduler_start();
    EXPECT_EQ(HAL_OS_IsSchedulerStart(), 1);
    // A suspended scheduler is reported like one that was never started, so 0 does not mean that
    // startup is still ahead.
    jyb_host_scheduler_suspend(1);
    EXPECT_EQ(HAL_OS_IsSchedulerStart(), 0);
    jyb_host_scheduler_suspend(0);
    EXPECT_EQ(HAL_OS_IsSchedulerStart(), 1);
}

TEST_F(OsLayerTest, FirstTakeCreatesAndHoldsTheSemaphore) {
    void *sem = nullptr;
    HAL_OS_BlockSemaphoreTake(&sem);
    ASSERT_NE(sem, nullptr);
    // Held: a non-blocking take must fail until it is given back.
    EXPECT_NE(xQueueGenericReceive(sem, nullptr, 0, pdFALSE), pdTRUE);
    HAL_OS_BlockSemaphoreGive(sem);
    EXPECT_EQ(xQueueGenericReceive(sem, nullptr, 0, pdFALSE), pdTRUE);
    HAL_OS_BlockSemaphoreClear(sem);
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 0);
}

TEST_F(OsLayerTest, FailedCreationLeavesTheVariableEmptyForARetry) {
    void *sem = nullptr;
    // Only one creation fails, so the second take on the same variable succeeds. This works
    // because the failed take left the variable null, which makes the next one try to create
    // again.
    jyb_host_fail_queue_create(1);
    jyb_host::console_capture_begin();
    HAL_OS_BlockSemaphoreTake(&sem);
    EXPECT_EQ(jyb_host::console_capture_end(), "Create semaphore failed!\r\n");
    EXPECT_EQ(sem, nullptr);
    HAL_OS_BlockSemaphoreTake(&sem);
    ASSERT_NE(sem, nullptr);
    HAL_OS_BlockSemaphoreGive(sem);
    HAL_OS_BlockSemaphoreClear(sem);
}

TEST_F(OsLayerTest, ConsoleSemaphoreFailureIsPrintedWithoutTheGuard) {
    // The console semaphore is a global shared with the logger. It is emptied to force a new
    // creation and put back at the end; the checks between are EXPECTs, so a failure does not skip
    // the restore.
    void *saved = s_LogDbgSemaphore;
    s_LogDbgSemaphore = nullptr;
    jyb_host_scheduler_start();
    jyb_host_fail_queue_create(1);
    jyb_host::console_capture_begin();
    // The guard's own take fails to create the console semaphore: the message
    // must come out once, without recursing into the guard.
    jyb::log_printf("line\r\n");
    EXPECT_EQ(jyb_host::console_capture_end(), "Create semaphore failed!\r\nline\r\n");
    EXPECT_EQ(s_LogDbgSemaphore, nullptr);
    s_LogDbgSemaphore = saved;
}

TEST_F(OsLayerTest, StartupCodeCanSleepBeforeTheSchedulerRuns) {
    // Polling a held semaphore before the scheduler starts must not stall on a
    // tick that does not move yet (real clock; 3 polls of 1 ms).
    jyb_host_clock_set(JYB_CLOCK_REAL, 1.0, 0);
    void *sem = nullptr;
    HAL_OS_BlockSemaphoreTake(&sem);
    std::atomic<bool> taken{false};
    // The second thread blocks in its take because this thread already holds the semaphore. It
    // touches the flag only after the take returns.
    std::thread other([&] {
        HAL_OS_BlockSemaphoreTake(&sem);
        taken = true;
    });
    vTaskDelay(3);
    EXPECT_FALSE(taken.load());
    // Gives through the kernel call directly, which wakes the other thread's polling without the
    // sleep that the layer's own give adds.
    xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK);
    other.join();
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(xTaskGetTickCount(), 0u) << "the tick starts with the scheduler";
    HAL_OS_BlockSemaphoreClear(sem);
}

TEST_F(OsLayerTest, NullArgumentsAreIgnored) {
    HAL_OS_BlockSemaphoreTake(nullptr);
    HAL_OS_BlockSemaphoreGive(nullptr);
    HAL_OS_BlockSemaphoreClear(nullptr);
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 0);
}

// ---- with tasks -----------------------------------------------------------

class OsLayerThreads : public jyb_test::HostTest {};

void *g_shared_sem = nullptr;
std::atomic<int> g_taken{0};

// Counts while holding the semaphore, gives it back and deletes itself, since a task must not
// return. The handle is a global so that the test thread and the task lock the same variable.
void taker_task(void *) {
    HAL_OS_BlockSemaphoreTake(&g_shared_sem);
    g_taken++;
    HAL_OS_BlockSemaphoreGive(g_shared_sem);
    vTaskDelete(nullptr);
}

TEST_F(OsLayerThreads, SecondTakerPollsUntilTheHolderGives) {
    g_shared_sem = nullptr;
    g_taken = 0;
    HAL_OS_BlockSemaphoreTake(&g_shared_sem);  // the test thread holds it
    ASSERT_EQ(HAL_OS_CreatTask(taker_task, "Taker", 1024, 1, nullptr), 0);
    jyb_host_scheduler_start();
    jyb_host_clock_advance(25);  // 25 polls, one per tick
    EXPECT_EQ(g_taken.load(), 0);
    HAL_OS_BlockSemaphoreGive(g_shared_sem);  // gives, then sleeps one tick
    // Two ticks leave room for the taker's next poll and for the one-tick sleep inside its own
    // give. After that it deletes itself, hence a task count of 0.
    jyb_host_clock_advance(2);
    EXPECT_EQ(g_taken.load(), 1);
    EXPECT_EQ(jyb_host_task_count(), 0);
    HAL_OS_BlockSemaphoreClear(g_shared_sem);
}

TEST_F(OsLayerThreads, ConcurrentFirstTakesShareOneSemaphore) {
    // Many threads race to create the same lock; all must end up excluding each other.
    jyb_host_clock_set(JYB_CLOCK_REAL, 1.0, 0);
    jyb_host_scheduler_start();
    void *sem = nullptr;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    // Holds all threads at a spin until every one exists, so that their first takes really collide
    // on the null variable.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int n = 0; n < 5; ++n) {
                HAL_OS_BlockSemaphoreTake(&sem);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is inside the lock. The yield before the decrement widens the window for
                // such an overlap.
                if (inside.fetch_add(1) != 0) overlaps++;
                std::this_thread::yield();
                inside.fetch_sub(1);
                // The variable is a plain pointer that another thread may have filled in, so it is
                // read with an acquire load.
                HAL_OS_BlockSemaphoreGive(__atomic_load_n(&sem, __ATOMIC_ACQUIRE));
            }
        });
    }
    go = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 0);
    HAL_OS_BlockSemaphoreClear(sem);
}

std::atomic<int> g_printers_done{0};

// The counter goes up before vTaskDelete, which does not return for the calling task.
void print_lines(char letter) {
    std::string line(40, letter);
    for (int i = 0; i < 10; ++i) jyb::log_printf("%s\r\n", line.c_str());
    g_printers_done++;
    vTaskDelete(nullptr);
}
void printer_a(void *) { print_lines('A'); }
void printer_b(void *) { print_lines('B'); }

TEST_F(OsLayerThreads, ConsoleGuardKeepsLinesWhole) {
    g_printers_done = 0;
    ASSERT_EQ(HAL_OS_CreatTask(printer_a, "PrintA", 1024, 1, nullptr), 0);
    ASSERT_EQ(HAL_OS_CreatTask(printer_b, "PrintB", 1024, 1, nullptr), 0);
    jyb_host::console_capture_begin();
    jyb_host_scheduler_start();
    // Advances one tick at a time because waiting printers run only when the clock moves. The
    // limit of 200 ticks turns a deadlock into a failed check instead of a hang.
    for (int i = 0; i < 200 && g_printers_done < 2; ++i) jyb_host_clock_advance(1);
    std::string out = jyb_host::console_capture_end();
    ASSERT_EQ(g_printers_done.load(), 2);
    int lines_a = 0, lines_b = 0;
    size_t pos = 0;
    // Splits the output at each line end. A whole line is 40 equal letters plus two bytes, so a
    // correct run yields 20 lines in 840 bytes; any mixture matches neither letter and is
    // reported.
    while (pos < out.size()) {
        size_t end = out.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(pos, end - pos);
        if (line == std::string(40, 'A')) {
            lines_a++;
        } else if (line == std::string(40, 'B')) {
            lines_b++;
        } else {
            ADD_FAILURE() << "interleaved line: " << line;
        }
        pos = end + 2;
    }
    EXPECT_EQ(lines_a, 10);
    EXPECT_EQ(lines_b, 10);
}

}  // namespace
