// The sequences a session takes: newer ones, swapped ones within the window,
// never one twice, and the 16-bit wrap.
#include <gtest/gtest.h>

#include <vector>

#include "seq_window.h"

namespace {

// One call of take() and the result it must give. Steps of a case build on each other, so their
// order matters.
struct Step {
    int seq;
    bool taken;
};

struct Case {
    const char *name;
    int login;  // the session's first number
    std::vector<Step> steps;
};

TEST(SeqWindow, TakesEachNumberOnceWithinTheWindow) {
    // Distances are counted modulo 65536. From 40000, 7231 is 32767 ahead and so new, while 7232
    // is 32768 away and counts as old. From 10, 65500 lies 46 behind and is taken, but 65480 lies
    // 66 behind and is refused.
    const std::vector<Case> cases = {
        {"in order", 0, {{1, true}, {2, true}, {3, true}}},
        {"the login's own number again", 5, {{5, false}, {6, true}}},
        {"swapped pair, each replayed", 12, {{14, true}, {13, true}, {13, false}, {14, false}, {15, true}}},
        {"a gap filled later, once", 100, {{110, true}, {105, true}, {101, true}, {105, false}, {101, false}}},
        {"63 below the highest is still in", 0, {{100, true}, {37, true}, {37, false}}},
        {"64 below the highest is too old", 0, {{100, true}, {36, false}, {1, false}}},
        {"a jump beyond the window forgets what was seen", 0, {{5, true}, {200, true}, {5, false}, {150, true}}},
        {"half the number space back is old, 32767 ahead is new", 40000, {{7232, false}, {7231, true}}},
        {"wrap from 65535 to 0", 65534, {{65535, true}, {0, true}, {1, true}, {65535, false}, {0, false}}},
        {"swapped across the wrap", 65533, {{0, true}, {65535, true}, {65534, true}, {65534, false}, {1, true}}},
        {"behind across the wrap: in the window, then too old", 10, {{65535, true}, {65500, true}, {65480, false}}},
        {"a login starting again at 0", 0, {{1, true}, {2, true}, {1, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        jyb_cloud::SeqWindow w;
        // The login's number counts as already taken, so the first new one is the number after it.
        w.reset(c.login);
        for (const auto &s : c.steps) EXPECT_EQ(w.take(s.seq), s.taken) << "sequence " << s.seq;
    }
}

TEST(SeqWindow, ANewSessionForgetsTheOldOne) {
    jyb_cloud::SeqWindow w;
    w.reset(500);
    for (int s = 501; s < 520; ++s) ASSERT_TRUE(w.take(s));
    EXPECT_EQ(w.highest(), 519);
    // The module restarted: its new login carries 0, and 1 follows.
    w.reset(0);
    EXPECT_TRUE(w.take(1));
    EXPECT_FALSE(w.take(0));
    // The refused 0 must leave the highest number as it was.
    EXPECT_EQ(w.highest(), 1);
}

}  // namespace
