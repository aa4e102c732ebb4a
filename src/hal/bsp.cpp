// System, watchdog and PWM adaptation over the board drivers.
#include "board_pins.h"
#include "core/error.h"
#include "hal/bsp.h"
#include "jyb/board.h"
#include "logger.h"
#include "plat/board.h"
#include "plat/kernel.h"

using jyb::fail;
using jyb::ok;

extern "C" void HAL_SYS_Open(void) { sys_jtag_off(); }
extern "C" void HAL_SYS_Reset(void) { ota_platform_reset(); }
// The value goes to vTaskDelay unchanged, which counts in ticks, so it is milliseconds only with a
// 1 ms tick.
extern "C" void HAL_SYS_DelayMs(uint32_t ms) { vTaskDelay(ms); }
// The product is 32 bits wide, so s may be at most 4294967.
extern "C" void HAL_SYS_DelayS(uint32_t s) { vTaskDelay(s * 1000u); }
extern "C" void HAL_SYS_Jump(uint32_t) {}

// Only this call passes a timeout; JYB_WDG_Enable starts the watchdog without giving one.
extern "C" void JYB_WDG_Open(uint32_t timeout_xMs) {
    watchdog_init(timeout_xMs);
    watchdog_start();
}
extern "C" void JYB_WDG_Close(void) { watchdog_stop(); }
extern "C" void JYB_WDG_Enable(void) { watchdog_start(); }
extern "C" void JYB_WDG_Disable(void) { watchdog_stop(); }
extern "C" void JYB_WDG_Feed(void) { watchdog_refresh(); }

namespace {

// Maps a channel to an index into s_GpioRemapPinTbl, not to a pin itself. The assertion below
// repeats the largest entry, 16, by hand and must follow any change here.
constexpr uint8_t s_PWMRemapTbl[H_PWM_ID_MAX] = {12, 13, 15, 16};
static_assert(16 < GPIO_REMAP_PIN_COUNT, "PWM pins must be in the board's pin table");

// One handle per channel, null while the channel is closed.
pwmout_t *s_pPwmTbl[H_PWM_ID_MAX] = {};

// The unsigned cast turns a negative id into a huge value, so one comparison covers both ends of
// the range.
bool valid(PwmID_e id) { return static_cast<unsigned>(id) < H_PWM_ID_MAX; }

}  // namespace

extern "C" int HAL_PWM_Open(PwmID_e id, uint32_t period_xus, uint32_t pulsewidth_xus) {
    if (!valid(id)) return fail(JYB_EINVAL);
    // A reference to the table entry, so the allocation below is recorded for the other PWM calls.
    // An open channel keeps its handle and is set up again.
    pwmout_t *&slot = s_pPwmTbl[id];
    if (slot == nullptr) {
        slot = static_cast<pwmout_t *>(pvPortMalloc(sizeof(pwmout_t)));
        if (slot == nullptr) {
            LOG_DBG_PRINTF("[HAL_PWM_Open]Malloc timer handle Fail...");
            return fail(JYB_ENOMEM);
        }
        *slot = pwmout_t{};
    }
    pwmout_init(slot, s_GpioRemapPinTbl[s_PWMRemapTbl[id]]);
    pwmout_period_us(slot, static_cast<int>(period_xus));
    pwmout_pulsewidth_us(slot, static_cast<int>(pulsewidth_xus));
    pwmout_start(slot);
    return ok();
}

extern "C" int HAL_PWM_Close(PwmID_e id) {
    if (!valid(id)) return fail(JYB_EINVAL);
    if (pwmout_t *h = s_pPwmTbl[id]) {
        pwmout_stop(h);
        pwmout_free(h);
        vPortFree(h);
        // Clearing the entry makes a second close harmless and lets the next open allocate afresh.
        s_pPwmTbl[id] = nullptr;
    }
    return ok();
}

// Enable, Disable and SetDuty report success on a closed channel and do nothing.
extern "C" int HAL_PWM_Enable(PwmID_e id) {
    if (!valid(id)) return fail(JYB_EINVAL);
    if (s_pPwmTbl[id]) pwmout_start(s_pPwmTbl[id]);
    return ok();
}

extern "C" int HAL_PWM_Disable(PwmID_e id) {
    if (!valid(id)) return fail(JYB_EINVAL);
    if (s_pPwmTbl[id]) pwmout_stop(s_pPwmTbl[id]);
    return ok();
}

extern "C" int HAL_PWM_SetDuty(PwmID_e id, uint32_t pulsewidth_xus) {
    if (!valid(id)) return fail(JYB_EINVAL);
    if (s_pPwmTbl[id]) pwmout_pulsewidth_us(s_pPwmTbl[id], static_cast<int>(pulsewidth_xus));
    return ok();
}

void jyb::bsp_reset() {
    for (int id = 0; id < H_PWM_ID_MAX; ++id) HAL_PWM_Close(static_cast<PwmID_e>(id));
    JYB_WDG_Close();
}
