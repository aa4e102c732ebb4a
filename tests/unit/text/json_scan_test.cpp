/*
 * Checks scanners that find values in JSON text without building a tree, together with digit
 * checks and hexadecimal converters. Text that a scan must not overrun is first copied into an
 * ExactText block, so one byte too far leaves the heap block. The json_get_string tests share a
 * fixture that compares heap use before and after each test, and they set the error code to a
 * known value before a call whose code they check. Offsets count from the start of the source
 * text.
 */
#include "text/json_scan.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "exact_text.h"
#include "host/console_ctl.h"
#include "host/kernel_ctl.h"
#include "plat/kernel.h"

namespace {

// A real offset is never negative, so -1 can mark a null result in the same table column.
constexpr int kNull = -1;

// For a string value the address is that of the first character after the opening quote, and type
// becomes 1. In {"code":1003,"data":"abc"} the quote that opens the value of data is at 20, so 21
// is wanted, while the number after code starts at 8 and leaves type at 0.
TEST(TextValueAddrGet, FindsTheValueAfterTheQuotedKey) {
    struct Case { const char *src; const char *name; int want_offset; int want_type; };
    const Case cases[] = {
        {R"({"code":1003,"data":"abc"})", "code", 8, 0},
        {R"({"code":1003,"data":"abc"})", "data", 21, 1},
        {R"({"code":1003,"data":"abc"})", "time", kNull, 0},
        {R"({"code" : 5})", "code", 10, 0},
        {"{\"code\"\t: 5}", "code", 8, 0},                 // the tab stands in for the separator
        {R"({"a":{"code":1},"code":2})", "code", 13, 0},   // the first occurrence, nested or not
        {R"({"xcode":1,"code":2})", "code", 18, 0},        // only the quoted key matches
        {R"({"code":[1,2]})", "code", 8, 0},
        {R"({"code":{"a":1}})", "code", 8, 0},
        // At the very end of the text: never a step over the terminator.
        {R"({"code")", "code", kNull, 0},
        {R"({"code"   )", "code", kNull, 0},
        {R"({"code":)", "code", 8, 0},                     // points at the terminator
        {R"({"code":")", "code", 9, 1},
        {R"({"code": )", "code", 9, 0},
    };
    for (const Case &c : cases) {
        const ExactText src = ExactText::terminated(c.src);
        const ExactText name = ExactText::terminated(c.name);
        // Reset for each row: a value that is not a string leaves type unwritten, so a 1 from the
        // row before would carry over.
        int type = 0;
        const char *got = value_addr_get(src.c(), name.c(), &type);
        const int offset = got == nullptr ? kNull : static_cast<int>(got - src.c());
        EXPECT_EQ(offset, c.want_offset) << c.src << " / " << c.name;
        EXPECT_EQ(type, c.want_type) << c.src << " / " << c.name;
        // Without a type pointer the address is the same.
        EXPECT_EQ(value_addr_get(src.c(), name.c(), nullptr), got) << c.src;
    }
}

TEST(TextValueAddrGet, TypeIsLeftAloneForOtherValuesAndNullArgumentsGiveNull) {
    // 7 is a value the function does not produce in these tests, so finding it afterwards shows
    // that a number left the variable untouched.
    int type = 7;
    EXPECT_NE(value_addr_get(R"({"n":1})", "n", &type), nullptr);
    EXPECT_EQ(type, 7);
    EXPECT_EQ(value_addr_get(nullptr, "n", &type), nullptr);
    EXPECT_EQ(value_addr_get(R"({"n":1})", nullptr, &type), nullptr);
}

// The length counts both brackets: in x[1,[2,3],4]y the span runs from offset 1 to 11, which gives
// 11. A result of 0 alone is ambiguous; a start that was set means an opening without its closing,
// and a null start means no opening was found.
TEST(TextJsonSpan, MeasuresTheFirstSpanOfItsKind) {
    struct Case { const char *src; char c; int want_len; int want_start; };
    const Case cases[] = {
        {"x[1,[2,3],4]y", '[', 11, 1},
        {R"({"a":[1})", '{', 8, 0},
        {"[1,[2]", '[', 0, 0},              // not closed: 0, but the start is known
        {"[{]}", '[', 3, 0},                // the other kind of bracket is plain text
        {R"({"s":"}"})", '{', 7, 0},        // strings are not known: their brackets count
        {"abc{}", '{', 2, 3},               // closed by the very last byte
        {"abc{", '{', 0, 3},                // opened by the very last byte
        {"abc", '[', 0, kNull},
        {"", '{', 0, kNull},
    };
    for (const Case &c : cases) {
        const ExactText src = ExactText::raw(c.src);  // the length is the only bound
        const char *start = nullptr;
        EXPECT_EQ(json_span(src.c(), src.size(), c.c, &start), c.want_len) << c.src;
        const int offset = start == nullptr ? kNull : static_cast<int>(start - src.c());
        EXPECT_EQ(offset, c.want_start) << c.src;
        EXPECT_EQ(json_span(src.c(), src.size(), c.c, nullptr), c.want_len) << c.src;
    }
}

