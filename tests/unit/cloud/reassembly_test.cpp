// Cutting the socket's byte stream into frames: several frames in one record,
// one frame over several records, oversize frames and bytes that are no frame.
#include <string>

#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "core/error.h"
#include "storage/db.h"
#include "unpack_fixture.h"

namespace unpack_test {
namespace {

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Reassembly : public UnpackTest {
protected:
    // A request the module answers with an empty 2003 frame for the MCU.
    std::string request(int seq) { return frame(2003, inner(seq, "")); }
};

TEST_F(Reassembly, TwoFramesInOneRecordAreProcessedInOrder) {
    // The second fails (its device id is not ours): the record's result is its.
    const std::string second = frame(4009, inner(8, R"("switch":"Y")", kClock, "someone-else"));
    EXPECT_EQ(feed(request(7) + second), -JYB_EDEVID);
    EXPECT_EQ(JYB_GetLastError(), JYB_EDEVID);
    expect_mcu(2003, 0, {});
    EXPECT_TRUE(out_empty());
    EXPECT_EQ(DB_Get_logSwitch(), 0);
    const std::string log = console();
    EXPECT_EQ(count(log, "[Svr Profile] [Recv More] Process more recv data.\r\n"), 1);
    EXPECT_LT(log.find("Recv code = 2003"), log.find("Recv code = 4009"));
    EXPECT_NE(log.find("[Svr Profile] Device ID mismatch!!!\r\n"), std::string::npos);
}

TEST_F(Reassembly, AFrameSplitAnywhereIsProcessedOnceComplete) {
    // Every cut, including inside the header and inside the trailer.
    const std::string f = request(3);
    for (size_t cut = 1; cut < f.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_EQ(feed(f.substr(0, cut)), -JYB_EAGAIN);
        ASSERT_NE(kv_recv_p.buffer, nullptr);
        EXPECT_EQ(kv_recv_p.cur_len, cut);
        EXPECT_TRUE(out_empty());
        EXPECT_EQ(feed(f.substr(cut)), 0);
        EXPECT_EQ(kv_recv_p.buffer, nullptr);
        expect_mcu(2003, 0, {});
        EXPECT_TRUE(out_empty());
    }
    const std::string log = console();
    EXPECT_EQ(count(log, "[Svr Profile] [Malloc] Would move these data to a buffer for storing.\r\n"),
              static_cast<int>(f.size() - 1));
    EXPECT_EQ(count(log, "[Svr Profile] [Free].\r\n"), static_cast<int>(f.size() - 1));
}

TEST_F(Reassembly, AFrameOverThreeRecordsKeepsItsBeginningUntilTheEnd) {
    const std::string f = request(3);
    EXPECT_EQ(feed(f.substr(0, 20)), -JYB_EAGAIN);
    EXPECT_EQ(feed(f.substr(20, 30)), -JYB_ETOOLONG);
    ASSERT_NE(kv_recv_p.buffer, nullptr);
    EXPECT_EQ(kv_recv_p.cur_len, 50);
    EXPECT_EQ(kv_recv_p.buffer_size, 4096);
    // The end of this frame and a whole frame after it in the last record.
    EXPECT_EQ(feed(f.substr(50) + request(4)), 0);
    expect_mcu(2003, 0, {});
    expect_mcu(2003, 0, {});
    EXPECT_EQ(get_remote_sequence(2003), 4);
}

TEST_F(Reassembly, BytesBeforeTheHeaderAreSkipped) {
    EXPECT_EQ(feed("VGhlIHRhaWw=\"}\r\n" + request(5)), 0);
    expect_mcu(2003, 0, {});
}

TEST_F(Reassembly, ARecordWithoutHeaderIsRefused) {
    EXPECT_EQ(feed("no frame here}\r\n"), -JYB_ENOFRAME);
    EXPECT_EQ(JYB_GetLastError(), JYB_ENOFRAME);
    EXPECT_EQ(kv_recv_p.buffer, nullptr);
    EXPECT_NE(console().find("[Svr Profile] Not found kelvarn profile&json header(QMZ)!!!\r\n"), std::string::npos);
}

TEST_F(Reassembly, AFrameThatOutgrowsTheBufferIsDropped) {
    // A 4009 request padded beyond 4096 bytes, arriving in socket-sized pieces.
    const std::string big = frame(4009, inner(9, R"("pad":")" + std::string(4500, 'x') + R"(","switch":"Y")"));
    ASSERT_GT(big.size(), 4096u * 4 / 3);
    std::vector<int> results;
    for (size_t at = 0; at < big.size(); at += 1152) results.push_back(feed(big.substr(at, 1152)));
    // Stored, still arriving, ..., dropped at the overflow, then the tail has no header.
    ASSERT_GE(results.size(), 5u);
    EXPECT_EQ(results[0], -JYB_EAGAIN);
    EXPECT_EQ(results[1], -JYB_ETOOLONG);
    EXPECT_EQ(results[2], -JYB_ETOOLONG);
    EXPECT_EQ(results[3], -JYB_ETOOLONG);  // 4608 bytes: this one overflowed
    for (size_t i = 4; i < results.size(); ++i) EXPECT_EQ(results[i], -JYB_ENOFRAME) << i;
    EXPECT_EQ(kv_recv_p.buffer, nullptr);
    EXPECT_EQ(DB_Get_logSwitch(), 0);
    EXPECT_TRUE(out_empty());
    const std::string log = console();
    EXPECT_EQ(count(log, "[Svr Profile] [Drop] profile&json total len exceeds the max buffer size(4096)!!!\r\n"), 1);

    // The same frame whole in one record is processed.
    EXPECT_EQ(feed(big), 0);
    EXPECT_EQ(DB_Get_logSwitch(), 1);
}

TEST_F(Reassembly, AFrameBehindADroppedOneInTheSameRecordIsStillRead) {
    const std::string big = frame(4009, inner(9, R"("pad":")" + std::string(4500, 'x') + R"(","switch":"Y")"));
    EXPECT_EQ(feed(big.substr(0, 4000)), -JYB_EAGAIN);
    // This record overflows the buffer, ends the big frame and carries another.
    EXPECT_EQ(feed(big.substr(4000) + request(10)), 0);
    expect_mcu(2003, 0, {});
    EXPECT_EQ(DB_Get_logSwitch(), 0);
    EXPECT_EQ(kv_recv_p.buffer, nullptr);
}

TEST_F(Reassembly, NoMemoryForTheBufferLosesOnlyThatFrame) {
    const std::string f = request(3);
    Bytes part = bytes(f.substr(0, 40));
    ASSERT_EQ(OPP_DSCtrl_DataIn(part.data(), static_cast<int>(part.size()), FROM_CLOUD, TO_UNKOWN), 0);
    P_DSParam rec = DS_Read(&ctrl_->pCommDsIn);
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(OPP_NET_Unpack(rec), -JYB_ENOMEM);
    jyb_host_heap_fail_nth(0, 0);
    DS_DeleteFirstPos(&ctrl_->pCommDsIn);
    EXPECT_EQ(kv_recv_p.buffer, nullptr);
    EXPECT_NE(console().find("[Svr Profile] [malloc] Error at line"), std::string::npos);
    EXPECT_EQ(feed(f), 0);
    expect_mcu(2003, 0, {});
}

// Records of a closed connection still queued are dropped, including the
// complete frames among them; the next connection is read from its first byte.
TEST_F(Reassembly, BytesOfAClosedConnectionAreNotJoinedToTheNext) {
    struct Case {
        const char *name;
        bool half_held;  // the half frame was already held when the connection ended
    };
    for (const Case c : {Case{"half frame held", true}, Case{"half frame still queued", false}}) {
        SCOPED_TRACE(c.name);
        const std::string old_frame = request(20);
        const std::string half = request(21).substr(0, 30);
        if (c.half_held) {
            EXPECT_EQ(feed(half), -JYB_EAGAIN);
        }
        Bytes a = bytes(old_frame), b = bytes(half), n = bytes(request(22));
        if (!c.half_held) {
            ASSERT_EQ(OPP_DSCtrl_DataIn(a.data(), static_cast<int>(a.size()), FROM_CLOUD, TO_UNKOWN), 0);
            ASSERT_EQ(OPP_DSCtrl_DataIn(b.data(), static_cast<int>(b.size()), FROM_CLOUD, TO_UNKOWN), 0);
        }
        jyb::net_unpack_connection_ended();
        ASSERT_EQ(OPP_DSCtrl_DataIn(n.data(), static_cast<int>(n.size()), FROM_CLOUD, TO_UNKOWN), 0);
        while (P_DSParam rec = DS_Read(&ctrl_->pCommDsIn)) {  // the control task's receive step
            OPP_NET_Unpack(rec);
            DS_DeleteFirstPos(&ctrl_->pCommDsIn);
        }
        expect_mcu(2003, 0, {});  // request 22 only
        EXPECT_TRUE(out_empty());
        EXPECT_EQ(kv_recv_p.buffer, nullptr);
        const std::string log = console();
        EXPECT_EQ(count(log, "Recv code = 2003"), 1);
        EXPECT_EQ(count(log, "[Svr Profile] [Drop] "), c.half_held ? 0 : 2);
    }
}

TEST_F(Reassembly, NullRecordIsRefused) {
    EXPECT_EQ(OPP_NET_Unpack(nullptr), -JYB_EINVAL);
    EXPECT_EQ(json_frame_recv_parse(nullptr, 3), -JYB_EINVAL);
}

}  // namespace
}  // namespace unpack_test
