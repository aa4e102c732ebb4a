// Bytes from the appliance's MCU on the UART: the receive callback fills the
// byte cache, the "Transfer" pass reassembles frames, the "DsCtrl" pass hands
// them to the dispatcher, which answers, stores an identity or forwards the
// frame to the cloud packer (attribute records translated by the profile).
// Input: one byte of mode (bit 0: online, bit 1: self-processing, bits 2-7:
// chunk size), then the bytes on the line, delivered in chunks with passes
// between them.
#include <cstring>
#include <vector>

#include "device_state.h"
#include "fake.h"
#include "fuzz_host.h"
#include "host/uart_ctl.h"
#include "routing/ds_ctrl.h"
#include "serial/com_input.h"
#include "serial/data_cache.h"
#include "uart.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    jyb_fuzz::device_init();
    jyb_host_uart_use_memory();
    OPP_COM_Config();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) return -1;
    jyb_fuzz::Run run;
    const uint8_t mode = data[0];
    jyb_fuzz::device_begin((mode & 1) ? 0x70 : 0x00, (mode >> 1) & 1);
    TS_CONSOLE_COM *com = OPP_COM_GetHandle();
    DC_Clear(com->PreDc);
    std::memset(&com->Frame, 0, sizeof com->Frame);

    const size_t chunk = 1 + (mode >> 2) * 4;  // 1 to 253 bytes between passes
    for (size_t at = 1; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        jyb_host_uart_inject(H_UART_ID_0, data + at, n);
        // A frame per pass: enough passes for every frame this chunk can complete.
        for (size_t pass = 0; pass < 1 + n / 8; ++pass) {
            OPP_COM_Loop();
            OPP_DSCtrl_Loop();
        }
    }
    // What the module wrote back on the line: whole, well-formed frames only.
    std::vector<uint8_t> written;
    uint8_t buf[4096];
    for (size_t n; (n = jyb_host_uart_take_written(H_UART_ID_0, buf, sizeof buf)) > 0;)
        written.insert(written.end(), buf, buf + n);
    jyb_fuzz::check_device_frames(written.data(), written.size());
    jyb_fuzz::device_end();
    jyb_fake::clear();  // what the dispatcher asked of network setup (a fake)
    return 0;
}
