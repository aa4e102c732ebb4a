// Cryptography and encodings for the peer programs (cloud, appliance, phone app),
// all through OpenSSL. The peers never use the firmware library's own code, so
// that a fault there is not mirrored by the program that tests it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jyb_peer {

// AES-128-CBC with PKCS#7 padding. Key and IV are 16 bytes each; nullopt when
// they are not, or (decryption) when the text is not whole blocks or the
// padding is wrong.
std::optional<std::string> aes128_cbc_encrypt(std::string_view plain, std::string_view key, std::string_view iv);
std::optional<std::string> aes128_cbc_decrypt(std::string_view cipher, std::string_view key, std::string_view iv);

// Base64, RFC 4648 alphabet with "=" padding, no line breaks. Decoding is
// strict: a length that is not a multiple of 4, a character outside the
// alphabet or padding before the end gives nullopt.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal; decoding takes either case and refuses odd lengths.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// MD5 as 32 lower-case hex digits; of a file's content, nullopt when it cannot be read.
std::string md5_hex(std::string_view bytes);
std::optional<std::string> md5_file_hex(const std::string &path);

// Random bytes from OpenSSL's generator, and random text of letters and digits
// (session keys, tokens, access tokens). Aborts when the generator fails: a
// peer must never hand out a predictable secret.
std::string random_bytes(std::size_t n);
std::string random_text(std::size_t n);

// Overwrites a secret before its storage goes back to the allocator.
void wipe(std::string &secret);

}  // namespace jyb_peer
