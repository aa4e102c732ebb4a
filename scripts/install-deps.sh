#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
set -euo pipefail
pkgs=(cmake ninja-build g++ ccache pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libmbedtls-dev libcjson-dev
      gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib chrony iproute2 util-linux time valgrind
      # the peer programs (cloud, appliance, phone app) and their tests
      libsqlite3-dev sqlite3 nlohmann-json3-dev libcli11-dev libcpp-httplib-dev libasio-dev
      chromium chromium-driver python3-selenium tmux procps
      # fuzzing with clang, the Cortex-M4 runs under qemu, 802.11 captures
      clang libclang-rt-14-dev qemu-system-arm tshark
      # CRC-32 reference for the tests of the record's spare copy
      zlib1g-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
