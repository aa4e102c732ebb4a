// Runs one benchmark case N times inside measured_runs(), which callgrind.sh
// counts alone (--toggle-collect), after one warm-up run that it does not.
//   jyb_bench_ipb CASE WHO N     e.g. jyb_bench_ipb aes_cbc_enc openssl 200
//   jyb_bench_ipb --list         prints "CASE WHO BYTES" per line
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cases.h"

extern "C" __attribute__((noinline)) void measured_runs(const bench::Case *c, int n) {
    for (int i = 0; i < n; ++i) c->run();
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--list") == 0) {
        for (const bench::Case *c = bench::cases(); c->name != nullptr; ++c) printf("%s %s %zu\n", c->name, c->who, c->bytes);
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: %s CASE WHO N | --list\n", argv[0]);
        return 2;
    }
    const bench::Case *c = bench::find(argv[1], argv[2]);
    if (c == nullptr) {
        fprintf(stderr, "no case %s/%s\n", argv[1], argv[2]);
        return 2;
    }
    bench::setup();
    c->run();  // warm-up: lazy initialisation in the libraries is not counted
    measured_runs(c, atoi(argv[3]));
    return 0;
}
