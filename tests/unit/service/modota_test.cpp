// Module upgrades against an HTTP server on loopback: registration, the queue
// of announcements, delivery to the module's callback, the check of the image,
// the result reports, and every way it can fail.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "../hal/net_fixture.h"
#include "cloud/net_unpack.h"
#include "jyb/errors.h"
#include "modota_fixture.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "storage/db.h"

using httptest::Answer;
using httptest::file_answer;
using httptest::ok_header;
using modota_test::image;
using modota_test::md5_hex;
using modota_test::ModOtaTest;
using modota_test::received;
using modota_test::recorder;

namespace {

constexpr size_t kImageLen = 3000;

// Building a std::string from a null pointer is undefined, so a failed lookup becomes a text that
// shows up as a plain mismatch.
std::string version_of(const char *name) {
    const char *v = OPP_MOD_OTA_Get_versionByName(name);
    return v ? v : "(null)";
}

}  // namespace

// ---------------------------------------------------------------- registration

TEST_F(ModOtaTest, RegistrationBounds) {
    // The rows share one table and depend on their order: the second "seven_c" is refused because
    // the first was taken, and "e" because "seven_c", "b", "c" and "d" already fill the four
    // places. The limits are 7 characters for a name and 15 for a version; an empty version is
    // accepted, an empty name is not.
    const modulesOtaCallback_t cb = recorder("mcu");
    struct Case {
        const char *name, *version;
        modulesOtaCallback_t cb;
        int rc;
    } cases[] = {
        {nullptr, "1", cb, -1},
        {"a", nullptr, cb, -1},
        {"a", "1", nullptr, -1},
        {"", "1", cb, -1},                  // nothing to announce it by
        {"eight_ch", "1", cb, -1},          // 8 characters
        {"a", "0123456789abcdef", cb, -1},  // 16 characters
        {"8710BN", "1", cb, -1},            // the module's own name
        {"seven_c", "0123456789abcde", cb, 0},
        {"seven_c", "2", cb, -1},           // taken
        {"b", "", cb, 0},
        {"c", "3", cb, 0},
        {"d", "4", cb, 0},
        {"e", "5", cb, -1},                 // a fifth
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OPP_MOD_OTA_Config(c.name, c.version, c.cb), c.rc) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(OPP_MOD_OTA_Get_modulesNum(), 4);
    // Indexes follow the order of acceptance, and refused rows leave no gap. "seven_c" must still
    // have its 15-character version, which shows that the refused second registration with "2" did
    // not overwrite it.
    const char *names[] = {"seven_c", "b", "c", "d"}, *versions[] = {"0123456789abcde", "", "3", "4"};
    for (unsigned char i = 0; i < 4; ++i) {
        EXPECT_STREQ(OPP_MOD_OTA_Get_nameByIndex(i), names[i]);
        EXPECT_STREQ(OPP_MOD_OTA_Get_versionByIndex(i), versions[i]);
        EXPECT_STREQ(OPP_MOD_OTA_Get_versionByName(names[i]), versions[i]);
    }
    EXPECT_EQ(OPP_MOD_OTA_Get_nameByIndex(4), nullptr);
    EXPECT_EQ(OPP_MOD_OTA_Get_versionByIndex(4), nullptr);
    EXPECT_EQ(OPP_MOD_OTA_Get_versionByName("e"), nullptr);
    EXPECT_EQ(OPP_MOD_OTA_Get_versionByName(nullptr), nullptr);
    // This name is the registered "seven_c" plus one character, so a comparison that stopped at
    // the registered length would wrongly find it.
    EXPECT_EQ(OPP_MOD_OTA_Get_versionByName("seven_c_"), nullptr) << "only the whole name matches";
}

// ---------------------------------------------------------------- announcements

