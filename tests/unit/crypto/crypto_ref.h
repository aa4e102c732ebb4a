// Shared by the crypto tests: hex helpers and OpenSSL as the reference.
#pragma once
#include <openssl/evp.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

inline Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// AES-128 through OpenSSL's EVP interface; `pad` switches PKCS#7 on or off.
// Returns false when OpenSSL refuses (for example a bad padding on decryption).
inline bool ossl(const EVP_CIPHER *cipher, bool enc, bool pad, const Bytes &key, const uint8_t *iv,
                 const Bytes &in, Bytes &out) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    out.assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
}

inline std::string ossl_base64(const Bytes &in) {
    std::string s(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(s.data()), in.data(), static_cast<int>(in.size()));
    s.resize(static_cast<size_t>(n));
    return s;
}

}  // namespace crypto_test
