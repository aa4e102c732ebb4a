/*
 * Checks the functions that feed the control module's three queues, without running its loop.
 * Records are put in through the entry points and looked at directly in the in, out and backup
 * queues, and heap statistics and injected allocation failures show what is copied, kept and
 * freed. OPP_DSCtrl_Config has to come first, since it opens the queues the other calls write to.
 */
#include "routing/ds_ctrl.h"

#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "host/console_ctl.h"
#include "host_fixture.h"
#include "serial/com_frame.h"

namespace {

// Starts each test from a configured module. The handle stays valid over a second configuration
// and a reset, and the tests use it to see the queues change.
class DsCtrlEntryTest : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(OPP_DSCtrl_Config(), 0);
        ctrl_ = OPP_DSCtrl_GetHandle();
    }
    P_DSCtrl ctrl_ = nullptr;
};

TEST_F(DsCtrlEntryTest, ConfigOpensThreeEmptyQueuesAndAStoppedTimer) {
    EXPECT_NE(ctrl_->pCommDsIn, nullptr);
    EXPECT_NE(ctrl_->pCommDsOut, nullptr);
    EXPECT_NE(ctrl_->pCommDsOutBak, nullptr);
    EXPECT_NE(ctrl_->pCommDsIn, ctrl_->pCommDsOut);
    EXPECT_EQ(ctrl_->tSTimer.bIsOn, 0);
    // Reading an empty queue gives null, which the tests below use as their check for emptiness.
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsIn), nullptr);
}

TEST_F(DsCtrlEntryTest, DataInQueuesACopyTheProducerMayFreeAtOnce) {
    auto *buf = static_cast<uint8_t *>(std::malloc(4));
    std::memcpy(buf, "\xAA\x01\x02\x03", 4);
    // A stale error is planted first, so the 0 found afterwards proves that a successful call
    // clears it.
    jyb::set_error(99);
    EXPECT_EQ(OPP_DSCtrl_DataIn(buf, 4, FROM_MCU, TO_UNKOWN), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    // Wiping the buffer before freeing it makes a queue that kept only the pointer fail the
    // comparison below, even if the freed memory is not reused.
    std::memset(buf, 0, 4);
    std::free(buf);
    P_DSParam rec = DS_Read(&ctrl_->pCommDsIn);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->From, FROM_MCU);
    EXPECT_EQ(rec->To, TO_UNKOWN);
    EXPECT_EQ(std::memcmp(rec->pBuffer, "\xAA\x01\x02\x03", 4), 0);
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsOut), nullptr);
}

TEST_F(DsCtrlEntryTest, DataOutGoesToTheOutQueueInOrder) {
    uint8_t a[] = {'A'}, b[] = {'B'};
    OPP_DSCtrl_DataOut(a, 1, FROM_MODULE, TO_MCU);
    OPP_DSCtrl_DataOut(b, 1, FROM_CLOUD, TO_MCU);
    P_DSParam rec = DS_Read(&ctrl_->pCommDsOut);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->pBuffer[0], 'A');
    EXPECT_EQ(rec->From, FROM_MODULE);
    // DS_Read only looks at the first record; it takes this call to remove it and bring the second
    // to the front. The pointer in rec must not be used after it.
    DS_DeleteFirstPos(&ctrl_->pCommDsOut);
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsOut)->pBuffer[0], 'B');
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsIn), nullptr);
}

TEST_F(DsCtrlEntryTest, FailedAppendIsReported) {
    uint8_t a[] = {'A'};
    for (auto write : {OPP_DSCtrl_DataIn, OPP_DSCtrl_DataOut}) {
        // Makes the next allocation fail, and only that one, so the second write of the round
        // shows that the queue still works after a failure.
        jyb_host_heap_fail_nth(1, 1);
        jyb_host::console_capture_begin();
        EXPECT_EQ(write(a, 1, FROM_MCU, TO_UNKOWN), -JYB_ENOMEM);
        EXPECT_NE(jyb_host::console_capture_end().find("[malloc] Error at line"), std::string::npos);
        EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
        EXPECT_EQ(write(a, 1, FROM_MCU, TO_UNKOWN), 0);
        EXPECT_EQ(jyb::last_error(), 0);
    }
    // The retry's record is at the front, so the failed attempt left no partial record before it.
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsIn)->pBuffer[0], 'A');
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsOut)->pBuffer[0], 'A');
    // A frame built for the MCU that the out-queue cannot take is reported by its packer.
    DS_DeleteFirstPos(&ctrl_->pCommDsOut);
    jyb_host_heap_fail_nth(2, 1);  // after the frame's own buffer: the queue's copy
    EXPECT_EQ(OPP_COM_PackToDS(2007, 0, a, 1, FROM_CLOUD, TO_MCU), -JYB_ENOMEM);
    // The retry's record was removed above, so a record found here could only come from the frame
    // that failed.
    EXPECT_EQ(DS_Read(&ctrl_->pCommDsOut), nullptr);
}

