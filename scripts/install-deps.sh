#!/usr/bin/env bash
# Installs everything the build and the test suites need on a fresh Debian 12 machine.
# Idempotent: packages already present are skipped, so a second run does nothing.
set -euo pipefail

apt_packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ccache clang-format-14 clang-tidy-14
  ca-certificates
  clang-14 libclang-rt-14-dev lld-14 binutils
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libpcre2-dev libicu-dev
  libpulse-dev libsoxr-dev libsecret-1-dev
  libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real services started by the tests
  dbus gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils sox
  xvfb x11-utils xdotool openbox xcompmgr
  openssl
  # the front end's browser tests: Debian's Chromium driven by playwright-core
  chromium chromium-driver fonts-dejavu-core
)

# The front end's npm packages, exactly as frontend/package-lock.json pins them. `npm ci` writes
# node_modules/.package-lock.json, so a node_modules newer than the lockfile is up to date and a
# second run does nothing; a changed lockfile (a pull, a branch switch) installs afresh.
install_frontend_modules() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/frontend"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    echo "install-deps: frontend/node_modules is up to date"
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "install-deps: npm is missing; install Node.js 20 with npm, then run this script again" >&2
    return 1
  fi
  echo "install-deps: npm ci in frontend/"
  (cd "$dir" && npm ci --no-audit --no-fund)
}

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  install_frontend_modules
  exit 0
fi

echo "install-deps: missing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    # Nothing here can install packages; say exactly what would.
    {
      echo "install-deps: not running as root and sudo is not available. As root, run:"
      echo "  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
      echo "then run this script again."
    } >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_frontend_modules
