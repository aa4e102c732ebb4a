// jyb-simdev: one simulated device for a cloud on loopback. It logs in and
// links, sends the start reports and the reports given on the command line,
// keeps heartbeats going, answers every server request with result 0 and prints
// each one, decrypted, as one JSON line on stdout.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim_device.h"

namespace {

// Takes the first line only and trims carriage returns and spaces at its end, so a file saved with
// CRLF works. An empty file still gives true with an empty PIN, which the length check in main
// then refuses.
bool read_pin(const std::string &path, std::string *pin) {
    std::ifstream f(path);
    if (!f) return false;
    std::getline(f, *pin);
    while (!pin->empty() && (pin->back() == '\r' || pin->back() == '\n' || pin->back() == ' ')) pin->pop_back();
    return true;
}

int die(const std::string &msg) {
    std::fprintf(stderr, "jyb-simdev: %s\n", msg.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Simulated device for jyb-cloud: logs in, reports, prints server requests as JSON lines"};
    std::string login = "127.0.0.1:0", id, pin_file, kxup = "KXUP000000000001", fw = "1.0.0";
    std::vector<std::string> reports;
    std::vector<std::string> modules;
    bool udp = false, no_answer = false;
    double run_for = 0;
    int count = 0, result = 0;
    app.add_option("--login", login, "login server HOST:PORT (loopback)")->required();
    app.add_option("--device-id", id, "device id")->required();
    app.add_option("--pin-file", pin_file, "file holding the 32-character PIN")->required();
    app.add_option("--kxup", kxup, "device identity code");
    app.add_option("--fw-version", fw, "firmware version sent in the link request and 4010");
    app.add_option("--module", modules, "NAME=VERSION of a registered module for the 4010 report (repeatable)");
    app.add_flag("--udp", udp, "log in and link over UDP");
    app.add_option("--report", reports, "CODE:JSON-MEMBERS, e.g. '2006:{\"statusSerials\":[]}' (repeatable)");
    app.add_option("--for", run_for, "seconds to keep running (0: until --count requests or stdin closes)");
    app.add_option("--count", count, "exit after this many server requests");
    app.add_option("--result", result, "result number of the answers to server requests");
    app.add_flag("--no-answer", no_answer, "print server requests without answering them");
    CLI11_PARSE(app, argc, argv);

    jyb_peer::SimDeviceConfig cfg;
    const auto colon = login.rfind(':');
    if (colon == std::string::npos) return die("--login needs HOST:PORT");
    cfg.login_host = login.substr(0, colon);
    try {
        // stoi throws on text without a leading number or beyond the range of int, and the catch
        // turns that into the same usage message as a missing colon.
        const int p = std::stoi(login.substr(colon + 1));
        if (p <= 0 || p > 65535) return die("--login port out of range");
        cfg.login_port = static_cast<uint16_t>(p);
    } catch (...) {
        return die("--login needs HOST:PORT");
    }
    cfg.device_id = id;
    if (!read_pin(pin_file, &cfg.pin)) return die("cannot read " + pin_file);
    if (cfg.pin.size() != 32) return die("the PIN must be 32 characters");
    cfg.kxup = kxup;
    cfg.udp = udp;
    cfg.fw_version = fw;

    jyb_peer::SimDevice dev(cfg);
    if (!dev.connect()) return die(dev.error());
    std::fprintf(stderr, "jyb-simdev: %s online (heartbeat %d s)\n", id.c_str(), dev.heartbeat_period());

    // The list always opens with 8710BN at the --fw-version value; each --module adds one entry
    // after it, so a single --module A=1.2 gives two.
    jyb_peer::ojson mods = jyb_peer::ojson::array();
    mods.push_back({{"name", "8710BN"}, {"version", fw}});
    for (const auto &m : modules) {
        const auto eq = m.find('=');
        if (eq == std::string::npos) return die("--module needs NAME=VERSION");
        mods.push_back({{"name", m.substr(0, eq)}, {"version", m.substr(eq + 1)}});
    }
    // The heartbeat code goes out once before the 4010 report; the loop below repeats it on a
    // timer.
    if (!dev.request(1000)) return die(dev.error());
    if (!dev.request(4010, {{"model", "1"}, {"modules", mods}})) return die(dev.error());
    for (const auto &r : reports) {
        // The first colon is the separator because the JSON has colons of its own:
        // 2006:{"statusSerials":[]} gives code 2006 and the object after it. Reports go out one at
        // a time, so those before a malformed one have already been sent.
        const auto c = r.find(':');
        if (c == std::string::npos) return die("--report needs CODE:JSON");
        int code = 0;
        try {
            code = std::stoi(r.substr(0, c));
        } catch (...) {
            return die("--report needs CODE:JSON");
        }
        auto members = jyb_peer::ojson::parse(r.substr(c + 1), nullptr, false);
        if (members.is_discarded() || !members.is_object()) return die("--report members are not a JSON object");
        auto a = dev.request(code, members);
        if (!a) return die(dev.error());
        // endl flushes each line, so a program reading stdout through a pipe sees it at once.
        std::cout << jyb_peer::ojson{{"answer", a->code}, {"data", a->data}}.dump() << std::endl;
    }

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // A period of 0 or less would make a heartbeat due on every pass, hence the 30 s in its place.
    auto next_beat = Clock::now() + std::chrono::seconds(dev.heartbeat_period() > 0 ? dev.heartbeat_period() : 30);
    int seen = 0;
    for (;;) {
        // With both --count and --for given, whichever is reached first ends the loop.
        if (count > 0 && seen >= count) break;
        if (run_for > 0 && Clock::now() - start >= std::chrono::duration<double>(run_for)) break;
        if (run_for <= 0 && count <= 0) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            // The zero timeout only looks and does not wait. Input is read and thrown away; read
            // returning 0 at end of file is what stops the program.
            if (::poll(&p, 1, 0) > 0) {
                char b[256];
                if (::read(STDIN_FILENO, b, sizeof b) <= 0) break;
            }
        }
        if (Clock::now() >= next_beat) {
            if (!dev.request(1000)) return die(dev.error());
            next_beat = Clock::now() + std::chrono::seconds(dev.heartbeat_period() > 0 ? dev.heartbeat_period() : 30);
        }
        // The bounded wait brings the loop back to its stop and heartbeat checks when the server
        // is silent. That case is told from a real failure by the error text alone, so the string
        // below must stay the same as the one SimDevice sets.
        auto r = dev.receive(200);
        if (!r) {
            if (dev.error() == "no frame from the server in time") continue;
            return die(dev.error());
        }
        // Every frame received here is printed, but only server requests are counted and answered.
        // One counts even under --no-answer, so --count works there too.
        std::cout << jyb_peer::ojson{{"code", r->code}, {"data", r->data}}.dump() << std::endl;
        if (jyb_peer::is_server_request(r->code)) {
            ++seen;
            if (!no_answer && !dev.answer(*r, result)) return die(dev.error());
        }
    }
    dev.close();
    return 0;
}
