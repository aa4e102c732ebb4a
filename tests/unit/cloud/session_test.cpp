/*
 * Exercises the cloud session through its public functions and checks the result in the place that
 * keeps it: the database, the login machine, the heartbeat service, the module registry or
 * profile_utils_params. Identity, log settings and server addresses are written and read back,
 * while the sequence tables are also inspected slot by slot. Secrets are followed through copying,
 * replacement, failed allocations and the encryption of the data member, with OpenSSL as the
 * independent reference. The cipher tests need a PIN and a session key first, which their own
 * fixture sets. Console capture and injected allocation failures reach the error paths, and the
 * last test runs through those paths to check that no secret is printed.
 */
#include "cloud/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "core/error.h"
#include "connection/auth.h"
#include "jyb/errors.h"
#include "routing/ds_ctrl.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service/service_active.h"
#include "session_fixture.h"
#include "storage/db.h"

using session_test::u8;

namespace {

constexpr char kPin[] = "P1nC0d3HalfOne__p1nc0d3halftwo__";  // 32: key, then IV
constexpr char kSessionKey[] = "S3ss10nK3y_abcd";              // 15 ...
const std::string kKey16 = std::string(kSessionKey) + "!";     // ... 16 with the "!"

class Session : public session_test::SessionTest {};

// ---- identity and settings ---------------------------------------------------------

TEST_F(Session, IdentityComesFromTheDatabaseOrIsConstant) {
    // The setters must come before the table below, because its initializer calls the getters.
    ASSERT_EQ(DB_Set_DeviceFwVer(u8("3.1.4.1"), 7), 0);
    ASSERT_EQ(DB_Set_ProtocolVer(u8("2.0.0.0"), 7), 0);
    ASSERT_EQ(DB_Set_ProfileVer(u8("17"), 2), 0);
    // The two hex digits after the first 13 are the serial count, 0x3F = 63, which
    // get_serialId_max() has to find in the id.
    const std::string dev_id = "0202000000000" "3F" "0000000000000000000";  // 34, serial count 0x3F
    ASSERT_EQ(DB_Set_DeviceID(u8(dev_id.c_str()), 34), 0);
    ASSERT_EQ(DB_Set_KXUP(u8("KXUP0123456789AB"), 16), 0);
    ASSERT_EQ(DB_Set_PINCode(u8(kPin), 32), 0);

    // The getters have all run before the first comparison, so a getter that reused another one's
    // buffer would show up as a wrong text here.
    const struct {
        const char *what;
        const char *got;
        const char *want;
    } cases[] = {
        {"fw", get_version(FW_VER), "3.1.4.1"},
        {"prot", get_version(PROT_VER), "2.0.0.0"},
        {"profile", get_version(PROFILE_VER), "17"},
        {"unknown", get_version(static_cast<version_e>(7)), "1.0.0.0"},
        {"firm", get_firm(PROT_VER), "2.0.0.0"},
        {"profileversion ignores its argument", get_profileversion(FW_VER), "17"},
        {"name", get_name(), "8710BN"},
        {"model", get_model(), "1"},
        {"devId", get_devId(), dev_id.c_str()},
        {"kxup", get_kxup(), "KXUP0123456789AB"},
        {"pin", get_devPINcode(), kPin},
        {"errorCode", get_errorCode(), "1111"},
        {"errorInfo", get_errorInfo(), "error"},
        {"traceId", get_traceId(), "00000001"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.got, nullptr) << c.what;
        EXPECT_STREQ(c.got, c.want) << c.what;
    }
    EXPECT_EQ(get_serialId_max(), 0x3F);
    EXPECT_EQ(get_modules_max(), 2);
    EXPECT_EQ(is_self_process_profile(), 0);
    DB_Set_SelfProcessProfile(1);
    EXPECT_EQ(is_self_process_profile(), 1);
}

// What the session is told goes on to the module that owns it: each case acts
// through the session and reads the owner's state back.
TEST_F(Session, ValuesReachTheModulesThatOwnThem) {
    // Rows run in order and share state. The failed login comes after the rows that raise the flag
    // to 1 and 2, so its 0 is a real reset and not the starting value. The heartbeat row passes
    // 65581, whose low 16 bits are 45.
    const struct {
        const char *what;
        std::function<void()> act;
        std::function<int()> owner;
        int want;
    } cases[] = {
        {"login answer to the login machine", [] { server_command_ack(1003, 0, nullptr); },
         [] { return jyb::connection_auth_flag(); }, 1},
        {"link answer to the login machine", [] { server_command_ack(1005, 0, nullptr); },
         [] { return jyb::connection_auth_flag(); }, 2},
        {"failed login answer to the login machine", [] { server_command_ack(1003, 7, nullptr); },
         [] { return jyb::connection_auth_flag(); }, 0},
        {"heartbeat period, kept as 16 bits", [] { set_heartBeat(65536 + 45); },
         [] { return jyb::service_active_heartbeat(); }, 45},
        {"login interval", [] { set_authInterval(5000); }, [] { return jyb::connection_auth_interval(); }, 5000},
        {"upgrade notification code", [] { set_ota_notify_code(2025); }, [] { return OPP_OTA_Get_notifyCode(); },
         2025},
    };
    for (const auto &c : cases) {
        c.act();
        EXPECT_EQ(c.owner(), c.want) << c.what;
    }

    // A heartbeat answer clears the service's count of unanswered heartbeats.
    ASSERT_EQ(OPP_DSCtrl_Config(), 0);
    ASSERT_EQ(OPP_ServiceActive_Normal(), 0);  // start reports, then the one-second tick
    // Runs simulated seconds until a heartbeat is waiting for its answer. The limit of 100 turns a
    // service that sends none into a failed check below instead of an endless loop.
    for (int s = 0; s < 100 && jyb::service_active_unanswered() == 0; ++s) {
        jyb_host_clock_advance(1000);
        ASSERT_EQ(OPP_ServiceActive_Normal(), 0);
    }
    // Without a heartbeat outstanding, the zero expected after the answer would prove nothing.
    ASSERT_GT(jyb::service_active_unanswered(), 0);
    server_command_ack(1001, 0, nullptr);
    EXPECT_EQ(jyb::service_active_unanswered(), 0);
}

// The module list comes from the module-upgrade registry.
TEST_F(Session, ModulesComeFromTheRegistry) {
    // Before a registration the count is 0 and index 0 is already out of range, which gives null
    // instead of an empty name.
    EXPECT_EQ(get_mods_number(), 0);
    EXPECT_EQ(get_mod_name(0), nullptr);
    // Registration takes an image handler; this one does nothing, as the test only reads names and
    // versions.
    auto no_image = [](unsigned char *, int, int, int) {};
    ASSERT_EQ(OPP_MOD_OTA_Config("zb", "1.4", no_image), 0);
    ASSERT_EQ(OPP_MOD_OTA_Config("mcu", "2.0.1", no_image), 0);
    EXPECT_EQ(get_mods_number(), 2);
    EXPECT_STREQ(get_mod_name(1), "mcu");
    // The valid indexes are 0 and 1, in order of registration, so an index equal to the count is
    // the first one refused.
    EXPECT_EQ(get_mod_name(2), nullptr);
    EXPECT_STREQ(get_mod_version(1), "2.0.1");
    EXPECT_STREQ(get_mod_version_by_name("mcu"), "2.0.1");
    EXPECT_EQ(get_mod_version_by_name("wifi"), nullptr);
}

// The level is matched by its leading text and with case: WARNING counts as WARN and DEBUGGING as
// DEBUG, but warn and the incomplete WAR do not match. Text without a match, empty text and null
// set level 0 instead of keeping the old level.
TEST_F(Session, LogSettings) {
    const struct {
        const char *text;
        int level;
    } levels[] = {{"ERROR", 4}, {"WARN", 3}, {"WARNING", 3}, {"INFO", 2}, {"DEBUG", 1}, {"DEBUGGING", 1},
                  {"verbose", 0}, {"warn", 0}, {"WAR", 0},   {"", 0},    {nullptr, 0}};
    for (const auto &l : levels) {
        // Starts each row from 2, so that a row expecting 0 fails if set_log_level() leaves the
        // level alone.
        DB_Set_logLevel(2);
        set_log_level(l.text);
        EXPECT_EQ(get_log_level(), l.level) << (l.text ? l.text : "(null)");
    }
    set_log_switch('Y');
    EXPECT_EQ(get_log_switch(), 1);
    // The switch is on at this point, so the lower-case letter has to turn it off and not merely
    // be ignored.
    set_log_switch('y');
    EXPECT_EQ(get_log_switch(), 0);
    set_log_type(0x1A5);  // the low 8 bits
    EXPECT_EQ(get_log_type(), 0xA5);
}

// ---- secrets -------------------------------------------------------------------------

struct SecretApi {
    // Must be the setter's exact function name, because the out-of-memory test looks for it in the
    // logged line.
    const char *name;
    int (*set)(const char *, int);
    const char *(*get)();
    jyb::Secret which;
};
// Both secrets follow the same rules, so the tests below loop over this table.
const SecretApi kSecrets[] = {{"set_token", set_token, get_token, jyb::Secret::token},
                              {"set_sessionKey", set_sessionKey, get_sessionKey, jyb::Secret::session_key}};

TEST_F(Session, SecretsAreOwnedCopiesOfTheGivenLength) {
    for (const SecretApi &s : kSecrets) {
        EXPECT_EQ(s.get(), nullptr) << s.name;
        char frame[] = "abcdef\",\"next\":1";  // a value inside a frame, not terminated after it
        // The length alone decides where the value ends: 3 of the frame's characters give "abc",
        // although more text follows directly.
        ASSERT_EQ(s.set(frame, 3), 0) << s.name;
        EXPECT_EQ(jyb::last_error(), 0);
        memset(frame, 'x', 3);  // the session keeps its own copy
        EXPECT_STREQ(s.get(), "abc") << s.name;

        // Bad input keeps the old value.
        EXPECT_EQ(s.set(nullptr, 3), -1) << s.name;
        EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
        EXPECT_EQ(s.set("zz", 0), -1) << s.name;
        EXPECT_EQ(s.set("zz", -4), -1) << s.name;
        EXPECT_STREQ(s.get(), "abc") << s.name;
    }
}

// Replacing must neither leak nor pile up copies. The value is set five times so that a leak of
// even one block per call shows in the block count.
TEST_F(Session, ReplacingASecretFreesTheOldCopy) {
    for (const SecretApi &s : kSecrets) {
        ASSERT_EQ(s.set("first-value", 11), 0);
        const jyb_heap_stats_t one = jyb_host_heap_stats();
        for (int i = 0; i < 5; ++i) ASSERT_EQ(s.set("second-value-longer", 19), 0);
        const jyb_heap_stats_t after = jyb_host_heap_stats();
        EXPECT_EQ(after.blocks_in_use, one.blocks_in_use) << s.name;
        // Each copy carries a NUL: 11 + 1 bytes become 19 + 1, a difference of 8. A larger figure
        // would mean that an old copy is still held.
        EXPECT_EQ(after.bytes_in_use, one.bytes_in_use + 8) << s.name;
        EXPECT_STREQ(s.get(), "second-value-longer");
    }
}

TEST_F(Session, SecretWithoutMemoryLeavesTheFieldEmpty) {
    for (const SecretApi &s : kSecrets) {
        ASSERT_EQ(s.set("old-value", 9), 0);
        const jyb_heap_stats_t before = jyb_host_heap_stats();
        // Lets the very next allocation fail, once. It is armed after the old value is stored, so
        // the failure hits the new copy.
        jyb_host_heap_fail_nth(1, 1);
        jyb_host::console_capture_begin();
        EXPECT_EQ(s.set("new-value", 9), -1) << s.name;
        const std::string log = jyb_host::console_capture_end();
        EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
        // The old value is not kept: after a failed replacement the getter returns null, so a
        // caller has to set the secret again.
        EXPECT_EQ(s.get(), nullptr) << s.name;
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, before.blocks_in_use - 1) << "the old copy is freed";
        EXPECT_NE(log.find("[malloc] Error at line "), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(" in func ") + s.name + "!!!\r\n"), std::string::npos) << log;
    }
}

