// jyb-provision: the phone app's side of provisioning.
#include <CLI/CLI.hpp>

#include "smartconfig.h"

int main(int argc, char **argv) {
    CLI::App app{"jyb-provision: hands a router's credentials to a module being provisioned"};
    app.require_subcommand(1);
    int status = 0;
    jyb_provision::add_smartconfig_command(app, &status);
    CLI11_PARSE(app, argc, argv);
    return status;
}
