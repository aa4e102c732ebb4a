// The host kernel stops a task that allocates, frees, prints or blocks inside
// a critical section: on the module that section masks interrupts, and such a
// call hangs or corrupts the kernel there.
#include <gtest/gtest.h>

#include <functional>

#include "host/kernel_ctl.h"
#include "host_fixture.h"
#include "plat/console.h"
#include "plat/kernel.h"

namespace {

class CriticalSectionDeathTest : public jyb_test::HostTest {
protected:
    void SetUp() override {
        // The threadsafe style runs the test program anew for each death test instead of going on
        // from a plain fork, which matters when the process has other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        HostTest::SetUp();
    }
    void TearDown() override {
        // ChecksCanBeTurnedOff switches the checks off, so they are put back for whichever test
        // comes next.
        jyb_host_critical_checks(1);
        HostTest::TearDown();
    }
};

struct Forbidden {
    const char *name;
    std::function<void()> call;
    // Matched as a regular expression against what the dying child process writes to stderr.
    const char *message;
};

TEST_F(CriticalSectionDeathTest, ForbiddenCallsAbortWithTheirName) {
    // Only provides a non-null address. It is neither a heap block nor a queue, so the check has
    // to stop the call before the pointer is used. Being static, it can be named in lambdas that
    // capture nothing.
    static uint8_t block_byte;
    const Forbidden cases[] = {
        {"malloc", [] { vPortFree(pvPortMalloc(8)); }, "pvPortMalloc inside a critical section"},
        {"free", [] { vPortFree(&block_byte + 0); }, "vPortFree inside a critical section"},
        {"print", [] { rtl_printf("x\r\n"); }, "a console print inside a critical section"},
        {"delay", [] { vTaskDelay(1); }, "vTaskDelay inside a critical section"},
        {"take", [] { xQueueGenericReceive(reinterpret_cast<QueueHandle_t>(&block_byte), nullptr, 5, pdFALSE); },
         "a semaphore take or queue receive that may wait inside a critical section"},
        {"give", [] { xQueueGenericSend(reinterpret_cast<QueueHandle_t>(&block_byte), nullptr, portMAX_DELAY, 0); },
         "a queue send that may wait inside a critical section"},
        {"queue", [] { xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE); },
         "queue creation inside a critical section"},
    };
    // Each case dies in a child process, so the section it leaves open does not carry over to the
    // next. Two enters and one exit leave a depth of 1, at which the call must still abort.
    for (const Forbidden &c : cases) {
        // Nested: the check sees the outer section too.
        EXPECT_DEATH(
            {
                vPortEnterCritical();
                vPortEnterCritical();
                vPortExitCritical();
                c.call();
            },
            c.message)
            << c.name;
    }
}

TEST_F(CriticalSectionDeathTest, LeavingASectionNeverEnteredAborts) {
    EXPECT_DEATH(vPortExitCritical(), "critical section left that was never entered");
}

TEST_F(CriticalSectionDeathTest, CallsThatCannotWaitAreAllowedInside) {
    // Created before the section is entered, since creating a queue inside one aborts.
    QueueHandle_t sem = xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE);
    ASSERT_NE(sem, nullptr);
    vPortEnterCritical();
    // A wait of zero ticks is what makes these calls allowed. The give fills the semaphore, the
    // first take empties it, and the second returns at once with errQUEUE_EMPTY.
    EXPECT_EQ(xQueueGenericSend(sem, nullptr, 0, queueSEND_TO_BACK), pdPASS);
    EXPECT_EQ(xQueueGenericReceive(sem, nullptr, 0, pdFALSE), pdTRUE);
    EXPECT_EQ(xQueueGenericReceive(sem, nullptr, 0, pdFALSE), errQUEUE_EMPTY);
    (void)xTaskGetTickCount();
    vPortExitCritical();
    vQueueDelete(sem);
}

TEST_F(CriticalSectionDeathTest, ChecksCanBeTurnedOff) {
    jyb_host_critical_checks(0);
    vPortEnterCritical();
    void *p = pvPortMalloc(8);
    vPortExitCritical();
    EXPECT_NE(p, nullptr);
    // Freed after the section has been left, like a normal block.
    vPortFree(p);
}

TEST_F(CriticalSectionDeathTest, TheSameCallsAreFineOutside) {
    // Entering and leaving first shows that the depth returns to zero; a section still counted as
    // open would abort the allocation.
    vPortEnterCritical();
    vPortExitCritical();
    void *p = pvPortMalloc(8);
    ASSERT_NE(p, nullptr);
    vPortFree(p);
    vTaskDelay(1);
}

}  // namespace
