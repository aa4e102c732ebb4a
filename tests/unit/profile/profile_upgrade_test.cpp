// Profile upgrade against an HTTP server on loopback: the document read in
// pieces cut at every kind of place, the entries in flash, the reloaded
// profile, the recorded version and the result report; and every way an
// upgrade fails leaving the profile in use where it was.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../hal/net_fixture.h"
#include "cloud_ref.h"
#include "core/error.h"
#include "host/flash_ctl.h"
#include "host/kernel_ctl.h"
#include "plat/kernel.h"
#include "profile/profile.h"
#include "profile/profile_upgrade.h"
#include "profupg_fixture.h"
#include "service/http_client.h"
#include "storage/db.h"
#include "storage/store.h"
#include "text/num_text.h"

using jyb_test::profile_entry;

namespace profupg_test {
namespace {

// Three attributes behind a header that selects self-processing; blanks,
// commas and a key between the objects are skipped. Id 300 keeps its low byte.
const std::string kDoc =
    "{\"mode\": \"MODEL\", \"profileVer\":\"7\",\"cmd\" : [ " + object("switch1", 1, 0, 1) + " ,\r\n  " +
    object("level", 7, 1, 4) + ", \"note\":\"x\" ," + object("label_text", 300, 3, 16) + " ]}";

Bytes new_area() {
    return area_of({profile_entry(1, 0, 1, "switch1"), profile_entry(7, 1, 4, "level"),
                    profile_entry(44, 3, 16, "label_text")});
}

class Upgrade : public ProfileUpgradeTest {
protected:
    // The profile in use, its version, the flash and the upgrade flags are
    // exactly the old ones; the cloud was told `status`.
    void expect_old_kept(const std::string &status) {
        EXPECT_EQ(area(), old_area());
        EXPECT_EQ(name_of(1), "power");
        EXPECT_STREQ(DB_Get_ProfileVer(), "3");
        EXPECT_EQ(DB_Get_UpgradeProfileState(), 0);
        EXPECT_EQ(DB_Get_WifiStatus() & WIFI_STATUS_UPGRADING, 0);
        const std::vector<Report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 4004);
        EXPECT_EQ(r[0].status, status);
        EXPECT_EQ(r[0].cur_version, "3");
    }

    void expect_new_in_use() {
        EXPECT_EQ(area(), new_area());
        EXPECT_EQ(name_of(1), "switch1");
        EXPECT_EQ(name_of(2), "error 42");  // the old "temp" is gone
        EXPECT_STREQ(DB_Get_ProfileVer(), "7");
        EXPECT_EQ(DB_Get_SelfProcessProfile(), 1);
        EXPECT_EQ(DB_Get_UpgradeProfileState(), 0);
        const std::vector<Report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code, 4004);
        EXPECT_EQ(r[0].status, "0");
        EXPECT_EQ(r[0].cur_version, "7");
    }
};

TEST_F(Upgrade, DocumentReadInPiecesOfEverySizeGivesTheSameProfile) {
    for (size_t size : {1u, 2u, 3u, 5u, 8u, 13u, 29u, 64u, 127u, 255u, 256u, 1000u}) {
        SCOPED_TRACE("pieces of " + std::to_string(size));
        const std::vector<int> seen = upgrade(cut(kDoc, size));
        for (int r : seen) EXPECT_EQ(r, 0);
        expect_new_in_use();
        const std::string log = console();
        EXPECT_NE(log.find("\r\n+------------------+\r\nID: 44\r\nName: label_text\r\nType: 3\r\nLen: 16\r\n"),
                  std::string::npos);
        EXPECT_NE(log.find("[Profile] Upgrade success.\r\n"), std::string::npos);
        // Back to the old profile for the next round.
        Bytes a = old_area();
        ASSERT_EQ(DB_Write_Profile(0, a.data(), 3 * PROFILE_ENTRY_SIZE), 0);
        OPP_Profile_DeInit();
        ASSERT_EQ(OPP_Profile_Init(), 0);
        uint8_t ver[] = "3";
        DB_Set_ProfileVer(ver, 1);
    }
}

