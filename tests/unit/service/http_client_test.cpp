// HTTP download client against a real HTTP server on loopback.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "plat/console.h"
#include "plat/kernel.h"
#include "core/soft_timer.h"
#include "../hal/net_fixture.h"
#include "http_server.h"
#include "service/http_client.h"

using httptest::Answer;
using httptest::Server;

namespace {

// What the download callback received.
std::string g_body;
std::vector<int32_t> g_chunks;

int collect(uint8_t *buf, int32_t len) {
    rtl_printf("<body %d>\r\n", static_cast<int>(len));  // where the callback ran among the log lines
    g_chunks.push_back(len);
    if (len > 0) g_body.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
    return 0;
}

// Bytes that differ at every position of a 251-byte period, so that a lost or
// repeated piece shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class Http : public nettest::NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        g_body.clear();
        g_chunks.clear();
    }
    void TearDown() override {
        // A test that failed half-way leaves no download for the next one.
        for (int32_t id = 0; id < 8; ++id) OPP_HTTP_DeInit(id);
        EXPECT_TRUE(srv_.idle()) << "the test server still holds a connection";
        NetTest::TearDown();
    }

    int32_t start(const std::string &url) {
        int32_t id = -1;
        EXPECT_EQ(OPP_HTTP_Init(&id, url.c_str(), collect), 0) << url;
        return id;
    }

    // One step that finds data: loopback delivery takes a moment of real time.
    static int step(int32_t id) {
        int r = -JYB_EAGAIN;
        for (int i = 0; i < 20000 && r == -JYB_EAGAIN; ++i) {  // up to 10 s on a loaded machine
            r = OPP_HTTP_Download(id);
            if (r == -JYB_EAGAIN) usleep(500);
        }
        return r;
    }

    // Steps until a step does something other than wait, or the data sent so
    // far has been read (loopback hands it over at once).
    static int drain(int32_t id) {
        int r = -JYB_EAGAIN;
        for (int i = 0; i < 20 && r == -JYB_EAGAIN; ++i) {
            r = OPP_HTTP_Download(id);
            if (r == -JYB_EAGAIN) usleep(1000);
        }
        return r;
    }

    // Steps until the download is complete or a step fails.
    static int run(int32_t id) {
        for (int i = 0; i < 100000; ++i) {
            if (OPP_HTTP_DownloadOk(id)) return 0;
            int r = step(id);
            if (r != 0) return r;
        }
        return -1;
    }

    Server srv_;
};

// ---------------------------------------------------------------- URLs

