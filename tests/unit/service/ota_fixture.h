// Fixture of the firmware-upgrade tests: the upgrade fixture (result reports
// decrypted and read back, an HTTP server on loopback serving the images), the
// host flash holding the upgrade area, and a reset that only
// counts. Time moves only when a test advances the manual clock.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "upgrade_fixture.h"

namespace ota_test {

using Report = jyb_test::CloudReport;
using jyb_test::image;
using jyb_test::md5_hex;

class OtaTest : public jyb_test::UpgradeTest {
protected:
    void prepare() override;
    void release() override;
    void TearDown() override;

    // One upgrade step; reports it queued are collected.
    int step();
    // Steps while the download waits for bytes from the server (real time on
    // loopback, at most a few seconds on a loaded machine); the first other result.
    int step_data();
    // Steps while the download waits, until `done` holds; false when it never did.
    bool step_until(const std::function<bool()> &done);
    // Steps through a download to its end (also past steps without memory).
    int download();
    // Announces through the entry point the cloud receiver calls.
    void announce(const std::string &url, const std::string &md5, const std::string &version = "2.0.1");
    // The first `n` bytes of the upgrade area.
    std::string area(size_t n);
    // Writes a pattern over the upgrade area's first `n` bytes, as an older image would.
    void dirty_area(size_t n);
    // The restart that follows a finished download once no other upgrade runs.
    void expect_restart();
    int resets();

    std::vector<Report> reports_;
};

}  // namespace ota_test
