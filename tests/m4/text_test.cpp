// Character and number helpers and the JSON text scanners on the Cortex-M4,
// where plain char is unsigned: the same cases as on the host.
#include <string.h>

#include "core/text_view.h"
#include "m4_test.h"
#include "text/json_scan.h"
#include "plat/kernel.h"
#include "text/num_text.h"

namespace {

// Runs tables of inputs through the number, hex and JSON text helpers and compares the answers
// with fixed values, edge cases included. The tests share no state; each walks its own rows and
// names the current one, so that a failure can be traced to its input. Many rows fix behaviour
// that differs from the C library, such as not skipping a blank or sign before a number. The JSON
// lookups return pointers into the source text, except for one mode that returns a heap copy the
// caller must free.
M4_TEST(text, AtoiReadsLeadingDigitsOnly) {
    struct Case {
        const char *text;
        uint32_t want;
    } const cases[] = {
        {"123", 123}, {"123abc", 123}, {"abc", 0}, {"", 0}, {" 5", 0}, {"-5", 0}, {"+5", 0}, {"007", 7},
        {"0x1F", 0}, {"12.9", 12}, {"2147483647", 2147483647u}, {"4000000000", 4000000000u},
        {"4294967295", 4294967295u},
    };
    for (const Case &c : cases) {
        M4_CASE(c.text);
        // Both results are compared as unsigned, because 4000000000 does not fit a 32-bit int and
        // comes back as the same bits.
        CHECK_EQ(static_cast<uint32_t>(std_atoi(c.text)), c.want);
        CHECK_EQ(static_cast<uint32_t>(jyb_atoi(c.text)), c.want);
    }
    CHECK_EQ(std_atoi(nullptr), 0);
}

// Digits past the sixth after the point are dropped, not rounded: 3.1415926 gives 3.141592.
// Reading stops at the first character that does not belong, so 2.5e3 is 2.5 and a leading minus
// gives 0.
M4_TEST(text, AtofDigitsPointAndSixFractionalDigits) {
    struct Case {
        const char *text;
        float want;
    } const cases[] = {
        {"12.5", 12.5f}, {"1.05", 1.05f}, {"3.1415926", 3.141592f}, {".5", 0.5f}, {"-2", 0.0f},
        {"7a", 7.0f}, {"0.1234567", 0.123456f}, {"1..5", 1.0f}, {"", 0.0f}, {"42", 42.0f}, {"5.", 5.0f},
        {"2.5e3", 2.5f}, {"0.0000019", 0.000001f},
    };
    for (const Case &c : cases) {
        M4_CASE(c.text);
        const float got = std_atof(c.text);
        // Within 4 units in the last place, as the host's float comparison allows.
        const float tol = (c.want < 0 ? -c.want : c.want) * 4.8e-7f;
        // Two one-sided comparisons take the place of an absolute value. For a wanted 0 the
        // tolerance is 0 too, so those rows need an exact 0.
        CHECK(got - c.want <= tol && c.want - got <= tol);
    }
    CHECK(std_atof(nullptr) == 0.0f);
}

// The answer is the index of the first character of s1 that occurs in s2. For abc and x the C
// library function of that name returns the length, 3, where this one returns the largest size_t.
M4_TEST(text, StrcspnAnswersAllOnesWhenNothingMatches) {
    struct Case {
        const char *s1, *s2;
        size_t want;
    } const cases[] = {
        {"abc", "c", 2}, {"abc", "x", static_cast<size_t>(-1)}, {"abc", "a", 0}, {"abc", "xb", 1},
        {"", "a", static_cast<size_t>(-1)}, {"abc", "", static_cast<size_t>(-1)}, {"ab\"cd", "\"", 2},
    };
    for (const Case &c : cases) {
        M4_CASE(c.s1);
        CHECK_EQ(jyb::strcspn(c.s1, c.s2), c.want);
    }
    CHECK_EQ(jyb::strcspn(nullptr, "a"), static_cast<size_t>(-1));
}

// The refused characters are the direct neighbours of the three valid ranges, zero, and bytes with
// the top bit set; 0xC1 is 'A' plus 0x80.
M4_TEST(text, HexDigitsBothWays) {
    struct Case {
        uint8_t in, want;
    } const cases[] = {
        {'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},   {'a', 10},  {'f', 15},   {'G', 0xFF},  {'g', 0xFF},
        {'/', 0xFF}, {':', 0xFF}, {'@', 0xFF}, {'`', 0xFF}, {0, 0xFF},  {0x80, 0xFF}, {0xC1, 0xFF},
    };
    for (const Case &c : cases) {
        M4_CASE_N("character", c.in);
        CHECK_EQ(CharToHex(c.in), c.want);
    }
    const char upper[] = "0123456789ABCDEF";
    for (uint8_t v = 0; v < 16; ++v) CHECK_EQ(HexToChar(v), static_cast<uint8_t>(upper[v]));
    CHECK_EQ(HexToChar(16), 0xFF);

    uint8_t bytes[8];
    // Here the count 8 means bytes written, taken from 16 characters. hexstr2hex below counts
    // characters instead: 16 gives 8 bytes, and an odd 15 is refused.
    StrToHex(bytes, reinterpret_cast<uint8_t *>(const_cast<char *>("0123456789abcdef")), 8);
    const uint8_t want[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    CHECK_MEM(bytes, want, 8);
    uint8_t text[17];
    HexToStr(text, bytes, 8, 1);
    CHECK_TEXT(text, strlen(reinterpret_cast<char *>(text)), "0123456789ABCDEF");
    CHECK_EQ(hex2hexstr(text, bytes, 8), 0);
    CHECK_TEXT(text, strlen(reinterpret_cast<char *>(text)), "0123456789abcdef");
    uint8_t back[8];
    CHECK_EQ(hexstr2hex(back, text, 16), 0);
    CHECK_MEM(back, want, 8);
    CHECK_EQ(hexstr2hex(back, text, 15), -1);
    CHECK_EQ(isHexString("09afAF"), 1);
    CHECK_EQ(isHexString("0x"), 0);
    CHECK_EQ(isDigitalString("0123"), 1);
    CHECK_EQ(isDigitalString("12a"), 0);
    CHECK_EQ(isDigitalString("\xB9"), 0);  // a high byte is no digit, signed or not
}

// For a quoted value the result lies past the opening quote and type is 1, so data is found at 21,
// not 20. The key is matched with its quotes, which keeps xcode from matching code. Nesting is
// ignored: the first code wins at 13 although it sits in an inner object.
M4_TEST(text, ValueAddrGetFindsTheValueAfterTheQuotedKey) {
    constexpr int kNull = -1;
    struct Case {
        const char *src, *name;
        int offset, type;
    } const cases[] = {
        {R"({"code":1003,"data":"abc"})", "code", 8, 0},
        {R"({"code":1003,"data":"abc"})", "data", 21, 1},
        {R"({"code":1003,"data":"abc"})", "time", kNull, 0},
        {R"({"code" : 5})", "code", 10, 0},
        {R"({"a":{"code":1},"code":2})", "code", 13, 0},
        {R"({"xcode":1,"code":2})", "code", 18, 0},
        {R"({"code")", "code", kNull, 0},
        {R"({"code":)", "code", 8, 0},
    };
    for (const Case &c : cases) {
        M4_CASE(c.src);
        int type = 0;
        const char *at = value_addr_get(c.src, c.name, &type);
        if (c.offset == kNull) {
            CHECK(at == nullptr);
        } else if (CHECK(at != nullptr)) {
            CHECK_EQ(at - c.src, c.offset);
            CHECK_EQ(type, c.type);
        }
    }
}

// Brackets of the other kind are ignored, so [{]} is a span of 3 for '['. An opening bracket
// without a partner still sets start but gives length 0.
M4_TEST(text, JsonSpanMeasuresTheFirstSpanOfItsKind) {
    constexpr int kNull = -1;
    struct Case {
        const char *src;
        char c;
        int len, start;
    } const cases[] = {
        {"x[1,[2,3],4]y", '[', 11, 1}, {R"({"a":[1})", '{', 8, 0}, {"[1,[2]", '[', 0, 0},
        {"[{]}", '[', 3, 0},           {"abc{}", '{', 2, 3},       {"abc", '[', 0, kNull},
    };
    for (const Case &c : cases) {
        M4_CASE(c.src);
        const char *start = nullptr;
        CHECK_EQ(json_span(c.src, static_cast<int>(strlen(c.src)), c.c, &start), c.len);
        if (c.start == kNull)
            CHECK(start == nullptr);
        else
            CHECK(start == c.src + c.start);
    }
}

M4_TEST(text, JsonGetStringLocatesOrCopies) {
    const char src[] = R"({"name":"8710BN","version":"1.2"})";
    int len = -1;
    const char *at = json_get_string(src, static_cast<int>(strlen(src)), "version", &len);
    REQUIRE(CHECK(at != nullptr));
    CHECK_EQ(at - src, 28);
    CHECK_EQ(len, 3);
    // A null length pointer asks for a zero-terminated heap copy, which the caller releases; with
    // a length pointer the result lies inside src.
    const char *copy = json_get_string(src, static_cast<int>(strlen(src)), "name", nullptr);
    REQUIRE(CHECK(copy != nullptr));
    CHECK_TEXT(copy, strlen(copy), "8710BN");
    vPortFree(const_cast<char *>(copy));
    // The closing quote just past the length is not read.
    CHECK(json_get_string(R"({"v":"abc"})", 9, "v", &len) == nullptr);
}

M4_TEST(text, SubClampsInsteadOfThrowing) {
    const std::string_view text = "abcdef";
    struct Case {
        size_t pos, count;
        const char *want;
    } const cases[] = {
        {2, 3, "cde"}, {4, 10, "ef"}, {6, 1, ""}, {7, 1, ""}, {100, std::string_view::npos, ""},
    };
    for (const Case &c : cases) {
        M4_CASE(c.want);
        const std::string_view got = jyb::sub(text, c.pos, c.count);
        CHECK_TEXT(got.data(), got.size(), c.want);
        // Even an empty result must not point past the end of the text, as position 100 would.
        CHECK(got.data() + got.size() <= text.data() + text.size());
    }
}

}  // namespace
