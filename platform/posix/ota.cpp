// Host upgrade slot: a fixed area of the file-backed flash; the selection is
// what a boot loader would read at the next start, kept here for the tests
// and the host module to look at.
#include <mutex>

#include "host/ota_ctl.h"
#include "plat/ota.h"

namespace {

std::mutex g_mu;
jyb_ota_state_t g_state{};
bool g_fail_select = false;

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
        return -1;
    }
    g_state.selected_len = dwLen;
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
}
