// The SmartConfig frame decoder. Two encodings run side by side in one state
// record; whichever finishes first provides the credentials.
//
// Multicast: the destination MAC 01:00:5E:B3:B4:B5 carries two ciphertext bytes
// (B4, B5) per frame, B3 names the field and the frame's place in it. Start
// frames spell "Z-WARP"; the length of a data frame beyond the start frames'
// length is the field's ciphertext length.
//
// Broadcast: only the payload length p carries information. Head lengths 1, 3,
// 6, 10 lock the sender; four magic lengths announce the ciphertext length
// with its CRC-8; then the ciphertext goes out in groups of six frames: CRC,
// chunk index, four bytes. Groups are assembled live, frame by frame, and also
// from a list of frames kept in sequence-number order (frames heard out of
// order still line up there).
//
// Every length and index taken from a frame is checked against the buffer it
// selects before it is used: a frame can make the decoder ignore it, never
// write outside its state.
#include "connection/internal/kelvarn_sc.h"

#include <string.h>

#include "core/log.h"
#include "core/shared.h"
#include "jyb/settings.h"
#include "crypto/aes_cbc.h"
#include "plat/kernel.h"
#include "serial/crc.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(sc_params_t) == 416, "the decoder state is 416 bytes on the target");
#endif
static_assert(sizeof(sc_multicast_t::filter) == 20, "multicast filter");

