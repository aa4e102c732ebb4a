// Reception of cloud frames: the byte stream of the socket cut into
// "QMZ{…}\r\n" frames, each decrypted in place, sequence-checked and handled.
// Answers to the module's own requests end here or go on to the MCU; server
// requests go to the command handlers (net_command.cpp) or on to the MCU.
#include "cloud/net_unpack.h"

#include <string.h>

#include <string_view>

#include "cloud/internal/net_member.h"
#include "cloud/net_object.h"
#include "cloud/net_pack.h"
#include "cloud/session.h"
#include "core/error.h"
#include "core/heap.h"
#include "core/secret.h"
#include "core/shared.h"
#include "core/text_view.h"
#include "routing/ds_ctrl.h"
#include "storage/db.h"
#include "text/json_scan.h"

extern "C" {
kv_recv_params_t kv_recv_p{};
}

namespace {

using jyb::MemberText;
using jyb::svr_profile_log;

constexpr std::string_view kHeader = "QMZ";
constexpr std::string_view kTrailer = "}\r\n";
constexpr int kServerRequests[] = {2003, 2005, 2015, 2025, 2031, 4003, 4009, 4013};
// Requests whose device id is checked even when the MCU handles the profile.
constexpr int kModuleRequests[] = {2025, 4003, 4009, 4013};
constexpr uint32_t kClockSlack = 10;  // seconds the server's time may lead ours

// Set by a task that opened a new link, carried out by this one.
jyb::AtomicField<bool> s_reset_requested{false};
// Ends of connections whose record this task has not met yet: while there is
// one, every record from the cloud is a leftover of a closed connection.
jyb::AtomicField<unsigned> s_ends_pending{0};

template <size_t N>
bool listed(const int (&codes)[N], int code) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// The failure of a frame that has no error number of its own.
int frame_failed(int line) {
    svr_profile_log("Error at line %d in func %s!!!\r\n", line, "svr_profile_process");
    return jyb::fail(JYB_EFAIL);
}
#define FRAME_FAILED() frame_failed(__LINE__)

void release_buffer() {
    vPortFree(kv_recv_p.buffer);
    kv_recv_p.buffer = nullptr;
    kv_recv_p.cur_len = 0;
    kv_recv_p.buffer_size = 0;
}

// Keeps the beginning of a frame whose end has not arrived yet. -11, or -28.
int store_beginning(std::string_view part) {
    jyb::HeapBuf<uint8_t> buf(KV_RECV_BUFFER_SIZE);
    if (!buf) {
        svr_profile_log("[malloc] Error at line %d in func %s!!!\r\n", __LINE__, "json_frame_recv_parse");
        return jyb::fail(JYB_ENOMEM);
    }
    svr_profile_log("[Malloc] Would move these data to a buffer for storing.\r\n");
    const size_t n = part.size() < KV_RECV_BUFFER_SIZE ? part.size() : KV_RECV_BUFFER_SIZE;
    memcpy(buf.get(), part.data(), n);
    memset(buf.get() + n, 0, KV_RECV_BUFFER_SIZE - n);
    kv_recv_p.buffer_size = KV_RECV_BUFFER_SIZE;
    kv_recv_p.cur_len = static_cast<uint16_t>(n);
    kv_recv_p.buffer = buf.release();
    return jyb::fail(JYB_EAGAIN);
}

bool device_id_matches(std::string_view id) {
    const char *mine_src = get_devId();
    if (mine_src == nullptr) return false;
    char mine[sizeof(romdata_t{}.deviceId)];
    jyb::shared_read(mine, mine_src, sizeof mine);
    const void *nul = memchr(mine, '\0', sizeof mine);
    const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - mine) : sizeof mine;
    return n == id.size() && memcmp(mine, id.data(), n) == 0;
}

// A request that the module answers or carries out itself.
int server_request(int code, char *inner, const MemberText &obj) {
    if (listed(kModuleRequests, code) || is_self_process_profile() != 0) {
        std::string_view id;
        if (!obj.string("deviceId", &id)) return FRAME_FAILED();
        if (!device_id_matches(id)) {
            svr_profile_log("Device ID mismatch!!!\r\n");
            return jyb::fail(JYB_EDEVID);
        }
        return svr_frame_parse(code, inner, static_cast<int>(obj.text.size()));
    }
    // The MCU handles the profile: it receives the request as JSON and answers itself.
    OPP_DSCtrl_Pack(code, 0, inner, static_cast<int>(obj.text.size()), FROM_CLOUD, TO_MCU);
    return jyb::ok();
}

