// Profile upgrade: the download machine, the streaming document reader and the
// way back to the profile in use when a download cannot be used.
#include "profile/profile_upgrade.h"

#include <string.h>

#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/soft_timer.h"
#include "core/task_lock.h"
#include "core/text_view.h"
#include "crypto/md5.h"
#include "flash.h"
#include "logger.h"
#include "plat/kernel.h"
#include "profile/profile.h"
#include "profile/internal/profile_list.h"
#include "routing/ds_ctrl.h"
#include "service/ota.h"
#include "service/http_client.h"
#include "storage/db.h"
#include "storage/store.h"
#include "text/json_scan.h"
#include "text/num_text.h"

using jyb::fail;
using jyb::ok;

namespace {

constexpr int kReportCode = 4004;
constexpr uint16_t kCmdFound = 0x0001;
constexpr uint16_t kWindowText = PROFILE_WINDOW_SIZE - 1;

T_ProfileDownload s_tProfDn{0, -1, 0, 0, nullptr};
// The announcement is replaced by the data-stream control task while the
// manager task's steps read it: both sides hold this while they touch it.
jyb::TaskLock s_blockLock;
T_DownloadParams s_tProfileUpgrade JYB_GUARDED_BY(s_blockLock){};
E_ProfileFsm s_eProfileState = FSM_Profile_Init;  // manager task only
T_SoftTimer s_tProfileTimer{};
T_SoftTimer s_tRetryTimer{};  // open while a failed request waits to be made again

// What the document has done so far, beyond the window.
bool s_httpActive = false;   // sdwId names our download (the id may be reused by others once ended)
bool s_flashTouched = false; // the profile area no longer holds the profile in use
uint32_t s_reach = 0;        // end of the highest range the download wrote
// The profile area as it was before the download first wrote into it, up to
// its last byte that is not erased (0xFF): what goes back when the new
// profile cannot be used. Only the manager task touches it.
uint8_t *s_saved = nullptr;
uint32_t s_savedLen = 0;
// The profile version the record held before the marker went down.
char s_oldVersion[sizeof(romdata_t::profileVer)] = {};
bool s_docDone = false;      // whole document read, entries and end marker written
int s_docError = 0;          // why the document cannot be used (an error number), 0 while fine
uint8_t s_mode = 0;          // self-processing mode announced in the document's header
int s_reloadError = 0;       // reloading the written profile failed (an error number)
jyb::Md5 s_md5;              // of the document's bytes so far, checked against the announced digest

void upgrade_deinit() JYB_REQUIRES(s_blockLock);

void free_window() {
    if (s_tProfDn.p_cPbuf != nullptr) vPortFree(s_tProfDn.p_cPbuf);
    s_tProfDn.p_cPbuf = nullptr;
    s_tProfDn.wLen = 0;
    s_tProfDn.sdwStartPos = 0;
    s_tProfDn.wFlag = 0;
}

// A fresh document: the header is looked for again, entries start at 0.
void reset_document() {
    free_window();
    s_docDone = false;
    s_docError = 0;
    s_mode = 0;
    s_md5.reset();
}

// Marks the document unusable; the first reason is the one reported.
void refuse(int err, const char *why) {
    if (s_docError != 0) return;
    s_docError = err;
    LOG_DBG_PRINTF("[Profile] Document refused: %s\r\n", why);
}

void end_http() {
    if (s_httpActive) OPP_HTTP_DeInit(s_tProfDn.sdwId);
    s_httpActive = false;
}

void free_saved() {
    if (s_saved != nullptr) vPortFree(s_saved);
    s_saved = nullptr;
    s_savedLen = 0;
}

// Keeps the bytes of the profile area before the first write changes them.
// 0, or the error that leaves the area untouched (no memory, unreadable flash).
int save_area() {
    uint8_t chunk[64];
    uint32_t used = 0;
    for (uint32_t at = 0; at < DB_PROFILE_AREA_SIZE; at += sizeof chunk) {
        if (DB_Read_Profile(at, chunk, sizeof chunk) != 0) return JYB_EFAIL;
        for (uint32_t i = 0; i < sizeof chunk; ++i)
            if (chunk[i] != 0xFF) used = at + i + 1;
    }
    free_saved();
    if (used == 0) return 0;
    s_saved = static_cast<uint8_t *>(pvPortMalloc(used));
    if (s_saved == nullptr) {
        JYB_LOG_MALLOC_ERROR();
        return JYB_ENOMEM;
    }
    if (DB_Read_Profile(0, s_saved, static_cast<int>(used)) != 0) {
        free_saved();
        return JYB_EFAIL;
    }
    s_savedLen = used;
    return 0;
}

int set_version(const char *ver) {
    return DB_Set_ProfileVer(reinterpret_cast<uint8_t *>(const_cast<char *>(ver)), static_cast<int>(strlen(ver)));
}

// The marker in the persisted record: an empty profile version says the area
// is being rewritten. It goes to flash at once, before the first erase, so a
// power cut from here on finds it at the next start.
void mark_area_incomplete() {
    jyb::shared_read(s_oldVersion, DB_Get_ProfileVer(), sizeof s_oldVersion);
    s_oldVersion[sizeof s_oldVersion - 1] = '\0';
    set_version("");
    OPP_Store_Loop();  // the save requested above, now rather than at the end of the pass
}

// The area holds a whole profile again: its version goes back into the record
// (saved at the end of the pass). A version the record cannot take leaves the
// previous one rather than the marker.
void mark_area_whole(const char *version) {
    if (set_version(version) != 0) set_version(s_oldVersion);
}

// Called before each write of the download: a write erases its sector even
// when the programming fails. The first one keeps the area's bytes first and
// puts the marker down; false (document refused, nothing written) when the
// bytes cannot be kept.
bool touch(uint32_t pos) {
    if (!s_flashTouched) {
        const int err = save_area();
        if (err != 0) {
            refuse(err, "the profile in flash cannot be kept for a way back");
            return false;
        }
        mark_area_incomplete();
        s_flashTouched = true;
    }
    if (pos + PROFILE_ENTRY_SIZE > s_reach) s_reach = pos + PROFILE_ENTRY_SIZE;
    return true;
}

void put_link(uint8_t *entry) {
    // Any nonzero word says "another entry or the end marker follows".
    entry[24] = 1;
    entry[25] = entry[26] = entry[27] = 0;
}

// Puts the bytes the profile area held before the download back, after the
// download overwrote part of it: flash holds exactly the profile it held.
void restore_profile() {
    if (!s_flashTouched) return;
    uint8_t erased = 0xFF;
    // Writing the saved bytes from offset 0 erases the sectors they reach;
    // an empty area is an erased first sector.
    int rc = s_savedLen > 0 ? DB_Write_Profile(0, s_saved, static_cast<int>(s_savedLen))
                            : DB_Write_Profile(0, &erased, 1);
    // Entries the download left in the second sector go too: writing 0xFF at
    // its first byte erases it and programs nothing.
    if (rc == 0 && s_reach > HAL_FLASH_SECTOR_SIZE && s_savedLen <= HAL_FLASH_SECTOR_SIZE)
        rc = DB_Write_Profile(HAL_FLASH_SECTOR_SIZE, &erased, 1);
    if (rc != 0) {
        LOG_DBG_PRINTF("[Profile] Previous profile could not be written back!\r\n");
        return;
    }
    free_saved();
    s_flashTouched = false;
    s_reach = 0;
    mark_area_whole(s_oldVersion);
    LOG_DBG_PRINTF("[Profile] Previous profile written back.\r\n");
}

// The digits of a number value at `at` (quoted or not): true with the low 8
// bits of std_atoi's value (which wraps at 32 bits however many digits there
// are) and the offset after the digits.
bool read_number(std::string_view obj, size_t at, uint8_t *value, size_t *after) {
    if (at == std::string_view::npos || at >= obj.size()) return false;
    size_t n = 0;
    while (at + n < obj.size() && obj[at + n] >= '0' && obj[at + n] <= '9') ++n;
    if (n == 0) return false;
    // The digits end inside the object (at its closing brace at the latest),
    // so the conversion stops there too.
    *value = static_cast<uint8_t>(std_atoi(obj.data() + at) & 0xFF);
    *after = at + n;
    return true;
}

// Looks up "key" after `from` and reads its number.
bool number_after(std::string_view obj, size_t from, std::string_view key, uint8_t *value, size_t *after) {
    const size_t rel = jyb::find_value(jyb::sub(obj, from), key, nullptr);
    return rel != std::string_view::npos && read_number(obj, from + rel, value, after);
}

// One attribute object, "{" to "}": its entry goes to flash, or it is skipped
// with the reason logged.
void parse_object(std::string_view obj) {
    bool quoted = false;
    const size_t name = jyb::find_value(obj, "name", &quoted);
    if (name == std::string_view::npos || name >= obj.size()) {
        LOG_DBG_PRINTF("[Profile] Not found name or exceeds size!\r\n");
        return;
    }
    const size_t close = quoted ? obj.find('"', name) : std::string_view::npos;
    if (close == std::string_view::npos || close == name || close - name > PROFILE_NAME_MAX) {
        LOG_DBG_PRINTF("[Profile] Unexpected name len!!!\r\n");
        return;
    }
    uint8_t id = 0, type = 0, len = 0;
    size_t at = close + 1;
    if (!number_after(obj, at, "id", &id, &at)) {
        LOG_DBG_PRINTF("[Profile] Not found id or exceeds size!\r\n");
        return;
    }
    if (!number_after(obj, at, "type", &type, &at)) {
        LOG_DBG_PRINTF("[Profile] Not found type or exceeds size!\r\n");
        return;
    }
    if (!number_after(obj, at, "len", &len, &at)) {
        LOG_DBG_PRINTF("[Profile] Not found len or exceeds size!\r\n");
        return;
    }
    // Room for this entry and the end marker behind it.
    const uint32_t pos = static_cast<uint32_t>(s_tProfDn.sdwStartPos);
    if (pos + 2 * PROFILE_ENTRY_SIZE > DB_PROFILE_AREA_SIZE) {
        refuse(JYB_ETOOLONG, "more attributes than the profile area holds");
        return;
    }
    uint8_t entry[PROFILE_ENTRY_SIZE] = {};
    entry[0] = id;
    entry[1] = type;
    entry[2] = len;
    entry[3] = 0;  // the value byte: nobody reads it
    memcpy(entry + 4, obj.data() + name, close - name);
    put_link(entry);
    if (!touch(pos)) return;
    if (DB_Write_Profile(pos, entry, sizeof entry) != 0) {
        refuse(JYB_EWRITE, "profile area write failed");
        return;
    }
    LOG_DBG_PRINTF("\r\n+------------------+\r\n");
    LOG_DBG_PRINTF("ID: %d\r\n", id);
    LOG_DBG_PRINTF("Name: %s\r\n", reinterpret_cast<const char *>(entry + 4));
    LOG_DBG_PRINTF("Type: %d\r\n", type);
    LOG_DBG_PRINTF("Len: %d\r\n", len);
    s_tProfDn.sdwStartPos += static_cast<int32_t>(PROFILE_ENTRY_SIZE);
}

// Before "cmd": the self-processing mode, then the start of the entries. The
// header part is dropped from the window once "cmd" is found; the result is
// what the entry parser consumed after it.
int32_t parse_header() {
    char *win = s_tProfDn.p_cPbuf;
    const std::string_view text(win, s_tProfDn.wLen);
    bool quoted = false;
    const size_t mode = jyb::find_value(text, "mode", &quoted);
    s_mode = (mode != std::string_view::npos && quoted && jyb::sub(text, mode, 6) == "MODEL\"") ? 1 : 0;

    const size_t cmd = jyb::find_value(text, "cmd", nullptr);
    if (cmd == std::string_view::npos) return 0;
    const size_t rest = text.size() - cmd;
    memmove(win, win + cmd, rest);
    s_tProfDn.wLen = static_cast<uint16_t>(rest);
    win[rest] = '\0';
    s_tProfDn.wFlag |= kCmdFound;
    return OPP_Profile_DownloadParse(win, s_tProfDn.wLen);
}

// The whole body arrived: the end marker closes the list, unless the document
// is broken. Runs in the download callback, which the HTTP client calls from
// step_download's read, under s_blockLock (the analysis cannot follow the
// callback).
void finish_document() JYB_NO_THREAD_SAFETY_ANALYSIS {
    uint8_t digest[jyb::Md5::kDigestLen];
    s_md5.finish(digest);
    s_md5.reset();
    const char *md5 = s_tProfileUpgrade.p_cMd5;
    if (!jyb::md5_text_matches(digest, md5, md5 != nullptr ? strlen(md5) : 0)) {
        refuse(JYB_EVALUE, "the document does not match the announced MD5");
    } else if ((s_tProfDn.wFlag & kCmdFound) == 0) {
        refuse(JYB_ENOFRAME, "no \"cmd\" in the document");
    } else if (s_tProfDn.wLen != 0) {
        refuse(JYB_ENOFRAME, "the last attribute object is not closed");
    } else if (s_docError == 0) {
        uint8_t mark[PROFILE_ENTRY_SIZE];
        memset(mark, 0xFF, sizeof mark);
        if (!touch(static_cast<uint32_t>(s_tProfDn.sdwStartPos))) {
            // refused: the area is as it was
        } else if (DB_Write_Profile(static_cast<uint32_t>(s_tProfDn.sdwStartPos), mark, sizeof mark) != 0) {
            refuse(JYB_EWRITE, "profile area write failed");
        } else {
            s_docDone = true;
        }
    }
    free_window();
}

void report(int result) {
    OPP_DSCtrl_Pack(kReportCode, static_cast<uint8_t>(result), nullptr, 0, FROM_MODULE, TO_CLOUD);
}

// Ends an upgrade whose document cannot be used: the profile in use goes back
// into flash and the reason to the cloud.
int abandon(int err) JYB_REQUIRES(s_blockLock) {
    end_http();
    restore_profile();
    s_eProfileState = FSM_Profile_Init;
    upgrade_deinit();
    report(err);
    LOG_DBG_PRINTF("[Profile] Upgrade failed: %d\r\n", err);
    DB_Set_UpgradeProfileState(0);
    return fail(err);
}

// A request that failed is made again, but not before PROFILE_RETRY_MS: a
// server that keeps refusing gets a few requests in the time limit, not one
// every pass.
void retry_later() { SoftTimer_Open(&s_tRetryTimer, PROFILE_RETRY_MS); }

int step_init() JYB_REQUIRES(s_blockLock) {
    if (SoftTimer_IsOpen(&s_tRetryTimer) == 0) {
        if (SoftTimer_IsTimeout(&s_tRetryTimer) != 0) return ok();  // still waiting
        SoftTimer_Close(&s_tRetryTimer);
    }
    reset_document();
    s_reloadError = 0;
    const int rc = OPP_HTTP_Init(&s_tProfDn.sdwId, s_tProfileUpgrade.p_cUrl, OPP_Profile_DownLoadCallback);
    if (rc != 0) {
        retry_later();
        return rc;
    }
    s_httpActive = true;
    s_eProfileState = FSM_Profile_DownLoad;
    DB_Set_UpgradeProfileState(1);
    return ok();
}

int step_download() JYB_REQUIRES(s_blockLock) {
    if (s_docError != 0) return abandon(s_docError);
    const int rc = OPP_HTTP_Download(s_tProfDn.sdwId);
    if (s_docError != 0) return abandon(s_docError);
    if (rc == -JYB_EAGAIN || rc == -JYB_ENOMEM) return rc;
    if (rc != 0) {
        // The download is gone: ask again from the start on the next step,
        // within the same time limit.
        LOG_DBG_PRINTF("[Profile] Download broken (%d), starting again.\r\n", rc);
        end_http();
        reset_document();
        s_eProfileState = FSM_Profile_Init;
        retry_later();
        return rc;
    }
    if (OPP_HTTP_DownloadOk(s_tProfDn.sdwId) != 1) return ok();
    if (!s_docDone) {
        // An empty body never reached the reader.
        refuse(JYB_ENOFRAME, "no \"cmd\" in the document");
        return abandon(s_docError);
    }
    s_eProfileState = FSM_Profile_DeInit;
    OPP_Profile_DeInit();
    const int load = OPP_Profile_Init();
    s_flashTouched = false;
    s_reach = 0;
    free_saved();
    s_reloadError = load < 0 ? -load : 0;
    return ok();
}

int step_deinit() JYB_REQUIRES(s_blockLock) {
    const int rc = OPP_HTTP_DeInit(s_tProfDn.sdwId);
    s_httpActive = false;
    s_eProfileState = FSM_Profile_Init;
    mark_area_whole(s_tProfileUpgrade.p_cVersion);
    // The document's mode belongs to the profile: it changes with it, never before.
    DB_Set_SelfProcessProfile(s_mode);
    OPP_Store_Save();
    upgrade_deinit();
    report(s_reloadError);
    if (s_reloadError == 0)
        LOG_DBG_PRINTF("[Profile] Upgrade success.\r\n");
    else
        LOG_DBG_PRINTF("[Profile] Upgrade written, reload failed: %d\r\n", s_reloadError);
    DB_Set_UpgradeProfileState(0);
    const int e = rc < 0 ? -rc : rc;
    jyb::set_error(e);
    return -e;
}

// Ends the download and forgets the announcement.
void upgrade_deinit() {
    reset_document();
    // Restored or taken into use by now; an upgrade given up otherwise keeps
    // what it wrote.
    free_saved();
    s_flashTouched = false;
    s_reach = 0;
    OPP_OTA_DownLoadDeInit(&s_tProfileUpgrade);
    if (SoftTimer_IsOpen(&s_tProfileTimer) == 0) SoftTimer_Close(&s_tProfileTimer);
    if (SoftTimer_IsOpen(&s_tRetryTimer) == 0) SoftTimer_Close(&s_tRetryTimer);
}

}  // namespace

