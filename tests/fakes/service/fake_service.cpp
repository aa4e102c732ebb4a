// The service side as a fake: the service loop's entry and passes, what the
// cloud link hands the service and the three upgrades (server answers,
// heartbeat, announcements), and the downloads the profile upgrade asks for.
// It answers with set results; no module is registered (the module getters
// answer null until a text is set) and nothing is downloaded.
#include "fake.h"
#include "service/http_client.h"
#include "service/mod_ota.h"
#include "service/ota.h"
#include "service/service_active.h"

namespace {

using jyb_fake::detail::text_arg;

// Stamps each record with the module name that reset() matches on. The bytes stay empty because
// the functions here pass only numbers and texts.
long long answer(const char *name, std::vector<long long> args = {}, std::vector<std::string> texts = {}) {
    return jyb_fake::detail::answer({"service", name, std::move(args), std::move(texts), {}});
}

// Logs the call, then fetches the text in a second locked step. A number set with set_result for
// the same name is dropped here; only set_text changes the answer. The pointer belongs to the
// recorder, so callers must not free it.
const char *text_answer(const char *name, std::vector<long long> args, std::vector<std::string> texts) {
    answer(name, std::move(args), std::move(texts));
    return jyb_fake::detail::text(name, nullptr);
}

// Calls are forgotten by module name, but results and texts only by the names listed here. A new
// fake function must be added to the list, or an answer set for it would carry over into the next
// test.
void reset() {
    jyb_fake::detail::reset_module(
        "service", {"OPP_ServiceActive_Init", "OPP_ServiceActive_Loop", "OPP_ServiceActive_SvrResult",
                    "OPP_ServiceActive_SetHeartbeat", "OPP_OTA_MasterModule", "OPP_OTA_Set_notifyCode",
                    "OPP_OTA_DownLoadInit", "OPP_OTA_DownLoadDeInit", "OPP_MOD_OTA_ModUpgrade",
                    "OPP_MOD_OTA_Get_modulesNum", "OPP_MOD_OTA_Get_nameByIndex", "OPP_MOD_OTA_Get_versionByIndex",
                    "OPP_MOD_OTA_Get_versionByName", "OPP_HTTP_Init", "OPP_HTTP_Download", "OPP_HTTP_DownloadOk",
                    "OPP_HTTP_DownLoadTotalSize", "OPP_HTTP_DownLoadSize", "OPP_HTTP_DeInit"});
}

}  // namespace

extern "C" {

void OPP_ServiceActive_Init(void) { answer("OPP_ServiceActive_Init"); }
int OPP_ServiceActive_Loop(void) { return static_cast<int>(answer("OPP_ServiceActive_Loop")); }
// The pointer argument is not recorded. The result is unsigned and widens without a sign, so
// 0xFFFFFFFF is recorded as 4294967295, not -1.
int OPP_ServiceActive_SvrResult(int32_t sdwCode, uint32_t dwResult, void *) {
    return static_cast<int>(answer("OPP_ServiceActive_SvrResult", {sdwCode, dwResult}));
}
void OPP_ServiceActive_SetHeartbeat(uint16_t wHeartBeat) { answer("OPP_ServiceActive_SetHeartbeat", {wHeartBeat}); }

// text_arg records a null as "(null)", so a test can tell a missing text from an empty one.
int OPP_OTA_MasterModule(const char *p_cVersion, const char *p_cUrl, const char *p_cMd5) {
    return static_cast<int>(
        answer("OPP_OTA_MasterModule", {}, {text_arg(p_cVersion), text_arg(p_cUrl), text_arg(p_cMd5)}));
}
void OPP_OTA_Set_notifyCode(int code) { answer("OPP_OTA_Set_notifyCode", {code}); }
// The parameter record is neither filled in nor recorded. The name is the last text here, at
// texts[3].
int OPP_OTA_DownLoadInit(T_DownloadParams *, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5,
                         const char *p_cName) {
    return static_cast<int>(answer("OPP_OTA_DownLoadInit", {},
                                   {text_arg(p_cVersion), text_arg(p_cUrl), text_arg(p_cMd5), text_arg(p_cName)}));
}
void OPP_OTA_DownLoadDeInit(T_DownloadParams *) { answer("OPP_OTA_DownLoadDeInit"); }

// Here the name comes first, at texts[0], and the version, URL and MD5 follow.
int OPP_MOD_OTA_ModUpgrade(const char *p_cName, const char *p_cVersion, const char *p_cUrl, const char *p_cMd5) {
    return static_cast<int>(answer("OPP_MOD_OTA_ModUpgrade", {},
                                   {text_arg(p_cName), text_arg(p_cVersion), text_arg(p_cUrl), text_arg(p_cMd5)}));
}
int OPP_MOD_OTA_Get_modulesNum(void) { return static_cast<int>(answer("OPP_MOD_OTA_Get_modulesNum")); }
// The answer is set per function, not per index: after one set_text, index 0 and index 5 get the
// same text. The index is only found in the recorded args.
const char *OPP_MOD_OTA_Get_nameByIndex(unsigned char index) {
    return text_answer("OPP_MOD_OTA_Get_nameByIndex", {index}, {});
}
const char *OPP_MOD_OTA_Get_versionByIndex(unsigned char index) {
    return text_answer("OPP_MOD_OTA_Get_versionByIndex", {index}, {});
}
const char *OPP_MOD_OTA_Get_versionByName(const char *name) {
    return text_answer("OPP_MOD_OTA_Get_versionByName", {}, {text_arg(name)});
}

// Success hands out id 0, and a nonzero result leaves the caller's id untouched. The parse
// callback is dropped and never called, so a test that needs downloaded data must deliver it some
// other way.
int OPP_HTTP_Init(int32_t *p_sdwId, const char *p_cUrl, T_HTTPDownloadParseCB) {
    const int rc = static_cast<int>(answer("OPP_HTTP_Init", {}, {text_arg(p_cUrl)}));
    if (rc == 0 && p_sdwId != nullptr) *p_sdwId = 0;
    return rc;
}
int OPP_HTTP_Download(int32_t sdwId) { return static_cast<int>(answer("OPP_HTTP_Download", {sdwId})); }
// The set result is cut to eight bits, so 256 would answer 0.
uint8_t OPP_HTTP_DownloadOk(int32_t sdwId) { return static_cast<uint8_t>(answer("OPP_HTTP_DownloadOk", {sdwId})); }
// A set result of -1 comes out as 4294967295 after the cast.
uint32_t OPP_HTTP_DownLoadTotalSize(int32_t sdwId) {
    return static_cast<uint32_t>(answer("OPP_HTTP_DownLoadTotalSize", {sdwId}));
}
uint32_t OPP_HTTP_DownLoadSize(int32_t sdwId) {
    return static_cast<uint32_t>(answer("OPP_HTTP_DownLoadSize", {sdwId}));
}
int OPP_HTTP_DeInit(int32_t sdwId) { return static_cast<int>(answer("OPP_HTTP_DeInit", {sdwId})); }

}  // extern "C"

namespace jyb {

// The four resets do the same work: each clears the calls and answers of the whole service module,
// not just its own part. Calling one halfway through a test therefore also wipes what the other
// parts recorded, and calling several in a row changes nothing more.
void service_active_reset() { reset(); }
void ota_reset() { reset(); }
void mod_ota_reset() { reset(); }
void http_client_reset() { reset(); }

}  // namespace jyb