TEST_F(ModOtaTest, RefusesAnnouncementsItCannotCarryOut) {
    register_modules(1);
    // With 256 characters the URL is one of the texts refused for their length.
    const std::string long_text(256, 'u');
    struct Case {
        const char *name, *version, *url, *md5;
        int rc;
    } cases[] = {
        {"lamp", "2", "http://127.0.0.1/l", "m", -JYB_ENOTFOUND},  // nobody registered it
        {nullptr, "2", "http://127.0.0.1/l", "m", -JYB_EINVAL},
        {"mcu", nullptr, "http://127.0.0.1/l", "m", -JYB_EINVAL},
        {"mcu", "0123456789abcdef", "http://127.0.0.1/l", "m", -JYB_EINVAL},  // would not fit
        {"mcu", "2", "", "m", -JYB_EINVAL},
        {"mcu", "2", "http://127.0.0.1/l", nullptr, -JYB_EINVAL},
        {"mcu", "2", long_text.c_str(), "m", -JYB_EINVAL},
    };
    // A refusal returns the negative code and leaves the positive one as last error. The step's -1
    // and the state 0 then show that the refused announcement left nothing behind, so each row
    // starts from an empty queue.
    for (const Case &c : cases) {
        EXPECT_EQ(OPP_MOD_OTA_ModUpgrade(c.name, c.version, c.url, c.md5), c.rc);
        EXPECT_EQ(JYB_GetLastError(), -c.rc);
        EXPECT_EQ(step(), -1) << "nothing queued";
        EXPECT_EQ(DB_Get_modsOtaState(), 0);
    }
    EXPECT_TRUE(reports_.empty());
    EXPECT_NE(console().find("[MOD OTA] <lamp> is not registered!"), std::string::npos);
}

// No step runs in this test, so the four announcements stay queued and no connection is opened.
TEST_F(ModOtaTest, FourSlotsThenBusy) {
    register_modules(4);
    for (const char *n : modota_test::kNames) announce(n, "https://127.0.0.1/" + std::string(n), "m");
    // A newer version for mcu is not merged with the queued mcu entry; it needs a place of its
    // own, and there is none. The code comes back positive here, unlike the negative codes of the
    // refusals above, so a caller that tests only for values below zero would miss it.
    EXPECT_EQ(OPP_MOD_OTA_ModUpgrade("mcu", "3.0", "https://127.0.0.1/x", "m"), JYB_EBUSY);
    EXPECT_EQ(JYB_GetLastError(), JYB_EBUSY);
    // The same image again is already on its way: accepted, nothing added.
    EXPECT_EQ(OPP_MOD_OTA_ModUpgrade("pump", "2.0", "https://127.0.0.1/pump", "m"), 0);
}

TEST_F(ModOtaTest, AnnouncementWithoutMemoryIsNotQueued) {
    register_modules(1);
    // Queuing makes four allocations, one for each text of the announcement. Failing each in turn
    // shows that a partly copied entry is undone: after any of them the next step still finds
    // nothing to do.
    for (unsigned n = 1; n <= 4; ++n) {
        jyb_host_heap_fail_nth(n, 1);
        EXPECT_EQ(OPP_MOD_OTA_ModUpgrade("mcu", "2", "http://127.0.0.1/f", "m"), -JYB_ENOMEM) << n;
        // The fault is switched off before the step, so that only the announcement can meet it.
        jyb_host_heap_fail_nth(0, 0);
        EXPECT_EQ(step(), -1) << n;
    }
}

// ---------------------------------------------------------------- the upgrade

