// The firmware upgrade against an HTTP server on loopback: announcement,
// download into the upgrade area, check, result report, restart; and every
// way it can fail.
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "../hal/net_fixture.h"
#include "flash.h"
#include "jyb/errors.h"
#include "host/board_ctl.h"
#include "host/flash_ctl.h"
#include "host/ota_ctl.h"
#include "ota_fixture.h"
#include "service/ota.h"
#include "storage/db.h"
#include "storage/store.h"

using httptest::Answer;
using httptest::file_answer;
using httptest::ok_header;
using ota_test::image;
using ota_test::md5_hex;
using ota_test::OtaTest;

namespace {

// With sectors of 4096 bytes, 10000 bytes fill two and leave 1808 for the third, so the image ends
// inside a sector.
constexpr size_t kImageLen = 10000;  // three sectors, the last one partly

std::string version() { return DB_Get_DeviceFwVer(); }

}  // namespace

// ---------------------------------------------------------------- announcements

TEST_F(OtaTest, NothingAnnouncedTouchesNothing) {
    EXPECT_EQ(step(), -1);
    // 600000 ms is the whole limit of an upgrade. With nothing announced it must not be running,
    // so the next step still gives -1 and no timeout.
    jyb_host_clock_advance(600000);
    EXPECT_EQ(step(), -1);
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(jyb_host_flash_stats().erases, 0u);
    EXPECT_EQ(DB_Get_masterModOtaState(), 0);
}

TEST_F(OtaTest, RefusesIncompleteAnnouncements) {
    // 255 characters is the longest version accepted and 256 the first length refused; a digest of
    // 256 is refused too.
    const std::string longest(255, 'v'), too_long(256, 'v');
    struct Case {
        const char *version, *url, *md5;
        int rc;
    } cases[] = {
        {nullptr, "http://h/x", "m", -JYB_EINVAL},
        {"1", nullptr, "m", -JYB_EINVAL},
        {"1", "http://h/x", nullptr, -JYB_EINVAL},
        {"", "http://h/x", "m", -JYB_EINVAL},
        {"1", "", "m", -JYB_EINVAL},
        {"1", "http://h/x", "", -JYB_EINVAL},
        {too_long.c_str(), "http://h/x", "m", -JYB_EINVAL},
        {"1", "http://h/x", too_long.c_str(), -JYB_EINVAL},
        {longest.c_str(), "http://h/x", "m", 0},
    };
    // The accepted case stands last: until then no announcement is stored, and step() can show
    // that by returning -1 after each refusal.
    for (const Case &c : cases) {
        EXPECT_EQ(OPP_OTA_MasterModule(c.version, c.url, c.md5), c.rc);
        // The last error is the returned code without its sign, and the accepted case must leave 0
        // there.
        EXPECT_EQ(JYB_GetLastError(), -c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(step(), -1) << "nothing stored";
        }
    }
    EXPECT_EQ(OPP_OTA_DownLoadInit(nullptr, "1", "u", "m", nullptr), -JYB_EINVAL);
}

