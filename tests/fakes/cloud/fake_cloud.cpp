// The cloud link as a fake: records what the other modules hand it (frames to
// pack, records to parse and send, the clock) and answers with set results.
// The JSON object builders that login uses are not here: a program that runs
// the real network setup links the real cloud link.
#include "cloud/net_link.h"
#include "cloud/net_pack.h"
#include "cloud/net_unpack.h"
#include "cloud/session.h"
#include "fake.h"

namespace {

using jyb_fake::detail::bytes_arg;
using jyb_fake::detail::text_arg;

long long answer(const char *name, std::vector<long long> args = {}, std::vector<std::string> texts = {},
                 std::vector<uint8_t> bytes = {}) {
    return jyb_fake::detail::answer({"cloud", name, std::move(args), std::move(texts), std::move(bytes)});
}

long long record_answer(const char *name, const tDSParam *rec) {
    if (rec == nullptr) return answer(name);
    return answer(name, {rec->From, rec->To}, {}, bytes_arg(rec->pBuffer, rec->BufferLen));
}

void reset() {
    jyb_fake::detail::reset_module(
        "cloud", {"OPP_NET_Config", "OPP_NET_Loop", "OPP_NET_ClientOpen", "OPP_NET_ClientClose", "OPP_NET_Write",
                  "OPP_NET_Pack", "OPP_NET_Unpack", "is_connection_end", "get_name", "get_devId", "get_timestamp",
                  "set_timestamp", "timestamp_increase"});
}

}  // namespace

extern "C" {

int OPP_NET_Config(void) { return static_cast<int>(answer("OPP_NET_Config")); }
int OPP_NET_Loop(void) { return static_cast<int>(answer("OPP_NET_Loop")); }
int OPP_NET_ClientOpen(const char *ipStr, uint16_t Port, uint8_t type) {
    return static_cast<int>(answer("OPP_NET_ClientOpen", {Port, type}, {text_arg(ipStr)}));
}
int OPP_NET_ClientClose(void) { return static_cast<int>(answer("OPP_NET_ClientClose")); }
int OPP_NET_Write(P_DSParam pDsParam) { return static_cast<int>(record_answer("OPP_NET_Write", pDsParam)); }

int OPP_NET_Pack(int code, uint32_t result, void *pbuf, int len, char from, char to) {
    return static_cast<int>(answer("OPP_NET_Pack", {code, result, from, to}, {}, bytes_arg(pbuf, len)));
}

int OPP_NET_Unpack(P_DSParam pDsParam) { return static_cast<int>(record_answer("OPP_NET_Unpack", pDsParam)); }

const char *get_name(void) {
    answer("get_name");
    return jyb_fake::detail::text("get_name", "");
}
const char *get_devId(void) {
    answer("get_devId");
    return jyb_fake::detail::text("get_devId", "");
}
uint32_t get_timestamp(void) { return static_cast<uint32_t>(answer("get_timestamp")); }
void set_timestamp(uint32_t time) { answer("set_timestamp", {time}); }
void timestamp_increase(void) { answer("timestamp_increase"); }

}  // extern "C"

namespace jyb {

bool is_connection_end(const tDSParam *rec) { return record_answer("is_connection_end", rec) != 0; }

// The control loop's configuration calls this one too: the cloud fake's calls
// and results are forgotten then as well.
void net_unpack_reset() { reset(); }
void net_link_reset() { reset(); }
void session_reset() { reset(); }

}  // namespace jyb
