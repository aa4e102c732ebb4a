// Wi-Fi adaptation on the host's simulated air: joining (scan, security,
// channel, DHCP), leaving, the soft AP, the address and signal queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "hal/wifi.h"
#include "host/console_ctl.h"
#include "host/wifi_ctl.h"
#include "host_fixture.h"
#include "plat/kernel.h"

namespace {

// Used both as the key of the simulated networks and as the argument to join(), which searches the
// captured log for it. It must therefore stay a text that no expected log line contains.
constexpr char kPassword[] = "Tr0ub4dor&3xyz";

// The channel doubles as the last BSSID byte, so a test can tell from the BSSID which access point
// was joined. Channel 6, for example, gives 0A1122334406, the value the join log is checked for.
// An open network passes a null password.
jyb_host_ap_t ap(const char *ssid, uint8_t security, const char *password, uint8_t channel, int rssi = -60) {
    jyb_host_ap_t a{};
    a.ssid = ssid;
    const uint8_t bssid[6] = {0x0a, 0x11, 0x22, 0x33, 0x44, static_cast<uint8_t>(channel)};
    std::memcpy(a.bssid, bssid, 6);
    a.security = security;
    a.password = password;
    a.channel = channel;
    a.rssi = rssi;
    return a;
}

// Takes the address as lwIP stores it. The result is copied into a std::string at once because
// ipaddr_ntoa returns a static buffer that its next call overwrites.
std::string dotted(uint32_t stored) {
    ip_addr_t a{stored};
    return ipaddr_ntoa(&a);
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Each test starts from a reset radio with two networks on the air: "Home", WPA2 on channel 6, and
// "Cafe", open on channel 11. Tests join through join() and then compare three views of the
// result: the return value, the captured log in log_, and the simulated driver's own state.
class Wifi : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        jyb_host_wifi_reset();
        // Opening clears the module's mode flags, so a soft AP started by an earlier test cannot
        // change how the first join here behaves.
        HAL_Wifi_Open();
        add(ap("Home", 3, kPassword, 6, -60));
        add(ap("Cafe", 0, nullptr, 11, -70));
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body at once, possibly with a capture still running.
        // capturing_ records that, so the capture is ended here and does not run on into the next
        // test.
        if (capturing_) jyb_host::console_capture_end();
        jyb_host_wifi_reset();
        HostTest::TearDown();
    }
    // ASSERT_EQ returns only from this helper: a refused access point marks the test as failed,
    // but the caller carries on.
    static void add(const jyb_host_ap_t &a) { ASSERT_EQ(jyb_host_wifi_add_ap(&a), 0); }

    // Runs a join with the console captured; the password must never show.
    int join(const char *ssid, const char *password) {
        jyb_host::console_capture_begin();
        capturing_ = true;
        int r = HAL_WIFI_ConnectedRouter(const_cast<char *>(ssid), const_cast<char *>(password));
        // Each join replaces log_, so checks on the log, counts included, refer to the latest join
        // only.
        log_ = jyb_host::console_capture_end();
        capturing_ = false;
        // An empty password has to be skipped: find("") matches at position 0 in any text, and the
        // check would fail every time.
        if (password != nullptr && password[0] != 0) {
            EXPECT_EQ(log_.find(password), std::string::npos) << "password printed:\n" << log_;
        }
        return r;
    }

    std::string log_;
    bool capturing_ = false;
};

// ---- joining ------------------------------------------------------------------

