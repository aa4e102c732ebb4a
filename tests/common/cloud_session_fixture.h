// Base fixture of tests that queue cloud frames: a zeroed database with device
// id and PIN code, a session with token and session key, fresh data-stream
// queues and the console captured. After the test it checks that no secret was
// printed, that everything taken after set-up was given back, and (after the
// common reset) that set-up's own memory was too.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cloud/session.h"
#include "host/console_ctl.h"
#include "host/flash_ctl.h"
#include "host_fixture.h"
#include "routing/ds_ctrl.h"
#include "storage/db.h"

namespace jyb_test {

inline constexpr char kDevId[] = "0101020304050607080901020304050607";  // 34, one unit
inline constexpr char kPin[] = "PINkeyPINkey0123IVivIVivIVivIViv";    // 32
inline constexpr char kSessionKey[] = "sessKEYsessKEY42";
inline constexpr char kToken[] = "tok-7f3a9c51e2d84b60";

inline uint8_t *u8(const char *s) { return reinterpret_cast<uint8_t *>(const_cast<char *>(s)); }

class CloudSessionTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        heap_before_set_up_ = heap_at_start_;
        ASSERT_EQ(jyb_host_flash_open_temp(), 0);
        ASSERT_EQ(DB_Set_DeviceID(u8(kDevId), 34), 0);
        ASSERT_EQ(DB_Set_PINCode(u8(kPin), 32), 0);
        ASSERT_EQ(set_sessionKey(kSessionKey, 16), 0);
        ASSERT_EQ(set_token(kToken, static_cast<int>(std::strlen(kToken))), 0);
        prepare();
        if (HasFatalFailure()) return;
        ASSERT_EQ(OPP_DSCtrl_Config(), 0);
        ctrl_ = OPP_DSCtrl_GetHandle();
        // Everything above holds memory for the whole test; the check covers what the test takes.
        heap_at_start_ = jyb_host_heap_stats();
        jyb_host::console_capture_begin();
    }

    void TearDown() override {
        console();
        for (const char *secret : {kToken, kSessionKey, kPin, "PINkeyPINkey0123", "IVivIVivIVivIViv"})
            EXPECT_EQ(console_all_.find(secret), std::string::npos) << "secret printed: " << secret;
        if (ctrl_ != nullptr) {
            while (DS_DeleteFirstPos(&ctrl_->pCommDsOut) == 0) {
            }
            jyb_heap_stats_t now = jyb_host_heap_stats();
            EXPECT_EQ(now.bytes_in_use, heap_at_start_.bytes_in_use) << "heap bytes leaked";
            EXPECT_EQ(now.blocks_in_use, heap_at_start_.blocks_in_use) << "heap blocks leaked";
        }
        release();
        heap_at_start_ = heap_before_set_up_;  // the reset gives back what set-up took
        HostTest::TearDown();
    }

    // The derived fixture's own state: set up before the queues open and the
    // heap is counted, released after the check.
    virtual void prepare() {}
    virtual void release() {}

    // What was printed since the last call (all of it is also kept for the secret check).
    std::string console() {
        std::string out = jyb_host::console_capture_end();
        console_all_ += out;
        jyb_host::console_capture_begin();
        return out;
    }

    P_DSCtrl ctrl_ = nullptr;
    std::string console_all_;
    jyb_heap_stats_t heap_before_set_up_{};
};

}  // namespace jyb_test
