/*
 * Exercises a queue of byte records through its open, write, read, delete and close calls. A write
 * copies the bytes to the end; a read returns the first record without removing it, and the delete
 * then moves on to the next, so a consumer reads, uses the record and deletes it, in that order.
 * The fixture opens one queue per test and closes it before the heap check. The last test puts
 * four writing threads against one reader.
 */
#include "ds_queue.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

class DsQueueTest : public jyb_test::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        q_ = DS_Open();
        ASSERT_NE(q_, nullptr);
    }
    void TearDown() override {
        // Closing comes before the base TearDown, which compares the heap counters with their
        // start. Several tests leave records in the queue, so closing has to release those as
        // well.
        DS_Close(&q_);
        HostTest::TearDown();
    }
    P_DSNodeHandle q_ = nullptr;
};

TEST_F(DsQueueTest, EmptyQueueReadsNullAndDeletesNothing) {
    EXPECT_EQ(DS_Read(&q_), nullptr);
    EXPECT_EQ(DS_DeleteFirstPos(&q_), -61);
    EXPECT_EQ(DS_Read(&q_), nullptr);
    EXPECT_EQ(DS_Count(&q_), 0u);
}

TEST_F(DsQueueTest, RecordIsAPrivateCopyEndedByNul) {
    char *buf = static_cast<char *>(std::malloc(5));
    std::memcpy(buf, "hello", 5);  // no terminator of its own
    ASSERT_EQ(DS_Write(&q_, reinterpret_cast<uint8_t *>(buf), 5, 1, 4), 0);
    // Overwriting the buffer before freeing it means that a queue which kept the pointer would
    // show x's instead of the text.
    std::memset(buf, 'x', 5);
    std::free(buf);  // the producer frees at once
    P_DSParam rec = DS_Read(&q_);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->From, 1);
    EXPECT_EQ(rec->To, 4);
    ASSERT_EQ(rec->BufferLen, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec->pBuffer), 5), "hello");
    // The NUL sits just past the five counted bytes; BufferLen does not include it.
    EXPECT_EQ(rec->pBuffer[5], 0);
}

TEST_F(DsQueueTest, RecordsComeOutInWriteOrderAndStayPutWhileHeld) {
    uint8_t a[] = {'A'}, b[] = {'B', 'B'};
    DS_Write(&q_, a, 1, 0, 4);
    // A consumer may hold this pointer while a producer appends, so both the address and the bytes
    // must stay the same until the delete.
    P_DSParam head = DS_Read(&q_);
    DS_Write(&q_, b, 2, 0, 4);  // appending must not move the held head
    EXPECT_EQ(DS_Read(&q_), head);
    EXPECT_EQ(head->pBuffer[0], 'A');
    EXPECT_EQ(DS_DeleteFirstPos(&q_), 0);
    P_DSParam second = DS_Read(&q_);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->BufferLen, 2);
    EXPECT_EQ(second->pBuffer[0], 'B');
    EXPECT_EQ(DS_Count(&q_), 1u);
}

TEST_F(DsQueueTest, WriteDsParamCopiesTheRecord) {
    uint8_t bytes[] = {1, 2, 3};
    // In field order: From, To, BufferLen, pBuffer. The -1 checks that a negative sender survives
    // the copy.
    tDSParam src{-1, 2, 3, bytes};
    ASSERT_EQ(DS_WriteDsParam(&q_, &src), 0);
    P_DSParam rec = DS_Read(&q_);
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec->pBuffer, bytes);
    EXPECT_EQ(rec->From, -1);
    EXPECT_EQ(rec->To, 2);
    EXPECT_EQ(std::memcmp(rec->pBuffer, bytes, 3), 0);
    EXPECT_EQ(rec->pBuffer[3], 0);
}

TEST_F(DsQueueTest, EmptyRecordIsAllowed) {
    // A null buffer is accepted because the length is 0; with length 3 it is refused in the next
    // test. The record still gets its ending NUL, so pBuffer can be read.
    ASSERT_EQ(DS_Write(&q_, nullptr, 0, 0, 0), 0);
    P_DSParam rec = DS_Read(&q_);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->BufferLen, 0);
    EXPECT_EQ(rec->pBuffer[0], 0);
}