TEST_F(Upgrade, DocumentCutInTwoAtEveryPlaceGivesTheSameProfile) {
    for (size_t at = 1; at < kDoc.size(); ++at) {
        SCOPED_TRACE("cut at " + std::to_string(at) + ": " + kDoc.substr(0, at));
        upgrade({kDoc.substr(0, at), kDoc.substr(at)});
        ASSERT_EQ(area(), new_area());
        ASSERT_EQ(name_of(1), "switch1");
        ASSERT_EQ(reports().size(), 1u);
        OPP_Profile_DeInit();
        ASSERT_EQ(OPP_Profile_Init(), 0);
        console();
    }
}

TEST_F(Upgrade, ModeComesFromTheHeaderOfEachDocument) {
    struct Case {
        const char *header;
        unsigned char mode;
    } cases[] = {
        {"{\"mode\":\"MODEL\",\"cmd\":[", 1},
        {"{\"mode\" : \"MODEL\" , \"cmd\":[", 1},
        {"{\"mode\":\"MODELX\",\"cmd\":[", 0},
        {"{\"mode\":\"model\",\"cmd\":[", 0},
        {"{\"mode\":MODEL,\"cmd\":[", 0},
        {"{\"cmd\":[", 0},  // a second upgrade reads its own header again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        DB_Set_SelfProcessProfile(c.mode ? 0 : 1);
        run(std::string(c.header) + object("a", 1, 0, 1) + "]}", 5);
        EXPECT_EQ(DB_Get_SelfProcessProfile(), c.mode);
        EXPECT_EQ(name_of(1), "a");
        ASSERT_EQ(reports().size(), 1u);
    }
}

// Numbers of any length count with the low 8 bits of std_atoi's value.
TEST_F(Upgrade, LongNumbersKeepTheirLowByte) {
    struct Case {
        std::string id, type, len;
        uint8_t want_id, want_type, want_len;
    } cases[] = {
        {"1234567890", "3", "1", 210, 3, 1},
        {"7", "000000000003", "999999999999", 7, 3, 255},
        // Beyond 32 bits the value is std_atoi's own wrap.
        {"\"12345678901234567890\"", "0", "0000000000000000000016",
         static_cast<uint8_t>(std_atoi("12345678901234567890") & 0xFF), 0, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const std::string obj = "{\"name\":\"big\",\"id\":" + c.id + ",\"type\":" + c.type + ",\"len\":" + c.len + "}";
        run("{\"cmd\":[" + object("first", 1, 0, 1) + "," + obj + "]}", 13);
        EXPECT_EQ(area(), area_of({profile_entry(1, 0, 1, "first"), profile_entry(c.want_id, c.want_type, c.want_len, "big")}));
        const std::vector<Report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "0");
    }
}

TEST_F(Upgrade, MalformedObjectsAreSkippedAndTheOthersWrittenInOrder) {
    struct Bad {
        std::string object, log;
    } bad[] = {
        {"{\"id\":3,\"type\":0,\"len\":1}", "[Profile] Not found name or exceeds size!\r\n"},
        {object("twenty_characters_x", 3, 0, 1).replace(10, 0, "y"), "[Profile] Unexpected name len!!!\r\n"},
        {"{\"name\":\"\",\"id\":3,\"type\":0,\"len\":1}", "[Profile] Unexpected name len!!!\r\n"},
        {"{\"name\":\"open}", "[Profile] Unexpected name len!!!\r\n"},
        {"{\"name\":\"a\",\"type\":0,\"len\":1}", "[Profile] Not found id or exceeds size!\r\n"},
        {"{\"name\":\"a\",\"id\":\"x\",\"type\":0,\"len\":1}", "[Profile] Not found id or exceeds size!\r\n"},
        {"{\"name\":\"a\",\"id\":3,\"len\":1}", "[Profile] Not found type or exceeds size!\r\n"},
        {"{\"name\":\"a\",\"id\":3,\"len\":1,\"type\":0}", "[Profile] Not found len or exceeds size!\r\n"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.object);
        const std::string doc = "{\"cmd\":[" + object("first", 1, 0, 1) + "," + b.object + "," +
                                object("nineteen_characters", 9, 2, 1) + "]}";
        run(doc, 7);
        EXPECT_EQ(area(), area_of({profile_entry(1, 0, 1, "first"), profile_entry(9, 2, 1, "nineteen_characters")}));
        const std::string log = console();
        EXPECT_NE(log.find(b.log), std::string::npos) << log;
        const std::vector<Report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "0");
    }
}

