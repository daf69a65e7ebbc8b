#!/bin/sh
# The benchmark suite: ingest (1 KiB, SM4, 64 KiB and 200 KiB multipart alarms,
# rate and CPU seconds per 10k alarms), PUBACK latency at half the peak rate,
# idle memory, scale and stop, each beside mosquitto; then the micro-benchmarks
# of bench/. Prints a table; writes the figures as JSON.
set -eu
cd "$(dirname "$0")/.."
usage() {
  cat <<'TXT'
usage: bench/run_benchmarks.sh [--no-build] [--help] [bench_suite.py options]
  --no-build           run what is built; install and build nothing
  --build DIR          build directory, built (release) unless --no-build (default: build)
  --quick              short runs
  --out FILE           JSON file (default: BUILD/benchmarks.json)
  --duration S         seconds of publishing per ingest run (10)
  --loads 1k:100,64k:100,...   ingest points (payloads 1k, sm4-1k, 64k, 200k)
  --latency-devices N  devices of the half-peak latency run (1000)
  --scale 1000,10000,20480     idle counts
  --storm 10000,20000  devices of the reconnect-storm runs (all connect at once, one alarm each)
  --sim-threads N      device simulator threads (4)
  --repeat N           ingest runs per point, ours and mosquitto interleaved; medians (1)
  --micro-min-time S   minimum time of each micro-benchmark (0.2)
  --skip ingest,latency,scale,storm,micro   parts to leave out
Without --no-build, installs what is missing (scripts/setup.sh) and builds the
library, example_host and device_sim, and the bench_* programs unless micro is
skipped.
TXT
}
build=build
nobuild=0
micro=1
prev=""
for a in "$@"; do
  case "$a" in
    -h|--help) usage; exit 0 ;;
    --no-build) nobuild=1 ;;
  esac
  case "$prev" in
    --build) build="$a" ;;
    --skip) case ",$a," in *,micro,*) micro=0 ;; esac ;;
  esac
  prev="$a"
done
[ "$prev" = "--build" ] && { echo "bench: --build needs a directory" >&2; exit 2; }
if [ "$nobuild" -eq 0 ]; then
  scripts/setup.sh
  targets=demo
  [ "$micro" -eq 1 ] && targets="demo benchmarks"
  # shellcheck disable=SC2086
  scripts/build.sh release "$build" $targets
fi
# The suite takes every option but --no-build.
for a in "$@"; do
  shift
  [ "$a" = "--no-build" ] || set -- "$@" "$a"
done
[ -x "$build/tools/example_host/example_host" ] || { echo "bench: build $build first" >&2; exit 1; }
exec /usr/bin/python3 bench/bench_suite.py --build "$build" "$@"
