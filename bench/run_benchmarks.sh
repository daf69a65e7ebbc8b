#!/bin/sh
# The benchmark suite: ingest (1 KiB, SM4, 64 KiB and 200 KiB multipart alarms,
# rate and CPU seconds per 10k alarms), PUBACK latency at half the peak rate,
# idle memory, scale and stop, each beside mosquitto; then the micro-benchmarks
# of bench/. Prints a table; writes the figures as JSON.
#   bench/run_benchmarks.sh [--no-build] [bench_suite.py options]
#     --quick              short runs
#     --build DIR          build directory (default: build)
#     --out FILE           JSON file (default: BUILD/benchmarks.json)
#     --loads 1k:100,64k:100,...   ingest points (payloads 1k, sm4-1k, 64k, 200k)
#     --latency-devices 1000       devices of the half-peak latency run
#     --scale 1000,10000,20480     idle counts
#     --skip ingest,latency,scale,micro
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
