#!/bin/sh
# Configures and builds the example host as a consumer of an installed library
# (DERED_FIND pkgconfig or package) and checks that it links the installed copy.
#   build_consumer.sh SOURCE_DIR PREFIX WAY OUT_DIR LIBDIR
set -eu
src="$1"; prefix="$2"; way="$3"; out="$4"; libdir="$5"
if ! cmake -S "$src/tests/install/consumer" -B "$out" -G Ninja \
     -DCMAKE_C_COMPILER=gcc-12 -DCMAKE_PREFIX_PATH="$prefix" -DDERED_FIND="$way" \
     -DDERED_EXAMPLE_HOST_SOURCE="$src/tools/example_host/example_host.c" >"$out.log" 2>&1 ||
   ! cmake --build "$out" >>"$out.log" 2>&1; then
  cat "$out.log"; echo "$way: the example host does not build against $prefix"; exit 1
fi
# The host takes the library from the installed copy, not from the build tree.
ldd "$out/example_host" | grep -q "$libdir/libDEREDERUD.so.1" ||
  { echo "$way: not linked to the installed copy"; ldd "$out/example_host"; exit 1; }
