// Feeds of the simulated air for running programs: raw 802.11 frames from UDP
// datagrams on loopback, or replayed from a pcap file (link type 105).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "host/wifi_ctl.h"
#include "plat/kernel.h"

namespace {

// Pushes frames into the simulated air from detached threads, one for each UDP port or capture
// file started. Both kinds of feed pass their frames through deliver, which updates two atomic
// counters shared by all feeds. A start call returns once its thread is launched, so 0 says
// nothing about frames having arrived.
constexpr size_t kMaxFrame = 4096;  // beyond any 802.11 frame
constexpr uint32_t kLinkIeee80211 = 105;

std::atomic<uint64_t> g_frames{0};
std::atomic<uint64_t> g_delivered{0};

void deliver(const uint8_t *frame, size_t len) {
    g_frames.fetch_add(1);
    // Only an answer of 1 counts as delivered, so the gap between the counters is the frames not
    // taken.
    if (jyb_host_wifi_air_frame(frame, len, -50) == 1) g_delivered.fetch_add(1);
}

struct PcapFrame {
    uint64_t at_us;
    std::vector<uint8_t> bytes;
};

uint32_t rd32(const uint8_t *p, bool swap) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

bool read_pcap(const char *path, std::vector<PcapFrame> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    uint8_t gh[24];
    if (!in.read(reinterpret_cast<char *>(gh), sizeof gh)) return false;
    uint32_t magic;
    std::memcpy(&magic, gh, 4);
    bool swap = false, nano = false;
    // The magic number tells the writer's byte order and whether the fraction field holds
    // microseconds or nanoseconds.
    switch (magic) {
    case 0xA1B2C3D4u: break;
    case 0xD4C3B2A1u: swap = true; break;
    case 0xA1B23C4Du: nano = true; break;
    case 0x4D3CB2A1u: swap = nano = true; break;
    default: return false;
    }
    // The link type is in the low 28 bits; the upper bits can carry other flags and are masked
    // off.
    if ((rd32(gh + 20, swap) & 0x0FFFFFFFu) != kLinkIeee80211) return false;
    // A missing or short record header ends the file normally, but a record cut off in its body
    // fails the whole read.
    for (uint8_t rh[16]; in.read(reinterpret_cast<char *>(rh), sizeof rh);) {
        const uint32_t incl = rd32(rh + 8, swap);
        if (incl > kMaxFrame) return false;
        PcapFrame f;
        // In a nanosecond file, 2 s and 500000000 ns give 2500000. The 64-bit product matters
        // because 32 bits overflow after 4294 seconds.
        f.at_us = uint64_t{rd32(rh, swap)} * 1000000u + (nano ? rd32(rh + 4, swap) / 1000u : rd32(rh + 4, swap));
        f.bytes.resize(incl);
        if (incl != 0 && !in.read(reinterpret_cast<char *>(f.bytes.data()), incl)) return false;
        out->push_back(std::move(f));
    }
    return true;
}

// Waits until the kernel clock has moved `ms` past `start`.
void wait_ticks(TickType_t start, uint64_t ms) {
    // The difference is taken in the tick's own type, so it stays right when the tick wraps.
    while (uint64_t(TickType_t(xTaskGetTickCount() - start)) < ms)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

}  // namespace

extern "C" {

int jyb_host_wifi_feed_udp(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    // The thread owns the socket and keeps it until the process ends. A datagram beyond kMaxFrame
    // is cut to that size.
    std::thread([fd] {
        std::vector<uint8_t> buf(kMaxFrame);
        for (;;) {
            const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n < 0) continue;
            deliver(buf.data(), static_cast<size_t>(n));
        }
    }).detach();
    return 0;
}

int jyb_host_wifi_feed_pcap(const char *path, unsigned rounds) {
    if (path == nullptr) return -1;
    // Shared ownership keeps the frames alive in the thread after this call returns.
    auto frames = std::make_shared<std::vector<PcapFrame>>();
    if (!read_pcap(path, frames.get())) return -1;
    std::thread([frames, rounds] {
        for (unsigned r = 0; rounds == 0 || r < rounds; ++r) {
            // Without this, front() on an empty list would be undefined.
            if (frames->empty()) return;
            const uint64_t first = frames->front().at_us;
            const TickType_t start = xTaskGetTickCount();
            for (const PcapFrame &f : *frames) {
                // Times count from the first frame: stamps 5000000 and 5250000 put the second 250
                // ms after the round's start. A frame stamped before the first is not held back.
                wait_ticks(start, f.at_us >= first ? (f.at_us - first) / 1000u : 0);
                deliver(f.bytes.data(), f.bytes.size());
            }
        }
    }).detach();
    return 0;
}

uint64_t jyb_host_wifi_feed_frames(void) { return g_frames.load(); }
uint64_t jyb_host_wifi_feed_delivered(void) { return g_delivered.load(); }

}  // extern "C"
