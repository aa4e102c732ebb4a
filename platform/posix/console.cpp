// Host console: the module's debug UART is the process's standard output.
#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "plat/console.h"

namespace {

// Formats console prints and sends them either to stdout or, while a capture is on, to a shared
// string. The print functions format the whole text first and then pass it to one output routine,
// which picks the destination under the capture's mutex. The capture calls switch that destination
// and hand the collected text back.
struct Capture {
    std::mutex mu;
    bool on = false;
    std::string text;
};

Capture &cap() {
    static Capture *c = new Capture;
    return *c;
}

void emit(const char *s, size_t n) {
    Capture &c = cap();
    std::unique_lock<std::mutex> lk(c.mu);
    if (!c.on) {
        lk.unlock();
        std::fwrite(s, 1, n, stdout);
        std::fflush(stdout);
        return;
    }
    // Byte by byte, like a UART: prints from tasks that skip the guard interleave.
    for (size_t i = 0; i < n; ++i) {
        // The lock covers one byte at a time; held across the loop, it would make each print
        // atomic and hide missing serialisation.
        c.text.push_back(s[i]);
        lk.unlock();
        sched_yield();
        lk.lock();
    }
}

}  // namespace

extern "C" int rtl_vprintf(const char *fmt, va_list ap) {
    jyb_host_check_not_critical("a console print");
    char small[256];
    va_list ap2;
    // The first vsnprintf uses up ap, so the retry with a larger buffer needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(ap2);
        return n;
    }
    // n leaves out the terminator: 255 characters still fit the 256-byte buffer, while 256 need a
    // heap buffer of 257.
    if (static_cast<size_t>(n) < sizeof small) {
        emit(small, static_cast<size_t>(n));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, ap2);
        emit(big.data(), static_cast<size_t>(n));
    }
    va_end(ap2);
    return n;
}

extern "C" int rtl_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = rtl_vprintf(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int rtl_sprintf(char *buf, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // No length limit applies: buf must have room for the whole text and its terminator.
    int n = std::vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

namespace jyb_host {

void console_capture_begin() {
    std::lock_guard<std::mutex> lk(cap().mu);
    cap().on = true;
    cap().text.clear();
}

std::string console_capture_end() {
    std::lock_guard<std::mutex> lk(cap().mu);
    cap().on = false;
    return std::move(cap().text);
}

std::string console_capture_peek() {
    std::lock_guard<std::mutex> lk(cap().mu);
    return cap().text;
}

}  // namespace jyb_host
