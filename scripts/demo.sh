#!/bin/sh
# Installs, builds and runs the main job: the example host with simulated devices.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
exec tools/run_demo.sh build
