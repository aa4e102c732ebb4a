#!/usr/bin/env bash
# Load of jyb-cloud on loopback: N simulated devices (default 1000) log in and
# link, then each sends status reports one after another for DURATION seconds
# (default 10), waiting for each answer. Prints logins per second, frames
# answered per second, answer latency (p50, p99, max) and the server's memory
# per connected device (growth of its resident set / devices). Figures only.
#
#   bench/cloud_load.sh            N=200 DURATION=5 bench/cloud_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-1000}
DURATION=${DURATION:-10}
build=${BUILD_DIR:-build/bench-cloud}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJYB_BUILD_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target jyb-cloud jyb_bench_cloud >/dev/null
cloud=$build/apps/jyb-cloud/jyb-cloud
load=$build/bench/jyb_bench_cloud

# Two descriptors per device on the server side at most, one on ours.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((N + 256)) ]; then
  echo "cloud_load: open-file limit $(ulimit -n) is below $((N + 256)); raise it (ulimit -Hn)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/jyb-cloud-load.XXXXXX)
cloud_pid=
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# One PIN for every device (a benchmark secret, in a 0600 file) and a profile
# with the data point the reports carry.
(umask 077; head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 32 >"$work/pin")
[ "$(wc -c <"$work/pin")" -eq 32 ] || { echo "cloud_load: could not make a PIN" >&2; exit 1; }
cat >"$work/profile.json" <<'JSON'
{"mode":"MODEL","cmd":[{"name":"temp","id":1,"type":1,"len":1,"min":0,"max":100},
 {"name":"power","id":2,"type":0,"len":1}]}
JSON

echo "registering $N devices..."
start=$(date +%s.%N)
for i in $(seq 1 "$N"); do
  "$cloud" device add "$(printf 'bench%06d' "$i")" --db "$work/cloud.db" --pin-file "$work/pin" >/dev/null
done
echo "registered in $(awk "BEGIN{printf \"%.1f\", $(date +%s.%N) - $start}") s"

"$cloud" serve --db "$work/cloud.db" --login 127.0.0.1:0 --link 127.0.0.1:0 --http 127.0.0.1:0 \
  --profile "$work/profile.json" >"$work/cloud.log" 2>&1 &
cloud_pid=$!
login=
for _ in $(seq 1 200); do   # bounded: 200 looks, 50 ms apart
  login=$(grep -o 'login: tcp+udp 127\.0\.0\.1:[0-9]*' "$work/cloud.log" | head -1 | sed 's/.* //') || true
  [ -n "$login" ] && grep -q '^console: ' "$work/cloud.log" && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$work/cloud.log"; exit 1; }
  sleep 0.05
done
[ -n "$login" ] || { echo "cloud_load: jyb-cloud did not start" >&2; cat "$work/cloud.log"; exit 1; }

echo "jyb-cloud pid $cloud_pid, login server $login; $N devices, $DURATION s of reports"
rc=0
"$load" --login "$login" --devices "$N" --id-prefix bench --id-width 11 --pin-file "$work/pin" \
  --duration "$DURATION" --server-pid "$cloud_pid" || rc=$?
echo "machine: $(nproc) cores; client and server share them"
exit $rc