TEST_F(ModOtaTest, DeliversChecksReportsAndRecordsTheVersion) {
    // The image goes to the second module registered, so delivery has to follow the name; mcu must
    // get no bytes and keep its version.
    register_modules(2);
    const std::string img = image(kImageLen, 1);
    srv_.add(file_answer(img, 700));
    announce("lamp", srv_.url("/mods/lamp-2.0.bin?k=1"), md5_hex(img), "2.0");

    // The first step only gets the request out. The state and the busy bit are checked here
    // because they must be set before any byte of the image arrives.
    EXPECT_EQ(step(), 0);  // request sent
    EXPECT_EQ(DB_Get_modsOtaState(), 1);
    EXPECT_EQ(DB_Get_WifiStatus() & 0x80, 0x80) << "busy while downloading";
    EXPECT_EQ(srv_.request(0), "GET /mods/lamp-2.0.bin?k=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(run_until_reports(1));

    const modota_test::Received &r = received("lamp");
    EXPECT_EQ(r.image, img);
    EXPECT_TRUE(r.first_matches);
    // The received argument is a running count that includes the chunk at hand, while total is the
    // full 3000 on each call. The count must grow with every chunk and end at 3000.
    for (size_t i = 0; i < r.received.size(); ++i) {
        EXPECT_EQ(r.totals[i], static_cast<int>(kImageLen));
        if (i > 0) {
            EXPECT_GT(r.received[i], r.received[i - 1]);
        }
    }
    EXPECT_EQ(r.received.back(), static_cast<int>(kImageLen));
    EXPECT_EQ(r.ends, std::vector<int>{0}) << "told once that the image is good";
    EXPECT_TRUE(received("mcu").image.empty());

    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].code, 4014);
    EXPECT_EQ(reports_[0].status, "0");
    EXPECT_EQ(reports_[0].module, "lamp");
    EXPECT_EQ(reports_[0].version, "2.0");
    // The announced version replaces "1.0" only now that the image has passed its check; the
    // failure tests below expect the old one to remain.
    EXPECT_EQ(version_of("lamp"), "2.0");
    EXPECT_EQ(version_of("mcu"), "1.0");
    const std::string log = console();
    EXPECT_NE(log.find("[MOD OTA] Module lamp recv len: "), std::string::npos);
    EXPECT_NE(log.find("[MOD OTA] Upgrade success.\r\n"), std::string::npos);
    EXPECT_EQ(DB_Get_modsOtaState(), 1) << "until a step finds nothing left";
    // The step that reports does not clear the state. The following one finds the queue empty,
    // returns -1 and sets it to 0.
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(DB_Get_modsOtaState(), 0);
    EXPECT_TRUE(srv_.idle());
}

// The notify code selects the report: 2025 is answered with 2026, while 4012 and 0 both lead to
// 4014. The status travels as one unsigned byte, so a result of -1 becomes 0xFF and reads back as
// "255".
TEST_F(ModOtaTest, ReportCodeFollowsTheNotification) {
    register_modules(1);
    struct Case {
        int notify, result, code;
        const char *status;
    } cases[] = {
        {4012, 0, 4014, "0"},
        {0, 62, 4014, "62"},
        {4012, -1, 4014, "255"},  // one byte
        {2025, 0, 2026, ""},      // 2026 carries no members
    };
    for (const Case &c : cases) {
        OPP_OTA_Set_notifyCode(c.notify);
        reports_.clear();
        OPP_MOD_OTA_Result_report(c.result, "mcu");
        // The report is made without a step here, so it has to be fetched from the out-queue by
        // hand.
        collect();
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].code, c.code);
        EXPECT_EQ(reports_[0].status, c.status);
        if (c.code == 4014) {
            EXPECT_EQ(reports_[0].module, "mcu");
            EXPECT_EQ(reports_[0].version, "1.0");
        }
    }
}

