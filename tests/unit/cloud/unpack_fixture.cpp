/*
 * Builds encrypted server frames, passes them through the in-queue to the real receiver, and reads
 * the outcome from two places: the state of the modules that take the cloud's answers, and the
 * records in the out-queue. feed() drives one frame in; owners() turns module state into
 * comparable text, while take() and its two wrappers consume the out-queue from its head, so tests
 * must check records in the order they were queued. prepare() sets up the profile, clock and
 * module registration that the tests start from. TearDown() undoes this in a fixed order, because
 * leftover texts and buffers would upset the base class's checks.
 */
#include "unpack_fixture.h"

#include <cstring>

#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "cloud_cipher.h"
#include "connection/auth.h"
#include "profile/profile_upgrade.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service/service_active.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "profile/profile.h"
#include "storage/db.h"
#include "ds_queue.h"

namespace {
// Building a std::string from a null pointer is undefined, so a missing text becomes a visible
// word that a comparison can fail on.
std::string text(const char *p) { return p == nullptr ? "<null>" : p; }
std::string texts(const T_DownloadParams *d) {
    return text(d->p_cVersion) + " " + text(d->p_cUrl) + " " + text(d->p_cMd5);
}
}  // namespace

namespace unpack_test {

void UnpackTest::prepare() {
    ASSERT_EQ(OPP_MOD_OTA_Config("mcu", "4", [](unsigned char *, int, int, int) {}), 0);
    DB_Set_SelfProcessProfile(1);
    set_timestamp(kClock);
    using jyb_test::profile_entry;
    // Four entries are joined back to back, followed by one entry's worth of 0xFF bytes, which is
    // how erased flash reads. The area goes to flash before OPP_Profile_Init runs below.
    Bytes area;
    for (const Bytes &e : {profile_entry(1, DP_TYPE_BOOL, 1, "power"), profile_entry(2, DP_TYPE_VALUE, 2, "temp"),
                           profile_entry(3, DP_TYPE_ENUM, 1, "mode"), profile_entry(4, DP_TYPE_STRING, 8, "label"),
                           Bytes(PROFILE_ENTRY_SIZE, 0xFF)})
        area.insert(area.end(), e.begin(), e.end());
    ASSERT_EQ(DB_Write_Profile(0, area.data(), static_cast<int>(area.size())), 0);
    ASSERT_EQ(OPP_Profile_Init(), 0);
}

// Zero counters and null announcements add no line, so an empty result means that every value
// looked at here is back at its start. The order of the checks fixes the order of the lines, and
// tests comparing whole vectors depend on it.
std::vector<std::string> UnpackTest::owners() {
    std::vector<std::string> out;
    if (int v = jyb::connection_auth_flag()) out.push_back("auth_flag " + std::to_string(v));
    if (int v = jyb::connection_auth_interval()) out.push_back("auth_interval " + std::to_string(v));
    // The heartbeat rests at a default rather than at zero, so it is compared with that default.
    if (int v = jyb::service_active_heartbeat(); v != SVR_ACTIVE_HEARTBEAT_DEFAULT)
        out.push_back("heartbeat " + std::to_string(v));
    if (int v = jyb::service_active_unanswered()) out.push_back("unanswered " + std::to_string(v));
    if (int v = OPP_OTA_Get_notifyCode()) out.push_back("notify_code " + std::to_string(v));
    if (const T_DownloadParams *d = jyb::ota_announcement()) out.push_back("master_ota " + texts(d));
    for (int slot = 0; slot < MOD_OTA_SLOTS; ++slot)
        if (const T_DownloadParams *d = jyb::mod_ota_announcement(slot))
            out.push_back("module_ota " + text(d->p_cName) + " " + texts(d));
    // The three pointers start as null, so a text left unset by the call prints as "<null>"
    // instead of an indeterminate pointer being read.
    const char *v = nullptr, *u = nullptr, *m = nullptr;
    if (jyb::profile_upgrade_announcement(&v, &u, &m)) out.push_back("profile_ota " + text(v) + " " + text(u) + " " + text(m));
    return out;
}

void UnpackTest::forget_owners() {
    jyb::connection_auth_reset();
    jyb::service_active_reset();
    jyb::ota_reset();
    jyb::profile_upgrade_reset();
    jyb::mod_ota_reset();
    // Repeats the registration made in prepare(), so that a test can go on sending module notices
    // after the reset.
    ASSERT_EQ(OPP_MOD_OTA_Config("mcu", "4", [](unsigned char *, int, int, int) {}), 0);
}

void UnpackTest::heartbeats_unanswered() {
    ASSERT_EQ(OPP_ServiceActive_Normal(), 0);  // start reports, then the one-second tick
    // Advances one second per round and stops as soon as something is counted as unanswered. The
    // limit of 100 rounds turns a service that counts nothing into a failed assertion below
    // instead of an endless loop.
    for (int s = 0; s < 100 && jyb::service_active_unanswered() == 0; ++s) {
        jyb_host_clock_advance(1000);
        ASSERT_EQ(OPP_ServiceActive_Normal(), 0);
    }
    ASSERT_GT(jyb::service_active_unanswered(), 0);
    // A result of 0 means that a record was removed, so this empties the out-queue. Without it,
    // the next take() would return one of the start reports or heartbeats instead of the answer
    // under test.
    while (DS_DeleteFirstPos(&ctrl_->pCommDsOut) == 0) {
    }
}

void UnpackTest::TearDown() {
    // Checked before net_unpack_reset() below, while the buffer is still as the test left it.
    EXPECT_EQ(kv_recv_p.buffer, nullptr) << "a frame was left in the reassembly buffer";
    forget_owners();  // the announcements' texts go before the heap is counted
    jyb::net_unpack_reset();
    // The secrets a login answer stored are not printed either.
    console();
    for (const char *secret : {"newKEYnewKEY0001", "tok-new-1"})
        EXPECT_EQ(console_all_.find(secret), std::string::npos) << "secret printed: " << secret;
    // Back to the set-up's secrets, so that the heap check sees the same copies.
    set_sessionKey(kSessionKey, 16);
    set_token(kToken, static_cast<int>(std::strlen(kToken)));
    CloudSessionTest::TearDown();
}

// Only raw pointers to key and iv are passed on, without lengths, so both strings must hold a full
// 16 bytes.
std::string UnpackTest::frame_with_key(int code, const std::string &plain, const std::string &key,
                                       const std::string &iv) {
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.data());
    return "QMZ{\"code\":" + std::to_string(code) + ",\"data\":\"" + jyb_test::cloud_encrypt(plain, k, v) + "\"}\r\n";
}