int login_answer(uint32_t res, const MemberText &obj) {
    if (res != 0) {
        server_command_ack(1003, res, nullptr);
        svr_profile_log("Login failed(%d)!!!\r\n", static_cast<int>(res));
        return FRAME_FAILED();
    }
    std::string_view key, token, tcp, udp;
    if (!obj.string("sessionKey", &key)) return FRAME_FAILED();
    // Without both secrets no later frame can be sent or read: a login that
    // could not store them has not succeeded.
    if (set_sessionKey(key.data(), static_cast<int>(key.size())) != 0) return -jyb::last_error();
    if (!obj.string("token", &token)) return FRAME_FAILED();
    if (set_token(token.data(), static_cast<int>(token.size())) != 0) return -jyb::last_error();
    if (!obj.string("tcpHost", &tcp)) return FRAME_FAILED();
    if (!tcp.empty()) set_svr_info(tcp.data(), SVR_TYPE_TCP);
    if (obj.find("udpHost") != MemberText::npos) {
        if (!obj.string("udpHost", &udp)) return FRAME_FAILED();
        if (!udp.empty()) set_svr_info(udp.data(), SVR_TYPE_UDP);
    }
    server_command_ack(1003, 0, nullptr);
    return jyb::ok();
}

int link_answer(uint32_t res, const MemberText &obj) {
    if (res != 0) {
        server_command_ack(1005, res, nullptr);
        svr_profile_log("Link failed!!!(%d)\r\n", static_cast<int>(res));
        return FRAME_FAILED();
    }
    uint32_t v;
    if (obj.number("heartBeat", &v)) set_heartBeat(static_cast<int>(v));
    if (obj.number("authInterval", &v)) set_authInterval(static_cast<int>(v));
    server_command_ack(1005, 0, nullptr);
    return jyb::ok();
}

// The object value of key, for the MCU; empty when absent or not closed.
std::string_view object_member(const MemberText &obj, std::string_view key) {
    const size_t at = obj.find(key);
    if (at == MemberText::npos) return {};
    const char *open = nullptr;
    const int span = json_span(obj.text.data() + at, static_cast<int>(obj.text.size() - at), '{', &open);
    if (span <= 0) return {};
    return {open, static_cast<size_t>(span)};
}

// The server's answer to a report of the MCU goes on to the MCU.
int report_answer(int code, uint32_t res, const MemberText &obj) {
    if (res != 0) svr_profile_log("Report failed(ack %d)!!!\r\n", code);
    std::string_view id;
    if (!obj.string("deviceId", &id)) return FRAME_FAILED();
    if (!device_id_matches(id)) {
        svr_profile_log("Device ID mismatch!!!\r\n");
        return FRAME_FAILED();
    }
    std::string_view data;
    switch (code) {
    case 2013:
    case 2017:
    case 2019:
    case 2021:
        if (!obj.string("subDeviceId", &data)) return FRAME_FAILED();
        break;
    case 3003: data = object_member(obj, "ctrlResult"); break;
    case 3001: data = object_member(obj, "ttsResult"); break;
    default: break;
    }
    OPP_DSCtrl_Pack(code, static_cast<uint8_t>(res), data.empty() ? nullptr : const_cast<char *>(data.data()),
                    static_cast<int>(data.size()), FROM_CLOUD, TO_MCU);
    return jyb::ok();
}

int answer(int code, const MemberText &obj) {
    uint32_t res;
    if (!obj.number("result", &res)) return FRAME_FAILED();
    switch (code) {
    case 1001:
        server_command_ack(1001, res, nullptr);
        if (res == 0) return jyb::ok();
        svr_profile_log("Heartbeat failed(%d)!!!\r\n", static_cast<int>(res));
        return FRAME_FAILED();
    case 1003: return login_answer(res, obj);
    case 1005: return link_answer(res, obj);
    case 4001:
    case 4011:
        server_command_ack(code, res, nullptr);
        return jyb::ok();
    default: return report_answer(code, res, obj);
    }
}

}  // namespace

