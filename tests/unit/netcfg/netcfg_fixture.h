// Fixture of the network configuration tests: manual clock, fresh flash and
// database, the queues and the MCU's UART in memory, the simulated radio, and
// the provisioning steps stood in so that each pass shows which step ran.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "mcu_frame.h"

namespace netcfg_test {

using Bytes = jyb_test::Bytes;

// What network setup asked of the provisioning steps, in order.
struct Steps {
    std::vector<std::string> calls;  // "AP", "SC" (a step), "AP=n", "SC=n" (a state set), "sc_deinit"
    bool real_ap = false;            // the soft-AP step runs for real behind its record
};
Steps &steps();

class NetCfgTest : public jyb_test::HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One pass of the manager task, then the platform's timers get their say
    // and the clock moves on by `ms`.
    void pass(uint32_t ms = 50);
    // Passes every `step` ms for `ms` ms.
    void run_for(uint32_t ms, uint32_t step = 500);
    // Steps that ran ("AP" / "SC") since the last call.
    std::vector<std::string> take_steps();
    int count(const std::string &text);

    // The MCU's request 0x64 through "Transfer" and "DsCtrl"; the answer's result
    // byte (-1 when the module did not answer exactly one 0x65 frame).
    int mcu_requests_netcfg();

    std::string console_all_;
};

}  // namespace netcfg_test
