// Session state: the token and session key, the sequence tables, the clock and
// the encryption of a frame's data member.
//
// The manager task, the data-stream task and the application all reach this
// record. Each operation takes the kernel critical section for a handful of
// loads and stores, so a table slot is never taken twice and the clock never
// sees a tick older than the one it stored. Secrets are heap copies; readers
// inside the library copy them out under the same lock, and a replaced copy is
// swapped out under the lock and only then wiped and freed, so no reader can
// still be inside it. Nothing allocates, frees or prints under the lock.
#include "cloud/session.h"

#include <string.h>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/secret.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "crypto/aes_cbc.h"
#include "crypto/base64.h"
#include "plat/kernel.h"
#include "storage/db.h"

extern "C" {
profile_utils_params_t profile_utils_params JYB_GUARDED_BY(jyb::kernel_critical){};
}

namespace {

constexpr int kSlots = PROFILE_SEQ_SLOTS;
constexpr size_t kKeyLen = 16;
constexpr unsigned kMaxDataLen = 0x1000000u;  // the codec's own limit

using SessionLock = jyb::CriticalSection;

// The -1 of the session's int functions, with the error number recorded.
int refuse(int number) {
    jyb::set_error(number);
    return -1;
}

// Lengths of the secret copies (they may hold a NUL of their own), for copying
// out and for wiping before the memory goes back to the heap.
size_t g_token_len JYB_GUARDED_BY(jyb::kernel_critical) = 0;
size_t g_key_len JYB_GUARDED_BY(jyb::kernel_critical) = 0;

void free_secret(char *p, size_t len) { jyb::wipe_and_free(p, len + 1); }

struct SecretField {
    char **ptr;
    size_t *len;
};

SecretField field_of(jyb::Secret which) JYB_REQUIRES(jyb::kernel_critical) {
    if (which == jyb::Secret::token) return {&profile_utils_params.token, &g_token_len};
    return {&profile_utils_params.sessionKey, &g_key_len};
}

// Replaces a secret by a copy of len characters. Returns 0, -1 for bad input
// (old copy kept), or -2 when no memory was left (field emptied).
int replace_secret(jyb::Secret which, const char *src, int len) {
    if (src == nullptr || len < 1) return refuse(JYB_EINVAL);
    const size_t n = static_cast<size_t>(len);
    jyb::HeapBuf<char> copy(n + 1);
    if (copy) {
        memcpy(copy.get(), src, n);
        copy[n] = '\0';
    }
    const size_t fresh_len = copy ? n : 0;
    char *fresh = copy.release();
    char *old;
    size_t old_len;
    {
        SessionLock lock;
        SecretField f = field_of(which);
        old = *f.ptr;
        old_len = *f.len;
        *f.ptr = fresh;
        *f.len = fresh_len;
    }
    free_secret(old, old_len);
    if (fresh == nullptr) {
        jyb::set_error(JYB_ENOMEM);
        return -2;
    }
    jyb::set_error(0);
    return 0;
}

// Copies at most `cap` characters of a secret; returns its full length (0 when
// none is held).
size_t read_secret(jyb::Secret which, char *dst, size_t cap) {
    SessionLock lock;
    SecretField f = field_of(which);
    if (*f.ptr == nullptr) return 0;
    memcpy(dst, *f.ptr, *f.len < cap ? *f.len : cap);
    return *f.len;
}

// Key and IV of a data member: the PIN code's first and second 16 characters
// for the login frames, the session key's first 16 for both otherwise. False
// when the text is too short to give them.
bool load_key(bool is_login, uint8_t (&key)[kKeyLen], uint8_t (&iv)[kKeyLen]) {
    char text[2 * kKeyLen + 1] = {};
    bool ok;
    if (is_login) {
        const char *pin = DB_Get_PINCode();
        if (pin != nullptr) jyb::shared_read(text, pin, 2 * kKeyLen);
        ok = pin != nullptr && memchr(text, '\0', 2 * kKeyLen) == nullptr;
        memcpy(key, text, kKeyLen);
        memcpy(iv, text + kKeyLen, kKeyLen);
    } else {
        ok = read_secret(jyb::Secret::session_key, text, kKeyLen) >= kKeyLen &&
             memchr(text, '\0', kKeyLen) == nullptr;
        memcpy(key, text, kKeyLen);
        memcpy(iv, text, kKeyLen);
    }
    jyb::wipe(text, sizeof text);
    if (!ok) {
        jyb::wipe(key, kKeyLen);
        jyb::wipe(iv, kKeyLen);
    }
    return ok;
}

// Length of the quoted Base64 text of the ciphertext of len plain bytes.
unsigned encoded_len(unsigned len) {
    const unsigned cipher = (len / 16 + 1) * 16;
    return 4 * ((cipher + 2) / 3) + 2;
}

}  // namespace

