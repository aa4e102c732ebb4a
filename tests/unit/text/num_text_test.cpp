/*
 * Checks the number parsers, the project's own strcspn and the converters between bytes and
 * hexadecimal digits. Table rows hold the input and the exact result, and the text goes through
 * ExactText blocks where a read past its end matters. Several rules differ from the C library: the
 * parsers skip no spaces and take no sign, and jyb::strcspn reports a missing character as all
 * ones. The converters are checked for how much they write as well as for the digits.
 */
#include "text/num_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cstring>
#include <string>
#include <vector>

#include "exact_text.h"

namespace {

// Parsing stops at the first character that is not a digit, so 0x1F gives 0 from its leading zero.
// Both functions must agree on every row.
TEST(TextAtoi, ReadsLeadingDigitsOnly) {
    struct Case { const char *text; uint32_t want; };  // compared as 32-bit patterns
    const Case cases[] = {
        {"123", 123},          {"123abc", 123},       {"abc", 0},    {"", 0},
        {" 5", 0},             {"-5", 0},             {"+5", 0},     {"007", 7},
        {"0x1F", 0},           {"12.9", 12},          {"2147483647", 2147483647u},
        // Past the signed range the sum wraps; read back as uint32_t it is exact.
        {"4000000000", 4000000000u}, {"4294967295", 4294967295u},
    };
    for (const Case &c : cases) {
        const ExactText t = ExactText::terminated(c.text);
        EXPECT_EQ(static_cast<uint32_t>(std_atoi(t.c())), c.want) << '"' << c.text << '"';
        EXPECT_EQ(static_cast<uint32_t>(jyb_atoi(t.c())), c.want) << '"' << c.text << '"';
    }
    EXPECT_EQ(std_atoi(nullptr), 0);
    EXPECT_EQ(jyb_atoi(nullptr), 0);
}

// Further fractional digits are cut off, not rounded: 0.0000019 gives 0.000001 and not 0.000002.
// An exponent is ignored, so 2.5e3 is 2.5, and a second point ends the number.
TEST(TextAtof, DigitsPointAndSixFractionalDigits) {
    struct Case { const char *text; float want; };
    const Case cases[] = {
        {"12.5", 12.5f},   {"1.05", 1.05f},         {"3.1415926", 3.141592f}, {".5", 0.5f},
        {"-2", 0.0f},      {"7a", 7.0f},            {"0.1234567", 0.123456f}, {"1..5", 1.0f},
        {"", 0.0f},        {"42", 42.0f},           {"5.", 5.0f},             {"2.5e3", 2.5f},
        {"0.0000019", 0.000001f},  // the sixth fractional digit is the last one read
    };
    for (const Case &c : cases) {
        const ExactText t = ExactText::terminated(c.text);
        // EXPECT_FLOAT_EQ allows a few float steps of difference, which leaves room for rounding
        // while the digits are added up.
        EXPECT_FLOAT_EQ(std_atof(t.c()), c.want) << '"' << c.text << '"';
        EXPECT_FLOAT_EQ(jyb_atof(t.c()), c.want) << '"' << c.text << '"';
    }
    EXPECT_EQ(std_atof(nullptr), 0.0f);
    EXPECT_EQ(jyb_atof(nullptr), 0.0f);
}

// As a signed 16-bit count, 40000 would become -25536, and a loop bounded by it would read
// nothing. The second text puts its value behind 40000 zeros, so the scan has to get all the way
// through them.
TEST(TextAtof, LongTextIsParsedLikeAShortOne) {
    // A text longer than a 16-bit signed count must still give its number.
    const ExactText t = ExactText::terminated("12.5" + std::string(40000, 'x'));
    EXPECT_FLOAT_EQ(std_atof(t.c()), 12.5f);
    const ExactText digits = ExactText::terminated(std::string(40000, '0') + "3.25");
    EXPECT_FLOAT_EQ(std_atof(digits.c()), 3.25f);
}

// The result is the index of the first character of s1 that occurs in s2: for abc and xb it is 1,
// the place of b. An empty s1, an empty s2 and a null argument all count as not found.
TEST(TextStrcspn, NotFoundIsAllOnes) {
    struct Case { const char *s1; const char *s2; size_t want; };
    const Case cases[] = {
        {"abc", "c", 2}, {"abc", "x", static_cast<size_t>(-1)}, {"abc", "a", 0},
        {"abc", "xb", 1}, {"", "a", static_cast<size_t>(-1)},   {"abc", "", static_cast<size_t>(-1)},
        {"ab\"cd", "\"", 2},
    };
    for (const Case &c : cases) {
        const ExactText s1 = ExactText::terminated(c.s1);
        const ExactText s2 = ExactText::terminated(c.s2);
        // The jyb:: prefix is required, because a plain strcspn here would call the C library's
        // function.
        EXPECT_EQ(jyb::strcspn(s1.c(), s2.c()), c.want) << c.s1 << " / " << c.s2;
    }
    EXPECT_EQ(jyb::strcspn(nullptr, "a"), static_cast<size_t>(-1));
    EXPECT_EQ(jyb::strcspn("a", nullptr), static_cast<size_t>(-1));
}

// With no match the C function returns the length of the text, here 3, where jyb::strcspn returns
// all ones. Code that uses the result as a length depends on which of the two it calls.
TEST(TextStrcspn, CLibraryKeepsItsOwnRule) {
    // Linking the library must not replace the C library's strcspn for the rest of
    // the program. Calls go through pointers so the compiler cannot fold them.
    size_t (*volatile c_global)(const char *, const char *) = &::strcspn;
    size_t (*volatile c_std)(const char *, const char *) = &std::strcspn;
    size_t (*volatile ours)(const char *, const char *) = &jyb::strcspn;
    const ExactText s1 = ExactText::terminated("abc");
    const ExactText s2 = ExactText::terminated("x");
    EXPECT_EQ(c_global(s1.c(), s2.c()), 3u);
    EXPECT_EQ(c_std(s1.c(), s2.c()), 3u);
    EXPECT_EQ(ours(s1.c(), s2.c()), static_cast<size_t>(-1));
}

// The refused characters include the direct neighbours of the valid ranges, such as '/' before '0'
// and '@' before 'A', which catch a bound that is off by one. 0xC1 is 'A' with the top bit set.
// 0xFF can mark an error because valid results end at 15.
TEST(TextHexDigits, CharToHexAndHexToChar) {
    struct Case { uint8_t in; uint8_t want; };
    const Case to_value[] = {
        {'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},   {'a', 10},   {'f', 15},
        {'G', 0xFF}, {'g', 0xFF}, {'/', 0xFF}, {':', 0xFF}, {'@', 0xFF}, {'`', 0xFF},
        {0, 0xFF},   {0x80, 0xFF}, {0xC1, 0xFF},
    };
    for (const Case &c : to_value) EXPECT_EQ(CharToHex(c.in), c.want) << int{c.in};

    const char upper[] = "0123456789ABCDEF";
    for (uint8_t v = 0; v < 16; ++v) EXPECT_EQ(HexToChar(v), static_cast<uint8_t>(upper[v])) << int{v};
    EXPECT_EQ(HexToChar(11), 'B');
    EXPECT_EQ(HexToChar(16), 0xFF);
    EXPECT_EQ(HexToChar(0xFF), 0xFF);
}

// Here len counts the bytes written, not the digits read: a len of 2 consumes the four digits
// a1B2. The input block holds no more than that, so reading a fifth character would be caught.
TEST(TextHexStrings, StrToHexReadsExactlyTwoDigitsPerByte) {
    struct Case { const char *digits; uint16_t len; std::vector<uint8_t> want; };
    const Case cases[] = {
        {"a1B2", 2, {0xA1, 0xB2}},
        {"00ff", 2, {0x00, 0xFF}},
        {"7e", 1, {0x7E}},
        {"0123456789abcdef", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    };
    for (const Case &c : cases) {
        const ExactText in = ExactText::raw(c.digits);  // no terminator to lean on
        std::unique_ptr<uint8_t[]> out(new uint8_t[c.len]);
        StrToHex(out.get(), in.u(), c.len);
        EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + c.len), c.want) << c.digits;
    }
    uint8_t untouched = 0x5A;
    StrToHex(&untouched, nullptr, 1);
    // The temporary block lives until the end of the full statement, so its pointer is valid
    // throughout the call.
    StrToHex(&untouched, ExactText::raw("").u(), 0);
    EXPECT_EQ(untouched, 0x5A);
}

TEST(TextHexStrings, HexToStrWritesUpperCaseAndOptionalNul) {
    uint8_t bytes[] = {0x0A, 0xFF};
    std::unique_ptr<uint8_t[]> four(new uint8_t[4]);  // no room for a NUL
    // A last argument of 0 leaves out the terminator, so exactly 2 * len bytes are written and the
    // result has to be read with an explicit length.
    HexToStr(four.get(), bytes, 2, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(four.get()), 4), "0AFF");

    std::unique_ptr<uint8_t[]> five(new uint8_t[5]);
    // The x filling ensures that the NUL found in the fifth byte was written by HexToStr and was
    // not there by chance.
    memset(five.get(), 'x', 5);
    HexToStr(five.get(), bytes, 2, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(five.get()), 5), std::string("0AFF\0", 5));

    uint8_t all[] = {0x00, 0x19, 0xC3};
    // Three bytes need 2 * 3 + 1 = 7 characters. Small values keep their leading zero, so 0x00
    // becomes two characters.
    uint8_t text[7] = {};
    HexToStr(text, all, 3, 1);
    EXPECT_STREQ(reinterpret_cast<char *>(text), "0019C3");
}

}  // namespace
