/* The module-upgrade registration through the public header, compiled as C. */
#include <stddef.h>

#include "jyb/jyb.h"

static int s_chunks;

static void valve_image(unsigned char *buffer, int length, int received, int total) {
    (void)buffer;
    (void)length;
    (void)received;
    (void)total;
    s_chunks++;
}

int modota_c_api_check(void) {
    modulesOtaCallback_t cb = valve_image;
    if (OPP_MOD_OTA_Config("pump", "1.0.3", cb) != 0) return 1;
    if (OPP_MOD_OTA_Config("valve", "7", cb) != 0) return 2;
    if (OPP_MOD_OTA_Config("toolongname", "1", cb) != -1) return 3;
    if (OPP_MOD_OTA_Config("x", "1", NULL) != -1) return 4;
    return s_chunks; /* never called by a registration */
}
