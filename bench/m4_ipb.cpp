// Instructions per byte on the Cortex-M4 board under qemu: the library's own
// cases (bench/own_cases.cpp, the same the host measures; no reference library
// runs on the board), each run N times between two reads of the board's cycle counter.
// Under qemu's -icount the counter follows the instructions executed; a loop
// of known length calibrates instructions per counter tick.
//   printed per case: "ipb CASE BYTES INSTRUCTIONS RUNS"
#include <stdio.h>
#include <stdlib.h>

#include "m4_board.h"
#include "own_cases.h"

namespace {

// 2 * n instructions (subs, bne) plus a handful around them.
__attribute__((noinline)) void known_loop(unsigned n) {
    __asm volatile(
        "1: subs %0, %0, #1\n"
        "   bne 1b\n"
        : "+r"(n)
        :
        : "cc");
}

uint64_t ticks_of(void (*run)(), int runs) {
    const uint64_t t0 = m4_cycle_counter_read();
    for (int i = 0; i < runs; ++i) run();
    return m4_cycle_counter_read() - t0;
}

}  // namespace

// m4_ipb [RUNS]
int main(int argc, char **argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 20;
    bench::own_setup();

    m4_cycle_counter_start();
    // Calibration: instructions per counter tick from a loop of known length.
    const unsigned loop = 4000000;
    const uint64_t empty = ticks_of([] {}, 1);
    const uint64_t t0 = m4_cycle_counter_read();
    known_loop(loop);
    const uint64_t loop_ticks = m4_cycle_counter_read() - t0 - empty;
    printf("calibration %u %lu\n", 2 * loop, static_cast<unsigned long>(loop_ticks));

    for (const bench::OwnCase *c = bench::own_cases(); c->name != nullptr; ++c) {
        c->run();  // warm-up, as on the host
        const uint64_t t = ticks_of(c->run, runs);
        // Instructions = ticks * (2 * loop / loop_ticks), printed as integers for the script.
        const uint64_t instr = t * 2 * loop / (loop_ticks ? loop_ticks : 1);
        printf("ipb %s %u %lu %d\n", c->name, static_cast<unsigned>(c->bytes), static_cast<unsigned long>(instr), runs);
    }
    return 0;
}
