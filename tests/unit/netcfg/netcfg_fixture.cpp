/*
 * Records what network setup asks of the provisioning steps and drives the manager by hand. The
 * __wrap_ functions append to the shared Steps record, and a test moves time on with pass or
 * run_for. It then reads the record through take_steps and the console through count. SetUp
 * empties the record after the configuration calls, so a test starts without their entries.
 */
#include "netcfg_fixture.h"

#include <cstring>

#include "cloud/net_link.h"
#include "connection/ap_config.h"
#include "connection/auth.h"
#include "connection/connection.h"
#include "host/board_ctl.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host/uart_ctl.h"
#include "host/wifi_ctl.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "serial/com_input.h"
#include "storage/db.h"
#include "uart.h"

extern "C" {
int __real_Connection_AP_Loop(void);
void __real_Connection_AP_SetState(uint8_t);
int __wrap_Connection_AP_Loop(void) {
    netcfg_test::steps().calls.push_back("AP");
    return netcfg_test::steps().real_ap ? __real_Connection_AP_Loop() : 0;
}
int __wrap_Connection_SmartConfig_Loop(void) {
    netcfg_test::steps().calls.push_back("SC");
    return 0;
}
void __wrap_Connection_AP_SetState(uint8_t s) {
    netcfg_test::steps().calls.push_back("AP=" + std::to_string(s));
    __real_Connection_AP_SetState(s);
}
void __wrap_Connection_SC_SetState(uint8_t s) { netcfg_test::steps().calls.push_back("SC=" + std::to_string(s)); }
void __wrap_kelvarn_sc_deinit(void) { netcfg_test::steps().calls.push_back("sc_deinit"); }
}

namespace netcfg_test {

Steps &steps() {
    static Steps s;
    return s;
}

void NetCfgTest::SetUp() {
    HostTest::SetUp();
    ASSERT_EQ(jyb_host_flash_open_temp(), 0);
    jyb_host_uart_use_memory();
    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    ASSERT_EQ(OPP_COM_Config(), 0);
    steps() = Steps{};
    jyb_host::console_capture_begin();
}

void NetCfgTest::TearDown() {
    // Moves the pending output into console_all_; count starts a new capture, which the next line
    // ends.
    count("");
    jyb_host::console_capture_end();
    // A configuration server left by the test ends while its tasks still run:
    // they give back their buffers on the way out, before the kernel stops them.
    Connection_AP_DeInit();
    HostTest::TearDown();
}

void NetCfgTest::pass(uint32_t ms) {
    // The manager runs before the clock moves, so it sees a timer fired here only in the next
    // pass.
    OPP_Manager_Loop();
    jyb_host_clock_advance(ms);
    jyb_host_gtimer_poll();
}

void NetCfgTest::run_for(uint32_t ms, uint32_t step) {
    // Rounds up to whole steps: 1200 ms in steps of 500 makes three passes and moves the clock by
    // 1500 ms. A step of 0 would not end.
    for (uint32_t t = 0; t < ms; t += step) pass(step);
}

std::vector<std::string> NetCfgTest::take_steps() {
    std::vector<std::string> out;
    for (const std::string &c : steps().calls)
        if (c == "AP" || c == "SC") out.push_back(c);
    // State records such as "AP=0" are dropped too, so a test that needs them reads them first.
    steps().calls.clear();
    return out;
}

// Searches everything captured since SetUp, not since the last call, so tests compare with an
// earlier count.
int NetCfgTest::count(const std::string &text) {
    console_all_ += jyb_host::console_capture_end();
    jyb_host::console_capture_begin();
    if (text.empty()) return 0;
    int n = 0;
    for (size_t pos = console_all_.find(text); pos != std::string::npos; pos = console_all_.find(text, pos + 1)) ++n;
    return n;
}

int NetCfgTest::mcu_requests_netcfg() {
    const Bytes f = jyb_test::mcu_frame(0x64);
    if (jyb_host_uart_inject(H_UART_ID_0, f.data(), f.size()) != f.size()) return -1;
    OPP_COM_Loop();
    OPP_DSCtrl_Loop();
    // Larger than the 8-byte answer, so extra output shows in n and gives -1.
    uint8_t out[64];
    const size_t n = jyb_host_uart_take_written(H_UART_ID_0, out, sizeof out);
    // 0x5A, length 7, result, code 0x0065, CRC.
    if (n != 8 || out[0] != 0x5A || out[4] != 0x00 || out[5] != 0x65) return -1;
    return out[3];
}

}  // namespace netcfg_test
