// The control loop's state and the writer entry points.
#include "routing/ds_ctrl.h"

#include "cloud/net_pack.h"
#include "core/error.h"
#include "serial/com_frame.h"

namespace {
T_DSCtrl s_tDsCtrl = {};
}

extern "C" P_DSCtrl OPP_DSCtrl_GetHandle(void) { return &s_tDsCtrl; }

extern "C" int OPP_DSCtrl_Config(void) {
    // Configured once at start-up; a second call starts from empty queues
    // instead of leaking the first ones.
    DS_Close(&s_tDsCtrl.pCommDsIn);
    DS_Close(&s_tDsCtrl.pCommDsOut);
    DS_Close(&s_tDsCtrl.pCommDsOutBak);
    SoftTimer_Close(&s_tDsCtrl.tSTimer);
    s_tDsCtrl.pCommDsIn = DS_Open();
    s_tDsCtrl.pCommDsOut = DS_Open();
    s_tDsCtrl.pCommDsOutBak = DS_Open();
    return jyb::ok();
}

extern "C" int OPP_DSCtrl_DataIn(uint8_t *pBuf, int len, char from, char to) {
    DS_Write(&s_tDsCtrl.pCommDsIn, pBuf, len, from, to);
    return jyb::ok();
}

extern "C" int OPP_DSCtrl_DataOut(uint8_t *pBuf, int len, char from, char to) {
    DS_Write(&s_tDsCtrl.pCommDsOut, pBuf, len, from, to);
    return jyb::ok();
}

extern "C" int OPP_DSCtrl_Pack(int code, uint8_t result, void *pBuf, int len, char from, char to) {
    switch (to) {
    case TO_MCU:
    case TO_MODULE:
        OPP_COM_PackToDS(code, result, static_cast<uint8_t *>(pBuf), len, from, to);
        break;
    case TO_CLOUD:
    case TO_APP:
        OPP_NET_Pack(code, result, pBuf, len, from, to);
        break;
    default:
        break;  // no destination: nothing is built
    }
    return jyb::ok();
}
