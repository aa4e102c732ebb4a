/*
 * Drives the provisioning code from a test and reads back what it did. Each pass runs the manager
 * loop, then the simulated clock and timers, while the radio state, a probe of the server port and
 * the captured console text serve as evidence. That text gathers in one string which counting and
 * step detection share, so both first pull in what was captured since the last look.
 */
#include "netcfg_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "connection/ap_config.h"
#include "connection/internal/kelvarn_sc.h"
#include "connection/internal/smart_config.h"
#include "host/board_ctl.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host/uart_ctl.h"
#include "host/wifi_ctl.h"
#include "plat/kernel.h"
#include "plat/wifi_drv.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "serial/com_input.h"
#include "uart.h"

namespace netcfg_test {

bool config_port_taken() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // Connections the server accepted and closed may linger on the port; only
    // a bound socket keeps this bind out.
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kConfigPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another bind error, like a failed socket() above, reads as "not taken".
    const bool taken = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(s);
    return taken;
}

std::string running_steps() {
    const jyb_host_wifi_state_t w = jyb_host_wifi_state();
    // AP mode alone is not enough: the radio can be in it a pass before the server has bound its
    // port.
    const bool ap = w.mode == RTW_MODE_AP && config_port_taken();
    const bool sc = w.promisc == RTW_PROMISC_ENABLE_2 && jyb::smart_config_hopping() == 1 &&
                    jyb::sc_decoder_state() != nullptr;
    if (ap && sc) return "AP+SC";
    return ap ? "AP" : sc ? "SC" : "";
}

void NetCfgTest::SetUp() {
    HostTest::SetUp();
    ASSERT_EQ(jyb_host_flash_open_temp(), 0);
    jyb_host_uart_use_memory();
    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    ASSERT_EQ(OPP_COM_Config(), 0);
    // Started last, so output from the setup calls above is never counted.
    jyb_host::console_capture_begin();
}

void NetCfgTest::TearDown() {
    count("");
    jyb_host::console_capture_end();
    HostTest::TearDown();
}

void NetCfgTest::pass(uint32_t ms) {
    OPP_Manager_Loop();
    jyb_host_clock_advance(ms);
    // Polled after the manager ran, so a timeout firing here is acted on in the next pass.
    jyb_host_gtimer_poll();
}

void NetCfgTest::run_for(uint32_t ms, uint32_t step) {
    // The signed difference survives tick wraparound: from 0xFFFFFF00, 500 ticks end at 0xF4, and
    // the difference still starts at -500.
    const uint32_t end = xTaskGetTickCount() + ms;
    while (static_cast<int32_t>(xTaskGetTickCount() - end) < 0) pass(step);
}

Steps NetCfgTest::take_starts() {
    count("");
    // The first line each step logs once it got going.
    static const std::map<std::string, std::string> kStartLines = {
        {"ap start success.\r\n", "AP"},
        {"ap start failed!\r\n", "AP"},
        {"FSM_SmartConfig_Init OK\r\n", "SC"},
    };
    // Keyed by console position, since the search goes line by line and would otherwise lose the
    // order of the starts.
    std::map<size_t, std::string> at;
    for (const auto &[line, step] : kStartLines)
        for (size_t pos = console_all_.find(line, starts_seen_); pos != std::string::npos;
             pos = console_all_.find(line, pos + 1))
            at[pos] = step;
    starts_seen_ = console_all_.size();
    Steps out;
    for (const auto &[pos, step] : at) out.push_back(step);
    return out;
}

int NetCfgTest::count(const std::string &text) {
    // Ending the capture yields its text, so a new one begins at once. Totals cover the whole
    // test; callers compare with an earlier count.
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
    // Larger than the 8-byte answer, so extra output shows up as a wrong length.
    uint8_t out[64];
    const size_t n = jyb_host_uart_take_written(H_UART_ID_0, out, sizeof out);
    // 0x5A, length 7, result, code 0x0065, CRC.
    if (n != 8 || out[0] != 0x5A || out[4] != 0x00 || out[5] != 0x65) return -1;
    return out[3];
}

}  // namespace netcfg_test
