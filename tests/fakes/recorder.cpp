/*
 * Keeps one process-wide log of calls and two tables of preset answers, all guarded by a single
 * mutex. Fakes come in through detail::answer, which looks up the result and appends the call
 * under one lock, while tests get copies of the log. Log entries carry a module name, but results
 * and texts are keyed by function name alone, so reset_module has to be told which names to
 * forget.
 */
#include <map>
#include <mutex>

#include "fake.h"

namespace jyb_fake {
namespace {

struct Recorder {
    std::mutex lock;
    std::vector<Call> calls;
    // std::less<> lets find take a string_view without building a std::string first.
    std::map<std::string, long long, std::less<>> results;
    std::map<std::string, std::optional<std::string>, std::less<>> texts;
};

// Built on first use, so it is ready even for a call made while other files' statics are still
// being set up.
Recorder &rec() {
    static Recorder r;
    return r;
}

}  // namespace

std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(rec().lock);
    return rec().calls;
}

std::vector<Call> calls_of(std::string_view name) {
    std::lock_guard<std::mutex> hold(rec().lock);
    std::vector<Call> out;
    for (const Call &c : rec().calls)
        if (c.name == name) out.push_back(c);
    return out;
}

std::vector<std::string> names(const std::vector<std::string> &only) {
    std::lock_guard<std::mutex> hold(rec().lock);
    std::vector<std::string> out;
    for (const Call &c : rec().calls) {
        // An empty filter wants everything. A name listed twice in only still adds each call once.
        bool wanted = only.empty();
        for (const std::string &o : only) wanted = wanted || o == c.name;
        if (wanted) out.push_back(c.name);
    }
    return out;
}

void clear() {
    std::lock_guard<std::mutex> hold(rec().lock);
    rec().calls.clear();
}

void set_result(std::string_view name, long long value) {
    std::lock_guard<std::mutex> hold(rec().lock);
    rec().results.insert_or_assign(std::string(name), value);
}

void set_text(std::string_view name, std::optional<std::string> text) {
    std::lock_guard<std::mutex> hold(rec().lock);
    rec().texts.insert_or_assign(std::string(name), std::move(text));
}

namespace detail {

long long answer(Call call) {
    std::lock_guard<std::mutex> hold(rec().lock);
    // The lookup comes before the push because moving the call into the log may leave its name
    // empty.
    auto it = rec().results.find(call.name);
    const long long result = it == rec().results.end() ? 0 : it->second;
    rec().calls.push_back(std::move(call));
    return result;
}

const char *text(std::string_view name, const char *fallback) {
    std::lock_guard<std::mutex> hold(rec().lock);
    auto it = rec().texts.find(name);
    // A name never set gives fallback, while one set to nullopt gives null, so the two cases stay
    // distinct.
    if (it == rec().texts.end()) return fallback;
    // Map nodes stay put: the text lives until the next set_text or reset.
    return it->second ? it->second->c_str() : nullptr;
}

void reset_module(std::string_view module, const std::vector<std::string_view> &functions) {
    std::lock_guard<std::mutex> hold(rec().lock);
    Recorder &r = rec();
    std::erase_if(r.calls, [&](const Call &c) { return c.module == module; });
    for (std::string_view f : functions) {
        if (auto it = r.results.find(f); it != r.results.end()) r.results.erase(it);
        if (auto it = r.texts.find(f); it != r.texts.end()) r.texts.erase(it);
    }
}

std::string text_arg(const char *s) { return s == nullptr ? std::string("(null)") : std::string(s); }

std::vector<uint8_t> bytes_arg(const void *p, long long len) {
    if (p == nullptr || len <= 0) return {};
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + len);
}

}  // namespace detail
}  // namespace jyb_fake
