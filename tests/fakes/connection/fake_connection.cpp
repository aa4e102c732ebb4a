// Network setup as a fake: records the configuration requests, the manager's
// entry, exit and passes, the login results the cloud link reports and the
// configuration server's requests, and answers with set results. Nothing is
// provisioned and the manager's state is left alone.
#include "connection/ap_config.h"
#include "connection/auth.h"
#include "connection/connection.h"
#include "connection/internal/ntp.h"
#include "connection/internal/smart_config.h"
#include "fake.h"

namespace {

long long answer(const char *name, std::vector<long long> args = {}, std::vector<uint8_t> bytes = {}) {
    return jyb_fake::detail::answer({"connection", name, std::move(args), {}, std::move(bytes)});
}

void reset() {
    jyb_fake::detail::reset_module(
        "connection", {"Connection_Config", "OPP_Connection_Init", "OPP_Connection_DeInit", "OPP_Connection_Loop",
                       "connection_run_requests", "Connection_SetAuthResult", "Connection_SetAuthInterval",
                       "Apcfg_Recv_Process"});
}

}  // namespace

extern "C" {

int Connection_Config(E_CONFIG_TYPE eType) { return static_cast<int>(answer("Connection_Config", {eType})); }
void OPP_Connection_Init(void) { answer("OPP_Connection_Init"); }
void OPP_Connection_DeInit(void) { answer("OPP_Connection_DeInit"); }
int OPP_Connection_Loop(void) { return static_cast<int>(answer("OPP_Connection_Loop")); }

int Connection_SetAuthResult(int32_t sdwCode, uint32_t dwResult, void *) {
    return static_cast<int>(answer("Connection_SetAuthResult", {sdwCode, dwResult}));
}
void Connection_SetAuthInterval(uint16_t IntervalTime) { answer("Connection_SetAuthInterval", {IntervalTime}); }

int Apcfg_Recv_Process(char *pdata, int pdata_len) {
    return static_cast<int>(answer("Apcfg_Recv_Process", {pdata_len}, jyb_fake::detail::bytes_arg(pdata, pdata_len)));
}

}  // extern "C"

namespace jyb {

void connection_run_requests() { answer("connection_run_requests"); }

void connection_reset() { reset(); }
void connection_auth_reset() { reset(); }
void ap_config_reset() { reset(); }
void smart_config_reset() { reset(); }
void ntp_reset() { reset(); }

}  // namespace jyb
