/*
 * Models the appliance's side of the serial protocol as a table of values plus the code that
 * encodes and describes frames. A profile document becomes the list of data points, and each
 * point's current value is kept as bytes under its id. Typed commands and control frames from the
 * module both write to that one table, and a change from either side leads to a full status
 * report. Every outgoing frame passes through one function that encodes it, logs it and hands the
 * bytes on. Values are held in wire form, so text is converted on the way in and out.
 */
#include "appliance.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>

#include "peer_crypto.h"

namespace jyb_mcu {

using jyb_peer::AttrRecord;
using jyb_peer::DeviceFrame;

namespace {

// Error numbers the appliance answers a command with.
constexpr uint8_t kErrNotInProfile = 42;
// Answered when a record's type differs from the profile's, or when its value has a size that type
// cannot have, such as a two-byte boolean.
constexpr uint8_t kErrMismatch = 74;
// Answered when a control frame lacks its two header bytes, does not begin with 00, or holds
// records that cannot be decoded.
constexpr uint8_t kErrMalformed = 84;

std::vector<std::string> split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Rest of the line after the first `skip` words.
std::string rest_after(const std::string &line, std::size_t skip) {
    // Each pass moves `at` over one gap and one word. For "set name  a b" with skip 2 it goes from
    // 0 to 3, then to 8, and the last search finds the "a" at 10, so "a b" comes back with its
    // inner space.
    std::size_t at = 0;
    for (std::size_t i = 0; i < skip; ++i) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string::npos) return {};
        at = line.find_first_of(" \t", at);
        if (at == std::string::npos) return {};
    }
    at = line.find_first_not_of(" \t", at);
    return at == std::string::npos ? std::string() : line.substr(at);
}

void put_u32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Reverses put_u32; the caller must have checked that four bytes are readable. The bytes are
// widened first because 0x80 or more shifted by 24 would not fit a signed int.
uint32_t get_u32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// 0x30 gives "logged-in,router". The three low bits have no name here, so a status of 0x01 reads
// "none".
std::string wifi_bits(uint8_t s) {
    std::string t;
    const std::pair<uint8_t, const char *> bits[] = {
        {0x08, "profile"}, {0x10, "logged-in"}, {0x20, "router"}, {0x40, "link"}, {0x80, "upgrading"}};
    for (auto [bit, name] : bits)
        if (s & bit) t += std::string(t.empty() ? "" : ",") + name;
    return t.empty() ? "none" : t;
}

// Used for the log only. An unlisted code gives an empty string rather than null, because describe
// looks at the first character without a null test.
const char *code_name(uint16_t c) {
    switch (c) {
    case 0x5C: return "set identity";
    case 0x5D: return "identity set";
    case 0x5E: return "read identity";
    case 0x5F: return "identity";
    case 0x62: return "Wi-Fi status query";
    case 0x63: return "Wi-Fi status";
    case 0x64: return "network configuration request";
    case 0x65: return "network configuration";
    case 2002: return "resource query answer";
    case 2003: return "resource query";
    case 2004: return "control answer";
    case 2005: return "control";
    case 2006: return "status report";
    case 2007: return "status report answer";
    case 2008: return "alarm";
    case 2009: return "alarm answer";
    case 2010: return "fault";
    case 2011: return "fault answer";
    case 2030: return "resource setting answer";
    case 2031: return "resource setting";
    case 2032: return "event";
    case 2033: return "event answer";
    default: return "";
    }
}

}  // namespace

