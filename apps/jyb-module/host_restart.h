// The chip's restart and boot loader, as jyb-module plays them on the host.
#pragma once
#include <stdint.h>

namespace jyb_module {

// Exit status of a restart into a newly selected firmware image. The program
// that started jyb-module starts it again; the new start takes the image.
constexpr int kExitNewImage = 75;

// At start: the boot loader's state lives in "<flash>.boot" beside the flash
// image (in memory only without a flash file); a selected image becomes the
// running firmware. False when the boot file cannot be read.
struct BootInfo {
    bool new_image = false;    // this start took a newly selected image
    uint32_t running_len = 0;  // the firmware is an image an upgrade installed (its length); 0: the built one
    bool ok = true;
};
BootInfo boot(const char *flash_path);

// The firmware's restart: with an image selected, the process ends with
// kExitNewImage; any other restart executes `exe` again with `argv` (both
// must stay valid).
void install_restart(const char *exe, char **argv);

}  // namespace jyb_module
