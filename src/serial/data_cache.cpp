#include "serial/data_cache.h"

#include "core/error.h"
#include "core/shared.h"
#include "logger.h"
#include "plat/kernel.h"

namespace {

// The record's positions stay plain 16-bit fields (its layout is shared with C);
// every access from the two sides goes through an atomic view of them: the
// writer publishes a byte with a release store of its position, the reader
// takes it after an acquire load.

uint16_t next(uint16_t pos, uint16_t size) { return static_cast<uint16_t>((pos + 1u) % size); }

}  // namespace

extern "C" P_DcHandle DC_Open(uint32_t Size) {
    // Positions are 16-bit: a larger area could not be addressed (and 65536 would store as 0).
    if (Size == 0 || Size > 0xFFFFu) return nullptr;
    auto *dc = static_cast<P_DcHandle>(pvPortMalloc(sizeof(T_DcHandle)));
    if (dc == nullptr) {
        LOG_DBG_PRINTF("[DC_Open]Malloc 1 Failed!!!");
        return nullptr;
    }
    dc->pBuffer = static_cast<uint8_t *>(pvPortMalloc(Size));
    if (dc->pBuffer == nullptr) {
        LOG_DBG_PRINTF("[DC_Open]Malloc 2 Failed!!!");
        vPortFree(dc);
        return nullptr;
    }
    dc->in = 0;
    dc->out = 0;
    dc->Size = static_cast<uint16_t>(Size);
    return dc;
}

extern "C" int DC_Write(P_DcHandle pDc, uint8_t Data) {
    if (pDc == nullptr) return jyb::fail(JYB_EFAIL);
    const uint16_t in = pDc->in;  // only this side writes it
    const uint16_t to = next(in, pDc->Size);
    // Full: keep what is unread and drop the new byte. Moving `in` onto `out`
    // would turn a full cache into an empty one and overwrite bytes the reader
    // may be taking at that moment.
    if (to == jyb::atomic_view(pDc->out).load(std::memory_order_acquire)) return jyb::fail(JYB_ETOOLONG);
    pDc->pBuffer[in] = Data;
    jyb::atomic_view(pDc->in).store(to, std::memory_order_release);
    return 0;
}

extern "C" int DC_Read(P_DcHandle pDc, uint8_t *pReadVal) {
    if (pDc == nullptr || pReadVal == nullptr) return jyb::fail(JYB_EFAIL);
    const uint16_t out = pDc->out;  // only this side writes it
    if (out == jyb::atomic_view(pDc->in).load(std::memory_order_acquire)) return jyb::fail(JYB_EFAIL);
    *pReadVal = pDc->pBuffer[out];
    jyb::atomic_view(pDc->out).store(next(out, pDc->Size), std::memory_order_release);
    return 0;
}

extern "C" int DC_Clear(P_DcHandle pDc) {
    if (pDc == nullptr) return jyb::fail(JYB_EFAIL);
    // The reader catches up with the writer; resetting `in` from here would race with it.
    jyb::atomic_view(pDc->out).store(jyb::atomic_view(pDc->in).load(std::memory_order_acquire), std::memory_order_release);
    return 0;
}

extern "C" int DC_Close(P_DcHandle *pDc) {
    if (pDc == nullptr || *pDc == nullptr) return jyb::fail(JYB_EINVAL);
    vPortFree((*pDc)->pBuffer);
    vPortFree(*pDc);
    *pDc = nullptr;
    return 0;
}

namespace jyb {

uint16_t dc_count(P_DcHandle pDc) {
    if (pDc == nullptr) return 0;
    const uint16_t in = jyb::atomic_view(pDc->in).load(std::memory_order_acquire);
    const uint16_t out = jyb::atomic_view(pDc->out).load(std::memory_order_acquire);
    return static_cast<uint16_t>((in + pDc->Size - out) % pDc->Size);
}

}  // namespace jyb
