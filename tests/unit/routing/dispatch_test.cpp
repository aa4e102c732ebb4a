// The device frame dispatcher, driven the way the firmware drives it: bytes on
// the MCU's UART, one "Transfer" pass, one "DsCtrl" pass.
#include <cstring>
#include <string>

#include "core/error.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "mcu_frame.h"
#include "routing_fixture.h"
#include "serial/com_dispatch.h"
#include "storage/db.h"
#include "storage/store.h"

namespace routing_test {
namespace {

// These are the lengths the setters accept: 34, 32 and 16 characters. One letter per value makes a
// mix-up between them visible.
const std::string kId(34, 'D'), kPin(32, 'P'), kKxup(16, 'K');

// Each value is preceded by a length byte, so a complete identity takes 1 + 34 + 1 + 32 + 1 + 16 =
// 85 bytes.
Bytes identity(const std::string &id, const std::string &pin, const std::string &kxup) {
    return jyb_test::identity_data(id, pin, kxup);
}

// Adds a way past the UART and the queues: unpack() hands one record straight to the dispatcher,
// so a test sees its effects before a control loop pass can change them.
class DispatchTest : public RoutingTest {
protected:
    // Calls the dispatcher directly, as the control loop would, for one record.
    void unpack(const Bytes &f, int8_t from = FROM_MCU) {
        // The record needs writable bytes, hence the copy. The zero added to it lies beyond
        // BufferLen and is not part of the frame.
        Bytes copy = f;
        copy.push_back(0);
        tDSParam rec{from, TO_UNKOWN, static_cast<uint16_t>(f.size()), copy.data()};
        EXPECT_EQ(OPP_COM_Unpack(&rec), 0);
    }
    // True when the store writes on its next pass without waiting for its 20 s check.
    bool save_requested() {
        // The clock does not move between the two readings, so a rise in the program count comes
        // from a save already asked for, not from the periodic check.
        uint64_t before = jyb_host_flash_stats().programs;
        OPP_Store_Loop();
        return jyb_host_flash_stats().programs > before;
    }
};

TEST_F(DispatchTest, WifiStatusQueryIsAnsweredWithTheStatusByte) {
    DB_Set_WifiStatus(0x28);
    // The frame is spelled out byte by byte instead of being built by frame(), which pins the wire
    // format independently of the helper.
    mcu_sends({0x5A, 0x00, 0x07, 0x00, 0x00, 0x62, 0xD8, 0x42});
    auto out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 0x63);
    EXPECT_EQ(out[0].result, 0);
    EXPECT_EQ(out[0].data, Bytes{0x28});
}

TEST_F(DispatchTest, PlainAcknowledgementsAndIgnoredCodes) {
    DB_Set_WifiStatus(0x70);  // online: ignored codes must still not be forwarded
    // An answer of -1 stands for a code that is taken silently; the others are answered with the
    // request code plus one and no data.
    struct Case { uint16_t code; int answer; } cases[] = {
        {0x60, 0x61}, {0x66, 0x67}, {0x6C, 0x6D}, {0x69, -1}, {0x6A, -1}};
    for (const Case &c : cases) {
        mcu_sends(frame(c.code));
        auto out = frames_to_mcu();
        if (c.answer < 0) {
            EXPECT_TRUE(out.empty()) << c.code;
        } else {
            ASSERT_EQ(out.size(), 1u) << c.code;
            EXPECT_EQ(out[0].code, c.answer);
            EXPECT_EQ(out[0].result, 0);
            EXPECT_TRUE(out[0].data.empty());
        }
    }
    // The recorded calls pile up over the loop, so this one check covers all five codes.
    EXPECT_TRUE(net_pack().empty());
}

// The whole round trip: the values go in through one frame, are visible in the database at once,
// ask for a save, and come back byte for byte in the layout they were sent in.
TEST_F(DispatchTest, SetIdentityStoresAllThreeThenReadsBack) {
    mcu_sends(frame(0x5C, 0, identity(kId, kPin, kKxup)));
    auto out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 0x5D);
    EXPECT_EQ(out[0].result, 0);
    EXPECT_EQ(DB_Get_DeviceID(), kId);
    EXPECT_EQ(DB_Get_PINCode(), kPin);
    EXPECT_EQ(DB_Get_KXUP(), kKxup);
    EXPECT_TRUE(save_requested());

    mcu_sends(frame(0x5E));
    out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 0x5F);
    EXPECT_EQ(out[0].result, 0);
    EXPECT_EQ(out[0].data, identity(kId, kPin, kKxup));
    EXPECT_EQ(out[0].data.size(), 85u);
}

