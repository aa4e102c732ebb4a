#!/usr/bin/env bash
# Peak kernel-heap use (pvPortMalloc) of the main scenarios on the host port.
#
#   bench/heap_peak.sh
#
# Each scenario is one test of the host build, run alone in its own process
# with JYB_HEAP_PEAK_REPORT set: the host heap prints its peak when the process
# ends. The figure is the library's heap (the host port counts what passes
# through pvPortMalloc), with the block headers of a target allocator not
# included. Aim: at most 24 KiB in each scenario.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset host >/dev/null
cmake --build --preset host --target unit_connection unit_cloud unit_profile unit_service >/dev/null

in_netns() {
  if unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up && "$@"' bash "$@"
  else
    "$@"
  fi
}

printf '%-28s %12s %s\n' "scenario" "peak bytes" "aim"
row() {
  local label=$1 bin=$2 test=$3 peak
  peak=$(JYB_HEAP_PEAK_REPORT=1 in_netns "build/host/tests/$bin" --gtest_filter="$test" 2>&1 >/dev/null |
    awk '/^jyb heap peak:/ { print $4 }')
  if [ -z "$peak" ]; then
    echo "heap_peak: $bin $test printed no figure" >&2
    exit 1
  fi
  printf '%-28s %12s %s\n' "$label" "$peak" "<= 24576"
}
row "login and link" unit_connection LoginTest.StoredCredentialsLeadToServiceWithProgressBroadcastToTheApp
row "1 KiB report" unit_cloud PackTest.KibibyteOfMembersGoesUpInOneFrame
row "profile upgrade" unit_profile Upgrade.DocumentReadInPiecesOfEverySizeGivesTheSameProfile
row "firmware upgrade" unit_service OtaTest.DownloadsChecksSelectsReportsAndRestarts
row "soft-AP provisioning" unit_connection PhoneApp.CredentialsOverTheConfigurationServerHandOverToTheLogin
