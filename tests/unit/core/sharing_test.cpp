// The sharing primitives: the task lock excludes, the secret buffer gives its
// memory back on every path and starts zeroed, the wipe clears.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "core/secret.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "host_fixture.h"

namespace {

class SecretBufferTest : public jyb_test::HostTest {};

TEST(Wipe, ClearsExactlyTheRange) {
    uint8_t bytes[8];
    memset(bytes, 0xA5, sizeof bytes);
    jyb::wipe(bytes + 2, 4);
    const uint8_t want[8] = {0xA5, 0xA5, 0, 0, 0, 0, 0xA5, 0xA5};
    EXPECT_EQ(memcmp(bytes, want, sizeof want), 0);
    jyb::wipe(nullptr, 4);  // nothing to clear
    jyb::wipe(bytes, 0);
    EXPECT_EQ(memcmp(bytes, want, sizeof want), 0);
}

TEST_F(SecretBufferTest, EveryWayOutGivesTheMemoryBack) {
    const size_t blocks = heap_at_start_.blocks_in_use;
    {
        jyb::SecretBuffer a(16);
        ASSERT_TRUE(a);
        EXPECT_EQ(a.size(), 16u);
        const uint8_t zero[16] = {};
        EXPECT_EQ(memcmp(a.get(), zero, sizeof zero), 0);
        memset(a.get(), 0x5A, a.size());

        ASSERT_TRUE(a.resize(32));  // the old block goes back, a zeroed one comes
        EXPECT_EQ(a.get()[31], 0);
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, blocks + 1);

        jyb::SecretBuffer b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.size(), 32u);
        jyb::SecretBuffer c(8);
        c = std::move(b);  // c's own block goes back
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, blocks + 1);

        c.reset();
        EXPECT_FALSE(c);
        EXPECT_EQ(c.size(), 0u);
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, blocks);

        ASSERT_TRUE(c.resize(4));
    }  // destruction
    EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, blocks);
}

TEST_F(SecretBufferTest, NoRoomLeavesItEmpty) {
    jyb::SecretBuffer a(8);
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_FALSE(a.resize(64));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, heap_at_start_.blocks_in_use);
}

// Two threads bump a plain counter in a read, yield, write step: without the
// lock's exclusion increments are lost (and ThreadSanitizer reports the race).
TEST(TaskLockThreads, ExcludesOtherHolders) {
    jyb::TaskLock lock;
    int counter = 0;
    constexpr int kRounds = 2000;
    auto worker = [&] {
        for (int i = 0; i < kRounds; ++i) {
            jyb::LockGuard hold(lock);
            const int seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2 * kRounds);
}

TEST(SharedBytes, RoundTripARecord) {
    struct Rec {
        uint8_t a;
        uint16_t b;
        char text[5];
    } src{7, 0x1234, "abcd"}, shared{}, back{};
    jyb::shared_write(&shared, &src, sizeof src);
    jyb::shared_read(&back, &shared, sizeof back);
    EXPECT_EQ(memcmp(&back, &src, sizeof src), 0);
    EXPECT_EQ(jyb::shared_load(&shared.text[1]), 'b');
    jyb::shared_store(&shared.text[1], 'X');
    EXPECT_EQ(shared.text[1], 'X');
}

}  // namespace
