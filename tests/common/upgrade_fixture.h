// Base fixture of the upgrade tests (firmware, other modules, profile): the
// cloud session fixture, an HTTP server on loopback serving the downloads, and
// the result reports the upgrade queues for the cloud, decrypted and read back.
// Tests that use it link cJSON and OpenSSL (jyb_test_uses_cjson/openssl).
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "cloud_session_fixture.h"
#include "http_server.h"

namespace jyb_test {

// `n` bytes that differ with the seed and along the image.
std::string image(size_t n, unsigned seed);
// The MD5 of `s` as 32 lower-case hexadecimal digits (OpenSSL): what the cloud announces.
std::string md5_hex(const std::string &s);

// One report or answer taken off the out-queue: its code and the members of
// its decrypted data that the upgrades fill in.
struct CloudReport {
    int code = -1;
    std::string status, module, version;  // "status", "moduleName", "version"
    std::string cur_version;              // "curVersion" (profile upgrade)
    int result = -1;                      // "result" of an answer
};

class UpgradeTest : public CloudSessionTest {
protected:
    // Takes every frame off the out-queue; each must be a framed record from the
    // module to the cloud.
    std::vector<CloudReport> take_reports();
    // Runs `step` again while it waits for bytes from the server (-JYB_EAGAIN;
    // real time on loopback, ten seconds at most on a loaded machine); the first
    // other result.
    static int while_waiting(const std::function<int()> &step);

    httptest::Server srv_;
};

}  // namespace jyb_test
