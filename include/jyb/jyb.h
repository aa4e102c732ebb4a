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

#ifdef __cplusplus
}
#endif

#endif
