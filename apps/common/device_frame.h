// The appliance side of the UART link: device frames and attribute records,
// written for the peer programs on their own (not the firmware's serial code),
// so that a fault in the firmware is not mirrored by the MCU that tests it.
//
// Frame: 5A, length (data + 7, big-endian), result, code (big-endian), data,
// CRC-16/X-25 (big-endian) over everything after the 5A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jyb_peer {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFrameMagic = 0x5A;
constexpr std::size_t kFrameMin = 8;     // a frame without data
constexpr std::size_t kFrameMax = 1032;  // 1024 data bytes

// CRC-16/X-25: reflected 0x8408, initial 0xFFFF, final inversion ("123456789" -> 0x906E).
uint16_t crc16_x25(const uint8_t *p, std::size_t n);

struct DeviceFrame {
    uint16_t code = 0;
    uint8_t result = 0;
    Bytes data;
};

// The whole frame on the wire; nullopt when the data exceed 1024 bytes.
std::optional<Bytes> encode_frame(uint16_t code, uint8_t result, const Bytes &data = {});

// Reassembles frames from a byte stream. A frame is taken only when its
// length lies in the window and its CRC matches; anything else is counted and
// skipped, and the search goes on from the byte after the rejected 5A, so a
// frame that follows noise or a damaged frame is still found.
class FrameReader {
public:
    // Adds received bytes; complete frames are appended to `out`.
    void feed(const uint8_t *p, std::size_t n, std::vector<DeviceFrame> &out);
    // Forgets a partial frame (the line was cut).
    void reset() { buf_.clear(); }

    uint64_t frames() const { return frames_; }
    uint64_t noise_bytes() const { return noise_; }      // bytes outside any frame
    uint64_t bad_length() const { return bad_length_; }  // length fields outside 8..1032
    uint64_t bad_crc() const { return bad_crc_; }
    std::size_t pending() const { return buf_.size(); }

private:
    Bytes buf_;
    uint64_t frames_ = 0, noise_ = 0, bad_length_ = 0, bad_crc_ = 0;
};

// Attribute types of the profile.
enum AttrType : uint8_t { kBool = 0, kValue = 1, kEnum = 2, kString = 3, kRaw = 4 };

// One attribute record: id, type, length, value bytes.
struct AttrRecord {
    uint8_t id = 0;
    uint8_t type = 0;
    Bytes value;
};

// Records back to back; nullopt when a value is longer than 255 bytes.
std::optional<Bytes> encode_records(const std::vector<AttrRecord> &records);
// Walks a block of records; nullopt when a record runs past the end.
std::optional<std::vector<AttrRecord>> decode_records(const uint8_t *p, std::size_t n);

// Hex dump "5a 00 07 ..." for logs.
std::string hex_bytes(const uint8_t *p, std::size_t n);

}  // namespace jyb_peer
