// A pcap file of raw 802.11 frames (link type 105, no radiotap header, no FCS),
// as tshark and the host air's replay read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace jyb_provision {

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Creates (or truncates) the file and writes the global header; false on failure.
    bool open(const std::string &path);
    // One frame at `at_us` microseconds from the capture's start; false on failure.
    bool write(uint64_t at_us, const std::vector<uint8_t> &frame);
    // Flushes and closes; false when anything failed to reach the file.
    bool close();

private:
    std::FILE *f_ = nullptr;
    bool ok_ = true;
};

}  // namespace jyb_provision