TEST_F(Session, CopySecretOut) {
    char buf[8];
    // Filled with a visible character, so that the NUL expected at the front must have been
    // written by the call.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(jyb::copy_secret(jyb::Secret::token, buf), -1) << "none held";
    EXPECT_EQ(buf[0], '\0');
    ASSERT_EQ(set_token("1234567", 7), 0);
    // Seven characters and the NUL fill the eight bytes exactly. With eight characters the call
    // fails and leaves an empty string, not a shortened secret.
    EXPECT_EQ(jyb::copy_secret(jyb::Secret::token, buf), 7) << "exactly fits with its NUL";
    EXPECT_STREQ(buf, "1234567");
    ASSERT_EQ(set_token("12345678", 8), 0);
    EXPECT_EQ(jyb::copy_secret(jyb::Secret::token, buf), -1) << "one too long";
    EXPECT_EQ(buf[0], '\0');
    // A token is held at this point but no session key, so this also shows that one secret is not
    // handed out for the other.
    EXPECT_EQ(jyb::copy_secret(jyb::Secret::session_key, buf), -1);
    // An empty span has no room even for the NUL, so the call can only report failure.
    EXPECT_EQ(jyb::copy_secret(jyb::Secret::token, std::span<char>()), -1);
}

// ---- sequences -----------------------------------------------------------------------

