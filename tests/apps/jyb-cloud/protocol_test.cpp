// The wire as a module sees it: frames built and read in the test with
// OpenSSL directly, against jyb-cloud on loopback.
#include <chrono>

#include "cloud_cipher.h"
#include "cloud_fixture.h"
#include "profile.h"

namespace cloud_test {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// MD5 as lower-case hex, computed here with OpenSSL.
std::string md5(const std::string &s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    std::string out;
    // Room for two hex digits and the terminating zero that snprintf writes for each byte of the
    // digest.
    char b[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

// The pointer refers to the string's own buffer, so the string must outlive its use and must not
// change meanwhile.
const unsigned char *uc(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// The outer object of a server frame and its inner object decrypted with key and IV.
struct Opened {
    json outer;
    ojson inner;
};
// Anything that fails on the way leaves the remaining parts unset instead of throwing: a bad
// prefix gives two null members, a missing "data" gives a null inner. Callers therefore test
// is_object() before they read members.
Opened open_frame(const std::string &f, const std::string &key, const std::string &iv) {
    Opened o;
    // Five bytes are the least a frame can have, three for the prefix and two for the line end.
    // The check also keeps the subtraction below from wrapping around.
    if (f.size() < 5 || f.compare(0, 3, "QMZ") != 0) return o;
    // Drops the three prefix bytes and the last two, which are taken to be CR LF without a look at
    // them. With exceptions switched off, bad JSON gives a discarded value, for which is_object()
    // is false.
    o.outer = json::parse(f.substr(3, f.size() - 5), nullptr, false);
    if (!o.outer.is_object() || !o.outer.contains("data")) return o;
    // Parsed as ordered_json so that the members keep their order on the wire. A plain json object
    // would sort them, and the order checks made through keys() would prove nothing.
    o.inner = ojson::parse(jyb_test::cloud_decrypt(o.outer["data"], uc(key), uc(iv)), nullptr, false);
    return o;
}

// Gives the member names in wire order. A null value has no elements, so a frame that could not be
// opened gives an empty list and fails the comparison with the wanted names.
std::vector<std::string> keys(const ojson &o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

bool alnum16(const json &v) {
    if (!v.is_string()) return false;
    const std::string s = v.get<std::string>();
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum((unsigned char)c); });
}

class Protocol : public CloudTest {};

// Plays the whole handshake by hand: login under the PIN, then link under the session key and
// token that the login answer hands out. Each step needs values from the one before, hence the
// ASSERTs on the objects that are read next.
TEST_F(Protocol, LoginAndLinkAsTheModulePerformsThem) {
    // The PIN supplies both secrets of the login: characters 0 to 15 are the key and characters 16
    // to 31 the IV.
    const std::string pin = kPin, key = pin.substr(0, 16), iv = pin.substr(16, 16);
    // Both passes use the same server and store, so the udp pass is a second login of the same
    // device, again starting at sequence 0.
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        Raw login(server_->login_port(), udp);
        ASSERT_TRUE(login.ok());
        const std::string inner = std::string(R"({"sequence":"0","deviceId":")") + kDev +
                                  R"(","time":1577836800,"version":"1.0","devMac":"02005e000001","devKXUP":")" + kKxup +
                                  R"(","parentDevMac":"02005e0000fe","ip":"127.0.0.1","rptType":"1"})";
        // The device id stands in clear beside the encrypted data. In the link frame further down
        // the token takes that place.
        login.send(std::string("QMZ{\"code\":1002,\"deviceId\":\"") + kDev + "\",\"data\":\"" +
                   jyb_test::cloud_encrypt(inner, uc(key), uc(iv)) + "\"}\r\n");
        Opened a = open_frame(login.frame(), key, iv);
        ASSERT_TRUE(a.outer.is_object());
        EXPECT_EQ(a.outer["code"], 1003);
        EXPECT_FALSE(a.outer.contains("token")) << "the server's frames carry code and data only";
        ASSERT_TRUE(a.inner.is_object()) << "the answer decrypts with the PIN halves";
        EXPECT_EQ(a.inner["sequence"], "0");
        EXPECT_EQ(a.inner["result"], 0);
        EXPECT_TRUE(a.inner["time"].is_number_unsigned());
        EXPECT_TRUE(alnum16(a.inner["sessionKey"]));
        EXPECT_TRUE(alnum16(a.inner["token"]));
        const std::string link_host = "127.0.0.1:" + std::to_string(server_->link_port());
        EXPECT_EQ(a.inner["tcpHost"], link_host);
        // A login over TCP must not be offered a udpHost, while one over UDP gets both hosts, with
        // the same address and port.
        EXPECT_EQ(a.inner.contains("udpHost"), udp);
        if (udp) {
            EXPECT_EQ(a.inner["udpHost"], link_host);
        }
        // Looks for the very values just issued, so it catches them in whatever line of the log
        // they might appear.
        EXPECT_EQ(log_text().find(a.inner["sessionKey"].get<std::string>()), std::string::npos) << "secret logged";
        EXPECT_EQ(log_text().find(a.inner["token"].get<std::string>()), std::string::npos) << "secret logged";

        // From here on the PIN halves are no longer used: the session key serves as key and IV at
        // once, in both directions.
        const std::string sk = a.inner["sessionKey"], tok = a.inner["token"];
        Raw link(server_->link_port(), udp);
        const std::string li = R"({"sequence":"1","token":")" + tok + R"(","time":1577836801,"devVersion":"2.0.1","model":"1"})";
        link.send("QMZ{\"code\":1004,\"token\":\"" + tok + "\",\"data\":\"" + jyb_test::cloud_encrypt(li, uc(sk), uc(sk)) +
                  "\"}\r\n");
        Opened b = open_frame(link.frame(), sk, sk);
        EXPECT_EQ(b.outer["code"], 1005);
        ASSERT_TRUE(b.inner.is_object()) << "the link answer decrypts with the session key";
        EXPECT_EQ(b.inner["sequence"], "1");
        EXPECT_EQ(b.inner["result"], 0);
        EXPECT_EQ(b.inner["heartBeat"], 60);
        EXPECT_EQ(b.inner["authInterval"], 0);
        EXPECT_TRUE(server_->online(kDev));
        // The devVersion sent in the link request ends up as the firmware version in the registry.
        EXPECT_EQ(store_->device(kDev)->fw_version, "2.0.1");
    }
}

