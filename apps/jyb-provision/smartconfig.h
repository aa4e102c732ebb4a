// `jyb-provision smartconfig`: the phone app's SmartConfig, as frames on the
// host's simulated air (UDP feed of jyb-module --air-frames) or in a pcap file.
#pragma once

#include <CLI/CLI.hpp>

namespace jyb_provision {

// Adds the subcommand to `app`; when it runs, its exit status goes to *status.
CLI::App *add_smartconfig_command(CLI::App &app, int *status);

}  // namespace jyb_provision