TEST_F(ModOtaTest, QueueKeepsTheOrderOfArrivalOneDownloadAtATime) {
    register_modules(4);
    std::map<std::string, std::string> imgs;
    unsigned seed = 10;
    for (const char *n : {"mcu", "lamp", "fan"}) {
        // Seeds 10, 11 and 12 give images of 1510, 1511 and 1512 bytes. As each differs in seed
        // and length, an image delivered to the wrong module cannot pass for the right one.
        imgs[n] = image(1500 + seed, seed);
        ++seed;
    }
    for (const char *n : {"mcu", "lamp", "fan"}) {
        // The server hands out its answers in the order they were added, so they must be added in
        // the order the downloads are expected to run.
        srv_.add(file_answer(imgs[n], 512));
        announce(n, srv_.url(std::string("/") + n), md5_hex(imgs[n]));
    }
    ASSERT_TRUE(run_until_reports(1));
    EXPECT_EQ(reports_[0].module, "mcu");
    EXPECT_TRUE(received("lamp").image.empty()) << "one download at a time";
    // Slot 0 is free: the next announcement moves up on this step and starts on the next.
    EXPECT_EQ(step(), -1);
    // A step that returns -1 has not necessarily emptied the queue: here it only moved lamp up.
    // The state, still 1, is what tells the two apart.
    EXPECT_EQ(DB_Get_modsOtaState(), 1);
    // A late announcement goes behind the ones waiting, whatever slot is free.
    imgs["pump"] = image(1400, 20);
    srv_.add(file_answer(imgs["pump"], 512));
    announce("pump", srv_.url("/pump"), md5_hex(imgs["pump"]));
    // The count covers all reports so far. The one from mcu is already in reports_, so this waits
    // for three more.
    ASSERT_TRUE(run_until_reports(4));
    std::vector<std::string> order;
    for (const auto &r : reports_) {
        order.push_back(r.module);
        EXPECT_EQ(r.status, "0") << r.module;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"mcu", "lamp", "fan", "pump"}));
    for (const auto &[n, img] : imgs) EXPECT_EQ(received(n).image, img) << n;
    // Calling rfind with position 0 tests for a prefix. The space after the path makes sure the
    // whole path is compared, so "/mcu" would not match a request for "/mcu-2".
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(srv_.request(i).rfind("GET /" + order[i] + " ", 0), 0u);
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(DB_Get_modsOtaState(), 0);
}

// ---------------------------------------------------------------- a second notice

TEST_F(ModOtaTest, SecondNoticeForTheSameModule) {
    register_modules(2);
    const std::string a = image(kImageLen, 30), b = image(2000, 31), c = image(2500, 32);
    // mcu runs; lamp waits; a newer lamp image replaces the waiting one; the
    // same mcu image again changes nothing; a newer mcu image queues behind.
    srv_.add(file_answer(a, 700));
    // The answers are added as mcu-2, lamp-3, mcu-4, the expected order of requests. There is none
    // for lamp-old: if it were fetched after all, it would use up an answer meant for another
    // download and the checks below would fail.
    srv_.add(file_answer(c, 700));
    srv_.add(file_answer(b, 700));
    announce("mcu", srv_.url("/mcu-2"), md5_hex(a), "2.0");
    announce("lamp", srv_.url("/lamp-old"), md5_hex("old"), "1.5");
    // This step starts mcu before the further notices arrive. From here on mcu is the running
    // entry and lamp a waiting one, and that difference decides whether a newer notice queues
    // behind or replaces.
    EXPECT_EQ(step(), 0);
    announce("lamp", srv_.url("/lamp-3"), md5_hex(c), "3.0");
    announce("mcu", srv_.url("/mcu-2"), md5_hex(a), "2.0");
    announce("mcu", srv_.url("/mcu-4"), md5_hex(b), "4.0");
    ASSERT_TRUE(run_until_reports(3));
    EXPECT_EQ(reports_[0].module, "mcu");
    EXPECT_EQ(reports_[0].version, "2.0");
    EXPECT_EQ(reports_[1].module, "lamp");
    EXPECT_EQ(reports_[1].version, "3.0");
    EXPECT_EQ(reports_[2].module, "mcu");
    EXPECT_EQ(reports_[2].version, "4.0");
    for (const auto &r : reports_) EXPECT_EQ(r.status, "0");
    EXPECT_EQ(srv_.request(1).rfind("GET /lamp-3 ", 0), 0u);
    EXPECT_EQ(srv_.request(2).rfind("GET /mcu-4 ", 0), 0u);
    // Both mcu downloads go to the same record: 3000 bytes of the first image, then 2000 of the
    // second, with one good end call for each.
    EXPECT_EQ(received("mcu").image, a + b);
    EXPECT_EQ(received("mcu").ends, (std::vector<int>{0, 0}));
    EXPECT_EQ(step(), -1);
    // One -1 may only mean that an entry moved up, so a second step is needed to show that no
    // download starts.
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(reports_.size(), 3u) << "no other download";
}

