// Replacement of the device profile by a newer one downloaded over HTTP.
//
// The document is read as it arrives, through a 256-byte window: every
// attribute object goes to the profile area of the flash as soon as it is
// complete. The new profile is taken into use only when the whole document
// arrived and was written; a download that fails, times out or brings a broken
// document puts the profile in use back into flash and reports the error.
#pragma once
#include <stdint.h>
#include "core/thread_safety.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    FSM_Profile_Init = 0,     /* request the document */
    FSM_Profile_DownLoad = 1, /* one HTTP read per step, entries written as they arrive */
    FSM_Profile_DeInit = 2    /* record the version, release, report */
} E_ProfileFsm;

/* Download state (s_tProfDn). */
typedef struct {
    int32_t sdwStartPos; /* offset in the profile area of the next entry */
    int32_t sdwId;       /* HTTP download id */
    uint16_t wLen;       /* text bytes held in the window */
    uint16_t wFlag;      /* bit 0: "cmd" found, entries are being parsed */
    char *p_cPbuf;       /* the window: 255 text bytes and a NUL */
} T_ProfileDownload;

#define PROFILE_WINDOW_SIZE 256u
#define PROFILE_UPGRADE_TIMEOUT_MS 120000u
/* After a request that failed (no connection, an error status, a cut
 * download) the document is asked for again this much later. */
#define PROFILE_RETRY_MS 5000u

/* One step of the profile download, on every pass of the service loop. -1 when
 * nothing is announced; 0 or the step's error (negated). */
int OPP_Profile_Upgrade_Loop(void);
/* Stores the announcement for the upgrade loop: 0, -22 or -28. */
int OPP_Profile_Upgrade(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5);
void OPP_Profile_SetState(E_ProfileFsm tState);
/* Frees the window, resets the download state, releases the announcement and
 * closes the timer. */
void OPP_Profile_Upgrade_DeInit(void);
/* HTTP body consumer: 0; -22 null buffer or length below 1; -28 no window; or
 * the error that made the document unusable (8 malformed, 75 too long or too
 * many entries, 70 flash write failed). */
int OPP_Profile_DownLoadCallback(uint8_t *p_ucBuf, int32_t sdwLen);
/* Writes the complete attribute objects of the window; the number of bytes
 * consumed: everything before an unfinished object (all when none). */
int32_t OPP_Profile_DownloadParse(const char *p_cBuf, int32_t sdwLen);

#ifdef __cplusplus
}

namespace jyb {

// The profile at power-on. While a download rewrites the profile area the
// persisted record holds an empty profile version; finding it so at power-on
// means the rewrite was cut: the area is erased, the version becomes "0" (the
// service then asks the cloud for the profile again) and no profile is
// loaded. Otherwise the profile is loaded (OPP_Profile_Init). Once, after the
// store restored the record.
int profile_power_on();

// Test support: back to the state of power-on, everything it holds given back.
void profile_upgrade_reset() JYB_NO_THREAD_SAFETY_ANALYSIS;
// The profile announcement's texts; false when none is held. For tests.
bool profile_upgrade_announcement(const char **version, const char **url, const char **md5);
}  // namespace jyb
#endif
