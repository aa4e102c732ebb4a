// The board's pin table: the drivers' pin names by table index.
#pragma once
#include "plat/board.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GPIO_REMAP_PIN_COUNT 20
extern const PinName s_GpioRemapPinTbl[GPIO_REMAP_PIN_COUNT];

#ifdef __cplusplus
}
#endif
