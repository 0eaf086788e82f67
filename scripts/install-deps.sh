#!/usr/bin/env bash
# Installs everything the build and the test suites need on a fresh Debian 12 machine.
# Idempotent: packages already present are skipped, so a second run does nothing.
set -euo pipefail

apt_packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache clang-format-14 ca-certificates
  clang-14 libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libpcre2-dev
  libpulse-dev libsoxr-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real services started by the tests
  dbus gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils sox
  openssl
)

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
