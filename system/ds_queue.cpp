// Each record is one heap block: list link, record and bytes with their NUL.
// Appends allocate outside the critical section and only link the finished
// node inside it, so writers never move or free what the reader holds; only
// the reader unlinks the head.
#include "ds_queue.h"

#include <string.h>

#include "plat/kernel.h"

// Records enter through append, which both write calls share, and leave in two steps: DS_Read
// lends a pointer into the head block, and DS_DeleteFirstPos unlinks and frees that block, so the
// reader must be done with a record before deleting it. The node's head, tail and count change
// together inside the kernel critical section. DS_Close drains through the same delete call, then
// frees the node and clears the caller's handle, so no other task may still be using the queue.
struct DsRecord {
    DsRecord *next;
    tDSParam param;
    // bytes follow
};

// head and tail are both null exactly when the queue is empty; count is the number of linked
// records.
struct tDSNode {
    DsRecord *head;
    DsRecord *tail;
    unsigned count;
};

namespace {

bool append(P_DSNodeHandle *ppHandle, const uint8_t *bytes, int len, int8_t from, int8_t to) {
    if (ppHandle == nullptr || *ppHandle == nullptr || len < 0 || len > 0xFFFF || (bytes == nullptr && len > 0))
        return false;
    auto *rec = static_cast<DsRecord *>(pvPortMalloc(sizeof(DsRecord) + static_cast<size_t>(len) + 1));
    if (rec == nullptr) return false;
    // rec + 1 is the first byte past the struct: with len 3 the block has 4 bytes there, and the
    // NUL goes to copy[3].
    uint8_t *copy = reinterpret_cast<uint8_t *>(rec + 1);
    if (len > 0) memcpy(copy, bytes, static_cast<size_t>(len));
    copy[len] = 0;
    rec->next = nullptr;
    rec->param.From = from;
    rec->param.To = to;
    rec->param.BufferLen = static_cast<uint16_t>(len);
    rec->param.pBuffer = copy;

    tDSNode *q = *ppHandle;
    vPortEnterCritical();
    if (q->tail != nullptr) {
        q->tail->next = rec;
    } else {
        q->head = rec;
    }
    q->tail = rec;
    q->count++;
    vPortExitCritical();
    return true;
}

}  // namespace

extern "C" P_DSNodeHandle DS_Open(void) {
    auto *q = static_cast<tDSNode *>(pvPortMalloc(sizeof(tDSNode)));
    if (q != nullptr) *q = tDSNode{nullptr, nullptr, 0};
    return q;
}

extern "C" int DS_Write(P_DSNodeHandle *ppHandle, uint8_t *pBuf, int len, char from, char to) {
    // These are append's own checks, made here first so that a false from append can only mean a
    // failed allocation, reported as -28.
    if (ppHandle == nullptr || *ppHandle == nullptr || len < 0 || len > 0xFFFF || (pBuf == nullptr && len > 0))
        return -22;
    return append(ppHandle, pBuf, len, static_cast<int8_t>(from), static_cast<int8_t>(to)) ? 0 : -28;
}

extern "C" int DS_WriteDsParam(P_DSNodeHandle *ppHandle, P_DSParam pDsParam) {
    if (pDsParam == nullptr || ppHandle == nullptr || *ppHandle == nullptr) return -22;
    return append(ppHandle, pDsParam->pBuffer, pDsParam->BufferLen, pDsParam->From, pDsParam->To) ? 0 : -28;
}

extern "C" P_DSParam DS_Read(P_DSNodeHandle *ppHandle) {
    if (ppHandle == nullptr || *ppHandle == nullptr) return nullptr;
    tDSNode *q = *ppHandle;
    vPortEnterCritical();
    DsRecord *head = q->head;
    vPortExitCritical();
    return head ? &head->param : nullptr;
}

extern "C" int DS_DeleteFirstPos(P_DSNodeHandle *ppHandle) {
    if (ppHandle == nullptr || *ppHandle == nullptr) return -22;
    tDSNode *q = *ppHandle;
    vPortEnterCritical();
    DsRecord *head = q->head;
    if (head != nullptr) {
        q->head = head->next;
        // Taking the last record must clear tail too, or the next append would write its link into
        // a freed block.
        if (q->head == nullptr) q->tail = nullptr;
        q->count--;
    }
    vPortExitCritical();
    if (head == nullptr) return -61;
    vPortFree(head);
    return 0;
}

extern "C" unsigned DS_Count(P_DSNodeHandle *ppHandle) {
    if (ppHandle == nullptr || *ppHandle == nullptr) return 0;
    vPortEnterCritical();
    unsigned n = (*ppHandle)->count;
    vPortExitCritical();
    return n;
}

extern "C" void DS_Close(P_DSNodeHandle *ppHandle) {
    if (ppHandle == nullptr || *ppHandle == nullptr) return;
    while (DS_DeleteFirstPos(ppHandle) == 0) {
    }
    vPortFree(*ppHandle);
    *ppHandle = nullptr;
}
