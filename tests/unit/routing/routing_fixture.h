// Fixture for the routing tests: manual clock, a fresh flash image and database,
// the three queues, and the MCU's UART on the in-memory line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "fake.h"
#include "host_fixture.h"
#include "routing/ds_ctrl.h"

namespace routing_test {

using Bytes = std::vector<uint8_t>;

// What routing asked of the modules beyond it, read from the fakes' recorder
// (tests/fakes/fake.h).
struct Packed {
    int code;
    uint32_t result;
    Bytes data;
    char from;
    char to;
};
struct Record {
    int8_t from;
    int8_t to;
    Bytes bytes;
};
std::vector<Packed> net_pack();                  // frames handed to the cloud packer
std::vector<Record> net_unpack();                // records handed to the cloud parser
std::vector<Record> net_write();                 // records handed to the cloud socket
std::vector<E_CONFIG_TYPE> net_config();         // configurations asked of network setup
// The network-setup and service entry points the manager called, in order.
std::vector<std::string> entry_calls();
// What both state loops (network setup, service) answer.
void set_loop_result(int rc);

// A device frame as the MCU sends it.
Bytes frame(uint16_t code, uint8_t result = 0, const Bytes &data = {});

struct Frame {
    uint16_t code;
    uint8_t result;
    Bytes data;
};
// Splits a byte stream into device frames (checks magic, length and CRC).
std::vector<Frame> parse_frames(const Bytes &stream);

class RoutingTest : public jyb_test::HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The MCU sends bytes; "Transfer" queues the frame; "DsCtrl" makes one pass.
    void mcu_sends(const Bytes &bytes);
    // Everything the module has written to the MCU's UART since the last call.
    Bytes uart_written();
    std::vector<Frame> frames_to_mcu() { return parse_frames(uart_written()); }
    unsigned count(P_DSNodeHandle q) { return DS_Count(&q); }

    P_DSCtrl ctrl_ = nullptr;
};

}  // namespace routing_test