// The closing bracket of [1] is the third byte, so a length of 2 leaves the span open although the
// bracket is there in the buffer. A negative length counts as empty.
TEST(TextJsonSpan, StopsAtTheGivenLength) {
    const ExactText cut = ExactText::raw("[1]");
    EXPECT_EQ(json_span(cut.c(), 2, '[', nullptr), 0);
    EXPECT_EQ(json_span(cut.c(), 3, '[', nullptr), 3);
    EXPECT_EQ(json_span(cut.c(), 0, '[', nullptr), 0);
    EXPECT_EQ(json_span(cut.c(), -5, '[', nullptr), 0);
}

TEST(TextJsonSpan, RefusesOtherOpeningsAndNull) {
    // A marker address that is compared but never dereferenced; it must still be there after the
    // call, because a refused opening character leaves start unwritten.
    const char *start = reinterpret_cast<const char *>(0x1);
    EXPECT_EQ(json_span("(a)", 3, '(', &start), 0);
    EXPECT_EQ(start, reinterpret_cast<const char *>(0x1));
    EXPECT_EQ(json_span(nullptr, 3, '[', &start), 0);
}

// A 16-bit length would turn 70000 into 4464 (70000 - 65536). An 8-bit depth would count 257
// openings as 1, so the single closing bracket would bring it to 0 and report a finished span.
TEST(TextJsonSpan, LongWindowsAndDeepNesting) {
    // Spans longer than 65535 bytes and nesting deeper than 255 levels.
    const ExactText long_span = ExactText::raw("x[" + std::string(69998, 'a') + "]");
    EXPECT_EQ(json_span(long_span.c(), long_span.size(), '[', nullptr), 70000);

    const ExactText deep = ExactText::raw(std::string(300, '{') + std::string(300, '}'));
    EXPECT_EQ(json_span(deep.c(), deep.size(), '{', nullptr), 600);

    // 257 openings and one closing: still open, whatever a small depth counter says.
    const ExactText unclosed = ExactText::raw(std::string(257, '[') + "]");
    EXPECT_EQ(json_span(unclosed.c(), unclosed.size(), '[', nullptr), 0);
}

// Any block that json_get_string allocates must be freed by the end of the test, or the comparison
// in TearDown fails. Tests that ask for a copy therefore have to release it themselves.
class TextJsonGetString : public ::testing::Test {
protected:
    void SetUp() override { heap_at_start_ = jyb_host_heap_stats().bytes_in_use; }
    void TearDown() override {
        // Clears a failure that a test has armed, so that it cannot reach the allocations of the
        // next test.
        jyb_host_heap_fail_nth(0, 0);
        EXPECT_EQ(jyb_host_heap_stats().bytes_in_use, heap_at_start_);
    }
    size_t heap_at_start_ = 0;
};

