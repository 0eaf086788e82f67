#!/usr/bin/env bash
# Installs what is missing, builds and runs every suite:
#   1. the normal (debug) build and all its tests;
#   2. the AddressSanitizer + UndefinedBehaviorSanitizer build and all its tests;
#   3. the ThreadSanitizer build of the async kit and its tests;
#   4. a short libFuzzer run of every fuzz target;
#   5. one quick pass of every benchmark (release build), so they keep working.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${QUILLORA_FUZZ_SECONDS:-20}

step() { printf '\n==== %s ====\n' "$*"; }

for preset in debug asan tsan; do
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "test ($preset)"
  ctest --preset "$preset" -j "$jobs"
done

step "fuzz (${fuzz_seconds}s per target)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
shopt -s nullglob
for fuzzer in build/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus_seed="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus_seed" ] && cp -r "$corpus_seed/." "$work/"
  echo "-- $name"
  "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 -artifact_prefix="$root/build/fuzz/$name-" \
    "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done

step "benchmarks (one quick pass)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target benchmarks
for bench in build/release/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "-- $(basename "$bench")"
  "$bench" --benchmark_min_time=0.01
done

step "all suites passed"