// ---------------------------------------------------------------- failures

TEST_F(ModOtaTest, ImageThatDoesNotMatchIsReportedFailed) {
    register_modules(1);
    // Both images are 3000 bytes long, so in the first case the length is right and only the
    // digest can reveal the wrong content.
    const std::string img = image(kImageLen, 40), other = image(kImageLen, 41);
    struct Case {
        const char *what;
        std::string body, md5;
    } cases[] = {
        {"other image", other, md5_hex(img)},
        {"digest not hexadecimal", img, "not-a-digest"},
        {"empty image", "", md5_hex("")},
    };
    // In the last case the digest does match the empty body, and the upgrade must fail all the
    // same: an image without bytes is not accepted.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        received("mcu") = {};
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        srv_.add(file_answer(c.body, 700));
        announce("mcu", srv_.url("/mcu.bin"), c.md5);
        int rc = 0;
        // Zero means progress, so the loop runs on until the failing step, whose code stays in rc
        // for the check below. That same step also queues the report.
        while (reports_.empty() && (rc = step_data()) == 0) {
        }
        EXPECT_EQ(rc, -JYB_EVALUE);
        ASSERT_EQ(reports_.size(), 1u);
        EXPECT_EQ(reports_[0].status, "71");
        EXPECT_EQ(reports_[0].module, "mcu");
        EXPECT_EQ(reports_[0].version, "1.0") << "the module keeps its version";
        EXPECT_EQ(version_of("mcu"), "1.0");
        EXPECT_EQ(received("mcu").image, c.body);
        // The module is told not to use it, if it was given anything.
        EXPECT_EQ(received("mcu").ends, c.body.empty() ? std::vector<int>{} : std::vector<int>{-JYB_EVALUE});
        EXPECT_NE(console().find("[MOD OTA] <mcu> image check failed!"), std::string::npos);
        // A failed check is final. The entry is dropped at once, unlike a broken download, which
        // stays queued for another try.
        EXPECT_EQ(step(), -1);
        EXPECT_TRUE(srv_.idle());
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        // The counts were taken before the announcement, so its copied texts and whatever the
        // download allocated must all have been given back by now.
        EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
        EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    }
}