// With no value set the answer carries result 1 and three zero length bytes, so the layout stays
// readable even when empty.
TEST_F(DispatchTest, ReadIdentityOfAFreshDevice) {
    mcu_sends(frame(0x5E));
    auto out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, 1);
    EXPECT_EQ(out[0].data, (Bytes{0, 0, 0}));
}

// One valid value is enough for result 0. The PIN code and KXUP were never set and shrink to a
// zero length byte each, giving 1 + 34 + 1 + 1 = 37 bytes.
TEST_F(DispatchTest, ReadIdentityLeavesOutValuesOfTheWrongLength) {
    DB_Set_DeviceID(reinterpret_cast<uint8_t *>(const_cast<char *>(kId.data())), 34);
    mcu_sends(frame(0x5E));
    auto out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, 0);
    Bytes want{34};
    want.insert(want.end(), kId.begin(), kId.end());
    want.push_back(0);
    want.push_back(0);
    EXPECT_EQ(out[0].data, want);
}

// Values are stored in the order device ID, PIN code, KXUP, with no rollback. The 31-character PIN
// code is refused, so the ID before it stays, the valid KXUP after it is never reached, and no
// save is requested.
TEST_F(DispatchTest, SetIdentityStopsAtTheFirstRefusedValue) {
    mcu_sends(frame(0x5C, 0, identity(kId, std::string(31, 'p'), kKxup)));
    auto out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 0x5D);
    EXPECT_EQ(out[0].result, 0xFF);
    EXPECT_EQ(DB_Get_DeviceID(), kId) << "set before the refused value";
    EXPECT_STREQ(DB_Get_PINCode(), "");
    EXPECT_STREQ(DB_Get_KXUP(), "");
    EXPECT_FALSE(save_requested());
}

// In contrast to a refused value, a broken layout must be found before the first value is stored.
// Otherwise the cases with a good device ID in front would leave it behind.
TEST_F(DispatchTest, SetIdentityWithPrefixesBeyondTheDataIsRefusedWhole) {
    Bytes good = identity(kId, kPin, kKxup);
    Bytes long_last = good;
    // Index 68 holds the third prefix, with 16 bytes after it; claiming 17 would need 86 bytes
    // where there are 85.
    long_last[1 + 34 + 1 + 32] = 17;  // KXUP prefix one past the end
    Bytes first_huge = good;
    first_huge[0] = 200;
    const Bytes cases[] = {Bytes{}, Bytes{34}, first_huge, long_last,
                           Bytes(good.begin(), good.begin() + 1 + 34 + 1 + 32)};  // third prefix missing
    for (const Bytes &data : cases) {
        // An exactly sized record: asan catches any read past its data.
        mcu_sends(frame(0x5C, 0, data));
        auto out = frames_to_mcu();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, 0x5D);
        EXPECT_EQ(out[0].result, 0xFF) << "data of " << data.size() << " bytes";
        EXPECT_STREQ(DB_Get_DeviceID(), "") << "nothing may be stored";
    }
    EXPECT_FALSE(save_requested());
}

TEST_F(DispatchTest, NetworkConfigurationStartsOnlyWhenAllowed) {
    // The calls column separates the two kinds of refusal: 0 means a guard stopped the request
    // before Connection_Config, 1 with answer 1 means the call was made and failed. The second row
    // shows that being online is no obstacle.
    struct Case { uint8_t status; sys_state_e state; int config_result; uint8_t answer; size_t calls; } cases[] = {
        {0x00, SYS_STATE_IDLE, 0, 0, 1},
        {0x70, SYS_STATE_NORMAL, 0, 0, 1},
        {0x80, SYS_STATE_IDLE, 0, 1, 0},    // an upgrade runs
        {0x00, SYS_STATE_NETCFG, 0, 1, 0},  // already configuring
        {0x00, SYS_STATE_IDLE, -38, 1, 1},  // configuration could not start
    };
    for (const Case &c : cases) {
        // Drops the calls recorded for the previous row, so that the count below belongs to this
        // row alone.
        jyb_fake::clear();
        jyb_fake::set_result("Connection_Config", c.config_result);
        DB_Set_WifiStatus(c.status);
        DB_Set_systemState(c.state);
        mcu_sends(frame(0x64));
        auto out = frames_to_mcu();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, 0x65);
        EXPECT_EQ(out[0].result, c.answer) << "status " << int(c.status) << " state " << c.state;
        ASSERT_EQ(net_config().size(), c.calls);
        if (c.calls) {
            EXPECT_EQ(net_config()[0], TYPE_SC_AP);
        }
    }
}

