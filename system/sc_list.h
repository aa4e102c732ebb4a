// The SmartConfig frame list: (802.11 sequence number, 9-bit value) entries kept
// in sequence-number order, so that frames heard out of order, or across the
// wrap of the 12-bit counter, come back in the order they were sent.
//
// A list is a head node whose `next` is its first entry; the head's own fields
// are not used. Entries come from the kernel heap.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sc_list {
    uint16_t value; /* delta (7 bits) << 9 | data (9 bits) */
    uint16_t seq;   /* 802.11 sequence number, 0 to 4095 */
    struct sc_list *next;
} sc_list_t;

#define SC_LIST_DATA(node) ((uint16_t)((node)->value & 0x1FFu))
#define SC_LIST_DELTA(node) ((uint8_t)((node)->value >> 9))

/* How many sequence numbers b lies after a, modulo 4096, as a number from
 * -2048 to 2047: consecutive frames give 1, a frame sent earlier a negative. */
int sc_list_seq_diff(uint16_t a, uint16_t b);

/* Adds an entry behind `head` at its place in sequence order. 0 added, 1 an
 * entry with this sequence number is already there (the first one stays), -1 no
 * head or no memory. */
int sc_list_insert(sc_list_t *head, uint16_t seq, uint16_t data, uint8_t delta);

/* Entries from `first` on. */
uint32_t sc_list_size(const sc_list_t *first);

/* Copies the data values of the first n entries, in order, into buf; the
 * number copied (fewer when the list is shorter). */
uint32_t sc_list_data_cpy(const sc_list_t *first, uint16_t *buf, uint32_t n);

/* Frees every entry from `first` on. */
void sc_list_destroy(sc_list_t *first);

/* Adds copies of the entries from `first` on to the list behind `head`, in
 * sequence order (the caller still owns and destroys the second list). 0, or
 * -1 when memory ran out (the entries copied so far stay). */
int sc_list_join(sc_list_t *head, const sc_list_t *first);

/* Diagnostic: one debug line per entry. */
void sc_list_show(const sc_list_t *first);

#ifdef __cplusplus
}
#endif
