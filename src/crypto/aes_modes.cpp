// Block cipher modes over the block core: ECB, CBC, OFB and CFB-128, with
// streaming updates and PKCS#7 padding for ECB and CBC.
#include <string.h>

#include "crypto/internal/aes.h"

namespace {

constexpr unsigned kBlock = AES_BLOCK_LEN;

// A context whose buffer count is out of range would make the next copy run
// past Buffer: refuse it instead.
bool ctx_ok(const AES_ALG_INFO *c) { return c != nullptr && c->BufLen <= kBlock; }

// Blocks as four 32-bit words: memcpy of one word keeps it free of alignment
// and aliasing assumptions and compiles to one load or store (a Cortex-M4
// reads unaligned words); a 16-byte memcpy or 64-bit words would be a loop or
// a call there when the firmware is built for size. Every word is read before
// any is written, so d may be a or b.
inline uint32_t ld32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void st32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

inline void xor16(uint8_t *d, const uint8_t *a, const uint8_t *b) {
    const uint32_t x0 = ld32(a) ^ ld32(b), x1 = ld32(a + 4) ^ ld32(b + 4);
    const uint32_t x2 = ld32(a + 8) ^ ld32(b + 8), x3 = ld32(a + 12) ^ ld32(b + 12);
    st32(d, x0);
    st32(d + 4, x1);
    st32(d + 8, x2);
    st32(d + 12, x3);
}

inline void copy16(uint8_t *d, const uint8_t *a) {
    const uint32_t x0 = ld32(a), x1 = ld32(a + 4), x2 = ld32(a + 8), x3 = ld32(a + 12);
    st32(d, x0);
    st32(d + 4, x1);
    st32(d + 8, x2);
    st32(d + 12, x3);
}

// One-block steps. `in` and `out` may be the same block. The update and
// final drivers take them by pointer: one copy of each driver keeps the
// target code small, and a call per block is nothing beside the cipher.
using Step = void (*)(AES_ALG_INFO *, const uint8_t *, uint8_t *);

void ecb_enc(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {
    copy16(out, in);
    AES_Encrypt(c->RoundKey, out);
}
void ecb_dec(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {
    copy16(out, in);
    AES_Decrypt(c->RoundKey, out);
}
void cbc_enc(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {
    xor16(out, in, c->ChainVar);
    AES_Encrypt(c->RoundKey, out);
    copy16(c->ChainVar, out);
}
void cbc_dec(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {
    uint8_t t[kBlock];
    copy16(t, in);
    AES_Decrypt(c->RoundKey, t);
    // The ciphertext block becomes the chain value; it is read before out,
    // which may be the same block, is written.
    const uint32_t x0 = ld32(in), x1 = ld32(in + 4), x2 = ld32(in + 8), x3 = ld32(in + 12);
    xor16(out, t, c->ChainVar);
    st32(c->ChainVar, x0);
    st32(c->ChainVar + 4, x1);
    st32(c->ChainVar + 8, x2);
    st32(c->ChainVar + 12, x3);
}
void ofb(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {  // the same both ways
    AES_Encrypt(c->RoundKey, c->ChainVar);
    xor16(out, in, c->ChainVar);
}
void cfb_enc(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {
    AES_Encrypt(c->RoundKey, c->ChainVar);
    xor16(c->ChainVar, c->ChainVar, in);
    copy16(out, c->ChainVar);
}
void cfb_dec(AES_ALG_INFO *c, const uint8_t *in, uint8_t *out) {
    uint8_t t[kBlock];
    copy16(t, c->ChainVar);
    AES_Encrypt(c->RoundKey, t);
    copy16(c->ChainVar, in);
    xor16(out, t, c->ChainVar);
}

// The streaming rule shared by every update. Encryption (keep = 0) processes
// as soon as a whole block is there; decryption (keep = 1) always holds the
// last 1 to 16 bytes back so that the final step sees the last block.
unsigned update(Step step, AES_ALG_INFO *c, const uint8_t *in, unsigned len, uint8_t *out, unsigned *out_len,
                unsigned keep) {
    if (!ctx_ok(c) || out_len == nullptr || (in == nullptr && len != 0)) return AES_ERR_FATAL;
    if (len < kBlock + keep - c->BufLen) {  // written so that a huge len cannot wrap
        if (len != 0) memcpy(c->Buffer + c->BufLen, in, len);
        c->BufLen += len;
        *out_len = 0;
        return AES_SUCCESS;
    }
    // Streaming output runs ahead of the input it was made from, so in-place use would clobber it.
    if (out == nullptr || in == out) return AES_ERR_FATAL;
    const unsigned fill = kBlock - c->BufLen;
    if (fill != 0) memcpy(c->Buffer + c->BufLen, in, fill);
    in += fill;
    len -= fill;
    step(c, c->Buffer, out);
    unsigned done = kBlock;
    while (len >= kBlock + keep) {
        step(c, in, out + done);
        in += kBlock;
        len -= kBlock;
        done += kBlock;
    }
    if (len != 0) memcpy(c->Buffer, in, len);
    c->BufLen = len;
    *out_len = done;
    return AES_SUCCESS;
}

unsigned padded_enc_final(Step step, AES_ALG_INFO *c, uint8_t *out, unsigned *out_len) {
    if (!ctx_ok(c) || out_len == nullptr) return AES_ERR_FATAL;
    *out_len = 0;
    const unsigned pad = PaddSet(c->Buffer, c->BufLen, kBlock, c->PadType);
    if (pad > kBlock) return pad;
    if (pad == 0) return AES_SUCCESS;  // no padding and nothing left over
    if (out == nullptr) return AES_ERR_FATAL;
    step(c, c->Buffer, out);
    c->BufLen = 0;
    *out_len = kBlock;
    return AES_SUCCESS;
}

// The last block is decrypted into a scratch block and only the plaintext
// proper is copied out, so a failed padding check writes nothing.
unsigned padded_dec_final(Step step, AES_ALG_INFO *c, uint8_t *out, unsigned *out_len) {
    if (!ctx_ok(c) || out_len == nullptr) return AES_ERR_FATAL;
    if (c->BufLen == 0) {
        *out_len = 0;
        return AES_SUCCESS;
    }
    *out_len = kBlock;
    if (c->BufLen != kBlock) return AES_ERR_CIPHER_LEN;
    uint8_t t[kBlock];
    step(c, c->Buffer, t);
    const unsigned pad = PaddCheck(t, kBlock, c->PadType);
    if (pad > kBlock) return pad;
    if (out == nullptr) return AES_ERR_FATAL;
    memcpy(out, t, kBlock - pad);
    c->BufLen = 0;
    *out_len = kBlock - pad;
    return AES_SUCCESS;
}

// OFB and CFB end with a partial block, and in both directions of both modes
// it is the buffered bytes xor the next keystream block E(V).
unsigned stream_final(AES_ALG_INFO *c, uint8_t *out, unsigned *out_len) {
    if (!ctx_ok(c) || out_len == nullptr) return AES_ERR_FATAL;
    const unsigned n = c->BufLen;
    *out_len = 0;
    if (n == 0) return AES_SUCCESS;
    if (out == nullptr) return AES_ERR_FATAL;
    AES_Encrypt(c->RoundKey, c->ChainVar);
    for (unsigned i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(c->Buffer[i] ^ c->ChainVar[i]);
    c->BufLen = 0;
    *out_len = n;
    return AES_SUCCESS;
}

}  // namespace

extern "C" {

unsigned int AES_SetAlgInfo(unsigned int ModeID, unsigned int PadType, unsigned char *IV, AES_ALG_INFO *AlgInfo) {
    if (AlgInfo == nullptr || ModeID < AES_ECB_MODE || ModeID > AES_CFB_MODE ||
        (PadType != AES_NO_PADDING && PadType != AES_PKCS_PADDING)) {
        return AES_ERR_FATAL;
    }
    AlgInfo->ModeID = ModeID;
    AlgInfo->PadType = PadType;
    if (IV != nullptr) {
        memcpy(AlgInfo->IV, IV, kBlock);
    } else {
        memset(AlgInfo->IV, 0, kBlock);
    }
    return AES_SUCCESS;
}

unsigned int AES_EncInit(AES_ALG_INFO *AlgInfo) {
    if (AlgInfo == nullptr) return AES_ERR_FATAL;
    AlgInfo->BufLen = 0;
    if (AlgInfo->ModeID != AES_ECB_MODE) memcpy(AlgInfo->ChainVar, AlgInfo->IV, kBlock);
    return AES_SUCCESS;
}

unsigned int AES_DecInit(AES_ALG_INFO *AlgInfo) { return AES_EncInit(AlgInfo); }

unsigned int ECB_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return update(ecb_enc, AlgInfo, PlainTxt, PlainTxtLen, CipherTxt, CipherTxtLen, 0);
}
unsigned int CBC_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return update(cbc_enc, AlgInfo, PlainTxt, PlainTxtLen, CipherTxt, CipherTxtLen, 0);
}
unsigned int OFB_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return update(ofb, AlgInfo, PlainTxt, PlainTxtLen, CipherTxt, CipherTxtLen, 0);
}
unsigned int CFB_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return update(cfb_enc, AlgInfo, PlainTxt, PlainTxtLen, CipherTxt, CipherTxtLen, 0);
}
unsigned int ECB_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return update(ecb_dec, AlgInfo, CipherTxt, CipherTxtLen, PlainTxt, PlainTxtLen, 1);
}
unsigned int CBC_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return update(cbc_dec, AlgInfo, CipherTxt, CipherTxtLen, PlainTxt, PlainTxtLen, 1);
}
unsigned int OFB_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return update(ofb, AlgInfo, CipherTxt, CipherTxtLen, PlainTxt, PlainTxtLen, 1);
}
unsigned int CFB_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return update(cfb_dec, AlgInfo, CipherTxt, CipherTxtLen, PlainTxt, PlainTxtLen, 1);
}