TEST_F(OtaTest, AnnouncementBlockOwnsItsTexts) {
    // One block serves all the calls below, so the second init meets the texts of the first and
    // has to replace them.
    T_DownloadParams b{};
    ASSERT_EQ(OPP_OTA_DownLoadInit(&b, "1.2", "http://h/m.bin", "abc", "lamp"), 0);
    EXPECT_EQ(b.ucEnable, 1);
    EXPECT_STREQ(b.p_cName, "lamp");
    EXPECT_STREQ(b.p_cVersion, "1.2");
    EXPECT_STREQ(b.p_cUrl, "http://h/m.bin");
    EXPECT_STREQ(b.p_cMd5, "abc");
    // A second announcement replaces the first; an empty name is no name.
    ASSERT_EQ(OPP_OTA_DownLoadInit(&b, "1.3", "http://h/n.bin", "def", ""), 0);
    EXPECT_EQ(b.p_cName, nullptr);
    EXPECT_STREQ(b.p_cVersion, "1.3");
    // Out of memory at each copy: nothing kept.
    for (unsigned n = 1; n <= 4; ++n) {
        // Four texts are copied, so failing allocations 1 to 4 in turn strikes each copy once. In
        // the first round the block still holds the 1.3 announcement, and the null checks show
        // that a failed init drops the old texts as well.
        jyb_host_heap_fail_nth(n, 1);
        EXPECT_EQ(OPP_OTA_DownLoadInit(&b, "1.4", "http://h/o.bin", "ghi", "fan"), -JYB_ENOMEM) << n;
        jyb_host_heap_fail_nth(0, 0);
        EXPECT_EQ(b.ucEnable, 0);
        EXPECT_EQ(b.p_cName, nullptr);
        EXPECT_EQ(b.p_cVersion, nullptr);
        EXPECT_EQ(b.p_cUrl, nullptr);
        EXPECT_EQ(b.p_cMd5, nullptr);
    }
    EXPECT_NE(console().find("[malloc] Error at line"), std::string::npos);
    // The last failed init left the block empty, so these two calls check that a release accepts
    // an empty block and a null pointer.
    OPP_OTA_DownLoadDeInit(&b);
    OPP_OTA_DownLoadDeInit(nullptr);
    EXPECT_EQ(b.p_cVersion, nullptr);
}

TEST_F(OtaTest, AnnouncementWithoutMemoryIsNotStored) {
    // Each of the first four allocations fails once. A step that gives -1 afterwards shows that no
    // half-copied announcement was left behind.
    for (unsigned n = 1; n <= 4; ++n) {
        jyb_host_heap_fail_nth(n, 1);
        EXPECT_EQ(OPP_OTA_MasterModule("2", "http://127.0.0.1/f", "m"), -JYB_ENOMEM) << n;
        jyb_host_heap_fail_nth(0, 0);
        EXPECT_EQ(step(), -1) << n;
    }
}

// ---------------------------------------------------------------- result reports

TEST_F(OtaTest, ResultReportCodeFollowsTheNotification) {
    // The notification code picks the report: 2025 is answered with 2026, while 0 and 4012 both
    // lead to 4014.
    struct Case {
        int notify, result;
        int code;
        const char *status;
    } cases[] = {
        {0, 0, 4014, "0"},
        {4012, 101, 4014, "101"},
        {4012, -1, 4014, "255"},  // one byte
        {2025, 0, 2026, ""},      // 2026 carries no members
    };
    for (const Case &c : cases) {
        OPP_OTA_Set_notifyCode(c.notify);
        EXPECT_EQ(OPP_OTA_Get_notifyCode(), c.notify);
        reports_.clear();
        OPP_OTA_Result_report(c.result);
        // Needed for its collecting, not for an upgrade: step() moves the queued report into
        // reports_.
        step();
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].code, c.code);
        EXPECT_EQ(reports_[0].status, c.status);
        if (c.code == 4014) {
            EXPECT_EQ(reports_[0].module, "8710BN");
            EXPECT_EQ(reports_[0].version, "1.0.0");
        }
    }
}

// ---------------------------------------------------------------- the upgrade

TEST_F(OtaTest, DownloadsChecksSelectsReportsAndRestarts) {
    const std::string img = image(kImageLen, 1);
    dirty_area(3 * 4096);  // the area held an older image
    srv_.add(file_answer(img, 700));
    OPP_OTA_Set_notifyCode(4012);
    announce(srv_.url("/fw/2.0.1.bin?k=1"), md5_hex(img));

    // The first step gets no further than the request, so the busy states and the request text can
    // be checked before the image arrives.
    EXPECT_EQ(step(), -JYB_EAGAIN);  // request sent
    EXPECT_EQ(DB_Get_masterModOtaState(), 1);
    EXPECT_EQ(DB_Get_WifiStatus() & 0x80, 0x80) << "busy while downloading";
    EXPECT_EQ(srv_.request(0), "GET /fw/2.0.1.bin?k=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(download(), 0);

    EXPECT_EQ(area(kImageLen), img) << "the image in flash is the one served";
    EXPECT_EQ(jyb_host_ota_state().selected_len, kImageLen);
    EXPECT_EQ(version(), "2.0.1");
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].code, 4014);
    EXPECT_EQ(reports_[0].status, "0");
    EXPECT_EQ(reports_[0].version, "2.0.1");
    expect_restart();
    // expect_restart() made three more passes; the count shows that none of them reported the
    // result again.
    EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(OtaTest, NotificationCode2025ReportsWith2026) {
    const std::string img = image(3000, 2);
    srv_.add(file_answer(img, 1024));
    OPP_OTA_Set_notifyCode(2025);
    announce(srv_.url("/f.bin"), md5_hex(img));
    EXPECT_EQ(download(), 0);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].code, 2026);
    // The other report code must change nothing in what follows a good download.
    expect_restart();
}