TEST_F(Session, LocalAndSpareSequencesAreSixteenBits) {
    // Values wrap modulo 65536: 70000 is kept as 4464, and -1 reads back as 65535, not as a
    // negative number.
    set_local_sequence(70000);
    EXPECT_EQ(get_local_sequence(), 70000 - 65536);
    set_local_sequence(-1);
    EXPECT_EQ(get_local_sequence(), 65535);
    set_sequence(65537);
    EXPECT_EQ(get_sequence(), 1);
    // The spare sequence has its own storage; setting it to 1 must not disturb the local one.
    EXPECT_EQ(get_local_sequence(), 65535);
}

// Requests waiting for an answer sit in a table of four slots. An entry stores the code of the
// expected answer, the request code plus one, so 2006 is kept as 2007. A fifth request is refused
// with a message and does not push out an older one.
TEST_F(Session, ExpectedAnswersHoldFourRequests) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(set_local_expt_seq(2006, 10 + i), 0);
    jyb_host::console_capture_begin();
    EXPECT_EQ(set_local_expt_seq(2000, 20), -1);
    EXPECT_EQ(jyb_host::console_capture_end(), "set_local_expt_seq failed!\r\n");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(profile_utils_params.local_seq_q[i].code, 2007);

    // One answer frees one entry, which the next request takes.
    EXPECT_EQ(check_local_expt_seq(2007, 12), 1);
    EXPECT_EQ(set_local_expt_seq(2000, 20), 0);
    EXPECT_EQ(profile_utils_params.local_seq_q[0].code, 2001);
}

TEST_F(Session, AnAnswerReleasesTheOldestWaitingRequestNotNewerThanIt) {
    ASSERT_EQ(set_local_expt_seq(2006, 9), 0);
    EXPECT_EQ(check_local_expt_seq(2007, 8), 0) << "an answer older than the request";
    EXPECT_EQ(check_local_expt_seq(2006, 9), 0) << "the request code is not the answer code";
    EXPECT_EQ(check_local_expt_seq(2007, 9), 1);
    EXPECT_EQ(check_local_expt_seq(2007, 9), 0) << "consumed";

    ASSERT_EQ(set_local_expt_seq(1000, 5), 0);   // slot 0
    ASSERT_EQ(set_local_expt_seq(2006, 30), 0);  // slot 1
    ASSERT_EQ(set_local_expt_seq(2006, 20), 0);  // slot 2
    jyb_host::console_capture_begin();
    // Slot 0 has another code and slot 1 has sequence 30, above 25, so slot 2 with sequence 20 is
    // the one released.
    EXPECT_EQ(check_local_expt_seq(2007, 25), 1);
    // Every waiting entry up to the released one is listed.
    EXPECT_EQ(jyb_host::console_capture_end(),
              "local expt code: 1001, seq: 5\r\nlocal expt code: 2007, seq: 30\r\nlocal expt code: 2007, seq: 20\r\n");
    EXPECT_EQ(profile_utils_params.local_seq_q[2].code, 0);
    EXPECT_EQ(profile_utils_params.local_seq_q[1].code, 2007) << "the newer request still waits";
    // A released slot has code 0, so a lookup for code 0 must not take it for a waiting request.
    EXPECT_EQ(check_local_expt_seq(0, 100), 0) << "a free entry is no match";
}