unsigned int ECB_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return padded_enc_final(ecb_enc, AlgInfo, CipherTxt, CipherTxtLen);
}
unsigned int CBC_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return padded_enc_final(cbc_enc, AlgInfo, CipherTxt, CipherTxtLen);
}
unsigned int OFB_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return stream_final(AlgInfo, CipherTxt, CipherTxtLen);
}
unsigned int CFB_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    return stream_final(AlgInfo, CipherTxt, CipherTxtLen);
}
unsigned int ECB_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return padded_dec_final(ecb_dec, AlgInfo, PlainTxt, PlainTxtLen);
}
unsigned int CBC_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return padded_dec_final(cbc_dec, AlgInfo, PlainTxt, PlainTxtLen);
}
unsigned int OFB_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return stream_final(AlgInfo, PlainTxt, PlainTxtLen);
}
unsigned int CFB_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    return stream_final(AlgInfo, PlainTxt, PlainTxtLen);
}

}  // extern "C"

namespace {

using UpdateFn = unsigned int (*)(AES_ALG_INFO *, unsigned char *, unsigned int, unsigned char *, unsigned int *);
using FinalFn = unsigned int (*)(AES_ALG_INFO *, unsigned char *, unsigned int *);

struct ModeSteps {
    UpdateFn enc_update, dec_update;
    FinalFn enc_final, dec_final;
};

// Indexed by ModeID - 1.
const ModeSteps kModeSteps[] = {
    {ECB_EncUpdate, ECB_DecUpdate, ECB_EncFinal, ECB_DecFinal},
    {CBC_EncUpdate, CBC_DecUpdate, CBC_EncFinal, CBC_DecFinal},
    {OFB_EncUpdate, OFB_DecUpdate, OFB_EncFinal, OFB_DecFinal},
    {CFB_EncUpdate, CFB_DecUpdate, CFB_EncFinal, CFB_DecFinal},
};

const ModeSteps *steps_of(const AES_ALG_INFO *c) {
    if (c == nullptr || c->ModeID < AES_ECB_MODE || c->ModeID > AES_CFB_MODE) return nullptr;
    return &kModeSteps[c->ModeID - AES_ECB_MODE];
}

}  // namespace

