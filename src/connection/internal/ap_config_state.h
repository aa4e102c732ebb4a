// The soft-AP provisioning step's state, read-only, for tests and diagnostics.
#pragma once
#include <stdint.h>

namespace jyb {
// The step the soft-AP provisioning takes on its next pass (FSM_AP_* of
// connection/ap_config.h).
uint8_t ap_config_state();
}  // namespace jyb
