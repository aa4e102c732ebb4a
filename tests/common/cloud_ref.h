// Reference pieces of the cloud tests, independent of the library's own code:
// cJSON reads JSON back, OpenSSL does AES-128-CBC and Base64, and profile
// entries are laid out as they stand in flash. A test folder that includes
// this links cJSON and OpenSSL (jyb_test_uses_cjson / jyb_test_uses_openssl).
#pragma once
#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "profile/profile.h"

namespace jyb_test {

// A JSON document that frees itself.
struct Json {
    explicit Json(const std::string &text) : p(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~Json() { cJSON_Delete(p); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    const cJSON *operator[](const char *key) const { return cJSON_GetObjectItemCaseSensitive(p, key); }
    cJSON *p;
};

// One 28-byte profile entry as the flash holds it, with a nonzero link word.
inline std::vector<uint8_t> profile_entry(uint8_t id, uint8_t type, uint8_t len, const char *name) {
    std::vector<uint8_t> e(PROFILE_ENTRY_SIZE, 0);
    e[0] = id;
    e[1] = type;
    e[2] = len;
    std::memcpy(e.data() + 4, name, std::strlen(name));
    e[24] = 1;
    return e;
}

// AES-128-CBC with PKCS#7 through OpenSSL: the first 16 bytes of key and iv.
// Empty text with ok false when OpenSSL refuses (a bad padding on decryption).
inline std::string aes_cbc(bool encrypt, const std::string &in, const char *key, const char *iv, bool *ok) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(in.size() + 32);
    int n1 = 0, n2 = 0;
    *ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key),
                            reinterpret_cast<const unsigned char *>(iv), encrypt ? 1 : 0) == 1 &&
          EVP_CipherUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char *>(in.data()),
                           static_cast<int>(in.size())) == 1 &&
          EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!*ok) return {};
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n1 + n2));
}

inline std::string base64_encode(const std::string &in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Empty text with ok false for text that is not Base64.
inline std::string base64_decode(const std::string &in, bool *ok) {
    std::string out(in.size() + 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
    *ok = n >= 0;
    if (n < 0) return {};
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --n;
    out.resize(static_cast<size_t>(n));
    return out;
}

// A frame's data member back to its inner object, or a marker saying why not.
inline std::string decrypt_data(const std::string &b64, const char *key, const char *iv) {
    bool ok = false;
    const std::string bin = base64_decode(b64, &ok);
    if (!ok) return "<bad base64>";
    const std::string plain = aes_cbc(false, bin, key, iv, &ok);
    return ok ? plain : "<does not decrypt>";
}

}  // namespace jyb_test
