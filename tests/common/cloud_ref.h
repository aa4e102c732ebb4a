// Reading back what the cloud side builds, independently of the library: cJSON
// for the JSON, and profile entries laid out as they stand in flash. A test
// program that includes this links cJSON (jyb_test_uses_cjson in its deps.cmake).
#pragma once
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "profile/profile.h"

namespace jyb_test {

// A JSON document that frees itself.
struct Json {
    explicit Json(const std::string &text) : p(cJSON_ParseWithLength(text.data(), text.size())) {}
    ~Json() { cJSON_Delete(p); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    const cJSON *operator[](const char *key) const { return cJSON_GetObjectItemCaseSensitive(p, key); }
    cJSON *p;
};

// One 28-byte profile entry as the flash holds it, with a nonzero link word.
inline std::vector<uint8_t> profile_entry(uint8_t id, uint8_t type, uint8_t len, const char *name) {
    std::vector<uint8_t> e(PROFILE_ENTRY_SIZE, 0);
    e[0] = id;
    e[1] = type;
    e[2] = len;
    std::memcpy(e.data() + 4, name, std::strlen(name));
    e[24] = 1;
    return e;
}

}  // namespace jyb_test
