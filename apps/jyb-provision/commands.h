// The subcommands of jyb-provision. Each one adds itself to the program with
// an add_* function and leaves behind what runs it when it was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jyb_provision {

struct Command {
    CLI::App *sub = nullptr;
    std::function<int()> run;  // exit status
};

// Soft-AP provisioning: the request to the module's configuration server.
void add_softap(CLI::App &app, std::vector<Command> &commands);
// SmartConfig: the credentials as 802.11 frames on the host air (UDP) or in a pcap file.
void add_smartconfig(CLI::App &app, std::vector<Command> &commands);

// Shared by the subcommands: a secret from a file (trailing line end removed),
// or nullopt with the reason in `why`. A file others may read is refused.
std::optional<std::string> read_secret_file(const std::string &path, std::string *why);

// The provisioning key: from --key-file when given, else the build's setting.
std::optional<std::string> provisioning_key(const std::string &key_file, std::string *why);

}  // namespace jyb_provision