extern "C" {

int OPP_Profile_Upgrade(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5) {
    jyb::LockGuard hold(s_blockLock);
    return OPP_OTA_DownLoadInit(&s_tProfileUpgrade, p_cVersion, p_cUrl, p_cMd5, nullptr);
}

void OPP_Profile_SetState(E_ProfileFsm tState) { s_eProfileState = tState; }

void OPP_Profile_Upgrade_DeInit(void) {
    jyb::LockGuard hold(s_blockLock);
    upgrade_deinit();
}

int OPP_Profile_Upgrade_Loop(void) {
    jyb::LockGuard hold(s_blockLock);
    if (s_tProfileUpgrade.ucEnable == 0) return fail(JYB_EFAIL);
    if (SoftTimer_IsTimeout(&s_tProfileTimer) == 0) {
        s_eProfileState = FSM_Profile_Init;
        end_http();
        // A reload that already happened leaves nothing to put back.
        restore_profile();
        upgrade_deinit();
        report(JYB_ETIMEOUT);
        LOG_DBG_PRINTF("[Profile] Upgrade timeout!\r\n");
        DB_Set_UpgradeProfileState(0);
        return fail(JYB_ETIMEOUT);
    }
    if (SoftTimer_IsOpen(&s_tProfileTimer) != 0) SoftTimer_Open(&s_tProfileTimer, PROFILE_UPGRADE_TIMEOUT_MS);
    switch (s_eProfileState) {
    case FSM_Profile_Init: return step_init();
    case FSM_Profile_DownLoad: return step_download();
    case FSM_Profile_DeInit: return step_deinit();
    default: return fail(JYB_EBUSY);
    }
}

int OPP_Profile_DownLoadCallback(uint8_t *p_ucBuf, int32_t sdwLen) {
    if (p_ucBuf == nullptr || sdwLen < 1) return fail(JYB_EINVAL);
    // A refused document is not read any further; the loop ends the upgrade.
    if (s_docError != 0) return fail(s_docError);
    if (s_tProfDn.p_cPbuf == nullptr) {
        s_tProfDn.p_cPbuf = static_cast<char *>(pvPortMalloc(PROFILE_WINDOW_SIZE));
        if (s_tProfDn.p_cPbuf == nullptr) {
            JYB_LOG_MALLOC_ERROR();
            // The chunk is lost, and with it the document.
            refuse(JYB_ENOMEM, "no memory for the window");
            return fail(JYB_ENOMEM);
        }
        s_tProfDn.wLen = 0;
        s_tProfDn.sdwStartPos = 0;
        s_tProfDn.wFlag = 0;
    }
    s_md5.update(p_ucBuf, static_cast<size_t>(sdwLen));
    char *win = s_tProfDn.p_cPbuf;
    int32_t taken = 0;
    while (taken < sdwLen) {
        const int32_t room = kWindowText - s_tProfDn.wLen;
        const int32_t n = sdwLen - taken < room ? sdwLen - taken : room;
        memcpy(win + s_tProfDn.wLen, p_ucBuf + taken, static_cast<size_t>(n));
        s_tProfDn.wLen = static_cast<uint16_t>(s_tProfDn.wLen + n);
        win[s_tProfDn.wLen] = '\0';
        taken += n;

        const int32_t consumed = (s_tProfDn.wFlag & kCmdFound) != 0 ? OPP_Profile_DownloadParse(win, s_tProfDn.wLen)
                                                                      : parse_header();
        if (s_docError != 0) return fail(s_docError);
        if (consumed == 0 && s_tProfDn.wLen == kWindowText) {
            // A header or an object that can never fit: nothing would ever move.
            refuse(JYB_ETOOLONG, "header or attribute object longer than the window");
            return fail(JYB_ETOOLONG);
        }
        memmove(win, win + consumed, static_cast<size_t>(s_tProfDn.wLen - consumed));
        s_tProfDn.wLen = static_cast<uint16_t>(s_tProfDn.wLen - consumed);
        win[s_tProfDn.wLen] = '\0';
    }
    const uint32_t total = OPP_HTTP_DownLoadTotalSize(s_tProfDn.sdwId);
    if (total != 0 && OPP_HTTP_DownLoadSize(s_tProfDn.sdwId) >= total) finish_document();
    return s_docError != 0 ? fail(s_docError) : ok();
}

int32_t OPP_Profile_DownloadParse(const char *p_cBuf, int32_t sdwLen) {
    if (p_cBuf == nullptr || sdwLen < 1) return 0;
    const std::string_view text(p_cBuf, static_cast<size_t>(sdwLen));
    size_t pos = 0;
    for (;;) {
        const size_t open = text.find('{', pos);
        // Text between objects is skipped, so none of it needs keeping.
        if (open == std::string_view::npos) return sdwLen;
        const int span = json_span(p_cBuf + open, static_cast<int>(text.size() - open), '{', nullptr);
        // Unfinished: parsed whole once the next chunk completes it.
        if (span == 0) return static_cast<int32_t>(open);
        parse_object(jyb::sub(text, open, static_cast<size_t>(span)));
        if (s_docError != 0) return static_cast<int32_t>(open);
        pos = open + static_cast<size_t>(span);
    }
}

}  // extern "C"

