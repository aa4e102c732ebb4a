#!/usr/bin/env bash
# The end-to-end main path with jyb-module built under a sanitizer preset
# (asan or tsan) and the peer programs of the host build. Fails on a failed
# step or on any sanitizer report in the logs. Run it inside the private
# network namespace (scripts/test.sh does).
#   scripts/e2e-sanitized.sh asan|tsan
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:?asan or tsan}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target jyb-module
cmake --preset host >/dev/null
cmake --build --preset host --target jyb-cloud jyb-mcu jyb-provision
host=$PWD/build/host/apps
export JYB_MODULE=$PWD/build/$preset/apps/jyb-module/jyb-module
export JYB_CLOUD=$host/jyb-cloud/jyb-cloud JYB_MCU=$host/jyb-mcu/jyb-mcu JYB_PROVISION=$host/jyb-provision/jyb-provision
export JYB_E2E_ARTIFACTS=$PWD/build/$preset/artifacts JYB_E2E_TIMEOUT=4 JYB_TIME_SCALE=10
export PYTHONDONTWRITEBYTECODE=1 PYTHONPATH=tests/e2e
# Reports go to the module's log, where the test looks for them.
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=0"
exec /usr/bin/python3 tests/e2e/main_path_test.py
