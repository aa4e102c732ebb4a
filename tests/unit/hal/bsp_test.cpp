/*
 * Checks the board calls for PWM, the watchdog and the system by making a HAL call and then
 * reading back what the host board recorded. PWM results are looked up by pin through
 * s_GpioRemapPinTbl, so the channel-to-pin mapping is tested along with the values. Refused calls
 * are checked by their negative return code and the matching positive last_error. Delays are
 * measured in kernel ticks.
 */
#include <string>

#include "board_pins.h"
#include "host/board_ctl.h"
#include "host/console_ctl.h"
#include "host_fixture.h"
#include "jyb/board.h"
#include "core/error.h"
#include "plat/kernel.h"

namespace {

class BoardTest : public jyb_test::HostTest {};

TEST_F(BoardTest, PwmChannel3DrivesItsBoardPinAndDuty) {
    // Channel 3 uses entry 16 of the remap table; the state is read by that pin, not by the
    // channel number.
    const PinName pin = s_GpioRemapPinTbl[16];
    ASSERT_EQ(HAL_PWM_Open(H_PWM_ID_3, 1000, 250), 0);
    jyb_pwm_pin_state_t st = jyb_host_pwm_pin(pin);
    EXPECT_TRUE(st.initialised);
    EXPECT_TRUE(st.running);
    EXPECT_EQ(st.period_us, 1000u);  // 1 kHz
    EXPECT_EQ(st.pulse_us, 250u);    // 25 %
    ASSERT_EQ(HAL_PWM_SetDuty(H_PWM_ID_3, 500), 0);
    EXPECT_EQ(jyb_host_pwm_pin(pin).pulse_us, 500u);
    ASSERT_EQ(HAL_PWM_Disable(H_PWM_ID_3), 0);
    EXPECT_FALSE(jyb_host_pwm_pin(pin).running);
    ASSERT_EQ(HAL_PWM_Enable(H_PWM_ID_3), 0);
    EXPECT_TRUE(jyb_host_pwm_pin(pin).running);
}

TEST_F(BoardTest, EachChannelMapsToItsPin) {
    const int table_index[] = {12, 13, 15, 16};
    // The periods run from 100 to 103, one for each channel, so a pin that was left unset or
    // driven by another channel shows the wrong number.
    for (int id = 0; id < 4; ++id) {
        ASSERT_EQ(HAL_PWM_Open(static_cast<PwmID_e>(id), 100u + id, 10), 0);
        EXPECT_EQ(jyb_host_pwm_pin(s_GpioRemapPinTbl[table_index[id]]).period_us, 100u + id) << "channel " << id;
    }
}

TEST_F(BoardTest, ChannelFourAndAboveAreRefused) {
    using Call = int (*)(PwmID_e);
    // These three share one signature and can run in a loop. Open and SetDuty take more arguments
    // and are called on their own below.
    const Call calls[] = {HAL_PWM_Close, HAL_PWM_Enable, HAL_PWM_Disable};
    for (PwmID_e id : {H_PWM_ID_MAX, static_cast<PwmID_e>(7)}) {
        for (Call c : calls) {
            // Cleared before each call, so the 22 must come from this call and not from the one
            // before.
            jyb::set_error(0);
            EXPECT_EQ(c(id), -22);
            EXPECT_EQ(jyb::last_error(), 22);
        }
        EXPECT_EQ(HAL_PWM_Open(id, 1000, 10), -22);
        EXPECT_EQ(HAL_PWM_SetDuty(id, 10), -22);
    }
}

// Calls on a closed channel return 0 rather than an error and create no timer object. Closing
// twice must leave the live count at 0 as well.
TEST_F(BoardTest, ClosedChannelCallsDoNothing) {
    EXPECT_EQ(HAL_PWM_Enable(H_PWM_ID_1), 0);
    EXPECT_EQ(HAL_PWM_SetDuty(H_PWM_ID_1, 7), 0);
    EXPECT_EQ(jyb_host_board_state().pwm_live_objects, 0);
    ASSERT_EQ(HAL_PWM_Open(H_PWM_ID_1, 1000, 10), 0);
    EXPECT_EQ(HAL_PWM_Close(H_PWM_ID_1), 0);
    EXPECT_EQ(HAL_PWM_Close(H_PWM_ID_1), 0);
    EXPECT_EQ(jyb_host_board_state().pwm_live_objects, 0);
    EXPECT_FALSE(jyb_host_pwm_pin(s_GpioRemapPinTbl[13]).running);
}

TEST_F(BoardTest, ReopeningAnOpenChannelReusesItsHandle) {
    ASSERT_EQ(HAL_PWM_Open(H_PWM_ID_0, 1000, 10), 0);
    // Counted after the first open, so any block a second open adds would show.
    size_t blocks = jyb_host_heap_stats().blocks_in_use;
    ASSERT_EQ(HAL_PWM_Open(H_PWM_ID_0, 2000, 20), 0);
    EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, blocks);
    EXPECT_EQ(jyb_host_pwm_pin(s_GpioRemapPinTbl[12]).period_us, 2000u);
}