namespace jyb {

int profile_power_on() {
    char version[sizeof s_oldVersion];
    shared_read(version, DB_Get_ProfileVer(), sizeof version);
    if (version[0] != '\0') return OPP_Profile_Init();
    log_printf("[Profile] The profile area was left incomplete: no profile until the cloud sends one\r\n");
    // Erased first: should power go again before the version is saved, the
    // marker is still down at the next start.
    uint8_t erased = 0xFF;
    if (DB_Write_Profile(0, &erased, 1) != 0 || DB_Write_Profile(HAL_FLASH_SECTOR_SIZE, &erased, 1) != 0)
        return fail(JYB_EWRITE);  // the marker stays down: tried again at the next start
    set_version("0");
    return ok();
}

}  // namespace jyb

void jyb::profile_upgrade_reset() {
    // A task that the kernel's reset stopped may have left the lock taken.
    s_blockLock.unlock();
    end_http();
    OPP_Profile_Upgrade_DeInit();
    s_tProfDn = T_ProfileDownload{0, -1, 0, 0, nullptr};
    s_eProfileState = FSM_Profile_Init;
    memset(s_oldVersion, 0, sizeof s_oldVersion);
    s_reloadError = 0;
}

bool jyb::profile_upgrade_announcement(const char **version, const char **url, const char **md5) {
    jyb::LockGuard hold(s_blockLock);
    if (!s_tProfileUpgrade.ucEnable) return false;
    *version = s_tProfileUpgrade.p_cVersion;
    *url = s_tProfileUpgrade.p_cUrl;
    *md5 = s_tProfileUpgrade.p_cMd5;
    return true;
}