TEST_F(Upgrade, FullAreaIsAcceptedOneMoreAttributeRefusesTheDocument) {
    auto doc = [](int n) {
        std::string d = "{\"cmd\":[";
        for (int i = 0; i < n; ++i) d += object("attr" + std::to_string(i), i, 1, 2) + ",";
        return d + "]}";
    };
    run(doc(292));
    expect_old_kept("75");

    run(doc(291));
    const Bytes a = area();
    EXPECT_EQ(Bytes(a.begin() + 290 * 28, a.begin() + 291 * 28), profile_entry(34, 1, 2, "attr290"));
    EXPECT_EQ(Bytes(a.begin() + 291 * 28, a.end()), Bytes(DB_PROFILE_AREA_SIZE - 291 * 28, 0xFF));
    EXPECT_EQ(name_of(0), "error 74");  // attr0 is in use: found, but a 2-byte value and not a bool
    const std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "0");
}

// Documents the reader cannot use: the old profile stays in flash and in use.
TEST_F(Upgrade, BrokenDocumentsAreNotTakenIntoUse) {
    const std::string long_name_object = "{\"name\":\"a\",\"pad\":\"" + std::string(260, 'p') + "\",\"id\":1,\"type\":0,\"len\":1}";
    struct Case {
        const char *what;
        std::string body;
        const char *status;
        std::string md5 = "";  // announced; empty: the body's own
    } cases[] = {
        {"a sound document with another document's MD5", kDoc, "71", md5_hex(kDoc + " ")},
        {"a sound document with an MD5 that is not 32 hexadecimal digits", kDoc, "71", md5_hex(kDoc) + "0"},
        {"no cmd", "{\"mode\":\"MODEL\",\"list\":[" + object("a", 1, 0, 1) + "]}", "8"},
        {"last object not closed", "{\"cmd\":[" + object("a", 1, 0, 1) + ",{\"name\":\"b\",\"id\":2", "8"},
        {"object longer than the window", "{\"cmd\":[" + object("a", 1, 0, 1) + "," + long_name_object + "]}", "75"},
        {"header longer than the window", "{\"about\":\"" + std::string(300, 'h') + "\",\"cmd\":[" + object("a", 1, 0, 1) + "]}", "75"},
        {"not a document", std::string(600, '\0'), "75"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DB_Set_SelfProcessProfile(0);
        run(c.body, 97, c.md5.empty() ? md5_hex(c.body) : c.md5);
        expect_old_kept(c.status);
        EXPECT_EQ(DB_Get_SelfProcessProfile(), 0);
        console();
    }
}

// A refused document puts back exactly the bytes the area held, whatever the
// profile in use looks like in RAM: lengths changed by translations, entries
// skipped at load, bytes behind the end marker, a full area.
TEST_F(Upgrade, ARefusedDocumentLeavesTheAreaByteForByte) {
    Bytes nameless = profile_entry(5, 0, 1, "");
    std::fill(nameless.begin() + 4, nameless.begin() + 24, 'x');  // no terminator: skipped at load
    std::vector<Bytes> full;
    for (int i = 0; i < 292; ++i) full.push_back(profile_entry(static_cast<uint8_t>(i), 0, 1, ("a" + std::to_string(i)).c_str()));
    Bytes behind = area_of({profile_entry(1, 0, 1, "power")});
    const Bytes stale = profile_entry(9, 1, 4, "stale");
    std::copy(stale.begin(), stale.end(), behind.begin() + 2 * PROFILE_ENTRY_SIZE);
    std::string many = "{\"cmd\":[";
    for (int i = 0; i < 150; ++i) many += object("n" + std::to_string(i), i, 0, 1) + ",";
    const std::string unclosed = "{\"name\":\"b\",\"id\":2";
    struct Case {
        const char *what;
        Bytes area;
        bool translate;  // a value for "temp" goes to the device first (its length in RAM becomes 1)
        std::string body;
    } cases[] = {
        {"lengths changed by translations", old_area(), true, "{\"cmd\":[" + object("a", 1, 0, 1) + "," + unclosed},
        {"an entry skipped at load", area_of({profile_entry(1, 0, 1, "power"), nameless, profile_entry(2, 1, 2, "temp")}),
         true, "{\"cmd\":[" + object("a", 1, 0, 1) + "," + unclosed},
        {"bytes behind the end marker", behind, false, "{\"cmd\":[" + object("a", 1, 0, 1) + "," + unclosed},
        {"a full area without end marker", area_of(full), false, "{\"cmd\":[" + object("a", 1, 0, 1) + "," + unclosed},
        {"an empty area", Bytes(DB_PROFILE_AREA_SIZE, 0xFF), false, "{\"cmd\":[" + object("a", 1, 0, 1) + "," + unclosed},
        {"the download reached the second sector", old_area(), true, many + unclosed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = c.area;
        ASSERT_EQ(DB_Write_Profile(0, bytes.data(), static_cast<int>(bytes.size())), 0);
        ASSERT_EQ(OPP_Profile_Init(), 0);
        if (c.translate) {
            char rec[8];
            int cap = sizeof rec;
            ASSERT_EQ(OPP_Profile_Parse2Device(rec, &cap, "temp", "5"), 0);
            EXPECT_EQ(cap, 4) << "one value byte";
        }
        reports();
        run(c.body, 97);
        EXPECT_EQ(area(), c.area);
        const std::vector<Report> r = reports();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].status, "8");
        EXPECT_NE(console().find("[Profile] Previous profile written back.\r\n"), std::string::npos);
    }
}

