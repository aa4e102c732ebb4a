// Test fixture for code that runs on the host kernel: a manual clock, the
// library and the kernel back to power-on before and after every test, a check
// that the test gave back all the heap it took and that nothing misused the
// kernel (see jyb_host_kernel_misuse_count).
#pragma once
#include <gtest/gtest.h>

#include "host/kernel_ctl.h"
#include "reset_all.h"

namespace jyb_test {

// Fails the running test when the kernel recorded a misuse since its last reset.
inline void expect_kernel_used_well() {
    EXPECT_EQ(jyb_host_kernel_misuse_count(), 0) << "the host kernel was misused (see the log above)";
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        jyb_host_kernel_reset();
        reset_all();
        jyb_host_clock_set(JYB_CLOCK_MANUAL, 1.0, 0);
        jyb_host_heap_fail_nth(0, 0);
        heap_at_start_ = jyb_host_heap_stats();
    }
    void TearDown() override {
        expect_kernel_used_well();
        EXPECT_EQ(jyb_host_kernel_reset(), 0) << "task threads did not stop";
        jyb_host_heap_fail_nth(0, 0);
        reset_all();
        if (check_heap_) {
            jyb_heap_stats_t now = jyb_host_heap_stats();
            EXPECT_EQ(now.bytes_in_use, heap_at_start_.bytes_in_use) << "heap bytes leaked";
            EXPECT_EQ(now.blocks_in_use, heap_at_start_.blocks_in_use) << "heap blocks leaked";
        }
    }
    // For tests that hand long-lived state to the library (queues opened once).
    void skip_heap_check() { check_heap_ = false; }

    jyb_heap_stats_t heap_at_start_{};

private:
    bool check_heap_ = true;
};

}  // namespace jyb_test
