#!/usr/bin/env bash
# SmartConfig decoder figures: frames needed from the start of listening to the
# completion (10-character SSID and password, with and without 20 % loss), then
# instructions per frame under callgrind for the phone's frames of each encoding
# (one whole provisioning, decryption included) and for other stations' traffic.
#
#   bench/smartconfig.sh        (TRIALS=500 provisionings per row, N=50 runs per cost case)
set -euo pipefail
cd "$(dirname "$0")/.."

TRIALS=${TRIALS:-500}
N=${N:-50}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJYB_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target jyb_bench_smartconfig >/dev/null
bin="$build/bench/jyb_bench_smartconfig"

"$bin" frames "$TRIALS" 2>/dev/null | grep -v '^\[' 
echo

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%-12s %8s %14s\n' "stream" "frames" "instr/frame"
"$bin" --list | while read -r name frames; do
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect=measured_frames \
    "$bin" cost "$name" "$N" >/dev/null 2>&1
  awk -v runs="$N" -v n="$frames" -v name="$name" '/^(summary|totals):/ { ir = $2 }
    END { printf "%-12s %8d %14.0f\n", name, n, ir / (runs * n) }' "$tmp/out"
done
