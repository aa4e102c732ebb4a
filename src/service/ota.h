// The module's own firmware upgrade, and the announcement block that every
// upgrade machine keeps.
//
// Results of OPP_OTA_Loop: -1 nothing announced; -11 download under way;
// 0 image downloaded, checked and selected; the negated error of a failed
// download (reported to the cloud as well); -16 waiting for the other
// upgrades; -62 the 10-minute limit ran out; a URL error (-14, -71, -93, -28)
// while the announced URL cannot be used (retried until the limit).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An announced download. The texts are heap copies owned by the block. */
typedef struct {
    uint8_t ucEnable;  /* 1 while the announcement is pending */
    char *p_cName;     /* target module; null for the module itself */
    char *p_cVersion;
    char *p_cUrl;
    char *p_cMd5;      /* the image's MD5 as 32 hexadecimal digits */
} T_DownloadParams;

typedef enum {
    FSM_OTA_Init = 0,    /* download not done yet */
    FSM_OTA_Waiting = 1, /* download over, waiting for the other upgrades */
    FSM_OTA_DeInit = 2,  /* restart due */
} E_OTAFsm;

/* Copies the texts into the block (earlier ones released): 0; -22 for a null
 * block, a null or empty version, URL or MD5, or a text over 255 characters;
 * -28 out of memory (the block then holds no text). The name is optional. */
int OPP_OTA_DownLoadInit(T_DownloadParams *p_tArgs, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5,
                         const char *p_cName);
/* Frees the texts and clears ucEnable; nothing for a null block. */
void OPP_OTA_DownLoadDeInit(T_DownloadParams *p_tArgs);

/* Code of the server's last upgrade notification; upgrade results answer it. */
void OPP_OTA_Set_notifyCode(int code);
int OPP_OTA_Get_notifyCode(void);
/* Stores a firmware announcement for the upgrade loop, which takes it up on
 * its next step: 0, -22 or -28. */
int OPP_OTA_MasterModule(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);
/* One step of the firmware upgrade, on every pass of the service loop. */
int OPP_OTA_Loop(void);
void OPP_OTA_SetState(E_OTAFsm tState);
/* Stops the timer and a running download and releases the announcements. */
void OPP_OTA_DeInit(void);
/* Queues the result (its low 8 bits) for the cloud: 2026 when the stored
 * notification code is 2025, else 4014. */
void OPP_OTA_Result_report(int result);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace jyb {
// Test support: back to the state of power-on, everything it holds given back.
void ota_reset();
// The firmware announcement waiting or being worked on, null when none; for tests.
const T_DownloadParams *ota_announcement();
}  // namespace jyb
#endif
