/*
 * Drives a whole profile upgrade, pass by pass, from a known old profile in flash to the loop's
 * closing -1. SetUp writes and loads the old area; upgrade() and run() queue the server's answer,
 * announce the download with its MD5 and collect the loop results through pass() and finish().
 * Tests then compare flash, the cloud reports and the names given by the profile in use. TearDown
 * resets the upgrade and its download before it asks whether the server is idle.
 */
#include "profupg_fixture.h"


#include <cstring>

#include "cloud_ref.h"
#include "core/error.h"
#include "host/kernel_ctl.h"
#include "plat/kernel.h"
#include "profile/profile.h"
#include "profile/profile_upgrade.h"
#include "routing/ds_ctrl.h"
#include "service/ota.h"
#include "service/http_client.h"
#include "storage/db.h"

namespace profupg_test {

Bytes area_of(const std::vector<Bytes> &entries) {
    Bytes a;
    for (const Bytes &e : entries) a.insert(a.end(), e.begin(), e.end());
    // resize also cuts, so entries past the area size would vanish silently: at 28 bytes each, 292
    // fit into 8192 bytes.
    a.resize(DB_PROFILE_AREA_SIZE, 0xFF);  // the end marker and the erased rest
    return a;
}

Bytes old_area() {
    return area_of({jyb_test::profile_entry(1, 0, 1, "power"), jyb_test::profile_entry(2, 1, 2, "temp")});
}

std::string object(const std::string &name, int id, int type, int len) {
    return "{\"name\":\"" + name + "\",\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) +
           ",\"len\":" + std::to_string(len) + "}";
}

void ProfileUpgradeTest::SetUp() {
    CloudSessionTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // looked up here.
    if (HasFatalFailure()) return;
    Bytes a = old_area();
    // Two entries plus one entry's length of 0xFF, 84 bytes in all, so the end marker is written
    // along with them.
    ASSERT_EQ(DB_Write_Profile(0, a.data(), 3 * PROFILE_ENTRY_SIZE), 0);
    ASSERT_EQ(OPP_Profile_Init(), 0);
    uint8_t ver[] = "3";
    ASSERT_EQ(DB_Set_ProfileVer(ver, 1), 0);
    console();
}

void ProfileUpgradeTest::TearDown() {
    // A test that stopped half-way leaves nothing to the next one: the
    // download ends before the server is asked whether it is idle.
    jyb::profile_upgrade_reset();
    jyb::http_client_reset();
    jyb::profile_list_reset();
    EXPECT_TRUE(srv_.idle()) << "the test server still holds a connection";
    CloudSessionTest::TearDown();
}

int ProfileUpgradeTest::pass() {
    return while_waiting(OPP_Profile_Upgrade_Loop);
}

// The closing -1 is not part of the returned results. The limit of 1000 passes, 50 s on the manual
// clock, turns a stuck upgrade into a test failure instead of a hang.
std::vector<int> ProfileUpgradeTest::finish() {
    std::vector<int> seen;
    for (int i = 0; i < 1000; ++i) {
        const int r = pass();
        if (r == -1) return seen;
        seen.push_back(r);
        jyb_host_clock_advance(50);  // the manager's pass
    }
    ADD_FAILURE() << "the upgrade did not end";
    return seen;
}

// The header counts as a part of its own: two pieces make three parts, hence one connecting pass
// and three released ones before finish() takes over.
std::vector<int> ProfileUpgradeTest::upgrade(const std::vector<std::string> &pieces, const char *version) {
    size_t total = 0;
    for (const std::string &p : pieces) total += p.size();
    std::vector<std::string> parts{httptest::ok_header(total)};
    parts.insert(parts.end(), pieces.begin(), pieces.end());
    srv_.add(httptest::stepped(parts, true));
    std::string body;
    for (const std::string &p : pieces) body += p;
    EXPECT_EQ(OPP_Profile_Upgrade(version, srv_.url("/profile.json").c_str(), md5_hex(body).c_str()), 0);

    std::vector<int> seen{pass()};  // connects and asks
    for (size_t i = 0; i < parts.size(); ++i) {
        srv_.release();
        // Unlike finish(), this records a -1 too, so an upgrade that ends early shows it among the
        // results.
        seen.push_back(pass());
    }
    for (int r : finish()) seen.push_back(r);
    return seen;
}

std::vector<int> ProfileUpgradeTest::run(const std::string &body, size_t piece) { return run(body, piece, md5_hex(body)); }

std::vector<int> ProfileUpgradeTest::run(const std::string &body, size_t piece, const std::string &md5) {
    srv_.add(httptest::file_answer(body, piece));
    EXPECT_EQ(OPP_Profile_Upgrade("7", srv_.url("/profile.json").c_str(), md5.c_str()), 0);
    return finish();
}

std::vector<std::string> ProfileUpgradeTest::cut(const std::string &body, size_t size) {
    std::vector<std::string> out;
    for (size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
    return out;
}

Bytes ProfileUpgradeTest::area() {
    Bytes a(DB_PROFILE_AREA_SIZE);
    EXPECT_EQ(DB_Read_Profile(0, a.data(), static_cast<int>(a.size())), 0);
    return a;
}

std::vector<Report> ProfileUpgradeTest::reports() { return take_reports(); }

std::string ProfileUpgradeTest::name_of(uint8_t id) {
    const char rec[4] = {static_cast<char>(id), 0, 1, 1};
    char name[32], value[32];
    int32_t name_len = sizeof name, value_len = sizeof value;
    // Both lengths go in as capacities, and name_len comes back as the length of the name, so the
    // string below needs no terminator.
    const int r = OPP_Profile_Parse2Server(name, &name_len, value, &value_len, rec, 4);
    if (r != 0) return "error " + std::to_string(-r);
    return std::string(name, static_cast<size_t>(name_len));
}

}  // namespace profupg_test