// The cases run in order and share the module's version. From the second one on, "2.1" is already
// recorded when it is announced again, and the download starts nevertheless: an announcement is
// not compared with the recorded version.
TEST_F(ModOtaTest, BrokenDownloadIsTriedAgainFromTheStart) {
    register_modules(1);
    const std::string img = image(kImageLen, 50);
    struct Case {
        const char *what;
        std::function<Answer()> answer;  // null: nobody listens
        int rc;
        bool had_bytes;
    } cases[] = {
        {"status 404", [] { return Answer{{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}}; },
         -JYB_ECONN, false},
        {"closed early", [&] { return Answer{{{ok_header(img.size()) + img.substr(0, 1000)}}}; }, -JYB_ECONN,
         true},
        {"no length", [] { return Answer{{{"HTTP/1.1 200 OK\r\nServer: t\r\n\r\nabc"}}}; }, -JYB_EPROTO, false},
        {"nobody listens", nullptr, -JYB_ECONN, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        received("mcu") = {};
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        std::string url = srv_.url("/mcu.bin");
        const uint16_t closed_port = nettest::free_port();
        if (c.answer) {
            srv_.add(c.answer());
        } else {
            url = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcu.bin";
        }
        announce("mcu", url, md5_hex(img), "2.1");
        int rc;
        // Ends at the first failure, which must come back as the step's result while the entry
        // stays in the queue.
        while ((rc = step_data()) == 0) {
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(reports_.empty()) << "tried again, not reported";
        // An end call with the error is due only if the module was given bytes; otherwise it has
        // nothing to discard and is not called.
        EXPECT_EQ(received("mcu").ends, c.had_bytes ? std::vector<int>{c.rc} : std::vector<int>{});
        // No new try before the pause is over.
        EXPECT_EQ(step(), -JYB_EAGAIN);
        // Stops 1 ms short of the pause to pin its edge: the step still waits here, and the single
        // millisecond added further down lets the next try begin.
        jyb_host_clock_advance(MOD_OTA_RETRY_PAUSE_MS - 1);
        EXPECT_EQ(step(), -JYB_EAGAIN);
        if (c.answer) {
            srv_.add(file_answer(img, 700));
            jyb_host_clock_advance(1);
            ASSERT_TRUE(run_until_reports(1));
            EXPECT_EQ(reports_[0].status, "0");
            EXPECT_EQ(version_of("mcu"), "2.1");
            // The record is not cleared between the tries. After the early close it holds the
            // first 1000 bytes followed by the full 3000, so 4000 in all; a download that resumed
            // where it broke off would leave only 3000.
            EXPECT_EQ(received("mcu").image, (c.had_bytes ? img.substr(0, 1000) : std::string()) + img);
            EXPECT_TRUE(received("mcu").first_matches) << "the second try starts at byte 0";
        } else {
            // Refused on every try until the limit.
            for (int i = 0; i < 59; ++i) {
                jyb_host_clock_advance(MOD_OTA_RETRY_PAUSE_MS);
                EXPECT_EQ(step(), -JYB_ECONN);
            }
            jyb_host_clock_advance(MOD_OTA_RETRY_PAUSE_MS);
            EXPECT_EQ(step(), -JYB_ETIMEOUT);
            ASSERT_EQ(reports_.size(), 1u);
            EXPECT_EQ(reports_[0].status, "62");
            EXPECT_EQ(version_of("mcu"), "2.1") << "from the case before";
        }
        EXPECT_EQ(step(), -1);
        EXPECT_TRUE(srv_.idle());
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
        EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    }
}

TEST_F(ModOtaTest, StalledDownloadEndsAtTheLimitAndTheNextOneStarts) {
    register_modules(2);
    const std::string img = image(kImageLen, 60), next = image(1200, 61);
    Answer stalled{{{ok_header(img.size()) + img.substr(0, 1000)}}};
    // The server sends 1000 of the 3000 bytes and keeps the connection open. The client sees
    // neither data nor a close, so only the time limit can end this download.
    stalled.close_at_end = false;
    srv_.add(stalled);
    srv_.add(file_answer(next, 512));
    announce("mcu", srv_.url("/mcu.bin"), md5_hex(img));
    announce("lamp", srv_.url("/lamp.bin"), md5_hex(next));
    EXPECT_EQ(step(), 0);
    while (received("mcu").image.size() < 1000) ASSERT_EQ(step_data(), 0);
    // The manual clock has not moved since the download began, so this lands exactly 1 ms before
    // the limit.
    jyb_host_clock_advance(MOD_OTA_TIMEOUT_MS - 1);
    EXPECT_EQ(step(), -JYB_EAGAIN);
    EXPECT_TRUE(reports_.empty());
    jyb_host_clock_advance(1);
    EXPECT_EQ(step(), -JYB_ETIMEOUT);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].status, "62");
    EXPECT_EQ(reports_[0].module, "mcu");
    // A failed upgrade is reported with the version the module still runs, not with the announced
    // "2.0".
    EXPECT_EQ(reports_[0].version, "1.0");
    EXPECT_EQ(received("mcu").ends, std::vector<int>{-JYB_ETIMEOUT});
    EXPECT_NE(console().find("[MOD OTA] <mcu> Timeout!\r\n"), std::string::npos);
    EXPECT_TRUE(srv_.client_closed()) << "the download is given up";
    // The next one gets a limit of its own.
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(DB_Get_modsOtaState(), 1);
    // The clock stands where mcu ran out of time, so lamp would time out at its first step if it
    // inherited that limit.
    ASSERT_TRUE(run_until_reports(2));
    EXPECT_EQ(reports_[1].module, "lamp");
    EXPECT_EQ(reports_[1].status, "0");
    EXPECT_EQ(received("lamp").image, next);
}