// Stops at the first defect and returns no points at all, so the caller never gets half a profile.
// Later code counts on what is enforced here: unique names and ids, and numbers 1 to 4 bytes wide.
std::optional<std::vector<DataPoint>> parse_profile(const std::string &text, std::string *why) {
    auto fail = [&](const std::string &w) -> std::optional<std::vector<DataPoint>> {
        if (why) *why = w;
        return std::nullopt;
    };
    // The false argument turns exceptions off; a syntax error gives a discarded value instead,
    // which the next line tests.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_array() || cmd->empty()) return fail("no \"cmd\" array of data points");
    std::vector<DataPoint> out;
    std::set<std::string> names;
    std::set<int> ids;
    for (std::size_t i = 0; i < cmd->size(); ++i) {
        const auto &o = (*cmd)[i];
        const std::string at = "data point " + std::to_string(i + 1) + ": ";
        if (!o.is_object()) return fail(at + "not an object");
        auto num = [&](const char *k, int lo, int hi, int *v) {
            auto it = o.find(k);
            if (it == o.end() || !it->is_number_integer()) return false;
            *v = it->get<int>();
            return *v >= lo && *v <= hi;
        };
        auto name = o.find("name");
        if (name == o.end() || !name->is_string()) return fail(at + "no \"name\"");
        DataPoint dp;
        dp.name = name->get<std::string>();
        if (dp.name.empty() || dp.name.size() > 19) return fail(at + "name must have 1 to 19 characters");
        // Commands are split at whitespace, so a name with a space could not be typed as one word.
        for (char c : dp.name)
            if (std::isspace(static_cast<unsigned char>(c)) || c == '"') return fail(at + "name with a space or quote");
        int id = 0, type = 0, len = 0;
        if (!num("id", 1, 255, &id)) return fail(at + "\"id\" must be 1 to 255");
        if (!num("type", 0, 4, &type)) return fail(at + "\"type\" must be 0 to 4");
        if (!num("len", 0, 255, &len)) return fail(at + "\"len\" must be 0 to 255");
        // Numbers are assembled in an unsigned 32-bit variable, hence at most 4 bytes; a width of
        // 0 would leave no room for a value.
        if ((type == jyb_peer::kValue || type == jyb_peer::kEnum) && (len < 1 || len > 4))
            return fail(at + "a number needs \"len\" 1 to 4");
        // by_name and by_id return the first match and values are stored by id, so a duplicate
        // would hide a point or make two share one value.
        if (!names.insert(dp.name).second) return fail(at + "name " + dp.name + " twice");
        if (!ids.insert(id).second) return fail(at + "id " + std::to_string(id) + " twice");
        dp.id = static_cast<uint8_t>(id);
        dp.type = static_cast<uint8_t>(type);
        dp.len = static_cast<uint8_t>(len);
        out.push_back(dp);
    }
    return out;
}

// Works from the type alone, so it can also show records whose id the profile lacks. A wrong size
// gives nullopt, and describe_records then falls back to hex.
std::optional<std::string> value_to_text(uint8_t type, const Bytes &v) {
    switch (type) {
    case jyb_peer::kBool:
        if (v.size() != 1) return std::nullopt;
        return v[0] ? "true" : "false";
    case jyb_peer::kValue:
    case jyb_peer::kEnum: {
        if (v.empty() || v.size() > 4) return std::nullopt;
        uint32_t n = 0;
        for (uint8_t b : v) n = (n << 8) | b;
        return std::to_string(n);
    }
    case jyb_peer::kString: return std::string(v.begin(), v.end());
    case jyb_peer::kRaw: return jyb_peer::hex_encode(std::string(v.begin(), v.end()));
    default: return std::nullopt;
    }
}

