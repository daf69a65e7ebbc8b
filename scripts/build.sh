#!/bin/sh
# Configures and builds one configuration: scripts/build.sh [release|asan|tsan|clang] [build dir] [target...]
# (no target: everything). clang: clang++-14 with the lock annotations checked (-Wthread-safety as errors).
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) dir="${2:-build}"; opts="" ;;
  asan)    dir="${2:-build-asan}"; opts="-DDERED_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DDERED_BENCH=OFF" ;;
  tsan)    dir="${2:-build-tsan}"; opts="-DDERED_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDERED_BENCH=OFF" ;;
  clang)   dir="${2:-build-clang}"; opts="-DCMAKE_BUILD_TYPE=Debug -DDERED_BENCH=OFF" ;;
  *) echo "usage: $0 [release|asan|tsan|clang] [dir] [target...]"; exit 2 ;;
esac
[ $# -gt 2 ] && shift 2 || set --
if [ "$kind" = clang ]; then
  export CC=clang-14 CXX=clang++-14
else
  export CC=gcc-12 CXX=g++-12
fi
# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja $opts
targets=""
for t in "$@"; do targets="$targets --target $t"; done
# shellcheck disable=SC2086
cmake --build "$dir" $targets
