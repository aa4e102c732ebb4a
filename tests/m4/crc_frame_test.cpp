// CRCs and device frames on the Cortex-M4: the same check values and frame
// bytes as on the host.
#include <string.h>

#include "m4_test.h"
#include "serial/com_frame.h"
#include "serial/crc.h"

namespace {

// Bitwise CRC-16/X-25 straight from its definition.
uint16_t ref_crc16(const uint8_t *p, size_t n) {
    // Start value, bit order and final complement must agree with getCRC16, because the table test
    // compares the two results directly. With n = 0 the loop is skipped and ~0xFFFF gives 0.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0x8408 is the polynomial 0x1021 with its bits reversed, which suits a register that
        // shifts right and takes the low bit of each byte first.
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<uint16_t>(~crc);
}

// The text sits behind an 'X' so that the frame variant's start offset is tested too: "123456789"
// passes length 10 and start 1, and must give the CRC of the nine digits alone.
M4_TEST(crc, CheckValues) {
    struct Case {
        const char *text;
        uint16_t crc16;
        uint8_t crc8;
    } const cases[] = {{"123456789", 0x906E, 0xBC}, {"abc", 0x9E25, 0xF8}};
    for (const Case &c : cases) {
        M4_CASE(c.text);
        char buf[16] = "X";
        const int n = static_cast<int>(strlen(c.text));
        memcpy(buf + 1, c.text, static_cast<size_t>(n));
        CHECK_EQ(getCRC16(buf + 1, n), c.crc16);
        CHECK_EQ(getCRC8(buf + 1, n), c.crc8);
        CHECK_EQ(OPP_FrameGetCRC16(reinterpret_cast<uint8_t *>(buf), static_cast<uint16_t>(n + 1), 1), c.crc16);
    }
}

M4_TEST(crc, EmptyAndNullInputs) {
    uint8_t b[4] = {1, 2, 3, 4};
    CHECK_EQ(getCRC16(nullptr, 4), 0);
    CHECK_EQ(getCRC16(b, 0), 0);
    CHECK_EQ(getCRC16(b, -1), 0);
    // With nothing to read, the 8-bit CRC hands back its start value, here 0x5C, rather than 0.
    CHECK_EQ(crc8Full(b, 0, 0x5C, 0x8E), 0x5C);
    CHECK_EQ(crc8Full(b, -3, 0x5C, 0x8E), 0x5C);
    CHECK_EQ(OPP_FrameGetCRC16(b, 2, 2), 0);
    // A start beyond the length (1 - 3) must count as empty and not wrap round to a huge byte
    // count.
    CHECK_EQ(OPP_FrameGetCRC16(b, 1, 3), 0);
}

M4_TEST(crc, TableMatchesBitwiseDefinitionAtEveryAlignment) {
    // Three spare bytes let the longest run, 2048 from offset 3, end exactly on the last element.
    static uint8_t data[2048 + 3];
    uint32_t x = 7;
    for (uint8_t &d : data) {
        x = x * 1103515245u + 12345u;
        d = static_cast<uint8_t>(x >> 16);
    }
    const size_t lengths[] = {1, 2, 3, 255, 1031, 2048};
    for (size_t n : lengths) {
        for (size_t off = 0; off < 4; ++off) {
            // The label packs both numbers: 2048 at offset 3 prints as 20483, the last digit being
            // the offset.
            M4_CASE_N("length, offset", static_cast<long>(n * 10 + off));
            CHECK_EQ(getCRC16(data + off, static_cast<int>(n)), ref_crc16(data + off, n));
        }
    }
}

// The start value is XORed with the first byte, so 0x00 with byte 0x01 and 0x01 with byte 0x00
// enter the shifts alike and both end at 0x5E.
M4_TEST(crc, Crc8HonoursInitAndPolynomial) {
    uint8_t one = 0x01, zero = 0x00;
    CHECK_EQ(crc8Full(&one, 1, 0x00, 0x8C), 0x5E);
    CHECK_EQ(crc8Full(&zero, 1, 0x01, 0x8C), 0x5E);
}

M4_TEST(frame, PackWritesHeadDataAndCrcBigEndian) {
    uint8_t data[] = {0x01, 0x02, 0x03};
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    // Six head bytes, three data bytes and two CRC bytes make 11. The length field holds 10
    // because it leaves out the leading 0x5A, and so does the CRC, which starts at byte 1.
    CHECK_EQ(OPP_COM_Pack(out, 2006, 0x00, data, 3, 0, 0), 11);
    const uint8_t want_head[] = {0x5A, 0x00, 0x0A, 0x00, 0x07, 0xD6, 0x01, 0x02, 0x03};
    CHECK_MEM(out, want_head, sizeof want_head);
    const uint16_t crc = ref_crc16(out + 1, 8);
    CHECK_EQ(out[9], crc >> 8);
    CHECK_EQ(out[10], crc & 0xFF);
    CHECK_EQ(out[11], 0xEE);  // nothing past the frame

    const uint8_t empty_frame[] = {0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8, 0x42};
    CHECK_EQ(OPP_COM_Pack(out, 0x62, 0, nullptr, 0, 0, 0), 8);
    CHECK_MEM(out, empty_frame, sizeof empty_frame);
}

// The output has 16 bytes and the source only one, so the oversized length has to be refused
// before any copying. A return of 0 means refused.
M4_TEST(frame, PackRefusesBadArguments) {
    uint8_t out[16];
    uint8_t d = 1;
    struct Case {
        const char *what;
        uint8_t *dst;
        uint8_t *src;
        int len;
    } const cases[] = {
        {"null output", nullptr, &d, 1},
        {"negative length", out, &d, -1},
        {"null data with a length", out, nullptr, 1},
        {"length past the 16-bit frame", out, &d, static_cast<int>(COM_FRAME_MAX_BUILD_DATA) + 1},
    };
    for (const Case &c : cases) {
        M4_CASE(c.what);
        CHECK_EQ(OPP_COM_Pack(c.dst, 1, 0, c.src, c.len, 0, 0), 0);
    }
    CHECK_EQ(OPP_COM_Pack(out, 1, 0, nullptr, 0, 0, 0), 8);  // no data is a whole frame
}

M4_TEST(frame, ParseFindsTheFieldsAndRefusesShortOrLyingFrames) {
    uint8_t frame[] = {0x5A, 0x00, 0x09, 0x7F, 0x00, 0x65, 0xAA, 0xBB, 0x00, 0x00};
    T_ComFrame f;
    // The CRC bytes are zero here, not the CRC of the frame, and the call still returns 0: parsing
    // checks lengths only.
    CHECK_EQ(OPP_COM_GetFrameStruct(&f, frame, sizeof frame), 0);
    CHECK_EQ(f.Head.MagicCode, 0x5A);
    CHECK_EQ(f.Head.FrameLen, 9);
    CHECK_EQ(f.Head.Resullt, 0x7F);
    CHECK_EQ(f.Head.Code, 0x65);
    CHECK_EQ(f.DataLen, 2);
    // The data is not copied; the parsed struct points into the caller's frame and is valid only
    // as long as that buffer.
    CHECK(f.pDataBuf == frame + 6);

    // Ten bytes held allow a FrameLen of 7 to 9, since the leading byte is not counted. 0x0109 is
    // 265, but would pass as 9 if the high byte were ignored. The first row breaks both limits,
    // and its -53 shows that the held length is tested first.
    struct Case {
        const char *what;
        uint16_t len;
        uint8_t len_hi, len_lo;
        int rc;
    } const cases[] = {
        {"too short for head and CRC", 7, 0x00, 0x09, -53},
        {"FrameLen below 7", 10, 0x00, 0x06, -84},
        {"FrameLen past the bytes held", 10, 0x00, 0x0A, -84},
        {"FrameLen with the high byte set", 10, 0x01, 0x09, -84},
    };
    for (const Case &c : cases) {
        M4_CASE(c.what);
        uint8_t copy[sizeof frame];
        memcpy(copy, frame, sizeof frame);
        copy[1] = c.len_hi;
        copy[2] = c.len_lo;
        CHECK_EQ(OPP_COM_GetFrameStruct(&f, copy, c.len), c.rc);
    }
    CHECK_EQ(OPP_COM_GetFrameStruct(nullptr, frame, sizeof frame), -1);
    CHECK_EQ(OPP_COM_GetFrameStruct(&f, nullptr, sizeof frame), -22);
}

}  // namespace