std::optional<Bytes> text_to_value(const DataPoint &dp, const std::string &text, std::string *why) {
    auto fail = [&](const std::string &w) -> std::optional<Bytes> {
        if (why) *why = w;
        return std::nullopt;
    };
    switch (dp.type) {
    case jyb_peer::kBool:
        if (text == "true" || text == "1" || text == "on") return Bytes{1};
        if (text == "false" || text == "0" || text == "off") return Bytes{0};
        return fail(dp.name + " takes true or false");
    case jyb_peer::kValue:
    case jyb_peer::kEnum: {
        // Digits only, which shuts out signs and spaces. Ten digits are enough for 4294967295, and
        // even 9999999999 fits the 64-bit parse, so the comparison with max sees the true number.
        if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
            return fail(dp.name + " takes a decimal number");
        const unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
        const unsigned long long max = dp.len >= 4 ? 0xFFFFFFFFull : (1ull << (8 * dp.len)) - 1;
        if (n > max) return fail(dp.name + " holds at most " + std::to_string(max));
        Bytes v;
        // Writes the full declared width, most significant byte first: with len 2, 300 becomes 01
        // 2C and 5 becomes 00 05.
        for (int i = dp.len - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
        return v;
    }
    case jyb_peer::kString:
        // A declared length of 0 means no limit from the profile; then just the general limit of
        // 255 applies.
        if (dp.len != 0 && text.size() > dp.len) return fail(dp.name + " holds at most " + std::to_string(dp.len) + " characters");
        if (text.size() > 255) return fail(dp.name + " holds at most 255 characters");
        return Bytes(text.begin(), text.end());
    case jyb_peer::kRaw: {
        auto bytes = jyb_peer::hex_decode(text);
        if (!bytes || bytes->empty()) return fail(dp.name + " takes hexadecimal bytes");
        if ((dp.len != 0 && bytes->size() > dp.len) || bytes->size() > 255)
            return fail(dp.name + " holds at most " + std::to_string(dp.len ? dp.len : 255) + " bytes");
        return Bytes(bytes->begin(), bytes->end());
    }
    default: return fail(dp.name + " has an unknown type");
    }
}

Appliance::Appliance(std::vector<DataPoint> points, std::function<void(const Bytes &)> send,
                     std::function<void(const std::string &)> print)
    : points_(std::move(points)), send_(std::move(send)), print_(std::move(print)) {
    // Power-on values: off, zero; texts and raw bytes have none until set.
    for (const DataPoint &dp : points_) {
        if (dp.type == jyb_peer::kBool) values_[dp.id] = Bytes{0};
        // Parentheses matter: this makes dp.len zero bytes, while braces would make the two bytes
        // len and 0. With the full width in place, setting the number to 0 later is seen as no
        // change.
        if (dp.type == jyb_peer::kValue || dp.type == jyb_peer::kEnum) values_[dp.id] = Bytes(dp.len, 0);
    }
}

void Appliance::set_identity(std::string device_id, std::string pin, std::string kxup) {
    // The old PIN is overwritten first, since the move below replaces the string without clearing
    // what it held.
    jyb_peer::wipe(pin_);
    device_id_ = std::move(device_id);
    pin_ = std::move(pin);
    kxup_ = std::move(kxup);
}

// The body of 0x5C is the id, the PIN and the operator code, each as a length byte followed by its
// characters. With 34, 32 and 16 characters that makes 35 + 33 + 17 = 85 bytes.
void Appliance::send_identity() {
    if (!has_identity()) {
        print_("no identity given (--device-id, --pin-file, --kxup)");
        return;
    }
    Bytes d;
    for (const std::string *s : {&device_id_, &pin_, &kxup_}) {
        d.push_back(static_cast<uint8_t>(s->size()));
        d.insert(d.end(), s->begin(), s->end());
    }
    send_frame(kSetIdentity, 0, d);
    std::fill(d.begin(), d.end(), 0);
}

// The pointer refers into points_, which the constructor fills and no method changes, so it stays
// usable as long as the appliance exists.
const DataPoint *Appliance::by_name(const std::string &name) const {
    for (const DataPoint &dp : points_)
        if (dp.name == name) return &dp;
    return nullptr;
}

const DataPoint *Appliance::by_id(uint8_t id) const {
    for (const DataPoint &dp : points_)
        if (dp.id == id) return &dp;
    return nullptr;
}

// A frame that cannot be encoded is reported and dropped. Otherwise the log line comes before the
// send, so anything the send callback prints, such as raw bytes, appears below it.
void Appliance::send_frame(uint16_t code, uint8_t result, const Bytes &data) {
    auto f = jyb_peer::encode_frame(code, result, data);
    if (!f) {
        print_("frame too long, not sent (code " + std::to_string(code) + ")");
        return;
    }
    DeviceFrame shown{code, result, data};
    print_("-> " + describe(shown));
    send_(*f);
}

std::optional<std::string> Appliance::value_text(const std::string &name) const {
    const DataPoint *dp = by_name(name);
    if (dp == nullptr) return std::nullopt;
    auto it = values_.find(dp->id);
    if (it == values_.end()) return std::nullopt;
    return value_to_text(dp->type, it->second);
}

std::optional<std::string> Appliance::set(const std::string &name, const std::string &text) {
    const DataPoint *dp = by_name(name);
    if (dp == nullptr) return "no data point " + name;
    std::string why;
    auto v = text_to_value(*dp, text, &why);
    if (!v) return why;
    auto it = values_.find(dp->id);
    // A point without a stored value counts as changed. Setting the value it already has is still
    // logged but sends no report.
    const bool changed = it == values_.end() || it->second != *v;
    values_[dp->id] = *v;
    print_("set " + name + "=" + value_to_text(dp->type, *v).value_or("?"));
    if (changed) report();
    return std::nullopt;
}

// Treats an empty stored value like an absent one, so a text that the module has cleared is left
// out of reports and cannot be sent as an event.
std::optional<Bytes> Appliance::record_value(const DataPoint &dp) const {
    auto it = values_.find(dp.id);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Sends the whole state in profile order, not just what changed. Points without a value are
// skipped, and nothing goes out when the records cannot be encoded.
void Appliance::report() {
    std::vector<AttrRecord> recs;
    for (const DataPoint &dp : points_)
        if (auto v = record_value(dp)) recs.push_back({dp.id, dp.type, *v});
    Bytes data{0x00, 0x00};  // group header: serial 0
    auto block = jyb_peer::encode_records(recs);
    if (!block) return;
    data.insert(data.end(), block->begin(), block->end());
    send_frame(kStatus, 0, data);
}

// Checks a record against the profile and stores it in a normal form that can be compared with the
// old value. `changed` is raised but not cleared here, so the caller can collect one flag over
// several records.
uint8_t Appliance::apply(const AttrRecord &r, bool *changed) {
    const DataPoint *dp = by_id(r.id);
    if (dp == nullptr) return kErrNotInProfile;
    if (r.type != dp->type) return kErrMismatch;
    Bytes v = r.value;
    switch (dp->type) {
    case jyb_peer::kBool:
        if (v.size() != 1) return kErrMismatch;
        // Any nonzero byte means on; storing 1 keeps a 05 after a 01 from looking like a change.
        v[0] = v[0] ? 1 : 0;
        break;
    case jyb_peer::kValue:
    case jyb_peer::kEnum: {
        // The module sends as many bytes as the number needs; keep the declared width when it fits.
        if (v.empty() || v.size() > 4) return kErrMismatch;
        uint32_t n = 0;
        for (uint8_t b : v) n = (n << 8) | b;
        // With len 2, a one-byte 05 becomes 00 05, the same bytes text_to_value makes for 5. A
        // three-byte number keeps its 3 bytes.
        const std::size_t width = std::max<std::size_t>(dp->len, v.size());
        v.clear();
        for (std::size_t i = width; i-- > 0;) v.push_back(static_cast<uint8_t>(n >> (8 * i)));
        break;
    }
    default: break;
    }
    // operator[] creates an empty value for a point that had none, so its first nonempty text
    // counts as a change.
    auto &cur = values_[dp->id];
    if (cur != v) *changed = true;
    cur = v;
    return 0;
}

void Appliance::on_frame(const DeviceFrame &f) {
    print_("<- " + describe(f));
    switch (f.code) {
    case kWifiStatusAnswer:
        if (!f.data.empty()) wifi_status_ = f.data[0];
        break;
    case kControl: {
        // 00, serial id, then one record per command.
        uint8_t result = 0;
        bool changed = false;
        if (f.data.size() < 2 || f.data[0] != 0x00) {
            result = kErrMalformed;
        } else if (auto recs = jyb_peer::decode_records(f.data.data() + 2, f.data.size() - 2)) {
            // Each record is tried even after one has failed, and the answer carries the first
            // error. An unknown id followed by a good record gives result 42, yet the good one is
            // stored and, if it changed the state, reported.
            for (const AttrRecord &r : *recs) {
                const uint8_t e = apply(r, &changed);
                if (e != 0 && result == 0) result = e;
            }
        } else {
            result = kErrMalformed;
        }
        // The answer goes out before the report, so the reply to the command precedes the state it
        // led to.
        send_frame(kControlAnswer, result, {});
        if (changed) report();
        break;
    }
    case kResourceSet: send_frame(kResourceSetAnswer, 0, {}); break;
    case kResourceQuery: send_frame(kResourceAnswer, 0, {}); break;
    default: break;
    }
}

// Reads values by the type in the record, not the profile's, so a mismatched record can still be
// shown. An unknown id appears as #9, and a value that does not suit its type as hex in brackets.
std::string Appliance::describe_records(const uint8_t *p, std::size_t n) const {
    auto recs = jyb_peer::decode_records(p, n);
    if (!recs) return "malformed records [" + jyb_peer::hex_bytes(p, n) + "]";
    std::string s;
    for (const AttrRecord &r : *recs) {
        const DataPoint *dp = by_id(r.id);
        std::string name = dp ? dp->name : "#" + std::to_string(r.id);
        auto text = value_to_text(r.type, r.value);
        s += (s.empty() ? "" : " ") + name + "=" + (text ? *text : "[" + jyb_peer::hex_bytes(r.value.data(), r.value.size()) + "]");
    }
    return s;
}

std::string Appliance::describe(const DeviceFrame &f) const {
    std::string s = std::to_string(f.code);
    if (f.code < 0x100) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", f.code);
        s = hex;
    }
    const char *name = code_name(f.code);
    if (*name) s += std::string(" ") + name;
    s += " result " + std::to_string(f.result);
    const uint8_t *d = f.data.data();
    const std::size_t n = f.data.size();
    switch (f.code) {
    case kSetIdentity:
    case kIdentity: {
        // Device id and operator code are shown; the PIN never is.
        std::vector<std::string> parts;
        std::size_t at = 0;
        // Reads up to three length-prefixed parts: 02 61 62 00 01 63 gives "ab", "" and "c". A
        // length that runs past the data ends the loop, and with fewer than three parts nothing of
        // the body is printed.
        for (int i = 0; i < 3 && at < n; ++i) {
            const std::size_t l = d[at];
            if (at + 1 + l > n) break;
            parts.emplace_back(reinterpret_cast<const char *>(d + at + 1), l);
            at += 1 + l;
        }
        if (parts.size() == 3) {
            s += ": device id " + (parts[0].empty() ? "-" : parts[0]) + ", PIN " +
                 (parts[1].empty() ? "-" : "(" + std::to_string(parts[1].size()) + " characters, not shown)") +
                 ", operator code " + (parts[2].empty() ? "-" : parts[2]);
            jyb_peer::wipe(parts[1]);
        }
        break;
    }
    case kWifiStatusAnswer:
        if (n >= 1) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02X", d[0]);
            s += std::string(": ") + b + " (" + wifi_bits(d[0]) + ")";
        }
        break;
    case kNetCfgAnswer: s += f.result == 0 ? ": started" : ": refused"; break;
    case kControl:
        if (n >= 2) s += ": serial " + std::to_string(d[1]) + ": " + describe_records(d + 2, n - 2);
        break;
    case kStatus:
    case kEvent:
        if (n >= 2 && (d[0] == 0x00 || d[0] == 0xFF))
            s += ": serial " + std::to_string(d[1]) + ": " + describe_records(d + 2, n - 2);
        else if (n > 0)
            s += ": " + describe_records(d, n);
        break;
    case kAlarm:
        if (n >= 2) s += ": serial " + std::to_string(d[1]);
        break;
    case kFault:
        // The two header bytes and the code take 6 bytes; the cast turns FF FF FF FF back into -1.
        if (n >= 6) s += ": serial " + std::to_string(d[1]) + ", code " + std::to_string(static_cast<int32_t>(get_u32(d + 2)));
        break;
    default:
        if (n > 0) s += ", " + std::to_string(n) + " data bytes";
        break;
    }
    return s;
}