extern "C" {

unsigned int PaddSet(unsigned char *pbOutBuffer, unsigned int dRmdLen, unsigned int dBlockLen,
                     unsigned int dPaddingType) {
    switch (dPaddingType) {
    case AES_NO_PADDING: return dRmdLen == 0 ? 0 : AES_ERR_DATA_LEN;
    case AES_PKCS_PADDING: {
        // Counts above the block length would be read as a status by the final step.
        if (pbOutBuffer == nullptr || dBlockLen == 0 || dBlockLen > kBlock || dRmdLen >= dBlockLen) {
            return AES_ERR_FATAL;
        }
        const unsigned n = dBlockLen - dRmdLen;
        memset(pbOutBuffer + dRmdLen, static_cast<int>(n), n);
        return n;
    }
    default: return AES_ERR_FATAL;
    }
}

unsigned int PaddCheck(unsigned char *pbOutBuffer, unsigned int dBlockLen, unsigned int dPaddingType) {
    switch (dPaddingType) {
    case AES_NO_PADDING: return 0;
    case AES_PKCS_PADDING: {
        if (pbOutBuffer == nullptr || dBlockLen == 0 || dBlockLen > kBlock) return AES_ERR_FATAL;
        const unsigned p = pbOutBuffer[dBlockLen - 1];
        if (p == 0 || p > dBlockLen) return AES_ERR_PAD_CHECK;
        for (unsigned i = dBlockLen - p; i < dBlockLen; ++i) {
            if (pbOutBuffer[i] != p) return AES_ERR_PAD_CHECK;
        }
        return p;
    }
    default: return AES_ERR_FATAL;
    }
}

unsigned int AES_EncUpdate(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int PlainTxtLen,
                           unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    const ModeSteps *m = steps_of(AlgInfo);
    return m ? m->enc_update(AlgInfo, PlainTxt, PlainTxtLen, CipherTxt, CipherTxtLen) : AES_ERR_FATAL;
}

unsigned int AES_DecUpdate(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int CipherTxtLen,
                           unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    const ModeSteps *m = steps_of(AlgInfo);
    return m ? m->dec_update(AlgInfo, CipherTxt, CipherTxtLen, PlainTxt, PlainTxtLen) : AES_ERR_FATAL;
}

unsigned int AES_EncFinal(AES_ALG_INFO *AlgInfo, unsigned char *CipherTxt, unsigned int *CipherTxtLen) {
    const ModeSteps *m = steps_of(AlgInfo);
    return m ? m->enc_final(AlgInfo, CipherTxt, CipherTxtLen) : AES_ERR_FATAL;
}

unsigned int AES_DecFinal(AES_ALG_INFO *AlgInfo, unsigned char *PlainTxt, unsigned int *PlainTxtLen) {
    const ModeSteps *m = steps_of(AlgInfo);
    return m ? m->dec_final(AlgInfo, PlainTxt, PlainTxtLen) : AES_ERR_FATAL;
}

}  // extern "C"
