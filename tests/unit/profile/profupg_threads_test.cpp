// The control task translates commands with the profile in use while the
// manager task gives up a download and puts the old profile back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "profile/profile.h"
#include "profupg_fixture.h"
#include "storage/db.h"

namespace profupg_test {
namespace {

class ProfileUpgradeThreads : public ProfileUpgradeTest {};

TEST_F(ProfileUpgradeThreads, TranslationsMeetARefusedDownloadSafely) {
    const Bytes before = old_area();
    std::atomic<bool> done{false};
    std::atomic<int> translated{0}, failed{0};
    std::thread ds([&] {
        // One-byte values: the entry's length in RAM becomes 1 (2 in flash).
        const char *values[] = {"5", "7"};
        for (int i = 0; !done.load() || i < 50; ++i) {
            char rec[8];
            int cap = sizeof rec;
            if (OPP_Profile_Parse2Device(rec, &cap, "temp", values[i % 2]) == 0)
                translated.fetch_add(1);
            else
                failed.fetch_add(1);
        }
    });
    for (int round = 0; round < 5; ++round)
        run("{\"cmd\":[" + object("a", 1, 0, 1) + "," + object("b", 2, 0, 1) + ",{\"name\":\"c\",\"id\":3", 40);
    done = true;
    ds.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(translated.load(), 50);
    EXPECT_EQ(area(), before);
    EXPECT_EQ(name_of(1), "power");
    const std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 5u);
    for (const Report &x : r) EXPECT_EQ(x.status, "8");
}

}  // namespace
}  // namespace profupg_test