// The device differs from the registered one only in kxup, so its PIN still encrypts correctly.
// The error text carries the result number 1, which shows that the server answered and did not
// just drop the connection.
TEST_F(Protocol, LoginWithAnotherIdentityCodeIsRefusedInTheAnswer) {
    auto cfg = config();
    cfg.kxup = "KXUP999999999999";
    jyb_peer::SimDevice d(cfg);
    EXPECT_FALSE(d.login());
    EXPECT_EQ(d.error(), "login refused with result 1");
}

// Sends one request of each kind over a single session and checks that the answer has the
// request's code plus one, such as 2007 for 2006, and repeats its sequence. The registry checks
// after the loop rely on what these same requests reported.
TEST_F(Protocol, EveryDeviceRequestIsAnsweredWithItsSequence) {
    auto dev = online();
    struct Case {
        int code;
        ojson members;
        int result;
        std::vector<std::string> extra;  // members after "result"
    };
    // A nonzero result still comes in a normal answer, as 2050 shows with 38. Case 2016 expects a
    // subDeviceId member although its request carries none. When a case is changed, the registry
    // checks at the end may have to follow.
    const std::vector<Case> cases = {
        {1000, ojson::object(), 0, {}},
        {2006, ojson::parse(R"({"statusSerials":[{"serialId":"0","statusSerial":[{"statusName":"temp","curStatusValue":"21"}]}]})"), 0, {}},
        {2008, ojson::parse(R"({"alarm":{"serialId":"0","statusName":"power","curStatusValue":"true","dscp":"x","alarmTime":1}})"), 0, {}},
        {2010, ojson::parse(R"({"error":{"serialId":"0","errorCode":"42","errorInfo":"no","errorTime":1}})"), 0, {}},
        {2012, ojson::parse(R"({"subDeviceId":"sub-1"})"), 0, {"subDeviceId"}},
        {2016, ojson::object(), 0, {"subDeviceId"}},
        {2022, ojson::object(), 0, {}},
        {2026, ojson::object(), 0, {}},
        {2028, ojson::parse(R"({"resourceSerials":[]})"), 0, {}},
        {2032, ojson::parse(R"({"event":[]})"), 0, {}},
        {3000, ojson::object(), 0, {}},
        {4000, ojson::parse(R"({"profileVersion":"001"})"), 0, {}},
        {4004, ojson::parse(R"({"status":"0","curVersion":"001"})"), 0, {}},
        {4006, ojson::parse(R"({"logInfo":{"message":"hello"}})"), 0, {}},
        {4010, ojson::parse(R"({"model":"1","modules":[{"name":"8710BN","version":"1.2.3"},{"name":"mcu","version":"4"}]})"), 0, {}},
        {4014, ojson::parse(R"({"status":"0","moduleName":"mcu","version":"4","type":"1"})"), 0, {}},
        {2050, ojson::object(), 38, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The returned sequence is kept for comparison with the answer; a negative value means
        // that the request was not sent.
        const int seq = dev->send(c.code, c.members);
        ASSERT_GE(seq, 0) << dev->error();
        auto r = dev->receive();
        ASSERT_TRUE(r) << dev->error();
        EXPECT_EQ(r->code, c.code + 1);
        // Read back with OpenSSL, not the peer's own code.
        Opened o = open_frame(r->raw, dev->session_key(), dev->session_key());
        // The vectors are compared element by element, so a member that is added, missing or moved
        // fails the test, whatever its value.
        std::vector<std::string> want = {"sequence", "deviceId", "time", "result"};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(keys(o.inner), want);
        EXPECT_EQ(o.inner["sequence"], std::to_string(seq));
        EXPECT_EQ(o.inner["deviceId"], kDev);
        EXPECT_EQ(o.inner["result"], c.result);
    }
    // The loop took exactly one frame for each request, so a frame found here would be a second
    // answer or something the server sent unasked.
    EXPECT_EQ(dev->receive(0).has_value(), false) << "one answer per request";
    // What the reports said is in the registry.
    auto d = store_->device(kDev);
    // Both 4000 and 4004 reported "001", so this value does not tell which of the two was stored.
    EXPECT_EQ(d->profile_version, "001");
    // This is the version that 4010 gave for the module 8710BN. The later 4014 names mcu, and its
    // version 4 must not replace it.
    EXPECT_EQ(d->fw_version, "1.2.3");
    // Both sides are parsed first, so spacing and member order in the stored text play no part.
    EXPECT_EQ(json::parse(d->modules), json::parse(R"([{"name":"8710BN","version":"1.2.3"},{"name":"mcu","version":"4"}])"));
    auto dp = server_->device_json(kDev, true);
    ASSERT_TRUE(dp);
    EXPECT_EQ((*dp)["datapoints"][1]["name"], "temp");
    // The report carried the text "21", while the JSON view must give the number 21; a string
    // would not compare equal.
    EXPECT_EQ((*dp)["datapoints"][1]["value"], 21);
}

// Triggers each kind of server request in turn, reads it as the device would, checks code, member
// order and values, and answers it. One session serves all cases, so the sequence numbers run on
// from case to case.
TEST_F(Protocol, EachServerRequestCarriesItsMembers) {
    auto dev = online();
    // Both files must exist before the cases run, because the upgrade calls name them. The
    // expected MD5 values are computed from the same contents.
    write_file("fw.bin", std::string(3000, 'F'));
    write_file("p.json", kProfile);
    const std::string md5_fw = md5(std::string(3000, 'F')), md5_p = md5(kProfile);
    const std::string files = "http://127.0.0.1:" + std::to_string(api_->port()) + "/files/";
    struct Case {
        const char *what;
        // Held as a function so that the request goes out only when its turn comes in the loop,
        // after the previous one has been received and answered.
        std::function<jyb_cloud::CallResult()> call;
        int code;
        std::vector<std::string> keys;  // after sequence, deviceId, time
        std::string members;            // the members, as JSON text in order (url checked apart)
    };
    // Sent members come out sorted by name: "power" is written before "label" in the command, yet
    // label is expected first. A command turns true into "1" and serialId 2 into "2", whereas a
    // resource keeps 20 as a number and uses serialId "0" when none is given. The two upgrades
    // leave the text empty because their URLs are checked by prefix.
    const std::vector<Case> cases = {
        {"query", [&] { return server_->send_request(kDev, 2003, ojson::object()); }, 2003, {}, "{}"},
        {"command",
         [&] { return server_->command(kDev, json::parse(R"({"set":{"power":true,"label":"hi"},"serialId":2})")); },
         2005, {"serialId", "cmd"},
         R"({"serialId":"2","cmd":[{"cmdName":"label","cmdParam":"hi"},{"cmdName":"power","cmdParam":"1"}]})"},
        {"sub-device", [&] { return server_->send_request(kDev, 2015, ojson{{"subDeviceId", "sub-7"}}); }, 2015,
         {"subDeviceId"}, R"({"subDeviceId":"sub-7"})"},
        {"check", [&] { return server_->send_request(kDev, 2025, ojson::object()); }, 2025, {}, "{}"},
        {"resource", [&] { return server_->resource(kDev, json::parse(R"({"set":{"temp":20,"label":"ab"}})")); },
         2031, {"resourceSerials"},
         R"({"resourceSerials":[{"serialId":"0","resourceSerial":[{"resourceName":"label","resourceInfo":"ab"},{"resourceName":"temp","resourceInfo":20}]}]})"},
        {"log", [&] { return server_->log_switch(kDev, json::parse(R"({"enable":true,"level":"WARN"})")); }, 4009,
         {"switch", "logLevel"}, R"({"switch":"Y","logLevel":"WARN"})"},
        {"profile", [&] { return server_->upgrade(kDev, json::parse(R"({"kind":"profile","file":"p.json","version":"002"})")); },
         4003, {"latestProfile"}, ""},
        {"firmware", [&] { return server_->upgrade(kDev, json::parse(R"({"kind":"firmware","file":"fw.bin","version":"2.0"})")); },
         4013, {"modules"}, ""},
    };
    // Raised before each comparison, so the first server request of the session must carry 1, and
    // the eighth 8.
    int expected_seq = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto res = c.call();
        // 202 says that the request was accepted; the device's answer comes later and is checked
        // through the request list at the end.
        ASSERT_EQ(res.status, 202) << res.body.dump();
        EXPECT_EQ(res.body["seq"], ++expected_seq) << "server requests are numbered in the session";
        auto r = dev->receive();
        ASSERT_TRUE(r) << dev->error();
        EXPECT_EQ(r->code, c.code);
        ASSERT_LT(r->raw.size(), 4096u);
        Opened o = open_frame(r->raw, dev->session_key(), dev->session_key());
        std::vector<std::string> want = {"sequence", "deviceId", "time"};
        want.insert(want.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(keys(o.inner), want);
        EXPECT_EQ(o.inner["sequence"], std::to_string(expected_seq));
        EXPECT_EQ(o.inner["deviceId"], kDev);
        // Works on a copy, since o.inner is still needed for the upgrade checks. Without the three
        // common members, the dump holds just what this kind of request adds, in wire order.
        ojson members = o.inner;
        for (const char *k : {"sequence", "deviceId", "time"}) members.erase(k);
        if (!c.members.empty()) {
            EXPECT_EQ(members.dump(), c.members);
        }
        if (c.code == 4003) {
            const auto &lp = o.inner["latestProfile"];
            EXPECT_EQ(keys(lp), (std::vector<std::string>{"latestVersion", "profileUrl", "profileMd5"}));
            EXPECT_EQ(lp["latestVersion"], "002");
            EXPECT_EQ(lp["profileMd5"], md5_p);
            // rfind with position 0 can match only at the start, so this is a test for the prefix.
            // The value after "dl=" is left open.
            EXPECT_EQ(lp["profileUrl"].get<std::string>().rfind(files + "p.json?dl=", 0), 0u);
        }
        if (c.code == 4013) {
            const auto &m = o.inner["modules"][0];
            EXPECT_EQ(keys(m), (std::vector<std::string>{"name", "version", "url", "md5"}));
            EXPECT_EQ(m["name"], "8710BN");
            EXPECT_EQ(m["md5"], md5_fw);
            EXPECT_EQ(m["url"].get<std::string>().rfind(files + "fw.bin?dl=", 0), 0u);
        }
        // The module's answer closes the request.
        ASSERT_TRUE(dev->answer(*r, 0));
    }
    // The answers were taken (each closes its request); the heartbeat's answer
    // comes after the server has read them all.
    ASSERT_TRUE(dev->heartbeat()) << dev->error();
    const json reqs = server_->requests_json(kDev)["requests"];
    // Comes before the loop because an empty or short list would otherwise pass with too few
    // requests looked at.
    ASSERT_EQ(reqs.size(), cases.size());
    for (const auto &q : reqs) EXPECT_TRUE(q["answered"].get<bool>()) << q.dump();
}

// Covers the same exchange of command and answer over UDP, then lets the clock run past the
// heartbeat time without a frame from the device.
TEST_F(Protocol, ADeviceLinkedOverUdpGetsRequestsAndGoesOfflineWhenSilent) {
    auto dev = online(kDev, kPin, true);
    ASSERT_TRUE(dev->link_udp());
    EXPECT_TRUE(server_->online(kDev));
    auto res = server_->command(kDev, json::parse(R"({"set":{"mode":1}})"));
    ASSERT_EQ(res.status, 202) << res.body.dump();
    auto r = dev->receive();
    ASSERT_TRUE(r) << dev->error();
    EXPECT_EQ(r->code, 2005);
    EXPECT_EQ(r->data["cmd"][0]["cmdParam"], "1");
    ASSERT_TRUE(dev->answer(*r, 0));
    // The heartbeat's answer shows that the server has got past the command's answer, so the
    // request list can be read without waiting.
    ASSERT_TRUE(dev->heartbeat());
    EXPECT_TRUE(server_->requests_json(kDev)["requests"][0]["answered"].get<bool>());
    // The link answer sets a heartBeat of 60, so 71 seconds of silence is too long. The clock must
    // move before check_timeouts() looks at it, and the test need not wait in real time.
    now_ms_ += 71 * 1000;
    server_->check_timeouts();
    EXPECT_FALSE(server_->online(kDev));
    // A command for an offline device is turned down with 409; it is not accepted with 202 to be
    // delivered later.
    EXPECT_EQ(server_->command(kDev, json::parse(R"({"set":{"mode":1}})")).status, 409);
}

TEST(ProfileCommands, ValuesOfTheFiveTypes) {
    std::string why;
    auto p = jyb_cloud::parse_profile(kProfile, &why);
    ASSERT_TRUE(p) << why;
    EXPECT_TRUE(p->model_mode);
    struct Case {
        const char *name;
        json value;
        const char *param;  // nullptr: refused
    };
    // Range ends are included: temp takes 16 and 30 but refuses 15 and 31. Types are not
    // converted, so "20" is no number for temp, though power takes 1 for true. A label needs 1 to
    // 10 characters, without quote, backslash or newline. A blob needs pairs of hex digits and
    // comes out in lower case, "A1b2" as "a1b2".
    const std::vector<Case> cases = {
        {"power", true, "1"},          {"power", false, "0"},        {"power", 1, "1"},
        {"power", "on", nullptr},      {"power", 2, nullptr},        {"temp", 16, "16"},
        {"temp", 30, "30"},            {"temp", 31, nullptr},        {"temp", 15, nullptr},
        {"temp", 20.5, nullptr},       {"temp", "20", nullptr},      {"mode", 2, "2"},
        {"mode", 3, nullptr},          {"label", "hello", "hello"},  {"label", "", nullptr},
        {"label", "0123456789", "0123456789"},                        {"label", "01234567890", nullptr},
        {"label", "a\"b", nullptr},    {"label", "a\\b", nullptr},   {"label", "a\nb", nullptr},
        {"blob", "A1b2", "a1b2"},      {"blob", "abc", nullptr},     {"blob", "zz", nullptr},
        {"blob", "0102030405", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value.dump());
        const auto *dp = p->find(c.name);
        ASSERT_NE(dp, nullptr);
        auto r = jyb_cloud::command_param(*dp, c.value, &why);
        if (c.param) {
            ASSERT_TRUE(r) << why;
            EXPECT_EQ(*r, c.param);
            EXPECT_LT(r->size(), 20u) << "the module refuses 20 characters and more";
        } else {
            EXPECT_FALSE(r);
        }
    }
}

TEST(ProfileCommands, DocumentsTheModuleCannotReadAreRefused) {
    // All but the last are valid JSON, so a general parser alone would let them through. The entry
    // without a remark uses the name "a" twice with different ids; the one with min 5 and max 4
    // has an empty range.
    const std::vector<std::string> bad = {
        R"({"cmd":[{"id":1,"name":"a","type":0,"len":1}]})",                      // key order
        R"({"cmd":[{"name":"a","id":1,"type":5,"len":1}]})",                      // type
        R"({"cmd":[{"name":"01234567890123456789","id":1,"type":0,"len":1}]})",   // name of 20
        R"({"cmd":[{"name":"a","id":1,"type":0,"len":1,"x":{"y":1}}]})",          // nested object
        R"({"cmd":[{"name":"a","id":1,"type":0,"len":1},{"name":"a","id":2,"type":0,"len":1}]})",
        R"({"cmd":[{"name":"a\"b","id":1,"type":0,"len":1}]})",                   // escaped quote
        R"({"cmd":[],"mode":"MODEL"})",                                           // mode after cmd
        R"({"cmd":[{"name":"a","id":1,"type":1,"len":1,"min":5,"max":4}]})",
        "not json",
    };
    for (const auto &doc : bad) {
        // Declared anew for each document, so a reason left by the previous one cannot satisfy the
        // check below.
        std::string why;
        EXPECT_FALSE(jyb_cloud::parse_profile(doc, &why)) << doc;
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
}  // namespace cloud_test