TEST_F(Wifi, JoinsWpa2NetworkOnItsChannelAndGetsALoopbackLease) {
    ASSERT_EQ(join("Home", kPassword), 0);
    jyb_host_wifi_state_t s = jyb_host_wifi_state();
    EXPECT_TRUE(s.joined);
    EXPECT_STREQ(s.ssid, "Home");
    EXPECT_EQ(s.join_security, RTW_SECURITY_WPA2_AES_PSK);
    // Key index 4 is what every security mode but WEP is expected to use; WEP takes 0.
    EXPECT_EQ(s.join_key_id, 4);
    EXPECT_EQ(s.join_password_len, static_cast<int>(std::strlen(kPassword)));
    // The channel comes from the scan record of "Home", and one scan is enough because the first
    // one already finds it.
    EXPECT_EQ(s.join_scan_channel, 6);
    EXPECT_EQ(s.scans, 1u);
    EXPECT_EQ(jyb::last_error(), 0);

    EXPECT_EQ(dotted(HAL_WIFI_GetLoaclIp()), "127.0.0.100");
    EXPECT_EQ(dotted(HAL_WIFI_GetBroadcastAddr()), "127.0.0.255");
    EXPECT_EQ(HAL_Wifi_RouterIp(), TRUE);
    uint8_t bssid[6] = {};
    ASSERT_EQ(HAL_WIFI_GetBSSID(bssid), 0);
    EXPECT_EQ(bssid[5], 6);

    // The first line stops right after "passwd: ", so it would also match if the password
    // followed; join() is what proves that it does not.
    for (const char *line : {"[WIFI] ssid: Home, passwd: ", "\r\nJoining BSS by SSID Home...\r\n",
                             "Mac: 024A59420001\r\n", "BSSID: 0A1122334406\r\n", "local ip: 127.0.0.100\r\n",
                             "broadcast ip: 127.0.0.255\r\n"}) {
        EXPECT_NE(log_.find(line), std::string::npos) << line << "\n" << log_;
    }
    EXPECT_EQ(log_.find("ERROR"), std::string::npos);
}

TEST_F(Wifi, OpenNetworkJoinsWithoutScanning) {
    // A null and an empty password must both count as "no password". The scan counter adds up over
    // both rounds, so 0 in the second round also covers the first.
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        ASSERT_EQ(join("Cafe", none), 0);
        jyb_host_wifi_state_t s = jyb_host_wifi_state();
        EXPECT_EQ(s.scans, 0u);
        EXPECT_EQ(s.join_security, RTW_SECURITY_OPEN);
        EXPECT_EQ(s.join_key_id, 4);
        EXPECT_EQ(s.join_password_len, 0);
        // Without a scan no channel is known, and 0 means the join is not restricted to one.
        EXPECT_EQ(s.join_scan_channel, 0);
        EXPECT_NE(log_.find("[WIFI] ssid: Cafe, passwd: \r\n"), std::string::npos) << log_;
    }
}

// What the scan reports decides the security, key index and channel of the join.
TEST_F(Wifi, ScanResultShapesTheJoin) {
    // security and channel are what the access point announces; the want_ fields are what the
    // driver must then be handed by the join; joins tells whether that combination gets in.
    struct Case {
        uint8_t security;
        uint8_t channel;
        uint32_t want_security;
        int want_key_id;
        int want_channel;
        bool joins;
    };
    const Case cases[] = {
        {3, 13, RTW_SECURITY_WPA2_AES_PSK, 4, 13, true},
        {1, 1, RTW_SECURITY_WEP_PSK, 0, 1, true},       // WEP takes key index 0
        {0, 3, RTW_SECURITY_OPEN, 4, 3, true},          // an open network ignores the password
        {2, 6, RTW_SECURITY_OPEN, 4, 6, false},         // a mode it does not map joins as open
        {3, 14, RTW_SECURITY_WPA2_AES_PSK, 4, 0, true}, // channel 14 is not restricted
    };
    for (const Case &c : cases) {
        // Every round adds "Lab" again with other settings. The expected values hold only if the
        // scan finds this latest entry and not one from an earlier round.
        add(ap("Lab", c.security, kPassword, c.channel));
        int r = join("Lab", kPassword);
        jyb_host_wifi_state_t s = jyb_host_wifi_state();
        // Only success or failure is compared, since the table does not fix which error code a
        // refused join returns.
        EXPECT_EQ(r == 0, c.joins) << int(c.security) << " r=" << r;
        EXPECT_EQ(s.join_security, c.want_security) << int(c.security);
        EXPECT_EQ(s.join_key_id, c.want_key_id) << int(c.security);
        EXPECT_EQ(s.join_scan_channel, c.want_channel) << int(c.security);
    }
}

