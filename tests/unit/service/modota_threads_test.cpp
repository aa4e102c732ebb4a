// Announcements arrive in the cloud receiver's task while the manager task
// steps the module upgrades: slots must never be seen half moved or freed.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "jyb/errors.h"
#include "service/mod_ota.h"
#include "storage/db.h"

namespace {
void ignore_image(unsigned char *, int, int, int) {}
}  // namespace

class ModOtaThreads : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        jyb::mod_ota_reset();
    }
    void TearDown() override {
        jyb::mod_ota_reset();
        HostTest::TearDown();
    }
};

TEST_F(ModOtaThreads, AnnouncementsFromAnotherTaskAreQueuedSafely) {
    for (const char *n : {"mcu", "lamp", "fan"}) ASSERT_EQ(OPP_MOD_OTA_Config(n, "1", ignore_image), 0);
    std::atomic<bool> done{false};
    std::atomic<int> queued{0};
    std::thread receiver([&] {
        const char *names[] = {"mcu", "lamp", "fan"};
        for (int i = 0; i < 1500; ++i) {
            // Texts of changing length, so that a torn or freed block would show.
            const std::string url = "https://127.0.0.1/m" + std::string(static_cast<size_t>(i % 40), 'x');
            const int rc = OPP_MOD_OTA_ModUpgrade(names[i % 3], std::to_string(i % 7).c_str(), url.c_str(), "m");
            EXPECT_TRUE(rc == 0 || rc == JYB_EBUSY) << rc;
            queued += rc == 0;
        }
        done = true;
    });
    // The manager side: https is refused at each try, and the clock runs over
    // the pauses and the limits so that slots are released and moved up.
    int unusable = 0, timeouts = 0;
    for (int after_last = 0; after_last < 400;) {
        const bool finished = done.load();
        const int rc = OPP_MOD_OTA_Loop();
        EXPECT_TRUE(rc == -1 || rc == -JYB_EPROTO || rc == -JYB_EAGAIN || rc == -JYB_ETIMEOUT) << rc;
        unusable += rc == -JYB_EPROTO;
        timeouts += rc == -JYB_ETIMEOUT;
        jyb_host_clock_advance(rc == -JYB_EAGAIN ? MOD_OTA_RETRY_PAUSE_MS : 20000);
        if (finished) ++after_last;
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_GT(unusable, 0);
    EXPECT_GT(timeouts, 0);
    EXPECT_EQ(OPP_MOD_OTA_Loop(), -1) << "every announcement worked off";
    EXPECT_EQ(DB_Get_modsOtaState(), 0);
    EXPECT_GT(queued.load(), 0);
}
