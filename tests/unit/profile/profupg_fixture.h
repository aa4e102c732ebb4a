// Fixture of the profile upgrade tests: the upgrade fixture (cloud session,
// reports read back, a small HTTP server on loopback) and an old profile of two attributes in flash and in use. Time moves only
// when a test advances the manual clock.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "upgrade_fixture.h"

namespace profupg_test {

using Bytes = std::vector<uint8_t>;

// The 8 KiB profile area as the old profile leaves it: "power" (id 1, bool),
// "temp" (id 2, value of 2 bytes), the end marker, then erased flash.
Bytes old_area();
// An area holding these entries (28 bytes each), the end marker and erased flash.
Bytes area_of(const std::vector<Bytes> &entries);
// One attribute object of a document.
std::string object(const std::string &name, int id, int type, int len);

using Report = jyb_test::CloudReport;
using jyb_test::md5_hex;

class ProfileUpgradeTest : public jyb_test::UpgradeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One step of the upgrade loop; a step that only waits for loopback data
    // is repeated (real time, bounded), so each result is a step that did something.
    int pass();
    // Steps until the upgrade is over (the loop answers -1), the clock moving
    // 50 ms after each as the manager's passes do; the results seen.
    std::vector<int> finish();
    // Announces a download from the test server and runs the whole upgrade with the body sent in these
    // pieces, one read each; the loop results seen.
    std::vector<int> upgrade(const std::vector<std::string> &pieces, const char *version = "7");
    // Announces and runs the whole upgrade with the body written at once in
    // pieces of `piece` bytes (reads may join them); the loop results seen.
    std::vector<int> run(const std::string &body, size_t piece = 1000);
    // The same announcing this MD5 text instead of the body's.
    std::vector<int> run(const std::string &body, size_t piece, const std::string &md5);
    // The body cut into pieces of `size` bytes.
    static std::vector<std::string> cut(const std::string &body, size_t size);

    Bytes area();  // the whole profile area
    std::vector<Report> reports();
    // The name the profile in use gives to a one-byte bool record of `id`, or
    // "error N" when it cannot translate it.
    std::string name_of(uint8_t id);
};

}  // namespace profupg_test
