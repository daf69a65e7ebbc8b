#!/bin/sh
# Installs what is missing, builds and runs the tests.
#   scripts/test.sh          release build, every test
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build, unit tests
#   scripts/test.sh tsan     ThreadSanitizer build, every test (a report fails its test)
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
scripts/setup.sh
scripts/build.sh "$kind"
case "$kind" in
  release) dir=build; label="" ;;
  asan)    dir=build-asan; label="-L unit"
           export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
           export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" ;;
  tsan)    dir=build-tsan
           label=""
           export TSAN_OPTIONS="second_deadlock_stack=1" ;;
esac
jobs=$(nproc)
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j "$jobs" $label
