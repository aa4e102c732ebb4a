// Functions whose modules are not built yet. Each answers "unsupported request"
// (error 38) and does nothing else; the change that builds a module deletes its
// entries here.
#include "connection/smart_config.h"
#include "core/error.h"

using jyb::fail;

extern "C" {

int Connection_SmartConfig_Loop(void) { return fail(JYB_ENOSYS); }
void Connection_SC_SetState(uint8_t) { fail(JYB_ENOSYS); }
void kelvarn_sc_deinit(void) { fail(JYB_ENOSYS); }

}  // extern "C"
