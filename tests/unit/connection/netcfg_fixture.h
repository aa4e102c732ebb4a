// Fixture of the network configuration tests: manual clock, fresh flash and
// database, the queues and the MCU's UART in memory, the simulated radio. The
// provisioning steps are the real ones: a test sees which of them runs by what
// it does to the radio, the configuration server's port and the console.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "mcu_frame.h"

namespace netcfg_test {

using Bytes = jyb_test::Bytes;
using Steps = std::vector<std::string>;

// The soft AP's configuration server port.
constexpr uint16_t kConfigPort = 7681;

// True while a socket is bound to the configuration server's port on loopback
// (the server listens; a closed server leaves the port free).
bool config_port_taken();

// What the radio and the network show of the provisioning steps right now:
// "AP" (soft AP on, its configuration server listening), "SC" (promiscuous
// reception, hopping over the channels, the frame decoder ready), both joined
// by "+", or "" for none.
std::string running_steps();

class NetCfgTest : public jyb_test::HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One pass of the manager task, then the platform's timers get their say
    // and the clock moves on by `ms` (more when a step waits in the pass).
    void pass(uint32_t ms = 50);
    // Passes `step` ms apart until the clock has moved on by `ms`.
    void run_for(uint32_t ms, uint32_t step = 500);
    // The steps that started since the last call, in order: "AP" for each
    // start of the soft AP, "SC" for each frame decoder made ready.
    Steps take_starts();
    int count(const std::string &text);

    // The MCU's request 0x64 through "Transfer" and "DsCtrl"; the answer's result
    // byte (-1 when the module did not answer exactly one 0x65 frame).
    int mcu_requests_netcfg();

    std::string console_all_;
    size_t starts_seen_ = 0;  // console_all_ read by take_starts so far
};

}  // namespace netcfg_test