namespace {

constexpr unsigned kKeyLen = 16;
static_assert(sizeof(JYB_PROVISIONING_KEY) == kKeyLen + 1, "the provisioning key has 16 characters");

constexpr int32_t kFcsLen = 4;
constexpr int32_t kHeaderLen = 24;      // frame control .. sequence control
constexpr int32_t kBroadcastBase = 64;  // header, LLC/SNAP, IPv4, UDP and FCS
constexpr int32_t kMulticastStartBase = 84;
constexpr uint32_t kSsidMax = 48;       // multicast ciphertext buffers
constexpr uint32_t kPasswdMax = 64;
constexpr uint32_t kResultSsidMax = 32;
constexpr uint32_t kResultPasswdMax = 64;
constexpr uint8_t kHeadLens[4] = {1, 3, 6, 10};
constexpr char kStartPattern[] = "Z-WARP";
// Bound on the entries of each frame list: two full rounds of the longest
// ciphertext. A sender that never pauses cannot make the list grow without end.
constexpr uint32_t kListCapGroups = 12;

jyb::AtomicField<sc_params_t *> sc_params{nullptr};

struct Frame {
    const uint8_t *bssid;
    const uint8_t *src;
    const uint8_t *dest;
    int32_t len;  // with the FCS
    int32_t overhead;
    uint8_t from_ds;
    uint8_t wep;
    uint8_t subtype;
    uint16_t seq;
    bool qos() const { return (subtype & 0x08u) != 0; }
};

uint16_t sender_crc(const uint8_t *mac) { return getCRC16(const_cast<uint8_t *>(mac), 6); }

uint8_t crc8_of(const uint8_t *p, int n) { return getCRC8(const_cast<uint8_t *>(p), n); }

// Length of the text at p, at most n (not every target C library has a bounded strlen).
size_t bounded_len(const char *p, size_t n) {
    const void *z = memchr(p, 0, n);
    return z == nullptr ? n : static_cast<size_t>(static_cast<const char *>(z) - p);
}

// Sender slots shared by the multicast start frames and the broadcast head.
int32_t slot_parse(sc_src_slot_t *slots, uint16_t crc, uint8_t bit, uint8_t full, uint16_t *locked) {
    for (int i = 0; i < 5; ++i) {
        sc_src_slot_t &s = slots[i];
        if (!s.enable) {
            s.enable = 1;
            s.src_crc = crc;
            s.mask = bit;
            return 0;
        }
        if (s.src_crc == crc) {
            s.mask = static_cast<uint8_t>(s.mask | bit);
            if (s.mask == full) {
                *locked = crc;
                return 1;
            }
            return 0;
        }
    }
    return 0;  // a sixth sender
}

// AES-128-CBC with PKCS#7 in place, key and IV the provisioning key. The new
// length, or -1 when the data does not decrypt (left as it was).
int32_t decrypt_in_place(uint8_t *data, uint32_t len) {
    if (len == 0 || len % 16 != 0) return -1;
    unsigned int n = len;
    unsigned char key[kKeyLen], iv[kKeyLen];
    memcpy(key, JYB_PROVISIONING_KEY, kKeyLen);
    memcpy(iv, JYB_PROVISIONING_KEY, kKeyLen);
    AESCBCDecode(data, &n, key, kKeyLen, iv);
    memset(key, 0, sizeof key);
    // A successful decryption always removes at least one byte of padding.
    return n < len ? static_cast<int32_t>(n) : -1;
}

void log_frame(const Frame &f) {
    jyb::log_printf(
        "[m] Dest: %02X%02X%02X%02X%02X%02X, Src: %02X%02X%02X%02X%02X%02X, len = %d, FromDs = %d, Wep = %d, "
        "Subtype = %d\r\n",
        f.dest[0], f.dest[1], f.dest[2], f.dest[3], f.dest[4], f.dest[5], f.src[0], f.src[1], f.src[2], f.src[3],
        f.src[4], f.src[5], static_cast<int>(f.len), f.from_ds, f.wep, f.subtype);
}

// ---- multicast ------------------------------------------------------------------

uint32_t half_mask(uint32_t frames) { return frames >= 32 ? 0xFFFFFFFFu : (1u << frames) - 1u; }

int32_t multicast_complete(sc_multicast_t &m) {
    jyb::log_printf("[m] Complete.\r\n");
    const int32_t ssid_len = decrypt_in_place(m.data_ssid, m.data_ssid_len);
    const int32_t passwd_len = ssid_len < 0 ? -1 : decrypt_in_place(m.data_passwd, m.data_passwd_len);
    if (ssid_len < 0 || passwd_len < 0) {
        // A wrong key or a field mixed from two senders' rounds: nothing usable.
        // Collect afresh; later rounds may bring a field that decrypts.
        jyb::log_printf("[m] Decryption failed, collecting again.\r\n");
        memset(&m.filter, 0, sizeof m.filter);
        memset(m.data_ssid, 0, sizeof m.data_ssid);
        memset(m.data_passwd, 0, sizeof m.data_passwd);
        m.data_ssid_len = m.data_passwd_len = 0;
        return SC_STATUS_CHANNEL_LOCKED;
    }
    m.state = SC_STEP_FINISHED;
    m.data_ssid_len = static_cast<uint32_t>(ssid_len);
    m.data_passwd_len = static_cast<uint32_t>(passwd_len);
    // Plaintexts are shorter than their ciphertexts: the zero always fits.
    memset(m.data_ssid + ssid_len, 0, kSsidMax - static_cast<uint32_t>(ssid_len));
    memset(m.data_passwd + passwd_len, 0, kPasswdMax - static_cast<uint32_t>(passwd_len));
    jyb::log_printf("[m] ssid: %s, ssid_len: %d\r\n", reinterpret_cast<char *>(m.data_ssid), static_cast<int>(ssid_len));
    jyb::log_printf("[m] passwd: %s, passwd_len: %d\r\n", "********", static_cast<int>(passwd_len));
    return SC_STATUS_COMPLETE;
}

int32_t multicast_data(sc_multicast_t &m, const Frame &f) {
    if (sender_crc(f.src) != m.src_crc) return SC_STATUS_CHANNEL_LOCKED;
    const uint8_t b3 = f.dest[3];
    if (b3 & 0x80u) return SC_STATUS_CHANNEL_LOCKED;
    const uint8_t t = static_cast<uint8_t>((b3 >> 5) & 0x03u);
    const uint8_t s = static_cast<uint8_t>(b3 & 0x1Fu);
    // The field's ciphertext length, checked before it is narrowed: a frame far
    // longer than any field must not wrap into a valid-looking one.
    const int32_t l = f.len - (f.qos() ? 2 : 0) - m.filter_len;
    if (l < 16 || l % 16 != 0) return SC_STATUS_CHANNEL_LOCKED;
    const uint32_t len = static_cast<uint32_t>(l);
    sc_field_mask_t *field = nullptr;
    uint8_t *data = nullptr;
    uint32_t *field_len = nullptr;
    if (t == 2 && len <= kSsidMax) {
        field = &m.filter.data.ssid;
        data = m.data_ssid;
        field_len = &m.data_ssid_len;
    } else if (t == 1 && len <= kPasswdMax) {
        field = &m.filter.data.passwd;
        data = m.data_passwd;
        field_len = &m.data_passwd_len;
    } else {
        return SC_STATUS_CHANNEL_LOCKED;
    }
    if (s >= len / 2) return SC_STATUS_CHANNEL_LOCKED;
    // A frame announcing another length than the field's: the sender changed
    // what it sends, start the field over with the new length.
    if (field->mask == 0 || *field_len != len) {
        field->mask = half_mask(len / 2);
        field->cur_mask = 0;
    }
    field->cur_mask |= 1u << s;
    data[2 * s] = f.dest[4];
    data[2 * s + 1] = f.dest[5];
    *field_len = len;
    const sc_field_mask_t &a = m.filter.data.ssid;
    const sc_field_mask_t &b = m.filter.data.passwd;
    if (a.mask != 0 && a.mask == a.cur_mask && b.mask != 0 && b.mask == b.cur_mask) return multicast_complete(m);
    return SC_STATUS_CHANNEL_LOCKED;
}

int32_t multicast_parse(sc_params_t &p, const Frame &f) {
    sc_multicast_t &m = p.multicast;
    if (m.state == SC_STEP_FINISHED) return 0;
    if (m.state == SC_STEP_INIT) m.state = SC_STEP_SCANNING;
    if (m.state == SC_STEP_SCANNING) {
        if (f.len != kMulticastStartBase + f.overhead) return 0;
        log_frame(f);
        if (kelvarn_sc_multicast_pre_parse(f.dest, f.src) != 1) return 0;
        m.filter_len = static_cast<uint8_t>(f.len - (f.qos() ? 2 : 0));
        memset(&m.filter, 0, sizeof m.filter);
        m.state = SC_STEP_LOCKED;
        return SC_STATUS_CHANNEL_LOCKED;
    }
    const int32_t rest = f.len - m.filter_len - f.overhead;
    if (rest < 0 || rest % 16 != 0) return 0;
    log_frame(f);
    return multicast_data(m, f);
}

// ---- broadcast ------------------------------------------------------------------

int head_index(int32_t p) {
    for (int i = 0; i < 4; ++i)
        if (p == kHeadLens[i]) return i;
    return -1;
}

void count_direction(sc_broadcast_t &b, uint8_t from_ds) {
    uint16_t &c = from_ds ? b.fds_cnt : b.tds_cnt;
    if (c != 0xFFFFu) ++c;
}

void bump_nibble(uint8_t &byte, bool high) {
    const uint8_t v = high ? static_cast<uint8_t>(byte >> 4) : static_cast<uint8_t>(byte & 0x0Fu);
    if (v == 15) return;
    byte = static_cast<uint8_t>(byte + (high ? 0x10u : 0x01u));
}

uint8_t magic_crc(int candidate) {
    const uint8_t len = static_cast<uint8_t>((candidate + 1) * 16);
    return crc8_of(&len, 1);
}

int32_t broadcast_magic(sc_broadcast_t &b, const Frame &f, int32_t p) {
    if (sender_crc(f.src) != b.src_crc) return 1;
    if (p < 16 || p >= 80) return 1;
    sc_magic_info_t *info = b.filter.magic.info;
    const int t = p >> 4;
    const int n = p & 15;
    bool accepted = false;
    if (t == 1 && n >= 1 && n <= 7) {
        bump_nibble(info[n - 1].len_cnt, false);
        accepted = true;
    } else if (t == 2 && n == 0) {
        bump_nibble(info[0].len_cnt, true);
        accepted = true;
    } else if (t == 3 || t == 4) {
        for (int i = 0; i < 7; ++i) {
            const uint8_t k = magic_crc(i);
            if ((t == 3 ? (k >> 4) : (k & 0x0F)) == n) {
                // The high nibble of the CRC counts in l_crc_cnt, the low one in h_crc_cnt.
                bump_nibble(info[i].crc_cnt, t == 4);
                accepted = true;
                break;
            }
        }
    }
    if (!accepted) return 1;
    count_direction(b, f.from_ds);
    int best = -1, best_score = 0;
    const int h_len = info[0].len_cnt >> 4;
    for (int i = 0; i < 7; ++i) {
        int score = info[i].len_cnt & 0x0F;
        if (h_len < score) score = h_len;
        if ((info[i].crc_cnt & 0x0F) < score) score = info[i].crc_cnt & 0x0F;
        if ((info[i].crc_cnt >> 4) < score) score = info[i].crc_cnt >> 4;
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    if (best < 0) return 1;
    b.data_len = static_cast<uint8_t>((best + 1) * 16);
    memset(&b.filter, 0, sizeof b.filter);
    memset(b.data, 0, sizeof b.data);
    b.filter.data_unit.list = &b.filter.data_unit.list_base;
    b.state = SC_STEP_PARSE;
    return 1;
}

void release_lists(sc_data_unit_t &u) {
    sc_list_destroy(u.list_base.next);
    sc_list_destroy(u.list_cur.next);
    u.list_base.next = nullptr;
    u.list_cur.next = nullptr;
}

int32_t broadcast_complete(sc_broadcast_t &b) {
    const int32_t n = decrypt_in_place(b.data, b.data_len);
    sc_data_unit_t &u = b.filter.data_unit;
    if (n < 0) {
        // Nothing usable (wrong key, a chunk that passed its 7-bit check by
        // chance): start collecting again from the next frames.
        jyb::log_printf("[b] Decryption failed, collecting again.\r\n");
        release_lists(u);
        memset(&b.filter, 0, sizeof b.filter);
        memset(b.data, 0, sizeof b.data);
        memset(b.data1, 0, sizeof b.data1);
        u.list = &u.list_base;
        return 1;
    }
    release_lists(u);
    u.list = nullptr;
    b.state = SC_STEP_FINISHED;
    // The result is read up to the plaintext's end, never into old ciphertext.
    memset(b.data + n, 0, sizeof b.data - static_cast<size_t>(n));
    const char *ssid = reinterpret_cast<const char *>(b.data);
    jyb::log_printf("[b] ssid: %s, passwd: %s\r\n", ssid, "********");
    return SC_STATUS_COMPLETE;
}

int32_t broadcast_parse(sc_params_t &p, const Frame &f) {
    sc_broadcast_t &b = p.broadcast;
    const int32_t payload = f.len - kBroadcastBase - f.overhead;
    switch (b.state) {
    case SC_STEP_INIT:
        b.state = SC_STEP_SCANNING;
        [[fallthrough]];
    case SC_STEP_SCANNING:
        if (kelvarn_sc_broadcast_head_parse(f.src, payload, f.from_ds) != 1) return 0;
        memset(&b.filter, 0, sizeof b.filter);
        b.state = SC_STEP_LOCKED;
        return SC_STATUS_CHANNEL_LOCKED;
    case SC_STEP_LOCKED: return broadcast_magic(b, f, payload);
    case SC_STEP_PARSE: {
        const bool from_ap = b.fds_cnt >= b.tds_cnt;
        if ((f.from_ds != 0) != from_ap) return 0;
        // The sequence number belongs to the data view of the filter, which is
        // the one in use from here on.
        b.filter.data_unit.seqnum1 = f.seq;
        const int32_t r = kelvarn_sc_broadcast_data_parse(f.src, f.len, f.wep, f.subtype);
        return r == SC_STATUS_COMPLETE ? broadcast_complete(b) : r;
    }
    default: return SC_STATUS_COMPLETE;
    }
}

bool is_magic_len(const sc_broadcast_t &b, int32_t p) {
    const uint8_t k = crc8_of(&b.data_len, 1);
    return p == 16 + b.data_len / 16 || p == 32 || p == 48 + (k >> 4) || p == 64 + (k & 0x0F);
}

// The frame list holds enough values: check it, and take its ciphertext when
// every chunk is in it. True when complete.
bool verify_list(sc_broadcast_t &b) {
    sc_data_unit_t &u = b.filter.data_unit;
    const uint32_t n = sc_list_size(u.list_base.next);
    auto *values = static_cast<uint16_t *>(pvPortMalloc(n * sizeof(uint16_t)));
    bool complete = false;
    if (values != nullptr) {
        sc_list_data_cpy(u.list_base.next, values, n);
        complete = kelvarn_sc_broadcast_data_verify(values, n) == 0;
        vPortFree(values);
    }
    if (complete) {
        release_lists(u);
        memcpy(b.data, b.data1, b.data_len);
        return true;
    }
    // Dropped; collection starts again after the next gap.
    sc_list_destroy(u.list_base.next);
    u.list_base.next = nullptr;
    u.list = nullptr;
    return false;
}

void live_group(sc_broadcast_t &b, int32_t p, uint32_t groups) {
    sc_data_unit_t &u = b.filter.data_unit;
    if (p < 256) {
        const uint8_t v = static_cast<uint8_t>(p & 0x7F);
        if (!(u.flag & SC_F_CRC8)) {
            u.flag |= SC_F_CRC8;
            u.crc8 = v;
        } else if (u.flag & SC_F_INDEX) {
            u.flag &= static_cast<uint8_t>(~SC_F_GROUP);
        } else if (v >= groups) {
            u.crc8 = v;
        } else if (u.finish_mask & (1u << v)) {
            u.flag &= static_cast<uint8_t>(~SC_F_CRC8);
        } else {
            u.flag |= SC_F_INDEX;
            u.index = v;
        }
        return;
    }
    if ((u.flag & (SC_F_CRC8 | SC_F_INDEX)) != (SC_F_CRC8 | SC_F_INDEX)) {
        u.flag &= static_cast<uint8_t>(~SC_F_GROUP);
        return;
    }
    int next = 0;
    while (next < 3 && (u.flag & (SC_F_DATA1 << next))) ++next;  // the fourth always ends the group
    u.data[next] = static_cast<uint8_t>(p & 0xFF);
    u.flag |= static_cast<uint8_t>(SC_F_DATA1 << next);
    if (next < 3) return;
    if ((crc8_of(u.data, 4) & 0x7F) == u.crc8 && u.index < groups) {
        u.finish_mask |= 1u << u.index;
        memcpy(b.data + 4 * u.index, u.data, 4);
    }
    u.flag &= static_cast<uint8_t>(~SC_F_GROUP);
}

}  // namespace

extern "C" {

int32_t kelvarn_sc_init(void) {
    sc_params_t *p = sc_params.load();
    if (p == nullptr) {
        p = static_cast<sc_params_t *>(pvPortMalloc(sizeof(sc_params_t)));
        if (p == nullptr) {
            jyb::log_malloc_error(180, "kelvarn_sc_init");
            return -1;
        }
    } else if (p->broadcast.state == SC_STEP_PARSE) {
        release_lists(p->broadcast.filter.data_unit);
    }
    memset(p, 0, sizeof *p);
    sc_params.store(p);
    return 0;
}

void kelvarn_sc_deinit(void) {
    if (sc_params.load() == nullptr) return;
    kelvarn_sc_broadcast_data_deinit();
    sc_params_t *p = sc_params.exchange(nullptr);
    // The record holds ciphertext and, once finished, the password in clear.
    if (p != nullptr) {
        memset(p, 0, sizeof *p);
        vPortFree(p);
    }
}

void kelvarn_sc_broadcast_data_deinit(void) {
    sc_params_t *p = sc_params.load();
    // The lists exist only while the filter is in its data view.
    if (p != nullptr && p->broadcast.state == SC_STEP_PARSE) release_lists(p->broadcast.filter.data_unit);
}

int32_t kelvarn_sc_parse(uint8_t *pbuffer, int32_t len) {
    sc_params_t *p = sc_params.load();
    if (p == nullptr) return SC_STATUS_NOTINIT;
    if (pbuffer == nullptr || len < 0) return SC_STATUS_INVALID_PARAMS;
    if (len < kHeaderLen + kFcsLen) return 0;  // no whole header in the buffer
    const uint16_t fc = static_cast<uint16_t>(pbuffer[0] | (pbuffer[1] << 8));
    if (!(fc & 0x0008u)) return 0;  // type field's upper bit: data frames (and type 3)
    const uint8_t to_ds = (fc >> 8) & 1u;
    const uint8_t from_ds = (fc >> 9) & 1u;
    if (to_ds == from_ds) return 0;
    Frame f{};
    f.bssid = to_ds ? pbuffer + 4 : pbuffer + 10;
    f.src = to_ds ? pbuffer + 10 : pbuffer + 16;
    f.dest = to_ds ? pbuffer + 16 : pbuffer + 4;
    f.len = len;
    f.from_ds = from_ds;
    f.wep = (fc >> 14) & 1u;
    f.subtype = (fc >> 4) & 0x0Fu;
    f.seq = static_cast<uint16_t>((pbuffer[22] | (pbuffer[23] << 8)) >> 4);
    f.overhead = (f.wep ? 16 : 0) + (f.qos() ? 2 : 0);
    if (f.dest[0] == 0x01 && f.dest[1] == 0x00 && f.dest[2] == 0x5E) return multicast_parse(*p, f);
    static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (memcmp(f.dest, kBroadcast, 6) == 0) return broadcast_parse(*p, f);
    return 0;
}

int32_t kelvarn_sc_multicast_pre_parse(const uint8_t *dest, const uint8_t *src) {
    sc_params_t *p = sc_params.load();
    if (p == nullptr || dest == nullptr || src == nullptr) return 0;
    const uint8_t b3 = dest[3];
    if ((b3 & 0xFCu) != 0x78u) return 0;
    const uint8_t i = b3 & 0x03u;
    if (i == 3) return 0;
    if (dest[4] != static_cast<uint8_t>(kStartPattern[2 * i]) ||
        dest[5] != static_cast<uint8_t>(kStartPattern[2 * i + 1]))
        return 0;
    sc_multicast_t &m = p->multicast;
    return slot_parse(m.filter.pre.src, sender_crc(src), static_cast<uint8_t>(1u << i), 0x07, &m.src_crc);
}

int32_t kelvarn_sc_broadcast_head_parse(const uint8_t *src, int32_t payload_len, uint8_t from_ds) {
    sc_params_t *p = sc_params.load();
    if (p == nullptr || src == nullptr) return 0;
    const int i = head_index(payload_len);
    if (i < 0) return 0;
    sc_broadcast_t &b = p->broadcast;
    count_direction(b, from_ds);
    return slot_parse(b.filter.head.src, sender_crc(src), static_cast<uint8_t>(1u << i), 0x0F, &b.src_crc);
}

int32_t kelvarn_sc_broadcast_data_parse(const uint8_t *src, int32_t len, uint8_t wep, uint8_t subtype) {
    sc_params_t *p = sc_params.load();
    if (p == nullptr || src == nullptr || p->broadcast.state != SC_STEP_PARSE) return 0;
    sc_broadcast_t &b = p->broadcast;
    sc_data_unit_t &u = b.filter.data_unit;
    const uint32_t groups = b.data_len / 4u;
    const uint32_t full = half_mask(groups);
    if (u.finish_mask == full) return SC_STATUS_COMPLETE;
    if (sender_crc(src) != b.src_crc || len < kBroadcastBase) return 1;
    const int32_t payload = len - kBroadcastBase - (wep ? 16 : 0) - ((subtype & 0x08u) ? 2 : 0);

    if (payload < 128 || payload >= 512) {
        if (head_index(payload) >= 0 || is_magic_len(b, payload)) {
            if (u.store != 0xFF) ++u.store;
        }
        u.flag &= static_cast<uint8_t>(~SC_F_GROUP);
        return 1;
    }

    const int d = sc_list_seq_diff(u.seqnum2, u.seqnum1);
    if (d >= 9 || u.store != 0) {
        if (sc_list_size(u.list_base.next) < b.data_len) {
            release_lists(u);
            u.list = &u.list_base;
        } else {
            if (sc_list_join(&u.list_base, u.list_cur.next) != 0) {
                release_lists(u);  // out of memory: start over
                u.list = &u.list_base;
            } else {
                sc_list_destroy(u.list_cur.next);
                u.list_cur.next = nullptr;
                u.list = &u.list_cur;
            }
        }
        if (d >= 9 && (u.flag & SC_F_CRC8)) u.flag &= static_cast<uint8_t>(~SC_F_GROUP);
    }
    u.seqnum2 = u.seqnum1;
    u.store = 0;

    if (u.list != nullptr) {
        if (sc_list_size(u.list->next) < kListCapGroups * 6 * groups)
            sc_list_insert(u.list, u.seqnum1, static_cast<uint16_t>(payload & 0x1FF), 0);
        if (sc_list_size(u.list_base.next) >= 6 * groups && verify_list(b)) return SC_STATUS_COMPLETE;
    }

    live_group(b, payload, groups);
    return u.finish_mask == full ? SC_STATUS_COMPLETE : 1;
}

int32_t kelvarn_sc_broadcast_data_verify(const uint16_t *pbuf, uint32_t len) {
    sc_params_t *p = sc_params.load();
    if (p == nullptr || pbuf == nullptr) return -1;
    sc_broadcast_t &b = p->broadcast;
    sc_data_unit_t &u = b.filter.data_unit;
    const uint32_t groups = b.data_len / 4u;
    if (groups == 0 || len < 6 * groups) return -1;
    u.finish_mask1 = 0;
    uint32_t marks = 0;
    for (uint32_t pos = 0; pos + 5 < len;) {
        const uint16_t *w = pbuf + pos;
        const bool group = !(w[0] & 0x100) && !(w[1] & 0x100) && (w[2] & 0x100) && (w[3] & 0x100) &&
                           (w[4] & 0x100) && (w[5] & 0x100);
        if (!group) {
            ++pos;
            continue;
        }
        const uint8_t crc = static_cast<uint8_t>(w[0] & 0x7F);
        const uint8_t k = static_cast<uint8_t>(w[1] & 0x7F);
        const uint8_t bytes[4] = {static_cast<uint8_t>(w[2]), static_cast<uint8_t>(w[3]), static_cast<uint8_t>(w[4]),
                                  static_cast<uint8_t>(w[5])};
        if (k < groups && (crc8_of(bytes, 4) & 0x7F) == crc) {
            memcpy(b.data1 + 4 * k, bytes, 4);
            marks |= 1u << k;
        }
        pos += 6;
    }
    u.finish_mask1 |= marks;
    return u.finish_mask1 == half_mask(groups) ? 0 : -1;
}

int32_t kelvarn_sc_getResult(char *ssid, int32_t *ssid_len, char *passwd, int32_t *passwd_len) {
    sc_params_t *p = sc_params.load();
    if (ssid == nullptr || ssid_len == nullptr || passwd == nullptr || passwd_len == nullptr || p == nullptr)
        return -1;
    const sc_multicast_t &m = p->multicast;
    if (m.state == SC_STEP_FINISHED) {
        if (m.data_ssid_len == 0 || m.data_ssid_len > kResultSsidMax || m.data_passwd_len > kResultPasswdMax)
            return -1;
        memcpy(ssid, m.data_ssid, m.data_ssid_len);
        *ssid_len = static_cast<int32_t>(m.data_ssid_len);
        *passwd_len = static_cast<int32_t>(m.data_passwd_len);
        if (m.data_passwd_len != 0) memcpy(passwd, m.data_passwd, m.data_passwd_len);
        return 0;
    }
    const sc_broadcast_t &b = p->broadcast;
    if (b.state == SC_STEP_FINISHED) {
        const char *text = reinterpret_cast<const char *>(b.data);
        const size_t s = bounded_len(text, sizeof b.data);
        if (s == 0 || s > kResultSsidMax) return -1;
        const size_t w = s + 1 < sizeof b.data ? bounded_len(text + s + 1, sizeof b.data - s - 1) : 0;
        if (w > kResultPasswdMax) return -1;
        memcpy(ssid, text, s);
        *ssid_len = static_cast<int32_t>(s);
        if (w != 0) memcpy(passwd, text + s + 1, w);
        *passwd_len = static_cast<int32_t>(w);
        return 0;
    }
    return -1;
}

}  // extern "C"

namespace jyb {
const sc_params_t *sc_decoder_state() { return sc_params.load(); }
}  // namespace jyb
