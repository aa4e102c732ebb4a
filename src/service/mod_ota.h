// Upgrades of other modules of the product, registered by the application:
// their images pass through this module, chunk by chunk, to the application's
// callback (see OPP_MOD_OTA_Config in jyb/jyb.h for what the callback sees).
//
// Results of OPP_MOD_OTA_Loop: -1 nothing announced (or a waiting announcement
// was just moved up); 0 a step done; -11 waiting for bytes or for the pause
// before another try; an HTTP error of the current try (it is tried again);
// -62 the 5-minute limit of the current announcement ran out; -71 the image
// did not match the announced MD5; -16 unknown state.
#pragma once
#include <stdint.h>

#include "core/soft_timer.h"
#include "jyb/jyb.h"
#include "service/ota.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MOD_OTA_MODULES_MAX 4
#define MOD_OTA_SLOTS 4
#define MOD_OTA_NAME_SIZE 8       /* 7 characters and the terminator */
#define MOD_OTA_VERSION_SIZE 16   /* 15 characters and the terminator */
#define MOD_OTA_TIMEOUT_MS 300000u
#define MOD_OTA_RETRY_PAUSE_MS 5000u

typedef struct {
    char name[MOD_OTA_NAME_SIZE];
    char version[MOD_OTA_VERSION_SIZE];
    modulesOtaCallback_t otaCb;
} T_ModInfo;

/* The registered modules. */
typedef struct {
    int modsNum;
    T_ModInfo mods[MOD_OTA_MODULES_MAX];
} T_ModsInfo;

typedef enum {
    FSM_MOD_OTA_Init = 0,     /* no download open for slot 0 */
    FSM_MOD_OTA_DownLoad = 1, /* downloading slot 0's image */
    FSM_MOD_OTA_DeInit = 2,   /* image complete: check, report, release */
} E_ModOtaFsm;

/* The announcements: slot 0 is worked on, slots 1 to 3 wait in order. */
typedef struct {
    int httpId;
    T_DownloadParams ota[MOD_OTA_SLOTS];
    E_ModOtaFsm state;
    T_SoftTimer timer; /* the current announcement's 5-minute limit */
} T_ModOtaParams;

int OPP_MOD_OTA_Get_modulesNum(void);
/* Null when the index is not below the number of modules. */
const char *OPP_MOD_OTA_Get_nameByIndex(unsigned char index);
const char *OPP_MOD_OTA_Get_versionByIndex(unsigned char index);
/* The version of the first module of that name; null if none or name is null. */
const char *OPP_MOD_OTA_Get_versionByName(const char *name);
/* Queues an announcement for a registered module: 0 (also when the same image
 * is already queued or running for it); -22 for a missing or empty text, a
 * text over 255 characters or a version over 15; -28 out of memory; -63 no
 * module of that name is registered; 16 when every slot is taken. */
int OPP_MOD_OTA_ModUpgrade(const char *p_cName, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);
/* One step of the module upgrades, on every pass of the service loop. */
int OPP_MOD_OTA_Loop(void);
void OPP_MOD_OTA_SetState(E_ModOtaFsm tState);
/* Releases an announcement block and stops the running announcement's limit. */
void OPP_MOD_OTA_DeInit(T_DownloadParams *pMod);
/* Body consumer given to the HTTP client: -22 for no bytes, else 0. */
int OPP_MOD_OTA_DownLoadCallback(uint8_t *p_ucBuf, int32_t sdwLen);
/* Queues a module's result (low 8 bits) with its name: 2026 when the stored
 * notification code is 2025, else 4014. */
void OPP_MOD_OTA_Result_report(int result, const char *modName);

#ifdef __cplusplus
}

namespace jyb {
// Back to power-on: no registration, no announcement, no download.
void mod_ota_reset();
// The announcement in slot `slot` (0 is worked on, 1 to 3 wait), null when the
// slot is free; for tests.
const T_DownloadParams *mod_ota_announcement(int slot);
}  // namespace jyb
#endif
