// SmartConfig encoder of the phone app.
#include "smartconfig_encode.h"

#include <openssl/rand.h>

#include "peer_crypto.h"

namespace jyb_provision {
namespace {

// UDP payload length of the start frames, and the base to which the field frames add their
// ciphertext size: a 16-byte ciphertext is sent with payloads of 36 bytes.
constexpr size_t kStartPayload = 20;
// PKCS#7 always adds at least one byte, so the longest SSID, 32 characters, encrypts to 48 bytes.
constexpr size_t kMulticastSsidMax = 48;
// 63 characters pad to 64 bytes, which make 32 frames: exactly the indexes 0 to 31 that the five
// index bits can hold.
constexpr size_t kMulticastPasswdMax = 64;
constexpr size_t kBroadcastMax = 112;
constexpr char kPattern[] = "Z-WARP";

Mac group_mac(uint8_t b3, uint8_t b4, uint8_t b5) { return {0x01, 0x00, 0x5E, b3, b4, b5}; }
const Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void put16be(Bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// One's-complement sum of big-endian 16-bit words, with carries folded back in. The checksum field
// must still be zero when this runs.
uint16_t ip_checksum(const uint8_t *p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The bytes are only filler whose length matters, so a failing random generator falls back to a
// constant instead of failing the frame.
Bytes random_fill(size_t n) {
    Bytes b(n);
    if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) b.assign(n, 0x5A);
    return b;
}

}  // namespace

uint8_t sc_crc8(const uint8_t *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8E) : crc >> 1;
    }
    return crc;
}

uint16_t sc_crc16(const uint8_t *p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<uint16_t>(~crc);
}

// With the key also used as IV, equal input gives equal ciphertext. An empty password still yields
// one 16-byte block of padding, so an open network has a non-empty field to send.
std::optional<Bytes> sc_encrypt(const std::string &plain, const std::string &key) {
    auto c = jyb_peer::aes128_cbc_encrypt(plain, key, key);
    if (!c) return std::nullopt;
    return Bytes(c->begin(), c->end());
}

// An empty result is the only sign that a ciphertext is empty, too long or not made of whole
// blocks; sc_frames turns it into an error.
std::vector<ScSymbol> sc_multicast_round(const Bytes &ssid_cipher, const Bytes &passwd_cipher) {
    std::vector<ScSymbol> out;
    const bool fits = ssid_cipher.size() <= kMulticastSsidMax && passwd_cipher.size() <= kMulticastPasswdMax &&
                      !ssid_cipher.empty() && !passwd_cipher.empty() && ssid_cipher.size() % 16 == 0 &&
                      passwd_cipher.size() % 16 == 0;
    if (!fits) return out;
    for (uint8_t i = 0; i < 3; ++i)
        out.push_back({group_mac(static_cast<uint8_t>(0x78 + i), static_cast<uint8_t>(kPattern[2 * i]),
                                 static_cast<uint8_t>(kPattern[2 * i + 1])),
                       kStartPayload});
    // Field 2 is the SSID, field 1 the password; frame s carries bytes 2s, 2s+1.
    const struct {
        uint8_t t;
        const Bytes *c;
    } fields[] = {{2, &ssid_cipher}, {1, &passwd_cipher}};
    // The fourth address byte holds the field number in its top three bits and the frame index in
    // the low five: SSID frame 3 is 2 << 5 | 3 = 0x43. The start frames use 0x78 to 0x7A, field
    // number 3, so they cannot be mistaken for data. All values stay below 0x80, as IPv4 multicast
    // mapping carries only 23 bits.
    for (const auto &f : fields)
        for (size_t s = 0; s < f.c->size() / 2; ++s)
            out.push_back({group_mac(static_cast<uint8_t>(f.t << 5 | s), (*f.c)[2 * s], (*f.c)[2 * s + 1]),
                           kStartPayload + f.c->size()});
    return out;
}

// Gives the length's high nibble, its low nibble (0 for whole blocks) and the two nibbles of its
// CRC-8, each with its own base so that the ranges stay apart. For 16 bytes the CRC is 0xD8,
// giving 17, 32, 61 and 72.
std::array<size_t, 4> sc_broadcast_magic(size_t len) {
    const uint8_t l = static_cast<uint8_t>(len);
    const uint8_t k = sc_crc8(&l, 1);
    return {16 + len / 16, 32, 48 + size_t(k >> 4), 64 + size_t(k & 0x0F)};
}

std::vector<ScSymbol> sc_broadcast_round(const Bytes &cipher) {
    std::vector<ScSymbol> out;
    if (cipher.empty() || cipher.size() > kBroadcastMax || cipher.size() % 16 != 0) return out;
    for (size_t p : {1, 3, 6, 10}) out.push_back({kBroadcastMac, p});
    for (size_t p : sc_broadcast_magic(cipher.size())) out.push_back({kBroadcastMac, p});
    // Each group is checksum, chunk index, then four data bytes. Checksum and index both start at
    // 128, so only their order tells them apart; data lengths start at 256. A 16-byte ciphertext
    // makes 4 groups, or 32 frames with the 8 lengths before them.
    for (size_t k = 0; k < cipher.size() / 4; ++k) {
        const uint8_t *chunk = cipher.data() + 4 * k;
        out.push_back({kBroadcastMac, 128 + size_t(sc_crc8(chunk, 4) & 0x7F)});
        out.push_back({kBroadcastMac, 128 + k});
        for (int i = 0; i < 4; ++i) out.push_back({kBroadcastMac, 256 + size_t(chunk[i])});
    }
    return out;
}

