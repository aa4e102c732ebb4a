// The data member of a cloud frame read back and made through OpenSSL,
// independently of the library's own cipher. A test program that includes this links OpenSSL
// (jyb_test_uses_openssl in its deps.cmake).
#pragma once
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace jyb_test {

// Base64 text, decoded, then AES-128-CBC with PKCS#7 decrypted with the 16-byte
// key and IV. "<bad base64>" or "<does not decrypt>" when it is not such a text.
inline std::string cloud_decrypt(const std::string &b64, const unsigned char *key, const unsigned char *iv) {
    std::vector<unsigned char> bin(b64.size() + 4);
    int n = EVP_DecodeBlock(bin.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) return "<bad base64>";
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) --n;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> out(static_cast<size_t>(n) + 32);
    int l1 = 0, l2 = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &l1, bin.data(), n) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "<does not decrypt>";
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(l1 + l2));
}

// The other way: the plain text AES-128-CBC encrypted with PKCS#7, as Base64
// text (what a server puts into the data member).
inline std::string cloud_encrypt(const std::string &plain, const unsigned char *key, const unsigned char *iv) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> bin(plain.size() + 32);
    int l1 = 0, l2 = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                    EVP_EncryptUpdate(ctx, bin.data(), &l1, reinterpret_cast<const unsigned char *>(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, bin.data() + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return "<does not encrypt>";
    const size_t n = static_cast<size_t>(l1 + l2);
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), bin.data(), static_cast<int>(n));
    b64.resize(static_cast<size_t>(m));
    return b64;
}

}  // namespace jyb_test