TEST_F(OtaTest, WaitsForTheOtherUpgradesBeforeTheRestart) {
    using Setter = void (*)(uint8_t);
    // Either state alone has to hold the restart back, so each is raised in a round of its own
    // with a complete download.
    for (auto [set, what] : {std::pair<Setter, const char *>{DB_Set_UpgradeProfileState, "profile"},
                             std::pair<Setter, const char *>{DB_Set_modsOtaState, "modules"}}) {
        SCOPED_TRACE(what);
        const std::string img = image(2000, 3);
        srv_.add(file_answer(img, 512));
        set(1);
        announce(srv_.url("/f.bin"), md5_hex(img));
        EXPECT_EQ(download(), 0);
        // Five waits of 10000 ms make 50 seconds, far below the limit of 600000 ms, so the answer
        // has to stay -JYB_EBUSY and not become a timeout.
        for (int i = 0; i < 5; ++i) {
            jyb_host_clock_advance(10000);
            EXPECT_EQ(step(), -JYB_EBUSY);
        }
        EXPECT_EQ(resets(), 0);
        set(0);
        expect_restart();
        // The restart just made left the reset count at 1, while the next round expects 0 until
        // its own restart is let go.
        jyb_host_board_reset_state();
        reports_.clear();
    }
}

// ---------------------------------------------------------------- failures

TEST_F(OtaTest, FailedDownloadReportsKeepsTheFirmwareAndRestarts) {
    const std::string img = image(kImageLen, 4);
    const std::string other = image(kImageLen, 5);
    // One row is one failure: what the server answers, the digest announced, a fault armed
    // beforehand, and the error expected. That error is checked three times, as the negative
    // result, as the last error and in decimal as the status of the report.
    struct Case {
        const char *what;
        std::function<Answer()> answer;  // null: no server answer
        std::string md5;
        std::function<void()> arm;
        int error;
    } cases[] = {
        {"status 404", [] { return Answer{{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}}; }, md5_hex(img),
         {}, JYB_ECONN},
        {"closed early", [&] { return Answer{{{ok_header(img.size())}, {img.substr(0, 3000)}}}; }, md5_hex(img), {},
         JYB_ECONN},
        {"no length", [] { return Answer{{{"HTTP/1.1 200 OK\r\nServer: t\r\n\r\nabc"}}}; }, md5_hex(img), {},
         JYB_EPROTO},
        {"empty image", [] { return Answer{{{ok_header(0)}}}; }, md5_hex(""), {}, JYB_EVALUE},
        {"larger than the area", [] { return Answer{{{ok_header(JYB_HOST_OTA_AREA_SIZE + 1)}}}; }, md5_hex(img), {},
         JYB_ETOOLONG},
        {"other image", [&] { return file_answer(other, 700); }, md5_hex(img), {}, JYB_EVALUE},
        {"digest not hexadecimal", [&] { return file_answer(img, 700); }, "not-a-digest", {}, JYB_EVALUE},
        {"erase fails", [&] { return file_answer(img, 700); }, md5_hex(img),
         [] { jyb_host_flash_cut_power_after(0, 0); }, JYB_EWRITE},
        {"program fails", [&] { return file_answer(img, 700); }, md5_hex(img),
         [] { jyb_host_flash_cut_power_after(4, 100); }, JYB_EWRITE},
        {"read-back fails", [&] { return file_answer(img, 700); }, md5_hex(img),
         [] { jyb_host_flash_fail_reads(1, 1); }, JYB_EFAIL},
        {"selection fails", [&] { return file_answer(img, 700); }, md5_hex(img), [] { jyb_host_ota_fail_select(1); },
         JYB_EWRITE},
        {"nobody listens", nullptr, md5_hex(img), {}, JYB_ECONN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        jyb_host_board_reset_state();
        // Taken before the announcement, so that the comparison after the restart covers the
        // announcement's texts as well as whatever the download allocated.
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        // A row without an answer function gets another URL, with a port where no server was
        // started, and queues no answer that would be left over.
        std::string url = srv_.url("/fw.bin");
        if (c.answer)
            srv_.add(c.answer());
        else
            url = "http://127.0.0.1:" + std::to_string(nettest::free_port()) + "/fw.bin";
        if (c.arm) c.arm();
        announce(url, c.md5);

        EXPECT_EQ(download(), -c.error);
        EXPECT_EQ(JYB_GetLastError(), c.error);
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].code, 4014);
        EXPECT_EQ(reports_[0].status, std::to_string(c.error));
        EXPECT_EQ(reports_[0].version, "1.0.0");
        EXPECT_EQ(version(), "1.0.0") << "the version changes only with a good image";
        EXPECT_EQ(jyb_host_ota_state().selected_len, 0u) << "nothing new is started";
        // The flash faults are lifted before the restart, so that only the download itself meets
        // them. A row that armed none passes through here unchanged.
        if (jyb_host_flash_power_is_cut()) jyb_host_flash_power_on();
        jyb_host_flash_fail_reads(0, 0);
        // A failed download ends in a restart too, with the old version still in the record.
        expect_restart();
        EXPECT_TRUE(srv_.idle());
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
        EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    }
}

