#include "sample_app.h"

#include <cstdio>
#include <string>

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

// ---------------------------------------------------------------- other modules

// A module of the product whose firmware passes through this one. Its image
// is kept in "<prefix>.<name>.bin.part" while it arrives and becomes
// "<prefix>.<name>.bin" only once the library says it is whole and matches
// the announced MD5, as a module would keep the image aside until then.
struct Module {
    const char *name;
    FILE *part = nullptr;
    bool write_failed = false;
};
Module g_mods[] = {{"mcu"}, {"lamp"}};
std::string g_prefix;

std::string file_of(const Module &m, const char *suffix) { return g_prefix + "." + m.name + suffix; }

void drop(Module &m) {
    if (m.part != nullptr) std::fclose(m.part);
    m.part = nullptr;
    if (!g_prefix.empty()) std::remove(file_of(m, ".bin.part").c_str());
}

// Runs in the library's "Mgr" task.
void on_image(Module &m, unsigned char *buf, int len, int received, int total) {
    if (buf != nullptr) {
        if (received == len) {  // the first chunk of an image
            drop(m);
            m.write_failed = false;
            rtl_printf("[app] module %s: receiving an image of %d bytes\r\n", m.name, total);
            if (!g_prefix.empty()) m.part = std::fopen(file_of(m, ".bin.part").c_str(), "wb");
        }
        if (m.part != nullptr && std::fwrite(buf, 1, static_cast<size_t>(len), m.part) != static_cast<size_t>(len))
            m.write_failed = true;
        return;
    }
    if (len != 0) {
        rtl_printf("[app] module %s: image dropped (error %d)\r\n", m.name, -len);
        drop(m);
        return;
    }
    const char *version = OPP_MOD_OTA_Get_versionByName(m.name);
    if (g_prefix.empty()) {
        rtl_printf("[app] module %s: image of %d bytes good, version %s (not kept: no flash file)\r\n", m.name,
                   received, version);
        return;
    }
    bool ok = m.part != nullptr && !m.write_failed && std::fclose(m.part) == 0;
    m.part = nullptr;
    // The version is written aside first; each file then takes its place whole
    // (a rename), so a start after a cut finds the old or the new image, and a
    // version that is whole (the old one, if the cut came between the two).
    const std::string bin = file_of(m, ".bin");
    const std::string ver_part = file_of(m, ".version.part");
    if (ok) {
        FILE *v = std::fopen(ver_part.c_str(), "w");
        ok = v != nullptr && std::fprintf(v, "%s\n", version) > 0;
        if (v != nullptr) ok = std::fclose(v) == 0 && ok;
    }
    ok = ok && std::rename(file_of(m, ".bin.part").c_str(), bin.c_str()) == 0;
    ok = ok && std::rename(ver_part.c_str(), file_of(m, ".version").c_str()) == 0;
    if (!ok) std::remove(ver_part.c_str());
    if (ok)
        rtl_printf("[app] module %s: image of %d bytes good, installed as %s, version %s\r\n", m.name, received,
                   bin.c_str(), version);
    else
        rtl_printf("[app] module %s: image good but not stored\r\n", m.name);
    drop(m);
}

void mcu_image(unsigned char *b, int l, int r, int t) { on_image(g_mods[0], b, l, r, t); }
void lamp_image(unsigned char *b, int l, int r, int t) { on_image(g_mods[1], b, l, r, t); }

// The version a module runs: the last one installed, else "1.0".
std::string module_version(const Module &m) {
    char buf[32] = {};
    FILE *f = g_prefix.empty() ? nullptr : std::fopen(file_of(m, ".version").c_str(), "r");
    if (f == nullptr) return "1.0";
    const bool read = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string v = read ? buf : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v.empty() ? "1.0" : v;
}

void register_modules(const char *prefix) {
    g_prefix = prefix != nullptr ? prefix : "";
    const modulesOtaCallback_t cbs[] = {mcu_image, lamp_image};
    for (size_t i = 0; i < sizeof g_mods / sizeof g_mods[0]; ++i) {
        const std::string v = module_version(g_mods[i]);
        if (OPP_MOD_OTA_Config(g_mods[i].name, v.c_str(), cbs[i]) == 0)
            rtl_printf("[app] module %s registered, version %s\r\n", g_mods[i].name, v.c_str());
        else
            rtl_printf("[app] module %s not registered (version %s)\r\n", g_mods[i].name, v.c_str());
    }
}

}  // namespace

void sample_app_start(const SampleAppConfig &cfg) {
    OPP_RegisterRecvCallback(reinterpret_cast<void *>(on_frame_to_mcu));
    OPP_RegisterEventCallback(reinterpret_cast<void *>(on_event));
    if (cfg.device_id || cfg.pin || cfg.kxup) OPP_BaseInfoConfig(cfg.device_id, cfg.pin, cfg.kxup);
    if (cfg.server_host) OPP_ServerInfoConfig(cfg.server_host, cfg.server_port);
    if (cfg.upgraded_firmware) {
        // The build's version belongs to the built firmware, not to the image running.
        rtl_printf("[app] firmware %s, installed by a firmware upgrade%s%s%s\r\n", DB_Get_DeviceFwVer(),
                   cfg.fw_version ? ": --fw-version " : "", cfg.fw_version ? cfg.fw_version : "",
                   cfg.fw_version ? " not applied" : "");
    } else if (cfg.fw_version) {
        OPP_ModualInfoConfig("jyb-module", cfg.fw_version);
    }
    register_modules(cfg.module_files);
    rtl_printf("[app] started\r\n");
}
