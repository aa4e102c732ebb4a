// Functions whose modules are not built yet. Each answers "unsupported request"
// (error 38) and does nothing else; the change that builds a module deletes its
// entries here.
#include "core/error.h"
#include "service/mod_ota.h"

using jyb::fail;

extern "C" {

int OPP_MOD_OTA_Loop(void) { return fail(JYB_ENOSYS); }
int OPP_MOD_OTA_Get_modulesNum(void) { return fail(JYB_ENOSYS); }
const char *OPP_MOD_OTA_Get_nameByIndex(unsigned char) { fail(JYB_ENOSYS); return nullptr; }
const char *OPP_MOD_OTA_Get_versionByIndex(unsigned char) { fail(JYB_ENOSYS); return nullptr; }
const char *OPP_MOD_OTA_Get_versionByName(const char *) { fail(JYB_ENOSYS); return nullptr; }
int OPP_MOD_OTA_ModUpgrade(const char *, const char *, const char *, const char *) { return fail(JYB_ENOSYS); }

}  // extern "C"