// Usage errors and unknown commands are printed and still return true; just quit and exit return
// false, which ends the main loop.
bool Appliance::command(const std::string &line) {
    const auto w = split(line);
    if (w.empty() || w[0][0] == '#') return true;
    const std::string &c = w[0];
    if (c == "quit" || c == "exit") return false;
    if (c == "help") {
        print_("commands: set NAME VALUE | get [NAME] | report | alarm [NAME [TEXT]] | fault [CODE [TEXT]] | "
               "event NAME [VALUE] | status | netcfg | identity | quit");
    } else if (c == "set") {
        if (w.size() < 3) {
            print_("usage: set NAME VALUE");
            return true;
        }
        if (auto err = set(w[1], rest_after(line, 2))) print_("refused: " + *err);
    } else if (c == "get") {
        for (const DataPoint &dp : points_)
            if (w.size() < 2 || w[1] == dp.name) print_(dp.name + "=" + value_text(dp.name).value_or("(none)"));
    } else if (c == "report") {
        report();
    } else if (c == "alarm") {
        // 00 serial, the alarm's record, description, time.
        const DataPoint *dp = w.size() >= 2 ? by_name(w[1]) : (points_.empty() ? nullptr : &points_[0]);
        if (dp == nullptr) {
            print_("usage: alarm [NAME [TEXT]]");
            return true;
        }
        auto v = record_value(*dp);
        std::string text = w.size() >= 3 ? rest_after(line, 2) : "alarm";
        if (text.size() > 255) text.resize(255);
        Bytes data{0x00, 0x00};
        // A point without a value still needs a record in the alarm, so it goes out with a single
        // zero byte.
        auto rec = jyb_peer::encode_records({{dp->id, dp->type, v.value_or(Bytes{0})}});
        data.insert(data.end(), rec->begin(), rec->end());
        data.push_back(static_cast<uint8_t>(text.size()));
        data.insert(data.end(), text.begin(), text.end());
        put_u32(data, static_cast<uint32_t>(std::time(nullptr)));
        send_frame(kAlarm, 0, data);
    } else if (c == "fault") {
        long code = 1;
        if (w.size() >= 2) {
            char *end = nullptr;
            errno = 0;
            code = std::strtol(w[1].c_str(), &end, 10);
            // Rejects trailing characters, as in 12x, and numbers beyond the signed 32-bit field.
            // The word is never empty, so *end also catches a text without digits.
            if (errno != 0 || *end != '\0' || code < INT32_MIN || code > INT32_MAX) {
                print_("usage: fault [CODE [TEXT]]");
                return true;
            }
        }
        std::string text = w.size() >= 3 ? rest_after(line, 2) : "fault";
        if (text.size() > 255) text.resize(255);
        Bytes data{0x00, 0x00};
        put_u32(data, static_cast<uint32_t>(static_cast<int32_t>(code)));
        data.push_back(static_cast<uint8_t>(text.size()));
        data.insert(data.end(), text.begin(), text.end());
        put_u32(data, static_cast<uint32_t>(std::time(nullptr)));
        send_frame(kFault, 0, data);
    } else if (c == "event") {
        const DataPoint *dp = w.size() >= 2 ? by_name(w[1]) : nullptr;
        if (dp == nullptr) {
            print_("usage: event NAME [VALUE]");
            return true;
        }
        // A value given here is sent but not stored, so the data point keeps its state. Without
        // one, the current value is used.
        std::optional<Bytes> v;
        std::string why;
        if (w.size() >= 3) {
            v = text_to_value(*dp, rest_after(line, 2), &why);
            if (!v) {
                print_("refused: " + why);
                return true;
            }
        } else {
            v = record_value(*dp);
        }
        if (!v || v->empty()) {
            print_("refused: " + dp->name + " has no value");
            return true;
        }
        Bytes data{0x00, 0x00};
        auto rec = jyb_peer::encode_records({{dp->id, dp->type, *v}});
        data.insert(data.end(), rec->begin(), rec->end());
        send_frame(kEvent, 0, data);
    } else if (c == "status") {
        send_frame(kWifiStatus, 0, {});
    } else if (c == "netcfg") {
        send_frame(kNetCfg, 0, {});
    } else if (c == "identity") {
        send_identity();
    } else {
        print_("unknown command " + c + " (help lists them)");
    }
    return true;
}

}  // namespace jyb_mcu
