// Server requests: control commands and resource settings translated into
// device frames, upgrade notices, the log switch, and requests passed on to an
// MCU that handles the profile itself.
#include <string>

#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "core/error.h"
#include "service/mod_ota.h"
#include "storage/db.h"
#include "unpack_fixture.h"

namespace unpack_test {
namespace {

class CommandTest : public UnpackTest {
protected:
    // The module's own answer to the server: its code, result, dscp and sequence.
    void expect_answer(int code, int result, int seq, const char *dscp = nullptr) {
        int got_code = 0;
        const std::string text = take_cloud_inner(&got_code);
        EXPECT_EQ(got_code, code);
        Json in(text);
        // An ASSERT in a helper leaves only the helper, so the calling test goes on with its next
        // line after a text that is not JSON.
        ASSERT_NE(in.p, nullptr) << text;
        EXPECT_EQ(cJSON_GetNumberValue(in["result"]), result) << text;
        // The sequence travels as a JSON string, so the number is turned into text before it is
        // compared.
        EXPECT_STREQ(cJSON_GetStringValue(in["sequence"]), std::to_string(seq).c_str()) << text;
        if (dscp != nullptr) {
            EXPECT_STREQ(cJSON_GetStringValue(in["dscp"]), dscp) << text;
        }
    }
    // Raised before each request that must fail, so an answer left over from an earlier case
    // cannot match the sequence of the current one.
    int seq_ = 100;
};

// Pastes the commands unchanged into the array, so the caller supplies the commas between objects.
// An empty text gives an empty array, which is how the "no command" case is made. The serial
// number is sent as a string.
std::string cmd(const std::string &commands, int serial = 3) {
    return R"("serialId":")" + std::to_string(serial) + R"(","cmd":[)" + commands + "]";
}

TEST_F(CommandTest, ControlCommandsBecomeOneDeviceFrame) {
    EXPECT_EQ(feed(frame(2005, inner(11, cmd(R"({"cmdName":"power","cmdParam":"1"},{"cmdName":"temp","cmdParam":"300"})")))),
              0);
    // The frame opens with the serial number in two bytes, high byte first. Each command follows
    // as attribute number, type byte, length and value: power is 01 00 01 01, and temp is 02 01 02
    // 01 2C because 300 is 0x012C and needs two bytes.
    expect_mcu(2005, 0, {0x00, 0x03, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0x02, 0x01, 0x2C});
    EXPECT_TRUE(out_empty());
    // The MCU's answer will carry the server's sequence back.
    EXPECT_EQ(get_remote_sequence(2005), 11);
    EXPECT_NE(console().find("[Svr Profile] cmdname: temp, cmdparams: 300\r\n"), std::string::npos);

    // Serial number 0 is accepted and still takes its two bytes in the frame.
    EXPECT_EQ(feed(frame(2005, inner(12, cmd(R"({"cmdName":"power","cmdParam":"1"})", 0)))), 0);
    expect_mcu(2005, 0, {0x00, 0x00, 0x01, 0x00, 0x01, 0x01});
}

TEST_F(CommandTest, AFailedControlCommandIsAnsweredByTheModule) {
    const std::string name20(20, 'n');
    struct Case {
        const char *why;
        std::string commands;
        int error;
    };
    // One bad command fails the whole request. The case with two commands shows that a missing
    // parameter is not borrowed from the next object: power must not pick up the 5 that belongs to
    // temp.
    const Case cases[] = {
        {"name of 20 characters", R"({"cmdName":")" + name20 + R"(","cmdParam":"1"})", JYB_ETOOLONG},
        {"parameter of 20 characters", R"({"cmdName":"label","cmdParam":")" + name20 + R"("})", JYB_ETOOLONG},
        {"no command", "", JYB_ENOTFOUND},
        {"empty name", R"({"cmdName":"","cmdParam":"1"})", JYB_EVALUE},
        {"no parameter", R"({"cmdName":"power"})", JYB_EVALUE},
        {"parameter only in the next command", R"({"cmdName":"power"},{"cmdName":"temp","cmdParam":"5"})",
         JYB_EVALUE},
        {"empty parameter", R"({"cmdName":"power","cmdParam":""})", JYB_EVALUE},
        {"not in the profile", R"({"cmdName":"fan","cmdParam":"1"})", JYB_ENOATTR},
        {"value not for the type", R"({"cmdName":"temp","cmdParam":"warm"})", JYB_EVALUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ++seq_;
        // The call returns the error negated, while the last error and the answer's result carry
        // it as a positive number.
        EXPECT_EQ(feed(frame(2005, inner(seq_, cmd(c.commands)))), -c.error);
        EXPECT_EQ(JYB_GetLastError(), c.error);
        // The answer's code is one below the request's, so 2005 is answered with 2004.
        expect_answer(2004, c.error, seq_, "failed");
        EXPECT_TRUE(out_empty());
        EXPECT_EQ(get_remote_sequence(2005), -1);  // answered
    }
    const std::string log = console();
    EXPECT_NE(log.find("[Svr Profile] Exceeds cmd name length!!!\r\n"), std::string::npos);
    EXPECT_NE(log.find("[Svr Profile] Exceeds cmd params length!!!\r\n"), std::string::npos);
    EXPECT_NE(log.find("[Svr Profile] [OPP_Profile_Parse2Device] return = -42\r\n"), std::string::npos);

    // A request without its command array is not understood: no answer.
    EXPECT_EQ(feed(frame(2005, inner(++seq_, R"("serialId":"1")"))), -JYB_EFAIL);
    EXPECT_TRUE(out_empty());
}

// The values arrive as a JSON number, a string and a boolean. Groups follow one another with no
// separator, each opening with its own two-byte serial number. Here temp takes a single value byte
// since 25 fits in one, and true becomes 1.
TEST_F(CommandTest, ResourceSettingsBecomeOneDeviceFrame) {
    const std::string members =
        R"("resourceSerials":[{"serialId":"1","resourceSerial":[{"resourceName":"temp","resourceInfo":25},)"
        R"({"resourceName":"label","resourceInfo":"abc"}]},)"
        R"({"serialId":"2","resourceSerial":[{"resourceName":"power","resourceInfo":true}]}])";
    EXPECT_EQ(feed(frame(2031, inner(7, members))), 0);
    expect_mcu(2031, 0,
               {0x00, 0x01, 0x02, 0x01, 0x01, 25, 0x04, 0x03, 0x03, 'a', 'b', 'c', 0x00, 0x02, 0x01, 0x00, 0x01, 0x01});
    EXPECT_TRUE(out_empty());
}

TEST_F(CommandTest, AFailedResourceSettingIsAnsweredByTheModule) {
    // Records that fill the frame buffer exactly, then one more group.
    std::string full;
    // A record is three bytes plus its text, so these take 255 + 255 + 255 + 257 = 1022 bytes.
    // With the two bytes of the serial number the first group comes to 1024. Changing a length
    // here would move the failure to another place or remove it.
    for (int len : {252, 252, 252, 254})
        full += std::string(full.empty() ? "" : ",") + R"({"resourceName":"label","resourceInfo":")" +
                std::string(static_cast<size_t>(len), 'z') + R"("})";
    // The second group is valid and needs only six bytes, so lack of room is the only reason it
    // can fail.
    const std::string overfull = R"("resourceSerials":[{"serialId":"1","resourceSerial":[)" + full +
                                 R"(]},{"serialId":"2","resourceSerial":[{"resourceName":"power","resourceInfo":1}]}])";
    struct Case {
        const char *why;
        std::string members;
        int error;
    };
    // Missing or empty parts give JYB_ENOTFOUND, while broken JSON gives JYB_ENOFRAME. Even the
    // broken text must be answered with its sequence, so the sequence has to be found without a
    // successful parse of the whole object.
    const Case cases[] = {
        {"no groups", R"("resourceSerials":[])", JYB_ENOTFOUND},
        {"no member", R"("other":1)", JYB_ENOTFOUND},
        {"group without serial id", R"("resourceSerials":[{"resourceSerial":[{"resourceName":"power","resourceInfo":1}]}])",
         JYB_ENOTFOUND},
        {"group without resources", R"("resourceSerials":[{"serialId":"1","resourceSerial":[]}])", JYB_ENOTFOUND},
        {"resource without info", R"("resourceSerials":[{"serialId":"1","resourceSerial":[{"resourceName":"power"}]}])",
         JYB_ENOTFOUND},
        {"not JSON", R"("resourceSerials":[{"serialId":"1",}])", JYB_ENOFRAME},
        {"not in the profile", R"("resourceSerials":[{"serialId":"1","resourceSerial":[{"resourceName":"fan","resourceInfo":1}]}])",
         JYB_ENOATTR},
        {"buffer full before a group", overfull, JYB_ETOOLONG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ++seq_;
        EXPECT_EQ(feed(frame(2031, inner(seq_, c.members))), -c.error);
        EXPECT_EQ(JYB_GetLastError(), c.error);
        expect_answer(2030, c.error, seq_);
        EXPECT_TRUE(out_empty());
    }
}

// Fails one allocation per round, the first, then the second and so on, until a round delivers the
// frame. This takes the code through its cleanup paths one after another.
TEST_F(CommandTest, ResourceSettingsSurviveEveryAllocationFailure) {
    const std::string text =
        R"({"resourceSerials":[{"serialId":"4","resourceSerial":[{"resourceName":"mode","resourceInfo":"2"}]}]})";
    unsigned nth = 1;
    int lost_on_the_way = 0;
    for (;; ++nth) {
        jyb_host_heap_fail_nth(nth, 1);
        // Called directly rather than through feed, so that building and decrypting a server frame
        // do not add allocations to the count.
        const int r = resources_management(text.data(), static_cast<int>(text.size()));
        // Failure injection is switched off before the checks, which may allocate memory
        // themselves.
        jyb_host_heap_fail_nth(0, 0);
        // A queued frame accounts for exactly one block. Any other difference from the start means
        // that the round leaked memory or freed too much.
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, heap_at_start_.blocks_in_use + (out_empty() ? 0 : 1)) << nth;
        // Success alone is not enough to stop, because a frame dropped by the routing layer also
        // returns 0. Only a frame in the queue shows that the request got through.
        if (r == 0 && !out_empty()) break;
        if (r == 0) {
            // The device frame itself or its queue copy found no memory: the
            // routing layer drops it.
            ++lost_on_the_way;
        } else {
            EXPECT_EQ(r, -JYB_ENOMEM) << nth;
            EXPECT_TRUE(out_empty());
        }
        // Keeps the loop from running forever if no round ever succeeds.
        ASSERT_LT(nth, 50u);
    }
    // Two allocations can be lost silently, the device frame and its queue copy. A higher count
    // would mean that another failure was reported as success.
    EXPECT_LE(lost_on_the_way, 2);
    EXPECT_GT(nth, 10u);  // the tree's items and texts, the frame buffer and the value text failed once each
    // The frame comes from the last round: serial number 4, then mode with its text "2" turned
    // into the value byte 2.
    expect_mcu(2031, 0, {0x00, 0x04, 0x03, 0x02, 0x01, 0x02});

    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(status_control(1, R"([{"cmdName":"power","cmdParam":"0"}])"), -JYB_ENOMEM);
    jyb_host_heap_fail_nth(0, 0);
    EXPECT_TRUE(out_empty());
    EXPECT_NE(console().find("[Svr Profile] [malloc] Error at line"), std::string::npos);
}