namespace jyb {

int copy_secret(Secret which, std::span<char> dst) {
    if (dst.empty()) return -1;
    SessionLock lock;
    SecretField f = field_of(which);
    if (*f.ptr == nullptr || *f.len + 1 > dst.size()) {
        dst[0] = '\0';
        return -1;
    }
    memcpy(dst.data(), *f.ptr, *f.len);
    dst[*f.len] = '\0';
    return static_cast<int>(*f.len);
}

void session_reset() {
    char *token;
    char *key;
    size_t token_len, key_len;
    {
        SessionLock lock;
        token = profile_utils_params.token;
        key = profile_utils_params.sessionKey;
        token_len = g_token_len;
        key_len = g_key_len;
        profile_utils_params = profile_utils_params_t{};
        g_token_len = 0;
        g_key_len = 0;
    }
    free_secret(token, token_len);
    free_secret(key, key_len);
}

}  // namespace jyb

extern "C" {

// ---- secrets ------------------------------------------------------------------

const char *get_sessionKey(void) {
    SessionLock lock;
    return profile_utils_params.sessionKey;
}

const char *get_token(void) {
    SessionLock lock;
    return profile_utils_params.token;
}

int set_sessionKey(const char *sessionKey, int sessionKey_len) {
    const int r = replace_secret(jyb::Secret::session_key, sessionKey, sessionKey_len);
    if (r == -2) jyb::log_malloc_error(__LINE__, "set_sessionKey");
    return r == 0 ? 0 : -1;
}

int set_token(const char *token, int token_len) {
    const int r = replace_secret(jyb::Secret::token, token, token_len);
    if (r == -2) jyb::log_malloc_error(__LINE__, "set_token");
    return r == 0 ? 0 : -1;
}

// ---- sequences ------------------------------------------------------------------

int get_local_sequence(void) {
    SessionLock lock;
    return profile_utils_params.local_seq;
}

void set_local_sequence(int seq) {
    SessionLock lock;
    profile_utils_params.local_seq = static_cast<uint16_t>(seq);
}

}  // extern "C"

namespace jyb {

LocalSequence take_local_sequence(bool first_login) {
    SessionLock lock;
    profile_utils_params_t &p = profile_utils_params;
    if (first_login && p.local_seq == 0 && p.token == nullptr) return {0, false};
    p.local_seq = static_cast<uint16_t>(p.local_seq + 1);
    return {p.local_seq, true};
}

bool give_back_local_sequence(uint16_t taken) {
    SessionLock lock;
    if (profile_utils_params.local_seq != taken) return false;
    profile_utils_params.local_seq = static_cast<uint16_t>(taken - 1);
    return true;
}

}  // namespace jyb

extern "C" {

int get_sequence(void) {
    SessionLock lock;
    return profile_utils_params.sequence;
}

void set_sequence(int seq) {
    SessionLock lock;
    profile_utils_params.sequence = static_cast<uint16_t>(seq);
}

int set_local_expt_seq(int code, int seq) {
    bool stored = false;
    {
        SessionLock lock;
        for (profile_seq_t &e : profile_utils_params.local_seq_q) {
            if (e.code != 0) continue;
            e.code = static_cast<uint16_t>(code + 1);
            e.sequence = static_cast<uint16_t>(seq);
            stored = true;
            break;
        }
    }
    if (!stored) {
        jyb::log_printf("set_local_expt_seq failed!\r\n");
        jyb::set_error(JYB_ETOOLONG);
        return -1;
    }
    jyb::set_error(0);
    return 0;
}

uint8_t check_local_expt_seq(int code, int seq) {
    profile_seq_t seen[kSlots];
    int hit = -1;
    {
        SessionLock lock;
        for (int i = 0; i < kSlots; ++i) {
            profile_seq_t &e = profile_utils_params.local_seq_q[i];
            seen[i] = e;
            if (e.code != 0 && e.code == code && seq >= static_cast<int>(e.sequence)) {
                e.code = 0;
                hit = i;
                break;
            }
        }
    }
    // The entries as they were, up to the one released, printed outside the lock.
    const int last = hit >= 0 ? hit : kSlots - 1;
    for (int i = 0; i <= last; ++i) {
        if (seen[i].code != 0) jyb::log_printf("local expt code: %d, seq: %d\r\n", seen[i].code, seen[i].sequence);
    }
    return hit >= 0 ? 1 : 0;
}

int get_remote_sequence(int code) {
    SessionLock lock;
    const profile_utils_params_t &p = profile_utils_params;
    for (int i = 0; i < kSlots; ++i) {
        if ((p.remote_seq_flag & (1u << i)) != 0 && p.remote_seq[i].code == code) return p.remote_seq[i].sequence;
    }
    return -1;
}

void set_remote_sequence(int seq, int code) {
    SessionLock lock;
    profile_utils_params_t &p = profile_utils_params;
    int free_slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if ((p.remote_seq_flag & (1u << i)) != 0) {
            if (p.remote_seq[i].code == code) {
                p.remote_seq[i].sequence = static_cast<uint16_t>(seq);
                return;
            }
        } else if (free_slot < 0) {
            free_slot = i;
        }
    }
    if (free_slot < 0) return;  // every slot holds another request
    p.remote_seq[free_slot].sequence = static_cast<uint16_t>(seq);
    p.remote_seq[free_slot].code = static_cast<uint16_t>(code);
    p.remote_seq_flag = static_cast<uint8_t>(p.remote_seq_flag | (1u << free_slot));
}

