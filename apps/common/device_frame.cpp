/*
 * Encodes and decodes the binary frames of the serial link and the attribute records that can fill
 * their data. encode_frame() lays out one frame and closes it with the CRC; FrameReader::feed()
 * does the reverse on a stream, keeping an unfinished tail in its buffer from one call to the
 * next. Both rely on crc16_x25(), which runs on a table built at compile time. The record
 * functions work on plain byte blocks and know nothing of frames.
 */
#include "device_frame.h"

#include <array>
#include <cstdio>

namespace jyb_peer {
namespace {

// Byte-wise table of the reflected polynomial.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        // Each entry is the CRC register after one byte is shifted out bit by bit, lowest bit
        // first, so the loop in crc16_x25() needs one lookup per byte.
        for (int b = 0; b < 8; ++b) c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0x8408u) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

uint16_t crc16_x25(const uint8_t *p, std::size_t n) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFFu]);
    return static_cast<uint16_t>(crc ^ 0xFFFFu);
}

std::optional<Bytes> encode_frame(uint16_t code, uint8_t result, const Bytes &data) {
    if (data.size() > kFrameMax - kFrameMin) return std::nullopt;
    // The length counts everything after the 5A: itself (2), result (1), code (2), data and CRC
    // (2). A frame without data therefore starts 5A 00 07 and is 8 bytes long.
    const std::size_t len = data.size() + 7;
    Bytes f;
    f.reserve(data.size() + kFrameMin);
    f.push_back(kFrameMagic);
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len));
    f.push_back(result);
    f.push_back(static_cast<uint8_t>(code >> 8));
    f.push_back(static_cast<uint8_t>(code));
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t crc = crc16_x25(f.data() + 1, f.size() - 1);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

void FrameReader::feed(const uint8_t *p, std::size_t n, std::vector<DeviceFrame> &out) {
    buf_.insert(buf_.end(), p, p + n);
    std::size_t at = 0;  // start of the unexamined bytes
    for (;;) {
        // Hunt for the magic byte.
        std::size_t start = at;
        while (start < buf_.size() && buf_[start] != kFrameMagic) ++start;
        noise_ += start - at;
        at = start;
        if (buf_.size() - at < 3) break;
        const std::size_t whole = ((static_cast<std::size_t>(buf_[at + 1]) << 8) | buf_[at + 2]) + 1;
        // Rejecting an impossible length at once keeps a stray 5A from making the reader wait for
        // up to 65536 bytes.
        if (whole < kFrameMin || whole > kFrameMax) {
            ++bad_length_;
            ++noise_;
            ++at;
            continue;
        }
        // The frame is still incomplete; at stays on its 5A so that the next feed() starts there
        // again.
        if (buf_.size() - at < whole) break;
        const uint8_t *f = buf_.data() + at;
        const uint16_t got = static_cast<uint16_t>((f[whole - 2] << 8) | f[whole - 1]);
        // whole - 3 leaves out the 5A and the two CRC bytes. After a mismatch only the 5A is
        // skipped; the rest is searched again, so a damaged 8-byte frame with no other 5A in it
        // adds 1 to bad_crc_ and 8 to noise_.
        if (crc16_x25(f + 1, whole - 3) != got) {
            ++bad_crc_;
            ++noise_;
            ++at;
            continue;
        }
        DeviceFrame fr;
        fr.result = f[3];
        fr.code = static_cast<uint16_t>((f[4] << 8) | f[5]);
        fr.data.assign(f + 6, f + whole - 2);
        out.push_back(std::move(fr));
        ++frames_;
        at += whole;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<Bytes> encode_records(const std::vector<AttrRecord> &records) {
    Bytes out;
    for (const AttrRecord &r : records) {
        if (r.value.size() > 255) return std::nullopt;
        out.push_back(r.id);
        out.push_back(r.type);
        out.push_back(static_cast<uint8_t>(r.value.size()));
        out.insert(out.end(), r.value.begin(), r.value.end());
    }
    return out;
}

std::optional<std::vector<AttrRecord>> decode_records(const uint8_t *p, std::size_t n) {
    std::vector<AttrRecord> out;
    std::size_t at = 0;
    while (at < n) {
        if (n - at < 3) return std::nullopt;
        const std::size_t len = p[at + 2];
        // The check above guarantees n - at >= 3, so this subtraction cannot wrap below zero. A
        // record that announces 2 value bytes with only 1 left is refused.
        if (n - at - 3 < len) return std::nullopt;
        AttrRecord r;
        r.id = p[at];
        r.type = p[at + 1];
        r.value.assign(p + at + 3, p + at + 3 + len);
        out.push_back(std::move(r));
        at += 3 + len;
    }
    return out;
}

std::string hex_bytes(const uint8_t *p, std::size_t n) {
    std::string s;
    s.reserve(n * 3);
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        // Four bytes hold the longest piece: a space, two digits and the terminating zero.
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

}  // namespace jyb_peer
