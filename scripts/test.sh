#!/usr/bin/env bash
# Installs what is missing, then checks and tests everything, cheapest and most telling first so
# that a run fails fast:
#   1. the format check (clang-format-14);
#   2. the release build, every target of it, and all its suites, so that a warning or a fault
#      that only the optimiser shows fails here and not in a user's first scripts/run.sh; beside
#      those suites, clang-tidy over the tree (scripts/check-tidy.sh, on the release preset's
#      compile lines), before the next build starts;
#   3. the AddressSanitizer + UndefinedBehaviorSanitizer build (a debug build with clang-14, which
#      compiles this tree with both sanitizers in about 60 % of GCC's time) and all its suites;
#   4. the ThreadSanitizer build of the whole tree and every suite of concurrent code;
#   5. a short libFuzzer run of every fuzz target, with UBSan fatal, as many targets at a time as
#      there are cores; a finding fails the run;
#   6. one quick pass of every benchmark of the release build, so they keep working.
# The suites spend most of their time waiting (on servers, browsers, sound and the clock), so each
# preset's suites run while the next build compiles (the ThreadSanitizer suites while the fuzz
# targets build and run), the build and the fuzzers at the lowest CPU priority so that they take
# only what the suites leave idle. The first of the two to fail ends the run; the suites' output is
# printed once they are done.
# Each step prints its wall and CPU time, and each build what the compiler cache served.
# QUILLORA_JOBS overrides the build and test parallelism (default: the cores this process may use),
# QUILLORA_FUZZ_SECONDS the time per fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/jobs.sh
fuzz_seconds=${QUILLORA_FUZZ_SECONDS:-20}

step() { printf '\n==== %s ====\n' "$*"; }

# Runs a command and prints its wall time and the CPU time of everything it ran.
timed() {
  local label=$1
  shift
  local TIMEFORMAT="[time] $label: %0R s wall, %0U s user, %0S s sys"
  time "$@"
}

timed "install-deps" scripts/install-deps.sh

# The compiler cache's counts since this run began (they are the machine's, so a build running
# beside this one adds to them).
if command -v ccache >/dev/null 2>&1; then
  ccache --zero-stats >/dev/null
fi
cache_stats() {
  if command -v ccache >/dev/null 2>&1; then
    echo "[ccache] after $1: $(ccache --print-stats | awk -F'\t' '
      $1 == "direct_cache_hit" { d = $2 } $1 == "preprocessed_cache_hit" { p = $2 }
      $1 == "cache_miss" { m = $2 }
      END { printf "%d direct hits, %d preprocessed hits, %d misses", d, p, m }')"
  fi
}

configure_and_build() {
  local preset=$1
  shift
  step "build ($preset)"
  cmake --preset "$preset" >/dev/null
  timed "build ($preset)" nice -n 19 cmake --build --preset "$preset" -j "$jobs" "$@"
  cache_stats "build ($preset)"
}

# Runs one fuzz target over a copy of its seed corpus. On a finding, prints the end of its log and
# the input that libFuzzer wrote, and returns non-zero.
run_fuzzer() {
  local fuzzer=$1 name work log
  name=$(basename "$fuzzer")
  log="$root/build/fuzz/$name.log"
  work=$(mktemp -d)
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -r "$root/fuzz/corpus/$name/." "$work/"
  fi
  echo "-- $name"
  local status=0
  nice -n 19 "$fuzzer" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
    -artifact_prefix="$root/build/fuzz/$name-" "$work" >"$log" 2>&1 || status=$?
  rm -rf "$work"
  if ((status == 0)); then
    tail -n 1 "$log"
    return 0
  fi
  tail -n 60 "$log"
  echo "fuzz: $name found a failing input (exit status $status); full log: $log" >&2
  local written
  written=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")
  if [ -n "$written" ]; then
    echo "fuzz: the input is in $written" >&2
  else
    echo "fuzz: libFuzzer wrote no input; see the log" >&2
  fi
  return 1
}

