#!/usr/bin/env bash
# The main job: the whole system on this machine. Installs what it needs,
# builds, then runs the cloud (jyb-cloud), an NTP server (chronyd), the module
# (jyb-module), the appliance (jyb-mcu) and the phone app (jyb-provision) on
# loopback, printing each stage until the device is online. Ctrl-C stops
# everything. Options: scripts/run.sh --help (scripts/run.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset host >/dev/null
cmake --build --preset host --target jyb-cloud jyb-module jyb-mcu jyb-provision
exec /usr/bin/python3 scripts/run.py "$@"
