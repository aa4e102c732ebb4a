// Fixture of the service tests: the cloud session fixture (device id, token,
// session key, out-queue, console captured) with the service back at its fresh
// start; network setup and the upgrade machines are the real ones. Time moves
// only when a test runs passes.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud_session_fixture.h"

namespace service_test {

using jyb_test::kDevId;
using jyb_test::kSessionKey;
using jyb_test::kToken;
using jyb_test::u8;
inline constexpr char kFwVer[] = "2.1.0";

// One report read back from the out-queue.
struct Frame {
    int code = -1, from = -1, to = -1;
    std::string outer, inner;  // inner: the decrypted data member
};

// Something that happened on a pass: a report queued ("1000") or a
// reconnection asked for ("reconnect 4"), at the test's time in ms.
struct Event {
    uint32_t at_ms;
    std::string what;
    bool operator==(const Event &) const = default;
};

class ServiceTest : public jyb_test::CloudSessionTest {
protected:
    void prepare() override;

    // One pass of the service loop at the present time; its result.
    int pass();
    // Passes every `step` ms until the test's time reaches `until_ms`;
    // `after` runs after each pass (a server answering, say).
    void run_until(uint32_t until_ms, uint32_t step = 1000, const std::function<void()> &after = {});
    // True when the last pass queued a report with this code.
    bool just_sent(int code) const;
    // Enters the service (as the manager does) and runs its first pass.
    void enter();
    // Times (ms) at which `what` happened, in order.
    std::vector<uint32_t> times_of(const std::string &what) const;

    int (*loop_)(void) = nullptr;  // what a pass runs: the service loop, or the manager's
    uint32_t now_ = 0;
    std::vector<Event> events_;
    std::vector<Frame> frames_;  // every report taken off the queue

private:
    void collect();
};

}  // namespace service_test
