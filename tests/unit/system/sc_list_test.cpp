// The SmartConfig frame list: entries come back in sequence order whatever the
// order of insertion, across the 12-bit wrap; repeats keep the first entry.
#include <vector>

#include "host_fixture.h"
#include "sc_list.h"

namespace {

class ScList : public jyb_test::HostTest {};

std::vector<uint16_t> values(const sc_list_t &head) {
    // Sized by the list itself, so the copy must return exactly that count; an empty list gives an
    // empty vector.
    std::vector<uint16_t> v(sc_list_size(head.next));
    EXPECT_EQ(sc_list_data_cpy(head.next, v.data(), static_cast<uint32_t>(v.size())), v.size());
    return v;
}

TEST_F(ScList, SequenceDifferenceModulo4096) {
    struct Case {
        uint16_t a, b;
        int d;
    };
    // The result is b - a folded into -2048..2047. From 4090 to 3: 3 - 4090 = -4087, plus 4096
    // gives 9. A distance of exactly half the range, 0 to 2048, counts as behind: -2048.
    for (const Case c : {Case{0, 1, 1}, Case{4095, 0, 1}, Case{4090, 3, 9}, Case{10, 2, -8}, Case{2, 4094, -4},
                         Case{0, 2047, 2047}, Case{0, 2048, -2048}, Case{7, 7, 0}})
        EXPECT_EQ(sc_list_seq_diff(c.a, c.b), c.d) << c.a << " " << c.b;
}

TEST_F(ScList, EntriesComeBackInSequenceOrder) {
    struct Case {
        const char *name;
        std::vector<uint16_t> seqs;  // inserted in this order, value = seq's place in the sent order
        std::vector<uint16_t> sent;
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"swapped neighbours", {1, 3, 2, 5, 4}, {1, 2, 3, 4, 5}},
        {"an earlier frame last", {5, 6, 7, 3}, {3, 5, 6, 7}},
        {"across the wrap", {4094, 4095, 0, 1}, {4094, 4095, 0, 1}},
        {"reordered across the wrap", {4095, 1, 4094, 0}, {4094, 4095, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed head is an empty list. The head lives on the stack and holds no entry, so
        // reading and destroying start at head.next.
        sc_list_t head{};
        // The value is bit 8 plus the low byte of seq, which fits nine bits: 4094 gives 0x1FE and
        // 0 gives 0x100.
        for (uint16_t s : c.seqs) ASSERT_EQ(sc_list_insert(&head, s, static_cast<uint16_t>(0x100 | (s & 0xFF)), 0), 0);
        std::vector<uint16_t> expect;
        for (uint16_t s : c.sent) expect.push_back(static_cast<uint16_t>(0x100 | (s & 0xFF)));
        EXPECT_EQ(values(head), expect);
        sc_list_destroy(head.next);
    }
}

TEST_F(ScList, RepeatsKeepTheFirstAndValuesAreNineBits) {
    sc_list_t head{};
    EXPECT_EQ(sc_list_insert(&head, 7, 0x1AB, 3), 0);
    // A repeat returns 1, not an error, and changes neither the value nor the delta.
    EXPECT_EQ(sc_list_insert(&head, 7, 0x022, 0), 1);
    // 4096 + 8 is stored as 8, and 0xFFFF keeps its low nine bits, 0x1FF.
    EXPECT_EQ(sc_list_insert(&head, 4096 + 8, 0xFFFF, 0x7F), 0) << "sequence numbers are 12 bits";
    ASSERT_EQ(sc_list_size(head.next), 2u);
    EXPECT_EQ(SC_LIST_DATA(head.next), 0x1AB);
    EXPECT_EQ(SC_LIST_DELTA(head.next), 3);
    EXPECT_EQ(head.next->next->seq, 8);
    EXPECT_EQ(SC_LIST_DATA(head.next->next), 0x1FF);
    uint16_t two[2] = {};
    EXPECT_EQ(sc_list_data_cpy(head.next, two, 1), 1u) << "no more than asked";
    EXPECT_EQ(two[1], 0);
    EXPECT_EQ(sc_list_insert(nullptr, 1, 1, 0), -1);
    sc_list_show(head.next);
    sc_list_destroy(head.next);
}

TEST_F(ScList, JoinMergesBySequenceAndOutOfMemoryIsReported) {
    sc_list_t a{}, b{};
    for (uint16_t s : {10, 11, 14}) sc_list_insert(&a, s, s, 0);
    for (uint16_t s : {12, 13, 14, 15}) sc_list_insert(&b, s, static_cast<uint16_t>(s + 100), 0);
    EXPECT_EQ(sc_list_join(&a, b.next), 0);
    // 12, 13 and 15 come from b with 100 added. Both lists have 14, and the entry of a stays.
    EXPECT_EQ(values(a), (std::vector<uint16_t>{10, 11, 112, 113, 14, 115}));
    sc_list_destroy(b.next);
    // sc_list_destroy gets the pointer by value, so b still holds the old address until it is
    // cleared here.
    b.next = nullptr;
    sc_list_insert(&b, 40, 1, 0);
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(sc_list_join(&a, b.next), -1);
    // The failed join adds nothing. The count of 6 also shows that a kept its entries after the
    // first b was destroyed.
    EXPECT_EQ(sc_list_size(a.next), 6u);
    sc_list_destroy(a.next);
    sc_list_destroy(b.next);
}

}  // namespace
