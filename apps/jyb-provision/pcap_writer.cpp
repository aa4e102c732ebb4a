/*
 * Turns a sequence of frames into a little-endian pcap file. After open has written the global
 * header, each write appends a 16-byte record header and the frame's bytes. All methods share ok_,
 * which stays false after a failed write until the next open, so after a successful open a caller
 * may check close alone.
 */
#include "pcap_writer.h"

namespace jyb_provision {
namespace {

constexpr uint32_t kLinkIeee80211 = 105;

void le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

PcapWriter::~PcapWriter() { close(); }

bool PcapWriter::open(const std::string &path) {
    close();
    ok_ = true;
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) return false;
    uint8_t h[24] = {};
    le32(h, 0xA1B2C3D4u);  // microsecond stamps, little-endian
    h[4] = 2;              // version 2.4
    h[6] = 4;
    le32(h + 16, 65535);  // snap length
    le32(h + 20, kLinkIeee80211);
    ok_ = std::fwrite(h, 1, sizeof h, f_) == sizeof h;
    return ok_;
}

bool PcapWriter::write(uint64_t at_us, const std::vector<uint8_t> &frame) {
    if (f_ == nullptr) return false;
    uint8_t r[16];
    le32(r, static_cast<uint32_t>(at_us / 1000000u));
    le32(r + 4, static_cast<uint32_t>(at_us % 1000000u));
    le32(r + 8, static_cast<uint32_t>(frame.size()));
    le32(r + 12, static_cast<uint32_t>(frame.size()));
    ok_ = ok_ && std::fwrite(r, 1, sizeof r, f_) == sizeof r &&
          (frame.empty() || std::fwrite(frame.data(), 1, frame.size(), f_) == frame.size());
    return ok_;
}

bool PcapWriter::close() {
    if (f_ == nullptr) return ok_;
    // fflush and fclose stand left of && so that both run even after an earlier failure.
    ok_ = std::fflush(f_) == 0 && ok_;
    ok_ = std::fclose(f_) == 0 && ok_;
    f_ = nullptr;
    return ok_;
}

}  // namespace jyb_provision
