/*
 * Turns the JSON text of a device profile into data points and converts values between the API's
 * JSON form and the device's. parse_profile refuses a whole document on the first rule it breaks
 * and works out the bounds of each data point. command_param checks an API value against those
 * bounds and makes the text sent to the device; resource_info reuses that check and changes only
 * the JSON form. reported_value goes the other way, and describe gives a data point's control and
 * bounds. No state is kept between calls.
 */
#include "profile.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "cloud_frame.h"

namespace jyb_cloud {
namespace {

using ojson = nlohmann::ordered_json;

// Largest number the module converts exactly (a signed 32-bit conversion).
constexpr int64_t kMaxNumber = 2147483647;

// Largest unsigned number that fits in len bytes: 255, 65535 and 16777215 for 1, 2 and 3. Other
// lengths, 0 included, get kMaxNumber, so a data point without a usable len still has an upper
// bound.
int64_t max_for_len(int len) {
    switch (len) {
        case 1: return 255;
        case 2: return 65535;
        case 3: return 16777215;
        default: return kMaxNumber;
    }
}

// Reads an integer within lo..hi. 3.0 is refused because JSON holds it as a float, and true
// because it is a boolean. On failure *out keeps its old value, so a default stored there
// survives.
bool small_int(const ojson &v, int64_t lo, int64_t hi, int64_t *out) {
    if (!v.is_number_integer()) return false;
    const auto x = v.get<int64_t>();
    if (x < lo || x > hi) return false;
    *out = x;
    return true;
}

// An empty text passes, since all_of is true for no elements; a caller that needs digits tests for
// that itself. The cast matters because isxdigit is undefined for a negative char.
bool hex_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// The pointer leads into points, so it is valid only while this Profile lives and its vector is
// not changed. parse_profile refuses duplicate names, so the first match is the only one.
const DataPoint *Profile::find(std::string_view name) const {
    for (const auto &p : points)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<Profile> parse_profile(std::string_view doc, std::string *why) {
    auto fail = [&](const std::string &r) -> std::optional<Profile> {
        if (why) *why = r;
        return std::nullopt;
    };
    // The module's scanner does not unescape.
    if (doc.find('\\') != std::string_view::npos) return fail("the profile holds an escaped character");
    // With exceptions off, bad JSON comes back as a discarded value. ordered_json keeps the
    // members in document order, which the checks on "mode", "cmd" and the first four keys of an
    // entry depend on.
    auto j = ojson::parse(doc, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the profile is not a JSON object");
    Profile p;
    bool seen_cmd = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "mode") {
            if (seen_cmd) return fail("\"mode\" must come before \"cmd\"");
            if (!it->is_string()) return fail("\"mode\" is not a text");
            // Only the exact text "MODEL" switches model mode on; a different text or no "mode" at
            // all leaves it false.
            p.model_mode = it->get<std::string>() == "MODEL";
        } else if (it.key() == "cmd") {
            seen_cmd = true;
        }
    }
    auto cmd = j.find("cmd");
    if (cmd == j.end() || !cmd->is_array()) return fail("the profile has no \"cmd\" array");
    if (cmd->size() > 291) return fail("more than 291 data points");
    std::set<std::string> names;
    std::set<int> ids;
    for (const auto &o : *cmd) {
        if (!o.is_object()) return fail("an entry of \"cmd\" is not an object");
        std::vector<std::string> keys;
        for (auto it = o.begin(); it != o.end(); ++it) {
            if (it->is_object()) return fail("an entry of \"cmd\" holds a nested object");
            if (it->is_array())
                for (const auto &e : *it)
                    if (e.is_object() || e.is_array()) return fail("an entry of \"cmd\" holds a nested object");
            keys.push_back(it.key());
        }
        // Besides the order, this proves that the four keys exist. The const operator[] used on
        // them below must not be given a missing key.
        if (keys.size() < 4 || keys[0] != "name" || keys[1] != "id" || keys[2] != "type" || keys[3] != "len")
            return fail("an entry must begin with \"name\", \"id\", \"type\", \"len\" in this order");
        DataPoint d;
        if (!o["name"].is_string()) return fail("a name is not a text");
        d.name = o["name"].get<std::string>();
        if (d.name.empty() || !jyb_peer::plain_text(d.name, kMaxCmdText))
            return fail("name \"" + d.name + "\" must be 1 to 19 plain characters");
        int64_t v = 0;
        if (!small_int(o["id"], 0, 255, &v)) return fail("id of " + d.name + " must be 0 to 255");
        d.id = static_cast<int>(v);
        if (!small_int(o["type"], 0, 4, &v)) return fail("type of " + d.name + " must be 0 to 4");
        d.type = static_cast<int>(v);
        if (!small_int(o["len"], 0, 255, &v)) return fail("len of " + d.name + " must be 0 to 255");
        d.len = static_cast<int>(v);
        // insert() reports false in .second when the element was there already. find() relies on
        // names being unique.
        if (!names.insert(d.name).second) return fail("name " + d.name + " appears twice");
        if (!ids.insert(d.id).second) return fail("id " + std::to_string(d.id) + " appears twice");
        if (d.type == kValue || d.type == kEnum) {
            d.min = 0;
            // The bound from len is only a default: len 1 gives 0 to 255, and "min" or "max" in
            // the entry then replaces its side. The limits have to be final before the options are
            // read, because each option is checked against them.
            d.max = max_for_len(d.len);
            if (o.contains("min") && !small_int(o["min"], 0, kMaxNumber, &d.min))
                return fail("min of " + d.name + " is out of range");
            if (o.contains("max") && !small_int(o["max"], 0, kMaxNumber, &d.max))
                return fail("max of " + d.name + " is out of range");
            if (o.contains("step") && !small_int(o["step"], 1, kMaxNumber, &d.step))
                return fail("step of " + d.name + " is out of range");
            // Compared after both overrides, so a lone "min" of 300 with len 1 is refused against
            // the default max of 255.
            if (d.min > d.max) return fail("min of " + d.name + " is above its max");
            if (o.contains("options")) {
                if (!o["options"].is_array()) return fail("options of " + d.name + " is not a list");
                for (const auto &e : o["options"]) {
                    int64_t x = 0;
                    if (!small_int(e, d.min, d.max, &x)) return fail("an option of " + d.name + " is out of range");
                    d.options.push_back(x);
                }
            }
        } else if (d.type == kString) {
            // For a text, max counts characters: len 8 gives 8, while len 32 or 0 gives 19.
            d.max = d.len > 0 ? std::min<int64_t>(d.len, kMaxCmdText) : kMaxCmdText;
        } else if (d.type == kRaw) {
            // For raw data, max counts bytes. Each byte takes two hex digits, so 19 characters
            // hold at most 9 bytes: len 4 gives 4, and len 20 or 0 gives 9.
            d.max = d.len > 0 ? std::min<int64_t>(d.len, kMaxCmdText / 2) : kMaxCmdText / 2;
        }
        p.points.push_back(std::move(d));
    }
    return p;
}

// Checks one API value and gives its command text. The reason in *why begins with the data point's
// name, because a command may set several. min, max, step and options come ready from
// parse_profile and are not checked again here.
std::optional<std::string> command_param(const DataPoint &dp, const nlohmann::json &value, std::string *why) {
    auto fail = [&](const std::string &r) -> std::optional<std::string> {
        if (why) *why = dp.name + ": " + r;
        return std::nullopt;
    };
    switch (dp.type) {
        case kBool:
            if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
            // The numbers 0 and 1 are taken as well as false and true; 2 is refused.
            if (value.is_number_integer() && (value.get<int64_t>() == 0 || value.get<int64_t>() == 1))
                return std::to_string(value.get<int64_t>());
            return fail("expects true or false");
        case kValue:
        case kEnum: {
            if (!value.is_number_integer()) return fail("expects a whole number");
            const auto x = value.get<int64_t>();
            if (x < dp.min || x > dp.max)
                return fail("must be " + std::to_string(dp.min) + " to " + std::to_string(dp.max));
            // Steps count from min, not from zero: with min 5 and step 10, 25 fits, but 20 leaves
            // a remainder of 5 and is refused.
            if (dp.step > 1 && (x - dp.min) % dp.step != 0)
                return fail("must be in steps of " + std::to_string(dp.step));
            if (!dp.options.empty() && std::find(dp.options.begin(), dp.options.end(), x) == dp.options.end())
                return fail("is not one of its options");
            return std::to_string(x);
        }
        case kString: {
            if (!value.is_string()) return fail("expects a text");
            const auto s = value.get<std::string>();
            if (s.empty() || s.size() > static_cast<std::size_t>(dp.max))
                return fail("must be 1 to " + std::to_string(dp.max) + " characters");
            if (!jyb_peer::plain_text(s)) return fail("must not hold quotes, backslashes or control characters");
            return s;
        }
        case kRaw: {
            if (!value.is_string()) return fail("expects hex digits");
            auto s = value.get<std::string>();
            // The empty test comes first because both the even length test and hex_digits would
            // accept an empty text.
            if (s.empty() || s.size() % 2 != 0 || !hex_digits(s))
                return fail("expects an even number of hex digits");
            if (s.size() / 2 > static_cast<std::size_t>(dp.max))
                return fail("must be at most " + std::to_string(dp.max) + " bytes");
            // Digits go out in lower case, so "0AFF" becomes "0aff". hex_digits has passed by now,
            // so tolower sees no negative char.
            std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
            return s;
        }
        default:
            return fail("has an unknown type");
    }
}

std::optional<nlohmann::json> resource_info(const DataPoint &dp, const nlohmann::json &value, std::string *why) {
    auto p = command_param(dp, value, why);
    if (!p) return std::nullopt;
    // stoll cannot fail here: command_param made this text from an integer it had just checked.
    if (dp.type == kValue || dp.type == kEnum) return nlohmann::json(std::stoll(*p));
    // A boolean becomes the text "true" or "false", unlike the "1" or "0" of a command.
    if (dp.type == kBool) return nlohmann::json(*p == "1" ? "true" : "false");
    return nlohmann::json(*p);
}

// Text and bare JSON forms are first brought to one text, so 12 and "12" give the same result.
// Type and form are checked, but not min, max, step or options: a device may report a number
// outside the range offered for setting.
std::optional<nlohmann::json> reported_value(const DataPoint &dp, const nlohmann::json &text) {
    std::string s;
    if (text.is_string())
        s = text.get<std::string>();
    else if (text.is_number_integer() || text.is_boolean())
        s = text.dump();
    else
        return std::nullopt;
    switch (dp.type) {
        case kBool:
            if (s == "true" || s == "1") return nlohmann::json(true);
            if (s == "false" || s == "0") return nlohmann::json(false);
            return std::nullopt;
        case kValue:
        case kEnum:
            // At most 10 digits, so stoll cannot overflow. A minus sign is not a digit, so
            // negative numbers are refused.
            if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            return nlohmann::json(std::stoll(s));
        case kString:
            return nlohmann::json(s);
        case kRaw:
            if (s.size() % 2 != 0 || !hex_digits(s)) return std::nullopt;
            return nlohmann::json(s);
        default:
            return std::nullopt;
    }
}

// The bounds are those command_param enforces, so a control built from them offers no number or
// length that it would refuse for its range.
nlohmann::json describe(const DataPoint &dp) {
    nlohmann::json o{{"name", dp.name}, {"id", dp.id}, {"type", dp.type}};
    switch (dp.type) {
        case kBool:
            o["control"] = "switch";
            break;
        case kValue:
            o["control"] = "number";
            o["min"] = dp.min;
            o["max"] = dp.max;
            o["step"] = dp.step;
            break;
        case kEnum:
            o["control"] = "select";
            o["min"] = dp.min;
            o["max"] = dp.max;
            if (!dp.options.empty()) o["options"] = dp.options;
            break;
        case kString:
            o["control"] = "text";
            o["max"] = dp.max;
            break;
        // Covers raw data, where max counts bytes and not hex digits.
        default:
            o["control"] = "hex";
            o["max"] = dp.max;
            break;
    }
    return o;
}

}  // namespace jyb_cloud
