#!/usr/bin/env bash
# The test command: installs what it needs, builds and runs the tests on the
# host, asan and unsigned-char presets, runs the threaded tests under tsan, runs
# each fuzz target briefly (fuzz preset), builds the library under clang's
# lock analysis, and cross-builds the library for Cortex-M4. Exits non-zero on
# any failure.
#
# The tests run in a private network namespace that holds only loopback, so
# that no test can reach a network even by mistake.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# Module boundaries first: every include within its module's declared
# dependencies, and the graph in docs/architecture.md up to date.
python3 tools/deps/check_includes.py --quiet

presets=(${JYB_PRESETS:-host asan unsigned-char tsan fuzz})
jobs=$(nproc)

in_netns() {
  if unshare --net true 2>/dev/null; then
    unshare --net bash -c 'ip link set lo up && "$@"' bash "$@"
  else
    echo "note: the kernel refused a private network namespace; relying on the host port's loopback guard"
    "$@"
  fi
}

for p in "${presets[@]}"; do
  echo "=== preset $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  filter=()
  # ThreadSanitizer runs the suites that exercise several threads: their
  # names end in "Threads" (for example DsQueueThreads).
  [ "$p" = tsan ] && filter=(-R 'Threads\.')
  # The fuzz preset builds the fuzz targets alone; each runs briefly (label fuzz).
  [ "$p" = fuzz ] && filter=(-L fuzz)
  in_netns ctest --preset "$p" -j "$jobs" "${filter[@]}"
done

# The end-to-end main path with jyb-module built under ThreadSanitizer (the
# asan preset above already ran it with every program built under asan).
if [[ " ${presets[*]} " == *" tsan "* ]]; then
  echo "=== e2e main path, jyb-module under tsan"
  in_netns scripts/e2e-sanitized.sh tsan
fi

# clang's lock analysis over the library, the system modules and the host
# port (-Wthread-safety, warnings are errors): a build, no tests.
echo "=== preset thread-safety (build only)"
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety -j "$jobs"

echo "=== preset arm-m4"
cmake --preset arm-m4 >/dev/null
cmake --build --preset arm-m4
# The library's portable parts on the Cortex-M4 board under qemu (label m4).
in_netns ctest --preset arm-m4 -L m4
