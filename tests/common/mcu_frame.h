// Device frames as the MCU writes them, built here independently of the
// library's own frame code so that a fault there is not mirrored by the tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace jyb_test {

using Bytes = std::vector<uint8_t>;

// CRC-16/X-25 bit by bit, straight from its definition.
inline uint16_t ref_crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<uint16_t>(~crc);
}

// 5A, length (data + 7), result, code, data, CRC over everything after 5A; big-endian.
inline Bytes mcu_frame(uint16_t code, uint8_t result = 0, const Bytes &data = {}) {
    const size_t n = data.size();
    Bytes f;
    f.reserve(n + 8);
    for (uint8_t b : {uint8_t{0x5A}, static_cast<uint8_t>((n + 7) >> 8), static_cast<uint8_t>(n + 7), result,
                      static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)})
        f.push_back(b);
    for (uint8_t b : data) f.push_back(b);
    const uint16_t crc = ref_crc16(f.data() + 1, f.size() - 1);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

// The identity layout of the set/read identity frames: three length-prefixed texts.
inline Bytes identity_data(const std::string &id, const std::string &pin, const std::string &kxup) {
    Bytes d;
    for (const std::string *s : {&id, &pin, &kxup}) {
        d.push_back(static_cast<uint8_t>(s->size()));
        d.insert(d.end(), s->begin(), s->end());
    }
    return d;
}

}  // namespace jyb_test