std::string UnpackTest::frame(int code, const std::string &plain) {
    // The PIN code supplies two halves: characters 0 to 15 are the key and 16 to 31 the IV. Other
    // codes use the session key for both.
    if (code == 1003) return frame_with_key(code, plain, std::string(kPin, 16), std::string(kPin + 16, 16));
    return frame_with_key(code, plain, kSessionKey, kSessionKey);
}

// members is raw JSON without a leading comma, and nothing is escaped. For example, seq 7 with
// members "a":1 gives "sequence":"7" as a string, "time":1700000000 as a number, and then "a":1.
std::string UnpackTest::inner(int seq, const std::string &members, uint32_t time, const std::string &dev_id) {
    std::string out = "{\"sequence\":\"" + std::to_string(seq) + "\",\"deviceId\":\"" + dev_id +
                      "\",\"time\":" + std::to_string(time);
    if (!members.empty()) out += "," + members;
    return out + "}";
}

// Works on a writable copy, since the entry point takes a non-const buffer. The record stays at
// the head of the queue while the receiver uses it and is deleted afterwards. If nothing was
// queued, the test fails and 9999 is returned in place of a receiver result.
int UnpackTest::feed(const std::string &in) {
    Bytes copy = bytes(in);
    EXPECT_EQ(OPP_DSCtrl_DataIn(copy.data(), static_cast<int>(copy.size()), FROM_CLOUD, TO_UNKOWN), 0);
    P_DSParam rec = DS_Read(&ctrl_->pCommDsIn);
    EXPECT_NE(rec, nullptr);
    if (rec == nullptr) return 9999;
    const int r = OPP_NET_Unpack(rec);
    DS_DeleteFirstPos(&ctrl_->pCommDsIn);
    return r;
}

bool UnpackTest::out_empty() { return DS_Read(&ctrl_->pCommDsOut) == nullptr; }

Out UnpackTest::take() {
    Out o;
    P_DSParam p = DS_Read(&ctrl_->pCommDsOut);
    EXPECT_NE(p, nullptr) << "nothing queued";
    if (p == nullptr) return o;
    o.from = p->From;
    o.to = p->To;
    // The bytes are copied out before the record is deleted, so the result stays valid after the
    // queue has let go of it.
    o.bytes.assign(p->pBuffer, p->pBuffer + p->BufferLen);
    DS_DeleteFirstPos(&ctrl_->pCommDsOut);
    return o;
}

// The record is consumed even when it does not match, so a following check looks at the next one.
void UnpackTest::expect_mcu(uint16_t code, uint8_t result, const Bytes &data) {
    const Out o = take();
    EXPECT_EQ(o.from, FROM_CLOUD);
    EXPECT_EQ(o.to, TO_MCU);
    EXPECT_EQ(o.bytes, jyb_test::mcu_frame(code, result, data));
}

// On an early return *code is left untouched, so callers should initialise it.
std::string UnpackTest::take_cloud_inner(int *code) {
    const Out o = take();
    EXPECT_EQ(o.from, FROM_MODULE);
    EXPECT_EQ(o.to, TO_CLOUD);
    const std::string raw(o.bytes.begin(), o.bytes.end());
    if (raw.size() < 5 || raw.compare(0, 3, "QMZ") != 0) return "<not a frame>";
    // The 5 bytes are the three of "QMZ" and the two of the line end: "QMZ{}\r\n" has 7 bytes, and
    // substr(3, 2) yields "{}". The size check above keeps the unsigned subtraction from wrapping.
    Json outer(raw.substr(3, raw.size() - 5));
    if (outer.p == nullptr) return "<bad outer>";
    *code = static_cast<int>(cJSON_GetNumberValue(outer["code"]));
    const auto *key = reinterpret_cast<const unsigned char *>(kSessionKey);
    return jyb_test::cloud_decrypt(cJSON_GetStringValue(outer["data"]), key, key);
}

}  // namespace unpack_test