// The time spent inside the module's callback is part of the download's time. The server delivers
// steadily here; the clock moves only because the hook adds a minute on each call.
TEST_F(ModOtaTest, SlowCallbackCountsAgainstTheLimit) {
    register_modules(1);
    const std::string img = image(6000, 70);
    srv_.add(file_answer(img, 1000));
    // Each chunk keeps the manager task for a minute.
    modota_test::on_callback([] { jyb_host_clock_advance(60000); });
    announce("mcu", srv_.url("/mcu.bin"), md5_hex(img));
    int rc;
    while ((rc = step_data()) == 0) {
    }
    EXPECT_EQ(rc, -JYB_ETIMEOUT);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].status, "62");
    // The test needs the limit to be reached before the last chunk. If the limit grows or the
    // chunks get larger, the 6000-byte image may have to grow too.
    EXPECT_LT(received("mcu").image.size(), img.size());
    EXPECT_EQ(received("mcu").ends, std::vector<int>{-JYB_ETIMEOUT});
    EXPECT_EQ(version_of("mcu"), "1.0");
}

// Run n lets the nth allocation fail, counted from the announcement on. The first four hit the
// announcement itself and refuse it; later ones hit the download, its retry or the report. The
// sweep ends with the first run in which the heap counted no new failure.
TEST_F(ModOtaTest, AllocationFailureAtEachAllocation) {
    register_modules(1);
    const std::string img = image(kImageLen, 80);
    bool passed_all = false;
    int refused = 0, lost_in_queue = 0, runs = 0;
    for (unsigned n = 1; n <= 60 && !passed_all; ++n) {
        SCOPED_TRACE(n);
        ++runs;
        reports_.clear();
        received("mcu") = {};
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        // All answers carry the same image, so one that a run leaves unused serves a later run
        // just as well.
        srv_.add(file_answer(img, 700));
        srv_.add(file_answer(img, 700));  // for a try that fails after connecting
        // A new version in each run, such as "2.5" for n = 5, proves that this run recorded it and
        // not an earlier one.
        const std::string version = "2." + std::to_string(n);
        jyb_host_heap_fail_nth(n, 1);
        // Called directly because announce() insists on success, while running out of memory is an
        // expected result here.
        const int q = OPP_MOD_OTA_ModUpgrade("mcu", version.c_str(), srv_.url("/m").c_str(), md5_hex(img).c_str());
        if (q == -JYB_ENOMEM) {
            ++refused;
            jyb_host_heap_fail_nth(0, 0);
            EXPECT_EQ(step(), -1) << "nothing queued";
        } else {
            ASSERT_EQ(q, 0);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int rc;
            // With a single module queued, -1 can only mean that the work is done. The clock is
            // left alone on -JYB_EAGAIN, since advancing it while bytes are awaited would use up
            // the download's time limit.
            while ((rc = step()) != -1 && std::chrono::steady_clock::now() < until) {
                // Over the pause that follows a failed try.
                if (rc != 0 && rc != -JYB_EAGAIN) jyb_host_clock_advance(MOD_OTA_RETRY_PAUSE_MS);
                std::this_thread::yield();
            }
            // Every failure is overcome: one good report, the image whole, the version recorded.
            // Only the queue's own copy of a built frame is lost when its
            // allocation fails (the queue writer does not say so).
            const std::string log = console();
            // A missing report is accepted only if the log shows that the 4014 frame was built;
            // without that line the run fails.
            if (reports_.empty() && log.find("Send code: 4014") != std::string::npos) {
                ++lost_in_queue;
            } else {
                ASSERT_EQ(reports_.size(), 1u) << log;
                EXPECT_EQ(reports_[0].status, "0");
                EXPECT_EQ(reports_[0].version, version);
            }
            ASSERT_FALSE(received("mcu").ends.empty());
            // Only the last end call has to be good: a try that failed after delivering bytes
            // leaves an error in front of it.
            EXPECT_EQ(received("mcu").ends.back(), 0);
            EXPECT_EQ(version_of("mcu"), version);
        }
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        passed_all = after.failures == before.failures;
        // In the last run allocation n was not reached and the fault is still armed. It must be
        // off before anything else allocates.
        jyb_host_heap_fail_nth(0, 0);
        EXPECT_TRUE(srv_.idle());
        EXPECT_EQ(after.blocks_in_use, before.blocks_in_use);
        EXPECT_EQ(after.bytes_in_use, before.bytes_in_use);
    }
    // The bound of 60 leaves room for at most 59 allocations in an upgrade; code that makes more
    // needs a larger bound, or this check fails.
    EXPECT_TRUE(passed_all) << "the sweep reached a run that met no failure";
    EXPECT_EQ(refused, 4) << "one for each text of the announcement";
    EXPECT_LE(lost_in_queue, 1);
    std::printf("sweep: %d runs, %d refused, %d lost in the queue\n", runs, refused, lost_in_queue);
}

