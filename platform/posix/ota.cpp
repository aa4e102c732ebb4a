// Host upgrade slot: a fixed area of the file-backed flash; the selection is
// what a boot loader would read at the next start, kept here for the tests
// and the host module to look at.
#include <cstdio>
#include <mutex>
#include <string>

#include "host/ota_ctl.h"
#include "plat/ota.h"

namespace {

std::mutex g_mu;
jyb_ota_state_t g_state{};
bool g_fail_select = false;
std::string g_file;  // the boot file; empty: state in memory only

// The boot file: two decimal lengths, "selected N" and "running N". Written
// whole to a new file that then replaces the old one, so a crash leaves one
// or the other. Caller holds g_mu.
void save() {
    if (g_file.empty()) return;
    const std::string tmp = g_file + ".new";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        std::perror("[host ota] boot file not written");
        return;
    }
    std::fprintf(f, "selected %u\nrunning %u\n", static_cast<unsigned>(g_state.selected_len),
                 static_cast<unsigned>(g_state.running_len));
    const bool ok = std::fflush(f) == 0;
    if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), g_file.c_str()) != 0)
        std::perror("[host ota] boot file not written");
}

}  // namespace

extern "C" void ota_platform_image_area(uint32_t *p_dwAddr, uint32_t *p_dwSize) {
    if (p_dwAddr != nullptr) *p_dwAddr = JYB_HOST_OTA_AREA_ADDR;
    if (p_dwSize != nullptr) *p_dwSize = JYB_HOST_OTA_AREA_SIZE;
}

extern "C" int ota_platform_image_select(uint32_t dwLen) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state.select_calls++;
    if (dwLen > JYB_HOST_OTA_AREA_SIZE) return -1;
    if (dwLen > 0 && g_fail_select) {
        g_fail_select = false;
        g_state.selected_len = 0;
        save();
        return -1;
    }
    g_state.selected_len = dwLen;
    save();
    return 0;
}

extern "C" jyb_ota_state_t jyb_host_ota_state(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_state;
}

extern "C" void jyb_host_ota_fail_select(int fail) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_fail_select = fail != 0;
}

extern "C" void jyb_host_ota_reset(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_state = jyb_ota_state_t{};
    g_fail_select = false;
    g_file.clear();
}

extern "C" int jyb_host_ota_use_file(const char *path) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_file = path != nullptr ? path : "";
    g_state.selected_len = g_state.running_len = 0;
    if (g_file.empty()) return 0;
    FILE *f = std::fopen(g_file.c_str(), "r");
    if (f == nullptr) return 0;  // nothing recorded yet
    unsigned selected = 0, running = 0;
    const int n = std::fscanf(f, "selected %u running %u", &selected, &running);
    std::fclose(f);
    if (n != 2 || selected > JYB_HOST_OTA_AREA_SIZE || running > JYB_HOST_OTA_AREA_SIZE) return -1;
    g_state.selected_len = selected;
    g_state.running_len = running;
    return 0;
}

extern "C" int jyb_host_ota_boot(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_state.selected_len == 0) return 0;
    g_state.running_len = g_state.selected_len;
    g_state.selected_len = 0;
    save();
    return 1;
}
