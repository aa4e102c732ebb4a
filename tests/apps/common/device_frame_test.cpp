// The appliance side's frame codec against fixed vectors, and its reader on
// damaged streams.
#include "device_frame.h"

#include <gtest/gtest.h>

#include <string>

using namespace jyb_peer;

namespace {
// Pins the wire format with fixed bytes for the checksum, the frame encoder and the attribute
// records, then feeds whole, damaged and cut streams to FrameReader. The reader tests build their
// good frames with encode_frame, so the encoder test is what ties them to known bytes. The bytes
// and cat helpers assemble expected data and damaged streams.
Bytes bytes(std::initializer_list<int> l) {
    Bytes b;
    for (int v : l) b.push_back(static_cast<uint8_t>(v));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace

TEST(DeviceFrame, Crc16MatchesTheCheckValues) {
    // Empty input gives 0 because the CRC's all-ones start value is undone by its final inversion.
    const std::pair<std::string, uint16_t> cases[] = {{"123456789", 0x906E}, {"abc", 0x9E25}, {"", 0x0000}};
    for (const auto &[text, crc] : cases)
        EXPECT_EQ(crc16_x25(reinterpret_cast<const uint8_t *>(text.data()), text.size()), crc) << text;
}

TEST(DeviceFrame, EncodesHeadDataAndCrcBigEndian) {
    // The length field counts all but the 5A: two bytes for itself, one result, two code, the data
    // and two CRC. That is 7 without data and 0x107 with 0x100 bytes.
    EXPECT_EQ(encode_frame(0x62, 0).value(), bytes({0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8, 0x42}));
    const Bytes f = encode_frame(0x1234, 0x10, Bytes(0x100, 0xAB)).value();
    ASSERT_EQ(f.size(), 0x108u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), bytes({0x5A, 0x01, 0x07, 0x10, 0x12, 0x34}));
    // The CRC leaves out the 5A and its own two bytes, hence the start at offset 1 and the size
    // less 3.
    const uint16_t crc = crc16_x25(f.data() + 1, f.size() - 3);
    EXPECT_EQ(f[f.size() - 2], crc >> 8);
    EXPECT_EQ(f[f.size() - 1], crc & 0xFF);
    // 1024 data bytes are the most a frame takes, 1032 with the 8 bytes around them; one more is
    // refused.
    EXPECT_EQ(encode_frame(2006, 0, Bytes(1024)).value().size(), 1032u);
    EXPECT_FALSE(encode_frame(2006, 0, Bytes(1025)));
}

TEST(DeviceFrame, ReaderTakesGoodFramesAndCountsWhatItSkips) {
    const Bytes a = encode_frame(0x63, 0, {0x70}).value();
    const Bytes b = encode_frame(2005, 0, bytes({0x00, 0x5A, 0x5A, 0x01})).value();  // 5A inside the data
    Bytes bad_crc = a;
    bad_crc.back() ^= 1;
    // noise counts every skipped byte, those of rejected frames included: all 9 of bad_crc, or the
    // 3 of a head whose length field is below 7 or above 1031.
    struct Case {
        const char *name;
        Bytes stream;
        std::vector<uint16_t> codes;
        uint64_t noise, bad_length, bad_crc;
    } cases[] = {
        {"plain", a, {0x63}, 0, 0, 0},
        {"noise first", cat({bytes({0x00, 0x11, 0xFF}), a}), {0x63}, 3, 0, 0},
        {"bad crc then good", cat({bad_crc, b}), {2005}, bad_crc.size(), 0, 1},
        {"length 6 then good", cat({bytes({0x5A, 0x00, 0x06}), a}), {0x63}, 3, 1, 0},
        {"length 1033 then good", cat({bytes({0x5A, 0x04, 0x08}), b}), {2005}, 3, 1, 0},
        {"two frames", cat({a, b}), {0x63, 2005}, 0, 0, 0},
        {"magic inside a damaged frame", cat({bytes({0x5A, 0x00, 0x09, 0x00}), a}), {0x63}, 4, 0, 1},
    };
    // In the last case the false head announces 9 bytes after its 5A, so it takes in the first 6
    // bytes of the good frame. The CRC fails, yet only the 4 damaged bytes may be lost: the search
    // has to resume at the next 5A inside what was already read.
    for (const Case &c : cases) {
        // Whole, and one byte at a time: the result must not depend on how the bytes arrive.
        for (bool bytewise : {false, true}) {
            FrameReader r;
            std::vector<DeviceFrame> got;
            if (bytewise) {
                for (uint8_t x : c.stream) r.feed(&x, 1, got);
            } else {
                r.feed(c.stream.data(), c.stream.size(), got);
            }
            std::vector<uint16_t> codes;
            for (const auto &f : got) codes.push_back(f.code);
            EXPECT_EQ(codes, c.codes) << c.name << (bytewise ? " bytewise" : "");
            EXPECT_EQ(r.noise_bytes(), c.noise) << c.name;
            EXPECT_EQ(r.bad_length(), c.bad_length) << c.name;
            EXPECT_EQ(r.bad_crc(), c.bad_crc) << c.name;
            EXPECT_EQ(r.pending(), 0u) << c.name;
        }
    }
}

TEST(DeviceFrame, ReaderGivesDataAndResultAndWaitsForPartialFrames) {
    const Bytes f = encode_frame(2007, 3, bytes({1, 2, 3})).value();
    FrameReader r;
    std::vector<DeviceFrame> got;
    r.feed(f.data(), 5, got);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(r.pending(), 5u);
    r.feed(f.data() + 5, f.size() - 5, got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 2007);
    EXPECT_EQ(got[0].result, 3);
    EXPECT_EQ(got[0].data, bytes({1, 2, 3}));
    // A frame cut by a reset is forgotten, not completed by the next bytes.
    r.feed(f.data(), 4, got);
    r.reset();
    r.feed(f.data(), f.size(), got);
    // feed appends to got, so the count is the earlier frame plus the one sent after the reset.
    EXPECT_EQ(got.size(), 2u);
}

TEST(DeviceFrame, AttributeRecordsRoundTripAndRefuseOverruns) {
    const std::vector<AttrRecord> recs = {{1, kBool, {1}}, {2, kValue, {0x01, 0x2C}}, {3, kString, {}}};
    const Bytes block = encode_records(recs).value();
    // Each record is id, type, a one-byte length and the value: 2, 1, 2, 01 2C is id 2, kValue,
    // two bytes.
    EXPECT_EQ(block, bytes({1, 0, 1, 1, 2, 1, 2, 0x01, 0x2C, 3, 3, 0}));
    const auto back = decode_records(block.data(), block.size()).value();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].value, bytes({0x01, 0x2C}));
    EXPECT_FALSE(decode_records(block.data(), block.size() - 1));  // last value cut
    EXPECT_FALSE(decode_records(block.data(), 2));                 // head cut
    // 256 bytes do not fit the one-byte length.
    EXPECT_FALSE(encode_records({{9, kRaw, Bytes(256)}}));
    EXPECT_TRUE(decode_records(nullptr, 0).value().empty());
}
