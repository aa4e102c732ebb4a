/*
 * Acts out a chip reset with a host process: boot settles which image runs, install_restart keeps
 * the program and arguments, and restart, called as the reset handler, reads the OTA state to
 * choose between exiting and executing that program again.
 */
#include "host_restart.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/board_ctl.h"
#include "host/ota_ctl.h"

namespace jyb_module {

namespace {

const char *g_exe = nullptr;
char **g_argv = nullptr;

void restart() {
    const jyb_ota_state_t ota = jyb_host_ota_state();
    // Neither _exit nor a successful execv writes out stdio buffers, so pending output would be
    // lost.
    std::fflush(nullptr);
    if (ota.selected_len > 0) {
        std::fprintf(stderr, "[host board] chip reset into the new firmware image (%u bytes): exit status %d\n",
                     static_cast<unsigned>(ota.selected_len), kExitNewImage);
        _exit(kExitNewImage);
    }
    std::fprintf(stderr, "[host board] chip reset: starting the firmware again\n");
    std::fflush(nullptr);
    execv(g_exe, g_argv);
    // Reached only when execv fails.
    std::perror("[host board] restart failed");
    _exit(1);
}

}  // namespace

BootInfo boot(const char *flash_path) {
    BootInfo info;
    if (flash_path != nullptr) info.ok = jyb_host_ota_use_file((std::string(flash_path) + ".boot").c_str()) == 0;
    info.new_image = jyb_host_ota_boot() == 1;
    info.running_len = jyb_host_ota_state().running_len;
    return info;
}

void install_restart(const char *exe, char **argv) {
    g_exe = exe;
    g_argv = argv;
    jyb_host_set_reset_handler(restart);
}

}  // namespace jyb_module
