// The SmartConfig frame list. Entries are few (a few hundred at most: the
// decoder bounds its lists), so a sorted singly linked list is enough; nearly
// every insert lands at the end, behind frames sent earlier.
#include "sc_list.h"

#include "logger.h"
#include "plat/kernel.h"

namespace {

constexpr uint16_t kSeqMask = 0x0FFF;

sc_list_t *new_node(uint16_t seq, uint16_t data, uint8_t delta) {
    auto *n = static_cast<sc_list_t *>(pvPortMalloc(sizeof(sc_list_t)));
    if (n == nullptr) return nullptr;
    n->value = static_cast<uint16_t>(((delta & 0x7Fu) << 9) | (data & 0x1FFu));
    n->seq = static_cast<uint16_t>(seq & kSeqMask);
    n->next = nullptr;
    return n;
}

}  // namespace

extern "C" {

int sc_list_seq_diff(uint16_t a, uint16_t b) {
    int d = static_cast<int>((b - a) & kSeqMask);
    if (d >= 2048) d -= 4096;
    return d;
}

int sc_list_insert(sc_list_t *head, uint16_t seq, uint16_t data, uint8_t delta) {
    if (head == nullptr) return -1;
    seq &= kSeqMask;
    // Behind every entry sent before this one.
    sc_list_t *prev = head;
    while (prev->next != nullptr && sc_list_seq_diff(prev->next->seq, seq) > 0) prev = prev->next;
    if (prev->next != nullptr && prev->next->seq == seq) return 1;  // a repeat of a frame already held
    sc_list_t *n = new_node(seq, data, delta);
    if (n == nullptr) return -1;
    n->next = prev->next;
    prev->next = n;
    return 0;
}

uint32_t sc_list_size(const sc_list_t *first) {
    uint32_t n = 0;
    for (; first != nullptr; first = first->next) ++n;
    return n;
}

uint32_t sc_list_data_cpy(const sc_list_t *first, uint16_t *buf, uint32_t n) {
    if (buf == nullptr) return 0;
    uint32_t i = 0;
    for (; first != nullptr && i < n; first = first->next) buf[i++] = SC_LIST_DATA(first);
    return i;
}

void sc_list_destroy(sc_list_t *first) {
    while (first != nullptr) {
        sc_list_t *next = first->next;
        vPortFree(first);
        first = next;
    }
}

int sc_list_join(sc_list_t *head, const sc_list_t *first) {
    if (head == nullptr) return -1;
    for (; first != nullptr; first = first->next)
        if (sc_list_insert(head, first->seq, SC_LIST_DATA(first), SC_LIST_DELTA(first)) < 0) return -1;
    return 0;
}

void sc_list_show(const sc_list_t *first) {
    uint32_t i = 0;
    for (; first != nullptr; first = first->next, ++i)
        LOG_DBG_PRINTF("[sc_list] %u: seq %u, data 0x%03X, delta %u\r\n", static_cast<unsigned>(i),
                       static_cast<unsigned>(first->seq), static_cast<unsigned>(SC_LIST_DATA(first)),
                       static_cast<unsigned>(SC_LIST_DELTA(first)));
}

}  // extern "C"
