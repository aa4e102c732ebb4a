// Stand-ins (linked with --wrap) for the modules the cloud receiver hands its
// results to: the login machine, the service loop and the upgrade machines
// keep state, tasks and heap of their own across frames. Each reads every
// text it is given, so that a pointer past its buffer shows.
#include <stdint.h>

#include <cstring>

namespace {
volatile size_t g_sink;
void touch(const char *s) {
    if (s != nullptr) g_sink = g_sink + std::strlen(s);
}
}  // namespace

extern "C" {
int __wrap_Connection_SetAuthResult(int32_t, uint32_t, void *) { return 0; }
void __wrap_Connection_SetAuthInterval(uint16_t) {}
int __wrap_OPP_ServiceActive_SvrResult(int32_t, uint32_t, void *) { return 0; }
void __wrap_OPP_ServiceActive_SetHeartbeat(uint16_t) {}
int __wrap_OPP_OTA_MasterModule(const char *v, const char *u, const char *m) {
    touch(v), touch(u), touch(m);
    return 0;
}
int __wrap_OPP_MOD_OTA_ModUpgrade(const char *n, const char *v, const char *u, const char *m) {
    touch(n), touch(v), touch(u), touch(m);
    return 0;
}
int __wrap_OPP_Profile_Upgrade(const char *v, const char *u, const char *m) {
    touch(v), touch(u), touch(m);
    return 0;
}
void __wrap_OPP_OTA_Set_notifyCode(int) {}
}