TEST_F(Http, ParsesUrls) {
    struct Case {
        const char *url;
        int result;
        const char *host = nullptr;
        const char *path = nullptr;
        uint16_t port = 0;
    } cases[] = {
        {"http://abcd/path", 0, "abcd", "/path", 80},
        {"http://abcd:8080/path", 0, "abcd", "/path", 8080},
        {"http://h/f.bin?v=2&x=/y", 0, "h", "/f.bin?v=2&x=/y", 80},
        {"http://example.com:65535/fw.bin", 0, "example.com", "/fw.bin", 65535},
        {"http://10.1.2.3:1/", 0, "10.1.2.3", "/", 1},
        {"http://localhost:80/a", 0, "localhost", "/a", 80},
        {"http:///x", 0, "", "/x", 80},
        {"http://ab:80/x", -JYB_EBADURL},       // host shorter than 3 before a port
        {"http://abcd:0/x", -JYB_EBADURL},      // port 0
        {"http://abcd:/x", -JYB_EBADURL},       // empty port
        {"http://abcd:65536/x", -JYB_EBADURL},  // beyond 16 bits
        {"http://abcd:0080x/x", -JYB_EBADURL},  // not a number
        {"http://abcd:123456/x", -JYB_EBADURL},
        {"http://abcd", -JYB_EBADURL},          // no path
        {"http://abcd:80", -JYB_EBADURL},
        {"http://abcd/a:b", -JYB_EBADURL},      // ':' in the path
        {"http://abcd/a b", -JYB_EBADURL},      // would split the request line
        {"http://abcd/a\r\nX-Y: z", -JYB_EBADURL},
        {"http://ab\tcd/a", -JYB_EBADURL},
        {"https://abcd/x", -JYB_EPROTO},
        {"ftp://abcd/x", -JYB_EVALUE},
        {"HTTP://abcd/x", -JYB_EVALUE},
        {"http:/abcd/x", -JYB_EVALUE},
        {"", -JYB_EVALUE},
    };
    for (const Case &c : cases) {
        char *host = reinterpret_cast<char *>(1);
        char *path = reinterpret_cast<char *>(1);
        uint16_t port = 0;
        EXPECT_EQ(OPP_HTTP_ParseUrlInit(c.url, &host, &path, &port), c.result) << c.url;
        EXPECT_EQ(JYB_GetLastError(), -c.result) << c.url;
        if (c.result == 0) {
            EXPECT_STREQ(host, c.host) << c.url;
            EXPECT_STREQ(path, c.path) << c.url;
            EXPECT_EQ(port, c.port) << c.url;
        } else {
            EXPECT_EQ(host, nullptr) << c.url;
            EXPECT_EQ(path, nullptr) << c.url;
        }
        EXPECT_EQ(OPP_HTTP_ParseUrlDeInit(host, path), 0);
    }
    char *host = nullptr;
    char *path = nullptr;
    uint16_t port = 0;
    EXPECT_EQ(OPP_HTTP_ParseUrlInit(nullptr, &host, &path, &port), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_ParseUrlInit("http://abcd/x", nullptr, &path, &port), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_ParseUrlInit("http://abcd/x", &host, nullptr, &port), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_ParseUrlInit("http://abcd/x", &host, &path, nullptr), -JYB_EINVAL);
    // The parser only reads: no name was looked up, nothing was sent.
    EXPECT_EQ(jyb_host_net_stats().lookups, 0u);
}

TEST_F(Http, UrlParserGivesBackWhatItTookWhenTheHeapRunsOut) {
    for (unsigned nth : {1u, 2u}) {
        char *host = nullptr;
        char *path = nullptr;
        uint16_t port = 0;
        jyb_host_heap_fail_nth(nth, 1);
        EXPECT_EQ(OPP_HTTP_ParseUrlInit("http://abcd:81/x", &host, &path, &port), -JYB_ENOMEM) << nth;
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(path, nullptr);
    }
    EXPECT_TRUE(logged("[malloc] Error at line "));
    EXPECT_TRUE(logged(" in func OPP_HTTP_ParseUrlInit!!!\r\n"));
}

// ---------------------------------------------------------------- list

TEST(HttpList, InsertsFindsAndReleases) {
    T_HttpDownload *head = nullptr;
    auto *a = static_cast<T_HttpDownload *>(pvPortMalloc(sizeof(T_HttpDownload)));
    auto *b = static_cast<T_HttpDownload *>(pvPortMalloc(sizeof(T_HttpDownload)));
    auto *c = static_cast<T_HttpDownload *>(pvPortMalloc(sizeof(T_HttpDownload)));
    memset(a, 0, sizeof *a);
    memset(b, 0, sizeof *b);
    memset(c, 0, sizeof *c);
    T_HttpDownload *found = nullptr;
    EXPECT_EQ(OPP_HTTP_GetDataById(head, &found, 0), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_ReleaseById(&head, 0), -JYB_ENOTFOUND);
    EXPECT_EQ(OPP_HTTP_ReleaseById(nullptr, 0), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_DataInsert(nullptr, a), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_DataInsert(&head, nullptr), -JYB_EINVAL);

    ASSERT_EQ(OPP_HTTP_DataInsert(&head, a), 0);
    ASSERT_EQ(OPP_HTTP_DataInsert(&head, b), 0);
    EXPECT_EQ(a->wId, 0);
    EXPECT_EQ(b->wId, 1);
    EXPECT_EQ(OPP_HTTP_GetDataById(head, nullptr, 0), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_GetDataById(head, &found, 2), -JYB_ENOTFOUND);
    EXPECT_EQ(OPP_HTTP_GetDataById(head, &found, -1), -JYB_ENOTFOUND);

    // Removing the head keeps the later one reachable, and its id is not given twice.
    ASSERT_EQ(OPP_HTTP_ReleaseById(&head, 0), 0);
    EXPECT_EQ(head, b);
    ASSERT_EQ(OPP_HTTP_DataInsert(&head, c), 0);
    EXPECT_EQ(c->wId, 0);
    ASSERT_EQ(OPP_HTTP_GetDataById(head, &found, 1), 0);
    EXPECT_EQ(found, b);
    ASSERT_EQ(OPP_HTTP_GetDataById(head, &found, 0), 0);
    EXPECT_EQ(found, c);
    ASSERT_EQ(OPP_HTTP_ReleaseById(&head, 0), 0);  // the tail
    EXPECT_EQ(b->p_tNext, nullptr);
    ASSERT_EQ(OPP_HTTP_ReleaseById(&head, 1), 0);
    EXPECT_EQ(head, nullptr);
}

