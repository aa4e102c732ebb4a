// The HTTP side: every API call's main path and errors, the access token,
// the file server's folder bounds, upgrade progress and the event stream.
#include <httplib.h>
#include <unistd.h>

#include "cloud_fixture.h"
#include "peer_crypto.h"

namespace cloud_test {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Two ways to reach the server: call() for the JSON API, and raw_get() where the exact bytes of
// the request or the answer matter.
class Http : public CloudTest {
protected:
    httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }
    // status and parsed body of one call
    std::pair<int, json> call(const std::string &method, const std::string &path, const std::string &body = "",
                              bool with_token = true) {
        // A new client for each call, so no connection or header carries over from one call to the
        // next.
        httplib::Client cli("127.0.0.1", api_->port());
        const httplib::Headers h = with_token ? auth() : httplib::Headers{};
        // Anything but "GET" is sent as a POST, and a GET ignores the body argument.
        httplib::Result r = method == "GET" ? cli.Get(path, h) : cli.Post(path, h, body, "application/json");
        // Status 0 marks a call that got no HTTP answer, so it matches none of the expected codes.
        // A body that is not JSON becomes a discarded value below instead of an exception.
        if (!r) return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }
    // A raw request as the module's download client sends it; the whole answer.
    std::string raw_get(const std::string &target) {
        Raw r(api_->port(), false);
        // The target goes out byte for byte, so "..", "%2e" and a double slash reach the server as
        // written. "Connection: close" asks the server to end the connection after its answer,
        // which is what ends the loop below; otherwise it could sit out the 5 s wait.
        r.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::string all;
        for (;;) {
            pollfd p{fd_of(r), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char b[8192];
            const ssize_t n = ::recv(fd_of(r), b, sizeof b, 0);
            // Whatever arrived before the end is returned, even when it is shorter than
            // Content-Length. The test with cut downloads depends on that.
            if (n <= 0) break;
            all.append(b, static_cast<size_t>(n));
        }
        return all;
    }
    static int fd_of(Raw &r) { return r.fd(); }
};

TEST_F(Http, NoCallWorksWithoutTheToken) {
    // The list includes the page itself and a path that does not exist. The latter must also give
    // 401 and not 404, so the token is checked before the route.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"GET", "/"},
        {"GET", "/api/devices"},
        {"GET", std::string("/api/devices/") + kDev},
        {"GET", std::string("/api/devices/") + kDev + "/history"},
        {"GET", std::string("/api/devices/") + kDev + "/upgrades"},
        {"GET", std::string("/api/devices/") + kDev + "/requests"},
        {"GET", "/api/files"},
        {"GET", "/api/events"},
        {"GET", "/api/no-such-call"},
        {"POST", std::string("/api/devices/") + kDev + "/command"},
        {"POST", std::string("/api/devices/") + kDev + "/upgrade"},
        {"POST", std::string("/api/devices/") + kDev + "/log"},
    };
    // The device is online so that a command let through by mistake would really be sent, and
    // would show up in the history checked below.
    auto dev = online();
    for (const auto &[m, p] : calls) {
        SCOPED_TRACE(m + " " + p);
        auto [st, body] = call(m, p, R"({"set":{"power":true}})", false);
        EXPECT_EQ(st, 401);
        EXPECT_TRUE(body.contains("error"));
        httplib::Client cli("127.0.0.1", api_->port());
        // Near misses of the right token. The query form replaces its first five characters with
        // "wrong", keeping the length and the tail; the header form puts one character in front of
        // the complete token. A comparison of only part of the token would let one of them in.
        auto r = m == "GET" ? cli.Get(p + "?token=wrong" + token_.substr(5), httplib::Headers{})
                            : cli.Post(p, {{"Authorization", "Bearer x" + token_}}, "{}", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
    }
    // online() leaves four stored frames. Any command, upgrade or log request that slipped through
    // would add to them.
    EXPECT_EQ(store_->history(kDev, 100).size(), 4u) << "nothing was sent to the device (login and link only)";
    // The query form of the token works (what the browser's event stream uses).
    httplib::Client cli("127.0.0.1", api_->port());
    auto r = cli.Get("/api/devices?token=" + token_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Http, TheLoginUrlLeavesACookieForReloads) {
    httplib::Client cli("127.0.0.1", api_->port());
    // Opening the page with its login URL sets the cookie; nothing else does.
    struct Opening {
        std::string target;
        int status;
        bool cookie;
    };
    // The wrong token differs from the right one in its first character only. The last two targets
    // accept the token but set no cookie, so the cookie belongs to opening the page and not to
    // every request with a valid token.
    const std::vector<Opening> openings = {
        {"/?token=" + token_, 200, true},
        {"/index.html?token=" + token_, 200, true},
        {"/?token=x" + token_.substr(1), 401, false},
        {"/api/devices?token=" + token_, 200, false},
        {"/app.js?token=" + token_, 200, false},
    };
    for (const auto &o : openings) {
        SCOPED_TRACE(o.target);
        auto r = cli.Get(o.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, o.status);
        const std::string c = r->get_header_value("Set-Cookie");
        if (o.cookie) {
            // The whole header is compared, attributes included. HttpOnly keeps scripts from
            // reading the cookie, SameSite=Strict keeps the browser from sending it with requests
            // that other sites start, and without an expiry it lasts for the browser session.
            EXPECT_EQ(c, "jyb_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        } else {
            EXPECT_EQ(c, "");
        }
    }
    // The cookie stands for the token on the page and the API, and only the right one.
    struct Use {
        const char *name;
        std::string cookie;
        bool admitted;
    };
    // The cookie has to be found by its exact name. "jyb_tokenx" begins with that name and "token"
    // is the end of it, so a plain text search for either part would go wrong. In the second case
    // the pair stands between two others.
    const std::vector<Use> uses = {
        {"the cookie alone", "jyb_token=" + token_, true},
        {"among others", "theme=dark; jyb_token=" + token_ + "; x=1", true},
        {"a wrong token", "jyb_token=x" + token_.substr(1), false},
        {"a longer name", "jyb_tokenx=" + token_, false},
        {"the token under another name", "token=" + token_, false},
        {"empty", "jyb_token=", false},
    };
    auto dev = online();
    for (const auto &u : uses) {
        SCOPED_TRACE(u.name);
        // The client keeps no cookies by itself, so each request carries exactly the header given
        // here.
        const httplib::Headers h = {{"Cookie", u.cookie}};
        for (const std::string path : {"/", "/api/devices"}) {
            auto r = cli.Get(path, h);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, u.admitted ? 200 : 401) << path;
        }
        // The log call suits a repeated check. Both admitted cases get 202 although the device
        // never answers, whereas a second unanswered command would be refused with 409. The device
        // must be online for the 202.
        auto r = cli.Post(std::string("/api/devices/") + kDev + "/log", h, R"({"enable":false})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, u.admitted ? 202 : 401);
    }
}

// The table runs from top to bottom against one server, and later entries count what earlier ones
// left behind: the history, the list of downloads, the open requests. Adding, removing or moving
// an accepted call changes those numbers and the list of codes at the end.
TEST_F(Http, EachCallsMainPathAndErrors) {
    auto dev = online();
    // Gives the device its module list, with "mcu" at index 1, and makes this request and its
    // answer the newest two frames in the history.
    ASSERT_TRUE(dev->request(4010, ojson::parse(R"({"model":"1","modules":[{"name":"8710BN","version":"1.0.0"},{"name":"mcu","version":"3"}]})")));
    write_file("fw.bin", std::string(5000, 'F'));
    // A usable profile next to a file that is not one, so that the profile upgrades below fail
    // once for the content and once for the version.
    write_file("p.json", kProfile);
    const std::string d = std::string("/api/devices/") + kDev, d2 = std::string("/api/devices/") + kDev2;
    struct Case {
        const char *method;
        std::string path, body;
        int status;
        std::function<void(const json &)> check;
    };
    // An entry without a check compares only the status. kDev2 never logs in here, so a valid
    // command to it gives 409, while an id that is not registered gives 404. The other commands to
    // kDev are refused for their content, so none of them runs into the first one, which is still
    // unanswered.
    const std::vector<Case> cases = {
        {"GET", "/api/devices", "", 200,
         [](const json &b) {
             ASSERT_EQ(b["devices"].size(), 2u);
             EXPECT_EQ(b["devices"][0]["id"], kDev);
             EXPECT_TRUE(b["devices"][0]["online"].get<bool>());
             EXPECT_FALSE(b["devices"][1]["online"].get<bool>());
             EXPECT_EQ(b["devices"][0]["modules"][1]["name"], "mcu");
             EXPECT_FALSE(b["devices"][0].contains("pin"));
         }},
        {"GET", d, "", 200,
         [](const json &b) {
             std::vector<std::string> controls;
             for (const auto &p : b["datapoints"]) controls.push_back(p["control"]);
             // The controls follow the order of kProfile, whose data points have types 0 to 4:
             // power becomes a switch, temp a number, mode a select, label a text and blob a hex
             // field.
             EXPECT_EQ(controls, (std::vector<std::string>{"switch", "number", "select", "text", "hex"}));
             EXPECT_EQ(b["datapoints"][1]["min"], 16);
             EXPECT_EQ(b["datapoints"][2]["options"], json::parse("[0,1,2]"));
         }},
        {"GET", "/api/devices/0909", "", 404, nullptr},
        {"GET", d + "/history?limit=2", "", 200,
         [](const json &b) {
             // The newest frame comes first: the server's answer 4011 stands before the request
             // 4010 that caused it, and the ids fall accordingly.
             ASSERT_EQ(b["frames"].size(), 2u);
             EXPECT_EQ(b["frames"][0]["code"], 4011);
             EXPECT_EQ(b["frames"][0]["dir"], "down");
             EXPECT_EQ(b["frames"][1]["code"], 4010);
             EXPECT_GT(b["frames"][0]["id"], b["frames"][1]["id"]);
         }},
        {"GET", d + "/history?limit=0", "", 400, nullptr},
        {"GET", d + "/history?limit=x", "", 400, nullptr},
        {"GET", "/api/devices/0909/history", "", 404, nullptr},
        {"POST", d + "/command", R"({"set":{"temp":20}})", 202, [](const json &b) { EXPECT_EQ(b["serialId"], 0); }},
        {"POST", d + "/command", R"({"set":{"temp":99}})", 400,
         [](const json &b) { EXPECT_EQ(b["error"], "temp: must be 16 to 30"); }},
        {"POST", d + "/command", R"({"set":{"nope":1}})", 400, nullptr},
        {"POST", d + "/command", R"({"set":{}})", 400, nullptr},
        {"POST", d + "/command", R"({"set":{"temp":20},"serialId":256})", 400, nullptr},
        {"POST", d + "/command", "not json", 400, nullptr},
        {"POST", "/api/devices/0909/command", R"({"set":{"temp":20}})", 404, nullptr},
        {"POST", d2 + "/command", R"({"set":{"temp":20}})", 409, nullptr},
        {"POST", d + "/resource", R"({"serialId":1,"set":{"mode":2}})", 202, nullptr},
        {"POST", d + "/resource", R"({"set":{"mode":7}})", 400, nullptr},
        {"POST", d + "/log", R"({"enable":false})", 202, nullptr},
        {"POST", d + "/log", R"({"enable":"yes"})", 400, nullptr},
        {"POST", d + "/log", R"({"enable":true,"level":"LOUD"})", 400, nullptr},
        {"POST", d + "/query", "", 202, nullptr},
        {"POST", d + "/check", "{}", 202, nullptr},
        {"POST", d + "/subdevice", R"({"subDeviceId":"s-1"})", 202, nullptr},
        {"POST", d + "/subdevice", R"({"subDeviceId":"a\"b"})", 400, nullptr},
        {"POST", d + "/upgrade", R"({"kind":"firmware","file":"fw.bin","version":"2.0"})", 202,
         [](const json &b) {
             // An MD5 digest written as hex has 32 digits. The URL carries the dl number that ties
             // a later fetch to this download.
             EXPECT_EQ(b["md5"].get<std::string>().size(), 32u);
             EXPECT_NE(b["url"].get<std::string>().find("/files/fw.bin?dl="), std::string::npos);
         }},
        {"POST", d + "/upgrade", R"({"kind":"module","file":"fw.bin","version":"4","module":"mcu"})", 202, nullptr},
        {"POST", d + "/upgrade", R"({"kind":"module","file":"fw.bin","version":"4"})", 400, nullptr},
        {"POST", d + "/upgrade", R"({"kind":"profile","file":"fw.bin","version":"002"})", 400,
         [](const json &b) { EXPECT_NE(b["error"].get<std::string>().find("not a profile"), std::string::npos); }},
        {"POST", d + "/upgrade", R"({"kind":"profile","file":"p.json","version":"0002"})", 400, nullptr},
        {"POST", d + "/upgrade", R"({"kind":"firmware","file":"../cloud.db","version":"2"})", 400, nullptr},
        {"POST", d + "/upgrade", R"({"kind":"firmware","file":"none.bin","version":"2"})", 400, nullptr},
        {"POST", d + "/upgrade", R"({"kind":"boot","file":"fw.bin","version":"2"})", 400, nullptr},
        {"GET", d + "/upgrades", "", 200,
         [](const json &b) {
             // Only the two accepted upgrades are listed, the newest first; the refused ones left
             // no entry. The result stays null because the device has reported nothing yet.
             ASSERT_EQ(b["downloads"].size(), 2u);
             EXPECT_EQ(b["downloads"][0]["kind"], "module");
             EXPECT_EQ(b["downloads"][0]["module"], "mcu");
             EXPECT_EQ(b["downloads"][0]["size"], 5000);
             EXPECT_TRUE(b["downloads"][0]["result"].is_null());
         }},
        {"GET", d + "/requests", "", 200, [](const json &b) { EXPECT_EQ(b["requests"].size(), 8u); }},
        {"GET", "/api/files", "", 200,
         [](const json &b) {
             ASSERT_EQ(b["files"].size(), 2u);
             EXPECT_EQ(b["files"][0]["name"], "fw.bin");
             EXPECT_EQ(b["files"][0]["size"], 5000);
         }},
        {"POST", d + "/bogus", "{}", 404, nullptr},
        {"GET", "/api/nothing", "", 404, [](const json &b) { EXPECT_TRUE(b.contains("error")); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        auto [st, body] = call(c.method, c.path, c.body);
        EXPECT_EQ(st, c.status) << body.dump();
        // Must stop the test here, since looking up "error" in something that is not an object
        // would throw.
        ASSERT_TRUE(body.is_object()) << "every answer is a JSON object";
        if (c.status >= 400) {
            EXPECT_TRUE(body["error"].is_string());
        }
        // An assertion inside a check returns from that lambda only, so the remaining cases still
        // run.
        if (c.check) c.check(body);
    }
    // Only the accepted calls reached the device.
    std::vector<int> codes;
    // Eight is the number of calls answered with 202 in the table. The frames are read only now
    // and must come in the order in which the calls were made.
    for (int i = 0; i < 8; ++i) {
        auto r = dev->receive();
        ASSERT_TRUE(r) << dev->error();
        codes.push_back(r->code);
    }
    // In call order: command 2005, resource 2031, log 4009, query 2003, check 2025, subdevice
    // 2015, then 4013 twice, for the firmware and for the module upgrade.
    EXPECT_EQ(codes, (std::vector<int>{2005, 2031, 4009, 2003, 2025, 2015, 4013, 4013}));
    EXPECT_FALSE(dev->receive(100).has_value()) << "nothing more";
}

TEST_F(Http, FilesOnlyFromInsideTheFolder) {
    write_file("fw.bin", "firmware-bytes");
    // The link's own name is harmless and lies inside the folder; only its target is outside. A
    // check of the requested name alone would serve it.
    ASSERT_EQ(::symlink("/etc/hostname", (files_ + "/out.bin").c_str()), 0);
    // A regular file one level down is refused as well: just the files directly in the folder are
    // served.
    ASSERT_EQ(::mkdir((files_ + "/sub").c_str(), 0700), 0);
    std::ofstream(files_ + "/sub/x.bin") << "x";
    write_file(".hidden", "h");
    // raw_get() sends no token, so this also shows that the file server works without one, unlike
    // the API calls.
    const std::string ok = raw_get("/files/fw.bin");
    // rfind with position 0 tests whether the text starts with the given string.
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
    EXPECT_NE(ok.find("Content-Length: 14\r\n"), std::string::npos) << ok;
    EXPECT_EQ(ok.substr(ok.size() - 14), "firmware-bytes");
    // Parent paths are tried plain, with encoded dots and with an encoded slash. The rest are a
    // link out of the folder, a subfolder, the folder itself, a hidden file, an absolute path
    // after a double slash and a name that does not exist. All must look the same from outside:
    // 404.
    for (const char *t : {"/files/../cloud.db", "/files/%2e%2e/cloud.db", "/files/..%2fcloud.db", "/files/out.bin",
                          "/files/sub/x.bin", "/files/", "/files/.hidden", "/files//etc/hostname",
                          "/files/nothing.bin"}) {
        SCOPED_TRACE(t);
        const std::string r = raw_get(t);
        EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r.substr(0, 40);
        // The answer must neither repeat the requested path nor contain anything of the database;
        // either could bring in the word "cloud".
        EXPECT_EQ(r.find("cloud"), std::string::npos);
    }
}

TEST_F(Http, UpgradeProgressUntilTheModulesResult) {
    auto dev = online();
    // Larger than the 8192-byte buffer in raw_get(), so the download arrives over several reads.
    const std::string image(40000, 'M');
    write_file("mod.bin", image);
    write_file("p.json", kProfile);
    const std::string d = std::string("/api/devices/") + kDev;
    auto [st, body] = call("POST", d + "/upgrade", R"({"kind":"module","file":"mod.bin","version":"5","module":"mcu"})");
    ASSERT_EQ(st, 202) << body.dump();
    auto notice = dev->receive();
    ASSERT_TRUE(notice);
    ASSERT_EQ(notice->code, 4013);
    // Answering 0 accepts the notice and no more. The download keeps a null result until the
    // device reports the outcome with 4014.
    ASSERT_TRUE(dev->answer(*notice, 0));
    // The module downloads the announced URL (its own client: path with query, Host without port).
    const std::string url = notice->data["modules"][0]["url"];
    // Drops the scheme, host and port but keeps the query, whose dl number lets the server credit
    // the bytes to this download.
    const std::string path = url.substr(url.find("/files/"));
    const std::string got = raw_get(path);
    EXPECT_NE(got.find("Content-Length: 40000\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - image.size()), image);
    auto [st2, ups] = call("GET", d + "/upgrades");
    ASSERT_EQ(st2, 200);
    EXPECT_EQ(ups["downloads"][0]["id"], body["download"]);
    EXPECT_EQ(ups["downloads"][0]["seq"], body["seq"]) << "the notice's sequence";
    // Counts the bytes of the file, without the response header: exactly the 40000 of the image.
    EXPECT_EQ(ups["downloads"][0]["sent"], 40000);
    EXPECT_TRUE(ups["downloads"][0]["result"].is_null());
    // The report names the module, which is how it fits the open "mcu" download. Its status is the
    // string "0", while the API shows the number 0.
    ASSERT_TRUE(dev->request(4014, ojson::parse(R"({"status":"0","moduleName":"mcu","version":"5","type":"1"})")));
    auto [st3, done] = call("GET", d + "/upgrades");
    EXPECT_EQ(done["downloads"][0]["result"], 0);

    // A profile upgrade that succeeds gives the device the new profile and version.
    auto [st4, b4] = call("POST", d + "/upgrade", R"({"kind":"profile","file":"p.json","version":"003"})");
    ASSERT_EQ(st4, 202) << b4.dump();
    auto pn = dev->receive();
    ASSERT_TRUE(pn);
    EXPECT_EQ(pn->code, 4003);
    ASSERT_TRUE(dev->answer(*pn, 0));
    // The new version is looked up in the store only after this report; accepting the notice does
    // not yet mean that the profile is installed.
    ASSERT_TRUE(dev->request(4004, ojson::parse(R"({"status":"0","curVersion":"003"})")));
    EXPECT_EQ(store_->device(kDev)->profile_version, "003");
    auto [st5, b5] = call("GET", d + "/upgrades");
    EXPECT_EQ(b5["downloads"][0]["kind"], "profile");
    EXPECT_EQ(b5["downloads"][0]["result"], 0);
    // A refused notice ends its download with the module's number.
    auto [st6, b6] = call("POST", d + "/upgrade", R"({"kind":"firmware","file":"mod.bin","version":"9"})");
    ASSERT_EQ(st6, 202);
    auto fn = dev->receive();
    ASSERT_TRUE(fn);
    ASSERT_TRUE(dev->answer(*fn, 63));
    // answer() does not wait for the server, but a heartbeat does. It follows the refusal on the
    // same link, so once it is answered the server has read the refusal and the list below is up
    // to date.
    ASSERT_TRUE(dev->heartbeat());
    auto [st7, b7] = call("GET", d + "/upgrades");
    EXPECT_EQ(b7["downloads"][0]["kind"], "firmware");
    EXPECT_EQ(b7["downloads"][0]["result"], 63);
}

// The upgrade call's fault hooks: refused unless the server was started with them.
class HttpFaults : public Http {
protected:
    // SetUp reaches this through start(), so the server is built with the hooks already allowed.
    void tune(jyb_cloud::ServerOptions &o) override { o.upgrade_faults = true; }
};

TEST_F(Http, UpgradeFaultHooksAreRefusedByDefault) {
    auto dev = online();
    write_file("mod.bin", std::string(5000, 'M'));
    const std::string d = std::string("/api/devices/") + kDev + "/upgrade";
    // Each request would be valid without its extra field: the device is online, the file exists,
    // and kind and version are given. The 400 can therefore only come from the hook.
    for (const char *extra : {R"("md5":"00000000000000000000000000000000")", R"("cut_after":10)",
                              R"("cut_after":10,"cuts":2)"}) {
        SCOPED_TRACE(extra);
        auto [st, body] = call("POST", d, std::string(R"({"kind":"firmware","file":"mod.bin","version":"2",)") + extra + "}");
        EXPECT_EQ(st, 400) << body.dump();
    }
    EXPECT_FALSE(dev->receive(0)) << "nothing announced";
}

TEST_F(HttpFaults, WrongDigestAndCutDownloadsForTests) {
    auto dev = online();
    const std::string image(5000, 'M');
    write_file("mod.bin", image);
    const std::string d = std::string("/api/devices/") + kDev + "/upgrade";
    // The digest given here is announced in place of the file's own. The cuts apply to the first
    // two fetches, which end after 1000 of the 5000 bytes.
    auto [st, body] = call("POST", d, R"({"kind":"module","module":"mcu","file":"mod.bin","version":"2",)"
                                      R"("md5":"0123456789abcdef0123456789abcdef","cut_after":1000,"cuts":2})");
    ASSERT_EQ(st, 202) << body.dump();
    auto notice = dev->receive();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->data["modules"][0]["md5"], "0123456789abcdef0123456789abcdef");
    const std::string url = notice->data["modules"][0]["url"];
    const std::string path = url.substr(url.find("/files/"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string got = raw_get(path);
        // The header promises the full size even when the body is cut, which is how a client can
        // tell that bytes are missing.
        EXPECT_NE(got.find("Content-Length: 5000\r\n"), std::string::npos);
        // Skips the 4 bytes of the blank line that ends the header, so that only the body is
        // compared.
        const size_t body_at = got.find("\r\n\r\n") + 4;
        // With "cuts":2, requests 0 and 1 stop at 1000 bytes and request 2 gets all 5000.
        EXPECT_EQ(got.substr(body_at), i < 2 ? image.substr(0, 1000) : image) << "the first two requests are cut";
    }
    // The limits of the hooks: a cut at 5000 equals the file's size and would cut nothing, and a
    // negative one makes no sense. "cuts" needs "cut_after" and must be at least 1, and the digest
    // must be a string that is not empty.
    for (const char *bad : {R"("cut_after":5000)", R"("cut_after":-1)", R"("cuts":2)", R"("cut_after":1,"cuts":0)",
                            R"("md5":"")", R"("md5":7)"}) {
        SCOPED_TRACE(bad);
        auto [st2, b2] = call("POST", d, std::string(R"({"kind":"firmware","file":"mod.bin","version":"2",)") + bad + "}");
        EXPECT_EQ(st2, 400) << b2.dump();
    }
}

TEST_F(Http, AModuleWithoutItsProfileIsOfferedItOnceASession) {
    // Inserting at index 1 puts the version right after the opening brace, so the document begins
    // {"version":"7","mode":"MODEL". kDev2 keeps kProfile, which names no version.
    const std::string doc = std::string(kProfile).insert(1, R"("version":"7",)");
    ASSERT_TRUE(store_->set_profile(kDev, doc));
    auto dev = online();
    const ojson none = ojson::parse(R"({"profileVersion":"0"})");
    // Nothing else from the server after the frames before this heartbeat's answer.
    auto nothing_more = [](jyb_peer::SimDevice &d) {
        EXPECT_TRUE(d.heartbeat()) << d.error();
        auto extra = d.receive(0);
        EXPECT_FALSE(extra) << "unexpected " << extra->code;
    };
    ASSERT_TRUE(dev->request(4000, none)) << dev->error();
    auto notice = dev->receive();
    ASSERT_TRUE(notice) << dev->error();
    ASSERT_EQ(notice->code, 4003);
    const auto &lp = notice->data["latestProfile"];
    EXPECT_EQ(lp["latestVersion"], "7");
    // The digest covers the registered text byte for byte, so the store must not reformat the
    // document.
    EXPECT_EQ(lp["profileMd5"], jyb_peer::md5_hex(doc));
    const std::string prefix = "http://127.0.0.1:" + std::to_string(api_->port()) + "/profiles/" + kDev + ".json?dl=";
    const std::string url = lp["profileUrl"];
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    // What follows "dl=" is the id of the download, which the upgrades call must list as a number.
    const std::string dl = url.substr(prefix.size());
    auto [ust, listed] = call("GET", std::string("/api/devices/") + kDev + "/upgrades");
    ASSERT_EQ(ust, 200);
    EXPECT_EQ(listed["downloads"][0]["id"], std::stoll(dl));
    EXPECT_EQ(listed["downloads"][0]["seq"], notice->sequence()) << "the notice's sequence";
    // The module repeats its report every 10 s: one announcement a session.
    ASSERT_TRUE(dev->request(4000, none));
    nothing_more(*dev);
    ASSERT_TRUE(dev->answer(*notice, 0));

    // Only the announced download fetches the document, and only while it is open.
    httplib::Client cli("127.0.0.1", api_->port());
    struct Fetch {
        std::string path;
        int status;
    };
    const std::string path = url.substr(url.find("/profiles/"));
    // No token is sent, so the announced URL alone admits the fetch. Adding a "0" to the number
    // gives another id, for example 1 becomes 10. The right number under the path of kDev2 is
    // refused too, because a download belongs to one device.
    const std::vector<Fetch> fetches = {
        {path, 200},
        {std::string("/profiles/") + kDev + ".json", 404},
        {std::string("/profiles/") + kDev + ".json?dl=" + dl + "0", 404},
        {std::string("/profiles/") + kDev2 + ".json?dl=" + dl, 404},
        {std::string("/profiles/") + kDev + ".json?dl=x", 404},
    };
    for (const auto &f : fetches) {
        SCOPED_TRACE(f.path);
        auto r = cli.Get(f.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, f.status);
        if (f.status == 200) {
            EXPECT_EQ(r->body, doc);
        }
    }
    // This report names no version, unlike the one in the upgrade test, so the "7" stored
    // afterwards has to come from what was offered.
    ASSERT_TRUE(dev->request(4004, ojson::parse(R"({"status":"0"})")));
    auto [st, ups] = call("GET", std::string("/api/devices/") + kDev + "/upgrades");
    ASSERT_EQ(st, 200);
    // One entry, although the device reported version "0" twice.
    ASSERT_EQ(ups["downloads"].size(), 1u);
    EXPECT_EQ(ups["downloads"][0]["kind"], "profile");
    EXPECT_EQ(ups["downloads"][0]["result"], 0);
    EXPECT_EQ(store_->device(kDev)->profile_version, "7");
    EXPECT_EQ(store_->device(kDev)->profile, doc) << "the registered document stays";
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << "the download has ended";

    // Next session: a module that has this version, or another device whose
    // profile names no version, is not offered anything.
    dev->close();
    // The old link was closed first because the new device connects before the assignment destroys
    // the old object; otherwise both would be logged in for a moment.
    dev = online();
    ASSERT_TRUE(dev->request(4000, ojson::parse(R"({"profileVersion":"7"})")));
    nothing_more(*dev);
    auto other = online(kDev2, kPin2);
    ASSERT_TRUE(other->request(4000, none));
    nothing_more(*other);
    // A module reporting another version is offered this one again.
    ASSERT_TRUE(dev->request(4000, ojson::parse(R"({"profileVersion":"2"})")));
    auto again = dev->receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code, 4003);
}

TEST_F(Http, EventsStreamLiveFrames) {
    // The stream stays open without end, so it is read from a bare socket instead of waiting for a
    // complete HTTP answer.
    Raw sse(api_->port(), false);
    sse.send("GET /api/events?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string seen;
    // Reads until all the texts have been seen, at most 50 times with up to 5 s for each. A text
    // may be split over two reads, so the search always covers everything received since the
    // start. Giving up is silent; the checks after each call report what is missing.
    auto read_until = [&](const std::vector<std::string> &texts) {
        auto missing = [&] {
            for (const auto &t : texts)
                if (seen.find(t) == std::string::npos) return true;
            return false;
        };
        for (int i = 0; i < 50 && missing(); ++i) {
            pollfd p{sse.fd(), POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            char b[8192];
            const ssize_t n = ::recv(sse.fd(), b, sizeof b, 0);
            if (n <= 0) break;
            seen.append(b, static_cast<size_t>(n));
        }
    };
    // The stream's header and a first comment come at once, before any event,
    // once the stream is registered for events.
    read_until({"text/event-stream", ": connected\n\n"});
    ASSERT_NE(seen.find("text/event-stream"), std::string::npos);
    ASSERT_NE(seen.find(": connected\n\n"), std::string::npos) << seen;
    // The device logs in only now that the stream is known to be registered. Events published
    // earlier could be missed and the test would fail at random.
    auto dev = online();
    read_until({"\"code\":1005", "event: device"});
    EXPECT_NE(seen.find("event: frame"), std::string::npos);
    EXPECT_NE(seen.find("\"code\":1005"), std::string::npos);
    EXPECT_NE(seen.find("event: device"), std::string::npos);
    // Looks through everything received up to here, which includes frames of the login, where the
    // session key and the device's token are handed out.
    EXPECT_EQ(seen.find(dev->session_key()), std::string::npos) << "no secret in events";
    EXPECT_EQ(seen.find(dev->token()), std::string::npos) << "no secret in events";
}

TEST_F(Http, DisconnectDropsTheLinkUntilTheDeviceLogsInAgain) {
    auto dev = online();
    const std::string d = std::string("/api/devices/") + kDev;
    auto [st, body] = call("POST", d + "/disconnect", "{}");
    // The answer is 200 and not 202: it already carries the number of closed connections instead
    // of announcing work to come.
    ASSERT_EQ(st, 200) << body.dump();
    EXPECT_GE(body["closed"].get<int>(), 1);
    // Waiting for the end as the device sees it comes first, so the offline checks below do not
    // race with the closing.
    EXPECT_TRUE(dev->closed_by_server(2000)) << "the device's link is closed";
    EXPECT_FALSE(server_->online(kDev));
    EXPECT_FALSE(call("GET", d, "").second["online"].get<bool>());
    EXPECT_EQ(call("POST", d + "/command", R"({"set":{"temp":20}})").first, 409) << "offline: refused";
    // Repeating the call for a registered device that is offline is no error, it just closes 0. An
    // unknown id still gives 404.
    EXPECT_EQ(call("POST", d + "/disconnect", "{}").second["closed"], 0) << "nothing left to close";
    EXPECT_EQ(call("POST", "/api/devices/0909/disconnect", "{}").first, 404);
    // A new login brings it back.
    auto again = online();
    EXPECT_TRUE(server_->online(kDev));
    EXPECT_EQ(call("POST", d + "/command", R"({"set":{"temp":20}})").first, 202);
}

TEST_F(Http, ASecondCommandWaitsUntilTheFirstIsAnswered) {
    // The module answers with the newest open request's sequence of a code: two
    // commands in flight would give the first's answer to the second.
    auto dev = online();
    const std::string d = std::string("/api/devices/") + kDev;
    const std::string cmd = R"({"set":{"temp":20}})";
    auto [st, first] = call("POST", d + "/command", cmd);
    ASSERT_EQ(st, 202);
    // The same code, 2005, to the same device while the first is unanswered. The refusal goes by
    // code, so the resource call below, which is sent as 2031, passes.
    auto busy = call("POST", d + "/command", cmd);
    EXPECT_EQ(busy.first, 409);
    EXPECT_NE(busy.second["error"].get<std::string>().find("still waits for its answer"), std::string::npos);
    EXPECT_EQ(call("POST", d + "/resource", R"({"set":{"mode":2}})").first, 202) << "another code goes";
    EXPECT_EQ(call("POST", d + "/log", R"({"enable":true})").first, 202);
    EXPECT_EQ(call("POST", d + "/log", R"({"enable":true})").first, 202) << "the module itself answers 4009";
    // Answered: the next one goes, and its answer is its own.
    auto req = dev->receive();
    ASSERT_TRUE(req);
    ASSERT_EQ(req->code, 2005);
    ASSERT_TRUE(dev->answer(*req, 0));
    // answer() returns before the server has necessarily read the answer, so the command is
    // retried every 5 ms, up to 200 times, until it is accepted. Zero means not accepted yet.
    int second = 0;
    for (int i = 0; i < 200 && second == 0; ++i) {
        auto r = call("POST", d + "/command", cmd);
        if (r.first == 202) second = r.second["seq"];
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(second, 0) << "the answer reached the cloud";
    // Never answered: after 30 s another may go.
    now_ms_ += 29 * 1000;
    EXPECT_EQ(call("POST", d + "/command", cmd).first, 409);
    now_ms_ += 1000;
    EXPECT_EQ(call("POST", d + "/command", cmd).first, 202);
    json reqs = call("GET", d + "/requests", "").second["requests"];
    int answered = 0;
    // Three commands were accepted and one was answered. The answer must be booked on the first
    // one's sequence, and neither the later commands nor the elapsed 30 s may mark another as
    // answered.
    for (const auto &r : reqs)
        if (r["code"] == 2005 && r["answered"].get<bool>()) {
            ++answered;
            EXPECT_EQ(r["seq"], first["seq"]);
        }
    EXPECT_EQ(answered, 1);
}

}  // namespace
}  // namespace cloud_test
