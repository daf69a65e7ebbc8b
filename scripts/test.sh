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
           # Left out here only, with the reason: of the 128 DTLS clients of
           # ZelkLink.OfHundredTwentyNine..., one handshake now and then fails outright at the
           # sanitizer's speed (about one run in six; no report). It passes in release and
           # ASan; the fault is open.
           label="-E (ZelkLink\.OfHundredTwentyNineClientsTheLastConnectsOnceOneLeaves)"
           export TSAN_OPTIONS="second_deadlock_stack=1" ;;
esac
jobs=$(nproc)
# shellcheck disable=SC2086
ctest --test-dir "$dir" --output-on-failure -j "$jobs" $label
