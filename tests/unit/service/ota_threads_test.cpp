// Announcements arrive in the cloud receiver's task while the manager task
// steps the upgrade: the step must never see a block freed or half replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "jyb/errors.h"
#include "service/ota.h"
#include "storage/db.h"

class OtaThreads : public jyb_test::HostTest {};

TEST_F(OtaThreads, AnnouncementsFromAnotherTaskAreHandedOver) {
    OPP_OTA_DeInit();
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        for (int i = 0; i < 2000; ++i) {
            // Texts of changing length, so that a torn or freed block would show.
            const std::string url = "https://127.0.0.1/fw" + std::string(static_cast<size_t>(i % 50), 'x') + ".bin";
            EXPECT_EQ(OPP_OTA_MasterModule(std::to_string(i).c_str(), url.c_str(), "m"), 0);
        }
        done = true;
    });
    // Steps run beside the announcements and go on for a few after the last
    // one, whichever thread the scheduler happened to favour.
    int unusable = 0;
    for (int after_last = 0; after_last < 10;) {
        const bool finished = done.load();
        const int rc = OPP_OTA_Loop();
        EXPECT_TRUE(rc == -1 || rc == -JYB_EPROTO) << rc;  // nothing yet, or an https URL
        unusable += rc == -JYB_EPROTO;
        if (finished) ++after_last;
        std::this_thread::yield();
    }
    receiver.join();
    EXPECT_EQ(OPP_OTA_Loop(), -JYB_EPROTO) << "the last announcement is the one kept";
    EXPECT_GT(unusable, 0);
    EXPECT_EQ(DB_Get_masterModOtaState(), 0);
}
