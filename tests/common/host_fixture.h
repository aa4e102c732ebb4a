// Test fixture for code that runs on the host kernel: a manual clock, a clean
// kernel after every test, and a check that the test gave back all the heap
// it took.
#pragma once
#include <gtest/gtest.h>

#include "host/kernel_ctl.h"

namespace jyb_test {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        jyb_host_kernel_reset();
        jyb_host_clock_set(JYB_CLOCK_MANUAL, 1.0, 0);
        jyb_host_heap_fail_nth(0, 0);
        heap_at_start_ = jyb_host_heap_stats();
    }
    void TearDown() override {
        EXPECT_EQ(jyb_host_kernel_reset(), 0) << "task threads did not stop";
        jyb_host_heap_fail_nth(0, 0);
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
