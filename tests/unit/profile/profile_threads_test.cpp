// The profile list replaced by one task while another translates: a
// translation sees the old list or none, never freed nodes (the sanitizers
// watch the accesses).
#include <atomic>
#include <thread>

#include "profile_fixture.h"

using namespace profile_test;

namespace {

using ProfileThreads = ProfileTest;

TEST_F(ProfileThreads, TranslationsDuringReloads) {
    ASSERT_EQ(load(concat({stored(1, DP_TYPE_VALUE, 1, "level"), stored(2, DP_TYPE_STRING, 4, "tag"),
                           stored(3, DP_TYPE_BOOL, 1, "on"), end_mark()})),
              0);
    std::atomic<bool> stop{false};
    std::atomic<int> translated{0};
    std::atomic<int> unexpected{0};

    std::thread reader([&] {
        const char rec[] = {1, DP_TYPE_VALUE, 1, 42};
        while (!stop.load()) {
            char name[20], value[20];
            int32_t name_len = 20, value_len = 20;
            const int rc = OPP_Profile_Parse2Server(name, &name_len, value, &value_len, rec, sizeof rec);
            if (rc == 0) {
                translated.fetch_add(1);
                if (std::string(name, static_cast<size_t>(name_len)) != "level" ||
                    std::string(value, static_cast<size_t>(value_len)) != "42")
                    unexpected.fetch_add(1);
            } else if (rc != -22) {
                unexpected.fetch_add(1);
            }
        }
    });

    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(OPP_Profile_DeInit(), 0);
        EXPECT_EQ(OPP_Profile_Init(), 0);
        if (i % 16 == 0) console();  // keep the capture small
    }
    while (translated.load() == 0) std::this_thread::yield();
    stop.store(true);
    reader.join();
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
