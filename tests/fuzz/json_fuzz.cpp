// JSON text from the cloud and the phone app: the scanners that read values
// straight from the text, and the parse tree of the resource-setting command.
// Input: a key name, a newline, then the JSON text.
#include <cstdlib>
#include <cstring>

#include "fuzz_host.h"
#include "plat/kernel.h"
#include "text/json_scan.h"
#include "text/json_tree.h"

namespace {

// Every byte the tree claims is read, so that a pointer or length outside the
// input shows under AddressSanitizer.
int walk(const jyb::cJSON *item, const char *text, size_t len, int depth) {
    int sum = 0;
    for (; item != nullptr; item = item->next) {
        if (item->org_value != nullptr) {
            if (item->org_value < text || item->org_value_len < 0 ||
                static_cast<size_t>(item->org_value - text) + static_cast<size_t>(item->org_value_len) > len)
                std::abort();
            for (int i = 0; i < item->org_value_len; ++i) sum += item->org_value[i];
        }
        if (item->valuestring != nullptr) sum += static_cast<int>(std::strlen(item->valuestring));
        if (item->string != nullptr) sum += static_cast<int>(std::strlen(item->string));
        if (depth > 40) std::abort();  // the parser promises at most 32 levels
        sum += walk(item->child, text, len, depth + 1);
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    jyb_fuzz::Run run;
    jyb_fuzz::Fields fields(data, size);
    const std::string_view key_view = fields.take();
    const std::string_view json = fields.rest();

    // Exact-size heap copies: a read one byte past the end is caught.
    char *key = jyb_fuzz::heap_text(key_view);
    char *text = jyb_fuzz::heap_text(json);
    char *bounded = reinterpret_cast<char *>(jyb_fuzz::heap_copy(json.data(), json.size()));
    const int len = static_cast<int>(json.size());

    int type = 0;
    if (char *v = value_addr_get(text, key, &type)) {
        if (v < text || v > text + json.size()) std::abort();
    }
    for (char c : {'{', '['}) {
        const char *start = nullptr;
        const int n = json_span(bounded, len, c, &start);
        if (n < 0 || n > len || (n > 0 && (start < bounded || start + n > bounded + len))) std::abort();
    }
    int got = 0;
    if (const char *s = json_get_string(bounded, len, key, &got)) {
        if (s < bounded || got < 0 || s + got > bounded + len) std::abort();
    }
    if (char *copy = const_cast<char *>(json_get_string(bounded, len, key, nullptr))) vPortFree(copy);
    bool is_string = false;
    const size_t at = jyb::find_value(json, key_view, &is_string);
    if (at != std::string_view::npos && at > json.size()) std::abort();

    if (jyb::cJSON *tree = jyb::cJSON_ParseWithLength(bounded, json.size())) {
        walk(tree, bounded, json.size(), 0);
        const int n = jyb::cJSON_GetArraySize(tree);
        for (int i = 0; i < n && i < 64; ++i) jyb::cJSON_GetArrayItem(tree, i);
        jyb::cJSON_GetObjectItem(tree, key);
        jyb::cJSON_Delete(tree);
    }

    // The hexadecimal helpers on the same text.
    isDigitalString(text);
    isHexString(text);
    if (len > 0 && len % 2 == 0) {
        hexstr2hex(reinterpret_cast<uint8_t *>(bounded), reinterpret_cast<uint8_t *>(bounded), len);
        char *hex = reinterpret_cast<char *>(jyb_fuzz::heap_copy(nullptr, 0, 2 * static_cast<size_t>(len) + 1));
        hex2hexstr(reinterpret_cast<uint8_t *>(hex), reinterpret_cast<uint8_t *>(bounded), len / 2);
        std::free(hex);
    }
    std::free(bounded);
    std::free(text);
    std::free(key);
    return 0;
}