# Runs every fuzz target, $jobs at a time (each is one process on one core, and each keeps its full
# time, at the lowest CPU priority since suites may run beside them), then prints their reports in
# a fixed order and counts the targets that found something.
run_fuzzers() {
  local fuzzer name names=()
  for fuzzer in build/fuzz/fuzz_*; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    while (($(jobs -rp | wc -l) >= jobs)); do
      wait -n || true
    done
    names+=("$name")
    rm -f "$root/build/fuzz/$name.status"
    (
      status=0
      run_fuzzer "$fuzzer" >"$root/build/fuzz/$name.report" 2>&1 || status=$?
      echo "$status" >"$root/build/fuzz/$name.status"
    ) &
  done
  wait
  for name in "${names[@]}"; do
    cat "$root/build/fuzz/$name.report"
    if [ "$(cat "$root/build/fuzz/$name.status" 2>/dev/null)" != 0 ]; then
      fuzz_failures=$((fuzz_failures + 1))
    fi
  done
}

# Builds the fuzz targets and runs each for its time; fails when any found something.
fuzz_all() {
  configure_and_build fuzz --target fuzzers
  step "fuzz (${fuzz_seconds}s per target)"
  fuzz_failures=0
  shopt -s nullglob
  timed "fuzz runs" run_fuzzers
  if ((fuzz_failures > 0)); then
    echo "fuzz: $fuzz_failures target(s) found failing inputs" >&2
    return 1
  fi
}

# Runs a preset's suites into a log of their own, for run_beside.
test_preset() {
  local preset=$1
  timed "test ($preset)" ctest --preset "$preset" -j "$jobs" >"$root/build/test-$preset.log" 2>&1
}

# After a preset's failed log: its failures alone (each assertion that failed with the lines that
# follow it, the cases and suites that failed, and the sanitizers' summaries), so that they stand
# at the end of the output however long the log above them is.
failure_digest() {
  local log="$root/build/test-$1.log"
  step "test ($1): the failures"
  grep -E -A8 ': Failure$' "$log" | cut -c1-300 | head -n 200 || true
  grep -E '^\[  FAILED  \] |SUMMARY: [A-Za-z]+Sanitizer|\*\*\*(Failed|Timeout|Exception)' "$log" |
    cut -c1-300 | head -n 100 || true
}

# Runs the suites of one preset ($1) and a command (the rest) at the same time, each in a process
# group of its own; prints the suites' log when they end. When either fails, the other is stopped
# and the run ends.
run_beside() {
  local preset=$1
  shift
  mkdir -p "$root/build"
  local context
  context="$(declare -f); root='$root'; jobs='$jobs'; fuzz_seconds='$fuzz_seconds'"
  setsid bash -c "set -euo pipefail; $context; test_preset '$preset'" &
  local tests=$!
  setsid bash -c "set -euo pipefail; cd '$root'; $context; $*" &
  local other=$!
  local first status
  status=0
  wait -n -p first "$tests" "$other" || status=$?
  if ((status != 0)); then
    kill -TERM -- "-$tests" "-$other" 2>/dev/null || true
    wait "$tests" "$other" 2>/dev/null || true
    if [ "$first" = "$tests" ]; then
      step "test ($preset) failed"
      cat "$root/build/test-$preset.log"
      failure_digest "$preset"
    fi
    exit "$status"
  fi
  local second=$tests
  [ "$first" = "$tests" ] && second=$other
  status=0
  wait "$second" || status=$?
  step "test ($preset)"
  cat "$root/build/test-$preset.log"
  if ((status != 0)); then
    [ "$second" = "$tests" ] && failure_digest "$preset"
    exit "$status"
  fi
}

step "format"
timed "format" scripts/check-format.sh

# clang-tidy parses what the release preset compiles; like a build it takes only the CPU the
# suites leave idle, and a finding ends the run before the sanitizer builds.
check_tidy() {
  step "clang-tidy"
  timed "clang-tidy" nice -n 19 scripts/check-tidy.sh
}

configure_and_build release
run_beside release "check_tidy && configure_and_build asan"
run_beside asan configure_and_build tsan
run_beside tsan fuzz_all

step "benchmarks (one quick pass)"
# Built with every other target of the release preset in step 2.
benches=(build/release/bench/bench_*)
for bench in "${benches[@]}"; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  echo "-- $(basename "$bench")"
  timed "$(basename "$bench")" "$bench" --benchmark_min_time=0.01
done

step "all suites passed"