// The len argument selects the mode. With a pointer, the result points into the source and len
// receives the size, since no terminator follows the value there. With null, the result is a
// terminated copy in one new heap block that the caller owns.
TEST_F(TextJsonGetString, LocatesOrCopiesTheStringValue) {
    struct Case { const char *src; const char *name; int want_offset; const char *want; };
    const Case cases[] = {
        {R"({"name":"8710BN","version":"1.2"})", "version", 28, "1.2"},
        {R"({"name":"8710BN","version":"1.2"})", "name", 9, "8710BN"},
        {R"({"e":"","f":1})", "e", 6, ""},
        {R"({"v" : "a b"})", "v", 8, "a b"},
        {R"({"v":"end")", "v", 6, "end"},             // closing quote is the last byte
    };
    for (const Case &c : cases) {
        const ExactText src = ExactText::raw(c.src);  // no terminator: the length bounds it
        int len = -1;
        const char *at = json_get_string(src.c(), src.size(), c.name, &len);
        ASSERT_NE(at, nullptr) << c.src;
        EXPECT_EQ(at - src.c(), c.want_offset) << c.src;
        EXPECT_EQ(len, static_cast<int>(strlen(c.want))) << c.src;

        const jyb_heap_stats_t before = jyb_host_heap_stats();
        const char *copy = json_get_string(src.c(), src.size(), c.name, nullptr);
        ASSERT_NE(copy, nullptr) << c.src;
        EXPECT_STREQ(copy, c.want);
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, before.blocks_in_use + 1);
        // The copy comes from the heap that the fixture measures, so it goes back through
        // vPortFree; the cast is needed because the function returns a pointer to const.
        vPortFree(const_cast<char *>(copy));
    }
}

// A len of -1 in the table means the whole string. The 9 bytes of {"v":"abc end just before the
// closing quote, and the 9 bytes of {"a":1,"v end inside the key. A NUL also ends the scan, even
// when the length reaches beyond it.
TEST_F(TextJsonGetString, NothingBeyondTheLengthOrTheTerminatorIsRead) {
    struct Case { std::string src; int len; const char *name; };
    const Case cases[] = {
        {R"({"v":"abc)", -1, "v"},                         // no closing quote at all
        {R"({"v":"abc"})", 9, "v"},                        // closing quote just past the length
        {R"({"a":1,"v":"x"})", 9, "v"},                    // key cut by the length
        {R"({"v")", -1, "v"},                              // key is the last thing in the buffer
        {R"({"v" )", -1, "v"},
        {R"({"v":)", -1, "v"},
        {std::string(R"({"a":"x"})") + '\0' + R"("v":"y"})", -1, "v"},  // after a terminator
        {R"({"a":"x"})", -1, "v"},
    };
    for (const Case &c : cases) {
        // The text for failure messages stops at an embedded NUL; without one, find returns npos
        // and substr takes everything.
        const std::string shown = c.src.substr(0, c.src.find('\0'));
        // The text is cut before it is copied, so the first byte after the length lies outside the
        // block rather than in readable memory.
        const ExactText src = ExactText::raw(c.len < 0 ? c.src : c.src.substr(0, c.len));
        int len = -1;
        // Cleared before each of the two calls, or the second check could pass on the code left by
        // the first. On failure len must also keep its -1.
        jyb::set_error(0);
        EXPECT_EQ(json_get_string(src.c(), src.size(), c.name, &len), nullptr) << shown;
        EXPECT_EQ(jyb::last_error(), JYB_ENOTFOUND) << shown;
        EXPECT_EQ(len, -1) << shown;
        jyb::set_error(0);
        EXPECT_EQ(json_get_string(src.c(), src.size(), c.name, nullptr), nullptr) << shown;
        EXPECT_EQ(jyb::last_error(), JYB_ENOTFOUND) << shown;
    }
}

