/*
 * Steps the service loop on a manual clock and turns what it queues for the cloud into records
 * that tests can compare. Each pass ends by draining the outgoing queue into frames_, with the
 * decrypted content, and events_, with the time in now_. The time queries read events_ alone, so
 * they see only what a pass has collected. enter() restarts the service without moving the clock;
 * run_until() moves it.
 */
#include "service_fixture.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>

#include "cloud_cipher.h"
#include "connection/connection.h"
#include "routing/manager.h"
#include "service/service_active.h"
#include "storage/db.h"

namespace service_test {

void ServiceTest::prepare() {
    DB_Set_DeviceFwVer(u8(kFwVer), static_cast<int>(std::strlen(kFwVer)));
    DB_Set_ProfileVer(u8("7"), 1);
    DB_Set_WifiStatus(0x78);  // profile loaded, logged in, router joined, link up
}

int ServiceTest::pass() {
    const int rc = loop_ ? loop_() : OPP_ServiceActive_Loop();
    collect();
    return rc;
}

// The host clock and now_ must advance by the same step, or the recorded times drift from those
// the service sees. The last step may overshoot: from 0 to 100 in steps of 70 ends at 140. The
// callback runs after collection, so it can ask just_sent() about this very pass.
void ServiceTest::run_until(uint32_t until_ms, uint32_t step, const std::function<void()> &after) {
    while (now_ < until_ms) {
        jyb_host_clock_advance(step);
        now_ += step;
        pass();
        if (after) after();
    }
}

bool ServiceTest::just_sent(int code) const {
    // Events are appended in time order, so the backward walk can stop at the first one older than
    // now_.
    for (auto e = events_.rbegin(); e != events_.rend() && e->at_ms == now_; ++e)
        if (e->what == std::to_string(code)) return true;
    return false;
}

void ServiceTest::enter() {
    OPP_ServiceActive_Init();
    pass();
}

std::vector<uint32_t> ServiceTest::times_of(const std::string &what) const {
    std::vector<uint32_t> out;
    for (const Event &e : events_)
        if (e.what == what) out.push_back(e.at_ms);
    return out;
}

void ServiceTest::collect() {
    using Doc = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
    const auto *key = reinterpret_cast<const unsigned char *>(kSessionKey);
    while (P_DSParam p = DS_Read(&ctrl_->pCommDsOut)) {
        Frame f;
        f.from = p->From;
        f.to = p->To;
        // Sender, receiver and bytes are copied out before the entry is removed from the queue; p
        // is not used after that.
        const std::string raw(reinterpret_cast<const char *>(p->pBuffer), p->BufferLen);
        DS_DeleteFirstPos(&ctrl_->pCommDsOut);
        const bool framed = raw.size() >= 5 && raw.compare(0, 3, "QMZ") == 0 &&
                            raw.compare(raw.size() - 2, 2, "\r\n") == 0;
        EXPECT_TRUE(framed) << raw;
        // Three bytes of prefix and two of line end are cut off: a 12-byte frame leaves 7 bytes,
        // starting at offset 3.
        if (framed) f.outer = raw.substr(3, raw.size() - 5);
        Doc outer(cJSON_ParseWithLength(f.outer.data(), f.outer.size()), cJSON_Delete);
        EXPECT_NE(outer, nullptr) << raw;
        if (outer) {
            const cJSON *code = cJSON_GetObjectItemCaseSensitive(outer.get(), "code");
            const cJSON *data = cJSON_GetObjectItemCaseSensitive(outer.get(), "data");
            if (cJSON_IsNumber(code)) f.code = code->valueint;
            if (cJSON_IsString(data)) f.inner = jyb_test::cloud_decrypt(data->valuestring, key, key);
        }
        // A frame that failed the checks above is recorded too, so it still counts in frames_.
        events_.push_back({now_, std::to_string(f.code)});
        frames_.push_back(std::move(f));
    }
    // A request the service left with network setup. The manager carries it
    // out on its next pass; where no manager runs, it is dropped once seen.
    const int request = jyb::connection_pending_request();
    if (request != -1) {
        events_.push_back({now_, "reconnect " + std::to_string(request)});
        // Dropping the request keeps the next pass from recording it again.
        if (loop_ != OPP_Manager_Loop) jyb::connection_reset();
    }
}

}  // namespace service_test