TEST_F(BoardTest, PwmOpenReportsAllocationFailure) {
    // Armed right before the open, so that the allocation of its timer handle is the one that
    // fails.
    jyb_host_heap_fail_nth(1, 1);
    jyb_host::console_capture_begin();
    EXPECT_EQ(HAL_PWM_Open(H_PWM_ID_2, 1000, 10), -28);
    EXPECT_EQ(jyb::last_error(), 28);
    EXPECT_NE(jyb_host::console_capture_end().find("[HAL_PWM_Open]Malloc timer handle Fail..."), std::string::npos);
    // A closed channel answers 0, as in ClosedChannelCallsDoNothing, so the failed open left no
    // half-open channel behind.
    EXPECT_EQ(HAL_PWM_Enable(H_PWM_ID_2), 0) << "the channel stays closed";
    EXPECT_FALSE(jyb_host_pwm_pin(s_GpioRemapPinTbl[15]).initialised);
}

TEST_F(BoardTest, WatchdogCallsReachTheDriver) {
    JYB_WDG_Open(3000);
    jyb_board_state_t st = jyb_host_board_state();
    EXPECT_TRUE(st.wdg_initialised);
    EXPECT_EQ(st.wdg_timeout_ms, 3000u);
    EXPECT_TRUE(st.wdg_running);
    JYB_WDG_Feed();
    JYB_WDG_Feed();
    EXPECT_EQ(jyb_host_board_state().wdg_refreshes, 2);
    JYB_WDG_Disable();
    EXPECT_FALSE(jyb_host_board_state().wdg_running);
    JYB_WDG_Enable();
    EXPECT_TRUE(jyb_host_board_state().wdg_running);
    JYB_WDG_Close();
    EXPECT_FALSE(jyb_host_board_state().wdg_running);
}

int g_resets = 0;
void count_reset() { g_resets++; }

TEST_F(BoardTest, SystemCallsReachTheDriverAndTheClock) {
    HAL_SYS_Open();
    EXPECT_EQ(jyb_host_board_state().jtag_off_calls, 1);
    g_resets = 0;
    jyb_host_set_reset_handler(count_reset);
    HAL_SYS_Reset();
    // Taken out again so that a later reset does not end up in this test's counter.
    jyb_host_set_reset_handler(nullptr);
    EXPECT_EQ(g_resets, 1);
    const uint32_t t0 = xTaskGetTickCount();
    HAL_SYS_DelayMs(30);
    EXPECT_EQ(xTaskGetTickCount() - t0, 30u);
    HAL_SYS_DelayS(2);
    // One tick is one millisecond here: 30 from the first delay plus 2000 from the second.
    EXPECT_EQ(xTaskGetTickCount() - t0, 2030u);
    HAL_SYS_Jump(0x08000000u);  // reserved: must not crash or move anything
    EXPECT_EQ(xTaskGetTickCount() - t0, 2030u);
}

}  // namespace