// Status 0x08 has none of the online bits 0x10, 0x20 and 0x40. The frame is dropped for good: it
// is neither packed nor kept as a backup for later.
TEST_F(DispatchTest, OtherCodesAreDroppedWhileOffline) {
    DB_Set_WifiStatus(0x08);  // profile loaded only
    unpack(frame(0x07D2, 0, {1, 2}));
    EXPECT_TRUE(net_pack().empty());
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 0u);
    EXPECT_TRUE(frames_to_mcu().empty());
}

// Each of the three bits alone must count as online. The frame goes in through unpack() because a
// control loop pass would already remove the fresh backup.
TEST_F(DispatchTest, OtherCodesAreForwardedOnlineWithABackupFromTheMcu) {
    for (uint8_t online_bit : {0x10, 0x20, 0x40}) {
        jyb_fake::clear();
        // The fixture is set up once for all three rounds. Without a new queue the second round
        // would find two backups, and without stopping the timer the last check would pass on the
        // previous round's start.
        DS_Close(&ctrl_->pCommDsOutBak);
        ctrl_->pCommDsOutBak = DS_Open();
        SoftTimer_Close(&ctrl_->tSTimer);
        DB_Set_WifiStatus(online_bit);
        const Bytes f = frame(0x07D2, 0x03, {1, 2, 3});
        unpack(f, FROM_MCU);
        ASSERT_EQ(net_pack().size(), 1u);
        const Packed p = net_pack()[0];
        EXPECT_EQ(p.code, 0x07D2);
        EXPECT_EQ(p.result, 3u);
        EXPECT_EQ(p.data, (Bytes{1, 2, 3}));
        EXPECT_EQ(p.from, FROM_MCU);
        EXPECT_EQ(p.to, TO_CLOUD);
        ASSERT_EQ(count(ctrl_->pCommDsOutBak), 1u);
        P_DSParam bak = DS_Read(&ctrl_->pCommDsOutBak);
        // The backup is the complete frame, not only its data, so that it can go through the
        // dispatcher again.
        EXPECT_EQ(Bytes(bak->pBuffer, bak->pBuffer + bak->BufferLen), f);
        // SoftTimer_IsOpen answers 0 for a running timer and something else for a stopped one.
        EXPECT_EQ(SoftTimer_IsOpen(&ctrl_->tSTimer), 0) << "the resend timer runs";
    }
}

// A frame from the module takes the same way to the cloud but leaves no backup, so it is never
// resent.
TEST_F(DispatchTest, FramesFromTheApplicationAreForwardedWithoutBackup) {
    DB_Set_WifiStatus(0x70);
    unpack(frame(0x07D6, 0, {9}), FROM_MODULE);
    ASSERT_EQ(net_pack().size(), 1u);
    EXPECT_EQ(net_pack()[0].from, FROM_MCU) << "packed as from the MCU";
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 0u);
}

// Result bits 0x10 and 0x20 are tried on one code answered locally and one forwarded to the cloud.
// Each must log exactly once, which is why a third match is searched for and must be missing.
TEST_F(DispatchTest, ResultWithHighBitsLogsAckErrorAndIsStillHandled) {
    DB_Set_WifiStatus(0x70);
    jyb_host::console_capture_begin();
    mcu_sends(frame(0x62, 0x10));
    unpack(frame(0x07D2, 0x20));
    std::string log = jyb_host::console_capture_end();
    size_t first = log.find("Ack Error:");
    ASSERT_NE(first, std::string::npos);
    const size_t second = log.find("Ack Error:", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(log.find("Ack Error:", second + 1), std::string::npos);
    // The text alone: nothing follows it on its line.
    EXPECT_NE(log.compare(first, 11, "Ack Error:0"), 0) << log;
    // Eleven characters are the ten of the text plus one more, enough to notice a number printed
    // after the colon.
    EXPECT_NE(log.compare(second, 11, "Ack Error:0"), 0) << log;
    auto out = frames_to_mcu();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, 0x63);
    EXPECT_EQ(net_pack().size(), 1u);
}

// Ignored means without an error: unpack() itself expects a return of 0 for the truncated and the
// lying frame, and a null record gets the same. The status is online, so a frame that slipped
// through would show up in net_pack().
TEST_F(DispatchTest, MalformedRecordsAreIgnored) {
    DB_Set_WifiStatus(0x70);
    Bytes lying = frame(0x07D2, 0, {1, 2});
    lying[2] = 0x40;  // length field claims far more than the record holds
    const Bytes cases[] = {Bytes{0x5A, 0x00}, lying};
    for (const Bytes &f : cases) unpack(f);
    EXPECT_EQ(OPP_COM_Unpack(nullptr), 0);
    EXPECT_TRUE(net_pack().empty());
    EXPECT_TRUE(frames_to_mcu().empty());
}

}  // namespace
}  // namespace routing_test