// A missing destination is not an error: the call returns 0 and clears the last error. Comparing
// the allocation count catches a frame that is built and then thrown away, which the empty queue
// alone would not reveal.
TEST_F(DsCtrlEntryTest, PackWithoutADestinationBuildsNothing) {
    uint8_t data[] = {1, 2, 3};
    const char bad_to[] = {TO_UNKOWN, TO_MAX, static_cast<char>(-1), 100};
    for (char to : bad_to) {
        jyb_heap_stats_t before = jyb_host_heap_stats();
        jyb::set_error(7);
        EXPECT_EQ(OPP_DSCtrl_Pack(2006, 0, data, 3, FROM_MCU, to), 0) << int(to);
        EXPECT_EQ(jyb::last_error(), 0);
        EXPECT_EQ(jyb_host_heap_stats().allocations, before.allocations) << "nothing may be built";
        EXPECT_EQ(DS_Read(&ctrl_->pCommDsOut), nullptr);
    }
}

TEST_F(DsCtrlEntryTest, ConfigTwiceStartsFromEmptyQueuesWithoutLeaking) {
    uint8_t a[] = {'A'};
    OPP_DSCtrl_DataIn(a, 1, FROM_MCU, TO_UNKOWN);
    OPP_DSCtrl_DataOut(a, 1, FROM_MCU, TO_CLOUD);
    tDSParam bak{FROM_MCU, TO_CLOUD, 1, a};
    OPP_DSCtrl_ResendWriteBak(&bak);
    const P_DSCtrl before = OPP_DSCtrl_GetHandle();
    // The queue pointers are copied out because the handle refers to the live control block, which
    // would show only the state after the second configuration.
    const P_DSNodeHandle queues[] = {before->pCommDsIn, before->pCommDsOut, before->pCommDsOutBak};
    // Each queue holds one record (one heap block each). Only the queue
    // module's open, write, read and delete are used: a close and a fresh open
    // would free and allocate the queues' own blocks too.
    const jyb_heap_stats_t held = jyb_host_heap_stats();
    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    const jyb_heap_stats_t now = jyb_host_heap_stats();
    // This counts allocations made so far and not blocks held, so closing and reopening a queue
    // would raise it even though the blocks in use came out the same.
    EXPECT_EQ(now.allocations, held.allocations) << "no queue opened again";
    EXPECT_EQ(held.blocks_in_use - now.blocks_in_use, 3u) << "the three records freed, the queues kept";
    EXPECT_EQ(ctrl_->pCommDsIn, queues[0]);
    EXPECT_EQ(ctrl_->pCommDsOut, queues[1]);
    EXPECT_EQ(ctrl_->pCommDsOutBak, queues[2]);
    for (P_DSNodeHandle *q : {&ctrl_->pCommDsIn, &ctrl_->pCommDsOut, &ctrl_->pCommDsOutBak})
        EXPECT_EQ(DS_Read(q), nullptr);
    // The fixture checks that the records were freed.
}

TEST_F(DsCtrlEntryTest, ResetClosesEachQueueOnce) {
    uint8_t a[] = {'A'};
    OPP_DSCtrl_DataIn(a, 1, FROM_MCU, TO_UNKOWN);
    const jyb_heap_stats_t open = jyb_host_heap_stats();
    jyb::ds_ctrl_reset();
    const jyb_heap_stats_t closed = jyb_host_heap_stats();
    // The difference is one block for each of the three queues plus one for the single queued
    // record.
    EXPECT_EQ(open.blocks_in_use - closed.blocks_in_use, 4u) << "three queues and the record they held";
    EXPECT_EQ(ctrl_->pCommDsIn, nullptr);
    EXPECT_EQ(ctrl_->pCommDsOut, nullptr);
    EXPECT_EQ(ctrl_->pCommDsOutBak, nullptr);
    // The pointers are null by now, so a second reset finds nothing to close and the block count
    // must stay where it is.
    jyb::ds_ctrl_reset();
    EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, closed.blocks_in_use) << "nothing is closed twice";
}

}  // namespace
