/*
 * Collects UART bytes into device frames and writes outgoing records to the same UART. The receive
 * callback only stores each byte in a cache; the task's loop later drains it through a small state
 * machine, which hands each completed frame to the in-queue. Both sides share one static record,
 * so OPP_COM_Config has to run before bytes can flow.
 */
#include "serial/com_input.h"

#include <string.h>

#include "core/error.h"
#include "core/log.h"
#include "logger.h"
#include "routing/ds_ctrl.h"

namespace {

// Zero at start, which means no cache is open and the receiver is hunting for a magic byte.
TS_CONSOLE_COM sg_ComConsole;

// The MCU link: 921600 baud, 8N1, no flow control, receive interrupt.
T_UartParams com_uart_settings() {
    T_UartParams p{};
    p.ID = H_UART_ID_0;
    p.BaudRate = 921600;
    p.WordLength = H_UART_WORDLENGTH_8B;
    p.StopBits = H_UART_STOPBITS_1;
    p.Parity = H_UART_PARITY_NO;
    p.Mode = H_UART_MODE_TX_RX;
    p.IT = H_UART_IT_RXNE;
    p.HwFlowCtl = H_UART_HWCONTROL_NONE;
    return p;
}

// One byte through the receive steps; true when it completed a frame.
bool frame_step(TS_FRAME_COM &f, uint8_t b) {
    switch (f.Step) {
    // Bytes ahead of a magic byte are dropped, which is how the receiver gets back in step after
    // noise or a refused length.
    case COM_FRAME_STEP_NONE:
        if (b == COM_FRAME_MAGIC) {
            f.Buffer[0] = b;
            f.Index = 1;
            f.Step = COM_FRAME_STEP_LEN;
        }
        return false;
    case COM_FRAME_STEP_LEN:
        f.Buffer[f.Index++] = b;
        if (f.Index < 3) return false;
        // The added 1 is the magic byte, so Len counts the whole frame: 5A 00 07 gives 8, a frame
        // without data. A length field of FF FF wraps to 0 and is refused by the minimum below.
        f.Len = static_cast<uint16_t>(f.Buffer[1] * 256u + f.Buffer[2] + 1u);
        // The upper limit equals the size of Buffer, so the data step cannot write past its end.
        if (f.Len >= COM_FRAME_MIN_LEN && f.Len <= COM_FRAME_MAX_LEN) {
            f.Step = COM_FRAME_STEP_DATAS;
        } else {
            LOG_DBG_PRINTF("\r\n[Protocol]Com Frame Len Error...\r\n");
            f.Step = COM_FRAME_STEP_NONE;
        }
        return false;
    case COM_FRAME_STEP_DATAS:
        f.Buffer[f.Index++] = b;
        if (f.Index < f.Len) return false;
        OPP_DSCtrl_DataIn(f.Buffer, f.Len, FROM_MCU, TO_UNKOWN);
        f.Step = COM_FRAME_STEP_NONE;
        LOG_DBG_PRINTF("\r\n[Protocol]Com Receive One Frame...\r\n");
        return true;
    default:
        // Only this file sets Step; anything else means the record was trampled.
        f.Step = COM_FRAME_STEP_NONE;
        return false;
    }
}

}  // namespace

extern "C" TS_CONSOLE_COM *OPP_COM_GetHandle(void) { return &sg_ComConsole; }

extern "C" int OPP_COM_Config(void) {
    jyb::log_printf("com config..\r\n");
    if (sg_ComConsole.PreDc != nullptr) {
        // Configured before: stop the receive callback before its cache goes.
        HAL_UART_Close(H_UART_ID_0);
        DC_Close(&sg_ComConsole.PreDc);
    }
    // Also discards a half-received frame, so reception restarts at the hunt for a magic byte.
    memset(&sg_ComConsole, 0, sizeof sg_ComConsole);
    sg_ComConsole.PreDc = DC_Open(COM_RX_CACHE_SIZE);
    if (sg_ComConsole.PreDc == nullptr) jyb::log_printf("DC_Open Failed..\r\n");
    T_UartParams settings = com_uart_settings();
    // Opened last, because from here on OPP_COM_In may run and it writes to the cache created
    // above.
    HAL_UART_Open(&settings, OPP_COM_In);
    return jyb::ok();
}

extern "C" void OPP_COM_In(uint8_t Data) { DC_Write(sg_ComConsole.PreDc, Data); }

// Stops after the first completed frame and leaves later bytes in the cache for the next call. If
// the cache runs dry in mid-frame, Step and Index keep the position and the next call carries on
// from there.
extern "C" uint8_t OPP_COM_FrameCheck(void) {
    uint8_t b;
    while (DC_Read(sg_ComConsole.PreDc, &b) == 0) {
        if (frame_step(sg_ComConsole.Frame, b)) return 1;
    }
    return 0;
}

extern "C" int OPP_COM_Loop(void) {
    OPP_COM_FrameCheck();
    return jyb::ok();
}

extern "C" int OPP_COM_Write(P_DSParam pDsParam) {
    // A null buffer is accepted only together with a length of 0.
    if (pDsParam == nullptr || (pDsParam->pBuffer == nullptr && pDsParam->BufferLen > 0))
        return jyb::fail(JYB_EINVAL);
    HAL_UART_Write(H_UART_ID_0, pDsParam->pBuffer, pDsParam->BufferLen, 0);
    return jyb::ok();
}

// Unlike OPP_COM_Config it leaves the UART closed. The cleared PreDc makes a second reset, or the
// next configuration, skip the closing step.
void jyb::com_input_reset() {
    if (sg_ComConsole.PreDc != nullptr) {
        HAL_UART_Close(H_UART_ID_0);  // no receive callback once its cache is gone
        DC_Close(&sg_ComConsole.PreDc);
    }
    memset(&sg_ComConsole, 0, sizeof sg_ComConsole);
}
