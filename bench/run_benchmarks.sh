#!/bin/sh
# The benchmark suite: ingest, scale and stop beside mosquitto, then the
# micro-benchmarks of bench/. Prints a table; writes the figures as JSON.
#   bench/run_benchmarks.sh [--no-build] [bench_suite.py options]
#     --quick              short runs
#     --build DIR          build directory (default: build)
#     --out FILE           JSON file (default: BUILD/benchmarks.json)
#     --devices 100,1000   ingest device counts    --scale 1000,20480  idle counts
#     --skip ingest,scale,micro
set -eu
cd "$(dirname "$0")/.."
build=build
if [ "${1:-}" = "--no-build" ]; then
  shift
else
  scripts/setup.sh
  scripts/build.sh release
fi
# The build directory, when given, for the build check below.
prev=""
for a in "$@"; do
  [ "$prev" = "--build" ] && build="$a"
  prev="$a"
done
[ -x "$build/tools/example_host/example_host" ] || { echo "bench: build $build first" >&2; exit 1; }
exec /usr/bin/python3 bench/bench_suite.py --build "$build" "$@"
