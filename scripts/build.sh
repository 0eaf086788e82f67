#!/usr/bin/env bash
# Configures and builds one preset (default: debug). Extra arguments go to `cmake --build`.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
shift || true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "$@"