TEST_F(OtaTest, StepsWithoutMemoryAreRetried) {
    const std::string img = image(kImageLen, 6);
    int connection_failures = 0;
    // The failing allocation moves one further in each round, so that each of the first twelve
    // made by the upgrade steps is refused once.
    for (unsigned n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        reports_.clear();
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        // A start that fails after connecting still takes an answer: one spare.
        srv_.add(file_answer(img, 700));
        srv_.add(file_answer(img, 700));
        announce(srv_.url("/fw.bin"), md5_hex(img), "3." + std::to_string(n));
        // Armed after announce(), so n counts from the first step on and the copies of the
        // announcement's texts cannot be the ones that fail.
        jyb_host_heap_fail_nth(n, 1);
        bool refused = false;
        // Both -JYB_ENOMEM and -JYB_EAGAIN mean that the download is still under way; the loop
        // notes the first and goes on. A different result is the end of the upgrade, good or bad.
        int rc;
        while ((rc = step_data()) == -JYB_ENOMEM || rc == -JYB_EAGAIN) refused |= rc == -JYB_ENOMEM;
        jyb_host_heap_fail_nth(0, 0);
        ASSERT_EQ(reports_.size(), 1u);
        if (rc == -JYB_ECONN) {
            // The socket layer takes its own allocation failure for a failed
            // connection: a failed download, reported as such.
            ++connection_failures;
            EXPECT_EQ(reports_[0].status, "101");
            EXPECT_EQ(jyb_host_ota_state().selected_len, 0u);
        } else {
            EXPECT_EQ(rc, 0);
            // Without this check, a round whose armed failure was never met would pass as an
            // ordinary good download.
            EXPECT_TRUE(refused) << "a step met the failed allocation";
            EXPECT_EQ(area(kImageLen), img);
            EXPECT_EQ(reports_[0].status, "0");
            EXPECT_EQ(version(), "3." + std::to_string(n));
        }
        // The round is ended by hand instead of through expect_restart(): the upgrade goes back to
        // its first state and the state in the record to 0, so that the next announcement starts
        // from the beginning.
        OPP_OTA_DeInit();
        OPP_OTA_SetState(FSM_OTA_Init);
        DB_Set_masterModOtaState(0);
        EXPECT_TRUE(srv_.idle());
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
        // A selection must not outlast its round, because a round that fails to connect expects
        // selected_len to be 0.
        jyb_host_ota_reset();
    }
    // Just one of the twelve refused allocations may cost the download; after the other eleven the
    // step is repeated and the image arrives whole.
    EXPECT_EQ(connection_failures, 1);
}

