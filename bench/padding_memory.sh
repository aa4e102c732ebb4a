#!/usr/bin/env bash
# Peak resident memory of the padding tool for a small and a large target size:
# memory must not grow with SIZE. Pads a 100 KiB image to each size in a temporary
# file, checks the result (old content kept, the rest 0xA5, exact length), prints
# "size, max RSS in KiB, seconds", then deletes the file.
#
#   bench/padding_memory.sh [path/to/padding] [sizes...]   (default sizes: 1m 1g)
set -euo pipefail
exe=${1:-build/host/tools/padding/padding}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1m 1g)

tmp=$(mktemp -d /tmp/padding-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
head -c 102400 /dev/urandom > "$tmp/orig.bin"

bytes_of() {
  local n=${1%[kKmMgG]} u=${1: -1}
  case $u in k|K) echo $((n << 10)) ;; m|M) echo $((n << 20)) ;; g|G) echo $((n << 30)) ;; *) echo "$1" ;; esac
}

printf '%-6s %12s %10s\n' size max_rss_kib seconds
for s in "${sizes[@]}"; do
  cp "$tmp/orig.bin" "$tmp/image.bin"
  /usr/bin/time -v -o "$tmp/time.txt" "$exe" "$s" 0xa5 "$tmp/image.bin" > "$tmp/out.txt"
  want=$(bytes_of "$s")
  got=$(stat -c %s "$tmp/image.bin")
  [ "$got" -eq "$want" ] || { echo "size $s: file is $got bytes, want $want" >&2; exit 1; }
  cmp -n 102400 "$tmp/orig.bin" "$tmp/image.bin" || { echo "size $s: old content changed" >&2; exit 1; }
  other=$(tail -c +102401 "$tmp/image.bin" | tr -d '\245' | wc -c)
  [ "$other" -eq 0 ] || { echo "size $s: $other padding bytes are not 0xA5" >&2; exit 1; }
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/time.txt")
  secs=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/time.txt")
  printf '%-6s %12s %10s\n' "$s" "$rss" "$secs"
  rm -f "$tmp/image.bin"
done
