// The appliance of jyb-mcu: profile document, values, and the frames it sends
// and answers, against fixed byte vectors.
#include "appliance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace jyb_mcu;
using jyb_peer::Bytes;
using jyb_peer::DeviceFrame;

namespace {

// One data point of each type from 0 to 4, so a single profile covers every conversion. The len of
// 2 for watts caps it at 65535, and label and schedule take up to 16 and 4 bytes.
const char *kPlug = R"({"mode":"MODEL","cmd":[
  {"name":"power","id":1,"type":0,"len":1},
  {"name":"watts","id":2,"type":1,"len":2},
  {"name":"mode","id":3,"type":2,"len":1},
  {"name":"label","id":4,"type":3,"len":16},
  {"name":"schedule","id":5,"type":4,"len":4}]})";

// Holds an Appliance whose two callbacks append to vectors here, so a test sees every frame and
// printed line in order. The callbacks capture this, so a Rig has to stay where it was built.
struct Rig {
    std::vector<Bytes> sent;
    std::vector<std::string> printed;
    // Declared after both vectors, so they exist before the Appliance can call back and outlive it
    // on destruction.
    Appliance a;
    Rig()
        : a(parse_profile(kPlug, nullptr).value(), [this](const Bytes &f) { sent.push_back(f); },
            [this](const std::string &s) { printed.push_back(s); }) {}
    // The frames sent, decoded by the reader (which also checks their CRC).
    std::vector<DeviceFrame> frames() {
        // A fresh reader on each call decodes everything sent so far from the beginning, so no
        // state carries over between calls.
        jyb_peer::FrameReader r;
        std::vector<DeviceFrame> out;
        for (const Bytes &f : sent) r.feed(f.data(), f.size(), out);
        // A count of zero means the reader skipped nothing between the frames.
        EXPECT_EQ(r.noise_bytes(), 0u);
        return out;
    }
};

// Builds Bytes from plain ints, so numbers and character literals can be mixed. The cast keeps
// only the low byte of each value.
Bytes B(std::initializer_list<int> l) {
    Bytes b;
    for (int v : l) b.push_back(static_cast<uint8_t>(v));
    return b;
}

}  // namespace

TEST(JybMcuProfile, ReadsTheDocumentAndRefusesBadOnes) {
    auto p = parse_profile(kPlug, nullptr).value();
    // This has to stop the test on a mismatch, because the checks below index into p.
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[1].name, "watts");
    EXPECT_EQ(p[1].id, 2);
    EXPECT_EQ(p[1].type, 1);
    EXPECT_EQ(p[1].len, 2);
    // Each document pairs with a piece of the reason expected for it. Several sit just past a
    // limit: the long name has 20 characters where 19 are allowed, type 5 follows the highest type
    // 4, and a type 1 point of 5 bytes exceeds 4.
    const std::pair<const char *, const char *> bad[] = {
        {"[]", "not a JSON object"},
        {R"({"mode":"MODEL"})", "no \"cmd\""},
        {R"({"cmd":[{"name":"a","id":1,"type":0,"len":1},{"name":"b","id":1,"type":0,"len":1}]})", "id 1 twice"},
        {R"({"cmd":[{"name":"a","id":1,"type":0,"len":1},{"name":"a","id":2,"type":0,"len":1}]})", "name a twice"},
        {R"({"cmd":[{"name":"abcdefghijklmnopqrst","id":1,"type":0,"len":1}]})", "1 to 19 characters"},
        {R"({"cmd":[{"name":"a","id":1,"type":5,"len":1}]})", "\"type\""},
        {R"({"cmd":[{"name":"a","id":0,"type":0,"len":1}]})", "\"id\""},
        {R"({"cmd":[{"name":"a","id":1,"type":1,"len":5}]})", "len\" 1 to 4"},
        {R"({"cmd":[{"name":"a b","id":1,"type":0,"len":1}]})", "space"},
        {"{\"cmd\":[", "not a JSON object"},
    };
    for (auto [doc, reason] : bad) {
        // Declared inside the loop, so the reason left by an earlier document cannot satisfy the
        // search for this one.
        std::string why;
        EXPECT_FALSE(parse_profile(doc, &why)) << doc;
        EXPECT_NE(why.find(reason), std::string::npos) << doc << " -> " << why;
    }
}

