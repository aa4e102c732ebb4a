// One frame: decryption, sequence check, clock, and the answers to the
// module's own requests (login, link, heartbeat, reports of the MCU).
#include <cstring>
#include <string>

#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "connection/auth.h"
#include "core/error.h"
#include "storage/db.h"
#include "unpack_fixture.h"

namespace unpack_test {
namespace {

class FrameTest : public UnpackTest {
protected:
    // As if the module had sent request code - 1 with this sequence.
    static void sent(int request, int seq) {
        set_local_sequence(seq);
        ASSERT_EQ(set_local_expt_seq(request, seq), 0);
    }
    static int waiting(int code) {
        int n = 0;
        for (const profile_seq_t &e : profile_utils_params.local_seq_q) n += e.code == code ? 1 : 0;
        return n;
    }
};

TEST_F(FrameTest, DataThatCannotBeReadFailsTheFrame) {
    struct Case {
        const char *name;
        std::string bytes;
        int want;
        const char *log;
    };
    const std::string other_key = frame_with_key(2003, inner(1, ""), "otherKEYotherKEY", "otherKEYotherKEY");
    const Case cases[] = {
        {"empty data", "QMZ{\"code\":2003,\"data\":\"\"}\r\n", -JYB_ENODATA, "[Svr Profile] Data len is zore!!!\r\n"},
        {"no data member", "QMZ{\"code\":2003,\"token\":\"x\"}\r\n", -JYB_EFAIL, "func svr_profile_process!!!"},
        {"data not closed", "QMZ{\"code\":2003,\"data\":\"QUJD}\r\n", -JYB_EFAIL, "func svr_profile_process!!!"},
        {"not Base64", "QMZ{\"code\":2003,\"data\":\"@@@@@@@@\"}\r\n", -JYB_EFAIL, "func svr_profile_process!!!"},
        {"another key", other_key, -JYB_EFAIL, "func svr_profile_process!!!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.bytes), c.want);
        EXPECT_EQ(JYB_GetLastError(), -c.want);
        EXPECT_TRUE(out_empty());
        EXPECT_EQ(get_remote_sequence(2003), -1);
        EXPECT_NE(console().find(c.log), std::string::npos);
    }
    // Without a session key nothing can be decrypted.
    const std::string f = frame(2003, inner(1, ""));
    jyb::session_reset();
    set_timestamp(kClock);
    EXPECT_EQ(feed(f), -JYB_EVALUE);
    EXPECT_TRUE(out_empty());
}

TEST_F(FrameTest, RequiredMembersOfTheInnerObject) {
    const std::string no_seq = R"({"deviceId":"x","time":1})";
    EXPECT_EQ(feed(frame(2003, no_seq)), -JYB_EFAIL);
    // A member of the frame outside the inner object is not taken for one of it.
    std::string outside = frame(2003, no_seq);
    outside.insert(outside.size() - 3, R"(,"sequence":"4")");
    EXPECT_EQ(feed(outside), -JYB_EFAIL);
    EXPECT_EQ(get_remote_sequence(2003), -1);
    // Without the time the request fails after its sequence was recorded.
    EXPECT_EQ(feed(frame(2003, R"({"sequence":"4","deviceId":"x"})")), -JYB_EFAIL);
    EXPECT_EQ(get_remote_sequence(2003), 4);
    EXPECT_TRUE(out_empty());
}

TEST_F(FrameTest, SequenceCheck) {
    // An even code never comes from the server.
    EXPECT_EQ(feed(frame(2006, inner(1, R"("result":0)"))), -JYB_ESEQ);
    std::string log = console();
    EXPECT_NE(log.find("[Svr Profile] [Seq check] Unexpected code(2006) from server!!!\r\n"), std::string::npos);
    EXPECT_NE(log.find("[Svr Profile] seq check failed!!!\r\n"), std::string::npos);

    // An answer with the current sequence is taken even without a waiting entry.
    set_local_sequence(5);
    EXPECT_EQ(feed(frame(2007, inner(5, R"("result":0)"))), 0);
    expect_mcu(2007, 0, {});

    // An older sequence without an entry is refused.
    EXPECT_EQ(feed(frame(2007, inner(3, R"("result":0)"))), -JYB_ESEQ);
    EXPECT_NE(console().find("[Svr Profile] [2007] Not found Sequence: current: 5, actual: 3!!!\r\n"),
              std::string::npos);
    EXPECT_TRUE(out_empty());

    // With entries: the one found goes, and a second of the same code not newer too.
    sent(2006, 2);
    sent(2006, 3);
    set_local_sequence(9);
    ASSERT_EQ(waiting(2007), 2);
    EXPECT_EQ(feed(frame(2007, inner(3, R"("result":0)"))), 0);
    EXPECT_EQ(waiting(2007), 0);
    expect_mcu(2007, 0, {});

    // Check the table directly: requests are recorded, answers are not.
    EXPECT_EQ(check_svr_sequence(4013, 61), 1);
    EXPECT_EQ(get_remote_sequence(4013), 61);
    EXPECT_EQ(check_svr_sequence(4012, 61), -1);
    EXPECT_EQ(check_svr_sequence(2011, 1), -1);
}

TEST_F(FrameTest, ClockFollowsTheServerOnlyOutsideTheSlack) {
    struct Case {
        int64_t offset;
        bool set;
    };
    for (const Case c : {Case{-100, true}, Case{-1, true}, Case{0, false}, Case{5, false}, Case{9, false},
                         Case{10, true}, Case{3600, true}}) {
        SCOPED_TRACE(c.offset);
        set_timestamp(kClock);
        const uint32_t t = static_cast<uint32_t>(kClock + c.offset);
        EXPECT_EQ(feed(frame(2003, inner(1, "", t))), 0);
        take();
        EXPECT_EQ(get_timestamp(), c.set ? t : kClock);
    }
}

TEST_F(FrameTest, LoginAnswerStoresTheSessionAndTellsTheLoginMachine) {
    const std::string members = R"("result":0,"sessionKey":"newKEYnewKEY0001","token":"tok-new-1",)"
                                R"("tcpHost":"10.0.0.5:7000")";
    Bytes f = bytes(frame(1003, inner(0, members)));
    ASSERT_EQ(OPP_DSCtrl_DataIn(f.data(), static_cast<int>(f.size()), FROM_CLOUD, TO_UNKOWN), 0);
    P_DSParam rec = DS_Read(&ctrl_->pCommDsIn);
    EXPECT_EQ(OPP_NET_Unpack(rec), 0);
    // Its plain text is not left in the record's memory.
    const std::string left(reinterpret_cast<char *>(rec->pBuffer), rec->BufferLen);
    EXPECT_EQ(left.find("newKEY"), std::string::npos);
    EXPECT_EQ(left.find("tok-new"), std::string::npos);
    DS_DeleteFirstPos(&ctrl_->pCommDsIn);
    EXPECT_STREQ(get_sessionKey(), "newKEYnewKEY0001");
    EXPECT_STREQ(get_token(), "tok-new-1");
    EXPECT_STREQ(DB_Get_LinkHost(), "10.0.0.5");
    EXPECT_EQ(DB_Get_LinkPort(), 7000);
    EXPECT_EQ(DB_Get_ServerSockType(), SERVER_SOCK_TYPE_TCP);
    EXPECT_EQ(owners(), Owners{"auth_flag 1"});
    EXPECT_TRUE(out_empty());
    // Nor is it printed (checked for every test in TearDown).
    EXPECT_NE(console().find("Recv code = 1003"), std::string::npos);
}

TEST_F(FrameTest, LoginAnswerWithAUdpHostLinksOverUdp) {
    const std::string members = R"("result":0,"sessionKey":"newKEYnewKEY0001","token":"tok-new-1",)"
                                R"("tcpHost":"10.0.0.5:7000","udpHost":"10.0.0.6:7001")";
    EXPECT_EQ(feed(frame(1003, inner(0, members))), 0);
    EXPECT_STREQ(DB_Get_LinkHost(), "10.0.0.6");
    EXPECT_EQ(DB_Get_LinkPort(), 7001);
    EXPECT_EQ(DB_Get_ServerSockType(), SERVER_SOCK_TYPE_UDP);
}

TEST_F(FrameTest, FailedOrIncompleteLoginAnswers) {
    Connection_SetAuthResult(1003, 0, nullptr);  // an earlier login had succeeded
    EXPECT_EQ(feed(frame(1003, inner(0, R"("result":3)"))), -JYB_EFAIL);
    EXPECT_TRUE(owners().empty()) << "the failure reached the login machine";
    EXPECT_NE(console().find("[Svr Profile] Login failed(3)!!!\r\n"), std::string::npos);
    EXPECT_STREQ(get_sessionKey(), kSessionKey);

    // Without tcpHost the frame fails, after the secrets were stored; no success is reported.
    EXPECT_EQ(feed(frame(1003, inner(0, R"("result":0,"sessionKey":"newKEYnewKEY0001","token":"tok-new-1")"))),
              -JYB_EFAIL);
    EXPECT_STREQ(get_sessionKey(), "newKEYnewKEY0001");
    EXPECT_STREQ(get_token(), "tok-new-1");
    EXPECT_TRUE(owners().empty());

    // An empty token cannot be stored: the login has not succeeded.
    EXPECT_EQ(feed(frame(1003, inner(0, R"("result":0,"sessionKey":"newKEYnewKEY0001","token":"","tcpHost":"a:1")"))),
              -JYB_EINVAL);
    EXPECT_TRUE(owners().empty());

    // A login answer is decrypted with the PIN code, not the session key.
    EXPECT_EQ(feed(frame_with_key(1003, inner(0, R"("result":0)"), kSessionKey, kSessionKey)), -JYB_EFAIL);
    EXPECT_TRUE(owners().empty());
}

TEST_F(FrameTest, LinkAndHeartbeatAnswersReachTheirOwners) {
    enum Before { kNothing, kLoggedIn, kHeartbeatsUnanswered };
    struct Case {
        int code;
        std::string members;
        int want;
        Owners owners;  // what the login machine and the service hold afterwards
        const char *log;
        Before before;
    };
    const Case cases[] = {
        {1005, R"("result":0,"heartBeat":"60","authInterval":3000)", 0,
         {"auth_flag 2", "auth_interval 3000", "heartbeat 60"}, nullptr, kNothing},
        {1005, R"("result":0)", 0, {"auth_flag 2"}, nullptr, kNothing},
        {1005, R"("result":2)", -JYB_EFAIL, {}, "[Svr Profile] Link failed!!!(2)\r\n", kLoggedIn},
        {1001, R"("result":0)", 0, {}, nullptr, kHeartbeatsUnanswered},
        {1001, R"("result":4)", -JYB_EFAIL, {}, "[Svr Profile] Heartbeat failed(4)!!!\r\n", kHeartbeatsUnanswered},
        {4001, R"("result":1)", 0, {}, nullptr, kNothing},
        {4011, R"("result":0)", 0, {}, nullptr, kNothing},
        {1001, R"("token":"x")", -JYB_EFAIL, {"unanswered 1"}, "func svr_profile_process!!!", kHeartbeatsUnanswered},  // no result
    };
    int seq = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        forget_owners();
        if (c.before == kLoggedIn) Connection_SetAuthResult(1003, 0, nullptr);
        if (c.before == kHeartbeatsUnanswered) heartbeats_unanswered();
        set_local_sequence(++seq);
        EXPECT_EQ(feed(frame(c.code, inner(seq, c.members))), c.want);
        EXPECT_EQ(owners(), c.owners);
        EXPECT_TRUE(out_empty());
        if (c.log != nullptr) {
            EXPECT_NE(console().find(c.log), std::string::npos);
        }
    }
}

TEST_F(FrameTest, AnswersToTheMcusReportsArePassedOn) {
    struct Case {
        int code;
        std::string members;
        uint8_t result;
        std::string data;
    };
    const Case cases[] = {
        {2007, R"("result":0)", 0, ""},
        {2007, R"("result":300)", 44, ""},  // as 8 bits
        {2013, R"("result":0,"subDeviceId":"sub-1")", 0, "sub-1"},
        {3003, R"("result":2,"ctrlResult":{"a":{"b":1},"c":[2]},"x":{})", 2, R"({"a":{"b":1},"c":[2]})"},
        {3003, R"("result":5)", 5, ""},
        {3001, R"("result":0,"ttsResult":{"t":"hi"})", 0, R"({"t":"hi"})"},
    };
    int seq = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        set_local_sequence(++seq);
        EXPECT_EQ(feed(frame(c.code, inner(seq, c.members))), 0);
        expect_mcu(static_cast<uint16_t>(c.code), c.result, bytes(c.data));
        EXPECT_TRUE(out_empty());
    }
    EXPECT_NE(console().find("[Svr Profile] Report failed(ack 3003)!!!\r\n"), std::string::npos);

    // Not for this device, or without the sub-device id it must carry: nothing goes on.
    set_local_sequence(++seq);
    EXPECT_EQ(feed(frame(2007, inner(seq, R"("result":0)", kClock, "0101020304050607080901020304050608"))),
              -JYB_EFAIL);
    EXPECT_NE(console().find("[Svr Profile] Device ID mismatch!!!\r\n"), std::string::npos);
    set_local_sequence(++seq);
    EXPECT_EQ(feed(frame(2007, inner(seq, R"("result":0)", kClock, "01010203040506070809010203040506"))),
              -JYB_EFAIL);
    set_local_sequence(++seq);
    EXPECT_EQ(feed(frame(2017, inner(seq, R"("result":0)"))), -JYB_EFAIL);
    EXPECT_TRUE(out_empty());
}

}  // namespace
}  // namespace unpack_test
