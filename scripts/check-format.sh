#!/usr/bin/env bash
# Fails if any C++ source in the tree is not formatted as .clang-format says.
# With --fix, reformats the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc')
if ((${#files[@]} == 0)); then exit 0; fi
if [ "${1:-}" = "--fix" ]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "check-format: run scripts/check-format.sh --fix to reformat" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
