/*
 * Drives the firmware upgrade one OPP_OTA_Loop() pass at a time against the host's flash, board
 * and cloud session. prepare() sets the starting point, with firmware 1.0.0 in the record, and
 * TearDown() takes back what the upgrade still holds. download() repeats step_data(), which
 * repeats step(), so the reports of each pass end up in reports_ whichever way a test advances.
 * expect_restart() is meant for the moment after a download has ended.
 */
#include "ota_fixture.h"

#include <chrono>
#include <thread>

#include "jyb/errors.h"
#include "flash.h"
#include "host/board_ctl.h"
#include "host/ota_ctl.h"
#include "service/ota.h"
#include "storage/db.h"

namespace ota_test {

namespace {
// Empty because the number read by resets() is kept in the host board's state, not here.
void count_only() {}
}  // namespace

void OtaTest::prepare() {
    OPP_OTA_DeInit();
    OPP_OTA_SetState(FSM_OTA_Init);
    OPP_OTA_Set_notifyCode(0);
    jyb_host_ota_reset();
    jyb_host_board_reset_state();
    jyb_host_set_reset_handler(count_only);
    ASSERT_EQ(DB_Set_DeviceFwVer(jyb_test::u8("1.0.0"), 5), 0);
}

void OtaTest::release() {
    jyb_host_set_reset_handler(nullptr);
    jyb_host_ota_reset();
    jyb_host_board_reset_state();
}

void OtaTest::TearDown() {
    // What the upgrade still holds (a download cut short by a failed check)
    // is given back before the heap is counted.
    jyb::ota_reset();
    if (jyb_host_flash_power_is_cut()) jyb_host_flash_power_on();
    CloudSessionTest::TearDown();
}

int OtaTest::step() {
    const int rc = OPP_OTA_Loop();
    for (const Report &r : take_reports()) reports_.push_back(r);
    return rc;
}

int OtaTest::step_data() {
    return while_waiting([this] { return step(); });
}

bool OtaTest::step_until(const std::function<bool()> &done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        // Another result than -JYB_EAGAIN ends the wait, but done() is asked once more since that
        // very step may have fulfilled it. The 10 seconds are real time; the manual clock stands
        // still here.
        if (step() != -JYB_EAGAIN || std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::yield();
    }
    return true;
}

int OtaTest::download() {
    int rc = -1;
    // A step without memory may be repeated; the bound turns a lasting shortage into a returned
    // -JYB_ENOMEM instead of an endless loop.
    for (int i = 0; i < 100000; ++i)
        if ((rc = step_data()) != -JYB_ENOMEM) return rc;
    return rc;
}

void OtaTest::announce(const std::string &url, const std::string &md5, const std::string &version) {
    ASSERT_EQ(OPP_OTA_MasterModule(version.c_str(), url.c_str(), md5.c_str()), 0);
}

std::string OtaTest::area(size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(HAL_Flash_Read(JYB_HOST_OTA_AREA_ADDR, reinterpret_cast<uint8_t *>(s.data()), static_cast<uint32_t>(n)),
              0);
    return s;
}

void OtaTest::dirty_area(size_t n) {
    const std::string old = image(n, 99);
    ASSERT_EQ(HAL_Flash_Erase(JYB_HOST_OTA_AREA_ADDR, static_cast<uint32_t>(n)), 0);
    ASSERT_EQ(HAL_Flash_Write(JYB_HOST_OTA_AREA_ADDR, reinterpret_cast<const uint8_t *>(old.data()),
                              static_cast<uint32_t>(n)),
              0);
}

int OtaTest::resets() { return jyb_host_board_state().reset_calls; }

void OtaTest::expect_restart() {
    EXPECT_EQ(step(), -JYB_EBUSY);  // nothing else runs: restart due
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(DB_Get_masterModOtaState(), 1);
    // The restart comes with this pass; its return value is left open, and the effects below are
    // checked instead.
    step();
    EXPECT_EQ(resets(), 1);
    EXPECT_EQ(DB_Get_masterModOtaState(), 0);
    EXPECT_EQ(DB_Get_WifiStatus() & 0x80, 0);
    EXPECT_EQ(step(), -1) << "the announcement is released";
}

}  // namespace ota_test
