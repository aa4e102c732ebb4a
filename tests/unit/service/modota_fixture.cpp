#include "modota_fixture.h"

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <thread>

#include "cloud_cipher.h"
#include "cloud_ref.h"
#include "jyb/errors.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "storage/db.h"

namespace modota_test {

namespace {

std::map<std::string, Received> g_received;
std::function<void()> g_hook;

void record(const char *name, unsigned char *buf, int len, int got, int total) {
    if (g_hook) g_hook();
    Received &r = g_received[name];
    if (buf == nullptr) {
        r.ends.push_back(len);
        r.first_chunk_len = -1;
        return;
    }
    if (r.first_chunk_len < 0) {
        r.first_chunk_len = len;
        r.first_matches = r.first_matches && got == len;
    }
    r.image.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
    r.received.push_back(got);
    r.totals.push_back(total);
}

void cb_mcu(unsigned char *b, int l, int g, int t) { record("mcu", b, l, g, t); }
void cb_lamp(unsigned char *b, int l, int g, int t) { record("lamp", b, l, g, t); }
void cb_fan(unsigned char *b, int l, int g, int t) { record("fan", b, l, g, t); }
void cb_pump(unsigned char *b, int l, int g, int t) { record("pump", b, l, g, t); }

}  // namespace

Received &received(const std::string &name) { return g_received[name]; }

modulesOtaCallback_t recorder(const std::string &name) {
    if (name == "mcu") return cb_mcu;
    if (name == "lamp") return cb_lamp;
    if (name == "fan") return cb_fan;
    if (name == "pump") return cb_pump;
    return nullptr;
}

void on_callback(std::function<void()> hook) { g_hook = std::move(hook); }

std::string image(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 53 + i / 331) & 0xFF);
    return s;
}

std::string md5_hex(const std::string &s) {
    unsigned char d[16];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

void ModOtaTest::prepare() {
    g_received.clear();
    g_hook = nullptr;
    OPP_OTA_Set_notifyCode(4012);
    DB_Set_modsOtaState(0);
}

void ModOtaTest::release() { g_hook = nullptr; }

void ModOtaTest::TearDown() {
    // What an unfinished upgrade still holds goes back before the heap is counted.
    jyb::mod_ota_reset();
    jyb::ota_reset();
    CloudSessionTest::TearDown();
}

void ModOtaTest::register_modules(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(OPP_MOD_OTA_Config(kNames[i], "1.0", recorder(kNames[i])), 0);
}

void ModOtaTest::collect() {
    const auto *key = reinterpret_cast<const unsigned char *>(jyb_test::kSessionKey);
    while (P_DSParam p = DS_Read(&ctrl_->pCommDsOut)) {
        const std::string raw(reinterpret_cast<const char *>(p->pBuffer), p->BufferLen);
        EXPECT_EQ(p->To, TO_CLOUD);
        DS_DeleteFirstPos(&ctrl_->pCommDsOut);
        EXPECT_TRUE(raw.size() > 5 && raw.compare(0, 3, "QMZ") == 0) << raw;
        if (raw.size() <= 5) continue;
        jyb_test::Json outer(raw.substr(3, raw.size() - 5));
        Report r;
        if (cJSON_IsNumber(outer["code"])) r.code = outer["code"]->valueint;
        if (cJSON_IsString(outer["data"])) {
            jyb_test::Json inner(jyb_test::cloud_decrypt(outer["data"]->valuestring, key, key));
            EXPECT_NE(inner.p, nullptr) << raw;
            for (auto [field, name] : {std::pair{&r.status, "status"}, std::pair{&r.module, "moduleName"},
                                       std::pair{&r.version, "version"}})
                if (cJSON_IsString(inner[name])) *field = inner[name]->valuestring;
            if (cJSON_IsNumber(inner["result"])) r.result = inner["result"]->valueint;
        }
        reports_.push_back(r);
    }
}

int ModOtaTest::step() {
    const int rc = OPP_MOD_OTA_Loop();
    collect();
    return rc;
}

int ModOtaTest::step_data() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rc;
    while ((rc = step()) == -JYB_EAGAIN && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return rc;
}

bool ModOtaTest::run_until_reports(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reports_.size() < n && std::chrono::steady_clock::now() < until) {
        if (step() == -JYB_EAGAIN) std::this_thread::yield();
    }
    return reports_.size() >= n;
}

void ModOtaTest::announce(const std::string &name, const std::string &url, const std::string &md5,
                          const std::string &version) {
    ASSERT_EQ(OPP_MOD_OTA_ModUpgrade(name.c_str(), version.c_str(), url.c_str(), md5.c_str()), 0) << name;
}

}  // namespace modota_test
