// SmartConfig provisioning: credentials decoded from sniffed frames.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { FSM_SmartConfig_Init = 0, FSM_SmartConfig_Open = 1, FSM_SmartConfig_Wait = 2, FSM_SmartConfig_MAX = 3 };

/* Channel-hop period while no sender is locked, ms; channels 1 to 13. */
#define SC_CHANNEL_HOP_MS 200u
#define SC_CHANNEL_FIRST 1
#define SC_CHANNEL_LAST 13

/* One SmartConfig step per manager pass; 0. */
int Connection_SmartConfig_Loop(void);
void Connection_SC_SetState(uint8_t ucState);
/* Hopping off, hop timer closed, promiscuous reception off, decoder released. */
void Connection_SmartConfig_DeInit(void);
/* The promiscuous callback: one received frame (its length without the FCS). */
void Connection_Promisc_Callback(unsigned char *buf, unsigned int len, void *puserdata);
/* Releases the frame decoder (kelvarn_sc.h). */
void kelvarn_sc_deinit(void);

#ifdef __cplusplus
}

namespace jyb {
// 1 while the step hops over the channels.
uint8_t smart_config_hopping();
// Back to the state of power-on: step at its first state, hopping off, timer
// closed, promiscuous mode off, the decoder freed.
void smart_config_reset();
}  // namespace jyb
#endif