// Open server requests are kept in four slots, with bit n of remote_seq_flag set while slot n is
// in use. A code has at most one slot, and recording it again replaces its sequence, as 6 replaces
// 5 here. Reading a code that is not recorded gives -1.
TEST_F(Session, OpenServerRequests) {
    set_remote_sequence(5, 2003);
    set_remote_sequence(6, 2003);
    EXPECT_EQ(profile_utils_params.remote_seq_flag, 0x01) << "one entry per code";
    EXPECT_EQ(get_remote_sequence(2003), 6);
    EXPECT_EQ(get_remote_sequence(2005), -1);

    set_remote_sequence(7, 2005);
    set_remote_sequence(8, 4003);
    set_remote_sequence(9, 2025);
    set_remote_sequence(10, 4009);  // all four slots hold other codes
    // With the table full a new code is dropped without a return value to tell; the caller only
    // notices when it reads the sequence back.
    EXPECT_EQ(get_remote_sequence(4009), -1);
    EXPECT_EQ(profile_utils_params.remote_seq_flag, 0x0F);

    clr_remote_sequence(2005);
    // 2005 was in slot 1, so bit 1 goes: 0x0F becomes 0x0D. The other entries stay in their slots
    // and are not moved up.
    EXPECT_EQ(profile_utils_params.remote_seq_flag, 0x0D);
    EXPECT_EQ(get_remote_sequence(2005), -1);
    EXPECT_EQ(get_remote_sequence(2025), 9) << "others unchanged";
    set_remote_sequence(11, 4009);  // the lowest free slot
    EXPECT_EQ(profile_utils_params.remote_seq[1].code, 4009);
    EXPECT_EQ(get_remote_sequence(4009), 11);
    clr_remote_sequence(9999);  // not recorded: nothing changes
    EXPECT_EQ(profile_utils_params.remote_seq_flag, 0x0F);
}

// The forced variant acts only while all four slots are in use. With fewer in use it changes
// nothing, even for a code that is recorded; clr_remote_sequence() is the call for that.
TEST_F(Session, ForcedClearOnlyWhenTheTableIsFull) {
    set_remote_sequence(1, 2003);
    set_remote_sequence(2, 2005);
    clr_remote_sequence_force(2003);
    EXPECT_EQ(get_remote_sequence(2003), 1) << "two in use: nothing changes";

    set_remote_sequence(3, 4003);
    set_remote_sequence(4, 2025);
    clr_remote_sequence_force(9999);
    EXPECT_EQ(profile_utils_params.remote_seq_flag, 0x0F) << "full, no match";
    clr_remote_sequence_force(4003);
    // 4003 is in slot 2, so 0x0F loses bit 2 and becomes 0x0B.
    EXPECT_EQ(profile_utils_params.remote_seq_flag, 0x0B);
    EXPECT_EQ(get_remote_sequence(4003), -1);

    // 2025 sits in slot 3, behind slot 2 that was just freed, so the walk ends before reaching it
    // and the entry survives.
    clr_remote_sequence_force(2025);
    EXPECT_EQ(get_remote_sequence(2025), 4) << "the walk stops at the free slot";
}

// ---- clock ---------------------------------------------------------------------------

TEST_F(Session, ClockAdvancesByWholeSecondsSinceItLastMoved) {
    // The tick is fixed before set_timestamp(), which records it as the reference that later
    // increases are measured from.
    jyb_host_clock_set_tick(5000);
    jyb_host::console_capture_begin();
    set_timestamp(1700000000u);
    EXPECT_EQ(jyb_host::console_capture_end(), "[SET] Get Tick: 5000\r\n");
    EXPECT_EQ(profile_utils_params.timestamp_tick, 5000u);

    // Each call moves the reference tick to the current one, so parts of a second are not carried
    // over: 900 ms and then 1000 ms gain nothing, though together they are 1900 ms. More than 1000
    // ms must have passed for a gain, so 1000 gives 0, 1001 gives 1 and 59999 gives 59.
    const struct {
        uint32_t advance_ms;
        uint32_t gained;
    } steps[] = {{2500, 2}, {900, 0}, {1000, 0}, {0, 0}, {1001, 1}, {59999, 59}};
    uint32_t want = 1700000000u;
    for (const auto &s : steps) {
        jyb_host_clock_advance(s.advance_ms);
        jyb_host::console_capture_begin();
        timestamp_increase();
        const std::string log = jyb_host::console_capture_end();
        // The expected time is summed up over the steps, so a wrong gain in one step also shows in
        // those after it.
        want += s.gained;
        EXPECT_EQ(get_timestamp(), want) << "after " << s.advance_ms << " ms";
        EXPECT_EQ(log, "[INC] Get Tick: " + std::to_string(profile_utils_params.timestamp_tick) + "\r\n");
    }
}

// The elapsed time has to come from unsigned 32-bit subtraction: 0x600 - 0xFFFFFC00 wraps to 0xA00
// = 2560 ms, which is 2 seconds. Comparing the two ticks directly would make the clock look as if
// it had gone backwards.
TEST_F(Session, ClockAcrossTheTickWrap) {
    jyb_host_clock_set_tick(0xFFFFFC00u);  // 1024 ms before the wrap
    set_timestamp(100);
    jyb_host_clock_set_tick(0x00000600u);  // 2560 ms later
    timestamp_increase();
    EXPECT_EQ(get_timestamp(), 102u);
    EXPECT_EQ(profile_utils_params.timestamp_tick, 0x600u);
}

