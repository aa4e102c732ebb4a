// SmartConfig as the phone app sends it: the router's credentials, encrypted
// with the provisioning key, encoded in what any listener hears of frames on
// the router's network (destination addresses of multicast frames, or lengths
// of broadcast frames), as raw 802.11 data frames from the phone to the router.
//
// The phone's own code: OpenSSL for AES, its own CRC-8 and CRC-16.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jyb_provision {

using Mac = std::array<uint8_t, 6>;
using Bytes = std::vector<uint8_t>;

// Reflected CRC-8: 0x8E applied after each right shift, start 0, no final XOR
// ("123456789" gives 0xBC).
uint8_t sc_crc8(const uint8_t *p, size_t n);
// CRC-16/X-25 ("123456789" gives 0x906E).
uint16_t sc_crc16(const uint8_t *p, size_t n);

// What one frame carries: its destination and its UDP payload length.
struct ScSymbol {
    Mac dest;
    size_t payload;
    bool operator==(const ScSymbol &) const = default;
};

// Ciphertexts (AES-128-CBC, PKCS#7, key and IV the 16-byte provisioning key).
// Multicast: SSID and password apart (each at most 48 / 64 bytes of ciphertext);
// broadcast: SSID, a zero byte and the password as one text (at most 112).
std::optional<Bytes> sc_encrypt(const std::string &plain, const std::string &key);

// The symbols of one round. Multicast: the three start frames ("Z-WARP"), then
// one frame per two bytes of each field. Broadcast: head lengths 1, 3, 6, 10,
// the four magic lengths, then a group of six frames per 4-byte chunk. Empty
// when a field is too long for the encoding.
std::vector<ScSymbol> sc_multicast_round(const Bytes &ssid_cipher, const Bytes &passwd_cipher);
std::vector<ScSymbol> sc_broadcast_round(const Bytes &cipher);
// The magic payload lengths for a ciphertext of `len` bytes.
std::array<size_t, 4> sc_broadcast_magic(size_t len);

struct ScFrameShape {
    Mac bssid{};
    Mac phone{};
    bool qos = false;
    bool protect = false;  // CCMP: body and MIC are random bytes, as a listener without the key sees them
};

// One raw 802.11 data frame (ToDS, no FCS) carrying a UDP datagram of
// `symbol.payload` bytes to `symbol.dest`. Its length with the FCS is
// 64 + payload, plus 2 for QoS, plus 16 when protected.
Bytes sc_frame(const ScFrameShape &shape, const ScSymbol &symbol, uint16_t seq);

struct ScPlan {
    std::string ssid, password, key;
    bool multicast = true;
    ScFrameShape shape;
    unsigned rounds = 1;
    uint16_t first_seq = 0;
};

// Every frame of every round, sequence numbers counting from first_seq modulo
// 4096. nullopt with a reason when the credentials do not fit the encoding.
std::optional<std::vector<Bytes>> sc_frames(const ScPlan &plan, std::string *why);

}  // namespace jyb_provision