httptest::Answer not_found() {
    httptest::Answer a;
    a.pieces.push_back({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    return a;
}

TEST_F(Upgrade, HttpErrorStartsTheDownloadAgainAfterAWait) {
    srv_.add(not_found());
    srv_.add(httptest::file_answer(kDoc, 50));
    ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
    EXPECT_EQ(pass(), 0);  // asked
    EXPECT_EQ(pass(), -JYB_ECONN);  // refused
    const uint32_t refused = xTaskGetTickCount();
    while (xTaskGetTickCount() - refused < PROFILE_RETRY_MS) {
        EXPECT_EQ(pass(), 0);
        jyb_host_clock_advance(50);
    }
    EXPECT_EQ(srv_.request_count(), 1u) << "not asked again before the wait is over";
    finish();
    expect_new_in_use();
    EXPECT_EQ(srv_.request_count(), 2u);
    EXPECT_EQ(srv_.request(1).rfind("GET /p HTTP/1.1\r\n", 0), 0u);
}

// A server that answers every request with 404 is asked again every few
// seconds for the whole two minutes, not on every pass.
TEST_F(Upgrade, AServerThatAlwaysAnswers404IsAskedAtABoundedRate) {
    for (int i = 0; i < 40; ++i) srv_.add(not_found());
    ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
    int r = 0;
    for (uint32_t t = 0; t <= PROFILE_UPGRADE_TIMEOUT_MS + 1000 && r != -JYB_ETIMEOUT; t += 50) {
        r = pass();
        jyb_host_clock_advance(50);
    }
    EXPECT_EQ(r, -JYB_ETIMEOUT);
    const size_t asked = srv_.request_count();
    EXPECT_LE(asked, PROFILE_UPGRADE_TIMEOUT_MS / PROFILE_RETRY_MS + 1);
    EXPECT_GE(asked, PROFILE_UPGRADE_TIMEOUT_MS / (PROFILE_RETRY_MS + 200)) << "asked again all along";
    expect_old_kept("62");
    std::printf("requests to a 404 server in %u ms: %zu\n", PROFILE_UPGRADE_TIMEOUT_MS, asked);
}

TEST_F(Upgrade, ConnectionCutMidDocumentAndNoServerLeavesOldProfileAtTimeout) {
    // The server stops after the second object: the area holds new entries
    // until the time limit puts the old profile back.
    const size_t cut_at = kDoc.find("\"note\"");
    httptest::Answer a;
    a.pieces.push_back({httptest::ok_header(kDoc.size())});
    a.pieces.push_back({kDoc.substr(0, cut_at)});
    srv_.add(a);
    ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
    int r = 0;
    for (int i = 0; i < 20 && r != -JYB_ECONN; ++i) r = pass();
    EXPECT_EQ(r, -JYB_ECONN);
    EXPECT_EQ(DB_Get_UpgradeProfileState(), 1);
    // Later attempts find nobody (the server has no more answers): retried
    // every step, but never past two minutes.
    jyb_host_clock_advance(PROFILE_UPGRADE_TIMEOUT_MS - 1);
    for (int i = 0; i < 4; ++i) EXPECT_NE(pass(), -JYB_ETIMEOUT);
    EXPECT_EQ(name_of(1), "power");
    jyb_host_clock_advance(1);
    EXPECT_EQ(pass(), -JYB_ETIMEOUT);
    EXPECT_NE(console().find("[Profile] Upgrade timeout!\r\n"), std::string::npos);
    expect_old_kept("62");
    EXPECT_EQ(OPP_Profile_Upgrade_Loop(), -1);
}

TEST_F(Upgrade, StalledDownloadTimesOutAndLeavesOthersDownloadsAlone) {
    // A download of someone else takes an id the profile download used before.
    run(kDoc);
    reports();
    int32_t other = -1;
    httptest::Server other_srv;
    other_srv.add(httptest::stepped({httptest::ok_header(10)}));
    ASSERT_EQ(OPP_HTTP_Init(&other, other_srv.url("/fw").c_str(), [](uint8_t *, int32_t) { return 0; }), 0);

    // Announced at a port nobody listens on: every start fails until the limit.
    const std::string url = "http://127.0.0.1:" + std::to_string(nettest::free_port()) + "/p";
    ASSERT_EQ(OPP_Profile_Upgrade("8", url.c_str(), md5_hex(kDoc).c_str()), 0);
    EXPECT_EQ(pass(), -JYB_ECONN);
    jyb_host_clock_advance(PROFILE_UPGRADE_TIMEOUT_MS);
    EXPECT_EQ(pass(), -JYB_ETIMEOUT);
    EXPECT_EQ(OPP_HTTP_DeInit(other), 0) << "the other download was ended";
    EXPECT_STREQ(DB_Get_ProfileVer(), "7");
    EXPECT_EQ(area(), new_area());
    const std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "62");
}

TEST_F(Upgrade, StalledDocumentTimesOutWithTheOldProfileBack) {
    const size_t cut_at = kDoc.find("\"note\"");
    srv_.add(httptest::stepped({httptest::ok_header(kDoc.size()), kDoc.substr(0, cut_at)}));
    ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
    EXPECT_EQ(pass(), 0);
    srv_.release();
    EXPECT_EQ(pass(), 0);
    srv_.release();
    EXPECT_EQ(pass(), 0);
    // Two entries written, the rest of the erased sector after them.
    EXPECT_EQ(area(), area_of({profile_entry(1, 0, 1, "switch1"), profile_entry(7, 1, 4, "level")}));
    EXPECT_EQ(name_of(1), "power");  // still the old one in use
    jyb_host_clock_advance(PROFILE_UPGRADE_TIMEOUT_MS);
    EXPECT_EQ(pass(), -JYB_ETIMEOUT);
    EXPECT_TRUE(srv_.client_closed());
    expect_old_kept("62");
}

TEST_F(Upgrade, FlashFailureRefusesTheDocument) {
    // Power goes after the erase and the first entry: the second entry fails.
    srv_.add(httptest::file_answer(kDoc, 1000));
    ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
    jyb_host_flash_reset_counters();
    jyb_host_flash_cut_power_after(2, 0);
    finish();
    EXPECT_EQ(name_of(1), "power");
    // The area could not be put back: the record keeps saying it is incomplete.
    EXPECT_STREQ(DB_Get_ProfileVer(), "");
    const std::vector<Report> r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "70");
    EXPECT_NE(console().find("[Profile] Previous profile could not be written back!\r\n"), std::string::npos);
    // Once the flash works again, the next announcement succeeds.
    ASSERT_EQ(jyb_host_flash_power_on(), 0);
    run(kDoc);
    expect_new_in_use();
}

