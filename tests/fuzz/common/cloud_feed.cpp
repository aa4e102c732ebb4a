/*
 * Queues the bytes as one cloud record, unpacks it and removes it whatever the outcome, returning
 * the unpacker's result, or -1 when queueing or reading fails.
 */
#include "cloud_feed.h"

#include "cloud/net_unpack.h"
#include "ds_queue.h"
#include "routing/ds_ctrl.h"

namespace jyb_fuzz {

int cloud_feed(const uint8_t *bytes, size_t len) {
    P_DSCtrl ctrl = OPP_DSCtrl_GetHandle();
    if (OPP_DSCtrl_DataIn(const_cast<uint8_t *>(bytes), static_cast<int>(len), FROM_CLOUD, TO_UNKOWN) != 0) return -1;
    P_DSParam rec = DS_Read(&ctrl->pCommDsIn);
    if (rec == nullptr) return -1;
    const int r = OPP_NET_Unpack(rec);
    DS_DeleteFirstPos(&ctrl->pCommDsIn);
    return r;
}

}  // namespace jyb_fuzz
