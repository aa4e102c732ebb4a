// The profile document a cloud announcement points at, through the profile
// upgrade as the service loop runs it: the HTTP client fetches it (from the
// host port's in-memory peer, through the real socket layer), the streaming parser writes its attribute objects to the
// profile area, the profile is reloaded and the result reported.
// Input: four read sizes, then the document (served with a 200 answer and its
// Content-Length).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/md5.h"
#include "device_state.h"
#include "fuzz_host.h"
#include "host/kernel_ctl.h"
#include "host/net_ctl.h"
#include "profile/profile.h"
#include "profile/profile_upgrade.h"
#include "storage/db.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    jyb_fuzz::device_init();
    OPP_Profile_DeInit();  // each input starts without a profile and ends freeing the one it loaded
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 32768) return -1;
    jyb_fuzz::Run run;
    jyb_fuzz::device_begin(0x70, 0);
    const size_t doc_len = size - 4;
    char head[80];
    const int head_len = std::snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", doc_len);
    uint8_t *answer = jyb_fuzz::heap_copy(head, static_cast<size_t>(head_len), static_cast<size_t>(head_len) + doc_len);
    if (doc_len != 0) std::memcpy(answer + head_len, data + 4, doc_len);
    if (jyb_host_net_peer("127.0.0.1", 8080, answer, static_cast<size_t>(head_len) + doc_len, data, 4) != 0) std::abort();

    // The document's own MD5 is announced, so that a whole document is taken into use.
    jyb::Md5 md5;
    md5.update(data + 4, doc_len);
    uint8_t digest[jyb::Md5::kDigestLen];
    md5.finish(digest);
    char md5_text[2 * jyb::Md5::kDigestLen + 1];
    for (size_t i = 0; i < jyb::Md5::kDigestLen; ++i) std::snprintf(md5_text + 2 * i, 3, "%02x", digest[i]);
    if (OPP_Profile_Upgrade("9", "http://127.0.0.1:8080/profile.json", md5_text) == 0) {
        // One HTTP read per step; steps without a read are at most every other one.
        const size_t steps = 2 * (static_cast<size_t>(head_len) + doc_len) + 16;
        for (size_t i = 0; i < steps; ++i)
            if (OPP_Profile_Upgrade_Loop() == -1 && DB_Get_UpgradeProfileState() == 0) break;
        // Whatever is still running ends with the upgrade's time limit.
        jyb_host_clock_advance(PROFILE_UPGRADE_TIMEOUT_MS + 1);
        OPP_Profile_Upgrade_Loop();
    }
    if (jyb_host_net_peer_connections() != 0) std::abort();
    OPP_Profile_DeInit();
    jyb_fuzz::device_end();
    std::free(answer);
    return 0;
}