// Power goes at each flash operation of an upgrade in turn (the operation
// done in part or not at all), and the module starts again: it runs with the
// old profile, the new one, or none (and asks the cloud again), never with
// part of one.
TEST_F(Upgrade, APowerCutAtAnyFlashOperationNeverLeavesHalfAProfile) {
    const Bytes erased(DB_PROFILE_AREA_SIZE, 0xFF);
    std::map<std::string, int> outcomes;
    for (const uint32_t partial : {0u, 30u}) {
        bool clean_run = false;
        for (unsigned ops = 0; ops < 60 && !clean_run; ++ops) {
            SCOPED_TRACE("cut at operation " + std::to_string(ops) + ", partial " + std::to_string(partial));
            // A bound module in service with the old profile, its record in flash.
            Bytes old = old_area();
            ASSERT_EQ(DB_Write_Profile(0, old.data(), static_cast<int>(old.size())), 0);
            uint8_t ver[] = "3";
            ASSERT_EQ(DB_Set_ProfileVer(ver, 1), 0);
            DB_Set_BindFlag(1);
            OPP_Store_Save();
            ASSERT_EQ(OPP_Store_Loop(), 0);
            ASSERT_EQ(OPP_Profile_Init(), 0);

            srv_.add(httptest::file_answer(kDoc, 1000));
            ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
            jyb_host_flash_reset_counters();
            jyb_host_flash_cut_power_after(ops, partial);
            int r = 0;
            for (int i = 0; i < 400 && r != -1; ++i) {  // the manager's passes: upgrade step, then the store
                r = pass();
                OPP_Store_Loop();
                jyb_host_clock_advance(50);
            }
            ASSERT_EQ(r, -1) << "the upgrade ended";
            clean_run = jyb_host_flash_power_is_cut() == 0;
            reports();
            ASSERT_TRUE(srv_.idle());

            // The start after the cut.
            ASSERT_EQ(jyb_host_flash_power_on(), 0);
            OPP_Profile_DeInit();
            jyb::db_reset();
            ASSERT_EQ(OPP_Store_PowerOn(), 0);
            jyb::profile_power_on();
            const std::string version = DB_Get_ProfileVer();
            const Bytes a = area();
            std::string outcome;
            if (a == old_area() && name_of(1) == "power" && (version == "3" || version == "0"))
                outcome = "old";
            else if (a == new_area() && name_of(1) == "switch1" && (version == "7" || version == "0"))
                outcome = "new";
            else if (a == erased && name_of(1) == "error 22" && version == "0")
                outcome = "none";
            ASSERT_NE(outcome, "") << "version \"" << version << "\", attribute 1: " << name_of(1);
            ++outcomes[outcome];
            if (clean_run) {
                EXPECT_EQ(outcome, "new");
            }
            // The record may have been lost with the cut: the device stays registered for the next round.
            ASSERT_EQ(DB_Set_DeviceID(jyb_test::u8(jyb_test::kDevId), 34), 0);
            ASSERT_EQ(DB_Set_PINCode(jyb_test::u8(jyb_test::kPin), 32), 0);
            console();
        }
        EXPECT_TRUE(clean_run) << "an upgrade without a cut was reached";
    }
    // Cuts before the first erase, inside the rewrite, and after its end all occurred.
    EXPECT_GT(outcomes["old"], 0);
    EXPECT_GT(outcomes["none"], 0);
    EXPECT_GT(outcomes["new"], 0);
    for (const auto &[what, n] : outcomes) std::printf("power cuts ending with the %s profile: %d\n", what.c_str(), n);
}

