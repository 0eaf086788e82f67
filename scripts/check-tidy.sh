#!/usr/bin/env bash
# Fails if clang-tidy-14, with the checks of .clang-tidy, finds anything in the tree's C++ sources
# and headers.
#
# What it reads: the translation units the builds compile. Those of the release preset are its
# unity batches (a batch parses the heavy Asio and Beast headers once for up to 16 sources) and
# the few sources kept out of batches; the fuzz targets, which only the fuzz preset builds, come
# with that preset's compile lines. The sources inside a batch and every header of the tree are
# checked through the HeaderFilterRegex of .clang-tidy; third-party headers and the generated
# asset tables (the other files the build writes) are not.
#
# It configures the release and fuzz presets (the unity batches and compile_commands.json are
# written at configure time) and builds nothing, so it needs neither the front end nor a display.
# QUILLORA_JOBS sets how many clang-tidy processes run at once (default: the cores this process
# may use). Each finding is printed once, however many units include its file; the full output of
# every unit stays in build/tidy/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/jobs.sh
tidy=clang-tidy-14
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "check-tidy: $tidy is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

for preset in release fuzz; do
  cmake --preset "$preset" >/dev/null
done

# The "file" entries of a compile database, one absolute path a line.
units_of() { sed -n 's/^  "file": "\(.*\)",\{0,1\}$/\1/p' "$1"; }

# Keeps the tree's own sources and the unity batches; drops what else the build generated.
own_units() {
  local file
  while IFS= read -r file; do
    case $file in
      "$root"/build/*/unity/*) echo "$file" ;;
      "$root"/build/*) ;;
      "$root"/*) echo "$file" ;;
    esac
  done
}

mapfile -t release_units < <(units_of build/release/compile_commands.json | own_units)
# The fuzz preset compiles the libraries as the release preset does; only its sources that the
# release preset does not compile (the fuzz targets) are checked with its compile lines.
mapfile -t fuzz_units < <(units_of build/fuzz/compile_commands.json | own_units |
  grep -v "^$root/build/" | grep -vxF -f <(printf '%s\n' "${release_units[@]}") || true)
if ((${#release_units[@]} == 0)); then
  echo "check-tidy: build/release/compile_commands.json lists no sources" >&2
  exit 1
fi

out=$root/build/tidy
rm -rf "$out"
mkdir -p "$out"

# Checks one unit ($2) with the compile database in $1; its output goes to a log of its own, and
# its exit status beside it. GCC's own warning options in the release compile lines are unknown
# to clang, hence -Wno-unknown-warning-option.
check_unit() {
  local db=$1 file=$2 log status=0
  log="$out/$(realpath -m --relative-to="$root" "$file" | tr '/' '_').log"
  "$tidy" -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option "$file" >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}
export -f check_unit
export out root tidy

{
  printf 'build/release\0%s\0' "${release_units[@]}"
  if ((${#fuzz_units[@]} > 0)); then printf 'build/fuzz\0%s\0' "${fuzz_units[@]}"; fi
} | xargs -0 -n 2 -P "$jobs" bash -c 'check_unit "$0" "$1"'

# The findings, each once, with paths from the repository root (a batch names its sources through
# the build folder). A finding that clang-tidy reports without a place counts too.
findings=$(
  cat "$out"/*.log | awk -v root="$root/" '
    function normal(path, parts, count, i, depth, result) {
      count = split(path, parts, "/")
      depth = 0
      for (i = 1; i <= count; i++) {
        if (parts[i] == "..") {
          if (depth > 0) depth--
        } else if (parts[i] != "." && parts[i] != "") {
          kept[++depth] = parts[i]
        }
      }
      result = ""
      for (i = 1; i <= depth; i++) result = result "/" kept[i]
      if (index(result, root) == 1) result = substr(result, length(root) + 1)
      return result
    }
    /^(warning|error): / { print; next }
    /^[^ :][^:]*:[0-9]+:[0-9]+: (warning|error): / {
      colon = index($0, ":")
      print normal(substr($0, 1, colon - 1)) substr($0, colon)
    }' | sort -u
)
units=$((${#release_units[@]} + ${#fuzz_units[@]}))
failed=0
for status_file in "$out"/*.status; do
  if [ "$(cat "$status_file")" != 0 ]; then
    failed=$((failed + 1))
  fi
done
if [ -n "$findings" ]; then
  echo "$findings"
  echo "check-tidy: $(grep -c . <<<"$findings") finding(s) in $failed of $units units; the" \
    "units' full output is in build/tidy/" >&2
  exit 1
fi
if ((failed > 0)); then
  # clang-tidy failed without naming a place (a crash, a missing compile database entry).
  for status_file in "$out"/*.status; do
    if [ "$(cat "$status_file")" != 0 ]; then
      echo "-- ${status_file%.status}"
      tail -n 20 "${status_file%.status}"
    fi
  done
  echo "check-tidy: clang-tidy failed on $failed of $units units" >&2
  exit 1
fi
echo "check-tidy: $units units checked, no findings"
