#!/bin/sh
# Installs the built library into a temporary prefix, then configures and builds the
# example host against that copy, once through pkg-config and once through
# find_package, and runs each build.
#   install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build="$1"; src="$2"; work="$3"
rm -rf "$work"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work.install.log" 2>&1 || { cat "$work.install.log"; exit 1; }

lib=$(find "$prefix" -name 'libDEREDERUD.so' | head -n 1)
[ -n "$lib" ] || { echo "no libDEREDERUD.so under $prefix"; exit 1; }
libdir=$(dirname "$lib")
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libDEREDERUD.so.1" ] || { echo "soname is '$soname'"; exit 1; }
[ -e "$libdir/$soname" ] || { echo "$soname not installed"; exit 1; }
for h in MIRP_AMS_API.h MIRP_AMS_DurnoRecords.h kavrin/KavrinExport.h; do
  [ -f "$prefix/include/$h" ] || { echo "header $h not installed"; exit 1; }
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs DEREDERUD)
inc=$(echo "$flags" | sed -n 's/^-I\([^ ]*\) .*/\1/p')
ldir=$(echo "$flags" | sed -n 's/.* -L\([^ ]*\) .*/\1/p')
[ -n "$inc" ] && [ "$(realpath "$inc")" = "$(realpath "$prefix/include")" ] &&
  [ -n "$ldir" ] && [ "$(realpath "$ldir")" = "$(realpath "$libdir")" ] &&
  echo "$flags" | grep -q -- '-lDEREDERUD' || { echo "pkg-config gives '$flags'"; exit 1; }

for way in pkgconfig package; do
  out="$work/$way"
  "$src/tests/install/build_consumer.sh" "$src" "$prefix" "$way" "$out" "$libdir"
  "$out/example_host" --help >"$out.run.log" 2>&1 || { echo "$way: example_host --help failed"; cat "$out.run.log"; exit 1; }
  echo "$way: built and ran against $libdir"
done
