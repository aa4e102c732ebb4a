/*
 * Builds, checks and cuts the text frames of the cloud link. On the way out, seal() encrypts the
 * inner object and turns it into Base64, and device_frame() or server_frame() wraps the result. On
 * the way in, FrameReader gathers bytes until a whole frame can be cut off, parse_outer() checks
 * the outer object, and unseal() recovers the inner text. Apart from FrameReader's buffer, nothing
 * is kept between calls.
 */
#include "cloud_frame.h"

#include "peer_crypto.h"

namespace jyb_peer {

bool is_server_request(int code) {
    switch (code) {
        case 2003: case 2005: case 2015: case 2025: case 2031: case 4003: case 4009: case 4013:
            return true;
        default:
            return false;
    }
}

std::optional<std::string> seal(std::string_view plain, std::string_view key, std::string_view iv) {
    auto c = aes128_cbc_encrypt(plain, key, iv);
    if (!c) return std::nullopt;
    return base64_encode(*c);
}

std::optional<std::string> unseal(std::string_view b64, std::string_view key, std::string_view iv) {
    auto bin = base64_decode(b64);
    if (!bin) return std::nullopt;
    return aes128_cbc_decrypt(*bin, key, iv);
}

// Nothing is escaped here, so id must already be free of quotes and backslashes; Base64 text
// contains neither.
std::string device_frame(int code, std::string_view id_key, std::string_view id, std::string_view b64) {
    std::string f = "QMZ{\"code\":" + std::to_string(code) + ",\"";
    f.append(id_key);
    f += "\":\"";
    f.append(id);
    f += "\",\"data\":\"";
    f.append(b64);
    f += "\"}\r\n";
    return f;
}

std::string server_frame(int code, std::string_view b64) {
    std::string f = "QMZ{\"code\":" + std::to_string(code) + ",\"data\":\"";
    f.append(b64);
    f += "\"}\r\n";
    return f;
}

bool plain_text(std::string_view s, std::size_t max) {
    if (s.size() > max) return false;
    // The unsigned type matters: bytes of UTF-8 sequences are 0x80 or above and pass, whereas as
    // negative chars they would count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return false;
    return true;
}

std::optional<Outer> parse_outer(std::string_view frame, std::string *why) {
    auto fail = [&](const char *reason) -> std::optional<Outer> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (frame.size() < 8 || frame.substr(0, 3) != "QMZ" || frame.substr(frame.size() - 2) != "\r\n")
        return fail("not a frame");
    // Drops the 3-byte header and the 2-byte line end: a 20-byte frame leaves the 15 bytes at
    // positions 3 to 17.
    const auto body = frame.substr(3, frame.size() - 5);
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("frame is not JSON");
    Outer o;
    auto code = j.find("code");
    if (code == j.end() || !code->is_number_integer()) return fail("no code");
    const auto c = code->get<long long>();
    if (c < 0 || c > 65535) return fail("code out of range");
    o.code = static_cast<int>(c);
    auto data = j.find("data");
    if (data == j.end() || !data->is_string()) return fail("no data");
    o.data = data->get<std::string>();
    if (o.data.empty()) return fail("empty data");
    if (auto t = j.find("token"); t != j.end()) {
        if (!t->is_string()) return fail("token is not a text");
        o.token = t->get<std::string>();
    }
    if (auto d = j.find("deviceId"); d != j.end()) {
        if (!d->is_string()) return fail("deviceId is not a text");
        o.device_id = d->get<std::string>();
    }
    return o;
}

// Garbage and TooLong leave the buffer untouched, so the caller has to clear() it or the next call
// reports the same status again.
FrameReader::Status FrameReader::next(std::string *frame) {
    if (buf_.empty()) return Status::NeedMore;
    // The start must be the header, or the beginning of one.
    const std::size_t head = std::min<std::size_t>(buf_.size(), 3);
    if (buf_.compare(0, head, std::string_view("QMZ").substr(0, head)) != 0) return Status::Garbage;
    const auto end = buf_.find("}\r\n", 3);
    // Exactly 4096 bytes without an end still wait; one more byte gives TooLong, here or in the
    // length check below.
    if (end == std::string::npos) return buf_.size() > kMaxFrame ? Status::TooLong : Status::NeedMore;
    const std::size_t len = end + 3;
    if (len > kMaxFrame) return Status::TooLong;
    frame->assign(buf_, 0, len);
    buf_.erase(0, len);
    return Status::Frame;
}

}  // namespace jyb_peer
