#!/usr/bin/env bash
# Instructions per byte on the Cortex-M4 (mps2-an386 under qemu) beside the
# host's figures under callgrind, for the library's hot paths.
#
#   bench/m4_ipb.sh            (RUNS=40 runs per case on the board, N=200 on the host;
#                               HOST=0 skips the host column)
#
# How the board counts: qemu runs with -icount shift=0, so its virtual clock
# advances one nanosecond per instruction executed; the board's SysTick counts
# the core clock of that virtual time (25 MHz: one tick per 40 instructions).
# The program calibrates the ratio with a loop of known length (subs/bne,
# 2 instructions per turn) and converts the ticks of each case. Resolution: 40
# instructions per reading, against some 800 000 per case. Debian's qemu has no
# TCG plugins, hence the clock rather than a plugin's instruction count.
#
# Aims on the Cortex-M4: AES-128-CBC at most 45 instructions per byte (key
# schedule included), CRC-16 at most 8.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-40}
N=${N:-200}
HOST=${HOST:-1}

cmake --preset arm-m4 >/dev/null
cmake --build --preset arm-m4 --target jyb_m4_ipb >/dev/null
m4=$(qemu-system-arm -M mps2-an386 -nographic -monitor none -serial none \
  -semihosting-config enable=on,target=native -icount shift=0 \
  -kernel build/arm-m4/jyb_m4_ipb.elf -append "$RUNS")

host_ipb() { echo "-"; }
if [ "$HOST" = 1 ] && command -v valgrind >/dev/null; then
  build=build/bench
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJYB_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" --target jyb_bench_ipb >/dev/null
  bin="$build/bench/jyb_bench_ipb"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  host_ipb() {
    local name=$1 bytes
    bytes=$("$bin" --list | awk -v n="$name" '$1 == n && $2 == "jyb" { print $3 }')
    valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect=measured_runs \
      "$bin" "$name" jyb "$N" >/dev/null 2>&1
    awk -v runs="$N" -v bytes="$bytes" '/^(summary|totals):/ { ir = $2 } END { printf "%.1f", ir / (runs * bytes) }' "$tmp/out"
  }
fi

printf '%-32s %10s %12s %s\n' "case" "M4 ipb" "host ipb" "aim on M4"
row() {
  local name=$1 label=$2 aim=$3
  local m4ipb
  m4ipb=$(awk -v n="$name" '$1 == "ipb" && $2 == n { printf "%.1f", $4 / ($3 * $5) }' <<<"$m4")
  printf '%-32s %10s %12s %s\n' "$label" "$m4ipb" "$(host_ipb "$name")" "$aim"
}
row aes_cbc_enc "AES-128-CBC encrypt 1 KiB" "<= 45"
row aes_cbc_dec "AES-128-CBC decrypt 1 KiB" "<= 45"
row aesencode "AESEncode one-shot 1 KiB" "(information)"
row b64_enc "Base64 encode 1400 B" "(information)"
row b64_dec "Base64 decode to 1400 B" "(information)"
row crc16 "CRC-16/X-25 1032 B" "<= 8"
awk '$1 == "calibration" { printf "\ncalibration: %d instructions = %d SysTick ticks (%.1f per tick)\n", $2, $3, $2 / $3 }' <<<"$m4"