// ---------------------------------------------------------------- the 10-minute limit

TEST_F(OtaTest, UnusableUrlIsRetriedUntilTheLimit) {
    // An https address is refused with -JYB_EPROTO at each step, but that alone does not give the
    // announcement up; only the limit does.
    announce("https://127.0.0.1/fw.bin", "00112233445566778899aabbccddeeff");
    EXPECT_EQ(step(), -JYB_EPROTO);  // starts the limit
    // 599999 ms is one short of the limit, so the step still tries. The single millisecond added
    // below makes 600000, which already counts as too late.
    jyb_host_clock_advance(599999);
    EXPECT_EQ(step(), -JYB_EPROTO);
    EXPECT_TRUE(reports_.empty());
    jyb_host_clock_advance(1);
    EXPECT_EQ(step(), -JYB_ETIMEOUT);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].status, "62");
    EXPECT_NE(console().find("[OTA] timeout!\r\n"), std::string::npos);
    EXPECT_EQ(step(), -1) << "no announcement left";
    // Unlike a failed download, a timeout releases the announcement without a restart.
    EXPECT_EQ(resets(), 0);
    EXPECT_EQ(DB_Get_masterModOtaState(), 0);
}

TEST_F(OtaTest, StalledServerEndsAtTheLimit) {
    const std::string img = image(kImageLen, 7);
    // The header and a first part come; the rest never does.
    Answer stalled{{{ok_header(img.size()) + img.substr(0, 1500)}}};
    // The connection has to stay open: a server that closes early gives a failed download with
    // -JYB_ECONN, not a stall.
    stalled.close_at_end = false;
    srv_.add(stalled);
    announce(srv_.url("/fw.bin"), md5_hex(img));
    // Waiting for the 1500 bytes to reach the flash puts the stall in the middle of the download
    // and not before it.
    EXPECT_TRUE(step_until([&] { return area(1500) == img.substr(0, 1500); }));
    EXPECT_EQ(step(), -JYB_EAGAIN);
    // The clock has not moved since the first step, so this one jump reaches the limit exactly.
    jyb_host_clock_advance(600000);
    EXPECT_EQ(step(), -JYB_ETIMEOUT);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].status, "62");
    EXPECT_TRUE(srv_.client_closed()) << "the download is given up";
    EXPECT_EQ(jyb_host_ota_state().selected_len, 0u);
    EXPECT_EQ(version(), "1.0.0");
    EXPECT_EQ(DB_Get_masterModOtaState(), 0);
    EXPECT_EQ(resets(), 0);
}

TEST_F(OtaTest, LimitReachedWhileWaitingReportsAgainWithoutRestart) {
    const std::string img = image(2000, 8);
    srv_.add(file_answer(img, 1024));
    // Another upgrade in progress keeps the finished one waiting, which is the only way here to
    // reach the limit after a good download.
    DB_Set_UpgradeProfileState(1);
    announce(srv_.url("/f.bin"), md5_hex(img));
    EXPECT_EQ(download(), 0);
    // The download took no time on the manual clock, so the limit is still 600000 ms away: at
    // 599999 the step waits, one millisecond later it expires.
    jyb_host_clock_advance(599999);
    EXPECT_EQ(step(), -JYB_EBUSY);
    jyb_host_clock_advance(1);
    EXPECT_EQ(step(), -JYB_ETIMEOUT);
    // The good result had gone out before the wait, so the timeout adds a second report and cannot
    // take the first one back.
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0].status, "0");
    EXPECT_EQ(reports_[1].status, "62");
    EXPECT_EQ(version(), "2.0.1") << "the good image stays recorded";
    DB_Set_UpgradeProfileState(0);
    // What held the restart back is gone, but the timeout has released the announcement, so no
    // late restart may follow.
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(resets(), 0);
}

