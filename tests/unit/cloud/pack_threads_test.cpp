// Two tasks packing requests at the same moment: the manager's heartbeats and
// the control task's reports, some of which fail after taking a number. Every
// frame that goes out carries a number no other frame carries.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "cloud/net_pack.h"
#include "cloud/session.h"
#include "pack_fixture.h"
#include "storage/db.h"

namespace pack_test {
namespace {

class PackThreads : public PackTest {
protected:
    void SetUp() override {
        PackTest::SetUp();
        // Leaving a critical section hands the processor on, so that the other
        // task gets in between any two locked steps of a frame.
        jyb_host_yield_on_critical_exit(1);
    }
    void TearDown() override {
        jyb_host_yield_on_critical_exit(0);
        PackTest::TearDown();
    }
};

TEST_F(PackThreads, EverySequenceGoesOutOnce) {
    DB_Set_SelfProcessProfile(0);
    constexpr int kRounds = 1000;
    const char members[] = R"("a":1)";
    int mgr_sent = 0, ds_sent = 0;
    std::thread mgr([&] {
        for (int i = 0; i < kRounds; ++i)
            if (OPP_NET_Pack(1000, 0, nullptr, 0, FROM_MODULE, TO_CLOUD) == 0) ++mgr_sent;
    });
    std::thread ds([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Every other report has no data: it fails after taking its number
            // and gives the number back.
            const bool good = i % 2 == 0;
            if (OPP_NET_Pack(2006, 0, good ? const_cast<char *>(members) : nullptr, good ? 5 : 0, FROM_MCU,
                             TO_CLOUD) == 0)
                ++ds_sent;
        }
    });

    mgr.join();
    ds.join();
    std::map<std::string, int> seen;  // sequence -> frames carrying it
    int frames = 0;
    while (!queue_empty()) {
        const Frame f = take();
        const Json in(f.inner);
        ASSERT_NE(in.p, nullptr) << f.inner;
        ++seen[str(in["sequence"])];
        ++frames;
    }
    EXPECT_EQ(mgr_sent, kRounds);
    EXPECT_EQ(ds_sent, kRounds / 2);
    EXPECT_EQ(frames, mgr_sent + ds_sent);
    int shared = 0;
    for (const auto &[seq, n] : seen)
        if (n != 1) ++shared;
    EXPECT_EQ(shared, 0) << "sequences carried by more than one frame";
}

}  // namespace
}  // namespace pack_test
