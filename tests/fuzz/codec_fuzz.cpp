// Base64 text and AES-128-CBC ciphertext as they arrive from the cloud and the
// phone app, through every decoding entry point; and a round trip of the same
// bytes through the encoder, which must give them back.
// Input: 16 key bytes, then the text to decode.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/base64.h"
#include "fuzz_host.h"

namespace {

constexpr unsigned char kIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

unsigned char *copy(const uint8_t *p, size_t n, size_t room) { return jyb_fuzz::heap_copy(p, n, room); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 16 || size > 8192) return -1;
    jyb_fuzz::Run run;
    unsigned char key[16];
    std::memcpy(key, data, 16);
    data += 16;
    size -= 16;
    const auto n = static_cast<unsigned>(size);
    unsigned char iv[16];

    // Base64, into the buffer size its header asks for.
    {
        const size_t room = 3 * (n / 4) + 3;
        unsigned char *in = copy(data, n, n);
        unsigned char *out = copy(data, 0, room);
        unsigned int out_len = 0;
        base64_decode(in, n, out, &out_len);
        if (out_len + 1 > room) std::abort();
        std::free(out);
        std::free(in);
    }
    // Raw ciphertext: into another buffer, and in place.
    {
        unsigned char *in = copy(data, n, n);
        unsigned char *out = copy(data, 0, n);
        unsigned int out_len = 0;
        std::memcpy(iv, kIv, 16);
        if (AESDecode(reinterpret_cast<char *>(in), n, reinterpret_cast<char *>(out), &out_len,
                      reinterpret_cast<char *>(key), 16, reinterpret_cast<char *>(iv)) == 0 &&
            out_len >= (n == 0 ? 1 : n))
            std::abort();
        unsigned int len = n;
        std::memcpy(iv, kIv, 16);
        AESCBCDecode(in, &len, key, 16, iv);
        if (len > n) std::abort();
        std::free(out);
        std::free(in);
    }
    // The Base64 envelope of the cloud's data member, decoded in place.
    {
        unsigned char *in = copy(data, n, n);
        unsigned int len = n;
        std::memcpy(iv, kIv, 16);
        AESDecode_base64(in, &len, key, 16, iv);
        if (len > n) std::abort();
        std::free(in);
    }
    // Round trip: what the encoder makes of the bytes decodes back to them.
    {
        const unsigned padded = 16 * (n / 16 + 1);
        const size_t room = 4 * ((padded + 2) / 3) + 2;
        unsigned char *buf = copy(data, n, room);
        unsigned int len = n;
        std::memcpy(iv, kIv, 16);
        AESEncode_base64(buf, &len, key, 16, iv);
        if (len < 2 || len > room || buf[0] != '"' || buf[len - 1] != '"') std::abort();
        unsigned int inner = len - 2;
        std::memmove(buf, buf + 1, inner);
        std::memcpy(iv, kIv, 16);
        AESDecode_base64(buf, &inner, key, 16, iv);
        if (inner != n || std::memcmp(buf, data, n) != 0) std::abort();
        std::free(buf);
    }
    return 0;
}