TEST(JybMcuValues, TextAndBytesByType) {
    // The data point is name, id, type and len. For a two-byte number, 300 is 1 * 256 + 44, giving
    // 01 2C, while 65536 would need a third byte. "abcd" exactly fills its 4 bytes and "abcde"
    // does not fit. Raw bytes are hex pairs, so "abc" fails on its odd digit and "000102" on being
    // three bytes for a len of 2.
    struct Case {
        DataPoint dp;
        const char *text;
        std::optional<Bytes> bytes;
        const char *back;  // text of the bytes; null when refused
    } cases[] = {
        {{"p", 1, 0, 1}, "true", B({1}), "true"},
        {{"p", 1, 0, 1}, "0", B({0}), "false"},
        {{"p", 1, 0, 1}, "yes", std::nullopt, nullptr},
        {{"w", 2, 1, 2}, "300", B({0x01, 0x2C}), "300"},
        {{"w", 2, 1, 2}, "65536", std::nullopt, nullptr},
        {{"w", 2, 1, 2}, "-1", std::nullopt, nullptr},
        {{"w", 2, 1, 4}, "4294967295", B({0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},
        {{"m", 3, 2, 1}, "200", B({200}), "200"},
        {{"l", 4, 3, 4}, "abcd", B({'a', 'b', 'c', 'd'}), "abcd"},
        {{"l", 4, 3, 4}, "abcde", std::nullopt, nullptr},
        {{"s", 5, 4, 4}, "AB01", B({0xAB, 0x01}), "ab01"},
        {{"s", 5, 4, 4}, "abc", std::nullopt, nullptr},
        {{"s", 5, 4, 2}, "000102", std::nullopt, nullptr},
    };
    for (const Case &c : cases) {
        std::string why;
        auto got = text_to_value(c.dp, c.text, &why);
        EXPECT_EQ(got, c.bytes) << c.dp.name << " " << c.text;
        // A refusal has to come with a reason, whatever its wording.
        if (!c.bytes) {
            EXPECT_FALSE(why.empty());
        }
        if (got) {
            // The way back gives one normal form and not the text typed: "0" returns as "false"
            // and "AB01" as "ab01".
            EXPECT_EQ(value_to_text(c.dp.type, *got).value(), c.back);
        }
    }
    // Decoding checks the size as well: a type 0 value is not two bytes, and a type 1 value is not
    // five.
    EXPECT_FALSE(value_to_text(0, B({1, 0})));
    EXPECT_FALSE(value_to_text(1, B({1, 2, 3, 4, 5})));
}

TEST(JybMcuAppliance, ASetSendsTheWholeStateAsOneStatusReport) {
    Rig r;
    // The result of set tests false when the value is accepted and true when it is refused.
    EXPECT_FALSE(r.a.set("power", "true"));
    // In the vector below, the length 0x16 is 22 and counts itself: 2 length bytes, 1 result byte,
    // 2 code bytes, 15 data bytes and 2 CRC bytes. The leading 5A is not counted. Each record is
    // id, type, length and value, so watts is 02 01 02 00 00.
    ASSERT_EQ(r.sent.size(), 1u);
    // 2006, group header 00 00, then power, watts, mode (texts and raw bytes have no value yet).
    EXPECT_EQ(r.sent[0], B({0x5A, 0x00, 0x16, 0x00, 0x07, 0xD6, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x01, 0x02,
                            0x00, 0x00, 0x03, 0x02, 0x01, 0x00, 0x6A, 0xB5}));
    // The same value again changes nothing and sends nothing.
    EXPECT_FALSE(r.a.set("power", "1"));
    // "true" and "1" become the same byte, so it is the value that is compared and not its text.
    EXPECT_EQ(r.sent.size(), 1u);
    EXPECT_FALSE(r.a.set("label", "kitchen"));
    EXPECT_FALSE(r.a.set("schedule", "0a0b"));
    const auto f = r.frames();
    ASSERT_EQ(f.size(), 3u);
    // Label and schedule join the report once they have been set, each at its own size: schedule
    // carries two bytes although four would fit.
    EXPECT_EQ(r.a.describe(f[2]),
              "2006 status report result 0: serial 0: power=true watts=0 mode=0 label=kitchen schedule=0a0b");
    // An unknown name and a text that is no number are both refused, and the count below shows
    // that neither sent a frame.
    EXPECT_TRUE(r.a.set("nothing", "1"));
    EXPECT_TRUE(r.a.set("watts", "x"));
    EXPECT_EQ(r.sent.size(), 3u);
}

TEST(JybMcuAppliance, AControlIsAppliedAnsweredAndReported) {
    // The data is the two-byte group header followed by records of id, type, length and value. A
    // type 0 value of 07 counts as true, and the single byte C8 is accepted as 200 for the
    // two-byte watts. Unknown id 9 is stepped over by its length, so the power record after it
    // still applies although the result is 42. A record that claims two bytes but holds one gives
    // 84.
    struct Case {
        const char *name;
        Bytes data;
        uint8_t result;
        const char *power, *watts;
        bool reported;
    } cases[] = {
        {"two records", B({0x00, 0x00, 0x01, 0x00, 0x01, 0x07, 0x02, 0x01, 0x02, 0x01, 0x2C}), 0, "true", "300", true},
        {"narrow number", B({0x00, 0x00, 0x02, 0x01, 0x01, 0xC8}), 0, "false", "200", true},
        {"no change", B({0x00, 0x00, 0x01, 0x00, 0x01, 0x00}), 0, "false", "0", false},
        {"unknown id, rest applied", B({0x00, 0x00, 0x09, 0x00, 0x01, 0x01, 0x01, 0x00, 0x01, 0x01}), 42, "true", "0", true},
        {"type differs", B({0x00, 0x00, 0x01, 0x01, 0x01, 0x01}), 74, "false", "0", false},
        {"record cut", B({0x00, 0x00, 0x02, 0x01, 0x02, 0x01}), 84, "false", "0", false},
        {"no header", B({0x01}), 84, "false", "0", false},
    };
    for (const Case &c : cases) {
        Rig r;
        // The frame goes straight to the handler, so no reader or CRC takes part on the way in.
        r.a.on_frame(DeviceFrame{2005, 0, c.data});
        const auto f = r.frames();
        ASSERT_GE(f.size(), 1u) << c.name;
        // The answer comes first, carries only the result and has no data; the status report
        // follows as a frame of its own.
        EXPECT_EQ(f[0].code, 2004) << c.name;
        EXPECT_EQ(f[0].result, c.result) << c.name;
        EXPECT_TRUE(f[0].data.empty()) << c.name;
        // A report is sent only when a value changed, so writing false over false yields the
        // answer alone.
        EXPECT_EQ(f.size(), c.reported ? 2u : 1u) << c.name;
        if (c.reported) {
            EXPECT_EQ(f[1].code, 2006) << c.name;
        }
        EXPECT_EQ(r.a.value_text("power"), c.power) << c.name;
        EXPECT_EQ(r.a.value_text("watts"), c.watts) << c.name;
    }
}

TEST(JybMcuAppliance, CommandsBuildTheirBlocks) {
    Rig r;
    // A different letter and length for each field make a swapped or shortened one visible in the
    // block.
    r.a.set_identity(std::string(34, 'D'), std::string(32, 'P'), std::string(16, 'K'));
    r.a.send_identity();
    ASSERT_TRUE(r.a.command("netcfg"));
    ASSERT_TRUE(r.a.command("status"));
    ASSERT_TRUE(r.a.command("event mode 3"));
    ASSERT_TRUE(r.a.command("fault -2 overheat"));
    ASSERT_TRUE(r.a.command("alarm power too hot"));
    // A false return is how quit asks the caller to stop; it sends no frame, so the count below
    // stays at six.
    EXPECT_FALSE(r.a.command("quit"));
    const auto f = r.frames();
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0].code, 0x5C);
    // The braces make one byte of value 34, the length prefix. Parentheses would make 34 zero
    // bytes.
    Bytes id{34};
    id.insert(id.end(), 34, 'D');
    id.push_back(32);
    id.insert(id.end(), 32, 'P');
    id.push_back(16);
    id.insert(id.end(), 16, 'K');
    EXPECT_EQ(f[0].data, id);
    EXPECT_EQ(f[1].code, 0x64);
    EXPECT_EQ(f[2].code, 0x62);
    EXPECT_EQ(f[3].code, 2032);
    // The event carries just the named point: id 3, type 2, length 1 and the value 3.
    EXPECT_EQ(f[3].data, B({0x00, 0x00, 0x03, 0x02, 0x01, 0x03}));
    EXPECT_EQ(f[4].code, 2010);
    // The sizes are group header, 32-bit code, text length, the 8 characters of "overheat", and 4
    // closing bytes whose content is not checked here.
    ASSERT_EQ(f[4].data.size(), 2u + 4 + 1 + 8 + 4);
    // The code goes out as big-endian two's complement, so -2 is FF FF FF FE.
    EXPECT_EQ(Bytes(f[4].data.begin(), f[4].data.begin() + 7), B({0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 8}));
    EXPECT_EQ(std::string(f[4].data.begin() + 7, f[4].data.begin() + 15), "overheat");
    EXPECT_EQ(f[5].code, 2008);
    ASSERT_EQ(f[5].data.size(), 2u + 4 + 1 + 7 + 4);
    // An alarm has a whole record where the fault has its code: power is id 1, type 0, length 1,
    // value 0. The text is the rest of the line, so "too hot" counts 7 with its space.
    EXPECT_EQ(Bytes(f[5].data.begin(), f[5].data.begin() + 7), B({0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 7}));
    // No line printed shows the PIN.
    for (const std::string &line : r.printed) EXPECT_EQ(line.find(std::string(32, 'P')), std::string::npos) << line;
    EXPECT_NE(r.a.describe(f[0]).find("not shown"), std::string::npos);
}

TEST(JybMcuAppliance, BadCommandsAreRefusedWithoutAFrame) {
    Rig r;
    for (const char *c : {"set power", "event", "event nothing", "event label", "fault x", "frobnicate", "alarm nothing"}) {
        // A refused command still returns true, since only quit ends the session.
        EXPECT_TRUE(r.a.command(c)) << c;
    }
    EXPECT_TRUE(r.sent.empty());
    // Seven commands give seven lines, so the user is told about each refusal.
    EXPECT_EQ(r.printed.size(), 7u);
}
