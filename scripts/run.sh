#!/usr/bin/env bash
# Installs what is missing, builds the program (release) and starts it. Builds only what it runs
# (the `program` target): no test suites, benchmarks or fuzz targets; scripts/test.sh builds those.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release --target program
if [ -x build/release/quillora ]; then
  exec build/release/quillora "$@"
fi
echo "run.sh: the libraries are built; the desktop program itself does not exist yet."