// ---- server addresses ------------------------------------------------------------------

struct Link {
    std::string host;
    int port;
    int type;
};
// Reads the link server's three settings together, so that a test can compare them as one state.
// The host is copied into a string and stays valid if the database changes afterwards.
Link link_now() { return {DB_Get_LinkHost(), DB_Get_LinkPort(), DB_Get_ServerSockType()}; }

// The address is host, colon, port, and it ends at the closing quote when it is passed as a
// pointer into a frame. The type decides the destination: TCP and UDP set the link server and its
// socket type, while LOGIN sets the login server only.
TEST_F(Session, ServerAddressesGoToTheDatabase) {
    const struct {
        const char *text;
        svr_type_e type;
        Link want;
    } cases[] = {
        {"127.0.0.5:8883", SVR_TYPE_TCP, {"127.0.0.5", 8883, SERVER_SOCK_TYPE_TCP}},
        {"127.0.0.5:8883\",\"udpHost\":\"x\"}", SVR_TYPE_TCP, {"127.0.0.5", 8883, SERVER_SOCK_TYPE_TCP}},
        {"127.0.0.1:65535", SVR_TYPE_UDP, {"127.0.0.1", 65535, SERVER_SOCK_TYPE_UDP}},
        {"abcdefghijklmno:1", SVR_TYPE_TCP, {"abcdefghijklmno", 1, SERVER_SOCK_TYPE_TCP}},  // 15
    };
    for (const auto &c : cases) {
        jyb_host::console_capture_begin();
        EXPECT_EQ(set_svr_info(c.text, c.type), 0) << c.text;
        const std::string log = jyb_host::console_capture_end();
        EXPECT_EQ(jyb::last_error(), 0);
        const Link got = link_now();
        EXPECT_EQ(got.host, c.want.host) << c.text;
        EXPECT_EQ(got.port, c.want.port) << c.text;
        EXPECT_EQ(got.type, c.want.type) << c.text;
        EXPECT_EQ(log, "\r\n[set_svr_info]tcp/udp link_ip" + c.want.host + ",port=" + std::to_string(c.want.port) +
                           "\r\n");
    }

    const std::string host32(32, 'h');
    const std::string text = host32 + ":9017";
    ASSERT_EQ(set_svr_info(text.c_str(), SVR_TYPE_LOGIN), 0);
    EXPECT_EQ(std::string(DB_Get_LoginHost()), host32) << "the longest login host, whole";
    EXPECT_EQ(DB_Get_LoginPort(), 9017);
    // A shorter host after the 32-character one must leave nothing of the longer text behind.
    ASSERT_EQ(set_svr_info("login.local:1", SVR_TYPE_LOGIN), 0);
    EXPECT_STREQ(DB_Get_LoginHost(), "login.local");
    // This is the host from the last table row, so the two login addresses set since then did not
    // reach the link settings.
    EXPECT_EQ(link_now().host, "abcdefghijklmno") << "the link server is untouched";
}

// A refused address must change nothing, not even the half that was valid. Both servers get known
// values first, and the host and port of each are compared after every row, so a host stored
// before its port was found bad would be noticed.
TEST_F(Session, MalformedServerAddressesAreRefusedWhole) {
    ASSERT_EQ(set_svr_info("127.1.1.1:7000", SVR_TYPE_UDP), 0);
    ASSERT_EQ(set_svr_info("login.local:9017", SVR_TYPE_LOGIN), 0);
    const std::string host33(33, 'h');
    const std::string host16(16, 'h');
    // The limits sit on either side of the accepted cases: ports 0 and 65536 fail where 1 and
    // 65535 pass, a link host may have 15 characters but not 16, and a login host 32 but not 33.
    const struct {
        std::string text;
        svr_type_e type;
    } cases[] = {
        {"127.0.0.5", SVR_TYPE_TCP},                           // no colon
        {"127.0.0.5\",\"x\":\"y:80\"", SVR_TYPE_TCP},          // no colon in the value, one later in the frame
        {std::string(40, 'a') + ":80", SVR_TYPE_TCP},         // colon beyond any host's reach
        {host33 + ":80", SVR_TYPE_LOGIN},                     // one more than the login host holds
        {host16 + ":80", SVR_TYPE_TCP},                       // one more than the link host holds
        {"abc:80", SVR_TYPE_TCP},                             // shorter than any host the database takes
        {"abc:80", SVR_TYPE_LOGIN},
        {":80", SVR_TYPE_TCP},
        {"127.0.0.5:", SVR_TYPE_TCP},
        {"127.0.0.5:\"", SVR_TYPE_TCP},
        {"127.0.0.5:0", SVR_TYPE_TCP},
        {"127.0.0.5:65536", SVR_TYPE_TCP},
        {"127.0.0.5:123456", SVR_TYPE_TCP},
        {"127.0.0.5:x80", SVR_TYPE_LOGIN},
    };
    for (const auto &c : cases) {
        jyb_host::console_capture_begin();
        EXPECT_EQ(set_svr_info(c.text.c_str(), c.type), -1) << c.text;
        const std::string log = jyb_host::console_capture_end();
        EXPECT_EQ(jyb::last_error(), JYB_EINVAL) << c.text;
        EXPECT_NE(log.find("[set_svr_info] Invalid server address!\r\n"), std::string::npos) << c.text;
        const Link got = link_now();
        EXPECT_EQ(got.host, "127.1.1.1") << c.text;
        EXPECT_EQ(got.port, 7000) << c.text;
        EXPECT_EQ(got.type, SERVER_SOCK_TYPE_UDP) << c.text;
        EXPECT_STREQ(DB_Get_LoginHost(), "login.local") << c.text;
        EXPECT_EQ(DB_Get_LoginPort(), 9017) << c.text;
    }
    EXPECT_EQ(set_svr_info(nullptr, SVR_TYPE_TCP), -1);
}

