// Slicing of bounded text without the C++ library's bounds check, which would
// throw (and pull the exception machinery into a -fno-exceptions firmware).
#pragma once
#include <stddef.h>

#include <string_view>

namespace jyb {

// Like std::string_view::substr, but a start past the end gives an empty view
// at the end instead of throwing; count is clamped to what is left.
constexpr std::string_view sub(std::string_view text, size_t pos,
                               size_t count = std::string_view::npos) noexcept {
    if (pos > text.size()) pos = text.size();
    const size_t left = text.size() - pos;
    return std::string_view(text.data() + pos, count < left ? count : left);
}

}  // namespace jyb