// ---------------------------------------------------------------- a second notice

TEST_F(OtaTest, NoticeForAnotherImageRestartsTheDownload) {
    const std::string a = image(kImageLen, 9), b = image(6000, 10);
    // The answer is cut in two, each part held until a release(). The second notice can so arrive
    // while the first 1500 bytes are in flash and the rest is unsent.
    srv_.add(httptest::stepped({ok_header(a.size()) + a.substr(0, 1500), a.substr(1500)}));
    srv_.add(file_answer(b, 700));
    announce(srv_.url("/a.bin"), md5_hex(a), "2.0.1");
    EXPECT_EQ(step(), -JYB_EAGAIN);
    srv_.release();
    ASSERT_TRUE(step_until([&] { return area(1500) == a.substr(0, 1500); }));

    announce(srv_.url("/b.bin"), md5_hex(b), "2.0.2");
    srv_.release();  // the first connection's server side ends
    EXPECT_EQ(download(), 0);
    // request(1) is the second request the server saw. rfind() from position 0 can match only at
    // the start, so this tests for a prefix.
    EXPECT_EQ(srv_.request(1).rfind("GET /b.bin ", 0), 0u);
    // The second image is shorter, 6000 bytes against 10000, so only its own length is compared,
    // and the selected length below must be 6000 as well.
    EXPECT_EQ(area(b.size()), b);
    EXPECT_EQ(jyb_host_ota_state().selected_len, b.size());
    EXPECT_EQ(version(), "2.0.2");
    // The download given up halfway leaves no report of its own.
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].status, "0");
    expect_restart();
}

TEST_F(OtaTest, RepeatedNoticeKeepsTheRunningDownload) {
    const std::string a = image(kImageLen, 11);
    srv_.add(httptest::stepped({ok_header(a.size()) + a.substr(0, 1500), a.substr(1500)}, true));
    announce(srv_.url("/a.bin"), md5_hex(a));
    EXPECT_EQ(step(), -JYB_EAGAIN);
    srv_.release();
    ASSERT_TRUE(step_until([&] { return area(1500) == a.substr(0, 1500); }));
    // URL, digest and the default version 2.0.1 are all the same as before, which makes this a
    // repeat and not a new image.
    announce(srv_.url("/a.bin"), md5_hex(a));
    EXPECT_EQ(step(), -JYB_EAGAIN);
    srv_.release();  // a new connection would have found no answer and failed
    EXPECT_EQ(download(), 0);
    EXPECT_EQ(area(a.size()), a);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].status, "0");
}

TEST_F(OtaTest, NoticeAfterTheDownloadDoesNotStopTheRestart) {
    const std::string img = image(2000, 12);
    srv_.add(file_answer(img, 1024));
    announce(srv_.url("/f.bin"), md5_hex(img), "2.0.1");
    EXPECT_EQ(download(), 0);
    // This notice is accepted, as announce() checks, but no answer is queued for it. It may
    // neither delay the restart nor survive it, and version and selected length stay those of the
    // finished image.
    announce(srv_.url("/g.bin"), md5_hex("g"), "2.0.9");
    expect_restart();
    EXPECT_EQ(version(), "2.0.1");
    EXPECT_EQ(jyb_host_ota_state().selected_len, img.size());
}

// ---------------------------------------------------------------- power cuts

