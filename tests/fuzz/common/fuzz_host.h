// What every fuzz target shares: the host port in a quiet, repeatable state
// (manual clock, console off), and a run guard that resets the host kernel
// around each input and stops the fuzzer when an input leaves heap behind.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace jyb_fuzz {

// Once per process: console output to /dev/null (JYB_FUZZ_VERBOSE=1 keeps it),
// the manual clock.
void init();

// One input: the kernel is reset and the clock manual on entry; on exit the
// kernel is reset again and the library's heap (pvPortMalloc) must be back
// where it was, or the run aborts with a report.
class Run {
public:
    Run();
    ~Run();
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

private:
    size_t bytes_at_start_;
    size_t blocks_at_start_;
};

// A heap copy of exactly n bytes (room bytes when larger, the rest zero), so
// that a read or write past its end is caught. Free with std::free.
uint8_t *heap_copy(const void *p, size_t n, size_t room = 0);
// The same with a terminating NUL after the n bytes.
char *heap_text(std::string_view text);

// Splits fuzzer bytes into fields: each take() returns the next piece, up to
// the next separator byte (not included) or the end.
class Fields {
public:
    Fields(const uint8_t *data, size_t size, char separator = '\n')
        : rest_(reinterpret_cast<const char *>(data), size), sep_(separator) {}
    std::string_view take();
    std::string_view rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
    char sep_;
};

}  // namespace jyb_fuzz
