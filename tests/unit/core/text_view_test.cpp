// jyb::sub: string_view slicing that clamps instead of throwing.
#include "core/text_view.h"

#include <gtest/gtest.h>

namespace {

TEST(TextView, SubClampsStartAndCount) {
    const std::string_view text = "abcdef";
    struct Case {
        size_t pos, count;
        const char *want;
    } const cases[] = {
        {0, std::string_view::npos, "abcdef"}, {2, std::string_view::npos, "cdef"}, {2, 3, "cde"},
        {4, 10, "ef"},                          {6, 1, ""},                          {7, 1, ""},
        {100, std::string_view::npos, ""},      {0, 0, ""},
    };
    for (const Case &c : cases) {
        const std::string_view got = jyb::sub(text, c.pos, c.count);
        EXPECT_EQ(got, c.want) << c.pos << ", " << c.count;
        // Always a view into the text, ending at its end at the latest.
        EXPECT_GE(got.data(), text.data());
        EXPECT_LE(got.data() + got.size(), text.data() + text.size());
    }
    EXPECT_EQ(jyb::sub(std::string_view(), 3), "");
    static_assert(jyb::sub("abc", 1, 1) == "b");
}

}  // namespace
