// Host console controls: capture what the firmware prints (tests), or mirror it.
#pragma once
#include <string>

namespace jyb_host {

// While capturing, every console byte is appended to the capture buffer
// instead of going to stdout, one byte at a time with a thread yield between
// bytes, so that unserialised prints from several tasks really interleave.
void console_capture_begin();
std::string console_capture_end();
std::string console_capture_peek();

}  // namespace jyb_host
