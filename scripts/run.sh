#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
if [ -x build/release/quillora ]; then
  exec build/release/quillora "$@"
fi
echo "run.sh: the libraries and test suites are built; the desktop program itself does not exist yet."
