// HTTP download client: the download list, the URL parser, the request and a
// header scanner that keeps its place between reads.
#include "service/http_client.h"

#include <string.h>

#include <string_view>

#include "core/error.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/text_view.h"
#include "logger.h"
#include "text/num_text.h"

namespace {

constexpr uint32_t kReadSize = 1024;

T_HttpDownload *s_ptHttpDnHeader = nullptr;

// Header scanner flags (T_HttpDownload::ucHdrFlags).
constexpr uint8_t kSkipLine = 0x01;  // rest of the status line: not examined
constexpr uint8_t kLenName = 0x02;   // the line so far may be "Content-Length:"
constexpr uint8_t kLenValue = 0x04;  // past "Content-Length:", reading the number
constexpr uint8_t kLenDigits = 0x08; // at least one digit read
constexpr uint8_t kLenEnd = 0x10;    // blanks after the digits
constexpr uint8_t kLenBad = 0x20;    // the value is no usable number

constexpr std::string_view kStatus11 = "HTTP/1.1 200 OK";
constexpr std::string_view kStatus10 = "HTTP/1.0 200 OK";
constexpr std::string_view kLenName_ = "content-length:";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that cannot stand in a request line or a Host header: blanks and
// controls would let a URL add lines to the request.
bool unsafe_url_byte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

bool has_unsafe_byte(std::string_view s) {
    for (char c : s) {
        if (unsafe_url_byte(c)) return true;
    }
    return false;
}

// A new NUL-terminated heap copy of `s`, or null.
char *heap_copy(std::string_view s) {
    jyb::HeapBuf<char> buf(s.size() + 1);
    if (!buf) return nullptr;
    memcpy(buf.get(), s.data(), s.size());
    buf[s.size()] = '\0';
    return buf.release();
}

bool id_in_use(const T_HttpDownload *head, uint16_t id) {
    for (const T_HttpDownload *p = head; p != nullptr; p = p->p_tNext) {
        if (p->wId == id) return true;
    }
    return false;
}

// Ends a download the server made useless; keeps the error number of `code`.
int drop(T_HttpDownload *d, int code) {
    HAL_Socket_Close(d->netHdl);
    OPP_HTTP_ReleaseById(&s_ptHttpDnHeader, d->wId);
    return jyb::fail(-code);
}

// Hands body bytes to the callback, never more than the announced length:
// whatever a server sends beyond it belongs to no download.
int deliver(T_HttpDownload *d, uint8_t *data, uint32_t count, int where) {
    uint32_t take = d->sdwTotalSize - d->sdwSize;
    if (count < take) take = count;
    if (count > take) LOG_DBG_PRINTF("[HTTP] %u bytes beyond the length dropped.\r\n", static_cast<unsigned>(count - take));
    d->sdwSize += take;
    const bool complete = d->sdwSize == d->sdwTotalSize;
    if (complete) d->wState = HTTP_DN_STATE_RECV_OK;
    // The callback may end the download, and with it the record: nothing of
    // the record is touched after it.
    d->p_tCallback(data, static_cast<int32_t>(take));
    if (complete) LOG_DBG_PRINTF("[HTTP] [%d] Download complete.\r\n", where);
    return jyb::ok();
}

// The end of a header line other than the status line. 0 to go on, or a code.
int end_of_line(T_HttpDownload *d, int32_t *p_sdwLen, int32_t at) {
    uint8_t f = d->ucHdrFlags;
    bool blank = d->wHdrPos == 0 && (f & kSkipLine) == 0;
    d->wHdrPos = 0;
    d->ucHdrFlags = 0;
    if (blank) {
        if (d->wState == HTTP_DN_STATE_RECV_RESPONE1) {
            LOG_DBG_PRINTF("[HTTP]http parse knows other--unsupport!!!\r\n");
            return jyb::fail(JYB_EPROTO);
        }
        d->wState = HTTP_DN_STATE_RECVING;
        *p_sdwLen = at + 1;
        return jyb::ok();
    }
    if (d->wState == HTTP_DN_STATE_RECV_RESPONE1 && (f & kLenValue) != 0) {
        if ((f & kLenDigits) == 0 || (f & kLenBad) != 0) {
            LOG_DBG_PRINTF("[HTTP]http parse knows other--unsupport!!!\r\n");
            return jyb::fail(JYB_EPROTO);
        }
        LOG_DBG_PRINTF("[HTTP]http parse knows length.\r\n");
        d->sdwTotalSize = d->sdwHdrValue;
        d->wState = HTTP_DN_STATE_RECV_RESPONE2;
        LOG_DBG_PRINTF("[HTTP] Download total size: %u.\r\n", static_cast<unsigned>(d->sdwTotalSize));
    }
    return 1;
}

// One character of the Content-Length value: optional blanks, digits, blanks.
void length_char(T_HttpDownload *d, char c) {
    uint8_t &f = d->ucHdrFlags;
    if (c == ' ' || c == '\t' || c == '\r') {
        if ((f & kLenDigits) != 0) f |= kLenEnd;
        return;
    }
    if (!is_digit(c) || (f & kLenEnd) != 0) {
        f |= kLenBad;
        return;
    }
    uint32_t digit = static_cast<uint32_t>(c - '0');
    if (d->sdwHdrValue > (UINT32_MAX - digit) / 10) {
        f |= kLenBad;  // does not fit the 32-bit total
        return;
    }
    d->sdwHdrValue = d->sdwHdrValue * 10 + digit;
    f |= kLenDigits;
}

// One character of a header line before its end.
void header_char(T_HttpDownload *d, char c) {
    uint8_t &f = d->ucHdrFlags;
    if (f & kSkipLine) return;
    if (f & kLenValue) {
        length_char(d, c);
        return;
    }
    if (c == '\r') return;  // the line ends at '\n'; a blank line may be "\r\n"
    if (d->wHdrPos == 0 && d->wState == HTTP_DN_STATE_RECV_RESPONE1) f |= kLenName;
    if ((f & kLenName) != 0) {
        if (lower(c) != kLenName_[d->wHdrPos]) {
            f &= static_cast<uint8_t>(~kLenName);
        } else if (d->wHdrPos + 1u == kLenName_.size()) {
            f = static_cast<uint8_t>((f & ~kLenName) | kLenValue);
            d->sdwHdrValue = 0;
        }
    }
    if (d->wHdrPos < UINT16_MAX) d->wHdrPos++;
}

}  // namespace

