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
#include "mcu_frame.h"
#include "routing/ds_ctrl.h"

namespace serial_test {

using Bytes = std::vector<uint8_t>;

using jyb_test::ref_crc16;

// A device frame as the MCU would send it.
inline Bytes frame(uint16_t code, uint8_t result, const Bytes &data) { return jyb_test::mcu_frame(code, result, data); }

inline Bytes record_bytes(const tDSParam *r) { return Bytes(r->pBuffer, r->pBuffer + r->BufferLen); }

// The control loop's queues, open for one test (the heap check is HostTest's).
class QueuesFixture : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        OPP_DSCtrl_Config();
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
