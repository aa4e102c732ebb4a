// Bytes from the cloud socket as they come, cut into up to four socket reads:
// frame search, reassembly across reads, Base64 and AES of the data member,
// and everything behind them.
// Input: byte 0 picks the number of reads (1 to 4), bytes 1-3 where the cuts
// fall (fractions of the rest), byte 4 the Wi-Fi status and self-processing;
// the rest is the stream.
#include <algorithm>

#include "cloud_feed.h"
#include "device_state.h"
#include "fake.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    jyb_fuzz::device_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5 || size > 20000) return -1;
    jyb_fuzz::Run run;
    const unsigned reads = 1 + data[0] % 4;
    jyb_fuzz::device_begin((data[4] & 1) ? 0x70 : 0x00, (data[4] >> 1) & 1);
    const uint8_t *stream = data + 5;
    const size_t len = size - 5;
    size_t cuts[5] = {0, 0, 0, 0, len};
    for (unsigned i = 1; i < reads; ++i) cuts[i] = data[i] * len / 256;
    std::sort(cuts + 1, cuts + reads);
    cuts[reads] = len;
    for (unsigned i = 0; i < reads; ++i) {
        // Each read is its own heap copy: the receiver decrypts in place.
        uint8_t *piece = jyb_fuzz::heap_copy(stream + cuts[i], cuts[i + 1] - cuts[i]);
        jyb_fuzz::cloud_feed(piece, cuts[i + 1] - cuts[i]);
        std::free(piece);
    }
    jyb_fuzz::device_end();
    jyb_fake::clear();  // what the receiver handed network setup and the service side (fakes)
    return 0;
}
