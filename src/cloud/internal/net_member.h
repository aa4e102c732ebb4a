// Reading members of a received JSON text without leaving it: every search and
// every value read stays within the text's bounds, whatever its bytes are.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "core/text_view.h"
#include "text/json_scan.h"

namespace jyb {

// Value of the leading decimal digits (none: 0), wrapping in 32 bits.
inline uint32_t leading_digits(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10u + static_cast<uint32_t>(c - '0');
    }
    return v;
}

struct MemberText {
    std::string_view text;

    static constexpr size_t npos = std::string_view::npos;

    // Offset of the value of key (a string's first content character), or npos.
    size_t find(std::string_view key) const { return find_value(text, key, nullptr); }

    // The content of a string value up to its closing quote, which must lie
    // within the text too. False when absent or unclosed.
    bool string(std::string_view key, std::string_view *out) const {
        const size_t at = find(key);
        if (at == npos) return false;
        const size_t quote = text.find('"', at);
        if (quote == npos) return false;
        *out = jyb::sub(text, at, quote - at);
        return true;
    }

    // The digits of a value, quoted or bare. False when absent.
    bool number(std::string_view key, uint32_t *out) const {
        const size_t at = find(key);
        if (at == npos) return false;
        *out = leading_digits(jyb::sub(text, at));
        return true;
    }
};

}  // namespace jyb
