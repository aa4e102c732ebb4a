#include "serial/crc.h"

#include <array>

namespace {

// One table lookup per byte: frames up to 1 KiB are checked on every send.
constexpr std::array<uint16_t, 256> make_x25_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; ++b) c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0x8408u) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> kX25 = make_x25_table();

}  // namespace

namespace jyb {

uint16_t crc16_x25(const uint8_t *p, size_t n) {
    uint32_t crc = 0xFFFF;
    // A bottom-tested loop: built for size, the compiler would not turn a
    // for loop around, which costs a branch per byte.
    if (n != 0) {
        const uint8_t *const end = p + n;
        do {
            crc = (crc >> 8) ^ kX25[(crc ^ *p) & 0xFFu];
        } while (++p != end);
    }
    return static_cast<uint16_t>(crc ^ 0xFFFFu);
}

}  // namespace jyb

extern "C" unsigned short getCRC16(void *pbuf, int len) {
    if (pbuf == nullptr || len < 1) return 0;
    return jyb::crc16_x25(static_cast<const uint8_t *>(pbuf), static_cast<size_t>(len));
}

extern "C" uint8_t crc8Full(uint8_t *ptr, int len, uint8_t init_data, uint8_t poly) {
    uint8_t crc = init_data;
    if (ptr == nullptr) return crc;
    for (int i = 0; i < len; ++i) {
        crc ^= ptr[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? static_cast<uint8_t>((crc >> 1) ^ poly) : static_cast<uint8_t>(crc >> 1);
    }
    return crc;
}

extern "C" uint8_t getCRC8(void *pbuf, int len) { return crc8Full(static_cast<uint8_t *>(pbuf), len, 0, 0x8E); }
