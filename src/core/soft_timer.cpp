/*
 * Measures timeouts by comparing the millisecond tick with a start time kept in the caller's
 * record; nothing fires by itself. Expiry does not stop a timer, so its owner closes or reopens
 * it. Each call also sets the library's error indicator, even a poll that finds time left.
 */
#include "core/soft_timer.h"

#include "core/error.h"
#include "core/os.h"

using jyb::fail;
using jyb::ok;

extern "C" int SoftTimer_Open(T_SoftTimer *tTmr, uint32_t dwTimeout) {
    if (tTmr == nullptr) return fail(JYB_EINVAL);
    tTmr->dwStartBaseTimeTickByMS = HAL_OS_GetSysTick();
    tTmr->dwTimeoutMs = dwTimeout;
    tTmr->bIsOn = 1;
    return ok();
}

extern "C" int SoftTimer_Close(T_SoftTimer *tTmr) {
    if (tTmr == nullptr) return fail(JYB_EINVAL);
    tTmr->bIsOn = 0;
    return ok();
}

extern "C" int SoftTimer_Pause(T_SoftTimer *tTmr) { return SoftTimer_Close(tTmr); }

// Opened at 1000 for 500 ms, paused at 1200 and restarted at 1600, a timer is up at the next poll.
extern "C" int SoftTimer_Restart(T_SoftTimer *tTmr) {
    if (tTmr == nullptr) return fail(JYB_EINVAL);
    tTmr->bIsOn = 1;  // start time and duration stay: paused time counts as elapsed
    return ok();
}

extern "C" int SoftTimer_IsTimeout(T_SoftTimer *tTmr) {
    if (tTmr == nullptr || tTmr->bIsOn == 0) return fail(JYB_EINVAL);
    const uint32_t now = HAL_OS_GetSysTick();
    const uint32_t start = tTmr->dwStartBaseTimeTickByMS;
    // After a wrap this is one less than the modular difference; owners rely on it.
    const uint32_t elapsed = now >= start ? now - start : 0xFFFFFFFFu - start + now;
    // Start 0xFFFFFFF0 and now 0x10 give 15 + 16 = 31, so a 32 ms timer waits one millisecond
    // more. A zero duration is up at once.
    if (elapsed < tTmr->dwTimeoutMs) return fail(JYB_EFAIL);
    return ok();
}

extern "C" int SoftTimer_IsOpen(T_SoftTimer *tTmr) {
    if (tTmr == nullptr) return fail(JYB_EINVAL);
    if (tTmr->bIsOn == 1) return ok();
    return fail(JYB_EFAIL);
}
