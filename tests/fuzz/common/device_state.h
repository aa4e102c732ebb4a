// The state a device is in when the cloud and the MCU talk to it: identity,
// session (token, session key, clock), a five-attribute profile in RAM and the
// three data-stream queues. Set up once per process; after each input the
// queues are drained and the session put back, so that the next input starts
// from the same state and the heap is where it was.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace jyb_fuzz {

inline constexpr char kDevId[] = "0101020304050607080901020304050607";  // 34
inline constexpr char kPin[] = "PINkeyPINkey0123IVivIVivIVivIViv";    // 32
inline constexpr char kSessionKey[] = "sessKEYsessKEY42";
inline constexpr char kToken[] = "tok-7f3a9c51e2d84b60";
inline constexpr uint32_t kClock = 1700000000;

// Once: flash image, profile (power bool, temp value(2), mode enum(1),
// label string(8), blob raw(4)), queues, session.
void device_init();
// Before each input: the database as after a boot with this identity, the
// given Wi-Fi status and self-processing mode.
void device_begin(uint8_t wifi_status, uint8_t self_process);
// After each input: checks that every record waiting for the MCU is one
// well-formed device frame and every record for the cloud one whole cloud
// frame (aborting otherwise), drains the queues, drops a held cloud frame,
// restores the session's token and key (an input may have replaced them).
void device_end();

// Aborts unless the bytes are whole device frames back to back: 5A, length,
// result, code, data, a right CRC-16/X-25.
void check_device_frames(const uint8_t *p, size_t n);

}  // namespace jyb_fuzz
