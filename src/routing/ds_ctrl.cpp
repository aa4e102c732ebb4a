// The control loop's state and the writer entry points.
#include "routing/ds_ctrl.h"

#include "cloud/net_link.h"
#include "cloud/net_pack.h"
#include "cloud/net_unpack.h"
#include "core/error.h"
#include "core/log.h"
#include "routing/manager.h"
#include "serial/com_dispatch.h"
#include "serial/com_frame.h"
#include "serial/com_input.h"

namespace {

T_DSCtrl s_tDsCtrl = {};

// Step 1: everything received goes to its unpacker, records added meanwhile included.
void drain_in_queue() {
    while (P_DSParam rec = DS_Read(&s_tDsCtrl.pCommDsIn)) {
        switch (rec->From) {
        case FROM_MCU:
        case FROM_MODULE:
            OPP_COM_Unpack(rec);
            break;
        case FROM_CLOUD:
        case FROM_APP:
            // Any record from the cloud counts as the answer to the oldest
            // backup; the end of a connection is no record from the cloud.
            if (!jyb::is_connection_end(rec)) OPP_DSCtrl_DeleteFirstWriteBak();
            OPP_NET_Unpack(rec);
            break;
        default:
            break;
        }
        DS_DeleteFirstPos(&s_tDsCtrl.pCommDsIn);
    }
}

// Step 2: everything to be sent goes to its link.
void drain_out_queue() {
    while (P_DSParam rec = DS_Read(&s_tDsCtrl.pCommDsOut)) {
        switch (rec->To) {
        case TO_MCU:
        case TO_MODULE:
            OPP_COM_Write(rec);
            OPP_Manager_Recv(rec->pBuffer, rec->BufferLen);
            break;
        case TO_CLOUD:
        case TO_APP:
            OPP_NET_Write(rec);  // sends only what is addressed to the cloud
            break;
        default:
            break;
        }
        DS_DeleteFirstPos(&s_tDsCtrl.pCommDsOut);
    }
}

// Step 3: one backup record. When the resend timer has run out, the head is
// forwarded again and kept; otherwise it has been answered or is fresh, and goes.
void look_after_backup() {
    P_DSParam rec = DS_Read(&s_tDsCtrl.pCommDsOutBak);
    if (rec == nullptr) return;
    if (SoftTimer_IsTimeout(&s_tDsCtrl.tSTimer) != 0) {
        DS_DeleteFirstPos(&s_tDsCtrl.pCommDsOutBak);
        return;
    }
    T_ComFrame frame{};
    // A frame whose data would run past the stored record is not resent.
    if (OPP_COM_GetFrameStruct(&frame, rec->pBuffer, rec->BufferLen) == 0 && rec->BufferLen >= 6 &&
        frame.DataLen <= rec->BufferLen - 6u) {
        OPP_DSCtrl_Pack(frame.Head.Code, frame.Head.Resullt, frame.pDataBuf, frame.DataLen, FROM_MCU, TO_CLOUD);
    }
    SoftTimer_Open(&s_tDsCtrl.tSTimer, DSCTRL_RESEND_MS);
}

}  // namespace

extern "C" P_DSCtrl OPP_DSCtrl_GetHandle(void) { return &s_tDsCtrl; }

extern "C" int OPP_DSCtrl_Config(void) {
    // Configured once at start-up; a second call starts from empty queues,
    // emptying the open ones rather than opening more. Only the queue
    // module's open, write, read and delete operations are used: a platform
    // may bring its own queue module with just those.
    SoftTimer_Close(&s_tDsCtrl.tSTimer);
    for (P_DSNodeHandle *q : {&s_tDsCtrl.pCommDsIn, &s_tDsCtrl.pCommDsOut, &s_tDsCtrl.pCommDsOutBak}) {
        if (*q == nullptr) {
            *q = DS_Open();
        } else {
            while (DS_DeleteFirstPos(q) == 0) {
            }
        }
    }
    jyb::net_unpack_reset();  // nothing received is queued any more
    return jyb::ok();
}

extern "C" int OPP_DSCtrl_Loop(void) {
    drain_in_queue();
    drain_out_queue();
    look_after_backup();
    return jyb::ok();
}

extern "C" int OPP_DSCtrl_ResendWriteBak(P_DSParam pDsParam) {
    DS_WriteDsParam(&s_tDsCtrl.pCommDsOutBak, pDsParam);
    if (SoftTimer_IsOpen(&s_tDsCtrl.tSTimer) != 0) SoftTimer_Open(&s_tDsCtrl.tSTimer, DSCTRL_RESEND_MS);
    return jyb::ok();
}

extern "C" int OPP_DSCtrl_DeleteFirstWriteBak(void) {
    DS_DeleteFirstPos(&s_tDsCtrl.pCommDsOutBak);
    SoftTimer_Close(&s_tDsCtrl.tSTimer);
    return jyb::ok();
}

namespace {

// The queue writer's result, passed on: a record whose copy could not be
// made is lost, and the producer learns it (0, or the negated error number).
int written(int rc) { return rc == 0 ? jyb::ok() : jyb::fail(rc < 0 ? -rc : JYB_EFAIL); }

}  // namespace

extern "C" int OPP_DSCtrl_DataIn(uint8_t *pBuf, int len, char from, char to) {
    const int rc = DS_Write(&s_tDsCtrl.pCommDsIn, pBuf, len, from, to);
    if (rc == -JYB_ENOMEM) JYB_LOG_MALLOC_ERROR();
    return written(rc);
}

extern "C" int OPP_DSCtrl_DataOut(uint8_t *pBuf, int len, char from, char to) {
    const int rc = DS_Write(&s_tDsCtrl.pCommDsOut, pBuf, len, from, to);
    if (rc == -JYB_ENOMEM) JYB_LOG_MALLOC_ERROR();
    return written(rc);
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

void jyb::ds_ctrl_reset() {
    SoftTimer_Close(&s_tDsCtrl.tSTimer);
    DS_Close(&s_tDsCtrl.pCommDsIn);
    DS_Close(&s_tDsCtrl.pCommDsOut);
    DS_Close(&s_tDsCtrl.pCommDsOutBak);
    s_tDsCtrl = T_DSCtrl{};
}
