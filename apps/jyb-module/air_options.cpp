/*
 * Checks two command line options and hands their values to the host simulation. Both entry points
 * validate the whole argument before they call into the host layer, and each reports its reason on
 * stderr and returns false. For a scenario, every line is checked in a first pass and only then is
 * the path passed to the radio. For NTP, the address and the port are compared with the firmware's
 * build settings, and an alias is set only for the part that differs.
 */
#include "air_options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "jyb/settings.h"
#include "host/net_ctl.h"
#include "host/wifi_ctl.h"

namespace {

// Seventeen characters are six pairs of hex digits and five colons, the colons at indexes 2, 5, 8,
// 11 and 14, where i % 3 is 2. The cast is needed because isxdigit is undefined for a negative
// char.
bool is_mac(const std::string &s) {
    if (s.size() != 17) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i % 3 == 2 ? s[i] != ':' : std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    }
    return true;
}

// The whole string must be a decimal number: "12x" stops at the x and an empty string moves end
// nowhere, so both fail. errno is cleared first because strtol sets it on overflow but does not
// reset it on success.
bool is_int(const std::string &s, long lo, long hi) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    return errno == 0 && end != s.c_str() && *end == '\0' && v >= lo && v <= hi;
}

// What is wrong with one line, or empty when it is a good access point (or blank/comment).
std::string check_line(const std::string &line) {
    std::istringstream in(line);
    // A good line has seven words; the eighth slot exists to notice extra ones. An SSID with a
    // space, or a remark after the RSSI, therefore makes n 8 and the line is refused.
    std::string w[8];
    int n = 0;
    while (n < 8 && in >> w[n]) ++n;
    if (n == 0 || w[0][0] == '#') return {};
    if (w[0] != "ap") return "unknown entry \"" + w[0] + "\" (expected ap)";
    if (n != 7) return "expected: ap SSID BSSID SECURITY PASSWORD|- CHANNEL RSSI";
    if (w[1].size() > 32) return "SSID longer than 32 bytes";
    if (!is_mac(w[2])) return "BSSID must be xx:xx:xx:xx:xx:xx";
    if (!is_int(w[3], 0, 255)) return "SECURITY must be a number 0 to 255";
    if (w[4] != "-" && w[4].size() > 64) return "PASSWORD longer than 64 characters";
    if (!is_int(w[5], 1, 14)) return "CHANNEL must be 1 to 14";
    if (!is_int(w[6], -127, 0)) return "RSSI must be -127 to 0 (dBm)";
    return {};
}

}  // namespace

bool load_air(const char *path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "jyb-module: cannot read the air %s: %s\n", path, std::strerror(errno));
        return false;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string why = check_line(line);
        if (!why.empty()) {
            // The line itself is not shown: it may hold a password.
            std::fprintf(stderr, "jyb-module: %s line %d: %s\n", path, number, why.c_str());
            return false;
        }
    }
    // The loader gets the path, not the checked lines, so this call has to follow the full pass
    // above.
    const int added = jyb_host_wifi_load_scenario(path);
    if (added < 0) {
        std::fprintf(stderr, "jyb-module: %s: an access point the radio refuses\n", path);
        return false;
    }
    std::printf("jyb-module: %d access point%s on the air from %s\n", added, added == 1 ? "" : "s", path);
    return true;
}

bool use_ntp_server(const char *host_port) {
    const char *colon = std::strrchr(host_port, ':');
    std::string host = colon ? std::string(host_port, static_cast<size_t>(colon - host_port)) : std::string();
    if (host == "localhost") host = "127.0.0.1";
    in_addr a{};
    // The null test comes first so that colon + 1 is not evaluated without a colon.
    if (colon == nullptr || !is_int(colon + 1, 1, 65535) || inet_pton(AF_INET, host.c_str(), &a) != 1) {
        std::fprintf(stderr, "jyb-module: --ntp needs HOST:PORT\n");
        return false;
    }
    if ((ntohl(a.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "jyb-module: --ntp: %s is not a loopback address\n", host.c_str());
        return false;
    }
    // The firmware asks the address of its build setting: when that is not
    // the host given, it is mapped there. A loopback setting cannot be mapped
    // to another loopback address without taking every other peer with it.
    if (host != JYB_NTP_SERVER_ADDR) {
        in_addr built{};
        if (inet_pton(AF_INET, JYB_NTP_SERVER_ADDR, &built) == 1 && (ntohl(built.s_addr) >> 24) == 127) {
            std::fprintf(stderr, "jyb-module: --ntp: this firmware asks its NTP server at %s; give that address\n",
                         JYB_NTP_SERVER_ADDR);
            return false;
        }
        if (jyb_host_net_set_alias(JYB_NTP_SERVER_ADDR, host.c_str()) != 0) {
            std::fprintf(stderr, "jyb-module: --ntp: cannot map %s to %s\n", JYB_NTP_SERVER_ADDR, host.c_str());
            return false;
        }
    }
    // atoi needs no error check here, since is_int has already held this text to 1 to 65535.
    const uint16_t port = static_cast<uint16_t>(std::atoi(colon + 1));
    if (port != JYB_NTP_SERVER_PORT && jyb_host_net_set_port_alias(JYB_NTP_SERVER_PORT, port) != 0) {
        std::fprintf(stderr, "jyb-module: --ntp: cannot map port %d to %u\n", JYB_NTP_SERVER_PORT, port);
        return false;
    }
    return true;
}
