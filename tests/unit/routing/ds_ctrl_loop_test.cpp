// One pass of the control loop: in-queue, out-queue, then one backup record.
#include "routing_fixture.h"
#include "routing/manager.h"
#include "storage/db.h"
#include "core/error.h"
#include "plat/kernel.h"

namespace routing_test {
namespace {

// in() and out() only queue a record, and nothing happens to it until the test calls
// OPP_DSCtrl_Loop(). mcu_report() runs its own pass, so its frame is already forwarded when it
// returns.
class DsCtrlLoopTest : public RoutingTest {
protected:
    // The const_cast is harmless to the caller's bytes because the queue takes a copy of them.
    void in(const Bytes &b, char from) { OPP_DSCtrl_DataIn(const_cast<uint8_t *>(b.data()), b.size(), from, TO_UNKOWN); }
    void out(const Bytes &b, char to) { OPP_DSCtrl_DataOut(const_cast<uint8_t *>(b.data()), b.size(), FROM_MODULE, to); }
    // An MCU frame forwarded to the cloud, through the UART and one pass each.
    void mcu_report(uint16_t code, uint8_t tag) { mcu_sends(frame(code, 0, {tag})); }
    // Counts every packing of the tag, the first forwarding included: 1 means sent once, 2 means
    // sent and then resent.
    size_t resends_of(uint8_t tag) {
        size_t n = 0;
        for (const Packed &p : net_pack())
            if (p.data == Bytes{tag}) n++;
        return n;
    }
};

// The answers line up behind the waiting 0xEE byte. If the out-queue were served first, only that
// byte would go out and the three answers would wait for the next pass.
TEST_F(DsCtrlLoopTest, AllInRecordsAreHandledInOrderBeforeTheOutQueue) {
    out({0xEE}, TO_MCU);  // already waiting to be sent
    in(frame(0x60), FROM_MCU);
    in(frame(0x66), FROM_MODULE);
    in(frame(0x6C), FROM_MCU);
    OPP_DSCtrl_Loop();
    Bytes sent = uart_written();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], 0xEE);
    auto answers = parse_frames(Bytes(sent.begin() + 1, sent.end()));
    ASSERT_EQ(answers.size(), 3u) << "answers made in step 1 go out in the same pass";
    EXPECT_EQ(answers[0].code, 0x61);
    EXPECT_EQ(answers[1].code, 0x67);
    EXPECT_EQ(answers[2].code, 0x6D);
    EXPECT_EQ(count(ctrl_->pCommDsIn), 0u);
    EXPECT_EQ(count(ctrl_->pCommDsOut), 0u);
}

// Cloud and application records share one parser and keep their source. The two values without a
// handler must still leave the queue, or they would block the records behind them.
TEST_F(DsCtrlLoopTest, InRecordsAreRoutedBySource) {
    in({'c', 'l'}, FROM_CLOUD);
    in({'a', 'p'}, FROM_APP);
    in({'x'}, static_cast<char>(-1));
    in({'y'}, FROM_MAX);
    OPP_DSCtrl_Loop();
    ASSERT_EQ(net_unpack().size(), 2u);
    EXPECT_EQ(net_unpack()[0].bytes, (Bytes{'c', 'l'}));
    EXPECT_EQ(net_unpack()[1].from, FROM_APP);
    EXPECT_EQ(count(ctrl_->pCommDsIn), 0u) << "unknown sources are only removed";
    EXPECT_TRUE(uart_written().empty());
}

// The receive callback has no context argument, so what it gets is collected in a global that the
// test empties first.
std::vector<Bytes> g_app_frames;
void app_recv(uint8_t *buf, uint16_t len) { g_app_frames.emplace_back(buf, buf + len); }

// Records for the MCU and for the module both reach the UART and the application callback, as {1}
// and {2} do in both lists. Cloud and application records go to the link, and the two unknown
// destinations go nowhere.
TEST_F(DsCtrlLoopTest, OutRecordsAreRoutedByDestination) {
    g_app_frames.clear();
    OPP_Manager_GetGandle()->RecvFunc = app_recv;
    out({1}, TO_MCU);
    out({2}, TO_MODULE);
    out({3}, TO_CLOUD);
    out({4}, TO_APP);
    out({5}, TO_UNKOWN);
    out({6}, static_cast<char>(-3));
    OPP_DSCtrl_Loop();
    // The manager outlives this test, so the callback is taken out before later tests send
    // anything.
    OPP_Manager_GetGandle()->RecvFunc = nullptr;
    EXPECT_EQ(uart_written(), (Bytes{1, 2}));
    EXPECT_EQ(g_app_frames, (std::vector<Bytes>{{1}, {2}}));
    ASSERT_EQ(net_write().size(), 2u) << "the cloud link decides what to send";
    EXPECT_EQ(net_write()[0].to, TO_CLOUD);
    EXPECT_EQ(net_write()[1].to, TO_APP);
    EXPECT_EQ(count(ctrl_->pCommDsOut), 0u);
}

