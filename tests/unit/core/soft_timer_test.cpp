/*
 * Checks a millisecond timer whose record holds its start tick, using a clock that the tests move
 * by hand. Expiry is worked out when asked, by comparing the present tick with the start and the
 * duration; no callback is involved. The query gives 0 for expired, -1 for still running and -22
 * for a record that is closed, paused or null, and the last error holds the matching positive
 * number.
 */
#include "core/soft_timer.h"

#include "core/error.h"
#include "host_fixture.h"

namespace {

class SoftTimerTest : public jyb_test::HostTest {};

TEST_F(SoftTimerTest, ExpiresExactlyAtTheDuration) {
    T_SoftTimer t{};
    ASSERT_EQ(SoftTimer_Open(&t, 200), 0);
    jyb_host_clock_advance(199);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), -1);
    EXPECT_EQ(jyb::last_error(), 1);
    jyb_host_clock_advance(1);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    jyb_host_clock_advance(5000);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), 0) << "an expired timer stays expired until closed";
}

TEST_F(SoftTimerTest, ZeroDurationIsUpAtOnce) {
    T_SoftTimer t{};
    SoftTimer_Open(&t, 0);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), 0);
}

TEST_F(SoftTimerTest, ElapsedAcrossTheTickWrapIsOneShort) {
    // Started at 0xFFFFFF00 for 0x100 ms: up only at now = 1, as the wrap costs one.
    struct Case { uint32_t now; int expect; } cases[] = {{0xFFFFFFFFu, -1}, {0u, -1}, {1u, 0}};
    T_SoftTimer t{};
    jyb_host_clock_set_tick(0xFFFFFF00u);
    ASSERT_EQ(SoftTimer_Open(&t, 0x100), 0);
    EXPECT_EQ(t.dwStartBaseTimeTickByMS, 0xFFFFFF00u);
    // At 0xFFFFFFFF 0xFF ms have passed. At 0 it is really 0x100, but the count is still 0xFF, so
    // the timer is up one tick later.
    for (const Case &c : cases) {
        jyb_host_clock_set_tick(c.now);
        EXPECT_EQ(SoftTimer_IsTimeout(&t), c.expect) << "now=" << c.now;
    }
}

TEST_F(SoftTimerTest, ReopeningStartsAgainFromNow) {
    T_SoftTimer t{};
    SoftTimer_Open(&t, 100);
    jyb_host_clock_advance(90);
    // The 90 ms already run must not count: 49 ms later the timer is still running, though 139 ms
    // have passed since the first opening.
    SoftTimer_Open(&t, 50);
    jyb_host_clock_advance(49);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), -1);
    jyb_host_clock_advance(1);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), 0);
}

TEST_F(SoftTimerTest, CloseAndPauseStopTheTimer) {
    T_SoftTimer t{};
    EXPECT_EQ(SoftTimer_IsOpen(&t), -1) << "a never-opened record is closed";
    SoftTimer_Open(&t, 10);
    EXPECT_EQ(SoftTimer_IsOpen(&t), 0);
    EXPECT_EQ(SoftTimer_Close(&t), 0);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), -22);
    EXPECT_EQ(jyb::last_error(), 22);
    EXPECT_EQ(SoftTimer_IsOpen(&t), -1);
    EXPECT_EQ(jyb::last_error(), 1);
}

TEST_F(SoftTimerTest, RestartAfterPauseCountsThePausedTime) {
    T_SoftTimer t{};
    SoftTimer_Open(&t, 100);
    SoftTimer_Pause(&t);
    // Pausing stops the query but leaves the start tick alone. After the restart 150 ms count
    // against a duration of 100, so the timer is up at once.
    jyb_host_clock_advance(150);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), -22);
    SoftTimer_Restart(&t);
    EXPECT_EQ(SoftTimer_IsTimeout(&t), 0);
}

TEST_F(SoftTimerTest, NullRecordIsRefusedByEveryCall) {
    EXPECT_EQ(SoftTimer_Open(nullptr, 5), -22);
    EXPECT_EQ(SoftTimer_Close(nullptr), -22);
    EXPECT_EQ(SoftTimer_Pause(nullptr), -22);
    EXPECT_EQ(SoftTimer_Restart(nullptr), -22);
    EXPECT_EQ(SoftTimer_IsTimeout(nullptr), -22);
    EXPECT_EQ(SoftTimer_IsOpen(nullptr), -22);
    EXPECT_EQ(jyb::last_error(), 22);
}

}  // namespace
