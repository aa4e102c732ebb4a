#!/usr/bin/env bash
# Instructions per byte under callgrind for the crypto and codec paths, each
# beside its reference measured in the same run, then the Cortex-M4 size of
# the crypto objects.
#
#   bench/callgrind.sh            (N=200 runs per case by default)
#
# References: OpenSSL's table-based AES (AES-NI, SSSE3 and PCLMULQDQ masked
# through OPENSSL_ia32cap so that its plain table code runs) and mbedTLS's
# Base64. Goals: AES-128-CBC <= 0.70x OpenSSL, Base64 <= 0.50x mbedTLS,
# CRC-16 <= 12 instructions per byte, AES core code+tables < 6 KiB on arm-m4.
set -euo pipefail
cd "$(dirname "$0")/.."

N=${N:-200}
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJYB_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target jyb_bench_ipb jyb_bench >/dev/null
bin="$build/bench/jyb_bench_ipb"
export OPENSSL_ia32cap="~0x200020200000000"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Prints the instructions per byte of one case.
ipb() {
  local name=$1 who=$2 bytes
  bytes=$("$bin" --list | awk -v n="$name" -v w="$who" '$1 == n && $2 == w { print $3 }')
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect=measured_runs \
    "$bin" "$name" "$who" "$N" >/dev/null 2>&1
  awk -v runs="$N" -v bytes="$bytes" '/^(summary|totals):/ { ir = $2 } END { printf "%.1f", ir / (runs * bytes) }' "$tmp/out"
}


printf '%-30s %12s %12s %-10s %7s %s\n' "case" "jyb ipb" "ref ipb" "ref" "ratio" "goal"
row() {
  local name=$1 label=$2 ref=$3 goal=$4 ours theirs
  ours=$(ipb "$name" jyb)
  theirs=$(ipb "$name" "$ref")
  printf '%-30s %12s %12s %-10s %7s %s\n' "$label" "$ours" "$theirs" "$ref" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')" "$goal"
}
row aes_cbc_enc "AES-128-CBC encrypt 1 KiB" openssl "<= 0.70"
row aes_cbc_dec "AES-128-CBC decrypt 1 KiB" openssl "<= 0.70"
row b64_enc "Base64 encode 1400 B" mbedtls "<= 0.50"
row b64_dec "Base64 decode to 1400 B" mbedtls "<= 0.50"
printf '%-30s %12s %12s %-10s %7s %s\n' "AESEncode one-shot 1 KiB" "$(ipb aesencode jyb)" "-" "-" "-" "(information)"
printf '%-30s %12s %12s %-10s %7s %s\n' "CRC-16/X-25 1032 B" "$(ipb crc16 jyb)" "-" "-" "-" "<= 12 ipb"

echo
echo "arm-m4 (arm-none-eabi-size, -Os) of the crypto objects:"
cmake --preset arm-m4 >/dev/null 2>&1
cmake --build --preset arm-m4 >/dev/null
dir=build/arm-m4/src/crypto/CMakeFiles/jyb_crypto.dir   # the crypto module's objects
objs=("$dir"/*.obj)
arm-none-eabi-size "${objs[@]}" | sed "s|$dir/|src/crypto/|"
core=$(arm-none-eabi-size "$dir/aes_core.cpp.obj" | awk 'NR == 2 { print $1 + $2 }')
echo "AES core (aes_core.cpp.obj) code + tables: $core bytes (goal < 6144)"
