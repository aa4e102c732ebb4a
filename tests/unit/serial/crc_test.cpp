#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "serial/com_frame.h"
#include "serial/crc.h"
#include "serial_fixture.h"

namespace {

struct CheckValue {
    const char *text;
    uint16_t crc16;
    uint8_t crc8;
};

TEST(ComCrc, CheckValues) {
    const CheckValue cases[] = {{"123456789", 0x906E, 0xBC}, {"abc", 0x9E25, 0xF8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string s = c.text;
        const int n = static_cast<int>(s.size());
        EXPECT_EQ(getCRC16(s.data(), n), c.crc16);
        EXPECT_EQ(getCRC8(s.data(), n), c.crc8);
        // Frame CRC: Len is an end position.
        std::string padded = "X" + s;
        EXPECT_EQ(OPP_FrameGetCRC16(reinterpret_cast<uint8_t *>(padded.data()), static_cast<uint16_t>(n + 1), 1),
                  c.crc16);
    }
}

TEST(ComCrc, EmptyAndNullInputs) {
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(getCRC16(nullptr, 4), 0);
    EXPECT_EQ(getCRC16(b, 0), 0);
    EXPECT_EQ(getCRC16(b, -1), 0);
    EXPECT_EQ(crc8Full(b, 0, 0x5C, 0x8E), 0x5C);
    EXPECT_EQ(crc8Full(b, -3, 0x5C, 0x8E), 0x5C);
    EXPECT_EQ(OPP_FrameGetCRC16(b, 2, 2), 0);  // startPos == Len: no bytes
    EXPECT_EQ(OPP_FrameGetCRC16(b, 1, 3), 0);  // startPos past Len
}

TEST(ComCrc, TableMatchesBitwiseDefinition) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(2048);
    for (auto &x : data) x = static_cast<uint8_t>(rng());
    for (size_t n : {size_t{1}, size_t{2}, size_t{255}, size_t{1031}, size_t{2048}}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(getCRC16(data.data(), static_cast<int>(n)), serial_test::ref_crc16(data.data(), n));
    }
}

TEST(ComCrc, Crc8HonoursInitAndPolynomial) {
    // One byte 0x01, init 0, poly 0x8C (the Dallas/Maxim CRC-8): 0x5E.
    uint8_t one = 0x01;
    EXPECT_EQ(crc8Full(&one, 1, 0x00, 0x8C), 0x5E);
    // Init is folded in before the first byte: init 0x01 over 0x00 equals init 0 over 0x01.
    uint8_t zero = 0x00;
    EXPECT_EQ(crc8Full(&zero, 1, 0x01, 0x8C), 0x5E);
}

}  // namespace
