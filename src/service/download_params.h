// The announcement of a download (version, URL, MD5 text and, for module
// upgrades, the target's name), kept by each upgrade machine in its own block.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t ucEnable;  /* 1 while an announced upgrade is pending */
    char *p_cName;     /* target module (module upgrades only), or null */
    char *p_cVersion;  /* new version text */
    char *p_cUrl;      /* download URL */
    char *p_cMd5;      /* MD5 text as announced (stored only) */
} T_DownloadParams;

/* Copies the texts into the block (releasing earlier ones) and sets ucEnable:
 * 0, -22 (null block or text, empty text) or -28. */
int OPP_OTA_DownLoadInit(T_DownloadParams *p_tArgs, const char *p_cVersion, const char *p_cUrl,
                         const char *p_cMd5, const char *p_cName);
/* Frees the texts and clears ucEnable; nothing for null. */
void OPP_OTA_DownLoadDeInit(T_DownloadParams *p_tArgs);

#ifdef __cplusplus
}
#endif
