// What the tests see of the session clock and of the socket calls, and a wait
// for a loopback peer.
#pragma once
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace nettest {

struct Wraps {
    std::vector<uint32_t> timestamps;  // every set_timestamp value, in order (manager side only)
    std::atomic<int> closes{0};        // HAL_Socket_Close calls with a handle
    bool force_close_result = false;   // set before any thread runs: answer close_result
    int close_result = 0;
    // Reads and writes that hold on to their handle until a close comes (at
    // most a few milliseconds) before using it: a close that freed the handle
    // under them would then be caught by the sanitizers every time.
    std::atomic<bool> linger{false};
};

Wraps &wraps();
void reset_wraps();

// True once `fd` has something to read; loopback traffic is there at once or
// nearly, the bound only keeps a broken test from hanging.
inline bool wait_readable(int fd, int ms = 10000) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

}  // namespace nettest
