// Host board drivers: system control, watchdog and PWM record their state.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "host/board_ctl.h"
#include "plat/board.h"
#include "plat/kernel.h"

namespace {

// Keeps what each board driver call asked for in globals that query functions copy out. A timer
// start fills a slot in a table, and timer handlers run only when a poll finds their tick has
// come. PWM calls change the caller's object, then copy it into a map keyed by pin. One
// non-recursive mutex guards this shared state, so callbacks are fetched under it and called after
// it is released.
std::mutex g_mu;
jyb_board_state_t g_state{};
void (*g_reset_handler)(void) = nullptr;
std::map<int, jyb_pwm_pin_state_t> g_pins;

// Overwrites the pin's whole entry, so when two objects use one pin the last call wins.
void record(const pwmout_t *obj) {  // caller holds g_mu
    g_pins[obj->pin] = jyb_pwm_pin_state_t{obj->initialised, obj->running, obj->period_us, obj->pulse_us};
}

constexpr uint32_t kTimers = TIMER4 + 1;
struct HostTimer {
    jyb_gtimer_state_t st;
    gtimer_irq_handler handler;
    uint32_t next_ms; /* tick at which it fires next (wraps with the tick) */
};
HostTimer g_timers[kTimers];

void default_reset() {
    std::fprintf(stderr, "[host board] chip reset: restarting the firmware process\n");
    std::fflush(nullptr);
    // Returns only on failure. The new image keeps the environment but gets no arguments beyond
    // its name, and unflushed stdio buffers would vanish with the old one, hence the flush first.
    execl("/proc/self/exe", "/proc/self/exe", static_cast<char *>(nullptr));
    std::perror("[host board] restart failed");
    _exit(1);
}

}  // namespace

extern "C" jyb_board_state_t jyb_host_board_state(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_state;
}

extern "C" void jyb_host_board_reset_state(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state = jyb_board_state_t{};
    g_pins.clear();
    for (auto &t : g_timers) t = HostTimer{};
}

extern "C" jyb_gtimer_state_t jyb_host_gtimer_state(uint32_t tid) {
    std::lock_guard<std::mutex> lk(g_mu);
    return tid < kTimers ? g_timers[tid].st : jyb_gtimer_state_t{};
}

extern "C" int jyb_host_gtimer_poll(void) {
    const uint32_t now = xTaskGetTickCount();
    int calls = 0;
    for (uint32_t tid = 0; tid < kTimers; ++tid) {
        for (;;) {
            gtimer_irq_handler handler = nullptr;
            uint32_t hid = 0;
            {
                std::lock_guard<std::mutex> lk(g_mu);
                HostTimer &t = g_timers[tid];
                // The signed difference survives a tick wrap: with now 0xFFFFFFFE and next_ms 5 it
                // is -7, so not yet due. The test is made afresh each round, so a handler that
                // stops its own timer ends the catch-up.
                if (!t.st.running || t.handler == nullptr || static_cast<int32_t>(now - t.next_ms) < 0) break;
                // Steps from the due tick, not from now, so missed periods are made up: due at 110
                // with a 10000 us period, a poll at 135 fires for 110, 120 and 130 and leaves 140.
                t.next_ms += t.st.duration_us / 1000u;
                t.st.fires++;
                handler = t.handler;
                hid = t.st.hid;
            }
            handler(hid);  // outside the lock: it may restart or stop timers
            ++calls;
        }
    }
    return calls;
}

extern "C" void gtimer_init(gtimer_t *obj, uint32_t tid) {
    *obj = gtimer_t{};
    obj->timer_id = tid;
}

extern "C" void gtimer_deinit(gtimer_t *obj) { gtimer_stop(obj); }

extern "C" void gtimer_start_periodical(gtimer_t *obj, uint32_t duration_us, void *handler, uint32_t hid) {
    obj->duration_us = duration_us;
    obj->handler = reinterpret_cast<gtimer_irq_handler>(handler);
    obj->hid = hid;
    // Under 1000 us the step would be 0 ticks and the poll loop would never get past now.
    if (obj->timer_id >= kTimers || duration_us < 1000u) return;  // the host counts whole ticks
    std::lock_guard<std::mutex> lk(g_mu);
    HostTimer &t = g_timers[obj->timer_id];
    t.handler = obj->handler;
    t.next_ms = xTaskGetTickCount() + duration_us / 1000u;
    t.st.running = 1;
    t.st.duration_us = duration_us;
    t.st.hid = hid;
    t.st.starts++;
}

extern "C" void gtimer_stop(gtimer_t *obj) {
    if (obj->timer_id >= kTimers) return;
    std::lock_guard<std::mutex> lk(g_mu);
    g_timers[obj->timer_id].st.running = 0;
}

extern "C" jyb_pwm_pin_state_t jyb_host_pwm_pin(int pin) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_pins.find(pin);
    return it == g_pins.end() ? jyb_pwm_pin_state_t{} : it->second;
}

extern "C" void jyb_host_set_reset_handler(void (*handler)(void)) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_reset_handler = handler;
}

extern "C" void sys_jtag_off(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.jtag_off_calls++;
}

extern "C" void ota_platform_reset(void) {
    void (*handler)(void);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_state.reset_calls++;
        // Copied out so the call below runs without g_mu; a handler that reads the board state
        // would otherwise deadlock.
        handler = g_reset_handler;
    }
    (handler ? handler : default_reset)();
}

// Nothing counts down here: the timeout is only recorded, and a missed refresh has no effect.
extern "C" void watchdog_init(uint32_t timeout_ms) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.wdg_initialised = 1;
    g_state.wdg_timeout_ms = timeout_ms;
}

extern "C" void watchdog_start(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.wdg_running = 1;
}

extern "C" void watchdog_stop(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.wdg_running = 0;
}

extern "C" void watchdog_refresh(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.wdg_refreshes++;
}

extern "C" void pwmout_init(pwmout_t *obj, PinName pin) {
    std::lock_guard<std::mutex> lk(g_mu);
    // The flag is read before it is set, so the object must be zeroed before its first init; a
    // repeated init is not counted twice.
    if (!obj->initialised) g_state.pwm_live_objects++;
    obj->pin = pin;
    obj->period_us = 20000;  // the driver's power-on period
    obj->pulse_us = 0;
    obj->running = 0;
    obj->initialised = 1;
    record(obj);
}

extern "C" void pwmout_free(pwmout_t *obj) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (obj->initialised) g_state.pwm_live_objects--;
    obj->initialised = 0;
    obj->running = 0;
    // The pin keeps its entry after the free, showing 0 for both flags beside the last period and
    // pulse.
    record(obj);
}

extern "C" void pwmout_period_us(pwmout_t *obj, int us) {
    std::lock_guard<std::mutex> lk(g_mu);
    obj->period_us = static_cast<uint32_t>(us);
    record(obj);
}
extern "C" void pwmout_pulsewidth_us(pwmout_t *obj, int us) {
    std::lock_guard<std::mutex> lk(g_mu);
    obj->pulse_us = static_cast<uint32_t>(us);
    record(obj);
}
extern "C" void pwmout_start(pwmout_t *obj) {
    std::lock_guard<std::mutex> lk(g_mu);
    obj->running = 1;
    record(obj);
}
extern "C" void pwmout_stop(pwmout_t *obj) {
    std::lock_guard<std::mutex> lk(g_mu);
    obj->running = 0;
    record(obj);
}
