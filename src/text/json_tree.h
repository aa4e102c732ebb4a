// A small JSON parse tree with the cJSON interface the resource-setting command
// is written against. Beside the usual item fields each value keeps its text as
// it stood in the input (org_value, org_value_len), so that a value can be
// handed on without being printed back.
//
// It lives in namespace jyb: a program that links the library and a stock
// cJSON keeps both, each with its own item layout.
#pragma once
#include <stddef.h>

namespace jyb {

enum JsonType : int {
    JSON_INVALID = 0,
    JSON_FALSE = 1 << 0,
    JSON_TRUE = 1 << 1,
    JSON_NULL = 1 << 2,
    JSON_NUMBER = 1 << 3,
    JSON_STRING = 1 << 4,
    JSON_ARRAY = 1 << 5,
    JSON_OBJECT = 1 << 6
};

struct cJSON {
    cJSON *next;        // next member of the same object or array
    cJSON *prev;
    cJSON *child;       // first member of an object or array
    int type;           // JsonType
    char *valuestring;  // decoded content of a string value, else null
    char *string;       // decoded key of an object member, else null
    // The value's text in the input: for a string its content between the
    // quotes, escapes left as they are; for any other value all of it (digits,
    // true, an object with its braces). Points into the parsed text, which must
    // outlive the tree.
    const char *org_value;
    int org_value_len;
};

// Parses exactly one value filling text[0, len) (blanks around it allowed).
// Null when the text is not valid JSON, nests deeper than 32 levels, or the
// heap runs short (logged, and error 28 recorded; nothing else touches the
// error indicator). Free the tree with cJSON_Delete.
cJSON *cJSON_ParseWithLength(const char *text, size_t len);
void cJSON_Delete(cJSON *item);
// Number of members of an object or array; 0 for null or any other value.
int cJSON_GetArraySize(const cJSON *array);
// The member at index, or null.
cJSON *cJSON_GetArrayItem(const cJSON *array, int index);
// The first member whose key is exactly `key` (case counts), or null.
cJSON *cJSON_GetObjectItem(const cJSON *object, const char *key);

}  // namespace jyb