// Each allocation of a whole upgrade fails in turn: the upgrade either
// succeeds or leaves the old profile, and all memory comes back.
TEST_F(Upgrade, EveryAllocationFailureEndsCleanly) {
    bool clean_run = false;
    for (unsigned nth = 1; nth < 200 && !clean_run; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        srv_.add(httptest::file_answer(kDoc, 64));
        jyb_host_heap_fail_nth(nth, 1);
        const int announced = OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str());
        if (announced == 0) finish();
        const bool failed_one = jyb_host_heap_stats().failures > before.failures;
        jyb_host_heap_fail_nth(0, 0);
        const std::vector<Report> r = reports();
        const Bytes a = area();
        if (announced != 0) {
            EXPECT_EQ(announced, -JYB_ENOMEM);
            EXPECT_TRUE(r.empty());
        } else if (!r.empty() && r[0].status == "0") {
            EXPECT_EQ(a, new_area());
            EXPECT_EQ(name_of(1), "switch1");
        } else if (!r.empty() && r[0].status != "28") {
            ADD_FAILURE() << "status " << r[0].status;
        }
        if (a != new_area()) {
            EXPECT_EQ(a, old_area());
            EXPECT_EQ(name_of(1), "power");
        } else if (name_of(1) != "switch1") {
            // Only a reload that ran short of memory leaves no profile in use.
            EXPECT_EQ(name_of(1), "error 22");
            ASSERT_FALSE(r.empty());
            EXPECT_EQ(r[0].status, "28");
        }
        while (!srv_.idle()) {
        }
        OPP_Profile_DeInit();
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        // Back to the old profile (its list included) for the next round.
        Bytes old = old_area();
        ASSERT_EQ(DB_Write_Profile(0, old.data(), 3 * PROFILE_ENTRY_SIZE), 0);
        ASSERT_EQ(OPP_Profile_Init(), 0);
        EXPECT_EQ(after.blocks_in_use + 2, before.blocks_in_use);
        console();
        clean_run = !failed_one;  // the whole upgrade ran without meeting the failure
    }
    EXPECT_TRUE(clean_run);
}

