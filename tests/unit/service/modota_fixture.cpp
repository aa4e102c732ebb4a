/*
 * Records what the module upgrade hands to its callbacks and drives the upgrade step by step. Each
 * callback passes its arguments and its module's name to one recorder, which fills a map that the
 * tests read and prepare() empties. A step also moves the queued reports into reports_, so a test
 * can wait for a number of reports. The map and the hook are global because the callbacks are
 * plain functions without a context argument.
 */
#include "modota_fixture.h"

#include <chrono>
#include <map>
#include <thread>

#include "jyb/errors.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "storage/db.h"

namespace modota_test {

namespace {

std::map<std::string, Received> g_received;
std::function<void()> g_hook;

// The hook runs first, so a clock advance made there also happens on an end call. A null buffer
// marks that end call: len is then its result, and -1 makes the next chunk count as a first one.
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
        // Once false this stays false, so a later good image cannot hide one that began past byte
        // 0.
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
    for (const Report &r : take_reports()) reports_.push_back(r);
}

int ModOtaTest::step() {
    const int rc = OPP_MOD_OTA_Loop();
    collect();
    return rc;
}

int ModOtaTest::step_data() {
    return while_waiting([this] { return step(); });
}

bool ModOtaTest::run_until_reports(size_t n) {
    // Real time bounds the wait, since the manual clock does not run by itself.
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