TEST_F(CommandTest, ProfileUpgradeNotice) {
    const std::string latest = R"("latestProfile":{"latestVersion":"8","profileUrl":"http://127.0.0.1:8080/p.json",)"
                               R"("profileMd5":"0123456789abcdef0123456789abcdef"})";
    EXPECT_EQ(feed(frame(4003, inner(31, latest))), 0);
    // The owners hold what was handed to the upgrade code, so this checks version, URL and MD5
    // text in one comparison.
    EXPECT_EQ(owners(), Owners{"profile_ota 8 http://127.0.0.1:8080/p.json 0123456789abcdef0123456789abcdef"});
    expect_answer(4002, 0, 31, "success");

    // Without the MD5 text nothing is started and the server hears 63.
    forget_owners();
    EXPECT_EQ(feed(frame(4003, inner(32, R"("latestProfile":{"latestVersion":"8","profileUrl":"u"})"))),
              -JYB_ENOTFOUND);
    EXPECT_TRUE(owners().empty());
    expect_answer(4002, JYB_ENOTFOUND, 32, "failed");
    EXPECT_NE(console().find("[Dev Profile] Error at line"), std::string::npos);

    // The upgrade module refuses (a text over 255 characters): its error goes back.
    const std::string too_long = R"("latestProfile":{"latestVersion":"8","profileUrl":"http://127.0.0.1/)" +
                                 std::string(300, 'p') + R"(","profileMd5":"0123456789abcdef0123456789abcdef"})";
    // The URL is 17 + 300 = 317 characters long.
    EXPECT_EQ(feed(frame(4003, inner(33, too_long))), -JYB_EINVAL);
    EXPECT_TRUE(owners().empty());
    expect_answer(4002, JYB_EINVAL, 33, "failed");

    // Without the object: the server hears the failure (1) all the same.
    EXPECT_EQ(feed(frame(4003, inner(34, R"("x":1)"))), -JYB_EFAIL);
    EXPECT_TRUE(owners().empty());
    expect_answer(4002, JYB_EFAIL, 34, "failed");
    EXPECT_TRUE(out_empty());
    EXPECT_NE(console().find("[Svr Profile] Error at line"), std::string::npos);
}

