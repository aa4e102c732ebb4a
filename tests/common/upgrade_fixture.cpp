/*
 * Makes deterministic download images and their digests, and turns the frames queued for the cloud
 * back into plain fields that tests can compare. Each frame is copied off the queue, stripped of
 * its framing and parsed as JSON, then its data member is decrypted and parsed again.
 */
#include "upgrade_fixture.h"

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "cloud_cipher.h"
#include "cloud_ref.h"
#include "jyb/errors.h"

namespace jyb_test {

std::string image(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The i / 509 term breaks the 256-byte period of i * 13: with seed 0, byte 0 is 0 and byte 512
    // is 1.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed * 101 + i / 509) & 0xFF);
    return s;
}

std::string md5_hex(const std::string &s) {
    unsigned char d[16];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::vector<CloudReport> UpgradeTest::take_reports() {
    const auto *key = reinterpret_cast<const unsigned char *>(kSessionKey);
    std::vector<CloudReport> out;
    while (P_DSParam p = DS_Read(&ctrl_->pCommDsOut)) {
        EXPECT_EQ(p->From, FROM_MODULE);
        EXPECT_EQ(p->To, TO_CLOUD);
        const std::string raw(reinterpret_cast<const char *>(p->pBuffer), p->BufferLen);
        // Removed before the checks, so a malformed frame cannot keep the loop on the same entry.
        DS_DeleteFirstPos(&ctrl_->pCommDsOut);
        const bool framed =
            raw.size() >= 5 && raw.compare(0, 3, "QMZ") == 0 && raw.compare(raw.size() - 2, 2, "\r\n") == 0;
        EXPECT_TRUE(framed) << raw;
        if (!framed) continue;
        Json outer(raw.substr(3, raw.size() - 5));
        CloudReport r;
        if (cJSON_IsNumber(outer["code"])) r.code = outer["code"]->valueint;
        if (cJSON_IsString(outer["data"])) {
            // The session key is both key and IV; a failed decryption yields text that is not
            // JSON, so inner.p is null and the fields keep their defaults.
            Json inner(cloud_decrypt(outer["data"]->valuestring, key, key));
            EXPECT_NE(inner.p, nullptr) << raw;
            for (auto [field, name] : {std::pair{&r.status, "status"}, std::pair{&r.module, "moduleName"},
                                       std::pair{&r.version, "version"}, std::pair{&r.cur_version, "curVersion"}})
                if (cJSON_IsString(inner[name])) *field = inner[name]->valuestring;
            if (cJSON_IsNumber(inner["result"])) r.result = inner["result"]->valueint;
        }
        out.push_back(r);
    }
    return out;
}

// The step runs at least once; at the deadline the caller gets -JYB_EAGAIN back.
int UpgradeTest::while_waiting(const std::function<int()> &step) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int rc;
    while ((rc = step()) == -JYB_EAGAIN && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return rc;
}

}  // namespace jyb_test
