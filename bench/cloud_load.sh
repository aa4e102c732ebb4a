#!/usr/bin/env bash
# Load of jyb-cloud on loopback: N simulated devices (default 1000) log in and
# link, then send status reports in two phases of DURATION seconds (default 10)
# each: as fast as the answers come (every device one report in flight), then
# paced at RATE reports/s in all (default 5000). Prints logins per second,
# frames answered per second, answer latency (p50, p99, max), the server's CPU
# per answered report and its memory per connected device (growth of its
# resident set / devices). Figures only; the client shares the machine.
#
#   bench/cloud_load.sh            N=200 DURATION=5 RATE=1000 bench/cloud_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
N=${N:-1000}
DURATION=${DURATION:-10}
RATE=${RATE:-5000}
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
# with the data point the reports carry. The registered devices are kept in a
# template database in the build folder (0600), copied for each run: the
# registration (one `jyb-cloud device add` per device) is paid once per N.
cat >"$work/profile.json" <<'JSON'
{"mode":"MODEL","cmd":[{"name":"temp","id":1,"type":1,"len":1,"min":0,"max":100},
 {"name":"power","id":2,"type":0,"len":1}]}
JSON
template=$build/cloud-load-$N
if [ ! -s "$template.db" ] || [ ! -s "$template.pin" ]; then
  rm -f "$template".*
  (umask 077; head -c 96 /dev/urandom | base64 -w0 | tr -dc 'A-Za-z0-9' | head -c 32 >"$template.pin.new")
  [ "$(wc -c <"$template.pin.new")" -eq 32 ] || { echo "cloud_load: could not make a PIN" >&2; exit 1; }
  echo "registering $N devices (once for this N)..."
  start=$(date +%s.%N)
  for i in $(seq 1 "$N"); do
    "$cloud" device add "$(printf 'bench%06d' "$i")" --db "$template.db.new" --pin-file "$template.pin.new" >/dev/null
  done
  echo "registered in $(awk "BEGIN{printf \"%.1f\", $(date +%s.%N) - $start}") s"
  mv "$template.pin.new" "$template.pin"
  mv "$template.db.new" "$template.db"
fi
(umask 077; cp "$template.db" "$work/cloud.db"; cp "$template.pin" "$work/pin")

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
  --duration "$DURATION" --rate "$RATE" --server-pid "$cloud_pid" || rc=$?
echo "machine: $(nproc) cores shared by client and server; load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