TEST_F(CommandTest, ModuleUpgradeNotice) {
    const std::string two = R"("modules":[{"name":"8710BN","version":"2.2.0","url":"http://127.0.0.1/fw","md5":"m1"},)"
                            R"({"name":"mcu","version":"5","url":"http://127.0.0.1/mcu","md5":"m2"}])";
    EXPECT_EQ(feed(frame(4013, inner(41, two))), 0);
    // The notify code is set before the modules are walked, and the upgrades are started in array
    // order. The entry named 8710BN goes to the module's own firmware upgrade, the one named mcu
    // to the module upgrade.
    EXPECT_EQ(owners(), (Owners{"notify_code 4012", "master_ota 2.2.0 http://127.0.0.1/fw m1",
                                "module_ota mcu 5 http://127.0.0.1/mcu m2"}));
    expect_answer(4012, 0, 41);
    EXPECT_TRUE(out_empty());

    // No name: the module's own firmware. A later module without url stops the walk.
    forget_owners();
    const std::string broken = R"("modules":[{"version":"3","url":"u3","md5":"m3"},{"name":"mcu","version":"6","md5":"m"}])";
    EXPECT_EQ(feed(frame(4013, inner(42, broken))), -JYB_ENOTFOUND);
    // The first upgrade stays started although the request as a whole is answered with an error.
    EXPECT_EQ(owners(), (Owners{"notify_code 4012", "master_ota 3 u3 m3"}));
    expect_answer(4012, JYB_ENOTFOUND, 42);

    // Every slot taken: the module upgrade answers 16.
    forget_owners();
    ASSERT_EQ(OPP_MOD_OTA_ModUpgrade("mcu", "7", "u", "m"), 0);  // being worked on
    for (const char *name : {"zb", "ble", "lamp"}) {
        // A name is configured with its callback before an upgrade is requested for it. The
        // callback does nothing, as only the occupied slot matters here.
        ASSERT_EQ(OPP_MOD_OTA_Config(name, "1", [](unsigned char *, int, int, int) {}), 0);
        ASSERT_EQ(OPP_MOD_OTA_ModUpgrade(name, "2", "u", "m"), 0);
    }
    EXPECT_EQ(feed(frame(4013, inner(43, R"("modules":[{"name":"mcu","version":"6","url":"u","md5":"m"}])"))),
              -JYB_EBUSY);
    expect_answer(4012, JYB_EBUSY, 43);

    // An empty array names nothing.
    EXPECT_EQ(feed(frame(4013, inner(44, R"("modules":[])"))), -JYB_ENOTFOUND);
    expect_answer(4012, JYB_ENOTFOUND, 44);

    // Without the array: answered with the failure (1) all the same.
    forget_owners();
    EXPECT_EQ(feed(frame(4013, inner(45, R"("x":1)"))), -JYB_EFAIL);
    // The notify code is set even though there was no array to walk.
    EXPECT_EQ(owners(), Owners{"notify_code 4012"});
    expect_answer(4012, JYB_EFAIL, 45);
    EXPECT_TRUE(out_empty());
    // Called directly, the entry points refuse a null text and a zero length before looking for
    // any member.
    EXPECT_EQ(mods_ota_notify_entry(nullptr, 4), -JYB_EINVAL);
    EXPECT_EQ(profile_ota_notify_entry("{}", 0), -JYB_EINVAL);
}

