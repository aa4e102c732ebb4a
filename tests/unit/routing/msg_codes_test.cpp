/*
 * Checks the table of message codes and the lookup functions that go with it. Some tests walk the
 * whole table and compare each row with a rule based on its link, role and sender, while others
 * ask about fixed codes. The direction of an answer depends on who asked: a device-side request is
 * answered by the next code up, a request from the cloud by the code just below. The tests only
 * read the table, so they need no setup and no order.
 */
#include "routing/msg_codes.h"

#include <set>

#include <gtest/gtest.h>

namespace {

using jyb::MsgCodeInfo;
using jyb::MsgLink;
using jyb::MsgPeer;
using jyb::MsgRole;

TEST(MsgCodes, EveryPairPointsBackAtItsPartner) {
    size_t n = 0;
    const MsgCodeInfo *tbl = jyb::msg_code_table(&n);
    // A lower bound, so that an empty or badly cut table cannot pass by giving the loop nothing to
    // check.
    ASSERT_GT(n, 60u);
    for (size_t i = 0; i < n; ++i) {
        const MsgCodeInfo &c = tbl[i];
        if (c.role == MsgRole::Ignored) {
            // An ignored code has no partner and marks this with 0, so it must skip the lookup
            // below.
            EXPECT_EQ(c.pair, 0) << c.code;
            continue;
        }
        const MsgCodeInfo *partner = jyb::msg_code_find(c.pair);
        // This has to stop the test, because the partner is dereferenced next.
        ASSERT_NE(partner, nullptr) << c.code;
        EXPECT_EQ(partner->pair, c.code);
        EXPECT_NE(partner->role, c.role) << c.code;
        EXPECT_EQ(partner->link, c.link) << c.code;
    }
}

TEST(MsgCodes, DeviceLinkAnswerIsRequestPlusOne) {
    const int requests[] = {92, 94, 96, 98, 100, 102, 108};
    for (int r : requests) {
        EXPECT_TRUE(jyb::msg_is_module_code(r));
        EXPECT_EQ(jyb::msg_answer_code(r), r + 1) << r;
        EXPECT_EQ(jyb::msg_code_find(r)->role, MsgRole::Request);
        EXPECT_EQ(jyb::msg_code_find(r)->from, MsgPeer::Mcu);
    }
    // A result of -1 means that no answer exists. Ignored codes get it, and so do codes that are
    // answers themselves, such as 93.
    for (int ignored : {105, 106}) {
        EXPECT_EQ(jyb::msg_code_find(ignored)->role, MsgRole::Ignored);
        EXPECT_EQ(jyb::msg_answer_code(ignored), -1);
    }
    EXPECT_EQ(jyb::msg_answer_code(93), -1) << "an answer is not answered";
    // A gap in the numbering: 104 has no row, so the lookup gives null.
    EXPECT_EQ(jyb::msg_code_find(104), nullptr);
    EXPECT_FALSE(jyb::msg_is_module_code(110));
}

TEST(MsgCodes, CloudLinkEvenGoesUpOddComesDown) {
    size_t n = 0;
    const MsgCodeInfo *tbl = jyb::msg_code_table(&n);
    for (size_t i = 0; i < n; ++i) {
        const MsgCodeInfo &c = tbl[i];
        if (c.link != MsgLink::Cloud) continue;
        if (c.code % 2 == 0) {
            EXPECT_EQ(c.to, MsgPeer::Cloud) << c.code;
            EXPECT_TRUE(jyb::msg_cloud_may_send(c.code));
            EXPECT_FALSE(jyb::msg_cloud_may_receive(c.code));
        } else {
            EXPECT_EQ(c.from, MsgPeer::Cloud) << c.code;
            EXPECT_TRUE(jyb::msg_cloud_may_receive(c.code));
        }
    }
}

// The set is compared in both directions, so a server request added to the table but not listed
// here fails, and so does a listed code that lost its role. For example, 2003 is answered with
// 2002.
TEST(MsgCodes, TheEightServerRequestsAreAnsweredWithCodeMinusOne) {
    const std::set<int> server = {2003, 2005, 2015, 2025, 2031, 4003, 4009, 4013};
    size_t n = 0;
    const MsgCodeInfo *tbl = jyb::msg_code_table(&n);
    for (size_t i = 0; i < n; ++i) {
        const MsgCodeInfo &c = tbl[i];
        const bool is_server_request = c.from == MsgPeer::Cloud && c.role == MsgRole::Request;
        EXPECT_EQ(is_server_request, server.count(c.code) == 1) << c.code;
        EXPECT_EQ(jyb::msg_is_server_request(c.code), server.count(c.code) == 1) << c.code;
    }
    for (int s : server) EXPECT_EQ(jyb::msg_answer_code(s), s - 1) << s;
    // Every other odd code from the cloud answers a device-side request.
    EXPECT_EQ(jyb::msg_answer_code(2006), 2007);
    EXPECT_EQ(jyb::msg_answer_code(1002), 1003);
    EXPECT_EQ(jyb::msg_answer_code(2004), -1) << "2004 answers 2005; nothing answers it";
    EXPECT_EQ(jyb::msg_answer_code(2007), -1);
}

TEST(MsgCodes, OnlyLoginLinkHeartbeatAndVersionAnswersStayInTheModule) {
    size_t n = 0;
    const MsgCodeInfo *tbl = jyb::msg_code_table(&n);
    const std::set<int> consumed = {1001, 1003, 1005, 4001, 4011};
    for (size_t i = 0; i < n; ++i) {
        const MsgCodeInfo &c = tbl[i];
        // Leaves only answers that come down from the cloud.
        if (c.link != MsgLink::Cloud || c.role != MsgRole::Answer || c.from != MsgPeer::Cloud) continue;
        const bool to_mcu = (c.handlers & jyb::kHandleForwardToMcu) != 0;
        EXPECT_EQ(jyb::msg_answer_consumed_by_module(c.code), consumed.count(c.code) == 1) << c.code;
        // Each such answer is either used up in the module or forwarded to the MCU, never both and
        // never neither.
        EXPECT_NE(to_mcu, consumed.count(c.code) == 1) << c.code;
    }
    // Answers to the module's own requests still reach the MCU.
    for (int code : {2027, 4005, 4015}) EXPECT_FALSE(jyb::msg_answer_consumed_by_module(code));
}

}  // namespace
