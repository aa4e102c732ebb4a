// Upgrades of other modules: announcements wait in four slots in the order
// they came; one image at a time is downloaded with the HTTP client and handed
// to the registered module's callback chunk by chunk, while its MD5 is worked
// out. The module learns at the end whether the image is good, and the cloud
// gets the result with the module's name.
#include "service/mod_ota.h"

#include <string.h>

#include "cloud/net_pack.h"
#include "cloud/session.h"
#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "crypto/md5.h"
#include "logger.h"
#include "routing/ds_ctrl.h"
#include "routing/msg_codes.h"
#include "service/http_client.h"
#include "storage/db.h"

namespace {

T_ModsInfo s_tModsInfo = {};
T_ModOtaParams s_tModOta = {};
// The slots are filled by the cloud receiver's task and worked on by the
// manager task: slot 0, once enabled, belongs to the manager task alone; every
// other change of the slots is made under this lock.
jyb::TaskLock s_slotsLock;
jyb::AtomicField<uint8_t> s_state{FSM_MOD_OTA_Init};

// The current try of slot 0's download.
struct Transfer {
    bool http;          // a download of the HTTP client is open
    uint32_t received;  // bytes handed to the module
    uint32_t total;     // image length announced by the server
    jyb::Md5 md5;
};
Transfer s_tDn;
T_SoftTimer s_tRetry = {};  // pause before the next try after a failed one

// A result that could not be queued (no memory for the frame, say) is tried
// again on the next steps, a bounded number of times: the cloud must learn how
// an upgrade ended, but a module that is offline must not stop the queue.
constexpr uint8_t kReportTries = 20;
struct PendingReport {
    bool due;
    uint8_t tries;  // left
    uint8_t result;
    char name[MOD_OTA_NAME_SIZE];
};
PendingReport s_tReport = {};

// Length of a text, counted no further than max + 1.
size_t text_len(const char *s, size_t max) {
    size_t n = 0;
    while (n <= max && s[n] != '\0') ++n;
    return n;
}

bool same_text(const char *a, const char *b) {
    return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

T_ModInfo *find_module(const char *name) {
    if (name == nullptr) return nullptr;
    const int n = jyb::atomic_view(s_tModsInfo.modsNum).load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (strncmp(s_tModsInfo.mods[i].name, name, MOD_OTA_NAME_SIZE) == 0) return &s_tModsInfo.mods[i];
    return nullptr;
}

const char *slot0_name() {
    const char *n = s_tModOta.ota[0].p_cName;
    return n != nullptr ? n : "";
}

// Tells the module that what it received of this image is not to be used.
void discard(int error) {
    if (s_tDn.received == 0) return;
    T_ModInfo *m = find_module(s_tModOta.ota[0].p_cName);
    if (m != nullptr && m->otaCb != nullptr)
        m->otaCb(nullptr, -error, static_cast<int>(s_tDn.received), static_cast<int>(s_tDn.total));
    s_tDn.received = 0;
}

void start_try() {
    s_tDn.received = 0;
    s_tDn.total = 0;
    s_tDn.md5.reset();
}

// Ends this try's download, if the HTTP client still has it.
void end_http() {
    if (s_tDn.http) OPP_HTTP_DeInit(s_tModOta.httpId);
    s_tDn.http = false;
}

// Slot 0 is done with: released, its limit stopped, ready for the next one.
void release_slot0() {
    end_http();
    if (SoftTimer_IsOpen(&s_tRetry) == 0) SoftTimer_Close(&s_tRetry);
    OPP_MOD_OTA_SetState(FSM_MOD_OTA_Init);
    jyb::LockGuard hold(s_slotsLock);
    OPP_MOD_OTA_DeInit(&s_tModOta.ota[0]);
}

// Moves the waiting announcements up, keeping their order. True when slot 0
// holds one afterwards. Caller holds the lock.
bool move_up() {
    T_DownloadParams *ota = s_tModOta.ota;
    int to = 0;
    for (int from = 0; from < MOD_OTA_SLOTS; ++from) {
        if (ota[from].ucEnable == 0) continue;
        if (from != to) {
            ota[to] = ota[from];  // the texts change owner
            ota[from] = T_DownloadParams{};
        }
        ++to;
    }
    return ota[0].ucEnable != 0;
}

int step_init() {
    if (SoftTimer_IsTimeout(&s_tRetry) == -1) return jyb::fail(JYB_EAGAIN);
    if (SoftTimer_IsOpen(&s_tRetry) == 0) SoftTimer_Close(&s_tRetry);
    start_try();
    int32_t id = -1;
    const int rc = OPP_HTTP_Init(&id, s_tModOta.ota[0].p_cUrl, OPP_MOD_OTA_DownLoadCallback);
    if (rc != 0) {
        LOG_DBG_PRINTF("[MOD OTA] <%s> download not started: %d\r\n", slot0_name(), rc);
        SoftTimer_Open(&s_tRetry, MOD_OTA_RETRY_PAUSE_MS);
        return rc;
    }
    s_tModOta.httpId = id;
    s_tDn.http = true;
    OPP_MOD_OTA_SetState(FSM_MOD_OTA_DownLoad);
    return jyb::ok();
}

int step_download() {
    const int rc = OPP_HTTP_Download(s_tModOta.httpId);
    if (rc == -JYB_EAGAIN || rc == -JYB_ENOMEM) return rc;  // nothing yet, or tried again next pass
    if (rc != 0) {
        // The client has dropped the download (refused, cut or unusable answer).
        s_tDn.http = false;
        LOG_DBG_PRINTF("[MOD OTA] <%s> download broken (%d), starting again.\r\n", slot0_name(), rc);
        discard(-rc);
        OPP_MOD_OTA_SetState(FSM_MOD_OTA_Init);
        SoftTimer_Open(&s_tRetry, MOD_OTA_RETRY_PAUSE_MS);
        return rc;
    }
    if (OPP_HTTP_DownloadOk(s_tModOta.httpId)) OPP_MOD_OTA_SetState(FSM_MOD_OTA_DeInit);
    return jyb::ok();
}

// The whole image has arrived: it counts only with the announced MD5.
int step_deinit() {
    const int rc = OPP_HTTP_DeInit(s_tModOta.httpId);
    s_tDn.http = false;
    OPP_MOD_OTA_SetState(FSM_MOD_OTA_Init);
    const T_DownloadParams &slot = s_tModOta.ota[0];
    uint8_t digest[jyb::Md5::kDigestLen];
    s_tDn.md5.finish(digest);
    const bool good =
        s_tDn.total > 0 && jyb::md5_text_matches(digest, slot.p_cMd5, slot.p_cMd5 ? strlen(slot.p_cMd5) : 0);
    T_ModInfo *m = find_module(slot.p_cName);
    if (!good) {
        LOG_DBG_PRINTF("[MOD OTA] <%s> image check failed!\r\n", slot0_name());
        discard(JYB_EVALUE);
        OPP_MOD_OTA_Result_report(JYB_EVALUE, slot.p_cName);
        release_slot0();
        return jyb::fail(JYB_EVALUE);
    }
    if (m != nullptr) {
        // The announced version fits: it was checked when it was queued. It is
        // recorded first, so the module may read it when it learns the image is good.
        const size_t n = strlen(slot.p_cVersion);
        memcpy(m->version, slot.p_cVersion, n);
        m->version[n] = '\0';
        if (m->otaCb != nullptr)
            m->otaCb(nullptr, 0, static_cast<int>(s_tDn.received), static_cast<int>(s_tDn.total));
    }
    s_tDn.received = 0;
    OPP_MOD_OTA_Result_report(0, slot.p_cName);
    release_slot0();
    LOG_DBG_PRINTF("[MOD OTA] Upgrade success.\r\n");
    const int e = rc < 0 ? -rc : rc;
    jyb::set_error(e);
    return -e;
}

}  // namespace

namespace jyb {

void mod_ota_reset() {
    end_http();
    start_try();
    if (SoftTimer_IsOpen(&s_tRetry) == 0) SoftTimer_Close(&s_tRetry);
    {
        LockGuard hold(s_slotsLock);
        for (T_DownloadParams &slot : s_tModOta.ota) OPP_MOD_OTA_DeInit(&slot);
    }
    OPP_MOD_OTA_SetState(FSM_MOD_OTA_Init);
    s_tReport = PendingReport{};
    jyb::atomic_view(s_tModsInfo.modsNum).store(0, std::memory_order_release);
    for (T_ModInfo &m : s_tModsInfo.mods) m = T_ModInfo{};
}

}  // namespace jyb

extern "C" {

int OPP_MOD_OTA_Config(const char *name, const char *version, modulesOtaCallback_t otaCb) {
    if (name == nullptr || version == nullptr || otaCb == nullptr) return -1;
    const size_t ln = text_len(name, MOD_OTA_NAME_SIZE), lv = text_len(version, MOD_OTA_VERSION_SIZE);
    // An empty name, the module's own or one already taken could never be told apart.
    if (ln == 0 || ln >= MOD_OTA_NAME_SIZE || lv >= MOD_OTA_VERSION_SIZE || strcmp(name, get_name()) == 0 ||
        find_module(name) != nullptr)
        return -1;
    const int n = jyb::atomic_view(s_tModsInfo.modsNum).load(std::memory_order_acquire);
    if (n >= MOD_OTA_MODULES_MAX) return -1;
    T_ModInfo &m = s_tModsInfo.mods[n];
    memcpy(m.name, name, ln + 1);
    memcpy(m.version, version, lv + 1);
    m.otaCb = otaCb;
    jyb::atomic_view(s_tModsInfo.modsNum).store(n + 1, std::memory_order_release);
    return 0;
}

int OPP_MOD_OTA_Get_modulesNum(void) { return jyb::atomic_view(s_tModsInfo.modsNum).load(std::memory_order_acquire); }

const char *OPP_MOD_OTA_Get_nameByIndex(unsigned char index) {
    return index < OPP_MOD_OTA_Get_modulesNum() ? s_tModsInfo.mods[index].name : nullptr;
}

const char *OPP_MOD_OTA_Get_versionByIndex(unsigned char index) {
    return index < OPP_MOD_OTA_Get_modulesNum() ? s_tModsInfo.mods[index].version : nullptr;
}

const char *OPP_MOD_OTA_Get_versionByName(const char *name) {
    const T_ModInfo *m = find_module(name);
    return m != nullptr ? m->version : nullptr;
}

int OPP_MOD_OTA_ModUpgrade(const char *p_cName, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5) {
    if (p_cName == nullptr || p_cVersion == nullptr) return jyb::fail(JYB_EINVAL);
    // The version must fit the registration it replaces once the image is good.
    if (text_len(p_cVersion, MOD_OTA_VERSION_SIZE) >= MOD_OTA_VERSION_SIZE) return jyb::fail(JYB_EINVAL);
    if (find_module(p_cName) == nullptr) {
        LOG_DBG_PRINTF("[MOD OTA] <%.*s> is not registered!\r\n", MOD_OTA_NAME_SIZE - 1, p_cName);
        return jyb::fail(JYB_ENOTFOUND);
    }
    T_DownloadParams block{};
    const int r = OPP_OTA_DownLoadInit(&block, p_cVersion, p_cUrl, p_cMd5, p_cName);
    if (r != 0) return r;

    jyb::LockGuard hold(s_slotsLock);
    T_DownloadParams *ota = s_tModOta.ota;
    for (int i = 0; i < MOD_OTA_SLOTS; ++i) {
        if (ota[i].ucEnable == 0 || !same_text(ota[i].p_cName, block.p_cName)) continue;
        // The same image again (a notice sent twice) is already on its way.
        if (same_text(ota[i].p_cUrl, block.p_cUrl) && same_text(ota[i].p_cMd5, block.p_cMd5) &&
            same_text(ota[i].p_cVersion, block.p_cVersion)) {
            OPP_OTA_DownLoadDeInit(&block);
            return jyb::ok();
        }
        // A newer image for a module still waiting takes the older one's place.
        if (i > 0) {
            OPP_OTA_DownLoadDeInit(&ota[i]);
            ota[i] = block;
            return jyb::ok();
        }
    }
    for (int i = 0; i < MOD_OTA_SLOTS; ++i) {
        if (ota[i].ucEnable != 0) continue;
        ota[i] = block;
        return jyb::ok();
    }
    OPP_OTA_DownLoadDeInit(&block);
    jyb::set_error(JYB_EBUSY);
    return JYB_EBUSY;
}

void OPP_MOD_OTA_SetState(E_ModOtaFsm tState) {
    s_state.store(static_cast<uint8_t>(tState), std::memory_order_relaxed);
    s_tModOta.state = tState;
}

void OPP_MOD_OTA_DeInit(T_DownloadParams *pMod) {
    OPP_OTA_DownLoadDeInit(pMod);
    if (SoftTimer_IsOpen(&s_tModOta.timer) == 0) SoftTimer_Close(&s_tModOta.timer);
}

int OPP_MOD_OTA_DownLoadCallback(uint8_t *p_ucBuf, int32_t sdwLen) {
    if (p_ucBuf == nullptr || sdwLen < 1) return jyb::fail(JYB_EINVAL);
    const char *name = s_tModOta.ota[0].p_cName;
    if (name == nullptr) return 0;
    LOG_DBG_PRINTF("[MOD OTA] Module %s recv len: %d\r\n", name, static_cast<int>(sdwLen));
    if (s_tDn.received == 0) s_tDn.total = OPP_HTTP_DownLoadTotalSize(s_tModOta.httpId);
    s_tDn.md5.update(p_ucBuf, static_cast<size_t>(sdwLen));
    s_tDn.received += static_cast<uint32_t>(sdwLen);
    T_ModInfo *m = find_module(name);
    if (m != nullptr && m->otaCb != nullptr)
        m->otaCb(p_ucBuf, static_cast<int>(sdwLen), static_cast<int>(s_tDn.received), static_cast<int>(s_tDn.total));
    return 0;
}

void OPP_MOD_OTA_Result_report(int result, const char *modName) {
    const int code = OPP_OTA_Get_notifyCode() == MSG_DEVID_CHECK ? MSG_UPGRADE_RESULT : MSG_MODULE_RESULT;
    const size_t len = modName != nullptr ? text_len(modName, MOD_OTA_NAME_SIZE - 1) : 0;
    PendingReport r{false, kReportTries, static_cast<uint8_t>(result), {}};
    if (len > 0) memcpy(r.name, modName, len);
    // A report tried again keeps counting its tries.
    if (s_tReport.due && s_tReport.result == r.result && strcmp(s_tReport.name, r.name) == 0) r.tries = s_tReport.tries;
    // The packer queues the frame for the cloud as OPP_DSCtrl_Pack would, and says when it could not.
    const int rc = OPP_NET_Pack(code, r.result, len > 0 ? r.name : nullptr, static_cast<int>(len), FROM_MODULE,
                                TO_CLOUD);
    if (rc != 0 && r.tries > 0) {
        r.due = true;
        r.tries--;
        LOG_DBG_PRINTF("[MOD OTA] <%s> result %u not queued (%d), tried again.\r\n", r.name, r.result, rc);
    }
    s_tReport = r;
}

int OPP_MOD_OTA_Loop(void) {
    if (s_tReport.due) {
        OPP_MOD_OTA_Result_report(s_tReport.result, s_tReport.name);
        if (s_tReport.due) {
            DB_Set_modsOtaState(1);
            return jyb::fail(JYB_EAGAIN);
        }
    }
    {
        jyb::LockGuard hold(s_slotsLock);
        if (s_tModOta.ota[0].ucEnable == 0) {
            if (!move_up()) DB_Set_modsOtaState(0);
            return -1;  // a moved announcement starts on the next step
        }
    }
    DB_Set_modsOtaState(1);

    if (SoftTimer_IsTimeout(&s_tModOta.timer) == 0) {
        end_http();
        discard(JYB_ETIMEOUT);
        OPP_MOD_OTA_Result_report(JYB_ETIMEOUT, s_tModOta.ota[0].p_cName);
        LOG_DBG_PRINTF("[MOD OTA] <%s> Timeout!\r\n", slot0_name());
        release_slot0();
        return jyb::fail(JYB_ETIMEOUT);
    }
    if (SoftTimer_IsOpen(&s_tModOta.timer) != 0) SoftTimer_Open(&s_tModOta.timer, MOD_OTA_TIMEOUT_MS);

    switch (static_cast<E_ModOtaFsm>(s_state.load(std::memory_order_relaxed))) {
    case FSM_MOD_OTA_Init: return step_init();
    case FSM_MOD_OTA_DownLoad: return step_download();
    case FSM_MOD_OTA_DeInit: return step_deinit();
    default: return jyb::fail(JYB_EBUSY);
    }
}

}  // extern "C"

const T_DownloadParams *jyb::mod_ota_announcement(int slot) {
    if (slot < 0 || slot >= MOD_OTA_SLOTS) return nullptr;
    return s_tModOta.ota[slot].ucEnable ? &s_tModOta.ota[slot] : nullptr;
}