TEST_F(DsCtrlLoopTest, ACloudRecordStopsTheResendTimerAndIsParsed) {
    in({'{', '}'}, FROM_CLOUD);
    OPP_DSCtrl_Loop();  // empty backup queue: nothing to remove, no error
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(net_unpack().size(), 1u);

    DB_Set_WifiStatus(0x70);
    mcu_report(0x07D6, 1);
    EXPECT_EQ(SoftTimer_IsOpen(&ctrl_->tSTimer), 0);
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 0u) << "a fresh backup goes in the same pass";
    in({'{', '}'}, FROM_CLOUD);
    OPP_DSCtrl_Loop();
    EXPECT_NE(SoftTimer_IsOpen(&ctrl_->tSTimer), 0) << "any cloud record stops the timer";
}

// The end of a connection arrives as an empty record from the cloud. If it stopped the timer like
// a real answer, a report lost with that connection would not trigger a resend.
TEST_F(DsCtrlLoopTest, TheEndOfAConnectionIsNoAnswerFromTheCloud) {
    DB_Set_WifiStatus(0x70);
    mcu_report(0x07D6, 1);  // starts the resend timer
    jyb_fake::set_result("is_connection_end", 1);
    in({}, FROM_CLOUD);
    OPP_DSCtrl_Loop();
    EXPECT_EQ(SoftTimer_IsOpen(&ctrl_->tSTimer), 0) << "the resend timer still runs";
    EXPECT_EQ(net_unpack().size(), 1u) << "the parser still learns of the end";
    jyb_fake::set_result("is_connection_end", 0);
    in({'{', '}'}, FROM_CLOUD);
    OPP_DSCtrl_Loop();
    EXPECT_NE(SoftTimer_IsOpen(&ctrl_->tSTimer), 0);
}

// The limit is exact: 9999 ms after the start nothing is resent, at 10000 ms it is. The second
// report must not restart the timer, or the third would come only 1 ms into a new period.
TEST_F(DsCtrlLoopTest, AReportTenSecondsAfterTheTimerStartIsSentTwice) {
    DB_Set_WifiStatus(0x70);
    mcu_report(0x07D6, 1);  // starts the timer; its backup goes in the same pass
    EXPECT_EQ(resends_of(1), 1u);
    jyb_host_clock_advance(9999);
    mcu_report(0x07D6, 2);  // within 10 s: once
    EXPECT_EQ(resends_of(2), 1u);
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 0u);
    jyb_host_clock_advance(1);
    mcu_report(0x07D6, 3);  // nothing from the cloud for 10 s: forwarded again at once
    // The two packings have different causes: the dispatcher forwards the new frame, and then the
    // same pass finds the timer expired and dispatches its backup again.
    EXPECT_EQ(resends_of(3), 2u);
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 1u) << "kept after a resend";
    EXPECT_EQ(ctrl_->tSTimer.dwStartBaseTimeTickByMS, xTaskGetTickCount()) << "timer restarted";
    OPP_DSCtrl_Loop();
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 0u) << "removed on the following pass";
    EXPECT_EQ(resends_of(3), 2u);
}

// The two junk bytes are put straight into the backup queue, which also starts the timer. The
// resend packs nothing, yet the timer must restart, or each later pass would try again at once.
TEST_F(DsCtrlLoopTest, AnUnparsableBackupStillRestartsTheTimer) {
    Bytes junk{0x5A, 0x00};
    tDSParam rec{FROM_MCU, TO_UNKOWN, 2, junk.data()};
    OPP_DSCtrl_ResendWriteBak(&rec);
    jyb_host_clock_advance(DSCTRL_RESEND_MS);
    OPP_DSCtrl_Loop();
    EXPECT_TRUE(net_pack().empty());
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 1u);
    EXPECT_EQ(ctrl_->tSTimer.dwStartBaseTimeTickByMS, xTaskGetTickCount());
    // The value -1 means not yet timed out.
    EXPECT_EQ(SoftTimer_IsTimeout(&ctrl_->tSTimer), -1);
}

// The timer measures from the first unanswered report, so a second backup 500 ms later must not
// push the limit back. Deleting one backup stops the timer even though another is still queued.
TEST_F(DsCtrlLoopTest, ResendWriteBakLeavesARunningTimerAlone) {
    Bytes f = frame(0x07D6);
    tDSParam rec{FROM_MCU, TO_UNKOWN, static_cast<uint16_t>(f.size()), f.data()};
    OPP_DSCtrl_ResendWriteBak(&rec);
    const uint32_t started = ctrl_->tSTimer.dwStartBaseTimeTickByMS;
    jyb_host_clock_advance(500);
    OPP_DSCtrl_ResendWriteBak(&rec);
    EXPECT_EQ(ctrl_->tSTimer.dwStartBaseTimeTickByMS, started);
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 2u);
    OPP_DSCtrl_DeleteFirstWriteBak();
    EXPECT_EQ(count(ctrl_->pCommDsOutBak), 1u);
    EXPECT_NE(SoftTimer_IsOpen(&ctrl_->tSTimer), 0);
}

}  // namespace
}  // namespace routing_test
