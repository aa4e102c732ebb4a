/*
 * Puts the host into a repeatable state and measures the heap around each input. init runs once; a
 * Run object then takes a baseline when built and compares against it when destroyed, aborting on
 * a difference. Buffers from heap_copy come from calloc, not the library's heap, so they do not
 * count in that comparison.
 */
#include "fuzz_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/kernel_ctl.h"

namespace jyb_fuzz {

void init() {
    const char *verbose = std::getenv("JYB_FUZZ_VERBOSE");
    if (verbose == nullptr || *verbose != '1') {
        // The firmware's console is stdout; libFuzzer reports on stderr.
        std::fflush(stdout);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    jyb_host_clock_set(JYB_CLOCK_MANUAL, 1.0, 0);
}

Run::Run() {
    jyb_host_kernel_reset();
    jyb_host_clock_set(JYB_CLOCK_MANUAL, 1.0, 0);
    jyb_host_heap_fail_nth(0, 0);
    const jyb_heap_stats_t s = jyb_host_heap_stats();
    bytes_at_start_ = s.bytes_in_use;
    blocks_at_start_ = s.blocks_in_use;
}

// Tasks are stopped before the heap is read, since a running one could still change the figures.
Run::~Run() {
    if (jyb_host_kernel_reset() != 0) {
        std::fprintf(stderr, "fuzz: task threads did not stop\n");
        std::abort();
    }
    const jyb_heap_stats_t s = jyb_host_heap_stats();
    if (s.bytes_in_use != bytes_at_start_ || s.blocks_in_use != blocks_at_start_) {
        // The signed casts let a heap that shrank print as a negative number.
        std::fprintf(stderr, "fuzz: the input left %zd heap bytes in %zd blocks\n",
                     static_cast<ssize_t>(s.bytes_in_use - bytes_at_start_),
                     static_cast<ssize_t>(s.blocks_in_use - blocks_at_start_));
        std::abort();
    }
}

uint8_t *heap_copy(const void *p, size_t n, size_t room) {
    if (room < n) room = n;
    // At least one byte is requested, so a null result means failure even for an empty copy.
    auto *out = static_cast<uint8_t *>(std::calloc(room ? room : 1, 1));
    if (out == nullptr) std::abort();
    if (n != 0) std::memcpy(out, p, n);
    return out;
}

char *heap_text(std::string_view text) {
    char *out = reinterpret_cast<char *>(heap_copy(text.data(), text.size(), text.size() + 1));
    out[text.size()] = '\0';
    return out;
}

// "a\n\nb" gives "a", an empty piece, then "b". Without a separator the whole remainder is taken.
std::string_view Fields::take() {
    const size_t at = rest_.find(sep_);
    std::string_view piece = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view{} : rest_.substr(at + 1);
    return piece;
}

}  // namespace jyb_fuzz
