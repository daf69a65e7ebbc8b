#!/bin/sh
# Installs what is missing, builds the library, the example host and the device
# simulator (the "demo" target, nothing else), and runs the main job.
set -eu
cd "$(dirname "$0")/.."
start=$(date +%s)
step() { echo "== demo [$(($(date +%s) - start)) s]: $*"; }
step "installing missing Debian packages (scripts/setup.sh)"
scripts/setup.sh
step "configuring and building the library, example_host and device_sim in build/"
scripts/build.sh release build demo
step "built; running the demo"
exec tools/run_demo.sh build
