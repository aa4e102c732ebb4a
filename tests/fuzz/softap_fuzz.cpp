// The phone app's request to the soft AP's configuration server, as the
// server hands it to the request processor: either as the fuzzer wrote it, or
// with the fuzzer's bytes as the plaintext that the app encrypts with the
// provisioning key (so that the credential lookup sees them).
// Input: byte 0 bit 0 selects the second form; the rest is the request or the
// plaintext.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connection/ap_config.h"
#include "jyb/settings.h"
#include "crypto/aes_cbc.h"
#include "device_state.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    jyb_fuzz::device_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return -1;
    jyb_fuzz::Run run;
    jyb_fuzz::device_begin(0, 0);
    const uint8_t *body = data + 1;
    const size_t n = size - 1;
    if ((data[0] & 1) == 0) {
        // The server's buffer holds exactly the bytes received, no terminator.
        char *req = reinterpret_cast<char *>(jyb_fuzz::heap_copy(body, n));
        Apcfg_Recv_Process(req, static_cast<int>(n));
        std::free(req);
    } else {
        char key[17];
        std::memcpy(key, JYB_PROVISIONING_KEY, 16);
        key[16] = '\0';
        char iv[16];
        std::memcpy(iv, key, 16);
        char *plain = reinterpret_cast<char *>(jyb_fuzz::heap_copy(body, n));
        char *cipher = reinterpret_cast<char *>(jyb_fuzz::heap_copy(nullptr, 0, 16 * (n / 16 + 1)));
        int clen = 0;
        if (AESEncode(plain, static_cast<int>(n), cipher, &clen, key, 16, iv) != 0) std::abort();
        static const char kHead[] = "{\"cmd\":\"apconfig\",\"data\":\"";
        const size_t len = sizeof kHead - 1 + 2 * static_cast<size_t>(clen) + 2;
        char *req = reinterpret_cast<char *>(jyb_fuzz::heap_copy(kHead, sizeof kHead - 1, len));
        char *p = req + sizeof kHead - 1;
        for (int i = 0; i < clen; ++i, p += 2) {
            static const char kDigits[] = "0123456789abcdef";
            p[0] = kDigits[static_cast<uint8_t>(cipher[i]) >> 4];
            p[1] = kDigits[static_cast<uint8_t>(cipher[i]) & 15];
        }
        std::memcpy(p, "\"}", 2);
        Apcfg_Recv_Process(req, static_cast<int>(len));
        std::free(req);
        std::free(cipher);
        std::free(plain);
    }
    jyb_fuzz::device_end();
    return 0;
}
