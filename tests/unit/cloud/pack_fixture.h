// Fixture of the packing tests: a fresh session and database with a device id,
// PIN code and session key, the simulated radio joined, a profile in the
// file-backed flash, an open out-queue, and the console captured so that every
// test can check that no secret was printed.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cloud_ref.h"
#include "cloud_session_fixture.h"
#include "routing/ds_ctrl.h"

namespace pack_test {

using Bytes = std::vector<uint8_t>;

using jyb_test::kDevId;
using jyb_test::kPin;
using jyb_test::kSessionKey;
using jyb_test::kToken;
inline constexpr char kKxup[] = "KXUP0123456789ab";

// One queued frame, read back.
struct Frame {
    int from = -1, to = -1;
    std::string raw;    // the queued bytes
    std::string outer;  // between "QMZ" and "\r\n"
    std::string inner;  // decrypted data member
};

class PackTest : public jyb_test::CloudSessionTest {
protected:
    void prepare() override;
    void release() override;

    // The profile: 1 bool "power", 2 value(2) "temp", 3 enum(1) "mode".
    void load_profile();
    // Takes the oldest frame off the out-queue; fails the test when none.
    Frame take();
    bool queue_empty();
    // Decrypts the Base64 data member with the session key, or with the PIN
    // code as key and IV for the login request.
    static std::string decrypt(const std::string &b64, bool login);
};

using jyb_test::Json;

std::string str(const cJSON *item);  // string value or "<none>"
// Keys of an object in order.
std::vector<std::string> keys(const cJSON *obj);

}  // namespace pack_test
