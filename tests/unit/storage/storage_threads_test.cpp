// The database shared by several tasks without a lock, and the store saving it
// meanwhile (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/console_ctl.h"
#include "storage/store.h"
#include "storage_fixture.h"

using namespace storage_test;

namespace {

using StorageThreads = StorageTest;

// Three upgrade machines in three tasks end their upgrades at the same moment,
// round after round: the busy bit must end each round clear, with the other
// status bits kept.
TEST_F(StorageThreads, BusyBitMatchesUpgradeStatesSetFromSeveralTasks) {
    DB_Set_WifiStatus(0x58);
    void (*setters[])(uint8_t) = {DB_Set_UpgradeProfileState, DB_Set_modsOtaState, DB_Set_masterModOtaState};
    constexpr int kRounds = 2000;
    std::atomic<int> arrived{0};
    auto barrier = [&](int round) {  // all three tasks pass it together, once per round
        arrived++;
        while (arrived.load() < 3 * (round + 1)) std::this_thread::yield();
    };
    std::atomic<int> wrong_rounds{0};
    std::vector<std::thread> tasks;
    for (size_t t = 0; t < 3; ++t) {
        tasks.emplace_back([&, t] {
            for (int r = 0; r < 3 * kRounds; r += 3) {
                setters[t](static_cast<uint8_t>(t + 1));
                barrier(r);
                setters[t](0);
                barrier(r + 1);
                if (t == 0 && DB_Get_WifiStatus() != 0x58) wrong_rounds++;
                barrier(r + 2);  // nobody starts the next round before the check
            }
        });
    }
    for (auto &t : tasks) t.join();
    EXPECT_EQ(wrong_rounds.load(), 0);
    DB_Set_masterModOtaState(4);
    EXPECT_EQ(DB_Get_WifiStatus(), 0xD8);
}

// Tasks rewrite texts and request saves while the manager task runs the store;
// once they stop, one more pass leaves flash equal to the record.
TEST_F(StorageThreads, StoreSavesWhileOtherTasksWrite) {
    jyb_host::console_capture_begin();
    ASSERT_EQ(OPP_Store_PowerOn(), 0);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        while (!stop.load()) OPP_Store_Loop();
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < 300; ++i) {
                const std::string ssid = "net-" + std::to_string(w) + "-" + std::to_string(i);
                DB_Set_RouterSSID(u8(ssid.c_str()), static_cast<int>(ssid.size()));
                DB_Set_logLevel(static_cast<unsigned char>(i % 5));
                DB_Set_LoginPort(static_cast<uint16_t>(9000 + i));
                OPP_Store_Save();
            }
        });
    }
    for (auto &t : writers) t.join();
    stop = true;
    manager.join();
    jyb_host::console_capture_end();

    OPP_Store_Save();
    ASSERT_EQ(OPP_Store_Loop(), 0);
    EXPECT_EQ(record_bytes(), flash_bytes(DB_RECORD_FLASH_ADDR, sizeof(romdata_t)));
    EXPECT_EQ(DB_Get_LoginPort(), 9299);
}

}  // namespace
