// HTTP answers (status line, headers, body) as the download client reads them
// from its socket, and the URL it is given (from a cloud announcement).
// Input: the URL, a newline, four read sizes (0: nothing waiting on that
// read), then the server's answer.
#include <cstdlib>
#include <cstring>

#include "fuzz_host.h"
#include "service/http_client.h"
#include "socket_stand_in.h"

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
    uint8_t *answer = jyb_fuzz::heap_copy(rest.data() + 4, rest.size() - 4);
    jyb_fuzz::socket_serve(answer, rest.size() - 4, sizes, 4);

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
    if (jyb_fuzz::socket_open_count() != 0) std::abort();
    std::free(answer);
    std::free(url);
    return 0;
}
