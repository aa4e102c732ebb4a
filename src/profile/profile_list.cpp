// The profile list: loading it from the profile area of the flash, freeing
// it, and the hold that lets the translating task use it while the manager
// task replaces it.
#include <string.h>

#include "core/error.h"
#include "core/log.h"
#include "core/shared.h"
#include "core/task_lock.h"
#include "plat/console.h"
#include "plat/kernel.h"
#include "profile/profile.h"
#include "profile/internal/profile_list.h"
#include "storage/db.h"

using jyb::fail;
using jyb::ok;

namespace {

// Readers (translations) count themselves in before loading the head; a
// writer unpublishes the head first and then waits for the count to drop to
// zero, after which nobody can still reach the old nodes. Writers exclude
// each other with s_writer. Both are sequentially consistent on purpose: a
// reader that saw the old head has been counted before the writer looks.
jyb::AtomicField<T_ProfileParse *> s_ptProfileParse{nullptr};
jyb::AtomicField<unsigned> s_readers{0};
jyb::TaskLock s_writer;

// Takes the list away from readers; the caller owns it afterwards.
T_ProfileParse *unpublish() {
    T_ProfileParse *old = s_ptProfileParse.exchange(nullptr);
    while (s_readers.load() != 0) vTaskDelay(1);
    return old;
}

void set_loaded_bit(bool loaded) {
    // Other tasks change other bits of the same byte: update it as one step.
    jyb::CriticalSection cs;
    const uint8_t status = DB_Get_WifiStatus();
    DB_Set_WifiStatus(static_cast<uint8_t>(loaded ? status | WIFI_STATUS_PROFILE_LOADED
                                                  : status & ~WIFI_STATUS_PROFILE_LOADED));
}

// Appends the chain `tail` to the chain `head` (either may be null).
T_ProfileParse *join(T_ProfileParse *head, T_ProfileParse *tail) {
    if (head == nullptr) return tail;
    T_ProfileParse *last = head;
    while (last->p_tNext != nullptr) last = last->p_tNext;
    last->p_tNext = tail;
    return head;
}

// A stored entry's name must be 1 to 19 characters and a NUL inside its 20
// bytes: everything that prints or compares names relies on it.
bool name_is_valid(const T_ProfileParse &e) {
    const void *nul = memchr(e.cName, 0, sizeof e.cName);
    return nul != nullptr && nul != e.cName;
}

uint32_t link_word(const uint8_t *raw) {
    return uint32_t{raw[24]} | (uint32_t{raw[25]} << 8) | (uint32_t{raw[26]} << 16) | (uint32_t{raw[27]} << 24);
}

}  // namespace

namespace jyb {

ProfileHold::ProfileHold() {
    s_readers.fetch_add(1);
    head_ = s_ptProfileParse.load();
}

ProfileHold::~ProfileHold() { s_readers.fetch_sub(1); }

}  // namespace jyb

extern "C" {

int OPP_Profile_DataInsert(T_ProfileParse **p_tHeader, T_ProfileParse *p_tData) {
    if (p_tHeader == nullptr || p_tData == nullptr) return fail(JYB_EINVAL);
    auto *node = static_cast<T_ProfileParse *>(pvPortMalloc(sizeof(T_ProfileParse)));
    if (node == nullptr) {
        JYB_LOG_MALLOC_ERROR();
        return fail(JYB_ENOMEM);
    }
    memcpy(node, p_tData, sizeof(T_ProfileParse));
    node->p_tNext = nullptr;
    *p_tHeader = join(*p_tHeader, node);
    return ok();
}

int OPP_Profile_DataDeInit(T_ProfileParse *p_tHeader) {
    if (p_tHeader == nullptr) return fail(JYB_EINVAL);
    while (p_tHeader != nullptr) {
        T_ProfileParse *next = p_tHeader->p_tNext;
        vPortFree(p_tHeader);
        p_tHeader = next;
    }
    return ok();
}

int OPP_Profile_DeInit(void) {
    jyb::LockGuard hold(s_writer);
    T_ProfileParse *old = unpublish();
    if (old != nullptr) OPP_Profile_DataDeInit(old);
    set_loaded_bit(false);
    return ok();
}

void OPP_Profile_ShowParseData(T_ProfileParse *pData) {
    if (pData == nullptr) return;
    char name[sizeof pData->cName + 1];
    memcpy(name, pData->cName, sizeof pData->cName);
    name[sizeof pData->cName] = '\0';
    jyb::ConsoleGuard guard;
    rtl_printf("\r\n+-------------------------------------+\r\n");
    rtl_printf("Id: %d\r\n", pData->ucId);
    rtl_printf("Type: %d\r\n", pData->ucType);
    rtl_printf("Len: %d\r\n", jyb::atomic_view(pData->ucLen).load(std::memory_order_relaxed));
    rtl_printf("Name: %s\r\n", name);
    rtl_printf("+-------------------------------------+\r\n");
}

int32_t OPP_Profile_GetSerialIdMaxNum(void) { return 1; }

int OPP_Profile_Init(void) {
    jyb::LockGuard hold(s_writer);
    set_loaded_bit(false);

    // Built apart from the published list, so translations keep working while
    // the entries are read and printed.
    T_ProfileParse *fresh = nullptr;
    uint8_t raw[PROFILE_ENTRY_SIZE];
    uint8_t erased[PROFILE_ENTRY_SIZE];
    memset(erased, 0xFF, sizeof erased);

    int rc = 0;
    for (uint32_t offset = 0;; offset += PROFILE_ENTRY_SIZE) {
        if (offset + PROFILE_ENTRY_SIZE > DB_PROFILE_AREA_SIZE) {
            jyb::log_printf("[Profile] no end mark in the profile area\r\n");
            break;
        }
        rc = DB_Read_Profile(offset, raw, sizeof raw);
        if (rc != 0) break;
        jyb::log_printf("Flash Read profile success.\r\n");
        if (memcmp(raw, erased, sizeof raw) == 0) break;

        T_ProfileParse entry;
        memcpy(&entry, raw, offsetof(T_ProfileParse, p_tNext));
        entry.p_tNext = nullptr;
        if (name_is_valid(entry)) {
            OPP_Profile_ShowParseData(&entry);
            if (OPP_Profile_DataInsert(&fresh, &entry) != 0) {
                rc = -JYB_ENOMEM;
                break;
            }
        } else {
            jyb::log_printf("[Profile] entry at %lu has no valid name, skipped\r\n", static_cast<unsigned long>(offset));
        }
        if (link_word(raw) == 0) break;
    }

    T_ProfileParse *old = unpublish();
    if (rc != 0) {
        // Never a partial profile: drop what was there and what was read.
        if (old != nullptr) OPP_Profile_DataDeInit(old);
        if (fresh != nullptr) OPP_Profile_DataDeInit(fresh);
        set_loaded_bit(false);
        return fail(-rc);
    }
    T_ProfileParse *head = join(old, fresh);
    s_ptProfileParse.store(head);
    set_loaded_bit(head != nullptr);
    return ok();
}

}  // extern "C"

void jyb::profile_list_reset() { OPP_Profile_DeInit(); }
