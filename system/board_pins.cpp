#include "board_pins.h"

// Pin names encode port and pin as (port << 5) | pin, the usual SoC scheme.
// Entries 12, 13, 15 and 16 are the PWM-capable pins of the reference board.
extern "C" const PinName s_GpioRemapPinTbl[GPIO_REMAP_PIN_COUNT] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,  // PA_0 .. PA_9
    0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13,  // PA_10 .. PA_19 (12, 13, 15, 16 PWM)
};