// ---------------------------------------------------------------- from the cloud's notice

TEST_F(ModOtaTest, NoticeRoutesEachImage) {
    register_modules(1);
    // Cleared so that the 4012 expected below must have been stored by the notice itself.
    OPP_OTA_Set_notifyCode(0);
    const std::string notice =
        R"({"modules":[{"name":"8710BN","version":"9.9","url":"https://127.0.0.1/fw","md5":"m1"},)"
        R"({"name":"mcu","version":"2.2","url":"https://127.0.0.1/mcu","md5":"m2"}]})";
    // One notice with two images gets a single 4012 answer, not one for each image.
    EXPECT_EQ(svr_frame_parse(4013, notice.c_str(), static_cast<int>(notice.size())), 0);
    collect();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].code, 4012);
    EXPECT_EQ(reports_[0].result, 0);
    EXPECT_EQ(OPP_OTA_Get_notifyCode(), 4012);
    // The module's own firmware by its name, the other image by its module's.
    EXPECT_EQ(OPP_OTA_Loop(), -JYB_EPROTO) << "the firmware announcement is pending";
    // The https URLs need no server: the step refuses them with -JYB_EPROTO, whereas an empty
    // queue would give -1. The error therefore proves that the notice was routed here.
    EXPECT_EQ(step(), -JYB_EPROTO) << "the mcu announcement is in slot 0";

    // An unknown module: refused, and the answer says so.
    reports_.clear();
    const std::string unknown = R"({"modules":[{"name":"oven","version":"1","url":"http://127.0.0.1/o","md5":"m"}]})";
    EXPECT_EQ(svr_frame_parse(4013, unknown.c_str(), static_cast<int>(unknown.size())), -JYB_ENOTFOUND);
    collect();
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].code, 4012);
    // The parser returns the negative code, while the answer to the cloud carries the same code as
    // a positive number.
    EXPECT_EQ(reports_[0].result, JYB_ENOTFOUND);

    // 2025 only passes the device check: no answer, no code stored, nothing queued.
    reports_.clear();
    // Set beforehand so that a 2025 stored by mistake would show.
    OPP_OTA_Set_notifyCode(4012);
    EXPECT_EQ(svr_frame_parse(2025, "{}", 2), 0);
    collect();
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(OPP_OTA_Get_notifyCode(), 4012);
}

// ---------------------------------------------------------------- the public header from C

extern "C" int modota_c_api_check(void);

TEST_F(ModOtaTest, PublicHeaderFromC) {
    EXPECT_EQ(modota_c_api_check(), 0);
    // This test registers nothing itself, so the two modules counted here come from the C
    // function, with "valve" as the second.
    EXPECT_EQ(OPP_MOD_OTA_Get_modulesNum(), 2);
    EXPECT_STREQ(OPP_MOD_OTA_Get_nameByIndex(1), "valve");
}
