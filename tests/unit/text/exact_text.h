// Test inputs in heap blocks of exactly their size: AddressSanitizer then reports
// a read of even one byte past the end of a buffer or past its terminator.
#pragma once
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string_view>

class ExactText {
public:
    // The characters of s followed by one NUL, nothing more.
    static ExactText terminated(std::string_view s) { return ExactText(s, true); }
    // The characters of s and no terminator.
    static ExactText raw(std::string_view s) { return ExactText(s, false); }

    char *c() const { return buf_.get(); }
    uint8_t *u() const { return reinterpret_cast<uint8_t *>(buf_.get()); }
    int size() const { return static_cast<int>(size_); }  // without the NUL

private:
    ExactText(std::string_view s, bool nul) : buf_(new char[s.size() + (nul ? 1 : 0)]), size_(s.size()) {
        if (!s.empty()) memcpy(buf_.get(), s.data(), s.size());
        if (nul) buf_[s.size()] = '\0';
    }
    std::unique_ptr<char[]> buf_;
    size_t size_;
};
