#!/usr/bin/env bash
# Builds the host firmware and runs it: jyb-module with its MCU line on a pty
# (the path to open is printed) and its flash in build/module-flash.img, so that
# the record survives restarts. Extra arguments go to jyb-module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host --target jyb-module
# Exit status 75: the firmware restarts into the image its upgrade selected; it
# is started again with the same arguments (its pty path changes).
while :; do
  status=0
  build/host/apps/jyb-module/jyb-module --flash build/module-flash.img --uart pty "$@" || status=$?
  [ "$status" -eq 75 ] || exit "$status"
  echo "run-module: starting the firmware again, into its new image"
done