// ---- data member encryption ----------------------------------------------------------

std::string openssl_quoted_b64(const std::string &plain, const std::string &key, const std::string &iv) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // CBC padding adds between 1 and 16 bytes, so the result is at most 16 bytes longer than the
    // text.
    std::vector<unsigned char> cipher(plain.size() + 16);
    int n1 = 0, n2 = 0;
    // The steps are chained so that a failure skips the rest, and the context is still freed below
    // before the result is looked at.
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t *>(key.data()),
                                       reinterpret_cast<const uint8_t *>(iv.data())) == 1 &&
                    EVP_EncryptUpdate(ctx, cipher.data(), &n1, reinterpret_cast<const uint8_t *>(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, cipher.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "openssl failed";
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 16 cipher bytes give 4 * 6 + 1 = 25. The resize afterwards removes the NUL.
    std::string b64(4 * ((n1 + n2 + 2) / 3) + 1, '\0');
    const int m = EVP_EncodeBlock(reinterpret_cast<uint8_t *>(b64.data()), cipher.data(), n1 + n2);
    b64.resize(static_cast<size_t>(m));
    // The session's encoder delivers a JSON string, so the reference carries the quotes too.
    return "\"" + b64 + "\"";
}

std::string openssl_decrypt_b64(const std::string &quoted, const std::string &key, const std::string &iv) {
    const std::string b64 = quoted.substr(1, quoted.size() - 2);
    std::vector<unsigned char> raw(b64.size());
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const uint8_t *>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return "bad base64";
    // EVP_DecodeBlock counts padding as decoded zero bytes. For 24 characters ending in two equals
    // signs it returns 18, and taking off 2 leaves the 16 cipher bytes.
    n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> plain(static_cast<size_t>(n) + 16);
    int p1 = 0, p2 = 0;
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t *>(key.data()),
                                       reinterpret_cast<const uint8_t *>(iv.data())) == 1 &&
                    EVP_DecryptUpdate(ctx, plain.data(), &p1, raw.data(), n) == 1 &&
                    EVP_DecryptFinal_ex(ctx, plain.data() + p1, &p2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // A failure comes back as text, so the caller's comparison fails and shows the cause.
    return ok ? std::string(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(p1 + p2)) : "decrypt failed";
}

std::string plain_of(size_t len) {
    std::string s = "{\"sequence\":7,\"deviceId\":\"d\",\"time\":1700000000,\"statusSerials\":[1,2,3]}";
    while (s.size() < len) s += s;
    // The pattern is doubled until it is long enough and then cut, so the text is the same on each
    // run but need not be complete JSON.
    return s.substr(0, len);
}

// Runs the session's encoder over `plain` in a buffer with room for the result.
int encode(std::string &text, bool login) {
    // The encoder works in place and its output is longer than its input: 1000 bytes are padded to
    // 1008, become 1344 base64 characters and get two quotes, 1346 in a buffer of 2064. The 0xEE
    // filling means that no NUL happens to follow the text.
    std::vector<uint8_t> buf(text.size() * 2 + 64, 0xEE);
    memcpy(buf.data(), text.data(), text.size());
    unsigned len = static_cast<unsigned>(text.size());
    const int r = obj_data_encode(buf.data(), &len, login ? 1 : 0);
    // Copied back on failure as well, so that callers can check that the buffer was left as it
    // was.
    text.assign(reinterpret_cast<char *>(buf.data()), len);
    return r;
}

int decode(std::string &text, bool login) {
    // Exactly as large as the input, since the plain text is always shorter than its base64 form.
    std::vector<uint8_t> buf(text.begin(), text.end());
    unsigned len = static_cast<unsigned>(text.size());
    const int r = obj_data_decode(buf.data(), &len, login ? 1 : 0);
    text.assign(reinterpret_cast<char *>(buf.data()), len);
    return r;
}

// One of the two key sources, with the login flag that selects it and the key and IV expected from
// it.
struct KeyCase {
    const char *name;
    bool login;
    std::string key, iv;
};

// Puts both key sources in place before each test, so that a test can remove or shorten one to
// provoke a refusal.
class SessionCipher : public Session {
protected:
    void SetUp() override {
        Session::SetUp();
        ASSERT_EQ(DB_Set_PINCode(u8(kPin), 32), 0);
        // Longer than needed on purpose: agreement with OpenSSL under kKey16 then proves that only
        // the first 16 characters count.
        const std::string longer = kKey16 + "-only-16-used";
        ASSERT_EQ(set_sessionKey(longer.c_str(), static_cast<int>(longer.size())), 0);
    }
    // The PIN is split, its first 16 characters being the key and the rest the IV. The session
    // key's first 16 characters serve as both.
    const std::vector<KeyCase> keys_ = {
        {"login (PIN)", true, std::string(kPin, 16), std::string(kPin + 16, 16)},
        {"session key", false, kKey16, kKey16},
    };
};

TEST_F(SessionCipher, EncodeAgreesWithOpenSSL) {
    for (const KeyCase &k : keys_) {
        // The lengths surround the 16-byte block: 15 is padded to 16, while 16 already needs a
        // whole extra block and becomes 32, as does 17.
        for (size_t len : {1, 15, 16, 17, 100, 1000}) {
            const std::string plain = plain_of(len);
            std::string text = plain;
            ASSERT_EQ(encode(text, k.login), 0) << k.name << ", " << len;
            EXPECT_EQ(jyb::last_error(), 0);
            EXPECT_EQ(text, openssl_quoted_b64(plain, k.key, k.iv)) << k.name << ", " << len;
            // Decrypting with the second helper also checks the reference itself, so an error
            // shared by the encoder and the first helper would not pass.
            EXPECT_EQ(openssl_decrypt_b64(text, k.key, k.iv), plain) << k.name << ", " << len;
        }
    }
}

TEST_F(SessionCipher, DecodeAgreesWithOpenSSL) {
    for (const KeyCase &k : keys_) {
        for (size_t len : {1, 16, 31, 500}) {
            const std::string plain = plain_of(len);
            const std::string quoted = openssl_quoted_b64(plain, k.key, k.iv);
            std::string text = quoted.substr(1, quoted.size() - 2);  // received without its quotes
            jyb_host::console_capture_begin();
            ASSERT_EQ(decode(text, k.login), 0) << k.name << ", " << len;
            const std::string log = jyb_host::console_capture_end();
            EXPECT_EQ(text, plain) << k.name << ", " << len;
            // The heap line is expected for a session-key message and must be missing for a login
            // message, hence the comparison with the negated flag.
            EXPECT_EQ(log.find("[init_thread]Available heap") != std::string::npos, !k.login) << log;
        }
    }
}

TEST_F(SessionCipher, TextThatDoesNotDecryptIsReportedAndLeftAsItWas) {
    const std::string quoted = openssl_quoted_b64(plain_of(40), "another key 16ch", "another key 16ch");
    const std::string wrong_key = quoted.substr(1, quoted.size() - 2);
    // Three different ways to fail: valid base64 made under another key, a length that is not a
    // multiple of four, and characters outside the alphabet. With the wrong key only the padding
    // gives the error away; the inputs are fixed, so the outcome is the same on each run.
    for (const std::string &bad : {wrong_key, std::string("abc"), std::string("%%%%%%%%")}) {
        std::string text = bad;
        EXPECT_EQ(decode(text, false), -1) << bad;
        EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
        EXPECT_EQ(text, bad);
    }
}

// Null data, a null length and a length of zero are each refused in both directions, and a valid
// length that was passed in is not changed.
TEST_F(SessionCipher, MissingInputIsRefused) {
    uint8_t buf[64] = "{}";
    unsigned len = 2, zero = 0;
    for (auto fn : {obj_data_encode, obj_data_decode}) {
        EXPECT_EQ(fn(nullptr, &len, 0), -1);
        EXPECT_EQ(fn(buf, nullptr, 0), -1);
        EXPECT_EQ(fn(buf, &zero, 0), -1);
        EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
    }
    EXPECT_EQ(len, 2u);
}

// A key text too short to give 16 key and 16 IV bytes is refused instead of
// being read past its end.
TEST_F(SessionCipher, ShortOrMissingKeysAreRefused) {
    const std::string plain = "{\"a\":1}";
    // Tries both directions with the key source chosen by login. The text must come back
    // unchanged, so that a caller can tell it was neither encrypted nor partly overwritten.
    auto refused = [&](bool login, const char *what) {
        std::string text = plain;
        EXPECT_EQ(encode(text, login), -1) << what;
        EXPECT_EQ(jyb::last_error(), JYB_EVALUE) << what;
        EXPECT_EQ(text, plain) << what;
        std::string b64 = "AAAAAAAAAAAAAAAAAAAAAA==";
        EXPECT_EQ(decode(b64, login), -1) << what;
        EXPECT_EQ(b64, "AAAAAAAAAAAAAAAAAAAAAA==") << what;
    };
    ASSERT_EQ(set_sessionKey(kSessionKey, 15), 0);
    refused(false, "15-character session key");
    char with_nul[16];
    memcpy(with_nul, kKey16.data(), 16);
    // Sixteen bytes are handed over, but as a string the key ends after 8, so the given length
    // alone must not be enough to accept it.
    with_nul[8] = '\0';
    ASSERT_EQ(set_sessionKey(with_nul, 16), 0);
    refused(false, "session key with a NUL inside its first 16");
    // Drops the session key, which is the state before a login.
    jyb::session_reset();
    refused(false, "no session key (not logged in)");
    memset(DB_Get_Handle()->romdata.pinCope, 0, sizeof DB_Get_Handle()->romdata.pinCope);
    refused(true, "no PIN code");
    // The field was zeroed just above, so its last byte stays NUL and the PIN is one character
    // short.
    memcpy(DB_Get_Handle()->romdata.pinCope, kPin, 31);
    refused(true, "31-character PIN code");
}

// Runs fn with the nth allocation from now failing and the console captured.
int with_nth_alloc_failing(unsigned nth, const std::function<int()> &fn, std::string *log = nullptr) {
    // Only the nth allocation fails; those before and after it succeed.
    jyb_host_heap_fail_nth(nth, 1);
    jyb_host::console_capture_begin();
    const int r = fn();
    const std::string out = jyb_host::console_capture_end();
    // Disarmed here because fn may have made fewer than n allocations, and the failure would
    // otherwise strike one made by the test itself. The log is copied only after this.
    jyb_host_heap_fail_nth(0, 0);
    if (log != nullptr) *log = out;
    return r;
}

// Without memory the plain text must not go out in place of the ciphertext.
TEST_F(SessionCipher, AllocationFailuresChangeNothing) {
    const std::string plain = plain_of(100);
    for (const KeyCase &k : keys_) {
        const std::string quoted = openssl_quoted_b64(plain, k.key, k.iv);
        const std::string b64 = quoted.substr(1, quoted.size() - 2);
        // Walks the failure through the allocations one at a time. The test does not fix how many
        // there are: if the nth is never reached, the call succeeds and has to give the correct
        // result.
        for (unsigned nth = 1; nth <= 4; ++nth) {
            std::string text = plain;
            const uint64_t failures = jyb_host_heap_stats().failures;
            if (with_nth_alloc_failing(nth, [&] { return encode(text, k.login); }) == 0) {
                EXPECT_EQ(text, quoted) << k.name << " nth " << nth;
            } else {
                // Confirms that the refusal came with an injected failure and was not caused by
                // something else.
                EXPECT_GT(jyb_host_heap_stats().failures, failures);
                EXPECT_EQ(text, plain) << k.name << " nth " << nth;
                EXPECT_NE(jyb::last_error(), 0);
            }
            text = b64;
            const int r = with_nth_alloc_failing(nth, [&] { return decode(text, k.login); });
            // Two outcomes are allowed, the full plain text or the untouched input; a partly
            // decoded buffer matches neither.
            EXPECT_EQ(text, r == 0 ? plain : b64) << k.name << " nth " << nth;
        }
    }
    // The work buffer is the first allocation of an encoding.
    std::string text = plain, log;
    // The table above accepts success as well, so this pins down one certain failure together with
    // its error number and message.
    EXPECT_EQ(with_nth_alloc_failing(1, [&] { return encode(text, false); }, &log), -1);
    EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
    EXPECT_NE(log.find("in func obj_data_encode!!!\r\n"), std::string::npos) << log;
}

// ---- secrets never reach the console ----------------------------------------------------

TEST_F(Session, SecretsNeverReachTheConsole) {
    // Takes the secrets through normal use, refused input, failed allocations, a wrong key and a
    // reset, all under one capture, and then searches the output for them. Extend it when a new
    // path handles a secret.
    const std::string token = "T0k3n-9f8e7d6c5b4a";
    const std::string key = kKey16 + "tail-of-key";
    jyb_host::console_capture_begin();
    ASSERT_EQ(DB_Set_PINCode(u8(kPin), 32), 0);
    EXPECT_EQ(set_token(token.c_str(), static_cast<int>(token.size())), 0);
    EXPECT_EQ(set_sessionKey(key.c_str(), static_cast<int>(key.size())), 0);
    set_token(nullptr, 5);
    set_sessionKey(key.c_str(), 0);
    for (const SecretApi &s : kSecrets) {  // allocation failure, then the value back
        jyb_host_heap_fail_nth(1, 1);
        EXPECT_EQ(s.set(key.c_str(), 16), -1);
        jyb_host_heap_fail_nth(0, 0);
    }
    // The failed allocations above left both fields empty, so the values are set again for the
    // cipher calls that follow.
    EXPECT_EQ(set_token(token.c_str(), static_cast<int>(token.size())), 0);
    EXPECT_EQ(set_sessionKey(key.c_str(), static_cast<int>(key.size())), 0);
    char out[64];
    jyb::copy_secret(jyb::Secret::token, out);
    jyb::copy_secret(jyb::Secret::session_key, out);
    (void)get_token();
    (void)get_sessionKey();
    (void)get_devPINcode();
    for (bool login : {true, false}) {
        std::string text = "{\"token\":\"" + token + "\"}";
        EXPECT_EQ(encode(text, login), 0);
        std::string b64 = text.substr(1, text.size() - 2);
        EXPECT_EQ(decode(b64, login), 0);
        std::string wrong = text.substr(1, text.size() - 2);
        // The other key source is used on purpose, to reach the messages printed when a text does
        // not decrypt.
        EXPECT_EQ(decode(wrong, !login), -1);
        for (unsigned nth = 1; nth <= 3; ++nth) {
            std::string t = "{\"a\":1}";
            jyb_host_heap_fail_nth(nth, 1);
            encode(t, login);
            std::string d = b64;
            // The failure is used up or displaced by the encoding, so it is armed anew for the
            // decoding.
            jyb_host_heap_fail_nth(nth, 1);
            decode(d, login);
            jyb_host_heap_fail_nth(0, 0);
        }
    }
    ASSERT_EQ(set_sessionKey(kSessionKey, 15), 0);  // too short to use
    std::string t = "{}";
    EXPECT_EQ(encode(t, false), -1);
    set_svr_info("127.0.0.5:8883", SVR_TYPE_TCP);
    jyb::session_reset();
    const std::string log = jyb_host::console_capture_end();

    // An empty capture would satisfy the searches below, so this makes sure that the error
    // messages were really recorded.
    EXPECT_NE(log.find("[malloc] Error"), std::string::npos) << "the capture saw the error paths";
    // Parts are searched for as well as whole values. The first 15 characters of the session key
    // would reveal a shortened print, and the PIN's halves one that shows the key or the IV alone.
    for (const std::string &secret : {token, kKey16, std::string(kSessionKey), std::string(kPin),
                                      std::string(kPin, 16), std::string(kPin + 16, 16)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "printed: " << secret << "\n" << log;
    }
}

}  // namespace
