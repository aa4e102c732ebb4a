// jyb-provision: the phone app's side of provisioning on the host.
//
//   jyb-provision softap --ssid S [--password-file F] [--key-file F] [--port 7681] ...
//   jyb-provision smartconfig --ssid S [--password-file F] [--key-file F] --mode multicast|broadcast
//                             [--qos] [--protected] [--rounds N] (--udp PORT | --pcap FILE) ...
//
// Every subcommand adds itself in commands.h; main only parses and runs the one chosen.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "peer_crypto.h"

#ifndef JYB_PROVISIONING_KEY
#error "JYB_PROVISIONING_KEY comes from the build settings"
#endif

namespace jyb_provision {

std::optional<std::string> read_secret_file(const std::string &path, std::string *why) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        *why = "cannot read " + path;
        return std::nullopt;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *why = path + " may be read by others; make it private (chmod 600)";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read " + path;
        return std::nullopt;
    }
    std::ostringstream s;
    s << in.rdbuf();
    std::string v = s.str();
    std::string raw = s.str();
    jyb_peer::wipe(raw);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

std::optional<std::string> provisioning_key(const std::string &key_file, std::string *why) {
    std::string key;
    if (key_file.empty()) {
        key = JYB_PROVISIONING_KEY;  // the same build setting the firmware is built with
    } else {
        auto k = read_secret_file(key_file, why);
        if (!k) return std::nullopt;
        key = std::move(*k);
    }
    if (key.size() != 16) {
        jyb_peer::wipe(key);
        *why = "the provisioning key must have 16 characters";
        return std::nullopt;
    }
    return key;
}

}  // namespace jyb_provision

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CLI::App app{"jyb-provision: gives a module its router credentials, as the phone app does"};
    app.require_subcommand(1);
    std::vector<jyb_provision::Command> commands;
    jyb_provision::add_softap(app, commands);
    jyb_provision::add_smartconfig(app, commands);
    CLI11_PARSE(app, argc, argv);
    for (const auto &c : commands)
        if (c.sub != nullptr && c.sub->parsed()) return c.run();
    return 2;
}
