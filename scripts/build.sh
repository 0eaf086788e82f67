#!/usr/bin/env bash
# Configures and builds one preset (default: debug). Extra arguments go to `cmake --build`.
# QUILLORA_JOBS sets the parallelism (default: the cores this process may use).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
preset=${1:-debug}
shift || true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" "$@"
