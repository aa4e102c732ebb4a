/*
 * Checks the parser that turns JSON text into a tree of cJSON items, and the lookups on that tree.
 * The fixture copies the text to the heap and parses it by length; a test then walks from the root
 * by key or index and compares decoded values and source text. A successful parse gives a root
 * that the test must pass to cJSON_Delete, which ends the life of the items found through it.
 * Refused input and failed allocations both give null.
 */
#include "text/json_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "host/console_ctl.h"
#include "host_fixture.h"

namespace {

using jyb::cJSON;

class JsonTree : public jyb_test::HostTest {
protected:
    // Parses from a heap copy of exactly the text, so that ASan sees any read
    // past its end.
    cJSON *parse(const std::string &text) {
        // The copy is a member so that it outlives this call and stays in place while a test reads
        // the tree. The next call to parse replaces it.
        copy_.assign(text.begin(), text.end());
        return jyb::cJSON_ParseWithLength(copy_.data(), copy_.size());
    }
    std::vector<char> copy_;
};

// The length is needed because org_value is not terminated at the end of the value: in
// "resourceInfo":300} a brace follows the digits. A missing item gives a marker text, so the
// comparison fails instead of crashing.
std::string org(const cJSON *item) {
    return item == nullptr ? "<none>" : std::string(item->org_value, static_cast<size_t>(item->org_value_len));
}

// Spaces around the root value are accepted. A number has no valuestring, so its text is available
// only through org_value; for objects that text includes both braces.
TEST_F(JsonTree, BuildsTheTreeWithEachValuesOwnText) {
    cJSON *root = parse(R"( {"resourceSerials":[{"serialId":"7","resourceSerial":[)"
                        R"({"resourceName":"temp","resourceInfo":300},)"
                        R"({"resourceName":"label","resourceInfo":"a\"b\u00e9\ud83d\ude00"},)"
                        R"({"resourceName":"power","resourceInfo":true},)"
                        R"({"resourceName":"obj","resourceInfo":{"x":[1,-2.5e+3,null,false]}}]}]} )");
    ASSERT_NE(root, nullptr);
    const cJSON *groups = jyb::cJSON_GetObjectItem(root, "resourceSerials");
    ASSERT_EQ(jyb::cJSON_GetArraySize(groups), 1);
    const cJSON *group = jyb::cJSON_GetArrayItem(groups, 0);
    EXPECT_STREQ(jyb::cJSON_GetObjectItem(group, "serialId")->valuestring, "7");
    const cJSON *res = jyb::cJSON_GetObjectItem(group, "resourceSerial");
    ASSERT_EQ(jyb::cJSON_GetArraySize(res), 4);
    EXPECT_EQ(jyb::cJSON_GetArrayItem(res, 4), nullptr);
    EXPECT_EQ(jyb::cJSON_GetArrayItem(res, -1), nullptr);

    const cJSON *num = jyb::cJSON_GetObjectItem(jyb::cJSON_GetArrayItem(res, 0), "resourceInfo");
    EXPECT_EQ(num->type, jyb::JSON_NUMBER);
    EXPECT_EQ(num->valuestring, nullptr);
    EXPECT_EQ(org(num), "300");

    const cJSON *str = jyb::cJSON_GetObjectItem(jyb::cJSON_GetArrayItem(res, 1), "resourceInfo");
    EXPECT_EQ(str->type, jyb::JSON_STRING);
    EXPECT_STREQ(str->valuestring, "a\"b\xC3\xA9\xF0\x9F\x98\x80");   // decoded
    EXPECT_EQ(org(str), R"(a\"b\u00e9\ud83d\ude00)");              // as it stood, without quotes

    const cJSON *yes = jyb::cJSON_GetObjectItem(jyb::cJSON_GetArrayItem(res, 2), "resourceInfo");
    EXPECT_EQ(yes->type, jyb::JSON_TRUE);
    EXPECT_EQ(org(yes), "true");

    const cJSON *obj = jyb::cJSON_GetObjectItem(jyb::cJSON_GetArrayItem(res, 3), "resourceInfo");
    EXPECT_EQ(obj->type, jyb::JSON_OBJECT);
    EXPECT_EQ(org(obj), R"({"x":[1,-2.5e+3,null,false]})");
    const cJSON *arr = jyb::cJSON_GetObjectItem(obj, "x");
    ASSERT_EQ(jyb::cJSON_GetArraySize(arr), 4);
    EXPECT_EQ(org(jyb::cJSON_GetArrayItem(arr, 1)), "-2.5e+3");
    EXPECT_EQ(jyb::cJSON_GetArrayItem(arr, 2)->type, jyb::JSON_NULL);

    // Keys match exactly.
    EXPECT_EQ(jyb::cJSON_GetObjectItem(root, "resourceserials"), nullptr);
    EXPECT_EQ(jyb::cJSON_GetObjectItem(groups, "serialId"), nullptr);  // an array has no keys
    jyb::cJSON_Delete(root);
}