TEST_F(CommandTest, LogSwitch) {
    // Starts from a level other than the one requested, so the change to WARN can be seen.
    DB_Set_logLevel(LOG_LEVEL_ERROR);
    EXPECT_EQ(feed(frame(4009, inner(51, R"("switch":"Y","logLevel":"WARN")"))), 0);
    EXPECT_EQ(DB_Get_logSwitch(), 1);
    EXPECT_EQ(DB_Get_logLevel(), LOG_LEVEL_WARN);
    EXPECT_EQ(feed(frame(4009, inner(52, R"("switch":"N")"))), 0);
    EXPECT_EQ(DB_Get_logSwitch(), 0);
    // Switching the log off without naming a level also puts the level back to LOG_LEVEL_ALL.
    EXPECT_EQ(DB_Get_logLevel(), LOG_LEVEL_ALL);
    // A level without a switch is refused as a whole, so INFO is not stored.
    EXPECT_EQ(feed(frame(4009, inner(53, R"("logLevel":"INFO")"))), -JYB_EFAIL);
    EXPECT_EQ(DB_Get_logLevel(), LOG_LEVEL_ALL);
    EXPECT_TRUE(out_empty());  // no answer to a log switch
}

TEST_F(CommandTest, RequestsTheMcuHandlesItselfArePassedOnAsJson) {
    // With 0 the profile is left to the MCU: it receives the inner JSON text byte for byte instead
    // of translated records.
    DB_Set_SelfProcessProfile(0);
    const std::string in2003 = inner(61, "");
    EXPECT_EQ(feed(frame(2003, in2003)), 0);
    expect_mcu(2003, 0, bytes(in2003));
    // Neither the command name nor the device ID is checked on this path, so a foreign ID still
    // reaches the MCU.
    const std::string in2005 = inner(62, cmd(R"({"cmdName":"anything","cmdParam":"x"})"), kClock, "not-checked");
    EXPECT_EQ(feed(frame(2005, in2005)), 0);
    expect_mcu(2005, 0, bytes(in2005));
    // Upgrade and log requests stay with the module, for this device only.
    EXPECT_EQ(feed(frame(4009, inner(63, R"("switch":"Y")", kClock, "not-this-one"))), -JYB_EDEVID);
    EXPECT_EQ(DB_Get_logSwitch(), 0);
    EXPECT_EQ(feed(frame(4009, inner(64, R"("switch":"Y")"))), 0);
    EXPECT_EQ(DB_Get_logSwitch(), 1);
    EXPECT_TRUE(out_empty());
}