// ------------------------------------------------------------ download list

extern "C" int OPP_HTTP_DataInsert(T_HttpDownload **p_tHeader, T_HttpDownload *p_tData) {
    if (p_tHeader == nullptr || p_tData == nullptr) return jyb::fail(JYB_EINVAL);
    // The smallest free id: with downloads removed out of order, a position in
    // the list could repeat the id of one still running.
    uint16_t id = 0;
    while (id_in_use(*p_tHeader, id)) id++;
    p_tData->wId = id;
    p_tData->p_tNext = nullptr;
    T_HttpDownload **link = p_tHeader;
    while (*link != nullptr) link = &(*link)->p_tNext;
    *link = p_tData;
    return jyb::ok();
}

extern "C" int OPP_HTTP_GetDataById(T_HttpDownload *p_tHeader, T_HttpDownload **p_tData, int32_t sdwId) {
    if (p_tHeader == nullptr || p_tData == nullptr) return jyb::fail(JYB_EINVAL);
    for (T_HttpDownload *p = p_tHeader; p != nullptr; p = p->p_tNext) {
        if (static_cast<int32_t>(p->wId) == sdwId) {
            *p_tData = p;
            return jyb::ok();
        }
    }
    return jyb::fail(JYB_ENOTFOUND);
}

extern "C" int OPP_HTTP_ReleaseById(T_HttpDownload **p_tHeader, int32_t sdwId) {
    if (p_tHeader == nullptr) return jyb::fail(JYB_EINVAL);
    for (T_HttpDownload **link = p_tHeader; *link != nullptr; link = &(*link)->p_tNext) {
        T_HttpDownload *p = *link;
        if (static_cast<int32_t>(p->wId) == sdwId) {
            *link = p->p_tNext;
            vPortFree(p);
            return jyb::ok();
        }
    }
    return jyb::fail(JYB_ENOTFOUND);
}

// ------------------------------------------------------------ URL

