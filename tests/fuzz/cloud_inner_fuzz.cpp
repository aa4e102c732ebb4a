// Frames from the cloud whose inner JSON is the fuzzer's: the harness
// encrypts it under the session key (the PIN code for the login answer), as a
// server does, so that the sequence check, the answers and the server
// requests (control commands, resource settings, upgrade notices, log
// settings) see what the fuzzer wrote.
// Input: byte 0 picks the code (from the codes the module knows, or any code
// when it is past them), byte 1 the Wi-Fi status and self-processing; the rest
// is the inner object.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cloud_feed.h"
#include "crypto/aes_cbc.h"
#include "device_state.h"
#include "fake.h"
#include "fuzz_host.h"

namespace {

constexpr int kCodes[] = {1001, 1003, 1005, 2003, 2005, 2007, 2013, 2015, 2017, 2019, 2021, 2025,
                          2031, 3001, 3003, 4001, 4003, 4009, 4011, 4013, 2009, 2011, 3005, 1007};
constexpr unsigned kCodeCount = sizeof kCodes / sizeof kCodes[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    jyb_fuzz::device_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 8192) return -1;
    jyb_fuzz::Run run;
    const int code = data[0] < kCodeCount ? kCodes[data[0]] : 1000 + data[0] * 13;
    jyb_fuzz::device_begin((data[1] & 1) ? 0x70 : 0x00, (data[1] >> 1) & 1);
    const unsigned plain_len = static_cast<unsigned>(size - 2);

    unsigned char key[16], iv[16];
    if (code == 1003) {
        std::memcpy(key, jyb_fuzz::kPin, 16);
        std::memcpy(iv, jyb_fuzz::kPin + 16, 16);
    } else {
        std::memcpy(key, jyb_fuzz::kSessionKey, 16);
        std::memcpy(iv, jyb_fuzz::kSessionKey, 16);
    }
    const unsigned padded = 16 * (plain_len / 16 + 1);
    const size_t quoted_room = 4 * ((padded + 2) / 3) + 2;
    char head[48];
    const int head_len = std::snprintf(head, sizeof head, "QMZ{\"code\":%d,\"data\":", code);
    const size_t room = static_cast<size_t>(head_len) + quoted_room + 3;
    uint8_t *frame = jyb_fuzz::heap_copy(head, static_cast<size_t>(head_len), room);
    unsigned len = plain_len;
    std::memcpy(frame + head_len, data + 2, plain_len);
    AESEncode_base64(frame + head_len, &len, key, 16, iv);
    std::memcpy(frame + head_len + len, "}\r\n", 3);
    jyb_fuzz::cloud_feed(frame, static_cast<size_t>(head_len) + len + 3);
    std::free(frame);
    jyb_fuzz::device_end();
    jyb_fake::clear();  // what the receiver handed network setup and the service side (fakes)
    return 0;
}
