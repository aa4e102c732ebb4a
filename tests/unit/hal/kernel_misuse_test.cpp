// The common fixture fails a test that misused the host kernel: each case
// plants one misuse and checks that the fixture's check reports it.
#include <gtest/gtest-spi.h>

#include "host_fixture.h"
#include "plat/kernel.h"

namespace {

class KernelMisuse : public jyb_test::HostTest {
protected:
    // The fixture's own check after the planted misuse: it must fail, and the
    // record is cleared so that the test itself ends clean.
    void expect_reported() {
        EXPECT_NONFATAL_FAILURE(jyb_test::expect_kernel_used_well(), "host kernel was misused");
        EXPECT_EQ(jyb_host_kernel_reset(), 0);
        EXPECT_EQ(jyb_host_kernel_misuse_count(), 0);
    }
};

QueueHandle_t binary_semaphore() { return xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE); }

TEST_F(KernelMisuse, WellUsedSemaphoreIsNotReported) {
    QueueHandle_t sem = binary_semaphore();
    ASSERT_NE(sem, nullptr);
    EXPECT_EQ(xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK), pdPASS);  // free
    EXPECT_EQ(xQueueGenericReceive(sem, nullptr, 0, pdFALSE), pdTRUE);        // taken
    EXPECT_EQ(xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK), pdPASS);  // given back
    vQueueDelete(sem);
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 0);
}

TEST_F(KernelMisuse, SemaphoreGivenWhileFreeFailsTheTest) {
    QueueHandle_t sem = binary_semaphore();
    ASSERT_NE(sem, nullptr);
    xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK);
    // A second give without a take: a lock released twice, or by a task that
    // never held it.
    EXPECT_EQ(xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK), errQUEUE_FULL);
    vQueueDelete(sem);
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 1);
    expect_reported();
}

QueueHandle_t g_waited = nullptr;

void waiter(void *) {
    xQueueGenericReceive(g_waited, nullptr, portMAX_DELAY, pdFALSE);
    for (;;) vTaskDelay(1000);
}

TEST_F(KernelMisuse, QueueDeletedUnderAWaitingTaskFailsTheTest) {
    g_waited = xQueueGenericCreate(1, 4, 0);
    ASSERT_NE(g_waited, nullptr);
    ASSERT_EQ(xTaskGenericCreate(waiter, "Waiter", 256, nullptr, 1, nullptr, nullptr, nullptr), pdPASS);
    jyb_host_scheduler_start();
    ASSERT_EQ(jyb_host_wait_idle(5000), 1);
    vQueueDelete(g_waited);
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 1);
    expect_reported();  // the reset also ends the waiter and frees the queue
    g_waited = nullptr;
}

}  // namespace