TEST_F(DsQueueTest, BadArgumentsAreRefused) {
    uint8_t b[1] = {0};
    // A valid pointer to a null handle, which is a different case from passing a null pointer;
    // both are refused.
    P_DSNodeHandle none = nullptr;
    EXPECT_EQ(DS_Write(nullptr, b, 1, 0, 0), -22);
    EXPECT_EQ(DS_Write(&none, b, 1, 0, 0), -22);
    EXPECT_EQ(DS_Write(&q_, b, -1, 0, 0), -22);
    // 0x10000 is 65536, the first length that no longer fits in 16 bits.
    EXPECT_EQ(DS_Write(&q_, b, 0x10000, 0, 0), -22);
    EXPECT_EQ(DS_Write(&q_, nullptr, 3, 0, 0), -22);
    EXPECT_EQ(DS_WriteDsParam(&q_, nullptr), -22);
    EXPECT_EQ(DS_Read(&none), nullptr);
    EXPECT_EQ(DS_Count(&q_), 0u);
}

TEST_F(DsQueueTest, FailedAppendLeavesTheQueueIntact) {
    uint8_t a[] = {'A'}, b[] = {'B'};
    DS_Write(&q_, a, 1, 0, 4);
    // The next allocation fails, so the write gives up and must not leave a half-linked record
    // behind.
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(DS_Write(&q_, b, 1, 0, 4), -28);
    EXPECT_EQ(DS_Count(&q_), 1u);
    EXPECT_EQ(DS_Read(&q_)->pBuffer[0], 'A');
    // The same write now works, and B follows directly after A, so the end of the queue was still
    // in order after the failure.
    EXPECT_EQ(DS_Write(&q_, b, 1, 0, 4), 0);
    DS_DeleteFirstPos(&q_);
    EXPECT_EQ(DS_Read(&q_)->pBuffer[0], 'B');
}

// ---- many writers, one reader ------------------------------------------------

class DsQueueThreads : public DsQueueTest {};

// Producers may interleave freely, so order is checked only within each producer. Each record
// carries its producer, sequence number and a pattern computed from both, which lets the reader
// work out the expected length and bytes without sharing data with the writers.
TEST_F(DsQueueThreads, FourProducersOneReaderLoseAndReorderNothing) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 3000;
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kPerProducer; ++i) {
                // [producer][seq hi][seq lo][pattern...], length varies with seq
                int len = 3 + (i * 7 + p) % 60;
                // For p = 2, i = 300: len = 3 + 2102 % 60 = 5, the sequence bytes are 1 and 44,
                // and the pattern bytes are 109 and 110 (365 and 366 modulo 256).
                std::vector<uint8_t> rec(len);
                rec[0] = static_cast<uint8_t>(p);
                rec[1] = static_cast<uint8_t>(i >> 8);
                rec[2] = static_cast<uint8_t>(i);
                for (int k = 3; k < len; ++k) rec[k] = static_cast<uint8_t>(p * 31 + i + k);
                while (DS_Write(&q_, rec.data(), len, static_cast<char>(p), 4) != 0) std::this_thread::yield();
            }
        });
    }
    // next[p] is the sequence number expected from producer p. Only the reading thread uses these
    // counters, so they need no atomics.
    int next[kProducers] = {};
    int received = 0, corrupt = 0, out_of_order = 0;
    go = true;
    while (received < kProducers * kPerProducer) {
        P_DSParam rec = DS_Read(&q_);
        if (rec == nullptr) {
            std::this_thread::yield();
            continue;
        }
        const uint8_t *b = rec->pBuffer;
        int p = b[0];
        int i = (b[1] << 8) | b[2];
        if (p >= kProducers || rec->From != p) {
            corrupt++;
        } else {
            if (i != next[p]) out_of_order++;
            // Continuing from the number just seen makes one gap count once instead of marking
            // every later record.
            next[p] = i + 1;
            int len = 3 + (i * 7 + p) % 60;
            if (rec->BufferLen != len || b[len] != 0) corrupt++;
            // Bounded by both lengths, so a wrong BufferLen cannot send the comparison past the
            // record. It stops at the first bad byte.
            for (int k = 3; k < len && k < rec->BufferLen; ++k)
                if (b[k] != static_cast<uint8_t>(p * 31 + i + k)) { corrupt++; break; }
        }
        // Comes after the last use of rec and b, which point into the queue's own record.
        DS_DeleteFirstPos(&q_);
        received++;
    }
    for (auto &t : producers) t.join();
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(out_of_order, 0);
    // Together with out_of_order at 0, this means each producer's numbers ran from 0 to 2999
    // without a gap.
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
    EXPECT_EQ(DS_Read(&q_), nullptr);
    // heap counters are checked against their start by the fixture
}

}  // namespace
