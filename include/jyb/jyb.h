/* JybLib: the public C API of the Wi-Fi module library for the application. */
#ifndef JYB_JYB_H
#define JYB_JYB_H

#include <stdint.h>

#include "jyb/board.h"
#include "jyb/errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the library: system layer, logger, Wi-Fi and the three tasks.
 * Call once, before or after the scheduler starts. Returns when started. */
void QYS_SrvStart(void);

/* Callbacks; register them after QYS_SrvStart, which clears earlier ones.
 * The receive callback gets, in the library's "DsCtrl" task, every whole device
 * frame the module sends to the MCU. No event is raised yet. */
void OPP_RegisterRecvCallback(void *pFunc); /* void (*)(uint8_t *frame, uint16_t len) */
void OPP_RegisterEventCallback(void *pFunc); /* void (*)(int event) */

/* Injects a device frame (code, result, data) as if the MCU had sent it. Any task. */
void OPP_Write(int code, uint8_t resullt, void *pBuf, int Len);
/* Asks for network configuration exactly as the MCU would; type is not used. */
void OPP_Connection_Config(int type);

/* Identity: exactly 34, 32 and 16 characters, or the value is refused; null skips it. */
void OPP_BaseInfoConfig(const char *deviceId, const char *pin, const char *kxup);
/* Login server; a null host changes neither host nor port. */
void OPP_ServerInfoConfig(const char *host, uint16_t port);
/* Firmware version (at most 16 characters), saved to flash; model is not used. */
void OPP_ModualInfoConfig(const char *model, const char *version);
/* The current time in seconds, as last set from the network and advanced since. */
uint32_t OPP_GetTimestamp(void);
/* The firmware version the device record holds: the one set by
 * OPP_ModualInfoConfig, or the announced one after a firmware upgrade. */
char *DB_Get_DeviceFwVer(void);

/* Upgrades of other modules of the product (up to 4), whose images the cloud
 * sends through this module. The callback runs in the library's "Mgr" task:
 *  - for each chunk of a new image: buffer (not null), length (1 to 1024),
 *    received (image bytes so far, this chunk included), total (image length);
 *    the first chunk of an image has received == length;
 *  - once at the end of an image it was given chunks of: buffer NULL and
 *    length 0 when the whole image arrived and matches the announced MD5 (the
 *    module's version becomes the announced one), or length = -error when the
 *    image is not to be used (-71 wrong MD5, -62 time-out, -101 connection
 *    lost, then tried again from the start). Keep the image aside until then.
 *    OPP_MOD_OTA_Get_versionByName gives the new version during the good end call.
 * A slow callback holds up the task; the 5-minute limit of a download counts it. */
typedef void (*modulesOtaCallback_t)(unsigned char *buffer, int length, int received, int total);
/* Registers a module: name of at most 7 characters, version of at most 15.
 * 0, or -1 when an argument is null, a text is too long or 4 modules are
 * registered already. Call before the module goes online. */
int OPP_MOD_OTA_Config(const char *name, const char *version, modulesOtaCallback_t otaCb);
/* The registered modules: their number, and name or version by position (null
 * when the index is not below the number) or the version by name (null if none). */
int OPP_MOD_OTA_Get_modulesNum(void);
const char *OPP_MOD_OTA_Get_nameByIndex(unsigned char index);
const char *OPP_MOD_OTA_Get_versionByIndex(unsigned char index);
const char *OPP_MOD_OTA_Get_versionByName(const char *name);

#ifdef __cplusplus
}
#endif

#endif
