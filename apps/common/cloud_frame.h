// The cloud link's frames as the peers build and read them: "QMZ", one JSON
// object, "\r\n", with the inner object AES-128-CBC encrypted and Base64 encoded
// in "data". Written for the peers alone (never the firmware library's code).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jyb_peer {

using ojson = nlohmann::ordered_json;

// Largest frame either side writes or keeps while it is incomplete: the
// module's reassembly buffer.
inline constexpr std::size_t kMaxFrame = 4096;

// The eight requests the server sends; their answers are one lower.
bool is_server_request(int code);

// The encrypted data member: Base64 of AES-128-CBC (PKCS#7). nullopt when the
// key or IV is not 16 bytes, or (open) when the text is not Base64 or does not
// decrypt.
std::optional<std::string> seal(std::string_view plain, std::string_view key, std::string_view iv);
std::optional<std::string> unseal(std::string_view b64, std::string_view key, std::string_view iv);

// Key and IV of the login exchange: the first and second half of the 32-character PIN.
inline std::string_view pin_key(std::string_view pin) { return pin.substr(0, 16); }
inline std::string_view pin_iv(std::string_view pin) { return pin.size() >= 32 ? pin.substr(16, 16) : std::string_view(); }

// QMZ{"code":C,"<id_key>":"<id>","data":"<b64>"}\r\n (device side; id_key is
// "token", or "deviceId" for the login request) and QMZ{"code":C,"data":"<b64>"}\r\n
// (server side).
std::string device_frame(int code, std::string_view id_key, std::string_view id, std::string_view b64);
std::string server_frame(int code, std::string_view b64);

// The outer object of one frame (bytes from "QMZ" to "}\r\n" inclusive).
struct Outer {
    int code = 0;
    std::optional<std::string> token;
    std::optional<std::string> device_id;
    std::string data;
};
// nullopt with the reason when the bytes are not such a frame.
std::optional<Outer> parse_outer(std::string_view frame, std::string *why);

// A text the module can read back as it is: no quote, backslash or control
// character (the module's scanner does not unescape), at most max bytes.
bool plain_text(std::string_view s, std::size_t max = 255);

// Cuts a byte stream into frames. Bytes before "QMZ" are garbage; more than
// kMaxFrame bytes without the end "}\r\n" is too long.
class FrameReader {
public:
    enum class Status { Frame, NeedMore, Garbage, TooLong };
    void feed(std::string_view bytes) { buf_.append(bytes); }
    // The next whole frame into *frame, or why there is none.
    Status next(std::string *frame);
    std::size_t buffered() const { return buf_.size(); }
    void clear() { buf_.clear(); }

private:
    std::string buf_;
};

}  // namespace jyb_peer