Bytes sc_frame(const ScFrameShape &shape, const ScSymbol &symbol, uint16_t seq) {
    Bytes f;
    // Frame control: data (type 2), subtype 0 or 8 (QoS data); ToDS, Protected.
    f.push_back(shape.qos ? 0x88 : 0x08);
    f.push_back(static_cast<uint8_t>(0x01 | (shape.protect ? 0x40 : 0)));
    f.push_back(0x2C);  // duration
    f.push_back(0x00);
    // With ToDS set, the address order is BSSID, source, final destination.
    f.insert(f.end(), shape.bssid.begin(), shape.bssid.end());
    f.insert(f.end(), shape.phone.begin(), shape.phone.end());
    f.insert(f.end(), symbol.dest.begin(), symbol.dest.end());
    // The low four bits are the fragment number, 0 here. The field goes out low byte first:
    // sequence number 0x123 becomes 0x1230, sent as 30 12.
    const uint16_t sc = static_cast<uint16_t>((seq & 0x0FFF) << 4);
    f.push_back(static_cast<uint8_t>(sc));
    f.push_back(static_cast<uint8_t>(sc >> 8));
    if (shape.qos) {
        f.push_back(0x00);  // TID 0
        f.push_back(0x00);
    }
    // LLC/SNAP, IPv4, UDP, payload.
    Bytes body = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    const size_t ip_at = body.size();
    const uint16_t total = static_cast<uint16_t>(20 + 8 + symbol.payload);
    body.insert(body.end(), {0x45, 0x00});
    put16be(body, total);
    put16be(body, seq);  // identification
    body.insert(body.end(), {0x00, 0x00, 0x01, 0x11, 0x00, 0x00});  // no fragments, TTL 1, UDP, checksum
    body.insert(body.end(), {127, 0, 0, 100});                      // the phone on the simulated lease
    if (symbol.dest[0] == 0x01)
        body.insert(body.end(), {239, static_cast<uint8_t>(symbol.dest[3] & 0x7F), symbol.dest[4], symbol.dest[5]});
    else
        body.insert(body.end(), {255, 255, 255, 255});
    // Both IP addresses must already be in place, since the sum covers them.
    const uint16_t cks = ip_checksum(body.data() + ip_at, 20);
    body[ip_at + 10] = static_cast<uint8_t>(cks >> 8);
    body[ip_at + 11] = static_cast<uint8_t>(cks);
    put16be(body, 50000);  // source port
    put16be(body, 7001);   // destination port
    put16be(body, static_cast<uint16_t>(8 + symbol.payload));
    put16be(body, 0);  // no UDP checksum
    for (size_t i = 0; i < symbol.payload; ++i) body.push_back(static_cast<uint8_t>('0' + i % 10));
    if (shape.protect) {
        // CCMP header (packet number from the sequence number, key 0, ExtIV),
        // then the body and MIC as a listener without the key sees them.
        f.insert(f.end(), {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 0x00, 0x20, 0, 0, 0, 0});
        // The extra 8 bytes stand for the MIC; with the 8-byte CCMP header they make the frame 16
        // bytes longer than an unprotected one.
        const Bytes hidden = random_fill(body.size() + 8);
        f.insert(f.end(), hidden.begin(), hidden.end());
    } else {
        f.insert(f.end(), body.begin(), body.end());
    }
    return f;
}

// Encrypts and encodes once, then repeats that round. Between rounds only the values drawn from
// the sequence number and the random filler of protected frames change. All frames are held in
// memory together, so the cost grows with plan.rounds.
std::optional<std::vector<Bytes>> sc_frames(const ScPlan &plan, std::string *why) {
    auto fail = [why](const char *text) -> std::optional<std::vector<Bytes>> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (plan.key.size() != 16) return fail("the provisioning key must have 16 characters");
    if (plan.ssid.empty() || plan.ssid.size() > 32) return fail("the SSID must have 1 to 32 characters");
    if (plan.password.size() > 63) return fail("the password must have at most 63 characters");
    std::vector<ScSymbol> round;
    if (plan.multicast) {
        auto s = sc_encrypt(plan.ssid, plan.key);
        auto p = sc_encrypt(plan.password, plan.key);
        if (!s || !p) return fail("encryption failed");
        round = sc_multicast_round(*s, *p);
    } else {
        // The zero byte marks where the SSID ends. The longest input, 32 + 1 + 63 = 96 bytes, pads
        // to 112, exactly the broadcast limit.
        std::string text = plan.ssid;
        text.push_back('\0');
        text += plan.password;
        auto c = sc_encrypt(text, plan.key);
        jyb_peer::wipe(text);
        if (!c) return fail("encryption failed");
        if (c->size() > kBroadcastMax) return fail("SSID and password together must stay under 112 bytes");
        round = sc_broadcast_round(*c);
    }
    if (round.empty()) return fail("the credentials do not fit the encoding");
    std::vector<Bytes> frames;
    uint16_t seq = plan.first_seq & 0x0FFF;
    for (unsigned r = 0; r < plan.rounds; ++r)
        for (const ScSymbol &s : round) {
            frames.push_back(sc_frame(plan.shape, s, seq));
            // Wraps from 4095 to 0, because the 802.11 field has 12 bits; the count runs on across
            // rounds.
            seq = static_cast<uint16_t>((seq + 1) & 0x0FFF);
        }
    return frames;
}

}  // namespace jyb_provision