TEST_F(CommandTest, OtherRequestsOfTheServer) {
    EXPECT_EQ(feed(frame(2003, inner(71, ""))), 0);
    // When the module handles the profile itself, the same request reaches the MCU as a frame
    // without data.
    expect_mcu(2003, 0, {});
    EXPECT_EQ(feed(frame(2015, inner(72, R"("subDeviceId":"s1")"))), 0);
    // Request 2015 must name its sub-device. Neither this one nor the valid one before it puts
    // anything in the queue, which the empty check below confirms.
    EXPECT_EQ(feed(frame(2015, inner(73, ""))), -JYB_EFAIL);
    EXPECT_EQ(feed(frame(2025, inner(74, ""))), 0);
    // A request for another device is refused before anything is done.
    EXPECT_EQ(feed(frame(2005, inner(75, cmd(R"({"cmdName":"power","cmdParam":"1"})"), kClock, "x"))), -JYB_EDEVID);
    EXPECT_EQ(JYB_GetLastError(), JYB_EDEVID);
    EXPECT_TRUE(out_empty());
    // The parser is called directly here, with a code it does not handle.
    EXPECT_EQ(svr_frame_parse(2001, "{}", 2), -JYB_ENOSYS);
    EXPECT_EQ(status_control(0, nullptr), -JYB_EINVAL);
}

}  // namespace
}  // namespace unpack_test
