// Host kernel heap: malloc with a size header, usage counters and fault injection.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/kernel_ctl.h"
#include "plat/kernel.h"

namespace {

// The header keeps the block's size; its size keeps the payload aligned like malloc's.
struct alignas(std::max_align_t) Header {
    size_t size;
};

struct Heap {
    std::mutex mu;
    jyb_heap_stats_t stats{};
    size_t total = 1024 * 1024;  // a generous module: the target has far less
    unsigned fail_in = 0;        // 0 = disarmed; 1 = the next allocation fails
    unsigned fail_count = 0;
};

Heap &heap() {
    // Never destroyed, so threads still running at exit and the peak report's destructor find a
    // live mutex and counters.
    static Heap *h = new Heap;
    return *h;
}

}  // namespace

extern "C" void *pvPortMalloc(size_t xSize) {
    jyb_host_check_not_critical("pvPortMalloc");
    Heap &h = heap();
    {
        std::lock_guard<std::mutex> lk(h.mu);
        bool fail = false;
        // With fail_in 3 and fail_count 2, the third request brings fail_in to 0 and fails,
        // fail_in goes back to 1, the fourth fails too, and then the injection is disarmed.
        if (h.fail_in > 0 && --h.fail_in == 0) {
            fail = true;
            if (--h.fail_count > 0) h.fail_in = 1;
        }
        // Zero-size requests fail and count as failures. A request that exactly fills the total is
        // granted; headers are not charged against it.
        if (!fail && (xSize == 0 || h.stats.bytes_in_use + xSize > h.total)) fail = true;
        if (fail) {
            h.stats.failures++;
            return nullptr;
        }
        // The bytes are reserved before malloc runs outside the lock, so two tasks cannot both
        // pass the limit check on the same free space. If malloc fails, the reservation is undone
        // below.
        h.stats.bytes_in_use += xSize;
        h.stats.blocks_in_use++;
        h.stats.allocations++;
        if (h.stats.bytes_in_use > h.stats.peak_bytes) h.stats.peak_bytes = h.stats.bytes_in_use;
    }
    auto *hdr = static_cast<Header *>(std::malloc(sizeof(Header) + xSize));
    if (hdr == nullptr) {
        std::lock_guard<std::mutex> lk(h.mu);
        h.stats.bytes_in_use -= xSize;
        h.stats.blocks_in_use--;
        h.stats.allocations--;
        h.stats.failures++;
        return nullptr;
    }
    hdr->size = xSize;
    return hdr + 1;
}

extern "C" void vPortFree(void *pv) {
    if (pv == nullptr) return;
    jyb_host_check_not_critical("vPortFree");
    // pv must come from pvPortMalloc, whose header sits just before the payload.
    Header *hdr = static_cast<Header *>(pv) - 1;
    Heap &h = heap();
    {
        std::lock_guard<std::mutex> lk(h.mu);
        h.stats.bytes_in_use -= hdr->size;
        h.stats.blocks_in_use--;
    }
    std::free(hdr);
}

extern "C" size_t xPortGetFreeHeapSize(void) {
    Heap &h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    // The total can be set below what is in use; the unsigned difference would then wrap to a huge
    // value, so 0 is returned.
    return h.total > h.stats.bytes_in_use ? h.total - h.stats.bytes_in_use : 0;
}

extern "C" jyb_heap_stats_t jyb_host_heap_stats(void) {
    Heap &h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    return h.stats;
}

extern "C" void jyb_host_heap_reset_peak(void) {
    Heap &h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    h.stats.peak_bytes = h.stats.bytes_in_use;
}

extern "C" void jyb_host_heap_fail_nth(unsigned nth, unsigned count) {
    Heap &h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    h.fail_in = nth;
    // A count of 0 becomes 1, because decrementing an unsigned 0 would wrap and keep allocations
    // failing.
    h.fail_count = count == 0 ? 1 : count;
}

extern "C" void jyb_host_heap_set_total(size_t bytes) {
    Heap &h = heap();
    std::lock_guard<std::mutex> lk(h.mu);
    h.total = bytes;
}

namespace {

// JYB_HEAP_PEAK_REPORT set: the kernel heap's peak goes to stderr when the
// process ends (bench/heap_peak.sh reads it).
struct PeakReport {
    // Runs on a normal exit only: _exit and a re-exec skip static destructors, so those endings
    // print no peak.
    ~PeakReport() {
        if (std::getenv("JYB_HEAP_PEAK_REPORT") == nullptr) return;
        const jyb_heap_stats_t s = jyb_host_heap_stats();
        std::fprintf(stderr, "jyb heap peak: %zu bytes\n", s.peak_bytes);
    }
} g_peak_report;

}  // namespace
