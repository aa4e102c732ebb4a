// The state a device is in when the cloud and the MCU talk to it: identity,
// session (token, session key, clock), a five-attribute profile in RAM and the
// three data-stream queues. Set up once per process; after each input the
// queues are drained and the session put back, so that the next input starts
// from the same state and the heap is where it was.
#pragma once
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
// After each input: drains the queues, drops a held cloud frame, restores the
// session's token and key (an input may have replaced them).
void device_end();

}  // namespace jyb_fuzz