extern "C" int OPP_HTTP_ParseUrlInit(const char *p_cUrl, char **p_cDomain, char **p_cPath, uint16_t *p_wPort) {
    if (p_cUrl == nullptr || p_cDomain == nullptr || p_cPath == nullptr || p_wPort == nullptr) {
        return jyb::fail(JYB_EINVAL);
    }
    *p_cDomain = nullptr;
    *p_cPath = nullptr;
    std::string_view url(p_cUrl);
    if (!url.starts_with("http://")) return jyb::fail(url.starts_with("https://") ? JYB_EPROTO : JYB_EVALUE);

    std::string_view rest = jyb::sub(url, 7);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return jyb::fail(JYB_EBADURL);
    size_t colon = rest.find(':');
    std::string_view host = jyb::sub(rest, 0, slash);
    uint16_t port = 80;
    if (colon != std::string_view::npos) {
        // Also refuses a ':' in the path (it comes after the '/').
        if (colon < 3 || slash < colon + 2) return jyb::fail(JYB_EBADURL);
        std::string_view digits = jyb::sub(rest, colon + 1, slash - colon - 1);
        if (digits.size() > 5) return jyb::fail(JYB_EBADURL);
        for (char c : digits) {
            if (!is_digit(c)) return jyb::fail(JYB_EBADURL);
        }
        int value = std_atoi(digits.data());  // stops at the '/'
        if (value < 1 || value > 65535) return jyb::fail(JYB_EBADURL);
        port = static_cast<uint16_t>(value);
        host = jyb::sub(rest, 0, colon);
    }
    std::string_view path = jyb::sub(rest, slash);
    if (has_unsafe_byte(host) || has_unsafe_byte(path)) return jyb::fail(JYB_EBADURL);

    char *h = heap_copy(host);
    if (h == nullptr) {
        JYB_LOG_MALLOC_ERROR();
        return jyb::fail(JYB_ENOMEM);
    }
    char *p = heap_copy(path);
    if (p == nullptr) {
        JYB_LOG_MALLOC_ERROR();
        vPortFree(h);
        return jyb::fail(JYB_ENOMEM);
    }
    *p_cDomain = h;
    *p_cPath = p;
    *p_wPort = port;
    return jyb::ok();
}

extern "C" int OPP_HTTP_ParseUrlDeInit(char *p_cDomain, char *p_cPath) {
    if (p_cDomain != nullptr) vPortFree(p_cDomain);
    if (p_cPath != nullptr) vPortFree(p_cPath);
    return jyb::ok();
}

// ------------------------------------------------------------ response header

extern "C" int OPP_HTTP_ParseRespones(T_HttpDownload *p_tData, const char *p_cPbuf, int32_t *p_sdwLen) {
    if (p_tData == nullptr || p_cPbuf == nullptr || p_sdwLen == nullptr) return jyb::fail(JYB_EINVAL);
    T_HttpDownload *d = p_tData;
    int32_t n = *p_sdwLen;
    if (d->wState < HTTP_DN_STATE_SEND_REQUEST || d->wState > HTTP_DN_STATE_RECV_RESPONE2) {
        return jyb::fail(JYB_EAGAIN);
    }
    for (int32_t i = 0; i < n; ++i) {
        char c = p_cPbuf[i];
        if (d->wState == HTTP_DN_STATE_SEND_REQUEST) {
            // The status line may come in pieces: compare as it arrives.
            size_t at = d->wHdrPos;
            if (c == '\n' || (c != kStatus11[at] && c != kStatus10[at])) {
                LOG_DBG_PRINTF("[HTTP]HTTP ACK err!\r\n");
                LOG_DBG_PRINTF("%.*s", static_cast<int>(n), p_cPbuf);
                return jyb::fail(JYB_ECONN);
            }
            if (++d->wHdrPos == kStatus11.size()) {
                LOG_DBG_PRINTF("[HTTP]HTTP ACK OK.\r\n");
                d->wState = HTTP_DN_STATE_RECV_RESPONE1;
                d->ucHdrFlags = kSkipLine;
            }
            continue;
        }
        if (c != '\n') {
            header_char(d, c);
            continue;
        }
        int r = end_of_line(d, p_sdwLen, i);
        if (r <= 0) return r;
    }
    return jyb::fail(JYB_EAGAIN);
}

// ------------------------------------------------------------ downloads

