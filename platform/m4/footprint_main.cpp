// The minimal firmware of the footprint image: the library started as a
// module firmware starts it, with the sample application beside it.
#include "jyb/jyb.h"
#include "plat/kernel.h"
#include "sample_app.h"

int main() {
    QYS_SrvStart();
    SampleAppConfig cfg;
    cfg.device_id = "0202ABCDEF0123FAB4567890ABCDEF0123";
    cfg.kxup = "KXUP0123456789AB";
    cfg.server_host = "127.0.0.1";
    cfg.server_port = 9017;
    cfg.fw_version = "1.0.0";
    sample_app_start(cfg);
    vTaskStartScheduler();
    return 0;
}