// ---------------------------------------------------------------- downloads

TEST_F(Http, SendsOneGetWithTheHostAlone) {
    srv_.add(Answer{{{httptest::ok_header(0)}}});
    int32_t id = start(srv_.url("/f.bin?v=2"));
    EXPECT_EQ(srv_.request(), "GET /f.bin?v=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(OPP_HTTP_DeInit(id), 0);

    srv_.add(Answer{{{httptest::ok_header(0)}}});
    id = start("http://localhost:" + std::to_string(srv_.port()) + "/");
    EXPECT_EQ(srv_.request(1), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(OPP_HTTP_DeInit(id), 0);
}

TEST_F(Http, DeliversBodiesOfEverySizeByteExact) {
    struct Case {
        size_t size;
        size_t piece;  // the server's write size
    } cases[] = {{0, 1}, {1, 1}, {100, 100}, {1024, 1024}, {1025, 333}, {3 * 1024 * 1024 + 17, 65536}, {200000, 997}};
    for (const Case &c : cases) {
        g_body.clear();
        g_chunks.clear();
        std::string body = pattern(c.size);
        srv_.add(httptest::file_answer(body, c.piece));
        int32_t id = start(srv_.url("/file"));
        ASSERT_EQ(run(id), 0) << c.size;
        EXPECT_EQ(OPP_HTTP_DownLoadTotalSize(id), c.size);
        EXPECT_EQ(OPP_HTTP_DownLoadSize(id), c.size);
        EXPECT_TRUE(g_body == body) << "body differs, size " << c.size;
        for (int32_t n : g_chunks) EXPECT_LE(n, 1024);
        // Complete: further steps read nothing and keep the result.
        EXPECT_EQ(OPP_HTTP_Download(id), 0);
        EXPECT_EQ(OPP_HTTP_DownloadOk(id), 1);
        EXPECT_EQ(OPP_HTTP_DeInit(id), 0);
        EXPECT_EQ(OPP_HTTP_DownloadOk(id), 0);
    }
    EXPECT_TRUE(logged("[HTTP]HTTP ACK OK.\r\n"));
    EXPECT_TRUE(logged("[HTTP] Download total size: 3145745.\r\n"));
}

TEST_F(Http, ChunkBoundariesFallWhereTheServerSplits) {
    // Header and 100 body bytes in one piece, then one piece of 1024.
    std::string body = pattern(1124);
    srv_.add(httptest::stepped({httptest::ok_header(1124) + body.substr(0, 100), body.substr(100)}));
    int32_t id = start(srv_.url("/x"));
    srv_.release();
    ASSERT_EQ(step(id), 0);
    EXPECT_EQ(g_chunks, (std::vector<int32_t>{100}));
    EXPECT_EQ(OPP_HTTP_DownLoadSize(id), 100u);
    EXPECT_EQ(OPP_HTTP_DownloadOk(id), 0);
    srv_.release();
    ASSERT_EQ(step(id), 0);
    EXPECT_EQ(g_chunks, (std::vector<int32_t>{100, 1024}));
    EXPECT_EQ(OPP_HTTP_DownloadOk(id), 1);
    EXPECT_TRUE(g_body == body);
    // The last bytes reach the callback before the completion is logged.
    EXPECT_LT(log().find("<body 1024>"), log().find("[HTTP] [1] Download complete.\r\n"));
    EXPECT_TRUE(logged("[HTTP] [1] Download complete.\r\n"));
}

TEST_F(Http, EmptyBodyCompletesInTheHeaderStep) {
    srv_.add(httptest::stepped({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}));
    int32_t id = start(srv_.url("/empty"));
    srv_.release();
    ASSERT_EQ(step(id), 0);
    EXPECT_EQ(OPP_HTTP_DownloadOk(id), 1);
    EXPECT_EQ(g_chunks, (std::vector<int32_t>{0}));
    EXPECT_TRUE(logged("[HTTP] [0] Download complete.\r\n"));
    EXPECT_LT(log().find("<body 0>"), log().find("[HTTP] [0] Download complete.\r\n"));
}

// The header may come in pieces of any size, with lines longer than a read.
TEST_F(Http, HeaderArrivingInPiecesIsReadAcrossSteps) {
    std::string long_line = "X-Padding: " + std::string(3000, 'p') + "\r\n";
    srv_.add(httptest::stepped({"HTT", "P/1.1 200 OK\r", "\n" + long_line + "Content-Le", "ngth:", " 5\r",
                                "\n" + long_line + "\r", "\nhel", "lo"}));
    int32_t id = start(srv_.url("/slow"));
    // Up to the line end after the number, each piece only moves the scanner on.
    for (int i = 0; i < 5; ++i) {
        srv_.release();
        EXPECT_EQ(drain(id), -JYB_EAGAIN) << i;
        EXPECT_EQ(OPP_HTTP_DownLoadTotalSize(id), 0u) << i;
    }
    srv_.release();  // ends the length line, then the long line and half the blank line
    EXPECT_EQ(drain(id), -JYB_EAGAIN);
    EXPECT_EQ(OPP_HTTP_DownLoadTotalSize(id), 5u);
    srv_.release();  // "\nhel": the header ends inside this read
    ASSERT_EQ(step(id), 0);
    EXPECT_EQ(g_body, "hel");
    srv_.release();
    ASSERT_EQ(step(id), 0);
    EXPECT_EQ(OPP_HTTP_DownloadOk(id), 1);
    EXPECT_EQ(g_body, "hello");
}

TEST_F(Http, ReadsTheContentLengthLine) {
    struct Case {
        std::string line;
        int result;  // of the download
        uint32_t total;
    } cases[] = {
        {"Content-Length: 5", 0, 5},
        {"Content-Length:5", 0, 5},        // no blank: every digit still counts
        {"content-length:\t 5  ", 0, 5},   // names are case-insensitive; blanks around
        {"Content-Length: 00005", 0, 5},
        {"Content-Length: abc", -JYB_EPROTO, 0},
        {"Content-Length: -5", -JYB_EPROTO, 0},
        {"Content-Length: 5 5", -JYB_EPROTO, 0},
        {"Content-Length:", -JYB_EPROTO, 0},
        {"Content-Length: 4294967296", -JYB_EPROTO, 0},  // beyond the 32-bit total
        {"Transfer-Encoding: chunked", -JYB_EPROTO, 0},   // no length at all
        {"X-Content-Length: 5", -JYB_EPROTO, 0},
    };
    for (const Case &c : cases) {
        g_body.clear();
        srv_.add(Answer{{{"HTTP/1.1 200 OK\r\nDate: x\r\n" + c.line + "\r\n\r\nhello"}}});
        int32_t id = start(srv_.url("/len"));
        EXPECT_EQ(run(id), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(OPP_HTTP_DownLoadTotalSize(id), c.total) << c.line;
            EXPECT_EQ(g_body, "hello") << c.line;
            EXPECT_EQ(OPP_HTTP_DeInit(id), 0);
        } else {
            // The download is gone: its id is unknown from now on.
            EXPECT_EQ(OPP_HTTP_Download(id), -JYB_EINVAL) << c.line;
            EXPECT_EQ(g_body, "") << c.line;
        }
    }
    EXPECT_TRUE(logged("[HTTP]http parse knows other--unsupport!!!\r\n"));
}

TEST_F(Http, OnlyAStatus200IsAccepted) {
    const char *statuses[] = {
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/other\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 500 Internal Server Error\r\n\r\n",
        "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
        "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n",
        "garbage",
    };
    for (const char *s : statuses) {
        srv_.add(Answer{{{s}}});
        int32_t id = start(srv_.url("/s"));
        EXPECT_EQ(run(id), -JYB_ECONN) << s;
        EXPECT_EQ(JYB_GetLastError(), JYB_ECONN);
        EXPECT_EQ(OPP_HTTP_DeInit(id), -JYB_EINVAL) << s;
    }
    EXPECT_TRUE(logged("[HTTP]HTTP ACK err!\r\nHTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(g_chunks.empty());
}

TEST_F(Http, BytesBeyondTheAnnouncedLengthAreNotDelivered) {
    srv_.add(httptest::stepped({httptest::ok_header(10) + "0123456", "789abcdef"}, false));
    int32_t id = start(srv_.url("/more"));
    srv_.release();
    ASSERT_EQ(step(id), 0);
    srv_.release();
    ASSERT_EQ(step(id), 0);
    EXPECT_EQ(OPP_HTTP_DownloadOk(id), 1);
    EXPECT_EQ(g_body, "0123456789");
    EXPECT_EQ(OPP_HTTP_DownLoadSize(id), 10u);
}

TEST_F(Http, ServerClosingEarlyEndsTheDownload) {
    // Part of the body, then the end of the connection.
    srv_.add(Answer{{{httptest::ok_header(100) + std::string(40, 'b')}}});
    int32_t id = start(srv_.url("/short"));
    EXPECT_EQ(run(id), -JYB_ECONN);
    EXPECT_EQ(g_body, std::string(40, 'b'));
    EXPECT_EQ(OPP_HTTP_Download(id), -JYB_EINVAL);  // gone
    EXPECT_TRUE(logged("[HTTP] Closed by server after 40 of 100 bytes!\r\n"));

    // No answer at all.
    srv_.add(Answer{});
    id = start(srv_.url("/none"));
    EXPECT_EQ(run(id), -JYB_ECONN);
}

// The client never waits: a silent server costs the caller nothing but -11
// steps until its own timer runs out.
TEST_F(Http, SilentServerLeavesTheTimeOutToTheCaller) {
    srv_.add(httptest::stepped({"HTTP/1.1 200 OK\r\n"}));
    int32_t id = start(srv_.url("/silent"));
    srv_.release();
    T_SoftTimer timer;
    SoftTimer_Open(&timer, 5000);
    int passes = 0;
    while (SoftTimer_IsTimeout(&timer) != 0) {
        EXPECT_EQ(OPP_HTTP_Download(id), -JYB_EAGAIN);
        jyb_host_clock_advance(50);
        passes++;
    }
    SoftTimer_Close(&timer);
    EXPECT_GE(passes, 99);
    EXPECT_EQ(OPP_HTTP_DownloadOk(id), 0);
    EXPECT_EQ(OPP_HTTP_DeInit(id), 0);
    EXPECT_TRUE(srv_.client_closed());
}

TEST_F(Http, OverlappingDownloadsKeepTheirIds) {
    std::string one = pattern(3000);
    std::string two = pattern(500);
    srv_.add(httptest::file_answer(one, 1000));
    srv_.add(httptest::file_answer(two, 100));
    int32_t a = start(srv_.url("/a"));
    int32_t b = start(srv_.url("/b"));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(run(a), 0);
    EXPECT_TRUE(g_body == one);
    EXPECT_EQ(OPP_HTTP_DeInit(a), 0);
    EXPECT_EQ(OPP_HTTP_DeInit(a), -JYB_ENOTFOUND);

    // A new download while id 1 still runs gets id 0 again, not a second 1.
    srv_.add(httptest::file_answer(one, 1000));
    int32_t c = start(srv_.url("/c"));
    EXPECT_EQ(c, 0);
    g_body.clear();
    ASSERT_EQ(run(b), 0);
    EXPECT_TRUE(g_body == two);
    EXPECT_EQ(OPP_HTTP_DownLoadTotalSize(b), 500u);
    g_body.clear();
    ASSERT_EQ(run(c), 0);
    EXPECT_TRUE(g_body == one);

    for (int32_t unknown : {2, -1, 65536}) {
        EXPECT_EQ(OPP_HTTP_DownloadOk(unknown), 0);
        EXPECT_EQ(OPP_HTTP_DownLoadSize(unknown), 0u);
        EXPECT_EQ(OPP_HTTP_DownLoadTotalSize(unknown), 0u);
        EXPECT_EQ(OPP_HTTP_Download(unknown), -JYB_ENOTFOUND);
        EXPECT_EQ(OPP_HTTP_DeInit(unknown), -JYB_ENOTFOUND);
    }
    EXPECT_EQ(OPP_HTTP_DeInit(b), 0);
    EXPECT_EQ(OPP_HTTP_DeInit(c), 0);
    EXPECT_EQ(OPP_HTTP_Download(0), -JYB_EINVAL);  // no download at all
}

TEST_F(Http, StartFailuresReleaseEverything) {
    int32_t id = -1;
    EXPECT_EQ(OPP_HTTP_Init(nullptr, "http://127.0.0.1/x", collect), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_Init(&id, nullptr, collect), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_Init(&id, "http://127.0.0.1/x", nullptr), -JYB_EINVAL);
    EXPECT_EQ(OPP_HTTP_Init(&id, "http://127.0.0.1", collect), -JYB_EBADURL);
    EXPECT_EQ(OPP_HTTP_Init(&id, "https://127.0.0.1/x", collect), -JYB_EPROTO);

    // Nobody listens there.
    uint16_t closed = nettest::free_port();
    EXPECT_EQ(OPP_HTTP_Init(&id, ("http://127.0.0.1:" + std::to_string(closed) + "/x").c_str(), collect),
              -JYB_ECONN);

    // The request cannot be written.
    jyb_host_net_fail("lwip_send", EPIPE, 1);
    EXPECT_EQ(OPP_HTTP_Init(&id, srv_.url("/x").c_str(), collect), -JYB_EWRITE);

    // Every allocation of a start in turn: record, host, path, socket, request.
    // The socket layer reports its own allocation failure as a failed open.
    const int expected[] = {-JYB_ENOMEM, -JYB_ENOMEM, -JYB_ENOMEM, -JYB_ECONN, -JYB_ENOMEM};
    for (unsigned nth = 1; nth <= 5; ++nth) {
        jyb_host_heap_fail_nth(nth, 1);
        EXPECT_EQ(OPP_HTTP_Init(&id, srv_.url("/x").c_str(), collect), expected[nth - 1]) << nth;
    }
    jyb_host_heap_fail_nth(0, 0);
    EXPECT_TRUE(logged(" in func OPP_HTTP_Init!!!\r\n"));
    EXPECT_EQ(OPP_HTTP_Download(0), -JYB_EINVAL);  // no download was left behind
}

TEST_F(Http, StepWithoutHeapTriesAgainLater) {
    srv_.add(Answer{{{httptest::ok_header(3) + "abc"}}});
    int32_t id = start(srv_.url("/x"));
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(OPP_HTTP_Download(id), -JYB_ENOMEM);
    EXPECT_TRUE(logged(" in func OPP_HTTP_Download!!!\r\n"));
    ASSERT_EQ(run(id), 0);
    EXPECT_EQ(g_body, "abc");
}

}  // namespace