void clr_remote_sequence(int code) {
    SessionLock lock;
    profile_utils_params_t &p = profile_utils_params;
    for (int i = 0; i < kSlots; ++i) {
        if ((p.remote_seq_flag & (1u << i)) != 0 && p.remote_seq[i].code == code) {
            p.remote_seq_flag = static_cast<uint8_t>(p.remote_seq_flag & ~(1u << i));
            return;
        }
    }
}

void clr_remote_sequence_force(int code) {
    SessionLock lock;
    profile_utils_params_t &p = profile_utils_params;
    int used = 0, match = -1;
    for (int i = 0; i < kSlots && (p.remote_seq_flag & (1u << i)) != 0; ++i) {
        ++used;
        if (p.remote_seq[i].code == code) match = i;
    }
    if (used == kSlots && match >= 0) p.remote_seq_flag = static_cast<uint8_t>(p.remote_seq_flag & ~(1u << match));
}

// ---- clock ------------------------------------------------------------------------

uint32_t get_timestamp(void) {
    SessionLock lock;
    return profile_utils_params.timestamp;
}

void set_timestamp(uint32_t time) {
    os_tick_t now;
    {
        SessionLock lock;
        now = HAL_OS_GetSysTick();
        profile_utils_params.timestamp_tick = now;
        profile_utils_params.timestamp = time;
    }
    jyb::log_printf("[SET] Get Tick: %ld\r\n", static_cast<long>(now));
}

void timestamp_increase(void) {
    os_tick_t now;
    {
        // The tick is read under the lock: a task holding an older tick must
        // not store it after a newer one, or the next difference would wrap.
        SessionLock lock;
        now = HAL_OS_GetSysTick();
        const uint32_t elapsed = now - profile_utils_params.timestamp_tick;
        if (elapsed > 1000) profile_utils_params.timestamp += elapsed / 1000;
        profile_utils_params.timestamp_tick = now;
    }
    jyb::log_printf("[INC] Get Tick: %ld\r\n", static_cast<long>(now));
}

// ---- data member ---------------------------------------------------------------------

int obj_data_encode(uint8_t *pdata, unsigned int *pdata_len, unsigned char is_login) {
    if (pdata == nullptr || pdata_len == nullptr || *pdata_len == 0) return refuse(JYB_EINVAL);
    const unsigned len = *pdata_len;
    if (len > kMaxDataLen) return refuse(JYB_ETOOLONG);
    uint8_t key[kKeyLen], iv[kKeyLen];
    if (!load_key(is_login != 0, key, iv)) return refuse(JYB_EVALUE);

    const unsigned want = encoded_len(len);
    size_t size = static_cast<size_t>(Base64_required_len(static_cast<int>(len + 16)));
    if (size < want + 1) size = want + 1;
    jyb::SecretBuffer work(size);  // holds the plain text first: wiped when freed
    if (!work) {
        jyb::wipe(key, sizeof key);
        jyb::wipe(iv, sizeof iv);
        jyb::log_malloc_error(__LINE__, "obj_data_encode");
        return refuse(JYB_ENOMEM);
    }
    memcpy(work.get(), pdata, len);
    unsigned out = len;
    AESEncode_base64(work.get(), &out, key, kKeyLen, iv);
    jyb::wipe(key, sizeof key);
    jyb::wipe(iv, sizeof iv);
    if (out != want) {
        // The codec leaves the plain text (no memory) or two quotes alone
        // (cipher failure): neither may go out as the data member.
        return refuse(out == len ? JYB_ENOMEM : JYB_EFAIL);
    }
    memcpy(pdata, work.get(), out);
    *pdata_len = out;
    jyb::set_error(0);
    return 0;
}

int obj_data_decode(uint8_t *pdata, unsigned int *pdata_len, unsigned char is_login) {
    if (pdata == nullptr || pdata_len == nullptr || *pdata_len == 0) return refuse(JYB_EINVAL);
    uint8_t key[kKeyLen], iv[kKeyLen];
    if (!load_key(is_login != 0, key, iv)) return refuse(JYB_EVALUE);
    if (is_login == 0) {
        jyb::log_printf("\n\r%s(%d), [init_thread]Available heap 0x%x\r\n", "obj_data_decode", __LINE__,
                        static_cast<unsigned>(xPortGetFreeHeapSize()));
    }
    const unsigned before = *pdata_len;
    unsigned n = before;
    AESDecode_base64(pdata, &n, key, kKeyLen, iv);
    jyb::wipe(key, sizeof key);
    jyb::wipe(iv, sizeof iv);
    // Plain text is always shorter than its Base64 ciphertext: an unchanged
    // length means the codec refused the text and left it as it was.
    if (n == before) return refuse(JYB_EFAIL);
    *pdata_len = n;
    jyb::set_error(0);
    return 0;
}

}  // extern "C"
