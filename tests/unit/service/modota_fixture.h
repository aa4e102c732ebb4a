// Fixture of the module-upgrade tests: the upgrade fixture (reports decrypted
// and read back, an HTTP server on loopback serving the images) and up to four registered modules whose callbacks record what they were given.
// Time moves only when a test advances the manual clock.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jyb/jyb.h"
#include "upgrade_fixture.h"

namespace modota_test {

using Report = jyb_test::CloudReport;
using jyb_test::image;
using jyb_test::md5_hex;

// What one module's callback was given.
struct Received {
    std::string image;          // the chunks, joined
    std::vector<int> received;  // `received` of each chunk
    std::vector<int> totals;    // `total` of each chunk
    std::vector<int> ends;      // `length` of each end call (buffer null)
    int first_chunk_len = -1;   // `length` of the first chunk since the last end
    bool first_matches = true;  // every image's first chunk had received == length
};

// Names the fixture can register, with the callback that records for each.
inline constexpr const char *kNames[] = {"mcu", "lamp", "fan", "pump"};
Received &received(const std::string &name);
modulesOtaCallback_t recorder(const std::string &name);
// Makes a callback call run this first (e.g. to advance the clock); null clears.
void on_callback(std::function<void()> hook);

class ModOtaTest : public jyb_test::UpgradeTest {
protected:
    void prepare() override;
    void release() override;
    void TearDown() override;

    // Registers the first `n` names of kNames with version "1.0".
    void register_modules(int n);
    // One step; reports and answers queued are collected.
    int step();
    // Steps while the step waits for bytes (-11; real time on loopback, a few
    // seconds at most); the first other result.
    int step_data();
    // Steps until `n` reports in all were collected (waits for bytes as
    // step_data does); false if that never happened.
    bool run_until_reports(size_t n);
    void announce(const std::string &name, const std::string &url, const std::string &md5,
                  const std::string &version = "2.0");
    // Collects what sits in the out-queue without a step.
    void collect();

    std::vector<Report> reports_;
};

}  // namespace modota_test
