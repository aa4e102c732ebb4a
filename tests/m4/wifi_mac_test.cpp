// The station MAC as the Wi-Fi layer reads it from the driver's text, on the
// Cortex-M4 (no C library scanner behind it).
#include <string.h>

#include "hal/wifi.h"
#include "m4_board.h"
#include "m4_test.h"

namespace {

M4_TEST(wifi, MacTextFromTheDriver) {
    struct Case {
        const char *text;
        int rc;
        uint8_t mac[6];
    } const cases[] = {
        {"de:ad:00:0b:ee:ef", 0, {0xde, 0xad, 0x00, 0x0b, 0xee, 0xef}},
        {"DE:AD:0:B:EE:EF", 0, {0xde, 0xad, 0x00, 0x0b, 0xee, 0xef}},
        {"01:23:45:67:89:ab and more", 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
        {"de:ad:00:0b:ee", -1, {}},
        {"de:ad:00:0b:ee:", -1, {}},
        {"de-ad-00-0b-ee-ef", -1, {}},
        {"zz:ad:00:0b:ee:ef", -1, {}},
        {"", -1, {}},
    };
    for (const Case &c : cases) {
        M4_CASE(c.text);
        m4_wifi_set_mac_text(c.text);
        uint8_t got[6];
        memset(got, 0x5A, sizeof got);
        CHECK_EQ(HAL_WIFI_GetMacAddr(got), c.rc);
        if (c.rc == 0) {
            CHECK_MEM(got, c.mac, 6);
        } else {
            const uint8_t untouched[6] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
            CHECK_MEM(got, untouched, 6);
        }
    }
    m4_wifi_set_mac_text(nullptr);
    uint8_t got[6];
    CHECK_EQ(HAL_WIFI_GetMacAddr(got), -1);  // the driver does not answer
    CHECK_EQ(HAL_WIFI_GetMacAddr(nullptr), -22);
}

}  // namespace
