// Shared pieces of the serial tests: an independent frame builder, the queues
// and heap checks, and waiting for the UART reader thread.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "host/kernel_ctl.h"
#include "host_fixture.h"
#include "routing/ds_ctrl.h"

namespace serial_test {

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

// A device frame as the MCU would send it.
inline Bytes frame(uint16_t code, uint8_t result, const Bytes &data) {
    const size_t n = data.size();
    Bytes f(n + 6);
    f[0] = 0x5A;
    f[1] = static_cast<uint8_t>((n + 7) >> 8);
    f[2] = static_cast<uint8_t>(n + 7);
    f[3] = result;
    f[4] = static_cast<uint8_t>(code >> 8);
    f[5] = static_cast<uint8_t>(code);
    std::copy(data.begin(), data.end(), f.begin() + 6);
    const uint16_t crc = ref_crc16(f.data() + 1, f.size() - 1);
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

inline Bytes record_bytes(const tDSParam *r) { return Bytes(r->pBuffer, r->pBuffer + r->BufferLen); }

// The control loop's queues, open for one test (the heap check is HostTest's).
class QueuesFixture : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        OPP_DSCtrl_Config();
    }
    void TearDown() override {
        P_DSCtrl h = OPP_DSCtrl_GetHandle();
        DS_Close(&h->pCommDsIn);
        DS_Close(&h->pCommDsOut);
        DS_Close(&h->pCommDsOutBak);
        HostTest::TearDown();
    }
    static P_DSNodeHandle *in_queue() { return &OPP_DSCtrl_GetHandle()->pCommDsIn; }
    static P_DSNodeHandle *out_queue() { return &OPP_DSCtrl_GetHandle()->pCommDsOut; }

    // Takes the head record of a queue; empty when there is none.
    static Bytes take(P_DSNodeHandle *q, int8_t *from = nullptr, int8_t *to = nullptr) {
        P_DSParam r = DS_Read(q);
        if (r == nullptr) return {};
        Bytes b = record_bytes(r);
        if (from) *from = r->From;
        if (to) *to = r->To;
        DS_DeleteFirstPos(q);
        return b;
    }
};

// Waits (bounded) until `pred` holds; the reader thread moves it forward.
template <typename Pred>
bool wait_until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace serial_test
