// Wall-clock benchmarks of the crypto and codec paths beside their references.
// Run with OPENSSL_ia32cap="~0x200020200000000" to compare with OpenSSL's
// table code instead of AES-NI.
#include <benchmark/benchmark.h>

#include <string>

#include "cases.h"

int main(int argc, char **argv) {
    bench::setup();
    for (const bench::Case *c = bench::cases(); c->name != nullptr; ++c) {
        const std::string label = std::string(c->name) + "/" + c->who;
        benchmark::RegisterBenchmark(label.c_str(), [c](benchmark::State &st) {
            for (auto _ : st) c->run();
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(c->bytes));
        });
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
