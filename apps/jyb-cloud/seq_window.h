// Which device sequences a session takes: an anti-replay window over the
// 16-bit sequence. The module numbers a frame when the task that packs it
// takes the number, so two frames may arrive swapped; a frame is taken when it
// is newer than the highest seen (by 1..32767), or at most 63 below it and not
// seen yet. A number seen before, or older than the window, is refused.
#pragma once

#include <cstdint>

namespace jyb_cloud {

class SeqWindow {
public:
    static constexpr int kSize = 64;

    // A new session whose first frame (the login) carried this number.
    void reset(int seq) {
        highest_ = seq & 0xFFFF;
        seen_ = 1;
    }
    // True and remembered when the number is new; false for a replay or one too old.
    bool take(int seq) {
        seq &= 0xFFFF;
        const int ahead = (seq - highest_) & 0xFFFF;
        if (ahead >= 1 && ahead <= 32767) {
            seen_ = ahead >= kSize ? 0 : seen_ << ahead;
            seen_ |= 1;
            highest_ = seq;
            return true;
        }
        const int back = (highest_ - seq) & 0xFFFF;  // 0 or 1..32768
        if (back >= kSize) return false;
        const uint64_t bit = uint64_t{1} << back;
        if (seen_ & bit) return false;
        seen_ |= bit;
        return true;
    }
    int highest() const { return highest_; }

private:
    int highest_ = 0;
    uint64_t seen_ = 1;
};

}  // namespace jyb_cloud
