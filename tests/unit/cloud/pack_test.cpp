// Cloud frames as the socket sees them: envelope, encryption, inner members,
// sequences, and the failures that must leave nothing queued.
#include "cloud/net_pack.h"

#include <cstring>
#include <string>

#include "cloud/session.h"
#include "core/error.h"
#include "host/kernel_ctl.h"
#include "pack_fixture.h"
#include "service/mod_ota.h"
#include "storage/db.h"

namespace pack_test {
namespace {

// Packs as the MCU sending to the cloud, the route most tests need. The const_cast is there
// because OPP_NET_Pack takes a non-const data pointer.
int pack(int code, uint32_t result = 0, const void *data = nullptr, int len = 0) {
    return OPP_NET_Pack(code, result, const_cast<void *>(data), len, FROM_MCU, TO_CLOUD);
}

// Joins the member names in order, each followed by a comma, so one string comparison checks both
// presence and order. Expected texts therefore end in a comma too.
std::string inner_keys(const Frame &f) {
    Json in(f.inner);
    std::string out;
    for (const auto &k : keys(in.p)) out += k + ",";
    return out;
}

// The refusal shows up twice: as the negative return value and as the positive last error. The
// local sequence is set to 5 first, so that an unchanged counter can be told from a reset one.
TEST_F(PackTest, OddCodeIsRefusedAndNothingQueued) {
    set_local_sequence(5);
    EXPECT_EQ(pack(2007), -56);
    EXPECT_EQ(jyb::last_error(), 56);
    EXPECT_TRUE(queue_empty());
    EXPECT_EQ(get_local_sequence(), 5);
    EXPECT_NE(console().find("[Dev Profile] [Seq check] Unexpected code(2007) to server!!!\r\n"), std::string::npos);
}

TEST_F(PackTest, HeartbeatCarriesTokenOutsideAndInsideOnly) {
    set_timestamp(1700000000);
    // The clock runs in milliseconds: 3000 of them on top of 1700000000 give the "time":1700000003
    // expected below.
    jyb_host_clock_advance(3000);
    // A stale error is planted so that the 0 read afterwards proves a successful pack clears it.
    jyb::set_error(7);
    ASSERT_EQ(OPP_NET_Pack(1000, 0, nullptr, 0, FROM_MODULE, TO_CLOUD), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    Frame f = take();
    EXPECT_EQ(f.from, FROM_MODULE);
    EXPECT_EQ(f.to, TO_CLOUD);
    Json outer(f.outer);
    EXPECT_EQ(keys(outer.p), (std::vector<std::string>{"code", "token", "data"}));
    EXPECT_EQ(outer["code"]->valueint, 1000);
    EXPECT_EQ(str(outer["token"]), kToken);
    EXPECT_EQ(f.inner, std::string(R"({"sequence":"1","token":")") + kToken + R"(","time":1700000003})");
    EXPECT_EQ(get_local_sequence(), 1);
    EXPECT_EQ(check_local_expt_seq(1001, 1), 1);  // the heartbeat's answer is expected
    // The heartbeat's inner object holds the token: it is not dumped.
    EXPECT_NE(console().find("[Dev Profile] Send code: 1000\r\n"), std::string::npos);
}

TEST_F(PackTest, FirstLoginUsesSequenceZeroAndThePinKey) {
    jyb::session_reset();  // a fresh start: no token, no session key
    heap_at_start_ = jyb_host_heap_stats();
    ASSERT_EQ(OPP_NET_Pack(1002, 0, nullptr, 0, FROM_MODULE, TO_CLOUD), 0);
    Frame f = take();
    Json outer(f.outer);
    EXPECT_EQ(keys(outer.p), (std::vector<std::string>{"code", "deviceId", "data"}));
    EXPECT_EQ(str(outer["deviceId"]), kDevId);
    Json in(f.inner);
    ASSERT_NE(in.p, nullptr) << f.inner;
    EXPECT_EQ(inner_keys(f), "sequence,deviceId,time,version,devMac,devKXUP,parentDevMac,ip,rptType,");
    EXPECT_EQ(str(in["sequence"]), "0");
    EXPECT_EQ(str(in["deviceId"]), kDevId);
    EXPECT_EQ(str(in["version"]), "1.0");
    EXPECT_EQ(str(in["devMac"]), "024a59420001");
    EXPECT_EQ(str(in["devKXUP"]), kKxup);
    // This is the address of the access point that prepare() joined, as lower-case hex digits
    // without separators.
    EXPECT_EQ(str(in["parentDevMac"]), "0ab00cd00ef0");
    EXPECT_EQ(str(in["ip"]), "127.0.0.100");
    EXPECT_EQ(str(in["rptType"]), "1");
    EXPECT_EQ(get_local_sequence(), 0);

    // Once logged in, the next login takes a new number.
    ASSERT_EQ(set_token(kToken, static_cast<int>(std::strlen(kToken))), 0);
    // The only change since the first login is the token, and that moves the sequence from "0" to
    // "1".
    ASSERT_EQ(OPP_NET_Pack(1002, 0, nullptr, 0, FROM_MODULE, TO_CLOUD), 0);
    Json again(take().inner);
    EXPECT_EQ(str(again["sequence"]), "1");
    jyb::session_reset();
    heap_at_start_ = jyb_host_heap_stats();
}

TEST_F(PackTest, LoginWithoutDeviceIdFails) {
    // A zero first byte makes the stored text empty; the rest of the array is left as it was.
    DB_Get_Handle()->romdata.deviceId[0] = '\0';
    EXPECT_EQ(pack(1002), -19);
    EXPECT_TRUE(queue_empty());
    EXPECT_NE(console().find("DeviceId is null!!!"), std::string::npos);
}

// Only the login request needs a device id: other frames carry the identity
// texts as they are, empty ones too.
TEST_F(PackTest, EmptyIdentityTextsGoOutAsTheyAre) {
    DB_Get_Handle()->romdata.deviceId[0] = '\0';
    DB_Get_Handle()->romdata.kxup[0] = '\0';
    // With this setting at 0, a 2006 report takes its data as ready-made JSON members, which is
    // why the first case can pass text instead of a binary block.
    DB_Set_SelfProcessProfile(0);
    const char members[] = R"("a":1)";
    struct Case {
        int code;
        const char *data;
        int len;
        const char *want;
    } cases[] = {
        {2006, members, 5, R"("deviceId":"",)"},
        {4000, nullptr, 0, R"("deviceId":"",)"},
        {4006, "m", 1, R"("deviceId":"","devKXUP":"","logLevel")"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(pack(c.code, 0, c.data, c.len), 0) << c.code;
        const Frame f = take();
        EXPECT_NE(f.inner.find(c.want), std::string::npos) << f.inner;
        // Parsing the whole inner object checks that an empty text still leaves valid JSON around
        // it.
        EXPECT_NE(Json(f.inner).p, nullptr) << f.inner;
    }
    // The login request carries the identity code even when it is empty.
    ASSERT_EQ(DB_Set_DeviceID(jyb_test::u8(kDevId), 34), 0);
    ASSERT_EQ(pack(1002), 0);
    EXPECT_NE(take().inner.find(R"("devKXUP":"",)"), std::string::npos);
}

TEST_F(PackTest, FrameWithoutTokenIsNotSentAndGivesItsNumberBack) {
    jyb::session_reset();
    // The reset dropped the session key along with the token. The key is put back so that the
    // missing token is the one thing that can stop the frame.
    ASSERT_EQ(set_sessionKey(kSessionKey, 16), 0);
    heap_at_start_ = jyb_host_heap_stats();
    set_local_sequence(9);
    EXPECT_EQ(pack(4000), -13);
    EXPECT_TRUE(queue_empty());
    EXPECT_EQ(get_local_sequence(), 9);
}

// The members each code of the module's own carries after "time".
TEST_F(PackTest, MembersByCode) {
    auto no_image = [](unsigned char *, int, int, int) {};
    ASSERT_EQ(OPP_MOD_OTA_Config("zigbee", "3.2", no_image), 0);
    ASSERT_EQ(OPP_MOD_OTA_Config("ble", "0.9", no_image), 0);
    const std::string msg = "door stuck";
    // Each case gives the exact end of the inner object. For 4014, no data selects the module
    // itself with the device firmware version, while "zigbee" selects the version configured
    // above. For 4006, a length of 0 means the whole text is used, and a given length cuts it:
    // "[1,2]xx" with length 5 embeds [1,2].
    struct Case {
        int code;
        uint32_t result;
        const char *data;
        int len;
        const char *tail;  // inner object after the "time" member
    } cases[] = {
        {1004, 0, nullptr, 0, R"(,"devVersion":"2.1.0","model":"1"})"},
        {2022, 0, nullptr, 0, "}"},
        {2026, 0, nullptr, 0, "}"},
        {4000, 0, nullptr, 0, R"(,"profileVersion":"7"})"},
        {4004, 3, nullptr, 0, R"(,"status":"3","curVersion":"7"})"},
        {4010, 0, nullptr, 0,
         R"(,"model":"1","modules":[{"name":"8710BN","version":"2.1.0"},{"name":"zigbee","version":"3.2"},)"
         R"({"name":"ble","version":"0.9"}]})"},
        {4014, 0, nullptr, 0, R"(,"status":"0","moduleName":"8710BN","version":"2.1.0","type":"1"})"},
        {4014, 2, "zigbee", 6, R"(,"status":"2","moduleName":"zigbee","version":"3.2","type":"1"})"},
        {4006, 0, msg.c_str(), 0,
         R"(,"logInfo":{"version":"2.1.0","traceId":"","firm":"JYB-REALTEK","model":"1","ip":"127.0.0.100",)"
         R"("devMac":"024a59420001","deviceId":"0101020304050607080901020304050607","devKXUP":"KXUP0123456789ab",)"
         R"("logLevel":"ALL","type":"0","message":"door stuck"}})"},
        // A message that is a ready-made array or object is embedded as it is.
        {4006, 0, R"({"door":"stuck"})", 0,
         R"(,"logInfo":{"version":"2.1.0","traceId":"","firm":"JYB-REALTEK","model":"1","ip":"127.0.0.100",)"
         R"("devMac":"024a59420001","deviceId":"0101020304050607080901020304050607","devKXUP":"KXUP0123456789ab",)"
         R"("logLevel":"ALL","type":"0","message":{"door":"stuck"}}})"},
        {4006, 0, "[1,2]xx", 5,
         R"(,"logInfo":{"version":"2.1.0","traceId":"","firm":"JYB-REALTEK","model":"1","ip":"127.0.0.100",)"
         R"("devMac":"024a59420001","deviceId":"0101020304050607080901020304050607","devKXUP":"KXUP0123456789ab",)"
         R"("logLevel":"ALL","type":"0","message":[1,2]}})"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(pack(c.code, c.result, c.data, c.len), 0) << c.code;
        Frame f = take();
        Json outer(f.outer);
        EXPECT_EQ(outer["code"]->valueint, c.code);
        EXPECT_NE(Json(f.inner).p, nullptr) << f.inner;
        const std::string tail = c.tail;
        const size_t t = f.inner.find("\"time\":");
        ASSERT_NE(t, std::string::npos) << f.inner;
        // Skips the 7 characters of "time": and then the digits, so the comparison starts right
        // after the number and does not depend on the clock.
        const size_t end = f.inner.find_first_not_of("0123456789", t + 7);
        EXPECT_EQ(f.inner.substr(end), tail) << c.code;
        // rfind with position 0 can match only at the start, so this is a prefix test: the
        // sequence has to be the first member.
        EXPECT_EQ(f.inner.rfind(R"({"sequence":")", 0), 0u) << f.inner;
        // Code 1004 is the exception in this table: it identifies itself by token, the others by
        // device id.
        EXPECT_NE(f.inner.find(c.code == 1004 ? std::string("\"token\":\"") + kToken
                                              : std::string("\"deviceId\":\"") + kDevId),
                  std::string::npos)
            << c.code;
    }
}

// Answers carry the server request's number and free its entry once queued.
TEST_F(PackTest, AnswersCarryTheRequestSequence) {
    struct Case {
        int code;
        uint32_t result;
        int recorded;  // sequence of the server request, -1 none
        const char *data;
        const char *want;
    } cases[] = {
        {2004, 0, 17, nullptr, R"("sequence":"17",)", },
        {2004, 3, 18, nullptr, R"("sequence":"18",)"},
        {2002, 0, -1, nullptr, R"("sequence":"-1",)"},
        {4008, 0, 4, nullptr, R"("sequence":"4",)"},
        {2014, 1, 5, "sub-1", R"("sequence":"5",)"},
        {4012, 0, 6, nullptr, R"("sequence":"6",)"},
        {2014, 0, 7, R"(["s1","s2"])", R"("sequence":"7",)"},
    };
    // Runs parallel to cases by index: tails[i] is the ending for cases[i], so a case added or
    // moved above needs the same change here.
    const char *tails[] = {R"(,"result":0,"dscp":"success"})", R"(,"result":3,"dscp":"failed"})", R"(,"result":0})",
                           R"(,"result":0,"dscp":"success"})", R"(,"result":1,"subDeviceId":"sub-1"})",
                           R"(,"result":0})", R"(,"result":0,"subDeviceId":["s1","s2"]})"};
    set_local_sequence(40);
    int i = 0;
    for (const Case &c : cases) {
        // A request's code is its answer's code plus one: the first case records number 17 under
        // 2005, and packing 2004 sends "17". With nothing recorded, the lookup gives -1 and the
        // answer carries "-1".
        if (c.recorded >= 0) set_remote_sequence(c.recorded, c.code + 1);
        ASSERT_EQ(pack(c.code, c.result, c.data, c.data ? static_cast<int>(std::strlen(c.data)) : 0), 0) << c.code;
        Frame f = take();
        EXPECT_NE(f.inner.find(c.want), std::string::npos) << f.inner;
        const std::string tail = tails[i++];
        EXPECT_EQ(f.inner.substr(f.inner.size() - tail.size()), tail) << c.code;
        // -1 means no entry, so the same request number cannot be used for a second answer.
        EXPECT_EQ(get_remote_sequence(c.code + 1), -1) << c.code;
    }
    EXPECT_EQ(get_local_sequence(), 40);  // answers take no number of their own
}

TEST_F(PackTest, FailedAnswerKeepsTheRequestUnlessTheTableIsFull) {
    set_remote_sequence(8, 2015);
    EXPECT_EQ(pack(2014, 0, nullptr, 0), -19);  // no sub-device id
    EXPECT_TRUE(queue_empty());
    EXPECT_EQ(get_remote_sequence(2015), 8);

    // With 2015 still held, these three codes bring the table to four entries and fill it. The
    // same failure then drops the 2015 entry, which makes room for a later request.
    for (int code : {2003, 2005, 2025}) set_remote_sequence(1, code);
    EXPECT_EQ(pack(2014, 0, nullptr, 0), -19);
    EXPECT_EQ(get_remote_sequence(2015), -1);
}

TEST_F(PackTest, VerbatimMembersWhenTheMcuTranslates) {
    DB_Set_SelfProcessProfile(0);
    set_timestamp(1234);
    // Starting from 2, the good report goes out as 3. The report without data takes 4 and fails,
    // which brings the counter back to 3.
    set_local_sequence(2);
    const char members[] = R"("a":1)";
    // The length 5 is exactly the text "a":1 with its quotes, and it lands unchanged behind the
    // time member.
    ASSERT_EQ(pack(2006, 0, members, 5), 0);
    Frame f = take();
    EXPECT_EQ(f.inner, std::string(R"({"sequence":"3","deviceId":")") + kDevId + R"(","time":1234,"a":1})");

    EXPECT_EQ(pack(2006, 0, nullptr, 0), -61);
    EXPECT_TRUE(queue_empty());
    EXPECT_EQ(get_local_sequence(), 3);  // the failed report gave its number back
    EXPECT_NE(console().find("[Dev Profile] Not found data!!!\r\n"), std::string::npos);
    // A negative length is refused with its own error even though the data pointer is valid.
    EXPECT_EQ(pack(2006, 0, members, -1), -22);
}

// The frame buffer must hold the encrypted text as well: a log message whose
// length the caller did not give is sized from its text, and one too long
// for the buffer fails whole instead of writing past it.
TEST_F(PackTest, EncryptedTextThatDoesNotFitFailsWhole) {
    std::string msg(700, 'm');
    set_local_sequence(0);
    EXPECT_EQ(pack(4006, 0, msg.c_str(), 0), -1);
    EXPECT_TRUE(queue_empty());
    EXPECT_EQ(get_local_sequence(), 0);
    EXPECT_NE(console().find("[OBJ LEN]"), std::string::npos);
    // The same 700 characters go through once their length is passed, so the failure above comes
    // from the length of 0 and not from the message itself.
    ASSERT_EQ(pack(4006, 0, msg.c_str(), static_cast<int>(msg.size())), 0);
    Json in(take().inner);
    EXPECT_EQ(str(cJSON_GetObjectItem(in["logInfo"], "message")), msg);
}

TEST_F(PackTest, LocalSequenceWraps) {
    // 0xFFFF is the highest number, and the next one taken is 0.
    set_local_sequence(0xFFFF);
    ASSERT_EQ(pack(4000), 0);
    EXPECT_EQ(str(Json(take().inner)["sequence"]), "0");
    // A failure after the wrap gives the number back.
    set_local_sequence(0xFFFF);
    DB_Set_SelfProcessProfile(0);
    // This report takes 0 and fails. Giving it back has to step from 0 to 0xFFFF, not to -1.
    EXPECT_EQ(pack(2006), -61);
    EXPECT_EQ(get_local_sequence(), 0xFFFF);
}

// Every allocation of a frame may fail: nothing is queued, nothing is left on
// the heap, and the number the request took is given back.
TEST_F(PackTest, AllocationFailureAtEachStep) {
    load_profile();
    DB_Set_SelfProcessProfile(1);
    // The baseline is taken after the profile is loaded, so that anything the load keeps on the
    // heap is not counted against the packing.
    heap_at_start_ = jyb_host_heap_stats();
    const uint8_t block[] = {0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x15};
    bool reached_end = false;
    int failed = 0;
    // Each round makes a later allocation fail. If packing needs k allocations, rounds 1 to k fail
    // and round k + 1 succeeds, which ends the loop. Should packing ever need 39 or more, the
    // limit ends it first and the reached_end check fails.
    for (int n = 1; n < 40 && !reached_end; ++n) {
        // Every round starts from 100, so success has to send 101 and failure has to return to
        // 100.
        set_local_sequence(100);
        jyb_host_heap_fail_nth(n, 1);
        const int r = pack(2006, 0, block, sizeof block);
        // In the successful round the chosen allocation never came, so the setting is still armed.
        // It is cleared here before reading the frame back can run into it.
        jyb_host_heap_fail_nth(0, 0);
        if (r == 0) {
            // Past the last allocation: the frame is queued.
            ASSERT_FALSE(queue_empty()) << n;
            Json in(take().inner);
            EXPECT_EQ(str(in["sequence"]), "101");
            reached_end = true;
        } else {
            ++failed;
            EXPECT_TRUE(queue_empty()) << n;
            EXPECT_EQ(get_local_sequence(), 100) << n;
        }
        jyb_heap_stats_t now = jyb_host_heap_stats();
        // Holds for the successful round as well, because take() has already removed the queued
        // frame.
        EXPECT_EQ(now.blocks_in_use, heap_at_start_.blocks_in_use) << n;
        EXPECT_EQ(now.bytes_in_use, heap_at_start_.bytes_in_use) << n;
    }
    EXPECT_TRUE(reached_end);
    EXPECT_GE(failed, 3);  // builder, work texts, encryption at least
}

TEST_F(PackTest, WorkTextsAllocationFailureFreesTheName) {
    // The pointers start out non-null and are never dereferenced, so finding nullptr afterwards
    // proves that the failing call reset both.
    char *name = reinterpret_cast<char *>(1);
    char *value = reinterpret_cast<char *>(1);
    // The first allocation succeeds and the second fails, which leaves the name allocated for the
    // function to release. The failure happens once, so the later call works without disarming it.
    jyb_host_heap_fail_nth(2, 1);
    EXPECT_EQ(report_params_init(&name, &value), -1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_NE(console().find("[malloc] Error at line"), std::string::npos);
    // A null name pointer asks for the value text alone, and the matching deinit accepts null in
    // the same place.
    ASSERT_EQ(report_params_init(nullptr, &value), 0);
    report_params_deinit(nullptr, value);
}

// Runs without the fixture, so it resets the session itself before and after. For answer code 2004
// the entry cleared is 2005, and only when the second argument is true; with false the entry
// stays.
TEST(DevSequenceClr, MapsAnswersToRequests) {
    jyb::session_reset();
    set_remote_sequence(3, 2005);
    set_remote_sequence(4, 2006);
    dev_sequence_clr(2004, false, false);
    EXPECT_EQ(get_remote_sequence(2005), 3);
    dev_sequence_clr(2004, true, false);
    EXPECT_EQ(get_remote_sequence(2005), -1);
    dev_sequence_clr(2006, true, false);  // not an answer code: cleared as given
    EXPECT_EQ(get_remote_sequence(2006), -1);
    jyb::session_reset();
}

}  // namespace
}  // namespace pack_test