TEST_F(Upgrade, WindowAllocationFailureReports28) {
    srv_.add(httptest::stepped({httptest::ok_header(kDoc.size()), kDoc}, true));
    ASSERT_EQ(OPP_Profile_Upgrade("7", srv_.url("/p").c_str(), md5_hex(kDoc).c_str()), 0);
    EXPECT_EQ(pass(), 0);
    srv_.release();
    EXPECT_EQ(pass(), 0);  // header read
    srv_.release();
    jyb_host_heap_fail_nth(2, 1);  // after the read buffer: the window, at the first body bytes
    const int r = pass();
    jyb_host_heap_fail_nth(0, 0);
    EXPECT_EQ(r, -JYB_ENOMEM);
    EXPECT_NE(console().find("func OPP_Profile_DownLoadCallback!!!"), std::string::npos);
    expect_old_kept("28");
}

TEST(ProfileDownloadParse, ConsumesEverythingButAnUnfinishedObject) {
    struct Case {
        std::string text;
        int32_t consumed;
    } cases[] = {
        {"", 0},
        {" , ] } ", 7},
        {"{\"name\":", 0},
        {",  {\"name\":", 3},
        {"{\"x\":1} , {\"y\"", 10},
        {"{\"x\":{\"y\":1}}", 13},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OPP_Profile_DownloadParse(c.text.c_str(), static_cast<int32_t>(c.text.size())), c.consumed)
            << c.text;
    }
    EXPECT_EQ(OPP_Profile_DownloadParse(nullptr, 5), 0);
    EXPECT_EQ(OPP_Profile_DownLoadCallback(nullptr, 5), -JYB_EINVAL);
    uint8_t b = '{';
    EXPECT_EQ(OPP_Profile_DownLoadCallback(&b, 0), -JYB_EINVAL);
}

}  // namespace
}  // namespace profupg_test