TEST_F(Wifi, FailedJoinsReportTheDriverResult) {
    // The driver's code is returned unchanged, while the error indicator gets the general
    // JYB_ECONN for it.
    EXPECT_EQ(join("Home", "not-the-key"), RTW_INVALID_KEY);
    EXPECT_NE(log_.find("\r\nERROR:Invalid Key \r\nERROR: Can't connect to AP\r\n"), std::string::npos) << log_;
    EXPECT_EQ(jyb::last_error(), JYB_ECONN);
    EXPECT_FALSE(jyb_host_wifi_state().joined);
    EXPECT_EQ(HAL_Wifi_RouterIp(), FALSE);

    // Makes a single join fail with an arbitrary code. 7 must come back as it is, and without the
    // "Invalid Key" line, which belongs to RTW_INVALID_KEY alone.
    jyb_host_wifi_fail_join(7, 1);
    EXPECT_EQ(join("Home", kPassword), 7);
    EXPECT_EQ(log_.find("Invalid Key"), std::string::npos);
    EXPECT_NE(log_.find("ERROR: Can't connect to AP\r\n"), std::string::npos);

    // The next pass of the caller joins.
    EXPECT_EQ(join("Home", kPassword), 0);
}

TEST_F(Wifi, UnknownNetworkScansThreeTimesThenTriesTheDefaults) {
    int r = join("Elsewhere", kPassword);
    EXPECT_NE(r, 0);
    jyb_host_wifi_state_t s = jyb_host_wifi_state();
    // Three scans without a match are followed by a single connect attempt with the defaults, WPA2
    // and no fixed channel. The message about the missing mode and channel comes once, not once
    // per scan.
    EXPECT_EQ(s.scans, 3u);
    EXPECT_EQ(s.connects, 1u);
    EXPECT_EQ(s.join_security, RTW_SECURITY_WPA2_AES_PSK);
    EXPECT_EQ(s.join_scan_channel, 0);
    EXPECT_EQ(count_of(log_, "Can't get AP security mode and channel.\n"), 1u) << log_;
    EXPECT_NE(log_.find("ERROR: Can't connect to AP\r\n"), std::string::npos);
}

TEST_F(Wifi, FailedScansAreRetried) {
    jyb_host_wifi_fail_scan(2);
    ASSERT_EQ(join("Home", kPassword), 0);
    // Two failed scans plus the one that succeeds make three, the same limit as for a network that
    // is not found, so the channel is still learned.
    EXPECT_EQ(jyb_host_wifi_state().scans, 3u);
    EXPECT_EQ(jyb_host_wifi_state().join_scan_channel, 6);
    EXPECT_EQ(count_of(log_, "Wifi scan failed!\n"), 2u);
    EXPECT_EQ(log_.find("Can't get AP security"), std::string::npos);

    // Now all three attempts fail. The join still works because the defaults, WPA2 on any channel,
    // happen to suit "Home".
    jyb_host_wifi_fail_scan(3);
    EXPECT_EQ(join("Home", kPassword), 0);  // joined on the defaults
    EXPECT_EQ(count_of(log_, "Wifi scan failed!\n"), 3u);
    EXPECT_EQ(count_of(log_, "Can't get AP security mode and channel.\n"), 1u);
    EXPECT_EQ(jyb_host_wifi_state().join_scan_channel, 0);
}

