// The module's own firmware upgrade: the announced image is downloaded step by
// step into the platform's upgrade area, checked against the announced length
// and MD5, and only then selected for the next start. The result goes to the
// cloud, and once no profile or module upgrade runs the module restarts.
#include "service/ota.h"

#include <string.h>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/soft_timer.h"
#include "crypto/md5.h"
#include "flash.h"
#include "jyb/board.h"
#include "logger.h"
#include "plat/ota.h"
#include "routing/ds_ctrl.h"
#include "routing/msg_codes.h"
#include "service/http_client.h"
#include "storage/db.h"

namespace {

constexpr uint32_t kUpgradeLimitMs = 600000;
constexpr size_t kTextMax = 255;
constexpr uint32_t kCheckChunk = 256;

T_DownloadParams s_tMasterModUpgrade = {};
jyb::AtomicField<uint8_t> s_eOTAState{FSM_OTA_Init};
T_SoftTimer s_tOTATimer = {};
jyb::AtomicField<int> s_otaNotifyCode{0};
// An announcement from the data-stream task waits here until the manager
// task's next step takes it over, so the block the step works with is never
// changed or freed under it.
jyb::AtomicField<T_DownloadParams *> s_ptNotice{nullptr};

// The download of the current announcement.
struct Download {
    bool running;
    int32_t id;
    uint32_t area;   // first flash address of the upgrade area
    uint32_t room;   // its size
    uint32_t total;  // announced image length, once the header is in
    uint32_t written;
    int error;       // first failure of the body writer (positive), 0 while fine
};
Download s_tDn = {};

void free_text(char *&p) {
    if (p != nullptr) vPortFree(p);
    p = nullptr;
}

char *copy_text(const char *s, size_t n) {
    auto *p = static_cast<char *>(pvPortMalloc(n + 1));
    if (p != nullptr) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

// Length of a text, counted no further than max + 1.
size_t text_len(const char *s, size_t max) {
    size_t n = 0;
    while (n <= max && s[n] != '\0') ++n;
    return n;
}

bool same_text(const char *a, const char *b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

// Body writer: each sector of the area is erased when the image first reaches
// it. The HTTP client ignores the result; a failure is kept for the step.
int write_chunk(uint8_t *buf, int32_t len) {
    Download &d = s_tDn;
    if (d.error != 0 || len < 0) return -1;
    if (d.total == 0) {
        d.total = OPP_HTTP_DownLoadTotalSize(d.id);
        if (d.total == 0 || d.total > d.room) {
            LOG_DBG_PRINTF("[OTA] image of %u bytes does not fit the area of %u!\r\n", static_cast<unsigned>(d.total),
                           static_cast<unsigned>(d.room));
            d.error = d.total == 0 ? JYB_EVALUE : JYB_ETOOLONG;
            return -1;
        }
    }
    const auto n = static_cast<uint32_t>(len);
    if (n == 0) return 0;
    if (n > d.total - d.written) {  // the client never hands more than announced
        d.error = JYB_ETOOLONG;
        return -1;
    }
    const uint32_t end = d.written + n;
    for (uint32_t s = (d.written + HAL_FLASH_SECTOR_SIZE - 1) / HAL_FLASH_SECTOR_SIZE * HAL_FLASH_SECTOR_SIZE; s < end;
         s += HAL_FLASH_SECTOR_SIZE) {
        if (HAL_Flash_Erase(d.area + s, 1) != 0) {
            d.error = JYB_EWRITE;
            return -1;
        }
    }
    if (HAL_Flash_Write(d.area + d.written, buf, n) != 0) {
        d.error = JYB_EWRITE;
        return -1;
    }
    d.written = end;
    return 0;
}

void stop_download() {
    if (s_tDn.running) OPP_HTTP_DeInit(s_tDn.id);
    s_tDn = Download{};
}

// Takes over an announcement that arrived since the last step. One for another
// image ends a download of the old one, which starts again from the new URL.
void adopt_notice() {
    T_DownloadParams *n = s_ptNotice.exchange(nullptr, std::memory_order_acq_rel);
    if (n == nullptr) return;
    T_DownloadParams &b = s_tMasterModUpgrade;
    if (s_tDn.running && !(same_text(b.p_cUrl, n->p_cUrl) && same_text(b.p_cMd5, n->p_cMd5))) {
        LOG_DBG_PRINTF("[OTA] new announcement, download started again.\r\n");
        stop_download();
    }
    OPP_OTA_DownLoadDeInit(&b);
    b = *n;  // the texts change owner
    vPortFree(n);
}

// Reads the image back from flash: what the boot loader would start is what
// must match the announced digest.
int check_image() {
    jyb::Md5 md5;
    uint8_t chunk[kCheckChunk];
    for (uint32_t at = 0; at < s_tDn.total; at += kCheckChunk) {
        const uint32_t n = s_tDn.total - at < kCheckChunk ? s_tDn.total - at : kCheckChunk;
        if (HAL_Flash_Read(s_tDn.area + at, chunk, n) != 0) return jyb::fail(JYB_EFAIL);
        md5.update(chunk, n);
    }
    uint8_t digest[jyb::Md5::kDigestLen];
    md5.finish(digest);
    const char *want = s_tMasterModUpgrade.p_cMd5;
    if (!jyb::md5_text_matches(digest, want, want ? strlen(want) : 0)) {
        LOG_DBG_PRINTF("[OTA] image check failed!\r\n");
        return jyb::fail(JYB_EVALUE);
    }
    if (ota_platform_image_select(s_tDn.total) != 0) {
        LOG_DBG_PRINTF("[OTA] image not selected!\r\n");
        return jyb::fail(JYB_EWRITE);
    }
    return jyb::ok();
}

// End of the download, good or bad: reported, and the machine waits for the
// restart. The version changes only with a checked and selected image.
int finish(int rc) {
    stop_download();
    if (rc == 0) {
        const char *ver = s_tMasterModUpgrade.p_cVersion;
        DB_Set_DeviceFwVer(reinterpret_cast<uint8_t *>(const_cast<char *>(ver)), static_cast<int>(strlen(ver)));
        LOG_DBG_PRINTF("[OTA] image %s ready.\r\n", ver);
    } else {
        LOG_DBG_PRINTF("[OTA] download failed: %d\r\n", rc);
    }
    OPP_OTA_Result_report(rc < 0 ? -rc : rc);
    OPP_OTA_SetState(FSM_OTA_Waiting);
    jyb::set_error(rc < 0 ? -rc : rc);
    return rc;
}

int start_download() {
    char *host = nullptr, *path = nullptr;
    uint16_t port = 0;
    // An unusable URL is retried on every step until the time limit.
    const int r = OPP_HTTP_ParseUrlInit(s_tMasterModUpgrade.p_cUrl, &host, &path, &port);
    if (r != 0) return r;
    OPP_HTTP_ParseUrlDeInit(host, path);

    DB_Set_masterModOtaState(1);
    s_tDn = Download{};
    ota_platform_image_area(&s_tDn.area, &s_tDn.room);
    // An image selected earlier must not stay bootable while its area is rewritten.
    if (ota_platform_image_select(0) != 0) return finish(-JYB_EWRITE);
    int32_t id = -1;
    const int h = OPP_HTTP_Init(&id, s_tMasterModUpgrade.p_cUrl, write_chunk);
    if (h == -JYB_ENOMEM) return h;  // tried again on the next step
    if (h != 0) return finish(h);
    s_tDn.running = true;
    s_tDn.id = id;
    return jyb::fail(JYB_EAGAIN);
}

int download_step() {
    const int r = OPP_HTTP_Download(s_tDn.id);
    if (s_tDn.error != 0) return finish(-s_tDn.error);
    // A step without memory is tried again; the time limit bounds it.
    if (r == -JYB_EAGAIN || r == -JYB_ENOMEM) return r;
    if (r != 0) {
        s_tDn.running = false;  // the client has already removed it
        return finish(r);
    }
    if (OPP_HTTP_DownloadOk(s_tDn.id) == 0) return jyb::fail(JYB_EAGAIN);
    return finish(check_image());
}

}  // namespace

extern "C" {

int OPP_OTA_DownLoadInit(T_DownloadParams *p_tArgs, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5,
                         const char *p_cName) {
    if (p_tArgs == nullptr || p_cVersion == nullptr || p_cUrl == nullptr || p_cMd5 == nullptr)
        return jyb::fail(JYB_EINVAL);
    // Texts are measured within their limit: an unterminated or huge text is refused.
    const size_t lv = text_len(p_cVersion, kTextMax), lu = text_len(p_cUrl, kTextMax), lm = text_len(p_cMd5, kTextMax),
                 ln = p_cName ? text_len(p_cName, kTextMax) : 0;
    if (lv == 0 || lu == 0 || lm == 0 || lv > kTextMax || lu > kTextMax || lm > kTextMax || ln > kTextMax)
        return jyb::fail(JYB_EINVAL);
    OPP_OTA_DownLoadDeInit(p_tArgs);
    p_tArgs->p_cVersion = copy_text(p_cVersion, lv);
    p_tArgs->p_cUrl = copy_text(p_cUrl, lu);
    p_tArgs->p_cMd5 = copy_text(p_cMd5, lm);
    if (ln > 0) p_tArgs->p_cName = copy_text(p_cName, ln);
    if (p_tArgs->p_cVersion == nullptr || p_tArgs->p_cUrl == nullptr || p_tArgs->p_cMd5 == nullptr ||
        (ln > 0 && p_tArgs->p_cName == nullptr)) {
        jyb::log_malloc_error(__LINE__, "OPP_OTA_DownLoadInit");
        OPP_OTA_DownLoadDeInit(p_tArgs);
        return jyb::fail(JYB_ENOMEM);
    }
    p_tArgs->ucEnable = 1;
    return jyb::ok();
}

void OPP_OTA_DownLoadDeInit(T_DownloadParams *p_tArgs) {
    if (p_tArgs == nullptr) return;
    free_text(p_tArgs->p_cName);
    free_text(p_tArgs->p_cVersion);
    free_text(p_tArgs->p_cUrl);
    free_text(p_tArgs->p_cMd5);
    p_tArgs->ucEnable = 0;
}

void OPP_OTA_Set_notifyCode(int code) { s_otaNotifyCode.store(code, std::memory_order_relaxed); }

int OPP_OTA_Get_notifyCode(void) { return s_otaNotifyCode.load(std::memory_order_relaxed); }

int OPP_OTA_MasterModule(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5) {
    jyb::HeapBuf<T_DownloadParams> block(1);
    if (!block) {
        jyb::log_malloc_error(__LINE__, "OPP_OTA_MasterModule");
        return jyb::fail(JYB_ENOMEM);
    }
    *block.get() = T_DownloadParams{};
    const int r = OPP_OTA_DownLoadInit(block.get(), p_cVersion, p_cUrl, p_cMd5, nullptr);
    if (r != 0) return r;
    // A notice not yet taken over is replaced by this newer one.
    T_DownloadParams *old = s_ptNotice.exchange(block.release(), std::memory_order_acq_rel);
    if (old != nullptr) {
        OPP_OTA_DownLoadDeInit(old);
        vPortFree(old);
    }
    return jyb::ok();
}

void OPP_OTA_SetState(E_OTAFsm tState) { s_eOTAState.store(static_cast<uint8_t>(tState), std::memory_order_relaxed); }

void OPP_OTA_DeInit(void) {
    if (SoftTimer_IsOpen(&s_tOTATimer) == 0) SoftTimer_Close(&s_tOTATimer);
    stop_download();
    OPP_OTA_DownLoadDeInit(&s_tMasterModUpgrade);
    T_DownloadParams *n = s_ptNotice.exchange(nullptr, std::memory_order_acq_rel);
    if (n != nullptr) {
        OPP_OTA_DownLoadDeInit(n);
        vPortFree(n);
    }
}

void OPP_OTA_Result_report(int result) {
    const int code = OPP_OTA_Get_notifyCode() == MSG_DEVID_CHECK ? MSG_UPGRADE_RESULT : MSG_MODULE_RESULT;
    OPP_DSCtrl_Pack(code, static_cast<uint8_t>(result), nullptr, 0, FROM_MODULE, TO_CLOUD);
}

int OPP_OTA_Loop(void) {
    adopt_notice();
    if (s_tMasterModUpgrade.ucEnable == 0) return -1;

    if (SoftTimer_IsTimeout(&s_tOTATimer) == 0) {
        OPP_OTA_SetState(FSM_OTA_Init);
        OPP_OTA_DeInit();
        DB_Set_masterModOtaState(0);
        OPP_OTA_Result_report(JYB_ETIMEOUT);
        LOG_DBG_PRINTF("[OTA] timeout!\r\n");
        return jyb::fail(JYB_ETIMEOUT);
    }
    if (SoftTimer_IsOpen(&s_tOTATimer) != 0) SoftTimer_Open(&s_tOTATimer, kUpgradeLimitMs);

    switch (static_cast<E_OTAFsm>(s_eOTAState.load(std::memory_order_relaxed))) {
    case FSM_OTA_Init: return s_tDn.running ? download_step() : start_download();
    case FSM_OTA_Waiting:
        if (DB_Get_modsOtaState() == 0 && DB_Get_UpgradeProfileState() == 0) OPP_OTA_SetState(FSM_OTA_DeInit);
        return jyb::fail(JYB_EBUSY);
    case FSM_OTA_DeInit:
        OPP_OTA_DeInit();
        DB_Set_masterModOtaState(0);
        // Ready for a new announcement should the reset come back (it does not on a chip).
        OPP_OTA_SetState(FSM_OTA_Init);
        HAL_SYS_Reset();
        return jyb::ok();
    default: return jyb::fail(JYB_EBUSY);
    }
}

}  // extern "C"

void jyb::ota_reset() {
    OPP_OTA_DeInit();
    s_tDn = Download{};
    s_eOTAState.store(FSM_OTA_Init);
    s_otaNotifyCode.store(0);
}

const T_DownloadParams *jyb::ota_announcement() {
    if (const T_DownloadParams *n = s_ptNotice.load()) return n;
    return s_tMasterModUpgrade.ucEnable ? &s_tMasterModUpgrade : nullptr;
}