extern "C" int OPP_HTTP_Init(int32_t *p_sdwId, const char *p_cUrl, T_HTTPDownloadParseCB p_tCallback) {
    if (p_sdwId == nullptr || p_cUrl == nullptr || p_tCallback == nullptr) return jyb::fail(JYB_EINVAL);
    jyb::HeapBuf<T_HttpDownload> rec(1);
    if (!rec) {
        JYB_LOG_MALLOC_ERROR();
        return jyb::fail(JYB_ENOMEM);
    }
    memset(rec.get(), 0, sizeof(T_HttpDownload));
    T_HttpDownload &d = rec[0];
    d.p_tCallback = p_tCallback;
    d.wState = HTTP_DN_STATE_NONE;

    char *host = nullptr;
    char *path = nullptr;
    uint16_t port = 0;
    int r = OPP_HTTP_ParseUrlInit(p_cUrl, &host, &path, &port);
    if (r != 0) return r;
    // The strings go back to the heap on every path below.
    struct UrlParts {
        char *host, *path;
        ~UrlParts() { OPP_HTTP_ParseUrlDeInit(host, path); }
    } parts{host, path};

    d.netHdl = HAL_Socket_Open(host, port, SOCKET_CLIENT, SOCKET_TCP);
    if (d.netHdl == nullptr) return jyb::fail(JYB_ECONN);
    d.wState = HTTP_DN_STATE_CONNECTED;

    // "GET <path> HTTP/1.1\r\nHost: <host>\r\n\r\n"
    size_t hl = strlen(host);
    size_t pl = strlen(path);
    jyb::HeapBuf<uint8_t> req(pl + hl + 30);
    if (!req) {
        JYB_LOG_MALLOC_ERROR();
        HAL_Socket_Close(d.netHdl);
        return jyb::fail(JYB_ENOMEM);
    }
    uint8_t *w = req.get();
    auto put = [&w](std::string_view s) {
        memcpy(w, s.data(), s.size());
        w += s.size();
    };
    put("GET ");
    put({path, pl});
    put(" HTTP/1.1\r\nHost: ");
    put({host, hl});
    put("\r\n\r\n");
    auto len = static_cast<uint32_t>(w - req.get());

    // A request cut short would leave the server waiting for its end: all of
    // it goes out, or the download fails.
    for (uint32_t sent = 0; sent < len;) {
        int n = HAL_Socket_Write(d.netHdl, req.get() + sent, len - sent);
        if (n < 1) {
            HAL_Socket_Close(d.netHdl);
            return jyb::fail(JYB_EWRITE);
        }
        sent += static_cast<uint32_t>(n);
    }
    d.wState = HTTP_DN_STATE_SEND_REQUEST;
    OPP_HTTP_DataInsert(&s_ptHttpDnHeader, rec.release());
    *p_sdwId = d.wId;
    return jyb::ok();
}

extern "C" int OPP_HTTP_Download(int32_t sdwId) {
    T_HttpDownload *d = nullptr;
    int r = OPP_HTTP_GetDataById(s_ptHttpDnHeader, &d, sdwId);
    if (r != 0) return r;
    if (d->wState == HTTP_DN_STATE_RECV_OK) return jyb::ok();

    jyb::HeapBuf<uint8_t> buf(kReadSize);
    if (!buf) {
        JYB_LOG_MALLOC_ERROR();
        return jyb::fail(JYB_ENOMEM);
    }
    int n = HAL_Socket_Read(d->netHdl, buf.get(), kReadSize);
    if (n == 0) {
        // The server closed before the whole body came: no later read can
        // bring it, so the download ends here instead of waiting for nothing.
        LOG_DBG_PRINTF("[HTTP] Closed by server after %u of %u bytes!\r\n", static_cast<unsigned>(d->sdwSize),
                       static_cast<unsigned>(d->sdwTotalSize));
        return drop(d, -JYB_ECONN);
    }
    if (n < 0) return jyb::fail(JYB_EAGAIN);

    auto count = static_cast<uint32_t>(n);
    if (d->wState == HTTP_DN_STATE_RECVING) return deliver(d, buf.get(), count, 1);

    int32_t header = n;
    r = OPP_HTTP_ParseRespones(d, reinterpret_cast<const char *>(buf.get()), &header);
    if (r == 0) return deliver(d, buf.get() + header, count - static_cast<uint32_t>(header), 0);
    if (r == -JYB_ECONN || r == -JYB_EPROTO) return drop(d, r);
    return r;
}

extern "C" uint8_t OPP_HTTP_DownloadOk(int32_t sdwId) {
    T_HttpDownload *d = nullptr;
    if (OPP_HTTP_GetDataById(s_ptHttpDnHeader, &d, sdwId) != 0) return 0;
    return d->wState == HTTP_DN_STATE_RECV_OK ? 1 : 0;
}

extern "C" uint32_t OPP_HTTP_DownLoadTotalSize(int32_t sdwId) {
    T_HttpDownload *d = nullptr;
    if (OPP_HTTP_GetDataById(s_ptHttpDnHeader, &d, sdwId) != 0) return 0;
    return d->sdwTotalSize;
}

extern "C" uint32_t OPP_HTTP_DownLoadSize(int32_t sdwId) {
    T_HttpDownload *d = nullptr;
    if (OPP_HTTP_GetDataById(s_ptHttpDnHeader, &d, sdwId) != 0) return 0;
    return d->sdwSize;
}

extern "C" int OPP_HTTP_DeInit(int32_t sdwId) {
    T_HttpDownload *d = nullptr;
    int r = OPP_HTTP_GetDataById(s_ptHttpDnHeader, &d, sdwId);
    if (r != 0) return r;
    HAL_Socket_Close(d->netHdl);
    return OPP_HTTP_ReleaseById(&s_ptHttpDnHeader, sdwId);
}

void jyb::http_client_reset() {
    while (s_ptHttpDnHeader != nullptr) OPP_HTTP_DeInit(s_ptHttpDnHeader->wId);
}