TEST_F(Wifi, DhcpFailureStillLogsThenAnswersMinusTwo) {
    jyb_host_wifi_fail_dhcp(1);
    // Association succeeds and only the lease is missing, so the log still shows the BSSID next to
    // the address 0.0.0.0. HAL_Wifi_RouterIp goes by the address and answers FALSE.
    EXPECT_EQ(join("Home", kPassword), -2);
    EXPECT_NE(log_.find("DHCP failed!!!\r\n"), std::string::npos);
    EXPECT_NE(log_.find("local ip: 0.0.0.0\r\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("BSSID: 0A1122334406\r\n"), std::string::npos) << log_;
    EXPECT_EQ(HAL_Wifi_RouterIp(), FALSE);
    EXPECT_NE(jyb::last_error(), 0);
}

TEST_F(Wifi, BadSsidTouchesNoRadio) {
    // One more than the 32 bytes an SSID may have.
    const std::string too_long(33, 'a');
    for (const char *ssid : {static_cast<const char *>(nullptr), "", too_long.c_str()}) {
        EXPECT_EQ(join(ssid, kPassword), -2);
        // An empty log shows that the name is rejected before even the first "[WIFI] ssid" line is
        // printed.
        EXPECT_EQ(log_, "");
    }
    jyb_host_wifi_state_t s = jyb_host_wifi_state();
    EXPECT_EQ(s.scans + s.connects + s.disconnects, 0u);
}

TEST_F(Wifi, LeavingReleasesTheAddress) {
    ASSERT_EQ(join("Home", kPassword), 0);
    EXPECT_EQ(HAL_WIFI_DisConnectRouter(), 0);
    EXPECT_FALSE(jyb_host_wifi_state().joined);
    EXPECT_EQ(HAL_WIFI_GetLoaclIp(), 0u);
    EXPECT_EQ(HAL_Wifi_RouterIp(), FALSE);
    uint8_t bssid[6];
    EXPECT_NE(HAL_WIFI_GetBSSID(bssid), 0);
    EXPECT_EQ(HAL_WIFI_GetRssi(), 0);
}

// The scan handler walks the driver's records with the buffer's bounds.
TEST_F(Wifi, ScanRecordWalk) {
    // Appends one record in the layout the handler reads: byte 0 holds the length of the whole
    // record, byte 11 the security, byte 13 the channel, and the SSID follows from byte 14 without
    // a terminator. "Home" gives 14 + 4 = 18 bytes.
    auto record = [](std::vector<uint8_t> &out, const std::string &ssid, uint8_t security, uint8_t channel) {
        std::vector<uint8_t> r(14 + ssid.size(), 0);
        r[0] = static_cast<uint8_t>(r.size());
        r[11] = security;
        r[13] = channel;
        std::memcpy(r.data() + 14, ssid.data(), ssid.size());
        out.insert(out.end(), r.begin(), r.end());
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        int want_channel;
    };
    std::vector<Case> cases;
    {
        Case c{"empty SSID record skipped", {}, 6};
        record(c.bytes, "", 3, 2);
        // "Hom" is a prefix of the wanted name, so a comparison over the record's length alone
        // would stop here with channel 4 instead of 6.
        record(c.bytes, "Hom", 3, 4);
        record(c.bytes, "Home", 3, 6);
        cases.push_back(c);
    }
    {
        Case c{"zero length ends the walk", {}, 0};
        record(c.bytes, "Cafe", 0, 2);
        // A record length of 0 cannot move the walk forward, so it has to end there. "Home" behind
        // it stays unseen and the join falls back to channel 0.
        c.bytes.push_back(0);
        record(c.bytes, "Home", 3, 6);
        cases.push_back(c);
    }
    {
        // 58 records of 17 bytes fill 986 bytes; the target's header fits in the
        // 1000-byte buffer but its SSID would lie beyond it.
        Case c{"record past the buffer end", {}, 0};
        for (int i = 0; i < 58; ++i) record(c.bytes, "xyz", 0, 1);
        record(c.bytes, "Home", 3, 6);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        // Only the scan result is replaced; the network "Home" from SetUp stays on the air. That
        // is why each case joins, and the channel alone shows whether the record was found.
        jyb_host_wifi_set_scan_bytes(c.bytes.data(), c.bytes.size());
        int r = join("Home", kPassword);
        EXPECT_EQ(r, 0) << c.what;
        EXPECT_EQ(jyb_host_wifi_state().join_scan_channel, c.want_channel) << c.what;
    }
    jyb_host_wifi_set_scan_bytes(nullptr, 0);
}

// ---- soft AP --------------------------------------------------------------------

TEST_F(Wifi, SoftApStartsAndTheNextJoinRestartsTheStation) {
    char ssid[] = "JYB-Setup";
    jyb_host::console_capture_begin();
    capturing_ = true;
    ASSERT_EQ(HAL_Wifi_APMode(ssid, nullptr, RTW_SECURITY_OPEN, 1), TRUE);
    std::string out = jyb_host::console_capture_end();
    capturing_ = false;
    EXPECT_NE(out.find("\r\nssid=JYB-Setup"), std::string::npos) << out;
    jyb_host_wifi_state_t s = jyb_host_wifi_state();
    EXPECT_EQ(s.mode, RTW_MODE_AP);
    EXPECT_TRUE(s.dhcp_server);
    EXPECT_EQ(dotted(s.ip), "192.168.43.1");  // the address peers on the soft AP use
    EXPECT_EQ(s.channel, 1);

    EXPECT_EQ(HAL_Wifi_StopAPMode(), TRUE);
    // The first stop cleared the soft AP flag, so a second one finds nothing to stop.
    EXPECT_EQ(HAL_Wifi_StopAPMode(), FALSE);
    EXPECT_EQ(jyb_host_wifi_state().mode, RTW_MODE_AP);  // the radio is left alone

    // The radio is still in AP mode, so the join has to restart it as a station. The counter is
    // compared with its value before the join, since starting the soft AP may have counted as
    // well.
    uint64_t restarts = jyb_host_wifi_state().radio_restarts;
    ASSERT_EQ(join("Home", kPassword), 0);
    s = jyb_host_wifi_state();
    EXPECT_EQ(s.mode, RTW_MODE_STA);
    EXPECT_FALSE(s.dhcp_server);
    EXPECT_EQ(s.radio_restarts, restarts + 1);
    EXPECT_EQ(dotted(s.ip), "127.0.0.100");
}

TEST_F(Wifi, SoftApFailures) {
    struct Case {
        const char *what;
        void (*arm)();
        const char *line;
        BOOL want;
        uint32_t ticks;  // time the call takes
    };
    // A delay of 20 comes up just within the wait and 21 just misses it. Both take the full 20000
    // ticks on top of the 40 spent on starting, which pins the limit from both sides.
    const Case cases[] = {
        {"driver", [] { jyb_host_wifi_fail_on(1); }, "\r\nERROR: Wifi on failed!", FALSE, 30},
        {"start", [] { jyb_host_wifi_fail_start_ap(1); }, "\r\nERROR: Operation failed!", FALSE, 40},
        {"late", [] { jyb_host_wifi_set_ap_up_delay(20); }, "\r\nssid=JYB-Setup", TRUE, 40 + 20000},
        {"never up", [] { jyb_host_wifi_set_ap_up_delay(21); }, "Start AP timeout!\n\r", FALSE, 40 + 20000},
    };
    for (const Case &c : cases) {
        // Armed faults, the delay and the flags must not carry over, so every case begins with a
        // fresh radio.
        jyb_host_wifi_reset();
        HAL_Wifi_Open();
        c.arm();
        char ssid[] = "JYB-Setup";
        TickType_t t0 = xTaskGetTickCount();
        jyb_host::console_capture_begin();
        BOOL r = HAL_Wifi_APMode(ssid, nullptr, RTW_SECURITY_OPEN, 1);
        std::string out = jyb_host::console_capture_end();
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_EQ(xTaskGetTickCount() - t0, c.ticks) << c.what;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.what << "\n" << out;
        // The general failure line must appear exactly when the call returns FALSE, so both sides
        // are compared as booleans.
        EXPECT_EQ(out.find("APMode Failed, Err code = 0") != std::string::npos, c.want == FALSE) << c.what;
        // Stopping succeeds only if the start did: a failed or timed-out start must not leave the
        // soft AP flag set.
        EXPECT_EQ(HAL_Wifi_StopAPMode(), c.want) << c.what;
    }
}

TEST_F(Wifi, DriverThatWillNotRestartAfterTheSoftAp) {
    char ssid[] = "JYB-Setup";
    ASSERT_EQ(HAL_Wifi_APMode(ssid, nullptr, RTW_SECURITY_OPEN, 1), TRUE);
    // Armed only after the soft AP is up, so the fault hits the restart that the join needs. The
    // join then gives up with -1 before it asks the driver to connect.
    jyb_host_wifi_fail_on(1);
    EXPECT_EQ(join("Home", kPassword), -1);
    EXPECT_NE(log_.find("\n\rERROR: Wifi on failed!\r\n"), std::string::npos) << log_;
    EXPECT_EQ(jyb_host_wifi_state().connects, 0u);
}

// ---- flags and queries --------------------------------------------------------------

TEST_F(Wifi, FlagByteRules) {
    EXPECT_EQ(HAL_Wifi_StopAPMode(), FALSE);  // nothing started
    char ssid[] = "JYB-Setup";
    ASSERT_EQ(HAL_Wifi_APMode(ssid, nullptr, RTW_SECURITY_OPEN, 1), TRUE);
    EXPECT_EQ(HAL_Wifi_Open(), TRUE);          // clears every flag
    EXPECT_EQ(HAL_Wifi_StopAPMode(), FALSE);
    EXPECT_EQ(HAL_Wifi_STAMode(), TRUE);

    jyb_host::console_capture_begin();
    capturing_ = true;
    char key[] = "k3y-k3y-k3y";
    EXPECT_EQ(HAL_Wifi_ReconnectRouter(ssid, key, RTW_SECURITY_WPA2_AES_PSK), FALSE);
    // The whole output is compared, which also proves that the key passed in is not printed.
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n[HAL_Wifi_ReconnectRouter]Not surport\r\n");
    capturing_ = false;
}

TEST_F(Wifi, MacAndBssidQueries) {
    // The zero byte in the middle would expose a copy that treats the address as a string.
    const uint8_t mac[6] = {0xde, 0xad, 0x00, 0x0b, 0xee, 0xef};
    jyb_host_wifi_set_mac(mac);
    uint8_t got[6] = {};
    ASSERT_EQ(HAL_WIFI_GetMacAddr(got), 0);
    EXPECT_EQ(std::memcmp(got, mac, 6), 0);
    EXPECT_EQ(HAL_WIFI_GetMacAddr(nullptr), -22);
    EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
    EXPECT_EQ(HAL_WIFI_GetBSSID(nullptr), -22);
    EXPECT_NE(HAL_WIFI_GetBSSID(got), 0);  // not joined
}

TEST_F(Wifi, BroadcastAddresses) {
    ASSERT_EQ(jyb_host_wifi_set_lease("127.0.5.9", "255.255.0.0", "127.0.0.1"), 0);
    EXPECT_EQ(jyb_host_wifi_set_lease("192.168.1.10", "255.255.255.0", "127.0.0.1"), -1);  // loopback only
    ASSERT_EQ(join("Home", kPassword), 0);
    EXPECT_EQ(dotted(HAL_WIFI_GetBroadcastAddr()), "127.0.255.255");
    jyb_host::console_capture_begin();
    capturing_ = true;
    EXPECT_EQ(dotted(HAL_WIFI_GetBCIP()), "127.0.5.255");  // /24 whatever the netmask
    EXPECT_EQ(jyb_host::console_capture_end(), "\r\n BC_IP  => 127.0.5.255");
    capturing_ = false;
    jyb_host::console_capture_begin();
    capturing_ = true;
    EXPECT_EQ(HAL_Wifi_RouterIp(), TRUE);
    EXPECT_EQ(jyb_host::console_capture_end(), "tempIP = 127.0.5.9\r\n");
    capturing_ = false;
}

TEST_F(Wifi, RssiLevels) {
    struct Case {
        int dbm;
        uint8_t level;
    };
    // The expected levels match (dbm + 95) / 7, rounded down and held within 0 to 10. For example,
    // -89 gives 6 / 7 = 0, -88 gives 7 / 7 = 1, -60 gives 35 / 7 = 5 and -25 gives 70 / 7 = 10.
    const Case cases[] = {{-120, 0}, {-96, 0}, {-95, 0}, {-89, 0}, {-88, 1}, {-81, 2}, {-60, 5},
                          {-26, 9},  {-25, 10}, {-10, 10}, {0, 10}, {20, 10}};
    ASSERT_EQ(join("Home", kPassword), 0);
    for (const Case &c : cases) {
        ASSERT_EQ(jyb_host_wifi_set_rssi("Home", c.dbm), 0);
        EXPECT_EQ(HAL_WIFI_GetRssi(), c.level) << c.dbm;
    }
    jyb_host_wifi_remove_ap("Home");  // the network vanishes: no signal
    EXPECT_EQ(HAL_WIFI_GetRssi(), 0);
}

TEST_F(Wifi, HexDigits) {
    // Besides the ends of the three digit ranges, the table holds the characters directly before
    // and after each, such as '/' and ':' around '0' to '9'. 0xC1 is 'A' with the top bit set and
    // must not pass as a digit; 0xFF marks every non-digit.
    const std::pair<uint8_t, uint8_t> cases[] = {{'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},  {'a', 10},
                                                 {'f', 15},   {'/', 0xFF}, {':', 0xFF}, {'@', 0xFF}, {'G', 0xFF},
                                                 {'`', 0xFF}, {'g', 0xFF}, {0, 0xFF},   {0xC1, 0xFF}};
    for (const auto &c : cases) EXPECT_EQ(HexToAsc(c.first), c.second) << int(c.first);
}

}  // namespace
