// Building and parsing device frames.
#include "serial/com_frame.h"

#include <string.h>

#include "core/bytes.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "routing/ds_ctrl.h"
#include "serial/crc.h"

extern "C" int OPP_COM_SetFrameHead(uint8_t *pDesBuf, int Code, uint8_t Resullt, uint16_t Len) {
    if (pDesBuf == nullptr) {
        jyb::log_printf("\r\n[OPP_COM_SetFrameHead]Handle Error...\r\n");
        return jyb::fail(JYB_EFAIL);
    }
    pDesBuf[0] = COM_FRAME_MAGIC;
    // The 7 counts the length field, result, code and CRC, but not the magic byte. One data byte
    // gives 8, stored as 00 08. OPP_COM_Pack limits Len to 65527, so the largest sum is 65534 and
    // still fits 16 bits.
    jyb::put_be16(pDesBuf + 1, static_cast<uint16_t>(Len + 7u));
    pDesBuf[3] = Resullt;
    // Only the low 16 bits of Code travel in the frame.
    jyb::put_be16(pDesBuf + 4, static_cast<uint16_t>(Code));
    return 0;
}

extern "C" uint16_t OPP_FrameGetCRC16(uint8_t *pBuf, uint16_t Len, uint16_t startPos) {
    // An empty range is answered before the subtraction below, which would otherwise go negative
    // and turn into a huge size.
    if (pBuf == nullptr || startPos >= Len) return 0;
    return jyb::crc16_x25(pBuf + startPos, static_cast<size_t>(Len - startPos));
}

extern "C" uint16_t OPP_COM_Pack(uint8_t *pDesBuf, int code, uint8_t resullt, uint8_t *pSrcBuf, int len, char,
                                 char) {
    // A length the 16-bit fields cannot carry would write past the caller's buffer.
    if (len < 0 || len > static_cast<int>(COM_FRAME_MAX_BUILD_DATA) || (pSrcBuf == nullptr && len > 0)) {
        jyb::set_error(JYB_EINVAL);
        return 0;
    }
    // Must come before the copy, since this call is also what refuses a null pDesBuf.
    if (OPP_COM_SetFrameHead(pDesBuf, code, resullt, static_cast<uint16_t>(len)) != 0) return 0;
    if (len >= 1) memcpy(pDesBuf + COM_FRAME_HEAD_LEN, pSrcBuf, static_cast<size_t>(len));
    const uint16_t end = static_cast<uint16_t>(len + static_cast<int>(COM_FRAME_HEAD_LEN));
    // Head and data have to be in place first, because the CRC is taken over them. It starts at 1
    // to skip the magic byte. With 3 data bytes end is 9: bytes 1 to 8 are covered, the CRC goes
    // to 9 and 10, and the returned length is 11.
    jyb::put_be16(pDesBuf + end, OPP_FrameGetCRC16(pDesBuf, end, 1));
    return static_cast<uint16_t>(len + static_cast<int>(COM_FRAME_MIN_LEN));
}

extern "C" int OPP_COM_PackToDS(int code, uint8_t resullt, uint8_t *pBuf, int len, char from, char to) {
    // The same test as in OPP_COM_Pack, made earlier so that a negative len never reaches the size
    // calculation of the allocation.
    if (len < 0 || len > static_cast<int>(COM_FRAME_MAX_BUILD_DATA) || (pBuf == nullptr && len > 0))
        return jyb::fail(JYB_EINVAL);
    jyb::HeapBuf<uint8_t> frame(static_cast<size_t>(len) + COM_FRAME_MIN_LEN);
    if (!frame) {
        JYB_LOG_MALLOC_ERROR();
        return jyb::fail(JYB_EFAIL);
    }
    const uint16_t n = OPP_COM_Pack(frame.get(), code, resullt, pBuf, len, from, to);
    // A frame the out-queue could not take is lost: the caller is told.
    return OPP_DSCtrl_DataOut(frame.get(), n, from, to);
}

// The output is written only after all checks pass, so on an error the caller's structure keeps
// its previous contents.
extern "C" int OPP_COM_GetFrameStruct(P_ComFrame pCFHdl, uint8_t *pBuf, uint16_t Len) {
    if (pCFHdl == nullptr) {
        jyb::log_printf("\r\n[OPP_COM_GetFrameStruct]Struct Handle Error...\r\n");
        return jyb::fail(JYB_EFAIL);
    }
    if (pBuf == nullptr) return jyb::fail(JYB_EINVAL);
    // The length field comes from outside: the data it describes must lie inside
    // the record, or the dispatcher would read past it.
    if (Len < COM_FRAME_MIN_LEN) return jyb::fail(JYB_ESHORT);
    const uint16_t frame_len = jyb::get_be16(pBuf + 1);
    // FrameLen leaves out the magic byte, hence the + 1: a value of 10 needs 11 bytes in the
    // record. Surplus bytes after the frame are accepted. The lower limit of 7 keeps the DataLen
    // subtraction below from wrapping.
    if (frame_len < COM_FRAME_MIN_LEN - 1 || static_cast<uint32_t>(frame_len) + 1u > Len)
        return jyb::fail(JYB_EBADREC);
    pCFHdl->Head.MagicCode = pBuf[0];
    pCFHdl->Head.FrameLen = frame_len;
    pCFHdl->Head.Resullt = pBuf[3];
    pCFHdl->Head.Code = jyb::get_be16(pBuf + 4);
    // Valid only as long as the caller's buffer is.
    pCFHdl->pDataBuf = pBuf + COM_FRAME_HEAD_LEN;
    pCFHdl->DataLen = static_cast<uint16_t>(frame_len - 7u);
    return jyb::ok();
}
