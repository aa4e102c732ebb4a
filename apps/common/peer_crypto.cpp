/*
 * Wraps OpenSSL's AES-128-CBC, MD5 and random generator in functions on strings, and adds Base64
 * and hexadecimal conversion. Both AES directions go through cbc(), which checks the sizes before
 * it touches the library; the MD5 functions print their digest through hex_encode(), and
 * random_text() draws on random_bytes(). Unsuitable input comes back as nullopt, while a failure
 * in random_bytes() or md5_hex() ends the program. No state is kept here between calls.
 */
#include "peer_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace jyb_peer {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char *>(s.data()); }

std::optional<std::string> cbc(bool encrypt, std::string_view in, std::string_view key, std::string_view iv) {
    if (key.size() != 16 || iv.size() != 16) return std::nullopt;
    // CBC ciphertext with padding is at least one block and a whole number of blocks; an empty
    // plaintext, by contrast, is valid and encrypts to 16 bytes of padding.
    if (!encrypt && (in.empty() || in.size() % 16 != 0)) return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    // Padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes of plaintext become 32,
    // and 5 become 16. The real length is known only after the final step, hence the resize below.
    std::string out(in.size() + 16, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int l1 = 0, l2 = 0;
    // The && chain stops at the first failing call. When decrypting, the final call is the one
    // that checks the padding, so a wrong key usually shows up there.
    const bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(key), bytes_of(iv),
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CipherUpdate(ctx.get(), o, &l1, bytes_of(in), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), o + l1, &l2) == 1;
    if (!ok) {
        // A failed decryption may already have written plaintext into the buffer, so it is
        // overwritten before being freed.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(l1 + l2));
    return out;
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> aes128_cbc_encrypt(std::string_view plain, std::string_view key, std::string_view iv) {
    return cbc(true, plain, key, iv);
}

std::optional<std::string> aes128_cbc_decrypt(std::string_view cipher, std::string_view key, std::string_view iv) {
    return cbc(false, cipher, key, iv);
}

std::string base64_encode(std::string_view bytes) {
    // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a
    // terminating zero, which the extra byte makes room for. For 5 bytes that is 8 + 1, cut back
    // to 8 afterwards.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes_of(bytes),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only as the third or fourth character of the last group; anywhere
            // else "=" falls through to b64_value() and is refused as outside the alphabet.
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad) return std::nullopt;  // a character after padding
            v[k] = b64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values form 24 bits. "TWE=" gives 19, 22, 4 and 0, together 0x4D6100; with
        // one pad character only the first two bytes, "Ma", are output.
        const unsigned w = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out.push_back(static_cast<char>(w >> 16));
        if (pad < 2) out.push_back(static_cast<char>(w >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Both digits are converted before either is tested, which is fine because the even length
        // guarantees that i + 1 exists.
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr) != 1) std::abort();
    return hex_encode(std::string_view(reinterpret_cast<char *>(digest), n));
}

std::optional<std::string> md5_file_hex(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    char buf[65536];
    // The last read usually comes up short and sets the end-of-file state, yet still delivers
    // bytes. That is why gcount() is used after each read, whatever the stream state.
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1)
            return std::nullopt;
    }
    // The loop ends at end of file as well as on a read error; bad() tells them apart, so a partly
    // read file yields no digest.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1) return std::nullopt;
    return hex_encode(std::string_view(reinterpret_cast<char *>(digest), n));
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) != 1) {
        std::fputs("fatal: the random generator failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string random_text(std::size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kSize = sizeof alphabet - 1;  // 62
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // Rejection sampling keeps every character equally likely.
        for (unsigned char c : random_bytes(n)) {
            // 256 / 62 * 62 is 248, so bytes 248 to 255 are thrown away and each of the 62
            // characters is left with exactly 4 byte values. Without this, "A" to "H" would come
            // up more often. The outer loop draws again until the discarded places are filled.
            if (c < 256 / kSize * kSize && out.size() < n) out.push_back(alphabet[c % kSize]);
        }
    }
    return out;
}

void wipe(std::string &secret) {
    // clear() alone would leave the characters in memory, and an ordinary memset before it could
    // be optimised away; OPENSSL_cleanse is not.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace jyb_peer