// A null source, a null name and a length of 0 are argument errors (JYB_EINVAL), unlike a key that
// is not found, which gives JYB_ENOTFOUND.
TEST_F(TextJsonGetString, BadArgumentsAndKeptIndicator) {
    const ExactText src = ExactText::raw(R"({"v":"x"})");
    int len = 0;
    const char *bad[][2] = {{nullptr, "v"}, {src.c(), nullptr}};
    for (auto &b : bad) {
        jyb::set_error(0);
        EXPECT_EQ(json_get_string(b[0], src.size(), b[1], &len), nullptr);
        EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
    }
    jyb::set_error(0);
    EXPECT_EQ(json_get_string(src.c(), 0, "v", &len), nullptr);
    EXPECT_EQ(jyb::last_error(), JYB_EINVAL);

    // Success does not clear an earlier error.
    jyb::set_error(JYB_EBUSY);
    EXPECT_NE(json_get_string(src.c(), src.size(), "v", &len), nullptr);
    EXPECT_EQ(jyb::last_error(), JYB_EBUSY);
}

TEST_F(TextJsonGetString, AllocationFailureIsLoggedAndReported) {
    const ExactText src = ExactText::raw(R"({"v":"x"})");
    jyb_host::console_capture_begin();
    // Makes the next allocation fail, which is the one for the copy. The null len below is
    // essential, as the locating mode allocates nothing to fail.
    jyb_host_heap_fail_nth(1, 1);
    jyb::set_error(0);
    EXPECT_EQ(json_get_string(src.c(), src.size(), "v", nullptr), nullptr);
    const std::string log = jyb_host::console_capture_end();
    EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
    // The line number after this prefix is not compared, so moving code in the scanner does not
    // break the test.
    EXPECT_NE(log.find("[malloc] Error at line "), std::string::npos) << log;
    EXPECT_NE(log.find(" in func json_get_string!!!\r\n"), std::string::npos) << log;
}

// An empty string passes both tests, so callers must check for it separately. The byte 0xB0 is '0'
// (0x30) with the top bit set and must not be taken for a digit.
TEST(TextDigitStrings, DecimalAndHexadecimalTests) {
    struct Case { const char *text; uint8_t digital; uint8_t hex; };
    const Case cases[] = {
        {"", 1, 1},         {"0123456789", 1, 1}, {"12a", 0, 1},  {"0aF9", 0, 1},
        {"0g", 0, 0},       {" 1", 0, 0},         {"1 ", 0, 0},   {"-1", 0, 0},
        {"abcdefABCDEF", 0, 1}, {"\xB0", 0, 0},   {"1\xFF", 0, 0},
    };
    for (const Case &c : cases) {
        const ExactText t = ExactText::terminated(c.text);
        EXPECT_EQ(isDigitalString(t.c()), c.digital) << '"' << c.text << '"';
        EXPECT_EQ(isHexString(t.c()), c.hex) << '"' << c.text << '"';
    }
    EXPECT_EQ(isDigitalString(nullptr), 0);
    EXPECT_EQ(isHexString(nullptr), 0);

    // Longer than a 16-bit index can walk.
    const ExactText many = ExactText::terminated(std::string(70000, '7'));
    EXPECT_EQ(isDigitalString(many.c()), 1);
    EXPECT_EQ(isHexString(many.c()), 1);
    const ExactText late = ExactText::terminated(std::string(70000, '7') + "x");
    EXPECT_EQ(isDigitalString(late.c()), 0);
    EXPECT_EQ(isHexString(late.c()), 0);
}