// Power goes at each flash operation of an upgrade in turn (that operation
// done in part or not at all, every later one failing), then the chip starts
// again from what reached the flash and what the boot loader kept: it runs
// the old firmware or the whole new image, never part of one, and the
// version in the record never names an image that does not run.
TEST_F(OtaTest, APowerCutAtAnyFlashOperationLeavesTheOldOrTheNewFirmware) {
    const std::string img = image(kImageLen, 8);
    std::map<std::string, int> outcomes;
    // With 0 nothing of the interrupted operation reaches the flash, with 100 a part of it does.
    for (const uint32_t partial : {0u, 100u}) {
        bool clean_run = false;
        // The cut moves one operation further each round until an upgrade ends with the power
        // still on. The 200 only bounds the search; running into it fails the check on clean_run
        // after the loop.
        for (unsigned ops = 0; ops < 200 && !clean_run; ++ops) {
            SCOPED_TRACE("cut at operation " + std::to_string(ops) + ", partial " + std::to_string(partial));
            // In service with firmware 1.0.0 in the record, an older image left in the area.
            jyb_host_ota_reset();
            jyb_host_board_reset_state();
            dirty_area(3 * 4096);
            ASSERT_EQ(DB_Set_DeviceFwVer(jyb_test::u8("1.0.0"), 5), 0);
            // The record with version 1.0.0 has to be in flash, not just in memory, before a cut
            // is armed, since OPP_Store_PowerOn() reads it back from there.
            DB_Set_BindFlag(1);
            OPP_Store_Save();
            ASSERT_EQ(OPP_Store_Loop(), 0);
            reports_.clear();

            srv_.add(file_answer(img, 700));
            announce(srv_.url("/fw.bin"), md5_hex(img));
            jyb_host_flash_reset_counters();
            // Armed only after the old image and the record were written, so that the cut falls
            // into the upgrade or the saving of the record after it.
            jyb_host_flash_cut_power_after(ops, partial);
            // The result depends on where the cut falls, so it is not checked here; the outcome
            // after power-on is what counts.
            download();
            OPP_Store_Loop();  // the rest of the manager's pass: the record goes to flash
            // Power still on at this point means that ops lies beyond the last operation of the
            // download and the saving of the record: this round is the upgrade without a cut.
            clean_run = jyb_host_flash_power_is_cut() == 0;
            ASSERT_EQ(reports_.size(), 1u);
            expect_restart();
            OPP_Store_Loop();
            ASSERT_TRUE(srv_.idle());

            // Power on: the boot loader, then the record read back from flash.
            ASSERT_EQ(jyb_host_flash_power_on(), 0);
            const bool took_new = jyb_host_ota_boot() == 1;
            // Wiping the record in memory makes sure that the version read below comes from flash
            // and is not a leftover from before the cut.
            std::memset(DB_Get_Handle(), 0, sizeof(T_DataBase));
            ASSERT_EQ(OPP_Store_PowerOn(), 0);
            std::string outcome;
            if (took_new) {
                EXPECT_EQ(jyb_host_ota_state().running_len, img.size());
                EXPECT_EQ(area(img.size()), img) << "the image started is the whole one served";
                outcome = "new firmware, version " + version();
            } else {
                outcome = "old firmware, version " + version();
            }
            // The version may lag behind the image (the record's write cut after the selection: the
            // next upgrade mends it), never claim an image that does not run.
            EXPECT_TRUE(outcome == "new firmware, version 2.0.1" || outcome == "old firmware, version 1.0.0" ||
                        outcome == "new firmware, version 1.0.0")
                << outcome << " (report " << reports_[0].status << ")";
            // The lagging version is tolerated only after a cut; an undisturbed upgrade must end
            // with both the image and the version new.
            if (clean_run) {
                EXPECT_EQ(outcome, "new firmware, version 2.0.1");
            }
            ++outcomes[outcome];
            // The record may have gone with the cut: the device stays registered for the next round.
            ASSERT_EQ(DB_Set_DeviceID(jyb_test::u8(jyb_test::kDevId), 34), 0);
            ASSERT_EQ(DB_Set_PINCode(jyb_test::u8(jyb_test::kPin), 32), 0);
        }
        EXPECT_TRUE(clean_run) << "an upgrade without a cut was reached";
    }
    // Both ends have to occur, or the cuts would all have fallen on one side of the selection. The
    // lagging version is allowed but not required.
    EXPECT_GT(outcomes["old firmware, version 1.0.0"], 0);
    EXPECT_GT(outcomes["new firmware, version 2.0.1"], 0);
    for (const auto &[what, n] : outcomes) std::printf("power cuts ending with the %s: %d\n", what.c_str(), n);
}
