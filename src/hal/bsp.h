// The board's system layer (PWM channels, watchdog) as the library sees it.
#pragma once

namespace jyb {
// Test support: the board's system layer back to the state of power-on,
// everything it holds given back.
void bsp_reset();
}  // namespace jyb
