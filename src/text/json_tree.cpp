// Recursive-descent JSON parser over a bounded text. Every read checks the end
// of the text; nesting is limited so that a hostile document cannot exhaust a
// task's small stack.
#include "text/json_tree.h"

#include <stdint.h>
#include <string.h>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"

namespace jyb {
namespace {

constexpr int kMaxDepth = 32;

class Parser {
public:
    Parser(const char *text, size_t len) : p_(text), end_(text + len) {}

    cJSON *document() {
        skip_blanks();
        cJSON *root = value(0);
        if (root == nullptr) return nullptr;
        skip_blanks();
        if (p_ != end_) {
            cJSON_Delete(root);
            return nullptr;
        }
        return root;
    }

private:
    const char *p_;
    const char *end_;

    bool at_end() const { return p_ >= end_; }
    char peek() const { return *p_; }

    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++p_;
    }

    bool literal(const char *word) {
        const size_t n = strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    static cJSON *new_item() {
        auto *item = static_cast<cJSON *>(pvPortMalloc(sizeof(cJSON)));
        if (item == nullptr) {
            JYB_LOG_MALLOC_ERROR();
            set_error(JYB_ENOMEM);
            return nullptr;
        }
        memset(item, 0, sizeof *item);
        return item;
    }

    cJSON *value(int depth) {
        if (at_end()) return nullptr;
        const char *start = p_;
        cJSON *item = new_item();
        if (item == nullptr) return nullptr;
        bool ok;
        switch (peek()) {
        case '{': ok = depth < kMaxDepth && members(item, depth + 1, true); break;
        case '[': ok = depth < kMaxDepth && members(item, depth + 1, false); break;
        case '"': ok = string_value(item); break;
        case 't': item->type = JSON_TRUE; ok = literal("true"); break;
        case 'f': item->type = JSON_FALSE; ok = literal("false"); break;
        case 'n': item->type = JSON_NULL; ok = literal("null"); break;
        default: ok = number(item); break;
        }
        if (!ok) {
            cJSON_Delete(item);
            return nullptr;
        }
        if (item->type != JSON_STRING) {
            item->org_value = start;
            item->org_value_len = static_cast<int>(p_ - start);
        }
        return item;
    }

    bool digits() {
        const char *from = p_;
        while (!at_end() && peek() >= '0' && peek() <= '9') ++p_;
        return p_ != from;
    }

    bool number(cJSON *item) {
        item->type = JSON_NUMBER;
        if (!at_end() && peek() == '-') ++p_;
        if (at_end()) return false;
        if (peek() == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (!at_end() && peek() == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++p_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    bool hex4(uint32_t *out) {
        if (end_ - p_ < 4) return false;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        *out = v;
        return true;
    }

    static char *put_utf8(char *o, uint32_t cp) {
        if (cp < 0x80) {
            *o++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *o++ = static_cast<char>(0xC0 | (cp >> 6));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (cp >> 12));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (cp >> 18));
            *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
        return o;
    }

    // A quoted string at p_, decoded into a new heap text. The decoded text is
    // never longer than the raw one (an escape of 6 or 12 characters gives at
    // most 3 or 4 bytes), so the raw length bounds the allocation.
    char *string_text(const char **raw, int *raw_len) {
        ++p_;  // opening quote
        const char *from = p_;
        while (!at_end() && peek() != '"') {
            if (peek() == '\\') ++p_;
            if (!at_end()) ++p_;
        }
        if (at_end()) return nullptr;
        const char *to = p_;
        ++p_;  // closing quote
        *raw = from;
        *raw_len = static_cast<int>(to - from);

        HeapBuf<char> out(static_cast<size_t>(to - from) + 1);
        if (!out) {
            JYB_LOG_MALLOC_ERROR();
            set_error(JYB_ENOMEM);
            return nullptr;
        }
        const char *save_p = p_;
        const char *save_end = end_;
        p_ = from;
        end_ = to;
        char *o = out.get();
        bool ok = true;
        while (ok && !at_end()) {
            const char c = *p_++;
            if (static_cast<unsigned char>(c) < 0x20) {
                ok = false;
            } else if (c != '\\') {
                *o++ = c;
            } else {
                ok = escape(&o);
            }
        }
        p_ = save_p;
        end_ = save_end;
        if (!ok) return nullptr;
        *o = '\0';
        return out.release();
    }

    bool escape(char **o) {
        if (at_end()) return false;
        const char e = *p_++;
        switch (e) {
        case '"':
        case '\\':
        case '/': *(*o)++ = e; return true;
        case 'b': *(*o)++ = '\b'; return true;
        case 'f': *(*o)++ = '\f'; return true;
        case 'n': *(*o)++ = '\n'; return true;
        case 'r': *(*o)++ = '\r'; return true;
        case 't': *(*o)++ = '\t'; return true;
        case 'u': break;
        default: return false;
        }
        uint32_t cp;
        if (!hex4(&cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        *o = put_utf8(*o, cp);
        return true;
    }

    bool string_value(cJSON *item) {
        item->type = JSON_STRING;
        item->valuestring = string_text(&item->org_value, &item->org_value_len);
        return item->valuestring != nullptr;
    }

    // An object's or array's members, from its opening to its closing bracket.
    bool members(cJSON *item, int depth, bool is_object) {
        item->type = is_object ? JSON_OBJECT : JSON_ARRAY;
        const char closing = is_object ? '}' : ']';
        ++p_;
        skip_blanks();
        if (!at_end() && peek() == closing) {
            ++p_;
            return true;
        }
        cJSON *last = nullptr;
        for (;;) {
            char *key = nullptr;
            if (is_object) {
                if (at_end() || peek() != '"') return false;
                const char *raw;
                int raw_len;
                key = string_text(&raw, &raw_len);
                if (key == nullptr) return false;
                skip_blanks();
                if (at_end() || peek() != ':') {
                    vPortFree(key);
                    return false;
                }
                ++p_;
                skip_blanks();
            }
            cJSON *member = value(depth);
            if (member == nullptr) {
                if (key != nullptr) vPortFree(key);
                return false;
            }
            member->string = key;
            if (last == nullptr) {
                item->child = member;
            } else {
                last->next = member;
                member->prev = last;
            }
            last = member;
            skip_blanks();
            if (at_end()) return false;
            if (peek() == closing) {
                ++p_;
                return true;
            }
            if (peek() != ',') return false;
            ++p_;
            skip_blanks();
        }
    }
};

}  // namespace

cJSON *cJSON_ParseWithLength(const char *text, size_t len) {
    if (text == nullptr) return nullptr;
    return Parser(text, len).document();
}

void cJSON_Delete(cJSON *item) {
    while (item != nullptr) {
        cJSON *next = item->next;
        cJSON_Delete(item->child);
        if (item->valuestring != nullptr) vPortFree(item->valuestring);
        if (item->string != nullptr) vPortFree(item->string);
        vPortFree(item);
        item = next;
    }
}

int cJSON_GetArraySize(const cJSON *array) {
    if (array == nullptr || (array->type != JSON_ARRAY && array->type != JSON_OBJECT)) return 0;
    int n = 0;
    for (const cJSON *c = array->child; c != nullptr; c = c->next) ++n;
    return n;
}

cJSON *cJSON_GetArrayItem(const cJSON *array, int index) {
    if (array == nullptr || index < 0 || (array->type != JSON_ARRAY && array->type != JSON_OBJECT)) return nullptr;
    cJSON *c = array->child;
    while (c != nullptr && index-- > 0) c = c->next;
    return c;
}

cJSON *cJSON_GetObjectItem(const cJSON *object, const char *key) {
    if (object == nullptr || key == nullptr || object->type != JSON_OBJECT) return nullptr;
    for (cJSON *c = object->child; c != nullptr; c = c->next) {
        if (c->string != nullptr && strcmp(c->string, key) == 0) return c;
    }
    return nullptr;
}

}  // namespace jyb
