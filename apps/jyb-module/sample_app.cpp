#include "sample_app.h"

#include <cstdio>

#include "jyb/jyb.h"
#include "plat/console.h"

namespace {

// Runs in the library's "DsCtrl" task for every frame sent to the MCU.
void on_frame_to_mcu(uint8_t *frame, uint16_t len) {
    if (len < 8) {
        rtl_printf("[app] short frame to the MCU (%u bytes)\r\n", len);
        return;
    }
    const unsigned code = (frame[4] << 8) | frame[5];
    rtl_printf("[app] frame to the MCU: code 0x%04X result %u, %u data bytes\r\n", code, frame[3], len - 8u);
}

void on_event(int event) { rtl_printf("[app] event %d\r\n", event); }

}  // namespace

void sample_app_start(const SampleAppConfig &cfg) {
    OPP_RegisterRecvCallback(reinterpret_cast<void *>(on_frame_to_mcu));
    OPP_RegisterEventCallback(reinterpret_cast<void *>(on_event));
    if (cfg.device_id || cfg.pin || cfg.kxup) OPP_BaseInfoConfig(cfg.device_id, cfg.pin, cfg.kxup);
    if (cfg.server_host) OPP_ServerInfoConfig(cfg.server_host, cfg.server_port);
    if (cfg.fw_version) OPP_ModualInfoConfig("jyb-module", cfg.fw_version);
    rtl_printf("[app] started\r\n");
}
