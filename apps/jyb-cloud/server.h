// jyb-cloud's device side: the login server and the link server, each on TCP
// and UDP on one port, the sessions, the checks of every frame, the answers to
// device requests and the eight server requests. All protocol state lives on
// one Asio thread; the public calls are safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "profile.h"
#include "store.h"

namespace jyb_cloud {

struct ServerOptions {
    std::string login_host = "127.0.0.1";
    uint16_t login_port = 0;  // 0: any free port
    std::string link_host = "127.0.0.1";
    uint16_t link_port = 0;
    int heartbeat_s = 60;        // "heartBeat" given to devices (the module takes 31 and more)
    int auth_interval_ms = 0;    // "authInterval" given to devices (0: the module's own back-off)
    int grace_s = 10;            // a connection silent for heartbeat + grace is closed
    std::string default_profile; // profile document for devices without one of their own
    std::string files_dir;       // upgrade files
    std::string files_base_url;  // "http://127.0.0.1:PORT/files/"
    bool verbose = false;
    // Test hooks of the upgrade call ("md5", "cut_after", "cuts"); off unless
    // `serve --upgrade-faults` is given.
    bool upgrade_faults = false;
};

// Milliseconds of wall time (Unix epoch); tests give their own.
using ClockFn = std::function<int64_t()>;
// One line per event.
using LogFn = std::function<void(const std::string &)>;
// Events for the console: type ("frame", "device", "upgrade") and its object.
using EventFn = std::function<void(const std::string &, const nlohmann::json &)>;

// Outcome of an API call: status 2xx, or 400/404/409 with a message.
struct CallResult {
    int status = 202;
    nlohmann::json body;
    static CallResult error(int st, const std::string &msg) { return {st, nlohmann::json{{"error", msg}}}; }
};

class Server {
public:
    Server(Store &store, ServerOptions opt, ClockFn clock, LogFn log);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool start(std::string *err);
    void stop();
    uint16_t login_port() const { return login_port_; }
    uint16_t link_port() const { return link_port_; }
    void set_event_handler(EventFn fn);
    // Where the upgrade notices point ("http://127.0.0.1:PORT/files/"); before start().
    void set_files_base_url(std::string url);

    // Closes connections silent for longer than their limit (also done every second).
    void check_timeouts();
    // Number of open connections (tests).
    std::size_t connections();
    bool online(const std::string &device);
    // Closes every connection of the device as a broken network would: the
    // device goes offline and finds out by its own means. Returns how many.
    std::size_t disconnect(const std::string &device);

    // The device object of the API (with its data points when asked).
    std::optional<nlohmann::json> device_json(const std::string &id, bool with_datapoints);
    nlohmann::json devices_json();
    nlohmann::json requests_json(const std::string &id);

    // Server requests; members are the inner object's members after "time".
    CallResult send_request(const std::string &device, int code, const nlohmann::ordered_json &members);
    CallResult command(const std::string &device, const nlohmann::json &body);    // 2005
    CallResult resource(const std::string &device, const nlohmann::json &body);   // 2031
    CallResult log_switch(const std::string &device, const nlohmann::json &body); // 4009
    CallResult upgrade(const std::string &device, const nlohmann::json &body);    // 4003 / 4013

    // The file server reports bytes sent of a download (progress).
    void download_progress(int64_t download, int64_t sent, int64_t size);
    // With the upgrade fault hooks: how many bytes of the file this request of
    // the download may carry before its connection is closed (one of its
    // remaining cut requests is used up); none for a whole file.
    std::optional<int64_t> take_download_cut(int64_t download);
    // The profile a device's commands are built from.
    std::optional<Profile> profile_of(const std::string &device, std::string *why);
    // That profile's document when it names its version ("version", 1 to 3
    // characters, not starting with "0"): what a module without it is offered.
    struct OwnProfile {
        std::string doc, version;
    };
    std::optional<OwnProfile> own_profile(const std::string &device);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t login_port_ = 0, link_port_ = 0;
};

// A short description of a frame's code for history and events.
const char *frame_summary(int code);

// "127.0.0.1:PORT" (or localhost:PORT) into host and port; refuses any
// address outside 127.0.0.0/8.
bool parse_loopback(const std::string &text, std::string *host, uint16_t *port, std::string *err);

}  // namespace jyb_cloud
