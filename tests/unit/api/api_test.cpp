// The C API, called from C code (api_from_c.c) against the real library.
#include <cstring>

#include "host/flash_ctl.h"
#include "host/uart_ctl.h"
#include "host_fixture.h"
#include "jyb/jyb.h"
#include "routing/ds_ctrl.h"
#include "routing/manager.h"
#include "serial/com_input.h"
#include "storage/db.h"
#include "uart.h"

extern "C" {
int app_configure_from_c(void);
int app_frames_received(void);
int app_last_frame_len(void);
int app_pwm_from_c(void);
}

namespace {

class ApiFromC : public jyb_test::HostTest {
protected:
    // The base fixture comes first, then a temporary flash store and an in-memory UART, before the
    // routing and serial layers are configured.
    void SetUp() override {
        HostTest::SetUp();
        ASSERT_EQ(jyb_host_flash_open_temp(), 0);
        jyb_host_uart_use_memory();
        OPP_DSCtrl_Config();
        OPP_COM_Config();
    }
};

TEST_F(ApiFromC, ConfigurationAndInjectedFrameWork) {
    ASSERT_EQ(app_configure_from_c(), 0);
    EXPECT_STREQ(DB_Get_DeviceID(), "0202000000000000000000000000000001");
    EXPECT_STREQ(DB_Get_LoginHost(), "127.0.0.1");
    EXPECT_STREQ(DB_Get_DeviceFwVer(), "1.0.0");
    // The C code's OPP_Write of 0x62 is answered only when this pass runs, so the counters are
    // read after it.
    OPP_DSCtrl_Loop();
    // The C file's counter is never reset, so this must be the process's first frame.
    EXPECT_EQ(app_frames_received(), 1);
    EXPECT_EQ(app_last_frame_len(), 9) << "the 0x63 answer: 8 bytes of frame and the status byte";
}

// Zero means no step failed, including the expected refusal of H_PWM_ID_MAX.
TEST_F(ApiFromC, PwmAndWatchdog) { EXPECT_EQ(app_pwm_from_c(), 0); }

}  // namespace
