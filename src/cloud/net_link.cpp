// The cloud link's socket and its receive and send steps.
//
// The handle is used by three tasks, and the socket layer frees it on close, so
// a close must never free it under a read or write in flight. Readers and
// writers borrow it: each counts itself in the slot of the current epoch
// (checking that the epoch did not move meanwhile) and only then loads the
// pointer. Replacing the pointer (close, or an open over an older socket)
// takes it out, moves the epoch on and waits until the old epoch's slot is
// empty: whoever could have loaded the old pointer counted itself there
// before the swap. Borrowers that come later count in the new slot, so a busy
// reader or writer cannot hold a close up for more than its one operation,
// and they find the new pointer (null after a close: "no socket open").
// Replacements are serialised so that two of them never watch the wrong slot.
// Reads and writes do not block, so the wait is short; vTaskDelay lets
// lower-priority borrowers finish.
#include "cloud/net_link.h"

#include "cloud/net_unpack.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "hal/socket.h"
#include "logger.h"
#include "routing/ds_ctrl.h"
#include "storage/db.h"

namespace {

jyb::AtomicField<P_SocketHandle> s_pCloudSocketHandle{nullptr};
jyb::AtomicField<unsigned> s_epoch{0};
jyb::AtomicField<unsigned> s_users[2] = {0, 0};  // borrowers per epoch parity
jyb::TaskLock s_replacing;  // one replacement at a time

// The open socket for the duration of one read or write, or null.
class Borrow {
public:
    Borrow() {
        for (;;) {
            unsigned e = s_epoch.load();
            slot_ = e & 1u;
            s_users[slot_].fetch_add(1);
            if (s_epoch.load() == e) break;
            s_users[slot_].fetch_sub(1);  // a replacement moved on meanwhile: count in the new slot
        }
        h_ = s_pCloudSocketHandle.load();
    }
    ~Borrow() { s_users[slot_].fetch_sub(1); }
    Borrow(const Borrow &) = delete;
    Borrow &operator=(const Borrow &) = delete;
    P_SocketHandle get() const { return h_; }

private:
    unsigned slot_ = 0;
    P_SocketHandle h_ = nullptr;
};

// Puts `next` in place of the current handle. The one taken out, if any, is
// closed once no borrower can be using it; its close result goes to *closed.
bool replace_handle(P_SocketHandle next, int *closed) {
    P_SocketHandle old;
    {
        jyb::LockGuard hold(s_replacing);
        old = s_pCloudSocketHandle.exchange(next);
        if (old != nullptr) {
            unsigned slot = s_epoch.fetch_add(1) & 1u;
            while (s_users[slot].load() != 0) vTaskDelay(1);
        }
    }
    if (old == nullptr) return false;
    *closed = HAL_Socket_Close(old);
    // No read of the old socket is in flight any more: its records are all queued.
    jyb::net_unpack_connection_ended();
    return true;
}

}  // namespace

extern "C" int OPP_NET_Config(void) {
    jyb::log_printf("[OPP_NET_Config]...\r\n");
    return jyb::ok();
}

extern "C" int OPP_NET_Loop(void) {
    Borrow sock;
    if (sock.get() == nullptr) return jyb::ok();
    jyb::HeapBuf<uint8_t> chunk(NET_RECV_CHUNK);
    if (!chunk) {
        JYB_LOG_MALLOC_ERROR();
        return jyb::fail(JYB_EFAIL);
    }
    int n = HAL_Socket_Read(sock.get(), chunk.get(), NET_RECV_CHUNK);
    // The read boundary is the record boundary: framing is the unpacker's.
    if (n >= 1) OPP_DSCtrl_DataIn(chunk.get(), n, FROM_CLOUD, TO_UNKOWN);
    return jyb::ok();
}

extern "C" int OPP_NET_ClientOpen(const char *ipStr, uint16_t Port, uint8_t type) {
    OPP_NET_ClientClose();
    E_SocketType kind = type == SERVER_SOCK_TYPE_TCP ? SOCKET_TCP : SOCKET_UDP;
    // Opened outside any borrow: a TCP connect may take the stack's time-out.
    P_SocketHandle h = HAL_Socket_Open(ipStr, Port, SOCKET_CLIENT, kind);
    if (h == nullptr) return jyb::fail(JYB_EFAIL);
    // Another task may have opened meanwhile: the socket replaced is closed, not lost.
    int closed = 0;
    replace_handle(h, &closed);
    return jyb::ok();
}

extern "C" int OPP_NET_ClientClose(void) {
    int r = 0;
    if (!replace_handle(nullptr, &r)) return jyb::fail(JYB_EFAIL);
    jyb::log_printf("[OPP_NET_ClientClose] ret = %d\r\n", r);
    if (r == 0) return jyb::ok();
    return jyb::fail(r < 0 ? -r : r);
}

extern "C" int OPP_NET_Write(P_DSParam pDsParam) {
    Borrow sock;
    if (sock.get() == nullptr) {
        LOG_DBG_PRINTF("Cloud Socket not Open");
        return jyb::fail(JYB_EFAIL);
    }
    if (pDsParam == nullptr || pDsParam->To != TO_CLOUD) return jyb::ok();
    LOG_DBG_PRINTF("Send To Cloud:");
    // A frame cut short on a stream would also spoil the frame after it on the
    // cloud's side: send the rest while the socket takes bytes, and report a
    // record it did not take whole.
    uint32_t len = pDsParam->BufferLen;
    uint32_t sent = 0;
    while (sent < len) {
        int n = HAL_Socket_Write(sock.get(), pDsParam->pBuffer + sent, len - sent);
        if (n <= 0) break;
        sent += static_cast<uint32_t>(n);
    }
    if (sent < len) return jyb::fail(JYB_EWRITE);
    return jyb::ok();
}

void jyb::net_link_reset() {
    int closed = 0;
    replace_handle(nullptr, &closed);
}
