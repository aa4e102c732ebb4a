// The session shared between tasks: a login answer replacing the secrets while
// another task packs frames with them, two tasks recording expected answers, and
// the application reading the clock while frames are stamped.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "cloud/session.h"
#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "session_fixture.h"

namespace {

class SessionThreads : public session_test::SessionTest {};

TEST_F(SessionThreads, ReadersSeeWholeSecretsWhileTheyAreReplaced) {
    const std::string a(40, 'a');
    const std::string b = "bbbbbbb";
    ASSERT_EQ(set_token(a.c_str(), static_cast<int>(a.size())), 0);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        char buf[64];
        while (!done.load()) {
            const int n = jyb::copy_secret(jyb::Secret::token, buf);
            const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (got != a && got != b) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 4000; ++i) {
        const std::string &v = (i % 2 != 0) ? a : b;
        ASSERT_EQ(set_token(v.c_str(), static_cast<int>(v.size())), 0);
    }
    while (reads.load() < 100) std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(std::string(get_token()), a);
}

TEST_F(SessionThreads, TwoTasksNeverTakeTheSameExpectedAnswerSlot) {
    std::atomic<int> lost{0};
    auto task = [&](int code) {
        for (int seq = 1; seq <= 3000; ++seq) {
            if (set_local_expt_seq(code, seq) != 0) lost.fetch_add(1);
            if (check_local_expt_seq(code + 1, seq) != 1) lost.fetch_add(1);
        }
    };
    jyb_host::console_capture_begin();  // the release lines of both tasks
    std::thread mgr(task, 1004);
    std::thread ds(task, 2006);
    mgr.join();
    ds.join();
    jyb_host::console_capture_end();
    EXPECT_EQ(lost.load(), 0);
    for (const profile_seq_t &e : profile_utils_params.local_seq_q) EXPECT_EQ(e.code, 0);
}

TEST_F(SessionThreads, TheClockNeverJumpsWhileTasksStampFrames) {
    jyb_host_clock_set_tick(0xFFFF0000u);  // run across the tick wrap
    set_timestamp(1000);
    std::atomic<bool> done{false};
    auto stamper = [&] {
        while (!done.load()) timestamp_increase();
    };
    jyb_host::console_capture_begin();
    std::thread t1(stamper);
    std::thread t2(stamper);
    uint32_t last = get_timestamp();
    bool backwards = false;
    for (int i = 0; i < 200; ++i) {
        jyb_host_clock_advance(1500);
        const uint32_t now = get_timestamp();
        if (now < last) backwards = true;
        last = now;
    }
    done = true;
    t1.join();
    t2.join();
    timestamp_increase();
    jyb_host::console_capture_end();
    EXPECT_FALSE(backwards);
    // 300 s passed; each stamp drops its fraction, so between 200 (a stamp
    // after every step) and 300 seconds were gained, never a wrapped difference.
    EXPECT_GE(get_timestamp(), 1200u);
    EXPECT_LE(get_timestamp(), 1300u);
}

}  // namespace
