/*
 * Runs a byte ring through open, write, read, clear and close from a single thread, with no UART
 * involved. Each test opens its own cache and closes it through the address of the handle, which
 * DC_Close sets to null. A cache opened with size N holds N - 1 unread bytes, and the tests rely
 * on that limit when they fill it. Failing calls return a negative value, and jyb::last_error()
 * gives the positive code.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "host_fixture.h"
#include "serial/data_cache.h"

namespace {

class DataCache : public jyb_test::HostTest {};

TEST_F(DataCache, OpenRefusesSizesAndReportsAllocationFailures) {
    EXPECT_EQ(DC_Open(0), nullptr);
    EXPECT_EQ(DC_Open(0x10000), nullptr);  // would not fit the 16-bit size

    struct Case {
        unsigned nth;
        const char *log;
    };
    for (const Case c : {Case{1, "[DC_Open]Malloc 1 Failed!!!"}, Case{2, "[DC_Open]Malloc 2 Failed!!!"}}) {
        SCOPED_TRACE(c.nth);
        // An open makes two allocations. Failing the second one shows that the first is given
        // back, because the bytes in use must return to the starting figure.
        jyb_host_heap_fail_nth(c.nth, 1);
        jyb_host::console_capture_begin();
        EXPECT_EQ(DC_Open(256), nullptr);
        EXPECT_EQ(jyb_host::console_capture_end(), c.log);
        EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap_at_start_.bytes_in_use);
    }

    P_DcHandle dc = DC_Open(0xFFFF);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(dc->Size, 0xFFFF);
    EXPECT_EQ(DC_Close(&dc), 0);
    EXPECT_EQ(dc, nullptr);
}

TEST_F(DataCache, BytesComeOutInOrderAcrossTheWrap) {
    P_DcHandle dc = DC_Open(7);
    ASSERT_NE(dc, nullptr);
    uint8_t next_in = 0, next_out = 0, b = 0;
    // Uneven bursts walk both positions round the ring many times.
    for (int round = 0; round < 50; ++round) {
        // Bursts run from 1 to 6 bytes, and 6 is all that size 7 can hold. Round 5 gives 1 + 5 =
        // 6, a full ring.
        const int burst = 1 + round % 6;
        for (int i = 0; i < burst; ++i) ASSERT_EQ(DC_Write(dc, next_in++), 0);
        EXPECT_EQ(jyb::dc_count(dc), burst);
        for (int i = 0; i < burst; ++i) {
            ASSERT_EQ(DC_Read(dc, &b), 0);
            ASSERT_EQ(b, next_out++);
        }
        EXPECT_EQ(DC_Read(dc, &b), -1);
        EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    }
    DC_Close(&dc);
}

TEST_F(DataCache, FullCacheKeepsItsBytesAndDropsTheNewOne) {
    P_DcHandle dc = DC_Open(256);
    ASSERT_NE(dc, nullptr);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(DC_Write(dc, static_cast<uint8_t>(i)), 0);
    // The 256th byte finds no room.
    EXPECT_EQ(DC_Write(dc, 0xFF), -JYB_ETOOLONG);
    EXPECT_EQ(jyb::last_error(), JYB_ETOOLONG);
    EXPECT_EQ(jyb::dc_count(dc), 255);
    uint8_t b;
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(DC_Read(dc, &b), 0);
        // The stored values are 0 to 254, so the refused 0xFF would show up here if it had
        // replaced one of them.
        ASSERT_EQ(b, i);
    }
    EXPECT_EQ(DC_Read(dc, &b), -1);
    // Room again once read.
    EXPECT_EQ(DC_Write(dc, 0x42), 0);
    ASSERT_EQ(DC_Read(dc, &b), 0);
    EXPECT_EQ(b, 0x42);
    DC_Close(&dc);
}

TEST_F(DataCache, ClearDropsUnreadBytes) {
    P_DcHandle dc = DC_Open(16);
    ASSERT_NE(dc, nullptr);
    for (uint8_t i = 0; i < 10; ++i) DC_Write(dc, i);
    EXPECT_EQ(DC_Clear(dc), 0);
    EXPECT_EQ(jyb::dc_count(dc), 0);
    uint8_t b;
    EXPECT_EQ(DC_Read(dc, &b), -1);
    // Bytes come out oldest first, so a leftover from before the clear would be read as 0 instead
    // of 9.
    DC_Write(dc, 9);
    ASSERT_EQ(DC_Read(dc, &b), 0);
    EXPECT_EQ(b, 9);
    DC_Close(&dc);
}

TEST_F(DataCache, NullArguments) {
    uint8_t b;
    P_DcHandle dc = DC_Open(4);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(DC_Write(nullptr, 1), -1);
    EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    EXPECT_EQ(DC_Read(nullptr, &b), -1);
    // The cache is valid here, which leaves the missing output pointer as the only reason to fail.
    EXPECT_EQ(DC_Read(dc, nullptr), -1);
    EXPECT_EQ(DC_Clear(nullptr), -1);
    EXPECT_EQ(DC_Close(nullptr), -JYB_EINVAL);
    P_DcHandle none = nullptr;
    EXPECT_EQ(DC_Close(&none), -JYB_EINVAL);
    EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
    DC_Close(&dc);
}

}  // namespace
