// One-shot AES-128-CBC/PKCS#7 and the Base64 envelope. Each call works in one
// heap buffer of its own and frees it before returning; the context with its
// round keys lives on the caller's stack, so tasks may call these at once.
#include "crypto/aes_cbc.h"

#include <string.h>

#include "core/heap.h"
#include "core/log.h"
#include "crypto/internal/aes.h"
#include "crypto/base64.h"

namespace {

using jyb::HeapBuf;

// Far above any frame the module handles; keeps every size below from wrapping.
constexpr unsigned kMaxLen = 0x1000000u;

inline unsigned char *u8(char *p) { return reinterpret_cast<unsigned char *>(p); }

// The wrappers take the key length as unsigned int but the one-shot calls as
// char: a length that does not fit must fail rather than be truncated to 16.
bool key_len_fits(unsigned keylen) { return keylen <= 0x7Fu; }

}  // namespace

extern "C" {

int AESEncode(char *srcString, int srcLen, char *dstString, int *dstLen, char *usrkey, char usrkeylen,
              char *usriv) {
    if (srcLen < 0 || static_cast<unsigned>(srcLen) > kMaxLen || (srcString == nullptr && srcLen != 0) ||
        dstString == nullptr || dstLen == nullptr) {
        return -1;
    }
    HeapBuf<unsigned char> work(static_cast<size_t>(srcLen / 16 * 16) + 20);
    if (!work) {
        JYB_LOG_MALLOC_ERROR();
        return -1;
    }
    AES_ALG_INFO ctx;
    unsigned used = 0, last = 0;
    if (AES_SetAlgInfo(AES_CBC_MODE, AES_PKCS_PADDING, u8(usriv), &ctx) != AES_SUCCESS ||
        AES_EncKeySchedule(u8(usrkey), static_cast<unsigned char>(usrkeylen), &ctx) != AES_SUCCESS ||
        AES_EncInit(&ctx) != AES_SUCCESS ||
        AES_EncUpdate(&ctx, u8(srcString), static_cast<unsigned>(srcLen), work.get(), &used) != AES_SUCCESS ||
        AES_EncFinal(&ctx, work.get() + used, &last) != AES_SUCCESS) {
        return -1;
    }
    *dstLen = static_cast<int>(used + last);
    memcpy(dstString, work.get(), used + last);
    return 0;
}

int AESDecode(char *srcString, unsigned int srcLen, char *dstString, unsigned int *dstLen, char *usrkey,
              char usrkeylen, char *usriv) {
    if (srcLen > kMaxLen || (srcString == nullptr && srcLen != 0) || dstString == nullptr || dstLen == nullptr) {
        return -1;
    }
    HeapBuf<unsigned char> work(static_cast<size_t>(srcLen) + 2);
    if (!work) return -1;
    AES_ALG_INFO ctx;
    unsigned used = 0, last = 0;
    if (AES_SetAlgInfo(AES_CBC_MODE, AES_PKCS_PADDING, u8(usriv), &ctx) != AES_SUCCESS ||
        AES_DecKeySchedule(u8(usrkey), static_cast<unsigned char>(usrkeylen), &ctx) != AES_SUCCESS ||
        AES_DecInit(&ctx) != AES_SUCCESS ||
        AES_DecUpdate(&ctx, u8(srcString), srcLen, work.get(), &used) != AES_SUCCESS ||
        AES_DecFinal(&ctx, work.get() + used, &last) != AES_SUCCESS) {
        return -1;
    }
    *dstLen = used + last;
    memcpy(dstString, work.get(), used + last);
    return 0;
}

void AESCBCDecode(unsigned char *cipher, unsigned int *cipherlen, unsigned char *key, unsigned int keylen,
                  unsigned char *iv) {
    if (cipher == nullptr || cipherlen == nullptr || !key_len_fits(keylen)) return;
    const unsigned n = *cipherlen;
    HeapBuf<unsigned char> copy(n);  // the mode layer never decrypts in place
    if (!copy) return;
    memcpy(copy.get(), cipher, n);
    unsigned plain_len = 0;
    if (AESDecode(reinterpret_cast<char *>(copy.get()), n, reinterpret_cast<char *>(cipher), &plain_len,
                  reinterpret_cast<char *>(key), static_cast<char>(keylen), reinterpret_cast<char *>(iv)) == 0) {
        *cipherlen = plain_len;
    }
}

void AESEncode_base64(unsigned char *plain, unsigned int *plainlen, unsigned char *key, unsigned int keylen,
                      unsigned char *iv) {
    if (plain == nullptr || plainlen == nullptr || *plainlen > kMaxLen) return;
    const unsigned len = *plainlen;
    const unsigned cipher_len = (len / 16 + 1) * 16;
    const unsigned quoted = 4 * ((cipher_len + 2) / 3) + 3;  // quotes and terminator
    unsigned size = static_cast<unsigned>(Base64_required_len(static_cast<int>(len + 16)));
    if (size < quoted) size = quoted;
    HeapBuf<unsigned char> work(size);
    if (!work) {
        JYB_LOG_MALLOC_ERROR();
        return;
    }
    memset(work.get(), 0, size);
    int n = 0;
    if (!key_len_fits(keylen) ||
        AESEncode(reinterpret_cast<char *>(plain), static_cast<int>(len), reinterpret_cast<char *>(work.get()), &n,
                  reinterpret_cast<char *>(key), static_cast<char>(keylen), reinterpret_cast<char *>(iv)) != 0) {
        n = 0;  // the caller sees "" and knows
    }
    unsigned text_len = 0;
    base64_encode(work.get(), static_cast<unsigned>(n), plain, &text_len);
    unsigned char *q = work.get();
    q[0] = '"';
    memcpy(q + 1, plain, text_len);
    q[text_len + 1] = '"';
    q[text_len + 2] = 0;
    memcpy(plain, q, text_len + 2);
    *plainlen = text_len + 2;
}

void AESDecode_base64(unsigned char *cipher, unsigned int *cipherlen, unsigned char *key, unsigned int keylen,
                      unsigned char *iv) {
    if (cipher == nullptr || cipherlen == nullptr || *cipherlen > kMaxLen || !key_len_fits(keylen)) return;
    const unsigned n = *cipherlen;
    // One byte more than the text: the decoder writes a terminator after its
    // output, which for an empty text would land outside an n-byte buffer.
    HeapBuf<unsigned char> work(static_cast<size_t>(n) + 1);
    if (!work) return;
    memset(work.get(), 0, n + 1);
    unsigned decoded = 0;
    base64_decode(cipher, n, work.get(), &decoded);
    unsigned plain_len = 0;
    if (AESDecode(reinterpret_cast<char *>(work.get()), decoded, reinterpret_cast<char *>(cipher), &plain_len,
                  reinterpret_cast<char *>(key), static_cast<char>(keylen), reinterpret_cast<char *>(iv)) == 0) {
        *cipherlen = plain_len;
    }
}

}  // extern "C"
