// Sniffed 802.11 frames into the SmartConfig decoder, as the promiscuous
// callback hands them over: each in a buffer exactly as long as the frame,
// with the length the callback passes (the frame's plus 4 for the FCS).
// Input: records of a 16-bit little-endian length, then that many frame bytes
// (a record cut short by the end of the input is a shorter frame). After the
// frames the result is asked for; the decoder's memory must all come back.
#include <cstdlib>
#include <cstring>

#include "connection/internal/kelvarn_sc.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return -1;
    jyb_fuzz::Run run;
    if (kelvarn_sc_init() != 0) std::abort();
    size_t at = 0;
    int completed = 0;
    while (at + 2 <= size) {
        size_t n = static_cast<size_t>(data[at] | (data[at + 1] << 8));
        at += 2;
        if (n > size - at) n = size - at;
        uint8_t *frame = jyb_fuzz::heap_copy(data + at, n);
        at += n;
        const int32_t r = kelvarn_sc_parse(frame, static_cast<int32_t>(n) + 4);
        std::free(frame);
        if (r == SC_STATUS_NOTINIT) break;
        if (r < SC_STATUS_INVALID_PARAMS || r > SC_STATUS_COMPLETE) std::abort();
        if (r == SC_STATUS_COMPLETE) ++completed;
    }
    char ssid[33] = {}, pw[65] = {};
    int32_t sl = -1, pl = -1;
    if (kelvarn_sc_getResult(ssid, &sl, pw, &pl) == 0) {
        // Within the caller's buffers, and only after a completion.
        if (completed == 0 || sl < 1 || sl > 32 || pl < 0 || pl > 64) std::abort();
    }
    kelvarn_sc_deinit();
    return 0;
}
