/*
 * Puts the database, profile and simulated radio into a known state for the packing tests, and
 * turns queued frames back into readable text. Reading back runs one way: take() copies the oldest
 * frame off ctrl_->pCommDsOut, strips header and trailer, parses the envelope, and lets the
 * envelope's code choose the key for decrypt(). Frame is filled in that order, so a frame that
 * fails a step comes back with the later texts empty.
 */
#include "pack_fixture.h"

#include <cstring>

#include "cloud/session.h"
#include "cloud_cipher.h"
#include "hal/wifi.h"
#include "host/wifi_ctl.h"
#include "profile/profile.h"
#include "storage/db.h"
#include "ds_queue.h"

namespace pack_test {

namespace {

using jyb_test::u8;

using jyb_test::profile_entry;

}  // namespace

void PackTest::prepare() {
    OPP_Profile_DeInit();
    ASSERT_EQ(DB_Set_KXUP(u8(kKxup), 16), 0);
    DB_Set_DeviceFwVer(u8("2.1.0"), 5);
    DB_Set_ProtocolVer(u8("1.0"), 3);
    DB_Set_ProfileVer(u8("7"), 1);

    jyb_host_wifi_reset();
    // The six address bytes come back in the login test as parentDevMac "0ab00cd00ef0".
    jyb_host_ap_t ap{"home", {0x0a, 0xb0, 0x0c, 0xd0, 0x0e, 0xf0}, 0, nullptr, 6, -40};
    ASSERT_EQ(jyb_host_wifi_add_ap(&ap), 0);
    ASSERT_EQ(HAL_WIFI_ConnectedRouter(const_cast<char *>("home"), const_cast<char *>("")), 0);
}

void PackTest::release() { OPP_Profile_DeInit(); }

void PackTest::load_profile() {
    Bytes area;
    for (const Bytes &e : {profile_entry(1, DP_TYPE_BOOL, 1, "power"), profile_entry(2, DP_TYPE_VALUE, 2, "temp"),
                           profile_entry(3, DP_TYPE_ENUM, 1, "mode"), Bytes(PROFILE_ENTRY_SIZE, 0xFF)})
        area.insert(area.end(), e.begin(), e.end());
    ASSERT_EQ(DB_Write_Profile(0, area.data(), static_cast<int>(area.size())), 0);
    ASSERT_EQ(OPP_Profile_Init(), 0);
}

bool PackTest::queue_empty() { return DS_Read(&ctrl_->pCommDsOut) == nullptr; }

Frame PackTest::take() {
    Frame f;
    P_DSParam p = DS_Read(&ctrl_->pCommDsOut);
    EXPECT_NE(p, nullptr) << "no frame queued";
    if (p == nullptr) return f;
    f.from = p->From;
    f.to = p->To;
    // Copied before DS_DeleteFirstPos(), because p points at the entry that call removes.
    f.raw.assign(reinterpret_cast<const char *>(p->pBuffer), p->BufferLen);
    DS_DeleteFirstPos(&ctrl_->pCommDsOut);
    EXPECT_EQ(f.raw.substr(0, 3), "QMZ");
    EXPECT_GE(f.raw.size(), 5u);
    EXPECT_EQ(f.raw.substr(f.raw.size() - 2), "\r\n");
    if (f.raw.size() < 5) return f;
    // 5 is the 3-byte header plus the 2-byte trailer: 105 raw bytes leave 100 of envelope.
    f.outer = f.raw.substr(3, f.raw.size() - 5);
    Json outer(f.outer);
    EXPECT_NE(outer.p, nullptr) << f.outer;
    if (outer.p == nullptr) return f;
    const cJSON *code = outer["code"];
    const bool login = code != nullptr && code->valuedouble == 1002;
    f.inner = decrypt(str(outer["data"]), login);
    return f;
}

std::string PackTest::decrypt(const std::string &b64, bool login) {
    // Login takes the key from the start of the PIN code and the IV from offset 16; other codes
    // use the session key for both.
    const auto *key = reinterpret_cast<const unsigned char *>(login ? kPin : kSessionKey);
    const auto *iv = reinterpret_cast<const unsigned char *>(login ? kPin + 16 : kSessionKey);
    return jyb_test::cloud_decrypt(b64, key, iv);
}

std::string str(const cJSON *item) {
    if (item == nullptr || !cJSON_IsString(item)) return "<none>";
    return item->valuestring;
}

std::vector<std::string> keys(const cJSON *obj) {
    std::vector<std::string> out;
    if (obj == nullptr) return out;
    // cJSON gives array items no name, so they are listed as "".
    for (const cJSON *c = obj->child; c != nullptr; c = c->next) out.emplace_back(c->string ? c->string : "");
    return out;
}

}  // namespace pack_test
