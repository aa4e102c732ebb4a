// The in-service loop on the manual clock: what it queues for the cloud, when
// it gives the link up, and what it asks of network setup and the upgrades.
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cloud/session.h"
#include "routing/msg_codes.h"
#include "service/service_active.h"
#include "../hal/net_fixture.h"
#include "host/ota_ctl.h"
#include "profile/profile_upgrade.h"
#include "service/http_client.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service_fixture.h"
#include "storage/db.h"

namespace service_test {
namespace {

using Doc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
using Times = std::vector<uint32_t>;

Doc parse(const std::string &text) { return Doc(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete); }

std::vector<std::string> keys(const cJSON *obj) {
    std::vector<std::string> out;
    for (const cJSON *c = obj ? obj->child : nullptr; c != nullptr; c = c->next) out.emplace_back(c->string);
    return out;
}

std::string text(const cJSON *obj, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : "<none>";
}

size_t count(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

constexpr char kReconnect[] = "reconnect 4";
constexpr char kReconnectLine[] = "[OPP_ServiceActive_Normal] TYPE_ReConnection...\r\n";

TEST_F(ServiceTest, EntryAnnouncesHeartbeatVersionsAndProfileInOrder) {
    enter();
    ASSERT_EQ(frames_.size(), 3u);
    std::vector<int> codes;
    for (const Frame &f : frames_) {
        codes.push_back(f.code);
        EXPECT_EQ(f.from, FROM_MODULE);
        EXPECT_EQ(f.to, TO_CLOUD);
    }
    EXPECT_EQ(codes, (std::vector<int>{MSG_HEARTBEAT, MSG_MODULE_VERSIONS, MSG_PROFILE_VERSION}));

    Doc hb = parse(frames_[0].inner), fw = parse(frames_[1].inner), prof = parse(frames_[2].inner);
    ASSERT_TRUE(hb && fw && prof) << frames_[0].inner << frames_[1].inner << frames_[2].inner;
    EXPECT_EQ(keys(hb.get()), (std::vector<std::string>{"sequence", "token", "time"}));
    EXPECT_EQ(text(hb.get(), "token"), kToken);
    EXPECT_EQ(text(parse(frames_[0].outer).get(), "token"), kToken);

    EXPECT_EQ(text(fw.get(), "deviceId"), kDevId);
    const cJSON *modules = cJSON_GetObjectItemCaseSensitive(fw.get(), "modules");
    ASSERT_TRUE(cJSON_IsArray(modules));
    EXPECT_EQ(text(cJSON_GetArrayItem(modules, 0), "name"), "8710BN");
    EXPECT_EQ(text(cJSON_GetArrayItem(modules, 0), "version"), kFwVer);
    EXPECT_EQ(text(prof.get(), "profileVersion"), "7");

    // Three requests of their own: three consecutive sequence numbers.
    const int first = std::stoi(text(hb.get(), "sequence"));
    EXPECT_EQ(std::stoi(text(fw.get(), "sequence")), first + 1);
    EXPECT_EQ(std::stoi(text(prof.get(), "sequence")), first + 2);
    EXPECT_NE(console().find("[SVR Active] WIFI STATUS: 78"), std::string::npos);
}

TEST_F(ServiceTest, UnansweredHeartbeatsGiveTheLinkUpTenSecondsAfterTheFourth) {
    enter();
    run_until(130000, 50);  // passes every 50 ms, as the manager task runs
    EXPECT_EQ(times_of("1000"), (Times{0, 30000, 60000, 90000, 120000}));
    EXPECT_EQ(times_of(kReconnect), Times{130000});
    EXPECT_EQ(count(console(), kReconnectLine), 1u);

    // Back at the start: the next pass announces the module again.
    run_until(130050, 50);
    EXPECT_EQ(times_of("4010"), (Times{0, 130050}));
    EXPECT_EQ(times_of(kReconnect), Times{130000});
}

struct AnswerCase {
    int32_t code;
    uint32_t result;
    bool keeps_link;
};

void PrintTo(const AnswerCase &c, std::ostream *os) { *os << "answer " << c.code << " result " << c.result; }

class ServiceAnswers : public ServiceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ServiceAnswers, OnlyTheHeartbeatAnswerKeepsTheLink) {
    const AnswerCase c = GetParam();
    enter();
    auto answer = [&] {
        if (just_sent(MSG_HEARTBEAT)) {
            EXPECT_EQ(OPP_ServiceActive_SvrResult(c.code, c.result, nullptr), 0);
        }
    };
    answer();
    run_until(600000, 1000, answer);
    const Times reconnects = times_of(kReconnect);
    if (c.keeps_link) {
        EXPECT_EQ(times_of("1000").size(), 21u);
        EXPECT_TRUE(reconnects.empty());
    } else {
        ASSERT_FALSE(reconnects.empty());
        EXPECT_EQ(reconnects.front(), 130000u);
    }
}

// The result of a heartbeat answer is not looked at: the server answered.
INSTANTIATE_TEST_SUITE_P(Codes, ServiceAnswers,
                         ::testing::Values(AnswerCase{1001, 0, true}, AnswerCase{1001, 3, true},
                                           AnswerCase{4001, 0, false}, AnswerCase{4011, 0, false},
                                           AnswerCase{1005, 0, false}, AnswerCase{1000, 0, false},
                                           AnswerCase{-1001, 0, false}));

TEST_F(ServiceTest, AnAnswerJustInTimeStartsTheCountAgain) {
    enter();
    run_until(129000);
    OPP_ServiceActive_SvrResult(MSG_HEARTBEAT_ACK, 0, nullptr);  // to the heartbeat of 120 s
    run_until(250000);
    EXPECT_EQ(times_of("1000"), (Times{0, 30000, 60000, 90000, 120000, 150000, 180000, 210000, 240000}));
    EXPECT_EQ(times_of(kReconnect), Times{250000});
}

struct PeriodCase {
    std::vector<uint16_t> settings;  // given in this order
    uint32_t period_s;
};

void PrintTo(const PeriodCase &c, std::ostream *os) {
    *os << "set";
    for (uint16_t v : c.settings) *os << ' ' << v;
}

class ServicePeriod : public ServiceTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(ServicePeriod, TheServerMayOnlySetPeriodsAboveThirtySeconds) {
    const PeriodCase c = GetParam();
    for (uint16_t s : c.settings) OPP_ServiceActive_SetHeartbeat(s);
    enter();
    // Answered, so that the link stays up for two periods.
    run_until(2 * c.period_s * 1000, 1000, [] { OPP_ServiceActive_SvrResult(MSG_HEARTBEAT_ACK, 0, nullptr); });
    EXPECT_EQ(times_of("1000"), (Times{0, c.period_s * 1000, 2 * c.period_s * 1000}));
}

INSTANTIATE_TEST_SUITE_P(Settings, ServicePeriod,
                         ::testing::Values(PeriodCase{{}, 30}, PeriodCase{{0}, 30}, PeriodCase{{20}, 30},
                                           PeriodCase{{30}, 30}, PeriodCase{{31}, 31}, PeriodCase{{60}, 60},
                                           PeriodCase{{60, 20}, 60}, PeriodCase{{60, 30}, 60},
                                           PeriodCase{{60, 31}, 31},
                                           PeriodCase{{600}, 600}));

// Passes come late after each second: the heartbeats keep their period all
// the same, each within a few passes of its time. A stall of seconds is made
// up by the next passes; a very long one starts the count afresh.
TEST_F(ServiceTest, LatePassesDoNotStretchTheHeartbeatPeriod) {
    struct Case {
        const char *what;
        uint32_t step_ms;
        uint32_t stall_every_ms, stall_ms;  // the task held this long now and then (0: never)
        uint32_t slack_ms;                  // how late a heartbeat may be
    } cases[] = {
        {"a pass every 70 ms", 70, 0, 0, 70},
        {"a pass every 50 ms, held 2.5 s every 17 s", 50, 17000, 2500, 2600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OPP_ServiceActive_Init();
        OPP_ServiceActive_SetHeartbeat(60);
        events_.clear();
        const uint32_t t0 = now_;
        enter();
        uint32_t next_stall = t0 + c.stall_every_ms;
        run_until(t0 + 10 * 60000 + 3000, c.step_ms, [&] {
            OPP_ServiceActive_SvrResult(MSG_HEARTBEAT_ACK, 0, nullptr);
            if (c.stall_ms != 0 && now_ >= next_stall) {
                now_ += c.stall_ms;
                jyb_host_clock_advance(c.stall_ms);
                next_stall += c.stall_every_ms;
            }
        });
        Times sent = times_of("1000");
        ASSERT_EQ(sent.size(), 11u);
        for (size_t k = 1; k < sent.size(); ++k) {
            EXPECT_GE(sent[k] - t0, k * 60000) << k;
            EXPECT_LT(sent[k] - t0, k * 60000 + c.slack_ms) << k;
        }
    }
}

TEST_F(ServiceTest, APeriodShortenedBelowTheSecondsCountedSendsAtTheNextSecond) {
    OPP_ServiceActive_SetHeartbeat(60);
    enter();
    run_until(45000);
    OPP_ServiceActive_SetHeartbeat(31);
    run_until(80000);
    EXPECT_EQ(times_of("1000"), (Times{0, 46000, 77000}));
}

TEST_F(ServiceTest, NoReconnectionWhileAnUpgradeRunsAndAtOnceAfterIt) {
    enter();
    DB_Set_masterModOtaState(2);  // sets the upgrade bit of the status byte
    run_until(200000);
    EXPECT_EQ(times_of("1000"), (Times{0, 30000, 60000, 90000, 120000, 150000, 180000}));
    EXPECT_TRUE(times_of(kReconnect).empty());
    EXPECT_NE(console().find("[SVR Active] WIFI STATUS: f8"), std::string::npos);

    DB_Set_masterModOtaState(0);
    run_until(201000);
    EXPECT_EQ(times_of(kReconnect), Times{201000});
}

TEST_F(ServiceTest, ALongUpgradeDoesNotMakeADeadLinkLookFresh) {
    enter();
    DB_Set_masterModOtaState(2);
    run_until(256 * 30000);  // 256 heartbeats without an answer
    ASSERT_EQ(times_of("1000").size(), 257u);
    DB_Set_masterModOtaState(0);
    run_until(256 * 30000 + 1000);
    EXPECT_EQ(times_of(kReconnect), Times{256 * 30000 + 1000});
}

struct ProfileCase {
    const char *stored;
    bool repeats;
};

void PrintTo(const ProfileCase &c, std::ostream *os) { *os << "stored \"" << c.stored << '"'; }

class ServiceProfile : public ServiceTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ServiceProfile, WithoutAStoredProfileItsVersionIsReportedEveryTenSeconds) {
    const ProfileCase c = GetParam();
    DB_Set_ProfileVer(u8(c.stored), static_cast<int>(std::strlen(c.stored)));
    enter();
    // Answering the report does not stop it; only a profile does.
    run_until(60000, 1000, [] { OPP_ServiceActive_SvrResult(MSG_PROFILE_VERSION_ACK, 0, nullptr); });
    const Times expected = c.repeats ? Times{0, 10000, 20000, 30000, 40000, 50000, 60000} : Times{0};
    EXPECT_EQ(times_of("4000"), expected);
    EXPECT_EQ(count(console(), "[SVR Active] Have not received profile...\r\n"), expected.size() - 1);
    for (const Frame &f : frames_) {
        if (f.code != MSG_PROFILE_VERSION) continue;
        EXPECT_EQ(text(parse(f.inner).get(), "profileVersion"), c.stored);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ServiceProfile,
                         ::testing::Values(ProfileCase{"0", true}, ProfileCase{"05", true}, ProfileCase{"1", false},
                                           ProfileCase{"10", false}, ProfileCase{"", false}));

TEST_F(ServiceTest, TheProfileReportStopsOnceAProfileIsStored) {
    DB_Set_ProfileVer(u8("0"), 1);
    enter();
    run_until(20000);
    DB_Set_ProfileVer(u8("3"), 1);  // what a finished profile download records
    run_until(60000);
    EXPECT_EQ(times_of("4000"), (Times{0, 10000, 20000}));
}

TEST_F(ServiceTest, TheProfileNoticeStopsTheReportAndOutlivesReentry) {
    DB_Set_ProfileVer(u8("0"), 1);
    OPP_ServiceActive_SetHeartbeat(40);
    enter();
    run_until(20000);
    EXPECT_EQ(OPP_ServiceActive_SvrResult(MSG_PROFILE_NOTICE, 0, nullptr), 0);
    EXPECT_NE(console().find("Recved profile\r\n"), std::string::npos);
    run_until(100000);
    EXPECT_EQ(times_of("4000"), (Times{0, 10000, 20000}));
    EXPECT_EQ(times_of("1000"), (Times{0, 40000, 80000}));

    // Entering again announces the module again; period and notice stay, the
    // unanswered count starts from zero.
    enter();
    run_until(270000);
    EXPECT_EQ(times_of("4000"), (Times{0, 10000, 20000, 100000}));
    EXPECT_EQ(times_of("1000"), (Times{0, 40000, 80000, 100000, 140000, 180000, 220000, 260000}));
    EXPECT_EQ(times_of(kReconnect), Times{270000});
}

// Every pass steps the three upgrades after the service step: with one
// announcement each, every one of them opens its download within a pass or two.
TEST_F(ServiceTest, EachPassStepsTheThreeUpgrades) {
    const int server = nettest::peer_bound(SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(nettest::port_of(server)) + "/image.bin";
    const char md5[] = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(OPP_OTA_MasterModule("2.2.0", url.c_str(), md5), 0);
    ASSERT_EQ(OPP_Profile_Upgrade("8", url.c_str(), md5), 0);
    ASSERT_EQ(OPP_MOD_OTA_Config("zb", "1.0", [](unsigned char *, int, int, int) {}), 0);
    ASSERT_EQ(OPP_MOD_OTA_ModUpgrade("zb", "1.1", url.c_str(), md5), 0);

    OPP_ServiceActive_Init();
    for (int i = 0; i < 3; ++i) pass();
    EXPECT_EQ(times_of("1000"), Times{0}) << "the service step ran too";
    int downloads = 0;
    pollfd p{server, POLLIN, 0};
    for (; downloads < 3 && poll(&p, 1, 5000) > 0; ++downloads) close(accept(server, nullptr, nullptr));
    EXPECT_EQ(downloads, 3);
    EXPECT_EQ(poll(&p, 1, 0), 0) << "one download each";
    close(server);
    // The downloads end before the heap is counted.
    jyb::mod_ota_reset();
    jyb::profile_upgrade_reset();
    jyb::ota_reset();
    jyb::http_client_reset();
}

// The entering pass queues the start reports before it steps the upgrades: a
// firmware upgrade that fails on its first step (its image area cannot be
// withdrawn) reports after them, in that same pass.
TEST_F(ServiceTest, TheStartReportsComeBeforeAnUpgradesResult) {
    jyb_host_ota_fail_select(1);
    ASSERT_EQ(OPP_OTA_MasterModule("2.2.0", "http://127.0.0.1:9/image.bin", "00112233445566778899aabbccddeeff"), 0);
    enter();
    std::vector<int> codes;
    for (const Frame &f : frames_) codes.push_back(f.code);
    EXPECT_EQ(codes, (std::vector<int>{MSG_HEARTBEAT, MSG_MODULE_VERSIONS, MSG_PROFILE_VERSION, MSG_MODULE_RESULT}));
    jyb::ota_reset();  // the announcement is given back before the heap is counted
}

TEST_F(ServiceTest, ReportsThatCannotBeBuiltAreLoggedAndTheServiceGoesOn) {
    // Without a token no report can be built.
    jyb::session_reset();
    ASSERT_EQ(set_sessionKey(kSessionKey, 16), 0);
    heap_at_start_ = jyb_host_heap_stats();
    DB_Set_ProfileVer(u8("0"), 1);
    enter();
    const std::string start = console();
    for (const char *line : {"[SVR Active] Report heartbeat failed!\r\n", "[SVR Active] Report fw version failed!\r\n",
                             "[SVR Active] Report profile version failed!\r\n"})
        EXPECT_EQ(count(start, line), 1u) << line;
    run_until(130000);
    const std::string later = console();
    EXPECT_TRUE(frames_.empty());
    EXPECT_EQ(count(later, "[SVR Active] Report profile ver failed!\r\n"), 13u);
    EXPECT_EQ(count(later, "[SVR Active] Report heartbeat failed!\r\n"), 4u);
    // Heartbeats that never left count as unanswered all the same.
    EXPECT_EQ(times_of(kReconnect), Times{130000});
}

TEST_F(ServiceTest, AFailedAllocationLosesOnlyTheReportItHit) {
    const char *lines[] = {"[SVR Active] Report heartbeat failed!\r\n", "[SVR Active] Report fw version failed!\r\n",
                           "[SVR Active] Report profile version failed!\r\n"};
    const int codes[] = {MSG_HEARTBEAT, MSG_MODULE_VERSIONS, MSG_PROFILE_VERSION};
    const uint64_t before = jyb_host_heap_stats().allocations;
    enter();
    const uint64_t per_start = jyb_host_heap_stats().allocations - before;
    ASSERT_GT(per_start, 3u);

    for (unsigned nth = 1; nth <= per_start; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        frames_.clear();
        console();
        jyb_host_heap_fail_nth(nth, 1);
        OPP_ServiceActive_Init();
        pass();
        jyb_host_heap_fail_nth(0, 0);
        const std::string out = console();
        EXPECT_EQ(frames_.size(), 2u);
        for (int i = 0; i < 3; ++i) {
            const bool queued = std::any_of(frames_.begin(), frames_.end(), [&](const Frame &f) { return f.code == codes[i]; });
            EXPECT_FALSE(queued && out.find(lines[i]) != std::string::npos) << lines[i];
        }
        EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap_at_start_.bytes_in_use);
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, heap_at_start_.blocks_in_use);
    }

    // With no memory at all the service still starts and keeps its time.
    frames_.clear();
    events_.clear();
    jyb_host_heap_fail_nth(1, 1000);
    OPP_ServiceActive_Init();
    pass();
    jyb_host_heap_fail_nth(0, 0);
    EXPECT_TRUE(frames_.empty());
    const uint32_t entered = now_;
    run_until(entered + 30000);
    EXPECT_EQ(times_of("1000"), Times{entered + 30000});
}

}  // namespace
}  // namespace service_test