TEST_F(JsonTree, RefusesWhatIsNotOneJsonValue) {
    // Nesting is limited to 32 levels: 32 brackets parse, and the 33rd makes the whole text fail.
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    const std::string deep_ok = std::string(32, '[') + std::string(32, ']');
    const char *bad[] = {
        "",
        "   ",
        R"({"a":1,})",
        R"({"a":1)",
        R"({"a" 1})",
        R"({a:1})",
        R"([1 2])",
        R"({"a":1} x)",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":-})",
        R"({"a":1e})",
        R"({"a":tru})",
        R"({"a":"x\q"})",
        R"({"a":"\u12G4"})",
        R"({"a":"\udc00"})",
        R"({"a":"\ud800x"})",
        "{\"a\":\"line\nbreak\"}",
        R"({"a":"unclosed)",
        R"({"a":"ends with backslash\)",
    };
    for (const char *text : bad) {
        cJSON *root = parse(text);
        EXPECT_EQ(root, nullptr) << text;
        // Normally root is null here, so this relies on cJSON_Delete accepting null; it frees the
        // tree if a bad text was parsed after all.
        jyb::cJSON_Delete(root);
    }
    EXPECT_EQ(parse(deep), nullptr);
    cJSON *ok = parse(deep_ok);
    EXPECT_NE(ok, nullptr);
    jyb::cJSON_Delete(ok);
    EXPECT_EQ(jyb::cJSON_ParseWithLength(nullptr, 3), nullptr);
}

// The first object is exactly 8 bytes long. Reading on into the second one would make the text two
// values and fail the parse, while 7 bytes lack the closing brace.
TEST_F(JsonTree, ReadsNoFurtherThanTheLengthGiven) {
    const char text[] = R"({"a":12}{"b":3})";
    cJSON *root = jyb::cJSON_ParseWithLength(text, 8);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(org(jyb::cJSON_GetObjectItem(root, "a")), "12");
    jyb::cJSON_Delete(root);
    EXPECT_EQ(jyb::cJSON_ParseWithLength(text, 7), nullptr);
}

TEST_F(JsonTree, EveryAllocationFailureGivesNullAndLeaksNothing) {
    const std::string text = R"({"k":["a","b",{"c":"d"}],"e":"f"})";
    jyb_host::console_capture_begin();
    unsigned nth = 1;
    for (;; ++nth) {
        // Each round fails one allocation further into the parse, until nth lies beyond the last
        // one and the parse succeeds.
        jyb_host_heap_fail_nth(nth, 1);
        cJSON *root = parse(text);
        jyb_host_heap_fail_nth(0, 0);
        if (root != nullptr) {
            jyb::cJSON_Delete(root);
            break;
        }
        // Ends the loop if the parse keeps failing for a reason other than the armed allocation.
        ASSERT_LT(nth, 100u);
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, heap_at_start_.blocks_in_use) << "allocation " << nth;
    }
    // Seven items and seven texts (three keys, four strings): each allocation failed once.
    EXPECT_EQ(nth, 15u);
    EXPECT_NE(jyb_host::console_capture_end().find("[malloc] Error at line"), std::string::npos);
}

}  // namespace