namespace jyb {

void net_unpack_reset() {
    if (kv_recv_p.buffer != nullptr) release_buffer();
    s_ends_pending.store(0);
    s_reset_requested.store(false);
}

void net_unpack_reset_request() { s_reset_requested.store(true); }

bool is_connection_end(const tDSParam *rec) {
    return rec != nullptr && rec->From == FROM_CLOUD && rec->To == TO_MAX && rec->BufferLen == 0;
}

void net_unpack_connection_ended() {
    // Counted before the record is queued: the receiving task may meet it at once.
    s_ends_pending.fetch_add(1);
    if (DS_Write(&OPP_DSCtrl_GetHandle()->pCommDsIn, nullptr, 0, FROM_CLOUD, TO_MAX) != 0) {
        s_ends_pending.fetch_sub(1);
        net_unpack_reset_request();
    }
}

}  // namespace jyb

extern "C" {

int OPP_NET_Unpack(P_DSParam pDsParam) {
    if (s_reset_requested.exchange(false) && kv_recv_p.buffer != nullptr) release_buffer();
    if (jyb::is_connection_end(pDsParam)) {
        if (kv_recv_p.buffer != nullptr) release_buffer();
        s_ends_pending.fetch_sub(1);
        return jyb::ok();
    }
    if (pDsParam == nullptr || pDsParam->pBuffer == nullptr) return jyb::fail(JYB_EINVAL);
    if (pDsParam->From == FROM_CLOUD && s_ends_pending.load() != 0) {
        // Bytes of a connection that has been closed since: a frame they
        // complete or begin belongs to a server the module no longer talks to.
        svr_profile_log("[Drop] %u bytes of a closed connection.\r\n", static_cast<unsigned>(pDsParam->BufferLen));
        return jyb::fail(JYB_ENODATA);
    }
    return json_frame_recv_parse(reinterpret_cast<char *>(pDsParam->pBuffer), pDsParam->BufferLen);
}

int json_frame_recv_parse(char *pdata, int len) {
    if (pdata == nullptr || len < 0) return jyb::fail(JYB_EINVAL);
    std::string_view rest(pdata, static_cast<size_t>(len));
    for (;;) {
        char *frame;
        size_t frame_len;
        std::string_view after;
        if (kv_recv_p.buffer == nullptr) {
            const size_t head = rest.find(kHeader);
            if (head == std::string_view::npos) {
                // A header cut by the end of a socket read is the beginning of a frame.
                for (size_t keep = kHeader.size() - 1; keep > 0; --keep) {
                    if (rest.size() >= keep && jyb::sub(rest, rest.size() - keep) == jyb::sub(kHeader, 0, keep))
                        return store_beginning(jyb::sub(rest, rest.size() - keep));
                }
                svr_profile_log("Not found kelvarn profile&json header(QMZ)!!!\r\n");
                return jyb::fail(JYB_ENOFRAME);
            }
            const size_t end = rest.find(kTrailer, head + kHeader.size());
            if (end == std::string_view::npos) return store_beginning(jyb::sub(rest, head));
            frame = const_cast<char *>(rest.data()) + head;
            frame_len = end + kTrailer.size() - head;
            after = jyb::sub(rest, end + kTrailer.size());
        } else {
            const size_t held = kv_recv_p.cur_len;
            const size_t room = kv_recv_p.buffer_size - held;
            const size_t take = rest.size() < room ? rest.size() : room;
            memcpy(kv_recv_p.buffer + held, rest.data(), take);
            kv_recv_p.cur_len = static_cast<uint16_t>(held + take);
            const std::string_view stored(reinterpret_cast<char *>(kv_recv_p.buffer), kv_recv_p.cur_len);
            const size_t end = stored.find(kTrailer);
            if (end == std::string_view::npos) {
                if (take == rest.size()) return jyb::fail(JYB_ETOOLONG);  // still arriving
                svr_profile_log("[Drop] profile&json total len exceeds the max buffer size(%d)!!!\r\n",
                                kv_recv_p.buffer_size);
                release_buffer();
                // The dropped frame ends in the bytes that did not fit; a frame
                // behind it in the same record is still read.
                const std::string_view tail = jyb::sub(rest, take);
                const size_t tail_end = tail.find(kTrailer);
                if (tail_end == std::string_view::npos || tail_end + kTrailer.size() == tail.size())
                    return jyb::fail(JYB_ETOOLONG);
                svr_profile_log("[Recv More] Process more recv data.\r\n");
                rest = jyb::sub(tail, tail_end + kTrailer.size());
                continue;
            }
            frame = reinterpret_cast<char *>(kv_recv_p.buffer);
            frame_len = end + kTrailer.size();
            // The stored bytes held no trailer before this record, so the frame
            // ends inside the record's part.
            const size_t used = frame_len > held ? frame_len - held : 0;
            after = jyb::sub(rest, used);
        }
        const int r = svr_profile_process(frame, static_cast<int>(frame_len));
        if (kv_recv_p.buffer != nullptr) {
            release_buffer();
            svr_profile_log("[Free].\r\n");
        }
        if (after.empty()) return r;
        svr_profile_log("[Recv More] Process more recv data.\r\n");
        rest = after;
    }
}

int check_svr_sequence(int code, int seq) {
    if (code % 2 == 0) {
        svr_profile_log("[Seq check] Unexpected code(%d) from server!!!\r\n", code);
        return -1;
    }
    if (listed(kServerRequests, code)) {
        set_remote_sequence(seq, code);
        return 1;
    }
    const int local = get_local_sequence();
    if (seq == local) {
        check_local_expt_seq(code, seq);
        return 0;
    }
    if (check_local_expt_seq(code, seq) != 0) {
        // A second waiting entry of this code that is not newer goes too.
        check_local_expt_seq(code, seq);
        return 0;
    }
    svr_profile_log("[%d] Not found Sequence: current: %d, actual: %d!!!\r\n", code, local, seq);
    return -1;
}

int svr_profile_process(char *pbuf, int len) {
    if (pbuf == nullptr || len < 1) return FRAME_FAILED();
    const MemberText frame{std::string_view(pbuf, static_cast<size_t>(len))};
    uint32_t code_digits = 0;
    frame.number("code", &code_digits);
    const int code = static_cast<int>(code_digits);
    svr_profile_log("Recv code = %d\r\n", code);

    std::string_view data;
    if (!frame.string("data", &data)) return FRAME_FAILED();
    if (data.empty()) {
        svr_profile_log("Data len is zore!!!\r\n");
        return jyb::fail(JYB_ENODATA);
    }
    // The plain object takes the place of its Base64 text; being shorter, its
    // terminator still falls inside the frame.
    char *inner = pbuf + (data.data() - pbuf);
    unsigned n = static_cast<unsigned>(data.size());
    const bool login = code == 1003;
    if (obj_data_decode(reinterpret_cast<uint8_t *>(inner), &n, login ? 1 : 0) != 0) {
        const int e = jyb::last_error();
        svr_profile_log("Error at line %d in func %s!!!\r\n", __LINE__, "svr_profile_process");
        return jyb::fail(e > 0 ? e : JYB_EFAIL);
    }
    inner[n] = '\0';
    // The plain text of a login answer holds the session key and the token: it
    // is cleared before the record's memory goes back to the heap.
    jyb::ScopedWipe clear_secrets(inner, login ? n : 0);
    if (!login) json_show_by_len(inner, static_cast<int>(n));
    const MemberText obj{std::string_view(inner, n)};

    uint32_t seq;
    if (!obj.number("sequence", &seq)) return FRAME_FAILED();
    const int kind = check_svr_sequence(code, static_cast<int>(seq));
    if (kind == -1) {
        svr_profile_log("seq check failed!!!\r\n");
        return jyb::fail(JYB_ESEQ);
    }

    uint32_t t;
    if (!obj.number("time", &t)) return FRAME_FAILED();
    const uint32_t now = get_timestamp();
    if (t < now || t - now >= kClockSlack) set_timestamp(t);

    if (kind == 1) return server_request(code, inner, obj);
    return answer(code, obj);
}

}  // extern "C"
