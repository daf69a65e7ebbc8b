#!/bin/sh
# Installs, builds and runs the main job.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if [ -x build/tools/example_host/example_host ] && [ -x tools/run_demo.sh ]; then
  exec tools/run_demo.sh build
fi
# Until the example host is built: the runtime smoke program.
exec build/tools/smoke/qmt_smoke
