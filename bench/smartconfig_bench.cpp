// SmartConfig decoder figures (printed, never asserted):
//
//   jyb_bench_smartconfig frames [TRIALS]   frames the phone sends, on average, from the moment
//                                           the module starts listening to the completion, for a
//                                           10-character SSID and password, each encoding, with
//                                           no loss and with 20 % of the frames lost
//   jyb_bench_smartconfig cost CASE RUNS    feeds a frame stream RUNS times through the decoder
//                                           inside measured_frames() (for callgrind's
//                                           --toggle-collect; bench/smartconfig.sh divides)
//   jyb_bench_smartconfig --list            the cost cases and their frames per run
//
// The frames are the phone app's (jyb-provision's encoder), 802.11 headers included.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "connection/internal/kelvarn_sc.h"
#include "host/kernel_ctl.h"
#include "jyb/settings.h"
#include "smartconfig_encode.h"

namespace {

using jyb_provision::Bytes;

constexpr jyb_provision::Mac kPhone = {0x02, 0x50, 0x48, 0x4F, 0x4E, 0x45};
constexpr jyb_provision::Mac kRouter = {0x0A, 0, 0, 0, 0, 6};

std::vector<Bytes> phone(bool multicast, unsigned rounds, uint16_t seq = 0) {
    jyb_provision::ScPlan plan;
    plan.ssid = "HomeNet-10";
    plan.password = "pw-4711-xy";
    plan.key = JYB_PROVISIONING_KEY;
    plan.multicast = multicast;
    plan.rounds = rounds;
    plan.first_seq = seq;
    plan.shape = {kRouter, kPhone, false, false};
    std::string why;
    auto f = jyb_provision::sc_frames(plan, &why);
    if (!f) {
        std::fprintf(stderr, "encoder: %s\n", why.c_str());
        std::exit(1);
    }
    return *f;
}

// Other stations' traffic: unicast, multicast and broadcast data of common sizes.
std::vector<Bytes> noise(size_t n) {
    std::mt19937 g(7);
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i) {
        const jyb_provision::Mac who = {0x02, 0x11, 0, 0, 0, static_cast<uint8_t>(g() % 8)};
        jyb_provision::Mac dest = {0x02, 0x22, 0, 0, 0, 1};
        if (i % 3 == 1) dest = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
        if (i % 3 == 2) dest = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        out.push_back(jyb_provision::sc_frame({kRouter, who, (g() & 1) != 0, false}, {dest, 40 + g() % 1400},
                                              static_cast<uint16_t>(g())));
    }
    return out;
}

int32_t feed(Bytes &f) { return kelvarn_sc_parse(f.data(), static_cast<int32_t>(f.size()) + 4); }

// Frames sent from the start of listening to the completion; 0 when it never completed.
size_t frames_needed(bool multicast, double loss, std::mt19937 &g) {
    const std::vector<Bytes> one = phone(multicast, 1);
    std::vector<Bytes> stream = phone(multicast, 400, static_cast<uint16_t>(g() & 0xFFF));
    const size_t start = g() % one.size();  // the module starts listening anywhere in a round
    std::bernoulli_distribution lost(loss);
    kelvarn_sc_init();
    size_t sent = 0, result = 0;
    for (size_t i = start; i < stream.size(); ++i) {
        ++sent;
        if (lost(g)) continue;
        if (feed(stream[i]) == SC_STATUS_COMPLETE) {
            result = sent;
            break;
        }
    }
    kelvarn_sc_deinit();
    return result;
}

struct Case {
    const char *name;
    std::vector<Bytes> frames;
};

std::vector<Case> cases() {
    return {{"multicast", phone(true, 1)}, {"broadcast", phone(false, 1)}, {"noise", noise(200)}};
}

}  // namespace

extern "C" __attribute__((noinline)) void measured_frames(std::vector<Bytes> &frames, int runs) {
    for (int r = 0; r < runs; ++r) {
        kelvarn_sc_init();
        for (Bytes &f : frames) feed(f);
        kelvarn_sc_deinit();
    }
}

int main(int argc, char **argv) {
    jyb_host_clock_set(JYB_CLOCK_MANUAL, 1.0, 0);
    const std::string what = argc > 1 ? argv[1] : "frames";
    if (what == "--list") {
        for (const Case &c : cases()) std::printf("%s %zu\n", c.name, c.frames.size());
        return 0;
    }
    if (what == "cost" && argc > 3) {
        for (Case &c : cases())
            if (c.name == std::string(argv[2])) measured_frames(c.frames, std::atoi(argv[3]));
        return 0;
    }
    const int trials = argc > 2 ? std::atoi(argv[2]) : 500;
    std::mt19937 g(2026);
    std::printf("frames sent from the start of listening to completion (SSID and password of 10 characters,\n"
                "%d trials, the module starting anywhere in a round; a round is %zu frames multicast, %zu broadcast)\n",
                trials, phone(true, 1).size(), phone(false, 1).size());
    std::printf("%-10s %6s %10s %8s %8s %8s\n", "encoding", "loss", "average", "median", "max", "failed");
    for (bool multicast : {true, false})
        for (double loss : {0.0, 0.2}) {
            std::vector<size_t> n;
            int failed = 0;
            for (int t = 0; t < trials; ++t) {
                const size_t k = frames_needed(multicast, loss, g);
                if (k == 0)
                    ++failed;
                else
                    n.push_back(k);
            }
            std::sort(n.begin(), n.end());
            double sum = 0;
            for (size_t k : n) sum += static_cast<double>(k);
            std::printf("%-10s %5.0f%% %10.1f %8zu %8zu %8d\n", multicast ? "multicast" : "broadcast", loss * 100,
                        n.empty() ? 0.0 : sum / static_cast<double>(n.size()), n.empty() ? 0 : n[n.size() / 2],
                        n.empty() ? 0 : n.back(), failed);
        }
    return 0;
}