TEST(TextHexText, Hex2HexstrWritesLowerCaseAndNul) {
    uint8_t bytes[] = {0x0A, 0xFF};
    const ExactText out = ExactText::raw("?????");  // exactly 2 * len + 1
    EXPECT_EQ(hex2hexstr(out.u(), bytes, 2), 0);
    // The explicit length of 5 brings the NUL into the comparison; a plain C string would end
    // before it.
    EXPECT_EQ(std::string(out.c(), 5), std::string("0aff\0", 5));

    uint8_t mac[] = {0x00, 0xE0, 0x4C, 0x87, 0x12, 0x3B};
    const ExactText text = ExactText::raw(std::string(13, '?'));
    EXPECT_EQ(hex2hexstr(text.u(), mac, 6), 0);
    EXPECT_STREQ(text.c(), "00e04c87123b");

    // Refused calls return -1 and write nothing, not even a terminator for a length of 0, so the
    // question mark survives.
    const ExactText spare = ExactText::raw("?");
    EXPECT_EQ(hex2hexstr(spare.u(), bytes, 0), -1);
    EXPECT_EQ(hex2hexstr(nullptr, bytes, 1), -1);
    EXPECT_EQ(hex2hexstr(spare.u(), nullptr, 1), -1);
    EXPECT_EQ(spare.c()[0], '?');
}

// A character that is no hexadecimal digit comes back unchanged, so the result alone cannot tell
// '\0' from '0': both give 0.
TEST(TextHexText, Chr2hex) {
    struct Case { char in; unsigned char want; };
    const Case cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', 'g'}, {':', ':'}, {'\0', 0},
        {static_cast<char>(0xFF), 0xFF}, {static_cast<char>(0xA0), 0xA0},
    };
    for (const Case &c : cases) EXPECT_EQ(chr2hex(c.in), c.want) << int{c.in};
}

// The length counts digits, not bytes: 4 digits give 2 bytes. An odd, zero or negative length is
// refused before anything is written.
TEST(TextHexText, Hexstr2hexDecodesPairsWithinTheLength) {
    const ExactText digits = ExactText::raw("0AfF");
    std::unique_ptr<uint8_t[]> out(new uint8_t[2]);
    EXPECT_EQ(hexstr2hex(out.get(), digits.u(), 4), 0);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    // In place, as received text is converted where it lies.
    const ExactText in_place = ExactText::raw("00e04c87123b");
    // Byte i is stored at index i, never beyond its digits at 2i and 2i + 1, so front-to-back
    // decoding does not overwrite unread digits. Twelve digits become 6 bytes, and the last six
    // characters stay as they were.
    EXPECT_EQ(hexstr2hex(in_place.u(), in_place.u(), in_place.size()), 0);
    const std::vector<uint8_t> want = {0x00, 0xE0, 0x4C, 0x87, 0x12, 0x3B};
    EXPECT_EQ(std::vector<uint8_t>(in_place.u(), in_place.u() + 6), want);
    EXPECT_EQ(std::string(in_place.c() + 6, 6), "87123b");  // no terminator written

    uint8_t spare = 0x5A;
    EXPECT_EQ(hexstr2hex(&spare, digits.u(), 3), -1);
    EXPECT_EQ(hexstr2hex(&spare, digits.u(), 0), -1);
    EXPECT_EQ(hexstr2hex(&spare, digits.u(), -2), -1);
    EXPECT_EQ(hexstr2hex(nullptr, digits.u(), 2), -1);
    EXPECT_EQ(hexstr2hex(&spare, nullptr, 2), -1);
    EXPECT_EQ(spare, 0x5A);
}

TEST(TextHexText, Hexstr2hexHandlesLongText) {
    // More digits than a 16-bit pair counter covers.
    std::string text;
    // This makes 70000 pairs. A 16-bit counter would stop after 4464 of them, so the last byte, at
    // 69999, is the one that shows the full run.
    for (int i = 0; i < 70000; ++i) text += "a5";
    const ExactText digits = ExactText::raw(text);
    std::unique_ptr<uint8_t[]> out(new uint8_t[70000]);
    EXPECT_EQ(hexstr2hex(out.get(), digits.u(), digits.size()), 0);
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[69999], 0xA5);
}

}  // namespace
