#!/bin/sh
# Applies the project's code format: scripts/format.sh [--check]
#   --check   changes nothing; names each file that is not in the format and fails
set -eu
cd "$(dirname "$0")/.."
cf=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$cf" ] || { echo "format: clang-format not found (scripts/setup.sh installs it)"; exit 2; }
files=$(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--check" ]; then
  bad=0
  for f in $files; do
    [ -f "$f" ] || continue
    if ! "$cf" --dry-run -Werror "$f" >/dev/null 2>&1; then
      echo "format: $f is not in the project's format (run scripts/format.sh)"
      bad=1
    fi
  done
  exit $bad
fi
# shellcheck disable=SC2086
"$cf" -i $files
