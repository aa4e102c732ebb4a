// Fixture of the reception tests: the cloud session fixture with a profile in
// the file-backed flash; the modules that receive what the cloud sends (login
// machine, service loop, upgrades) are the real ones, read back through their state. Server frames are built
// here with OpenSSL, independently of the library's own packer.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cloud_ref.h"
#include "cloud_session_fixture.h"
#include "mcu_frame.h"
#include "routing/ds_ctrl.h"

namespace unpack_test {

using Bytes = std::vector<uint8_t>;

using jyb_test::kDevId;
using jyb_test::kPin;
using jyb_test::kSessionKey;
using jyb_test::kToken;
inline constexpr uint32_t kClock = 1700000000;

using Owners = std::vector<std::string>;

// One record taken off the out-queue.
struct Out {
    int from = -1, to = -1;
    Bytes bytes;
};

class UnpackTest : public jyb_test::CloudSessionTest {
protected:
    // The profile: 1 bool "power", 2 value(2) "temp", 3 enum(1) "mode",
    // 4 string(8) "label"; self-processing on; the clock at kClock.
    void prepare() override;
    void TearDown() override;

    // What the modules that take the cloud's answers and notices hold, one line
    // each where it differs from power-on: "auth_flag 2", "heartbeat 60",
    // "master_ota <version> <url> <md5>", "module_ota <name> ...", ...
    Owners owners();
    // Those modules back to power-on ("mcu" registered for module upgrades).
    void forget_owners();
    // The service started and left without answers until it counts one.
    void heartbeats_unanswered();

    // A server frame: QMZ{"code":C,"data":"<Base64 of AES-CBC(inner)>"}\r\n, with
    // the session key, or with the PIN code for the login answer 1003.
    static std::string frame(int code, const std::string &inner);
    static std::string frame_with_key(int code, const std::string &inner, const std::string &key,
                                      const std::string &iv);
    // An inner object: sequence, deviceId, time, then the given members.
    static std::string inner(int seq, const std::string &members, uint32_t time = kClock,
                             const std::string &dev_id = kDevId);

    // Puts the bytes into the in-queue as the socket reader does and hands the
    // record to the receiver, as the control loop does.
    int feed(const std::string &bytes);

    Out take();
    bool out_empty();
    // The next out-queue record must be this device frame for the MCU.
    void expect_mcu(uint16_t code, uint8_t result, const Bytes &data);
    // The next out-queue record must be a frame to the cloud; its inner object.
    std::string take_cloud_inner(int *code);
};

using jyb_test::Json;

inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

}  // namespace unpack_test
