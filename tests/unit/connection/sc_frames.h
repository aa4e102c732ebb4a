// Frames for the SmartConfig tests, made by the phone app's encoder.
#pragma once
#include <string>
#include <vector>

#include "jyb/settings.h"
#include "smartconfig_encode.h"

namespace sc_test {

using jyb_provision::Bytes;
using jyb_provision::Mac;

constexpr Mac kPhone = {0x02, 0x50, 0x48, 0x4F, 0x4E, 0x45};
constexpr Mac kRouter = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x06};

struct Send {
    bool multicast = true;
    bool qos = false;
    bool protect = false;
    unsigned rounds = 1;
    uint16_t first_seq = 0;
    std::string ssid = "HomeNet-10";
    std::string password = "pw-4711-xy";
    std::string key = JYB_PROVISIONING_KEY;
    Mac phone = kPhone;
};

// Builds the whole transmission for one set of credentials. If the encoder refuses the plan the
// result is an empty list and the text in why is dropped, so a test that relies on frames should
// check what followed from airing them.
inline std::vector<Bytes> frames(const Send &s) {
    jyb_provision::ScPlan plan;
    plan.ssid = s.ssid;
    plan.password = s.password;
    plan.key = s.key;
    plan.multicast = s.multicast;
    plan.rounds = s.rounds;
    plan.first_seq = s.first_seq;
    plan.shape = {kRouter, s.phone, s.qos, s.protect};
    std::string why;
    auto f = jyb_provision::sc_frames(plan, &why);
    return f ? *f : std::vector<Bytes>{};
}

// Frames of given symbols (raw ciphertexts) from the phone.
inline std::vector<Bytes> frames_of(const std::vector<jyb_provision::ScSymbol> &symbols, unsigned rounds,
                                    uint16_t seq = 0, bool qos = false, bool protect = false, Mac phone = kPhone) {
    // Sequence numbers run on from one round to the next instead of restarting, so a repeated
    // symbol still arrives as a new frame.
    std::vector<Bytes> out;
    for (unsigned r = 0; r < rounds; ++r)
        for (const auto &s : symbols) {
            out.push_back(jyb_provision::sc_frame({kRouter, phone, qos, protect}, s, seq));
            // The 802.11 sequence number has 12 bits: after 0xFFF comes 0, not 0x1000.
            seq = static_cast<uint16_t>((seq + 1) & 0xFFF);
        }
    return out;
}

}  // namespace sc_test
