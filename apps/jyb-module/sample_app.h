// The sample application that runs beside the library on the module.
#pragma once
#include <stdint.h>

struct SampleAppConfig {
    const char *device_id = nullptr;  // 34 characters
    const char *pin = nullptr;        // 32 characters; never printed
    const char *kxup = nullptr;       // 16 characters
    const char *server_host = nullptr;
    uint16_t server_port = 0;
    const char *fw_version = nullptr;
    // The firmware running is an image a firmware upgrade installed: its
    // version is the one the upgrade recorded, and fw_version is not applied.
    bool upgraded_firmware = false;
    // Images of the modules "mcu" and "lamp" are written to "<prefix>.<name>.bin"
    // (their versions to "<prefix>.<name>.version"); null: not kept.
    const char *module_files = nullptr;
};

// Registers the callbacks and the modules, configures identity, server and
// version through the public API. Call after QYS_SrvStart.
void sample_app_start(const SampleAppConfig &cfg);
