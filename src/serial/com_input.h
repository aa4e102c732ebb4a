// The serial input path: UART bytes into the cache, whole frames into the
// in-queue; and records for the MCU out onto the UART.
#pragma once
#include <stdint.h>

#include "ds_queue.h"
#include "serial/com_frame.h"
#include "serial/data_cache.h"
#include "uart.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    COM_FRAME_STEP_NONE = 0,  /* hunting for the magic byte */
    COM_FRAME_STEP_LEN = 1,   /* reading the length field */
    COM_FRAME_STEP_DATAS = 2  /* reading the rest of the frame */
};

#define COM_RX_CACHE_SIZE 256u

typedef struct {
    uint8_t Step;
    uint8_t Buffer[COM_FRAME_MAX_LEN]; /* the frame from its magic byte on */
    uint16_t Len;                      /* whole-frame length, once known */
    uint16_t Index;                    /* bytes stored in Buffer */
} TS_FRAME_COM;

typedef struct {
    P_DcHandle PreDc; /* receive cache, filled by OPP_COM_In */
    TS_FRAME_COM Frame;
} TS_CONSOLE_COM;

TS_CONSOLE_COM *OPP_COM_GetHandle(void);
/* Opens the receive cache and the UART (921600 8N1, no flow control). Always 0.
 * Called again, it closes the UART and releases the old cache first. */
int OPP_COM_Config(void);
/* The UART receive callback. */
void OPP_COM_In(uint8_t Data);
/* Runs the receive state machine until one frame is queued (1) or the cache is empty (0). */
uint8_t OPP_COM_FrameCheck(void);
/* One pass of the "Transfer" task: at most one frame. Always 0. */
int OPP_COM_Loop(void);
/* Writes the record's bytes to the MCU's UART unchanged. 0; -22 for a null record. */
int OPP_COM_Write(P_DSParam pDsParam);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void com_input_reset();
}  // namespace jyb
#endif
