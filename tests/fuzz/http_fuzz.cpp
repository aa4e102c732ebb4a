// HTTP answers (status line, headers, body) as the download client reads them
// from its socket, and the URL it is given (from a cloud announcement). The
// server is the host port's in-memory peer on 127.0.0.1 (every port), reached
// through the real socket layer.
// Input: the URL, a newline, four read sizes (0: nothing waiting on that
// read), then the server's answer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fuzz_host.h"
#include "host/net_ctl.h"
#include "service/http_client.h"

namespace {

uint32_t g_delivered = 0;
int32_t g_id = -1;

int on_body(uint8_t *p, int32_t n) {
    // The client's promise: at most 1024 bytes a call (an empty body: one call with none),
    // never past the announced length.
    const uint32_t announced = OPP_HTTP_DownLoadTotalSize(g_id);
    if (p == nullptr || n < 0 || n > 1024 || g_delivered + static_cast<uint32_t>(n) > announced) std::abort();
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < n; ++i) sink = sink ^ p[i];
    g_delivered += static_cast<uint32_t>(n);
    return 0;
}

// What the client sent, when it connected: one GET request whose only line
// ends are its own (a URL's CR or LF never reaches the request).
void check_request() {
    static uint8_t sent[1024];
    const size_t n = jyb_host_net_peer_sent(sent, sizeof sent);
    if (n == 0 || n > sizeof sent) return;  // not connected, or longer than kept here
    const std::string_view req(reinterpret_cast<const char *>(sent), n);
    if (!req.starts_with("GET /") || !req.ends_with("\r\n\r\n") || std::count(req.begin(), req.end(), '\r') != 3 ||
        std::count(req.begin(), req.end(), '\n') != 3 || req.find(" HTTP/1.1\r\nHost: ") == std::string_view::npos)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    jyb_fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return -1;
    jyb_fuzz::Run run;
    jyb_fuzz::Fields fields(data, size);
    char *url = jyb_fuzz::heap_text(fields.take());
    const std::string_view rest = fields.rest();
    if (rest.size() < 4) {
        std::free(url);
        return 0;
    }
    const auto *sizes = reinterpret_cast<const uint8_t *>(rest.data());
    const auto *answer = reinterpret_cast<const uint8_t *>(rest.data() + 4);
    if (jyb_host_net_peer("127.0.0.1", 0, answer, rest.size() - 4, sizes, 4) != 0) std::abort();

    g_delivered = 0;
    int32_t id = -1;
    if (OPP_HTTP_Init(&id, url, on_body) == 0) {
        g_id = id;
        // Each step reads once; a step that reads nothing is followed by one that does.
        for (size_t step = 0; step < 2 * (rest.size() + 8); ++step) {
            const int r = OPP_HTTP_Download(id);
            if (r != 0 && r != -11) break;
            if (OPP_HTTP_DownloadOk(id)) {
                if (OPP_HTTP_DownLoadSize(id) != g_delivered || g_delivered != OPP_HTTP_DownLoadTotalSize(id))
                    std::abort();
                break;
            }
        }
        OPP_HTTP_DeInit(id);
    }
    if (jyb_host_net_peer_connections() != 0) std::abort();
    check_request();
    std::free(url);
    return 0;
}
