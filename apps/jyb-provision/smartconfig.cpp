// `jyb-provision smartconfig`: encodes the router's credentials and sends them as
// raw 802.11 frames from a phone station to the router of the air scenario.
#include "commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "pcap_writer.h"
#include "peer_crypto.h"
#include "smartconfig_encode.h"

namespace jyb_provision {
namespace {

// Filled by the command line parser and read by run(). An empty string means that the option was
// not given, and udp 0 means no UDP output, since the parser accepts ports from 1 up.
struct Options {
    std::string ssid, password_file, key_file, mode = "multicast", air, bssid, phone = "02:50:48:4f:4e:45", pcap;
    bool qos = false, protect = false, verbose = false;
    unsigned rounds = 20, interval_us = 2000, first_seq = 0;
    uint16_t udp = 0;
};

// The trailing %c catches text after the sixth byte: a clean address converts 6 items, one with an
// extra character 7, and is refused. Single-digit bytes pass too, as %2x is only a maximum width.
// *mac is written only on success.
bool parse_mac(const std::string &text, Mac *mac) {
    unsigned v[6];
    char tail;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// The BSSID of the scenario's access point named `ssid` ("ap SSID BSSID ...").
std::optional<Mac> scenario_bssid(const std::string &path, const std::string &ssid) {
    // A file that cannot be opened yields no lines, so it ends in the same nullopt as a scenario
    // without the network.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, bssid;
        // Lines with fewer than three words are skipped, and words after the BSSID are ignored.
        // The name is one whitespace-delimited word, so an SSID with a space never matches.
        if (!(words >> kind >> name >> bssid) || kind != "ap" || name != ssid) continue;
        Mac mac;
        // An entry with a malformed BSSID does not end the search; a later line with the same name
        // can still match.
        if (parse_mac(bssid, &mac)) return mac;
    }
    return std::nullopt;
}

// Returns the exit status 1, so callers can report and leave in one statement.
int fail(const std::string &text) {
    std::fprintf(stderr, "jyb-provision smartconfig: %s\n", text.c_str());
    return 1;
}

// A failed send does not stop the loop: the remaining frames still go out, and the shortfall shows
// in the printed count and in the exit status.
int send_udp(const std::vector<Bytes> &frames, uint16_t port, unsigned interval_us) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return fail("cannot open a UDP socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // the host air's feed; loopback only
    size_t sent = 0;
    for (const Bytes &f : frames) {
        if (sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
            static_cast<ssize_t>(f.size()))
            ++sent;
        // Paces the feed in real time. The sleep lasts at least interval_us and the send adds to
        // it, so the true spacing is somewhat longer than asked.
        std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
    }
    close(fd);
    std::printf("sent %zu of %zu frames to 127.0.0.1:%u\n", sent, frames.size(), port);
    return sent == frames.size() ? 0 : fail("some frames could not be sent");
}

// Nothing is sent or waited for here: the stamps are computed. At 2000 us, frame 0 gets 0 and
// frame 500 gets 1,000,000, which the writer stores as 1 s and 0 us.
int write_pcap(const std::vector<Bytes> &frames, const std::string &path, unsigned interval_us) {
    PcapWriter w;
    if (!w.open(path)) return fail("cannot create " + path);
    uint64_t at = 0;
    for (const Bytes &f : frames) {
        // The result can be ignored because the writer remembers a failure and close() below
        // reports it.
        w.write(at, f);
        at += interval_us;
    }
    if (!w.close()) return fail("cannot write " + path);
    std::printf("wrote %zu frames to %s\n", frames.size(), path.c_str());
    return 0;
}

// Gathers the secrets and addresses into a plan, has sc_frames encode all of it, then hands the
// finished frames to one output. Nothing is sent or created until every input has been accepted.
int run(const Options &o) {
    ScPlan plan;
    plan.ssid = o.ssid;
    plan.multicast = o.mode == "multicast";
    plan.rounds = o.rounds;
    plan.first_seq = static_cast<uint16_t>(o.first_seq);
    plan.shape.qos = o.qos;
    plan.shape.protect = o.protect;
    std::string why;
    // Without a password file the password stays empty, which is encoded like any other text and
    // stands for an open network.
    if (!o.password_file.empty()) {
        auto p = read_secret_file(o.password_file, &why);
        if (!p) return fail(why);
        plan.password = std::move(*p);
    }
    auto key = provisioning_key(o.key_file, &why);
    if (!key) return fail(why);
    plan.key = std::move(*key);
    if (!parse_mac(o.phone, &plan.shape.phone)) return fail("--phone needs a MAC address xx:xx:xx:xx:xx:xx");
    // An explicit --bssid wins over the scenario file, which wins over the fixed fallback address.
    // With --bssid given, the scenario file is not even opened.
    if (!o.bssid.empty()) {
        if (!parse_mac(o.bssid, &plan.shape.bssid)) return fail("--bssid needs a MAC address xx:xx:xx:xx:xx:xx");
    } else if (!o.air.empty()) {
        auto b = scenario_bssid(o.air, o.ssid);
        if (!b) return fail("no access point named " + o.ssid + " in " + o.air);
        plan.shape.bssid = *b;
    } else {
        plan.shape.bssid = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    }
    auto frames = sc_frames(plan, &why);
    // Both secrets are wiped before the result is checked, so they are cleared whether encoding
    // worked or not. The output step needs only the frames.
    jyb_peer::wipe(plan.password);
    jyb_peer::wipe(plan.key);
    if (!frames) return fail(why);
    if (o.verbose)
        std::printf("%s, %zu frames in %u rounds, %s%s\n", o.mode.c_str(), frames->size(), o.rounds,
                    o.qos ? "QoS" : "plain", o.protect ? ", protected" : "");
    return o.udp != 0 ? send_udp(*frames, o.udp, o.interval_us) : write_pcap(*frames, o.pcap, o.interval_us);
}

}  // namespace

void add_smartconfig(CLI::App &app, std::vector<Command> &commands) {
    // The parser keeps references to these fields and fills them after this function has returned.
    // The shared pointer captured by the lambda below keeps them alive until the command has run.
    auto o = std::make_shared<Options>();
    CLI::App *sc = app.add_subcommand("smartconfig",
                                      "send the router's credentials by SmartConfig as 802.11 frames from a phone "
                                      "to the router (the password is never printed)");
    sc->add_option("--ssid", o->ssid, "router network name (1 to 32 characters)")->required();
    sc->add_option("--password-file", o->password_file,
                   "private file holding the router password (none: an open network)");
    sc->add_option("--key-file", o->key_file, "private file holding the 16-character provisioning key "
                                              "(default: the build setting)");
    sc->add_option("--mode", o->mode, "encoding: multicast (destination addresses) or broadcast (frame lengths)")
        ->check(CLI::IsMember({"multicast", "broadcast"}))
        ->required();
    sc->add_flag("--qos", o->qos, "QoS data frames (2 bytes longer)");
    sc->add_flag("--protected", o->protect, "protected frames (CCMP, 16 bytes longer)");
    sc->add_option("--rounds", o->rounds, "how many times the whole encoding is sent")
        ->check(CLI::Range(1u, 100000u))
        ->capture_default_str();
    sc->add_option("--interval-us", o->interval_us, "spacing of the frames in microseconds")
        ->check(CLI::Range(0u, 10000000u))
        ->capture_default_str();
    sc->add_option("--air", o->air, "air scenario file: the frames go to the BSSID of the access point named --ssid");
    sc->add_option("--bssid", o->bssid, "router BSSID (overrides --air)");
    sc->add_option("--phone", o->phone, "the phone's MAC address")->capture_default_str();
    sc->add_option("--first-seq", o->first_seq, "802.11 sequence number of the first frame (0-4095)")
        ->check(CLI::Range(0u, 4095u));
    sc->add_flag("--verbose", o->verbose, "describe what is sent");
    auto *udp = sc->add_option("--udp", o->udp, "send each frame as one UDP datagram to 127.0.0.1:PORT "
                                                "(jyb-module --air-frames udp:PORT)")
                    ->check(CLI::Range(1, 65535));
    auto *pcap = sc->add_option("--pcap", o->pcap, "write the frames to a pcap file (link type 105)");
    // Giving both outputs is a parse error. Giving neither is caught only in the lambda below,
    // when the command runs.
    udp->excludes(pcap);
    commands.push_back({sc, [o, udp, pcap] {
                            if (udp->count() == 0 && pcap->count() == 0)
                                return fail("one of --udp PORT or --pcap FILE is needed");
                            return run(*o);
                        }});
}

}  // namespace jyb_provision
